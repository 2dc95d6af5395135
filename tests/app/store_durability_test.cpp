// The SQLite stores behind the production commands and the page's store files: writes acknowledged before the
// process is killed are all there afterwards, the files are readable by their owner only, and a changed data directory
// gets its own files.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "app/command_registry.hpp"
#include "ipam/ipam.hpp"
#include "commercial/commercial.hpp"
#include "platform/dispatcher.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/paths.hpp"
#include "platform/runtime.hpp"
#include "platform/sqlite.hpp"
#include "peers/source_http/source_peer.hpp"
#include "support/fault_vfs.hpp"
#include "support/knowledge_writes.hpp"
#include "support/signed_in_stores.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace kalvenor {
namespace {

std::string single_text(sqlite::Database& db, const std::string& sql) {
  auto stmt = db.query(sql);
  EXPECT_TRUE(stmt.has_value());
  auto row = stmt->step();
  EXPECT_TRUE(row.has_value() && *row) << sql;
  return stmt->text(0);
}

std::set<std::string> all_texts(sqlite::Database& db, const std::string& sql) {
  std::set<std::string> out;
  auto stmt = db.query(sql);
  EXPECT_TRUE(stmt.has_value());
  while (stmt->step().value_or(false)) out.insert(stmt->text(0));
  return out;
}

// Starts the crash writer with `mode` (none: the SQLite stores), hands each acknowledged line to `take` until it
// says enough came (or 60 seconds passed), then kills the writer in the middle of its next writes. Then `take` gets
// every line the writer printed before it died too (its answer no longer counts): what it saw acknowledged is all
// that was, however late the kill came.
template <class Take>
void run_writer_until_killed(const std::filesystem::path& data, const char* mode, Take take) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string program = KALVENOR_STORE_CRASH_WRITER;
  std::string data_dir = data.string();
  std::string mode_text = mode ? mode : "";
  char* argv[] = {program.data(), data_dir.data(), mode ? mode_text.data() : nullptr, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  bool enough = false;
  std::string pending;
  // Reads what came within `wait` and hands its whole lines to `take`; false at the end of the output.
  const auto read_some = [&](std::chrono::milliseconds wait) {
    pollfd ready{out[0], POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return true;
    char buffer[4096];
    ssize_t got = ::read(out[0], buffer, sizeof buffer);
    if (got <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(got));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      enough = take(pending.substr(0, end)) || enough;
      pending.erase(0, end + 1);
    }
    return true;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!enough && std::chrono::steady_clock::now() < deadline && read_some(std::chrono::seconds(1))) {
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The writer is gone: what it printed is all in the pipe, up to its end.
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline && read_some(std::chrono::seconds(1))) {
  }
  ::close(out[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own with " << status;
}

TEST(StoreDurability, KilledWriterLosesNoAcknowledgedWrite) {
  test::TempDir dir;
  constexpr std::size_t kEnough = 300;
  std::set<std::string> messages, entries;
  run_writer_until_killed(dir.path(), nullptr, [&](const std::string& line) {
    if (line.starts_with("c ")) messages.insert(line.substr(2));
    if (line.starts_with("a ")) entries.insert("crash." + line.substr(2));
    return messages.size() >= kEnough && entries.size() >= kEnough;
  });
  ASSERT_GE(messages.size(), kEnough);
  ASSERT_GE(entries.size(), kEnough);

  auto memory = sqlite::Database::open(dir.path() / "memory.db");
  ASSERT_TRUE(memory);
  EXPECT_EQ(single_text(*memory, "PRAGMA integrity_check"), "ok");
  auto stored_messages = all_texts(*memory, "SELECT CAST(id AS TEXT) FROM conversations");
  for (const auto& id : messages) EXPECT_TRUE(stored_messages.contains(id)) << "message " << id << " is lost";

  auto commercial = sqlite::Database::open(dir.path() / "commercial.db");
  ASSERT_TRUE(commercial);
  EXPECT_EQ(single_text(*commercial, "PRAGMA integrity_check"), "ok");
  auto stored_entries = all_texts(*commercial, "SELECT json_extract(detail_json, '$.task_id') FROM audit_logs");
  for (const auto& task : entries) EXPECT_TRUE(stored_entries.contains(task)) << task << " is lost";
}

// A streaming answer saved by appends: a writer killed mid-stream leaves every acknowledged piece in the stored
// answer, byte for byte, and the stored session whole.
TEST(StoreDurability, KilledAnswerAppenderKeepsTheAcknowledgedText) {
  test::TempDir dir;
  constexpr int kEnough = 300;
  int acknowledged = 0;
  std::size_t stored_bytes = 0;
  run_writer_until_killed(dir.path(), "thread-append", [&](const std::string& line) {
    if (line.starts_with("t ")) {
      acknowledged += 1;
      stored_bytes = std::stoull(line.substr(2));
    }
    return acknowledged >= kEnough;
  });
  ASSERT_GE(acknowledged, kEnough);

  auto memory = sqlite::Database::open(dir.path() / "memory.db");
  ASSERT_TRUE(memory);
  EXPECT_EQ(single_text(*memory, "PRAGMA integrity_check"), "ok");
  // The snapshot's content and the tail saved after it, in order.
  const std::string answer = single_text(
      *memory,
      "SELECT json_extract(snapshot_json, '$.messages[0].content') || COALESCE((SELECT group_concat(text, '') OVER "
      "(ORDER BY seq ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING) FROM workbench_v2_thread_tails LIMIT "
      "1), '') FROM workbench_v2_threads");
  ASSERT_GE(answer.size(), stored_bytes);
  std::string expected;
  for (int i = 0; expected.size() < answer.size(); ++i) {
    expected += "第 " + std::to_string(i) + " 段 °C 😀\r\n| a |\n";
  }
  EXPECT_EQ(answer, expected);

  // The app's own reader gives the same answer, in the session the writer stored.
  paths::set_data_dir_override(dir.path());
  commercial::set_current_session(
      commercial::build_session("user-t", "t", "t", commercial::kAdminRoleId, "admin", commercial::all_permissions()));
  Dispatcher dispatcher(build_command_table(), nullptr, nullptr);
  auto listed = dispatcher.call("workbench_list_threads", json::object());
  commercial::clear_current_session();
  sqlite::release_store_connections();
  paths::set_data_dir_override(std::nullopt);
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(json::parse((*listed)[0].get<std::string>()),
            (json{{"id", "crash"},
                  {"messages", json::array({{{"id", "m"}, {"role", "assistant"}, {"content", expected}}})}}));
}

// The page's store files: the file a killed writer leaves is whole, the old or the new version, never less than
// what was acknowledged.
TEST(StoreDurability, KilledStoreFileWriterLeavesAWholeFile) {
  test::TempDir dir;
  constexpr int kEnoughWrites = 40;
  int writes = 0;
  int acknowledged = 0;
  run_writer_until_killed(dir.path(), "store-file", [&](const std::string& line) {
    if (line.starts_with("s ")) {
      acknowledged = std::stoi(line.substr(2));
      ++writes;
    }
    return writes >= kEnoughWrites;
  });
  ASSERT_GE(writes, kEnoughWrites);
  auto text = files::read_file(dir.path() / "devices.json");
  ASSERT_TRUE(text);
  auto data = parse_json(*text);
  ASSERT_TRUE(data) << data.error().message;
  const auto& list = (*data)["devices"]["devices"];
  ASSERT_TRUE(list.is_array());
  // The write under way when the writer died is there whole or not at all.
  EXPECT_GE(static_cast<int>(list.size()), acknowledged);
  EXPECT_LE(static_cast<int>(list.size()), acknowledged + 1);
  EXPECT_EQ((*data)["devices"]["lastSync"], std::to_string(list.size()));
  EXPECT_EQ(list.back()["id"], "device-" + std::to_string(list.size() - 1));
}

// What a killed writer left in `dir`, opened as the app opens it by a signed-in administrator (a writer killed before
// ipam.db was set up leaves that to this open): `check` gets a plain connection to ipam.db, found whole, and the
// production commands.
void after_the_kill(const std::filesystem::path& dir,
                    const std::function<void(sqlite::Database&, Dispatcher&)>& check) {
  paths::set_data_dir_override(dir);
  commercial::set_current_session(
      commercial::build_session("user-t", "t", "t", commercial::kAdminRoleId, "admin", commercial::all_permissions()));
  {
    auto store = ipam::IpamDatabase::open();
    EXPECT_TRUE(store) << store.error().message;
    auto ipam = sqlite::Database::open(dir / "ipam.db");
    EXPECT_TRUE(ipam);
    if (store && ipam) {
      EXPECT_EQ(single_text(*ipam, "PRAGMA integrity_check"), "ok");
      Dispatcher dispatcher(build_command_table(), nullptr, nullptr);
      check(*ipam, dispatcher);
    }
  }
  // A sync's log copy runs after its answer, on a task of its own: it ends before the directory goes.
  Runtime::instance().wait_idle();
  commercial::clear_current_session();
  sqlite::release_store_connections();
  paths::set_data_dir_override(std::nullopt);
}

// Spreadsheet batches killed at several points: the store opens, every batch is there whole with its audit entry or
// not at all (the one under way included), nothing acknowledged is lost, and the next batch imports.
TEST(StoreDurability, KilledImportKeepsWholeBatchesWithTheirEntries) {
  for (const int kill_after : {1, 4, 12}) {
    SCOPED_TRACE(kill_after);
    test::TempDir dir;
    int acknowledged = 0;
    run_writer_until_killed(dir.path(), "ipam-import", [&](const std::string& line) {
      if (line.starts_with("i ")) acknowledged = std::stoi(line.substr(2)) + 1;
      return acknowledged >= kill_after;
    });
    ASSERT_GE(acknowledged, kill_after);

    after_the_kill(dir.path(), [&](sqlite::Database& ipam, Dispatcher& dispatcher) {
      // Rows per batch, in batch order: whole batches from the first on, then none.
      auto per_batch = all_texts(ipam,
                                 "SELECT printf('%03d %d', batch, COUNT(*)) FROM (SELECT CAST(substr(host_ip, 6, "
                                 "instr(substr(host_ip, 6), '.') - 1) AS INTEGER) AS batch FROM ip_addresses) "
                                 "GROUP BY batch");
      int present = 0;
      for (const auto& batch : per_batch) {
        EXPECT_EQ(batch, fmt::format("{:03d} 250", present));
        ++present;
      }
      EXPECT_GE(present, acknowledged);
      EXPECT_LE(present, acknowledged + 1);
      // One entry per batch stored, waiting in the outbox (the writer never reads the trail).
      EXPECT_EQ(single_text(ipam, "SELECT COUNT(*) FROM audit_outbox WHERE action = 'ipam.records_imported'"),
                std::to_string(present));

      // A second run: the next batch imports, and the trail then holds every batch's entry once.
      json rows = json::array();
      for (int host = 1; host <= 250; ++host) rows.push_back({{"address_cidr", fmt::format("10.1.0.{}/24", host)}});
      auto imported =
          dispatcher.call("ipam_import_records", {{"request", {{"kind", "ip_addresses"}, {"inputs", rows}}}});
      ASSERT_TRUE(imported) << imported.error().message;
      EXPECT_EQ(imported->size(), 250u);
      EXPECT_EQ(single_text(ipam, "SELECT COUNT(*) FROM ip_addresses"), std::to_string((present + 1) * 250));
      auto trail = dispatcher.call("commercial_list_audit_logs", {{"actionFilter", "ipam.records_imported"}});
      ASSERT_TRUE(trail) << trail.error().message;
      std::size_t entries = 0;
      for (const auto& entry : *trail) entries += entry["action"] == "ipam.records_imported" ? 1 : 0;
      EXPECT_EQ(entries, static_cast<std::size_t>(present + 1));
    });
  }
}

// A NetBox sync killed at several points of its first run: the store opens and holds every address with its audit
// entry or none of them, and a second sync completes.
TEST(StoreDurability, KilledSyncKeepsAllOrNothing) {
  constexpr int kAddresses = 6000;
  const json addresses = test::netbox_addresses(kAddresses);
  auto peer = test::SourcePeer::start(test::SourcePeer::Kind::NetBox);
  ASSERT_NE(peer, nullptr);
  peer->set_data({{"vlan_groups", json::array()},
                  {"vlans", json::array()},
                  {"prefixes", json::array()},
                  {"ip_addresses", addresses}});
  ASSERT_EQ(::setenv("KALVENOR_CRASH_NETBOX_URL", peer->base().c_str(), 1), 0);
  std::set<int> seen;
  // Kills at several points of the first run. Which points they meet depends on the machine's speed: until one
  // kill has met the run under way (nothing stored) and one its end (all stored), later ones are tried, up to a bound.
  const std::vector<int> delays{0, 40, 150, 400, 1000, 2500, 6000, 15000};
  const auto both_seen = [&] { return seen.contains(0) && seen.contains(kAddresses); };
  for (std::size_t round = 0; round < delays.size() && (round < 5 || !both_seen()); ++round) {
    const int delay_ms = delays[round];
    SCOPED_TRACE(delay_ms);
    test::TempDir dir;
    bool killing = false;
    int completed = 0;
    run_writer_until_killed(dir.path(), "ipam-sync", [&](const std::string& line) {
      if (line.starts_with("s added")) ++completed;
      if (line != "s started" || killing) return false;
      killing = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      return true;
    });
    after_the_kill(dir.path(), [&](sqlite::Database& ipam, Dispatcher& dispatcher) {
      const int present = std::stoi(single_text(ipam, "SELECT COUNT(*) FROM ip_addresses"));
      EXPECT_TRUE(present == 0 || present == kAddresses) << present;
      // A run the writer heard complete is stored.
      EXPECT_TRUE(completed == 0 || present == kAddresses) << completed << " runs completed";
      seen.insert(present);
      EXPECT_EQ(single_text(ipam, "SELECT COUNT(*) FROM external_refs"), std::to_string(present));
      // Each completed run (a later one changes nothing) left its entry with it.
      const int entries =
          std::stoi(single_text(ipam, "SELECT COUNT(*) FROM audit_outbox WHERE action = 'ipam.sources_synced'"));
      EXPECT_EQ(entries > 0, present > 0) << entries;

      const json request = {
          {"sources", {"netbox"}},
          {"config",
           {{"netbox",
             {{"url", peer->base()}, {"token", "0123456789abcdef0123456789abcdef01234567"}, {"enabled", true}}}}}};
      auto synced = dispatcher.call("ipam_sync_sources", {{"request", request}});
      ASSERT_TRUE(synced) << synced.error().message;
      EXPECT_EQ((*synced)["failed"], 0) << synced->dump();
      EXPECT_EQ((*synced)["added"], kAddresses - present);
      EXPECT_EQ(single_text(ipam, "SELECT COUNT(*) FROM ip_addresses"), std::to_string(kAddresses));
    });
  }
  ::unsetenv("KALVENOR_CRASH_NETBOX_URL");
  EXPECT_TRUE(both_seen()) << "the stores the kills left: " << fmt::format("{}", fmt::join(seen, ","));
}

// A NetBox sync killed inside its merge, with rows of it written and not committed (after the first address row,
// midway and as it is about to commit), after four acknowledged spreadsheet batches: the store passes SQLite's
// check, holds nothing of the sync (no row, binding, run or entry), every batch whole with its entry, and a second
// sync completes.
TEST(StoreDurability, ASyncKilledInsideItsMergeLeavesNothingOfIt) {
  constexpr int kAddresses = 6000;
  auto peer = test::SourcePeer::start(test::SourcePeer::Kind::NetBox);
  ASSERT_NE(peer, nullptr);
  peer->set_data({{"vlan_groups", json::array()},
                  {"vlans", json::array()},
                  {"prefixes", json::array()},
                  {"ip_addresses", test::netbox_addresses(kAddresses)}});
  ASSERT_EQ(::setenv("KALVENOR_CRASH_NETBOX_URL", peer->base().c_str(), 1), 0);
  for (const char* stop : {"rows:1", "rows:3000", "commit"}) {
    SCOPED_TRACE(stop);
    ASSERT_EQ(::setenv("KALVENOR_CRASH_MERGE_STOP", stop, 1), 0);
    test::TempDir dir;
    int batches = 0;
    bool stopped = false;
    std::vector<std::string> other;
    run_writer_until_killed(dir.path(), "ipam-merge", [&](const std::string& line) {
      if (line.starts_with("i ")) {
        batches = std::stoi(line.substr(2)) + 1;
      } else if (line == "m stopped") {
        stopped = true;
      } else if (line != "s started") {
        other.push_back(line);
      }
      return stopped;
    });
    ASSERT_TRUE(stopped) << fmt::format("{}", fmt::join(other, " | "));
    EXPECT_EQ(batches, 4);
    after_the_kill(dir.path(), [&](sqlite::Database& ipam, Dispatcher& dispatcher) {
      EXPECT_EQ(
          all_texts(ipam,
                    "SELECT printf('%s %d', net, COUNT(*)) FROM (SELECT substr(host_ip, 1, instr(substr(host_ip, 8), "
                    "'.') + 6) AS net FROM ip_addresses) GROUP BY net"),
          (std::set<std::string>{"10.250.0 250", "10.250.1 250", "10.250.2 250", "10.250.3 250"}));
      EXPECT_EQ(single_text(ipam,
                            "SELECT (SELECT COUNT(*) FROM external_refs) || ' ' || (SELECT COUNT(*) FROM sync_runs) || "
                            "' ' || (SELECT group_concat(action) FROM audit_outbox GROUP BY action = '')"),
                "0 0 ipam.records_imported,ipam.records_imported,ipam.records_imported,ipam.records_imported");

      auto synced = dispatcher.call("ipam_sync_sources", {{"request",
                                                           {{"sources", {"netbox"}},
                                                            {"config",
                                                             {{"netbox",
                                                               {{"url", peer->base()},
                                                                {"token", "0123456789abcdef0123456789abcdef01234567"},
                                                                {"enabled", true}}}}}}}});
      ASSERT_TRUE(synced) << synced.error().message;
      EXPECT_EQ((*synced)["failed"], 0) << synced->dump();
      EXPECT_EQ((*synced)["added"], kAddresses);
      EXPECT_EQ(single_text(ipam, "SELECT COUNT(*) FROM ip_addresses"), std::to_string(kAddresses + 1000));
      EXPECT_EQ(single_text(ipam, "SELECT COUNT(*) FROM external_refs"), std::to_string(kAddresses));
    });
  }
  ::unsetenv("KALVENOR_CRASH_NETBOX_URL");
  ::unsetenv("KALVENOR_CRASH_MERGE_STOP");
}

// The SQLite stores on the test file system of fault_vfs.hpp, written through the production commands as an
// administrator.
class FaultyDisk : public test::SignedInStores {
 protected:
  test::FaultVfs& disk = test::FaultVfs::install();
};

// Every SQLite store, written through its own commands: after each acknowledged write the power is cut (what was
// not synced is dropped), the connections closed and the store opened again, and every acknowledged record is there.
TEST_F(FaultyDisk, PowerCutAfterEachAcknowledgedWriteLosesNothing) {
  const auto call = [&](const std::string& name, const json& args) {
    auto answer = dispatcher.call(name, args);
    EXPECT_TRUE(answer) << name << ": " << answer.error().message;
    return answer ? *answer : json();
  };
  struct Case {
    std::string store;
    int writes;
    std::function<void(int)> write;
    std::function<std::size_t()> count;
  };
  const std::vector<Case> cases = {
      {"commercial.db users", 4,
       [&](int i) {
         call("commercial_upsert_user", {{"request",
                                          {{"username", fmt::format("user{}", i)},
                                           {"roleId", i == 0 ? commercial::kAdminRoleId : commercial::kViewerRoleId},
                                           {"enabled", true},
                                           {"password", "Kalvenor#2026"}}}});
       },
       [&] { return call("commercial_list_users", json::object()).size(); }},
      {"commercial.db audit", 12,
       [&](int i) {
         call("commercial_record_audit",
              {{"action", "device.template_applied"}, {"target", "devices"}, {"detail", {{"write", i}}}});
       },
       [&] {
         return call("commercial_list_audit_logs", {{"actionFilter", "device.template_applied"}}).size();
       }},
      {"ipam.db", 12,
       [&](int i) {
         call("ipam_upsert_prefix",
              {{"input", {{"id", fmt::format("p{}", i)}, {"prefix_cidr", fmt::format("10.{}.0.0/24", i)}}}});
       },
       [&] { return call("ipam_list_prefixes", json::object()).size(); }},
      {"memory.db", 12,
       [&](int i) {
         call("memory_upsert_fact",
              {{"factKey", fmt::format("k{}", i)}, {"factValue", "v"}, {"source", "t"}, {"confidence", 1.0}});
       },
       [&] { return call("memory_get_all_facts", json::object()).size(); }},
      {"knowledge.db", 12,
       [&](int i) {
         auto done = test::put_knowledge_document(i);
         ASSERT_TRUE(done) << done.error().message;
       },
       [&] { return call("get_knowledge_documents", json::object()).size(); }},
  };
  for (const auto& c : cases) {
    const std::size_t before = c.count();
    for (int i = 0; i < c.writes; ++i) {
      c.write(i);
      disk.power_cut();
      sqlite::release_store_connections();
      disk.restore_power();
      ASSERT_EQ(c.count(), before + static_cast<std::size_t>(i) + 1) << c.store << ": write " << i << " is lost";
    }
  }
}

// A spreadsheet batch is one synced commit of its rows and its audit entry: the trail's own file is not synced for
// it, and a power cut right after the answer keeps both. The entry reaches the trail when the trail is next read,
// once, under the signed-in user, even when the outbox hands over an entry the trail already holds.
TEST_F(FaultyDisk, ASpreadsheetBatchAndItsAuditEntryAreOneSyncedCommit) {
  const auto call = [&](const std::string& name, const json& args) {
    auto answer = dispatcher.call(name, args);
    EXPECT_TRUE(answer) << name << ": " << answer.error().message;
    return answer ? *answer : json();
  };
  const auto import_batch = [&](int first) {
    json inputs = json::array();
    for (int i = first; i < first + 3; ++i) inputs.push_back({{"address_cidr", fmt::format("10.9.0.{}/24", i)}});
    inputs.push_back({{"address_cidr", "not an address"}});  // refused alone
    return call("ipam_import_records", {{"request", {{"kind", "ip_addresses"}, {"inputs", inputs}}}});
  };
  const auto imported_entries = [&] {
    return call("commercial_list_audit_logs", {{"actionFilter", "ipam.records_imported"}});
  };
  call("ipam_upsert_prefix", {{"input", {{"prefix_cidr", "10.9.0.0/24"}}}});  // both files set up, one entry
  const auto upserted = call("commercial_list_audit_logs", {{"actionFilter", "ipam.prefix_upserted"}});
  ASSERT_EQ(upserted.size(), 1u);

  const int trail_syncs = disk.syncs_of("commercial.db-wal") + disk.syncs_of("commercial.db");
  const int store_syncs = disk.syncs_of("ipam.db-wal");
  const json rows = import_batch(1);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_TRUE(rows[3]["error"].is_object()) << rows.dump();
  EXPECT_EQ(disk.syncs_of("commercial.db-wal") + disk.syncs_of("commercial.db"), trail_syncs);
  EXPECT_EQ(disk.syncs_of("ipam.db-wal"), store_syncs + 1);

  disk.power_cut();
  sqlite::release_store_connections();
  disk.restore_power();
  EXPECT_EQ(call("ipam_list_ip_addresses", json::object()).size(), 3u);
  const json entries = imported_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["actor"], upserted[0]["actor"]);
  EXPECT_EQ(json::parse(entries[0]["detail_json"].get<std::string>()), (json{{"rows", 4}}));
  EXPECT_EQ(imported_entries().size(), 1u);

  // A hand-over whose forgetting was lost: the outbox holds the delivered entry again beside a new one.
  auto commercial = sqlite::Database::open(dir.path() / "commercial.db");
  ASSERT_TRUE(commercial);
  const std::string key = single_text(*commercial, "SELECT entry_key FROM audit_logs WHERE entry_key IS NOT NULL");
  import_batch(10);
  auto store = sqlite::Database::open(dir.path() / "ipam.db");
  ASSERT_TRUE(store);
  ASSERT_TRUE(
      store->execute("INSERT INTO audit_outbox (entry_key, actor, action, target, detail_json, created_at) "
                     "VALUES (?, 'x', 'ipam.records_imported', 'ipam', '{}', 0)",
                     key));
  EXPECT_EQ(imported_entries().size(), 2u);
  EXPECT_EQ(single_text(*store, "SELECT count(*) FROM audit_outbox"), "0");
}

// A full disk: each store, opened for the first time after the disk filled, answers its reads; its writes fail as a
// full disk (of that kind, whatever the store) and change nothing, and work again once there is room.
TEST_F(FaultyDisk, AFullDiskKeepsEveryStoreReadable) {
  const auto command = [&](std::string name, std::function<json(int)> args) {
    return [this, name, args](int i) { return dispatcher.call(name, args(i)); };
  };
  struct Case {
    std::string store;
    std::function<Answer(int)> read, write;
  };
  const std::vector<Case> cases = {
      {"commercial.db",
       command("commercial_list_audit_logs",
               [](int) {
                 return json{{"actionFilter", "device.template_applied"}};
               }),
       command("commercial_record_audit",
               [](int i) {
                 return json{{"action", "device.template_applied"}, {"target", "devices"}, {"detail", {{"write", i}}}};
               })},
      {"ipam.db", command("ipam_list_prefixes", [](int) { return json::object(); }),
       command(
           "ipam_upsert_prefix",
           [](int i) {
             return json{{"input", {{"id", fmt::format("p{}", i)}, {"prefix_cidr", fmt::format("10.{}.0.0/24", i)}}}};
           })},
      {"memory.db", command("memory_get_all_facts", [](int) { return json::object(); }),
       command(
           "memory_upsert_fact",
           [](int i) {
             return json{{"factKey", fmt::format("k{}", i)}, {"factValue", "v"}, {"source", "t"}, {"confidence", 1.0}};
           })},
      {"knowledge.db", command("get_knowledge_documents", [](int) { return json::object(); }),
       [](int i) -> Answer {
         auto done = test::put_knowledge_document(i);
         if (!done) return std::unexpected(done.error());
         return json();
       }},
  };
  // Two full disks: the test file system answering every write "disk full", and (as root) a small tmpfs filled to
  // its last byte, on which SQLite cannot even grow the index of a log.
  struct Disk {
    std::string name;
    std::function<void()> fill, free;
  };
  std::vector<Disk> disks = {{"writes refused", [&] { disk.set_disk_full(true); }, [&] { disk.set_disk_full(false); }}};
  test::TempDir mount_point;
  const bool mounted =
      ::geteuid() == 0 && ::mount("kalvenor-full", mount_point.path().c_str(), "tmpfs", 0, "size=4m,mode=0700") == 0;
  const auto filler = mount_point.path() / "filler";
  if (mounted) {
    disks.push_back({"tmpfs filled",
                     [&] {
                       int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                       ASSERT_GE(fd, 0);
                       std::vector<char> block(64 * 1024, 0);
                       for (int i = 0; i < 1024 && ::write(fd, block.data(), block.size()) > 0; ++i) {
                       }
                       for (int i = 0; i < 64 * 1024 && ::write(fd, block.data(), 1) > 0; ++i) {
                       }
                       ::close(fd);
                     },
                     [&] { std::filesystem::remove(filler); }});
  }
  for (const auto& full : disks) {
    const auto data = mounted && full.name == "tmpfs filled" ? mount_point.path() / "data" : dir.path() / full.name;
    std::filesystem::create_directories(data);
    paths::set_data_dir_override(data);
    for (const auto& c : cases) {
      SCOPED_TRACE(full.name + ", " + c.store);
      auto first = c.write(0);
      ASSERT_TRUE(first) << first.error().message;
      auto before = c.read(0);
      ASSERT_TRUE(before) << before.error().message;

      sqlite::release_store_connections();
      full.fill();
      auto read = c.read(0);
      auto refused = c.write(1);
      auto again = c.read(0);
      full.free();
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(*read, *before);
      ASSERT_FALSE(refused);
      // Said as a full disk, in the person's language, whichever store met it.
      EXPECT_EQ(refused.error().kind, "diskFull") << refused.error();
      ASSERT_TRUE(again) << again.error().message;
      EXPECT_EQ(*again, *before);

      auto written = c.write(1);
      EXPECT_TRUE(written) << written.error().message;
      auto after = c.read(0);
      ASSERT_TRUE(after) << after.error().message;
      EXPECT_NE(*after, *before);
    }
    sqlite::release_store_connections();
  }
  if (mounted) {
    EXPECT_EQ(::umount2(mount_point.path().c_str(), MNT_DETACH), 0);
  }
}

class StoreFiles : public ::testing::Test {
 protected:
  StoreFiles() : dispatcher_(build_command_table(), nullptr, nullptr) {}
  void SetUp() override {
    commercial::set_current_session(commercial::build_session("user-t", "t", "t", commercial::kAdminRoleId, "admin",
                                                              commercial::all_permissions()));
  }
  void TearDown() override {
    commercial::clear_current_session();
    paths::set_data_dir_override(std::nullopt);
  }

  void write_both(const std::string& session) {
    auto message = dispatcher_.call("memory_insert_conversation", {{"sessionId", session},
                                                                   {"role", "user"},
                                                                   {"content", "hello"},
                                                                   {"modelProvider", "p"},
                                                                   {"knowledgeFolders", "[]"},
                                                                   {"intent", "chat"}});
    ASSERT_TRUE(message) << message.error().message;
    auto entry = dispatcher_.call(
        "commercial_record_audit",
        {{"action", "device.one_click_task_completed"}, {"target", "devices"}, {"detail", json::object()}});
    ASSERT_TRUE(entry) << entry.error().message;
  }

  std::int64_t messages(const std::string& session) {
    auto answer = dispatcher_.call("memory_get_conversation_count", {{"sessionId", session}});
    EXPECT_TRUE(answer) << answer.error().message;
    return answer ? answer->get<std::int64_t>() : -1;
  }

  Dispatcher dispatcher_;
};

TEST_F(StoreFiles, DatabasesAndTheirCompanionsAreOwnerOnly) {
  struct Case {
    std::string name;
    bool existed_loose;  // a file left 0644 by an earlier version
  };
  for (const auto& c : std::vector<Case>{{"fresh", false}, {"earlier file", true}}) {
    test::TempDir dir;
    paths::set_data_dir_override(dir.path());
    mode_t previous = ::umask(022);
    if (c.existed_loose) {
      for (const char* name : {"memory.db", "commercial.db"}) {
        int fd = ::open((dir.path() / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
      }
    }
    write_both("s");
    ::umask(previous);
    for (const char* base : {"memory.db", "commercial.db"}) {
      for (const char* suffix : {"", "-wal", "-shm"}) {
        auto file = dir.path() / (std::string(base) + suffix);
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0) << c.name << ": " << file;
        EXPECT_EQ(info.st_mode & 0777, 0600u) << c.name << ": " << file;
      }
      auto db = sqlite::Database::open(dir.path() / base);
      ASSERT_TRUE(db);
      EXPECT_EQ(single_text(*db, "PRAGMA journal_mode"), "wal") << c.name << ": " << base;
    }
  }
}

// Under a umask that would leave everything open to others, every file and folder the core's stores make in the
// data directory (each database with its companions, the IPAM source settings, whatever folder a store adds) is
// this user's alone.
TEST_F(StoreFiles, EverythingTheStoresMakeIsOwnerOnlyWhateverTheUmask) {
  test::TempDir dir;
  const std::filesystem::path data = dir.path() / "data";
  ASSERT_TRUE(files::create_private_directories(data));
  paths::set_data_dir_override(data);
  const mode_t previous = ::umask(0);
  write_both("s");
  const std::vector<std::pair<std::string, json>> calls = {
      {"ipam_get_overview", json::object()},
      {"get_knowledge_stats", json::object()},
      {"workbench_list_threads", json::object()},
      {"memory_upsert_fact", {{"factKey", "core"}, {"factValue", "10.0.0.1"}, {"source", "t"}, {"confidence", 1.0}}},
      {"ipam_save_source_config",
       {{"config", {{"netbox", {{"url", "https://netbox.kalvenor.test"}, {"token", ""}, {"enabled", false}}}}}}},
      {"commercial_list_audit_logs", {{"actionFilter", nullptr}}},
  };
  for (const auto& [name, args] : calls) {
    auto answer = dispatcher_.call(name, args);
    EXPECT_TRUE(answer) << name << ": " << answer.error().message;
  }
  ::umask(previous);
  std::set<std::string> seen;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
    struct stat info {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0) << entry.path();
    seen.insert(entry.path().filename().string());
    EXPECT_EQ(info.st_mode & 077, 0u) << entry.path() << " " << std::oct << (info.st_mode & 0777);
  }
  for (const char* made : {"memory.db", "commercial.db", "ipam.db", "ipam_sources.json"}) {
    EXPECT_TRUE(seen.contains(made)) << made;
  }
  EXPECT_GT(seen.size(), 6u);
}

TEST_F(StoreFiles, ChangedDataDirectoryOpensItsOwnFiles) {
  test::TempDir first, second;
  paths::set_data_dir_override(first.path());
  write_both("s");
  paths::set_data_dir_override(second.path());
  write_both("s");
  write_both("s");
  paths::set_data_dir_override(first.path());
  EXPECT_EQ(messages("s"), 1);

  // The directory removed and made again under the same name: a new, empty store.
  std::filesystem::remove_all(second.path());
  std::filesystem::create_directories(second.path());
  paths::set_data_dir_override(second.path());
  EXPECT_EQ(messages("s"), 0);
  write_both("s");
  EXPECT_EQ(messages("s"), 1);
  auto roles = dispatcher_.call("commercial_list_roles", json::object());
  ASSERT_TRUE(roles) << roles.error().message;
  EXPECT_EQ(roles->size(), 3u);
}

}  // namespace
}  // namespace kalvenor
