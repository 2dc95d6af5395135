// One synchronisation run (NetBox, then phpIPAM) and the source commands.
#include <fmt/format.h>

#include <mutex>
#include <set>

#include "commercial/commercial.hpp"
#include "device_access/device_command.hpp"
#include "ipam/sources.hpp"
#include "platform/crypto.hpp"
#include "platform/kinded_lines.hpp"
#include "platform/record_reader.hpp"
#include "platform/runtime.hpp"
#include "platform/secret_members.hpp"
#include "platform/text.hpp"
#include "platform/wiped_json.hpp"

namespace kalvenor::ipam {

namespace {

bool netbox_usable(const IpamSourceConfig& config) {
  // White space counts here: a blank token is tried and refused by the server.
  return config.netbox && config.netbox->enabled && !config.netbox->url.empty() && !config.netbox->token.empty();
}

void add(IpamSyncResponse& response, const SyncTotals& totals) {
  response.added += totals.added;
  response.updated += totals.updated;
  response.conflicts += totals.conflicts;
  response.failed += totals.failed;
  response.skipped += totals.skipped;
  response.removed += totals.removed;
  response.messages.insert(response.messages.end(), totals.messages.begin(), totals.messages.end());
}

// One source's run: `merge(fetch_error)` fetches and merges, setting `fetch_error` when the fetch failed (then
// nothing is stored). A failed fetch is counted and recorded; a failed merge or run record ends the run.
template <class FetchAndMerge>
Result<void> run_source(IpamDatabase& db, IpamSyncResponse& response, std::string_view source, std::string_view label,
                        FetchAndMerge merge) {
  std::optional<Error> fetch_error;
  auto totals = merge(fetch_error);
  if (fetch_error) {
    auto line =
        error_with_cause(error_kind("ipam.sourceFailed"), {{"source", std::string(label)}}, "reason", *fetch_error);
    response.failed += 1;
    response.messages.push_back(line);
    // The failed run's record and its audit entry are one commit.
    auto transaction = sqlite::Transaction::begin(db.raw());
    if (!transaction) return std::unexpected(sqlite::plain_error(transaction.error()));
    if (auto recorded = db.record_sync_run(source, "failed", 0, 0, 0, 1, line.message); !recorded) return recorded;
    SyncTotals failed_run;
    failed_run.failed = 1;
    return commit_with_sync_entry(db, *transaction, source, failed_run);
  }
  if (!totals) return std::unexpected(totals.error());
  auto recorded =
      db.record_sync_run(source, "completed", static_cast<std::int64_t>(totals->added),
                         static_cast<std::int64_t>(totals->updated), static_cast<std::int64_t>(totals->conflicts),
                         static_cast<std::int64_t>(totals->failed), joined_texts(totals->messages, " | "));
  if (!recorded) return recorded;
  add(response, *totals);
  return {};
}

}  // namespace

void from_json(const json& j, IpamSyncRequest& r) {
  RecordReader read(j, "IpamSyncRequest", 3);
  r.sources = read.optional_texts("sources");
  r.config = read.record("config", [](const json& value) {
    if (value.is_null()) refuse_type(value, "struct IpamSourceConfig");
    return value.get<IpamSourceConfig>();
  });
  if (auto links = read.optional_value("device_links")) r.device_links = links->get<std::vector<DeviceLink>>();
  read.finish();
}

void to_json(json& j, const IpamSyncResponse& r) {
  j = json{
      {"success", r.success}, {"added", r.added},     {"updated", r.updated}, {"conflicts", r.conflicts},
      {"failed", r.failed},   {"skipped", r.skipped}, {"removed", r.removed}, {"messages", kinded_lines(r.messages)}};
}

DeviceMap build_device_map(const std::vector<DeviceLink>& links) {
  DeviceMap devices;
  for (const auto& link : links) {
    std::string ip = trim_white_space(link.ip);
    if (!ip.empty()) devices.insert_or_assign(std::move(ip), link.id);
  }
  return devices;
}

namespace {

// Copies the write-ahead log of the file at `path` back into it on a task of its own; one waits per file at most.
// A copy that fails leaves the log to the next commit's own checkpoint and loses nothing.
void checkpoint_later(std::string path) {
  // Kept to the end: a task may still run while static destructors execute at exit.
  static auto* mutex = new std::mutex;
  static auto* waiting = new std::set<std::string>;
  {
    std::lock_guard lock(*mutex);
    if (!waiting->insert(path).second) return;
  }
  Runtime::instance().spawn([path = std::move(path)] {
    {
      std::lock_guard lock(*mutex);
      waiting->erase(path);
    }
    (void)IpamDatabase::copy_log_back(path);
  });
}

Result<IpamSyncResponse> run_sources(IpamDatabase& db, const IpamSyncRequest& request,
                                     const SourceClientSettings& client) {
  std::set<std::string> wanted{"netbox", "phpipam"};
  if (request.sources) {
    wanted.clear();
    for (const auto& source : *request.sources) wanted.insert(ascii_lower(source));
  }
  const DeviceMap devices = build_device_map(request.device_links);
  IpamSyncResponse response;
  const auto& config = request.config;
  bool ran_any = false;

  if (wanted.contains("netbox")) {
    if (!netbox_usable(config)) {
      response.messages.push_back(make_error(error_kind("ipam.netboxSkipped"), {}));
    } else {
      ran_any = true;
      auto done = run_source(db, response, "netbox", "NetBox", [&](std::optional<Error>& fetch_error) {
        // The pages are read (the next one fetched while one is taken in) before the merge takes the write lock.
        NetBoxPageStream pages(*config.netbox, client);
        auto totals = apply_netbox_pages(
            db, [&] { return pages.next(); }, devices);
        if (!totals && pages.failed()) fetch_error = totals.error();
        if (totals) {
          for (auto& note : pages.notes()) totals->messages.push_back(std::move(note));
        }
        return totals;
      });
      if (!done) return std::unexpected(done.error());
    }
  }
  if (wanted.contains("phpipam")) {
    auto usable = require_phpipam_config(config);
    if (!usable) {
      response.messages.push_back(make_error(error_kind("ipam.phpipamSkipped"), {}));
    } else {
      ran_any = true;
      auto done =
          run_source(db, response, "phpipam", "phpIPAM", [&](std::optional<Error>& fetch_error) -> Result<SyncTotals> {
            auto payloads = fetch_phpipam_data(*usable, client, PhpIpamRead::ForMerge);
            if (!payloads) {
              fetch_error = payloads.error();
              return std::unexpected(payloads.error());
            }
            // The addresses are read as they are merged.
            return apply_phpipam_payloads(db, std::move(*payloads), devices, &fetch_error);
          });
      if (!done) return std::unexpected(done.error());
    }
  }
  // Each source that ran left its entry with its merge; a sync that ran none leaves one of its own, counting nothing.
  if (!ran_any) {
    auto transaction = sqlite::Transaction::begin(db.raw());
    if (!transaction) return std::unexpected(sqlite::plain_error(transaction.error()));
    if (auto written = commit_with_sync_entry(db, *transaction, std::nullopt, SyncTotals{}); !written) {
      return std::unexpected(written.error());
    }
  }
  response.success = response.failed == 0;
  return response;
}

}  // namespace

Result<void> commit_with_sync_entry(IpamDatabase& db, sqlite::Transaction& transaction,
                                    std::optional<std::string_view> source, const SyncTotals& totals) {
  json detail{
      {"added", totals.added}, {"updated", totals.updated}, {"conflicts", totals.conflicts}, {"failed", totals.failed}};
  if (source) detail["source"] = *source;
  return commit_with_audit(db, transaction, "ipam.sources_synced", detail);
}

Result<IpamSyncResponse> sync_sources(IpamDatabase& db, const IpamSyncRequest& request,
                                      const SourceClientSettings& client) {
  // A large import's commit would copy its log back into ipam.db before the answer (most of the commit's
  // time, two syncs included); that copy runs once the answer is on its way.
  bool log_due = false;
  auto response = [&] {
    sqlite::HeldCheckpoint held(db.raw());
    auto done = run_sources(db, request, client);
    log_due = held.due();
    return done;
  }();
  if (log_due) {
    if (const char* file = sqlite3_db_filename(db.raw().handle(), "main"); file && *file) checkpoint_later(file);
  }
  return response;
}

void register_ipam_source_commands(CommandTable& table) {
  table.sync("ipam_get_source_config", {}, []() -> Result<json> {
    auto session = commercial::require_permission("ipam.read");
    if (!session) return std::unexpected(session.error());
    auto config = read_source_config_file();
    if (!config) return std::unexpected(config.error());
    // The tokens and the password reach only who may change the sources.
    return secret_members::masked(kSourceConfigFileName, "", json(*config), [&](std::string_view permission) {
      return std::ranges::find(session->permissions, permission) != session->permissions.end();
    });
  });
  table.sync("ipam_save_source_config", {"config"}, [](IpamSourceConfig config) -> Result<void> {
    // The tokens and password of every copy here (the call's, the stored and the saved settings) wipe themselves.
    if (auto session = commercial::require_permission("ipam.sync"); !session) return std::unexpected(session.error());
    // A secret sent back as the mask keeps the stored one (a damaged file keeps nothing and is replaced).
    auto stored = read_source_config_file();
    json given = json(config);
    json stored_value = stored ? json(*stored) : json::object();
    json kept = secret_members::with_stored_secrets(kSourceConfigFileName, "", given, stored_value);
    for (json* copy : {&given, &stored_value}) wipe_strings(*copy);
    IpamSourceConfig saved = kept.get<IpamSourceConfig>();
    wipe_strings(kept);
    return save_source_config(saved);
  });
  // The fetches wait on the blocking pool's HTTP share, so a slow source leaves device work alone.
  table.async("ipam_sync_sources", {"request"}, [](IpamSyncRequest request) -> Result<IpamSyncResponse> {
    if (auto session = commercial::require_permission("ipam.sync"); !session) return std::unexpected(session.error());
    // Each source's merge writes its audit entry in its own commit.
    return device_access::await_blocking_job(BlockingFamily::Http, [&]() -> Result<IpamSyncResponse> {
      auto db = IpamDatabase::open();
      if (!db) return std::unexpected(db.error());
      return sync_sources(*db, request);
    });
  });
}

}  // namespace kalvenor::ipam
