// Every command checks its permission first, then opens the store. A change writes its audit entry in its own
// transaction (one synced commit for both, and an entry that cannot be written fails the change); the entries wait
// in ipam.db's outbox until the trail is next read or written.
#include "ipam/commands.hpp"
#include "platform/error_kinds.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

#include "commercial/commercial.hpp"
#include "ipam/ipam.hpp"
#include "device_access/device_command.hpp"
#include "device_access/reach_admission.hpp"
#include "ipam/sources.hpp"
#include "ipam/writeback.hpp"
#include "platform/kinded_lines.hpp"
#include "platform/paths.hpp"
#include "platform/record_reader.hpp"
#include "platform/sqlite_unwaited.hpp"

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

// The audit entries waiting in ipam.db's outbox (written with the changes they record), in the order written.
Result<std::vector<commercial::PreparedAuditEntry>> outbox_entries(IpamDatabase& db) {
  auto rows = db.raw().query(
      "SELECT entry_key, actor, action, target, detail_json, created_at FROM audit_outbox ORDER BY rowid");
  if (!rows) return std::unexpected(rows.error());
  std::vector<commercial::PreparedAuditEntry> entries;
  while (true) {
    auto row = rows->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return entries;
    entries.push_back({rows->text(0), rows->text(1), rows->text(2), rows->text(3), rows->text(4), rows->int64(5)});
  }
}

// Forgets entries the trail holds. Never waits for ipam.db's write lock, which a source sync holds for its whole
// run: this runs on the way to every audit write and trail read, so it answers busy at once and is tried again by a
// later hand-over (handing the same entries over again adds nothing to the trail).
Result<void> forget_outbox_entries(IpamDatabase& db, std::span<const commercial::PreparedAuditEntry> entries) {
  sqlite::NoBusyWait unwaited;
  auto transaction = sqlite::Transaction::begin(db.raw());
  if (!transaction) return std::unexpected(transaction.error());
  for (const auto& entry : entries) {
    if (auto gone = db.raw().execute("DELETE FROM audit_outbox WHERE entry_key = ?", entry.key); !gone) {
      return std::unexpected(gone.error());
    }
  }
  return transaction->commit();
}

// Hands the outbox's entries to the trail, then forgets them. The trail skips a key it holds already, so entries
// handed over just before a crash or a failed forget are not stored twice. One hand-over at a time, with the flag
// tested under its lock: a caller meeting one under way waits for it to end, so that no entry recorded or trail read
// meanwhile comes before the outbox's entries are in the trail.
void hand_over_outbox() {
  static std::mutex handing_over;
  std::lock_guard lock(handing_over);
  if (!audit_outbox_may_hold().exchange(false)) return;
  // A data directory without ipam.db has nothing waiting, and an audit entry of another module creates none.
  const auto dir = paths::data_dir();
  std::error_code ec;
  if (dir && !std::filesystem::exists(*dir / kDatabaseFileName, ec) && !ec) return;
  // Opening ipam.db (whose first set-up writes) and reading the outbox do not wait for its locks either; the trail's
  // own write waits as any other does.
  std::optional<sqlite::NoBusyWait> unwaited(std::in_place);
  auto db = IpamDatabase::open();
  auto entries = db ? outbox_entries(*db) : std::unexpected(db.error());
  unwaited.reset();
  const bool handed =
      entries && (entries->empty() || (commercial::deliver_audit(*entries) && forget_outbox_entries(*db, *entries)));
  if (!handed) audit_outbox_may_hold() = true;
}

// The audit entry of a change.
struct AuditEntry {
  std::string action;
  json detail;
};

// Runs `change` and writes the entry `entry_of` makes of its answer (none: the change stored nothing worth one) in
// one transaction: both are stored or neither, so a failure to write the entry fails the command.
template <class Change, class EntryOf>
auto audited(IpamDatabase& db, Change change, EntryOf entry_of) -> decltype(change()) {
  auto transaction = sqlite::Transaction::begin(db.raw());
  if (!transaction) return std::unexpected(sqlite::plain_error(transaction.error()));
  auto done = change();
  if (!done) return done;
  std::optional<AuditEntry> entry;
  if constexpr (std::is_void_v<typename decltype(done)::value_type>) {
    entry = entry_of();
  } else {
    entry = entry_of(*done);
  }
  if (entry) {
    if (auto committed = commit_with_audit(db, *transaction, entry->action, entry->detail); !committed) {
      return std::unexpected(committed.error());
    }
  } else if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(sqlite::plain_error(committed.error()));
  }
  return done;
}

// The most rows one import call takes; a spreadsheet is sent in batches of this size or less.
constexpr std::size_t kMaxImportRows = 1000;

// What became of one row of an import: the stored record's id, or why it was refused (with its kind).
struct ImportedRow {
  std::optional<std::string> id;
  std::optional<Error> error;
};
void to_json(json& j, const ImportedRow& row) {
  j = json{{"id", row.id}, {"error", row.error ? kinded_line(*row.error) : json(nullptr)}};
}

// Stores the rows in one transaction: a refused row leaves nothing and the others are kept. Each save checks its
// row and then writes one statement, and a statement that fails writes nothing, so a row needs no savepoint of its
// own; a failure that cost SQLite the whole transaction ends the import with nothing stored.
template <class Input, class Save>
Result<std::vector<ImportedRow>> import_rows(IpamDatabase& db, const std::vector<Input>& inputs, Save save) {
  if (inputs.size() > kMaxImportRows)
    return fail(error_kind("ipam.importTooLarge"), {{"limit", std::to_string(kMaxImportRows)}});
  auto transaction = sqlite::Transaction::begin(db.raw());
  if (!transaction) return std::unexpected(sqlite::plain_error(transaction.error()));
  std::vector<ImportedRow> rows;
  rows.reserve(inputs.size());
  for (const auto& input : inputs) {
    auto id = save(db, input);
    if (!id && sqlite3_get_autocommit(db.raw().handle()) != 0) return std::unexpected(id.error());
    rows.push_back(id ? ImportedRow{std::move(*id), std::nullopt} : ImportedRow{std::nullopt, id.error()});
  }
  // The entry goes with the rows, in their one synced commit: a crash keeps both or neither.
  if (auto committed = commit_with_audit(db, *transaction, "ipam.records_imported", {{"rows", rows.size()}});
      !committed) {
    return std::unexpected(committed.error());
  }
  return rows;
}

// The rows of a spreadsheet of one kind, a batch at a time.
struct IpamImportRequest {
  std::variant<std::vector<VlanGroupInput>, std::vector<VlanInput>, std::vector<PrefixInput>,
               std::vector<IpAddressInput>>
      inputs;
};

constexpr std::array<std::pair<std::string_view, int>, 4> kImportKinds{{
    {"vlan_groups", 0},
    {"vlans", 1},
    {"prefixes", 2},
    {"ip_addresses", 3},
}};

void from_json(const json& j, IpamImportRequest& r) {
  RecordReader read(j, "IpamImportRequest", 2);
  switch (read.required_enumeration("kind", kImportKinds)) {
    case 0:
      r.inputs = read.list<VlanGroupInput>("inputs");
      break;
    case 1:
      r.inputs = read.list<VlanInput>("inputs");
      break;
    case 2:
      r.inputs = read.list<PrefixInput>("inputs");
      break;
    default:
      r.inputs = read.list<IpAddressInput>("inputs");
      break;
  }
  read.finish();
}

Result<std::vector<ImportedRow>> import_request(IpamDatabase& db, const IpamImportRequest& request) {
  return std::visit(
      [&](const auto& inputs) -> Result<std::vector<ImportedRow>> {
        using Input = typename std::decay_t<decltype(inputs)>::value_type;
        if constexpr (std::is_same_v<Input, VlanGroupInput>) return import_rows(db, inputs, save_vlan_group);
        if constexpr (std::is_same_v<Input, VlanInput>) return import_rows(db, inputs, save_vlan);
        if constexpr (std::is_same_v<Input, PrefixInput>) return import_rows(db, inputs, save_prefix);
        if constexpr (std::is_same_v<Input, IpAddressInput>) return import_rows(db, inputs, save_ip_address);
      },
      request.inputs);
}

// The command and audit names of one record family, written out so that each can be found from its name.
struct FamilyNames {
  const char* list;
  const char* detail;
  const char* upsert;
  const char* remove;
  const char* upserted_action;
  const char* deleted_action;
  const ErrorKind& missing;
};

// The list, detail, save and delete of one record family. `record` picks the record out of a saved detail and
// `audit_detail` makes the audit detail of it; a delete also removes the record's bindings.
template <class Input, class List, class Detail, class Upsert, class Member, class AuditDetail>
void register_family(CommandTable& table, const FamilyNames& names, std::string_view table_name,
                     std::string_view local_type, List list, Detail detail, Upsert upsert, Member record,
                     AuditDetail audit_detail) {
  table.sync(names.list, {}, [list] { return with_store("ipam.read", [&](IpamDatabase& db) { return list(db); }); });
  table.sync(names.detail, {"id"}, [detail](std::string id) {
    return with_store("ipam.read", [&](IpamDatabase& db) { return detail(db, id); });
  });
  table.sync(names.upsert, {"input"}, [upsert, record, audit_detail, action = names.upserted_action](Input input) {
    return with_store("ipam.write", [&](IpamDatabase& db) {
      return audited(
          db, [&] { return upsert(db, input); },
          [&](const auto& saved) {
            return AuditEntry{action, audit_detail(saved.*record)};
          });
    });
  });
  table.sync(names.remove, {"id"},
             [table_name, local_type, action = names.deleted_action, &missing = names.missing](std::string id) {
               return with_store("ipam.write", [&](IpamDatabase& db) -> Result<void> {
                 return audited(
                     db, [&] { return db.delete_record(table_name, local_type, id, missing); },
                     [&] {
                       return AuditEntry{action, {{"id", id}}};
                     });
               });
             });
}

void register_record_families(CommandTable& table) {
  register_family<VlanGroupInput>(
      table,
      {"ipam_list_vlan_groups", "ipam_get_vlan_group_detail", "ipam_upsert_vlan_group", "ipam_delete_vlan_group",
       "ipam.vlan_group_upserted", "ipam.vlan_group_deleted", error_kind("ipam.vlanGroupMissing")},
      "vlan_groups", "vlan_group", list_vlan_groups, get_vlan_group_detail, upsert_vlan_group, &VlanGroupDetail::group,
      [](const VlanGroupRecord& g) {
        return json{{"id", g.id}, {"name", g.name}};
      });
  register_family<VlanInput>(table,
                             {"ipam_list_vlans", "ipam_get_vlan_detail", "ipam_upsert_vlan", "ipam_delete_vlan",
                              "ipam.vlan_upserted", "ipam.vlan_deleted", error_kind("ipam.vlanMissing")},
                             "vlans", "vlan", list_vlans, get_vlan_detail, upsert_vlan, &VlanDetail::vlan,
                             [](const VlanRecord& v) {
                               return json{{"id", v.id}, {"vlan_id", v.vlan_id}};
                             });
  register_family<IpAddressInput>(
      table,
      {"ipam_list_ip_addresses", "ipam_get_ip_address_detail", "ipam_upsert_ip_address", "ipam_delete_ip_address",
       "ipam.ip_address_upserted", "ipam.ip_address_deleted", error_kind("ipam.ipAddressMissing")},
      "ip_addresses", "ip_address", list_ip_addresses, get_ip_address_detail, upsert_ip_address, &IpAddressDetail::ip,
      [](const IpAddressRecord& a) {
        return json{{"address", a.address_cidr}, {"id", a.id}};
      });
  register_family<IpRangeInput>(
      table,
      {"ipam_list_ip_ranges", "ipam_get_ip_range_detail", "ipam_upsert_ip_range", "ipam_delete_ip_range",
       "ipam.ip_range_upserted", "ipam.ip_range_deleted", error_kind("ipam.ipRangeMissing")},
      "ip_ranges", "ip_range", list_ip_ranges, get_ip_range_detail, upsert_ip_range, &IpRangeDetail::range,
      [](const IpRangeRecord& r) {
        return json{{"end_ip", r.end_ip}, {"id", r.id}, {"start_ip", r.start_ip}};
      });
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
                 return audited(
                     db, [&] { return create_terminal_trace_job(db, *address); },
                     [](const TerminalTraceJobRecord& job) {
                       return AuditEntry{"ipam.terminal_trace_created", {{"id", job.id}, {"query_ip", job.query_ip}}};
                     });
               });
             });
  // Progress is audited like any other change; an update that met a finished job stored nothing and records none.
  table.sync("ipam_update_terminal_trace_job", {"request"},
             [](TerminalTraceJobUpdateRequest request) -> Result<TerminalTraceJobRecord> {
               auto updated = with_store("ipam.terminal_trace", [&](IpamDatabase& db) {
                 return audited(
                     db, [&] { return update_terminal_trace_job(db, request); },
                     [](const TerminalTraceJobUpdate& done) -> std::optional<AuditEntry> {
                       if (!done.changed) return std::nullopt;
                       return AuditEntry{"ipam.terminal_trace_updated",
                                         {{"id", done.job.id},
                                          {"status", done.job.status},
                                          {"progress_current", done.job.progress_current},
                                          {"progress_total", done.job.progress_total},
                                          {"finished", done.job.finished_at.has_value()}}};
                     });
               });
               if (!updated) return std::unexpected(updated.error());
               return std::move(updated->job);
             });
  table.sync("ipam_list_terminal_trace_jobs", {"limit"}, [](std::optional<WholeNumber<std::int64_t>> limit) {
    return with_store("ipam.read", [&](IpamDatabase& db) {
      return list_terminal_trace_jobs(db, limit ? std::optional(limit->value) : std::nullopt);
    });
  });
  table.sync("ipam_delete_terminal_trace_job", {"id"}, [](std::string id) {
    return with_store("ipam.terminal_trace", [&](IpamDatabase& db) {
      return audited(
          db, [&] { return delete_terminal_trace_job(db, id); },
          [&] {
            return AuditEntry{"ipam.terminal_trace_deleted", {{"id", id}}};
          });
    });
  });
}

// A caller who may only read the plan (a viewer) pings an address the plan holds or one of the inventory's devices,
// so the command sweeps no address nobody recorded; whoever may scan or add devices pings any.
Result<void> admit_ping(const IpAddress& address) {
  auto session = commercial::require_permission("ipam.read");
  if (!session) return std::unexpected(session.error());
  if (std::ranges::find(session->permissions, "ipam.sync") != session->permissions.end()) return {};
  const std::string host = format_ip(address);
  auto planned = on_store([&](IpamDatabase& db) {
    return db.read_row_cached(
        "SELECT 1 FROM ip_addresses WHERE host_ip = ?1 LIMIT 1", [](const sqlite::Statement&) { return true; }, host);
  });
  if (!planned) return std::unexpected(planned.error());
  if (planned->has_value()) return {};
  // Otherwise the rule of the device page's probes: an operator of devices reaches any address, anyone else the
  // inventory's.
  auto reached = device_access::check_reach(*session, {{host, {}, true}});
  if (!reached && reached.error().kind == "outsideInventory") {
    return fail(error_kind("ipam.pingOutsidePlan"), {{"address", host}});
  }
  return reached;
}

void register_probe_commands(CommandTable& table) {
  table.async("ipam_ping_address", {"hostIp"}, [](HostAddress host) -> Result<IpamPingResult> {
    if (auto admitted = admit_ping(host.address); !admitted) return std::unexpected(admitted.error());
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
  static std::once_flag feed_added;
  std::call_once(feed_added, [] { commercial::add_audit_feed(hand_over_outbox); });
  table.sync("ipam_get_overview", {},
             [] { return with_store("ipam.read", [](IpamDatabase& db) { return get_overview(db); }); });
  table.sync("ipam_list_prefixes", {},
             [] { return with_store("ipam.read", [](IpamDatabase& db) { return list_prefixes(db); }); });
  table.sync("ipam_get_prefix_detail", {"id"}, [](std::string id) {
    return with_store("ipam.read", [&](IpamDatabase& db) { return get_prefix_detail(db, id); });
  });
  table.sync("ipam_upsert_prefix", {"input"}, [](PrefixInput input) {
    return with_store("ipam.write", [&](IpamDatabase& db) -> Result<PrefixDetail> {
      return audited(
          db, [&] { return upsert_prefix(db, input); },
          [](const PrefixDetail& saved) {
            return AuditEntry{"ipam.prefix_upserted", {{"id", saved.prefix.id}, {"prefix", saved.prefix.prefix_cidr}}};
          });
    });
  });
  table.sync("ipam_import_records", {"request"}, [](IpamImportRequest request) {
    return with_store("ipam.write", [&](IpamDatabase& db) { return import_request(db, request); });
  });
  table.sync("ipam_delete_prefix", {"id"}, [](std::string id) {
    return with_store("ipam.write", [&](IpamDatabase& db) -> Result<void> {
      return audited(
          db, [&] { return db.delete_record("prefixes", "prefix", id, error_kind("ipam.prefixMissing")); },
          [&] {
            return AuditEntry{"ipam.prefix_deleted", {{"id", id}}};
          });
    });
  });
  table.sync("ipam_update_review_status", {"request"}, [](ReviewStatusUpdateRequest request) {
    return with_store("ipam.write", [&](IpamDatabase& db) -> Result<ReviewStatusUpdateResponse> {
      return audited(
          db, [&] { return update_review_status(db, request); },
          [&](const ReviewStatusUpdateResponse& changed) -> std::optional<AuditEntry> {
            if (changed.updated == 0) return std::nullopt;
            return AuditEntry{"ipam.review_status_updated",
                              {{"object_type", request.object_type},
                               {"review_status", request.review_status},
                               {"count", changed.updated}}};
          });
    });
  });
  register_record_families(table);
  register_trace_job_commands(table);
  register_probe_commands(table);
  register_ipam_source_commands(table);
  register_writeback_commands(table);
}

}  // namespace kalvenor::ipam
