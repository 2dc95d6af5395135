// A fresh data directory with its own ipam.db and commercial.db for every test, the store's commands behind a
// real Dispatcher, a signed-in administrator (or viewer) and direct access to the rows and the audit trail.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "commercial/commercial.hpp"
#include "ipam/commands.hpp"
#include "ipam/ipam.hpp"
#include "platform/dispatcher.hpp"
#include "platform/paths.hpp"
#include "platform/sqlite.hpp"
#include "platform/time.hpp"
#include "support/command_calls.hpp"
#include "support/first_row.hpp"
#include "support/temp_dir.hpp"

namespace kalvenor::ipam::test {

inline const timeutil::TimePoint kStart =
    timeutil::TimePoint(std::chrono::seconds(1772352930)) + std::chrono::microseconds(123456);
// kStart as the store writes it.
constexpr const char* kNow = "2026-03-01T08:15:30.123456+00:00";

class IpamTest : public ::testing::Test, protected kalvenor::test::CommandCalls {
 protected:
  IpamTest() : CommandCalls(kalvenor::test::command_table(register_ipam_commands)), clock_(kStart) {
    paths::set_data_dir_override(dir_.path());
    sign_in_as_admin();
  }
  ~IpamTest() override {
    commercial::clear_current_session();
    paths::set_data_dir_override(std::nullopt);
  }

  void sign_in_as_admin() {
    commercial::set_current_session(
        commercial::build_session("u-admin", "alice", "Alice", "role-admin", "admin", commercial::all_permissions()));
  }
  void sign_in_as_viewer() {
    commercial::set_current_session(
        commercial::build_session("u-viewer", "victor", "Victor", "role-viewer", "viewer",
                                  {"device.read", "ipam.read", "knowledge.read", "audit.read"}));
  }

  std::filesystem::path file() const { return dir_.path() / "ipam.db"; }

  // The given columns of each listed row, space-separated, one line per row.
  std::vector<std::string> listed(const std::string& command, const std::vector<std::string>& keys) {
    std::vector<std::string> out;
    for (const auto& row : ok(command)) {
      std::string line;
      for (const auto& key : keys) {
        line += (line.empty() ? "" : " ") + (row[key].is_string() ? row[key].get<std::string>() : row[key].dump());
      }
      out.push_back(line);
    }
    return out;
  }

  // A plain second connection, for rows the commands do not answer and for shaping the file.
  sqlite::Database raw() { return std::move(*sqlite::Database::open(file())); }
  void exec(const std::string& sql) {
    auto db = raw();
    auto done = db.exec_script(sql);
    ASSERT_TRUE(done) << done.error().message;
  }
  std::string text(const std::string& sql) { return kalvenor::test::first_text(raw(), sql); }

  // Every row of the store's tables, as text: what a refused change must leave as it was.
  std::string whole_store() {
    auto db = raw();
    std::string out;
    for (const char* table : {"vlan_groups", "vlans", "prefixes", "ip_addresses", "ip_ranges", "terminal_trace_jobs",
                              "scan_jobs", "external_refs", "audit_outbox"}) {
      sqlite3_stmt* rows = nullptr;
      out += std::string(table) + ":\n";
      if (sqlite3_prepare_v2(db.handle(), (std::string("SELECT * FROM ") + table).c_str(), -1, &rows, nullptr) !=
          SQLITE_OK) {
        out += "(missing)\n";
        continue;
      }
      while (rows && sqlite3_step(rows) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(rows); ++i) {
          const auto* value = sqlite3_column_text(rows, i);
          out += value ? reinterpret_cast<const char*>(value) : "NULL";
          out += '|';
        }
        out += '\n';
      }
      sqlite3_finalize(rows);
    }
    return out;
  }

  // Runs `each` under both ways an audit entry cannot be written (the outbox refuses it; the outbox is gone), with
  // how; the outbox is back afterwards.
  template <class Each>
  void under_audit_faults(Each each) {
    exec("CREATE TRIGGER refuse_entry BEFORE INSERT ON audit_outbox BEGIN SELECT RAISE(ABORT, 'refused'); END");
    each(std::string("the entry is refused"));
    exec("DROP TRIGGER refuse_entry; ALTER TABLE audit_outbox RENAME TO kept_outbox");
    each(std::string("the outbox is gone"));
    exec("ALTER TABLE kept_outbox RENAME TO audit_outbox");
  }

  // Makes sure the store exists (schema created) before the test writes rows through its own connection.
  IpamDatabase store() {
    auto db = IpamDatabase::open();
    EXPECT_TRUE(db) << db.error().message;
    return std::move(*db);
  }
  void create_store() { (void)store(); }

  // A prefix row written directly, as a source sync or an older release leaves it.
  void add_prefix(const std::string& id, const std::string& cidr, const std::string& source = "local") {
    auto db = store();
    auto done = db.execute(
        "INSERT INTO prefixes (id, prefix_cidr, family, source_status, review_status, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, 'approved', 't0', 't0')",
        id, cidr, cidr.find(':') == std::string::npos ? 4 : 6, source);
    ASSERT_TRUE(done) << done.error().message;
  }
  // A binding of a stored record to a remote object.
  void bind(const std::string& local_type, const std::string& local_id, const std::string& external_id) {
    auto db = store();
    auto done = db.upsert_external_ref("netbox", local_type, external_id, local_type, local_id, std::nullopt,
                                       json{{"id", external_id}});
    ASSERT_TRUE(done) << done.error().message;
  }

  struct AuditEntry {
    std::string actor, action, target;
    json detail;
  };
  // The trail as any reader of it sees it: the entries waiting in ipam.db's outbox are handed over first (read by
  // an auditor, whoever is signed in).
  std::vector<AuditEntry> audit_of(const std::string& action) {
    const auto signed_in = commercial::current_session();
    commercial::set_current_session(
        commercial::build_session("u-auditor", "audrey", "Audrey", "role-auditor", "auditor", {"audit.read"}));
    (void)commercial::list_audit_logs(std::nullopt);
    if (signed_in) {
      commercial::set_current_session(*signed_in);
    } else {
      commercial::clear_current_session();
    }
    auto db = sqlite::Database::open(dir_.path() / "commercial.db");
    std::vector<AuditEntry> out;
    if (!db) return out;
    auto rows =
        db->query("SELECT actor, action, target, detail_json FROM audit_logs WHERE action = ? ORDER BY id", action);
    while (rows && rows->step().value_or(false)) {
      out.push_back({rows->text(0), rows->text(1), rows->text(2), json::parse(rows->text(3))});
    }
    return out;
  }

  void advance(std::int64_t ms) { clock_.advance(std::chrono::milliseconds(ms)); }

  kalvenor::test::TempDir dir_;
  timeutil::ScopedClockOverride clock_;
};

}  // namespace kalvenor::ipam::test
