// Writes into the data directory it is given and prints each write after it was acknowledged, until it is killed
// or reaches its bound: chat messages and audit entries through the production commands, with "store-file" a
// growing device list through the page's store service (records added by patch, every fifth write the whole list),
// or with "thread-append" a streaming answer saved as the workbench saves it, its new text appended piece by piece
// (printed: the answer's stored length in bytes), or with "ipam-import" spreadsheet batches of addresses through the
// import command (printed: the batch number; batch b holds 10.0.b.1 to 10.0.b.250), or with "ipam-sync" syncs of the
// NetBox at $KALVENOR_CRASH_NETBOX_URL, one after another (printed before each and, with its added count, after), or
// with "ipam-merge" four spreadsheet batches of 10.250.b.1 to 10.250.b.250 and then one sync of that NetBox that
// stops inside its merge (printed: "m stopped", then the writer waits to be killed) where $KALVENOR_CRASH_MERGE_STOP
// says: "rows:N" once the sync's transaction has written N address rows, "commit" as it is about to commit.
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/command_registry.hpp"
#include "commercial/commercial.hpp"
#include "platform/dispatcher.hpp"
#include "platform/paths.hpp"
#include "shell/store_files.hpp"

namespace {

constexpr int kIpamBatches = 255;
constexpr int kIpamBatchRows = 250;

int write_store_file(const std::filesystem::path& data_dir) {
  using kalvenor::json;
  kalvenor::shell::StoreFiles stores(data_dir);
  constexpr int kMostWrites = 100'000;
  constexpr int kFirstRecords = 500;
  json list = json::array();
  auto record = [](int i) { return json{{"id", "device-" + std::to_string(i)}, {"name", std::string(200, 'n')}}; };
  for (int i = 0; i < kFirstRecords; ++i) list.push_back(record(i));
  if (!stores.set("devices.json", "devices", json{{"devices", list}, {"lastSync", std::to_string(kFirstRecords)}}))
    return 1;
  std::printf("s %d\n", kFirstRecords);
  std::fflush(stdout);
  for (int count = kFirstRecords + 1; count < kMostWrites; ++count) {
    list.push_back(record(count - 1));
    const std::string sync = std::to_string(count);
    const bool written =
        count % 5 == 0 ? stores.set("devices.json", "devices", json{{"devices", list}, {"lastSync", sync}}).has_value()
                       : stores
                             .patch("devices.json", "devices",
                                    json::array({{{"op", "add"}, {"path", "/devices/-"}, {"value", list.back()}},
                                                 {{"op", "replace"}, {"path", "/lastSync"}, {"value", sync}}}))
                             .value_or(false);
    if (!written) return 1;
    std::printf("s %d\n", count);
    std::fflush(stdout);
  }
  return 0;
}

// The text of the answer's piece `i`: line ends of both kinds, characters of one to four bytes.
std::string answer_piece(int i) { return "第 " + std::to_string(i) + " 段 °C 😀\r\n| a |\n"; }

int write_thread_appends(kalvenor::Dispatcher& dispatcher) {
  using kalvenor::json;
  const json session = {{"id", "crash"},
                        {"messages", json::array({{{"id", "m"}, {"role", "assistant"}, {"content", ""}}})}};
  if (!dispatcher.call(
          "workbench_upsert_thread",
          {{"payload", {{"threadId", "crash"}, {"snapshotJson", session.dump()}, {"sourceVersion", "x"}}}}))
    return 1;
  constexpr int kMostWrites = 100'000;
  std::size_t stored = 0;
  for (int i = 0; i < kMostWrites; ++i) {
    const std::string piece = answer_piece(i);
    auto appended = dispatcher.call(
        "workbench_append_thread_text",
        {{"payload", {{"threadId", "crash"}, {"messageId", "m"}, {"offset", stored}, {"text", piece}}}});
    if (!appended || *appended != json(true)) return 1;
    stored += piece.size();
    std::printf("t %zu\n", stored);
    std::fflush(stdout);
  }
  return 0;
}

int write_ipam_batches(kalvenor::Dispatcher& dispatcher, int batches = kIpamBatches, const std::string& net = "10.0.") {
  using kalvenor::json;
  for (int batch = 0; batch < batches; ++batch) {
    json rows = json::array();
    for (int host = 1; host <= kIpamBatchRows; ++host) {
      rows.push_back({{"address_cidr", net + std::to_string(batch) + "." + std::to_string(host) + "/24"}});
    }
    auto imported = dispatcher.call("ipam_import_records", {{"request", {{"kind", "ip_addresses"}, {"inputs", rows}}}});
    if (!imported || imported->size() != static_cast<std::size_t>(kIpamBatchRows)) return 1;
    for (const auto& row : *imported) {
      if (!row["error"].is_null()) return 1;
    }
    std::printf("i %d\n", batch);
    std::fflush(stdout);
  }
  return 0;
}

// A sync of the NetBox at `url`.
kalvenor::json sync_request(const char* url) {
  return {{"sources", {"netbox"}},
          {"config",
           {{"netbox", {{"url", url}, {"token", "0123456789abcdef0123456789abcdef01234567"}, {"enabled", true}}}}}};
}

int write_ipam_syncs(kalvenor::Dispatcher& dispatcher) {
  using kalvenor::json;
  const char* url = std::getenv("KALVENOR_CRASH_NETBOX_URL");
  if (!url) return 2;
  const json request = sync_request(url);
  for (int run = 0; run < 1000; ++run) {
    std::printf("s started\n");
    std::fflush(stdout);
    auto synced = dispatcher.call("ipam_sync_sources", {{"request", request}});
    if (!synced || (*synced)["failed"] != 0) return 1;
    std::printf("s added %lld\n", static_cast<long long>((*synced)["added"].get<std::int64_t>()));
    std::fflush(stdout);
  }
  return 0;
}

// The stop inside a merge: SQLite's own hooks on every connection the process opens, armed only for the sync. The
// address rows the open transaction wrote are counted (a commit or a rollback starts the count again).
struct MergeStop {
  std::atomic<bool> armed{false};
  long long rows_to_stop = -1;  // -1: stop at the commit
  std::atomic<long long> rows{0};
};
MergeStop merge_stop;

[[noreturn]] void stopped_inside_the_merge() {
  std::printf("m stopped\n");
  std::fflush(stdout);
  while (true) ::pause();
}

int hook_connection(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_update_hook(
      db,
      [](void*, int operation, const char*, const char* table, sqlite3_int64) {
        if (!merge_stop.armed || operation != SQLITE_INSERT || std::string_view(table) != "ip_addresses") return;
        if (++merge_stop.rows == merge_stop.rows_to_stop) stopped_inside_the_merge();
      },
      nullptr);
  sqlite3_commit_hook(
      db,
      [](void*) {
        if (merge_stop.armed && merge_stop.rows_to_stop < 0 && merge_stop.rows > 0) stopped_inside_the_merge();
        merge_stop.rows = 0;
        return 0;
      },
      nullptr);
  sqlite3_rollback_hook(
      db, [](void*) { merge_stop.rows = 0; }, nullptr);
  return SQLITE_OK;
}

int write_ipam_merge_stop(kalvenor::Dispatcher& dispatcher) {
  const char* url = std::getenv("KALVENOR_CRASH_NETBOX_URL");
  const char* stop = std::getenv("KALVENOR_CRASH_MERGE_STOP");
  if (!url || !stop) return 2;
  const std::string where = stop;
  if (where.starts_with("rows:")) {
    merge_stop.rows_to_stop = std::stoll(where.substr(5));
  } else if (where != "commit") {
    return 2;
  }
  if (int written = write_ipam_batches(dispatcher, 4, "10.250."); written != 0) return written;
  merge_stop.armed = true;
  std::printf("s started\n");
  std::fflush(stdout);
  auto synced = dispatcher.call("ipam_sync_sources", {{"request", sync_request(url)}});
  // The stop was never met.
  std::printf("s ended %s\n", synced ? synced->dump().c_str() : synced.error().message.c_str());
  std::fflush(stdout);
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kalvenor;
  if (argc == 3 && std::string(argv[2]) == "store-file") return write_store_file(argv[1]);
  const bool thread_append = argc == 3 && std::string(argv[2]) == "thread-append";
  const bool ipam_import = argc == 3 && std::string(argv[2]) == "ipam-import";
  const bool ipam_sync = argc == 3 && std::string(argv[2]) == "ipam-sync";
  const bool ipam_merge = argc == 3 && std::string(argv[2]) == "ipam-merge";
  if (argc != 2 && !thread_append && !ipam_import && !ipam_sync && !ipam_merge) return 2;
  if (ipam_merge) sqlite3_auto_extension(reinterpret_cast<void (*)()>(hook_connection));
  paths::set_data_dir_override(std::filesystem::path(argv[1]));
  commercial::set_current_session(commercial::build_session("user-crash", "crash", "crash", commercial::kAdminRoleId,
                                                            "admin",
                                                            {"audit.read", "ai.inspect", "ipam.write", "ipam.sync"}));
  Dispatcher dispatcher(build_command_table(), nullptr, nullptr);
  if (thread_append) return write_thread_appends(dispatcher);
  if (ipam_import) return write_ipam_batches(dispatcher);
  if (ipam_sync) return write_ipam_syncs(dispatcher);
  if (ipam_merge) return write_ipam_merge_stop(dispatcher);
  constexpr int kMostWrites = 100'000;
  for (int i = 0; i < kMostWrites; ++i) {
    auto message = dispatcher.call("memory_insert_conversation", {{"sessionId", "crash"},
                                                                  {"role", "user"},
                                                                  {"content", "message " + std::to_string(i)},
                                                                  {"modelProvider", "p"},
                                                                  {"knowledgeFolders", "[]"},
                                                                  {"intent", "chat"}});
    if (!message) return 1;
    std::printf("c %lld\n", static_cast<long long>(message->get<std::int64_t>()));
    std::fflush(stdout);
    auto entry = dispatcher.call("commercial_record_audit", {{"action", "device.one_click_task_completed"},
                                                             {"target", "devices"},
                                                             {"detail", {{"task_id", "crash." + std::to_string(i)}}}});
    if (!entry) return 1;
    std::printf("a %d\n", i);
    std::fflush(stdout);
  }
  return 0;
}
