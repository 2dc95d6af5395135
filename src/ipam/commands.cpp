// Every command checks its permission first, then opens the store; changes are audited after they are stored,
// and a failed audit write never fails the command.
#include "ipam/commands.hpp"

#include "commercial/commercial.hpp"
#include "ipam/ipam.hpp"

namespace kalvenor::ipam {

namespace {

// Runs `body` on the store once `permission` is granted.
template <class Body>
auto with_store(std::string_view permission, Body body) -> decltype(body(std::declval<IpamDatabase&>())) {
  if (auto session = commercial::require_permission(permission); !session) return std::unexpected(session.error());
  auto db = IpamDatabase::open();
  if (!db) return std::unexpected(db.error());
  return body(*db);
}

void audit(std::string_view action, const json& detail) { (void)commercial::record_audit("system", action, "ipam", detail); }

}  // namespace

void register_ipam_commands(CommandTable& table) {
  table.sync("ipam_get_overview", {}, [] {
    return with_store("ipam.read", [](IpamDatabase& db) { return get_overview(db); });
  });
  table.sync("ipam_list_prefixes", {}, [] {
    return with_store("ipam.read", [](IpamDatabase& db) { return list_prefixes(db); });
  });
  table.sync("ipam_get_prefix_detail", {"id"}, [](std::string id) {
    return with_store("ipam.read", [&](IpamDatabase& db) { return get_prefix_detail(db, id); });
  });
  table.sync("ipam_upsert_prefix", {"input"}, [](PrefixInput input) {
    return with_store("ipam.write", [&](IpamDatabase& db) -> Result<PrefixDetail> {
      auto saved = upsert_prefix(db, input);
      if (saved) audit("ipam.prefix_upserted", {{"id", saved->prefix.id}, {"prefix", saved->prefix.prefix_cidr}});
      return saved;
    });
  });
  table.sync("ipam_delete_prefix", {"id"}, [](std::string id) {
    return with_store("ipam.write", [&](IpamDatabase& db) -> Result<void> {
      auto deleted = db.delete_record("prefixes", "prefix", id);
      if (deleted) audit("ipam.prefix_deleted", {{"id", id}});
      return deleted;
    });
  });
  table.sync("ipam_update_review_status", {"request"}, [](ReviewStatusUpdateRequest request) {
    return with_store("ipam.write", [&](IpamDatabase& db) -> Result<ReviewStatusUpdateResponse> {
      auto changed = update_review_status(db, request);
      if (changed) {
        audit("ipam.review_status_updated", {{"object_type", request.object_type},
                                             {"review_status", request.review_status},
                                             {"count", changed->updated}});
      }
      return changed;
    });
  });
}

}  // namespace kalvenor::ipam
