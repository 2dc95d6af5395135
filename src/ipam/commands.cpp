// Every command checks its permission first, then opens the store; changes are audited after they are stored,
// and a failed audit write never fails the command.
#include "ipam/commands.hpp"

#include "commercial/commercial.hpp"
#include "ipam/ipam.hpp"
#include "device_access/device_command.hpp"
#include "ipam/sources.hpp"
#include "ipam/writeback.hpp"
#include "platform/record_reader.hpp"

namespace kalvenor::ipam {

namespace {

// Runs `body` on the store.
template <class Body>
auto on_store(Body body) -> decltype(body(std::declval<IpamDatabase&>())) {
  auto db = IpamDatabase::open();
  if (!db) return std::unexpected(db.error());
  return body(*db);
}

// Runs `body` on the store once `permission` is granted.
template <class Body>
auto with_store(std::string_view permission, Body body) -> decltype(body(std::declval<IpamDatabase&>())) {
  if (auto session = commercial::require_permission(permission); !session) return std::unexpected(session.error());
  return on_store(std::move(body));
}

void audit(std::string_view action, const json& detail) { (void)commercial::record_audit("system", action, "ipam", detail); }

// The list, detail, save and delete of one record family. `record` picks the record out of a saved detail and
// `audit_detail` makes the audit detail of it; a delete also removes the record's bindings.
template <class Input, class List, class Detail, class Upsert, class Member, class AuditDetail>
void register_family(CommandTable& table, const std::string& plural, const std::string& singular,
                     std::string_view table_name, std::string_view local_type, List list, Detail detail,
                     Upsert upsert, Member record, AuditDetail audit_detail) {
  table.sync("ipam_list_" + plural, {}, [list] {
    return with_store("ipam.read", [&](IpamDatabase& db) { return list(db); });
  });
  table.sync("ipam_get_" + singular + "_detail", {"id"}, [detail](std::string id) {
    return with_store("ipam.read", [&](IpamDatabase& db) { return detail(db, id); });
  });
  table.sync("ipam_upsert_" + singular, {"input"}, [upsert, record, audit_detail, singular](Input input) {
    return with_store("ipam.write", [&](IpamDatabase& db) {
      auto saved = upsert(db, input);
      if (saved) audit("ipam." + singular + "_upserted", audit_detail((*saved).*record));
      return saved;
    });
  });
  table.sync("ipam_delete_" + singular, {"id"}, [table_name, local_type, singular](std::string id) {
    return with_store("ipam.write", [&](IpamDatabase& db) -> Result<void> {
      auto deleted = db.delete_record(table_name, local_type, id);
      if (deleted) audit("ipam." + singular + "_deleted", {{"id", id}});
      return deleted;
    });
  });
}

void register_record_families(CommandTable& table) {
  register_family<VlanGroupInput>(
      table, "vlan_groups", "vlan_group", "vlan_groups", "vlan_group", list_vlan_groups, get_vlan_group_detail,
      upsert_vlan_group, &VlanGroupDetail::group,
      [](const VlanGroupRecord& g) { return json{{"id", g.id}, {"name", g.name}}; });
  register_family<VlanInput>(table, "vlans", "vlan", "vlans", "vlan", list_vlans, get_vlan_detail, upsert_vlan,
                             &VlanDetail::vlan,
                             [](const VlanRecord& v) { return json{{"id", v.id}, {"vlan_id", v.vlan_id}}; });
  register_family<IpAddressInput>(
      table, "ip_addresses", "ip_address", "ip_addresses", "ip_address", list_ip_addresses, get_ip_address_detail,
      upsert_ip_address, &IpAddressDetail::ip,
      [](const IpAddressRecord& a) { return json{{"address", a.address_cidr}, {"id", a.id}}; });
  register_family<IpRangeInput>(
      table, "ip_ranges", "ip_range", "ip_ranges", "ip_range", list_ip_ranges, get_ip_range_detail, upsert_ip_range,
      &IpRangeDetail::range,
      [](const IpRangeRecord& r) { return json{{"end_ip", r.end_ip}, {"id", r.id}, {"start_ip", r.start_ip}}; });
}

void register_trace_job_commands(CommandTable& table) {
  table.sync("ipam_create_terminal_trace_job", {"request"},
             [](TerminalTraceJobCreateRequest request) -> Result<TerminalTraceJobRecord> {
               if (auto session = commercial::require_permission("ipam.terminal_trace"); !session) {
                 return std::unexpected(session.error());
               }
               // The address is checked before the store is opened.
               auto address = terminal_trace_address(request.query_ip);
               if (!address) return std::unexpected(address.error());
               return on_store([&](IpamDatabase& db) {
                 auto job = create_terminal_trace_job(db, *address);
                 if (job) audit("ipam.terminal_trace_created", {{"id", job->id}, {"query_ip", job->query_ip}});
                 return job;
               });
             });
  table.sync("ipam_update_terminal_trace_job", {"request"}, [](TerminalTraceJobUpdateRequest request) {
    return with_store("ipam.terminal_trace", [&](IpamDatabase& db) { return update_terminal_trace_job(db, request); });
  });
  table.sync("ipam_list_terminal_trace_jobs", {"limit"}, [](std::optional<WholeNumber<std::int64_t>> limit) {
    return with_store("ipam.read", [&](IpamDatabase& db) {
      return list_terminal_trace_jobs(db, limit ? std::optional(limit->value) : std::nullopt);
    });
  });
  table.sync("ipam_delete_terminal_trace_job", {"id"}, [](std::string id) {
    return with_store("ipam.terminal_trace", [&](IpamDatabase& db) {
      auto deleted = delete_terminal_trace_job(db, id);
      if (deleted) audit("ipam.terminal_trace_deleted", {{"id", id}});
      return deleted;
    });
  });
}

void register_probe_commands(CommandTable& table) {
  table.async("ipam_ping_address", {"hostIp"}, [](HostAddress host) -> Result<IpamPingResult> {
    if (auto session = commercial::require_permission("ipam.read"); !session) return std::unexpected(session.error());
    return ping_address(host.address);
  });
  table.async("ipam_scan_ip_ports", {"request"}, [](IpamPortScanRequest request) -> Result<IpamPortScanResponse> {
    if (auto session = commercial::require_permission("ipam.sync"); !session) return std::unexpected(session.error());
    return scan_ip_ports(request);
  });
  table.async("ipam_scan_prefix", {"request"},
              [](IpamScanRequest request, const CallContext& context) -> Result<IpamScanResponse> {
                if (auto session = commercial::require_permission("ipam.sync"); !session) {
                  return std::unexpected(session.error());
                }
                return scan_prefix(request, [&context](const IpamScanProgressEvent& event) {
                  context.emit(kScanProgressEvent, event);
                });
              });
}

// Both run on the blocking pool's HTTP share; neither records an audit entry.
void register_writeback_commands(CommandTable& table) {
  table.async("ipam_writeback_preview", {"request"},
              [](IpamWritebackPreviewRequest request) -> Result<IpamWritebackPreviewResponse> {
                if (auto session = commercial::require_permission("ipam.sync"); !session) {
                  return std::unexpected(session.error());
                }
                return device_access::await_blocking_job(BlockingFamily::Http,
                                                         [&] { return preview_writeback(request); });
              });
  table.async("ipam_writeback_execute", {"request"},
              [](IpamWritebackExecuteRequest request) -> Result<IpamWritebackExecuteResponse> {
                if (auto session = commercial::require_permission("ipam.sync"); !session) {
                  return std::unexpected(session.error());
                }
                return device_access::await_blocking_job(BlockingFamily::Http,
                                                         [&] { return execute_writeback(request); });
              });
}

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
  register_record_families(table);
  register_trace_job_commands(table);
  register_probe_commands(table);
  register_ipam_source_commands(table);
  register_writeback_commands(table);
}

}  // namespace kalvenor::ipam
