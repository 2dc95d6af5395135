#include "platform/sqlite.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/error_kinds.hpp"
#include "support/temp_dir.hpp"

namespace kalvenor::sqlite {
namespace {

TEST(Sqlite, FailedTransactionLeavesNothingBehind) {
  test::TempDir dir;
  auto db = Database::open(dir.path() / "t.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec_script("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE)"));
  {
    auto tx = Transaction::begin(*db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->execute("INSERT INTO items (name) VALUES (?)", "a"));
    // The duplicate fails; the transaction is dropped without commit.
    EXPECT_FALSE(db->execute("INSERT INTO items (name) VALUES (?)", "a"));
  }
  auto count = db->query("SELECT COUNT(*) FROM items");
  ASSERT_TRUE(count && *count->step());
  EXPECT_EQ(count->int64(0), 0);

  {
    auto tx = Transaction::begin(*db);
    ASSERT_TRUE(db->execute("INSERT INTO items (name) VALUES (?)", "b"));
    ASSERT_TRUE(tx->commit());
  }
  auto again = db->query("SELECT name FROM items");
  ASSERT_TRUE(again && *again->step());
  EXPECT_EQ(again->text(0), "b");
}

TEST(Sqlite, BoundParametersAreNeverSql) {
  test::TempDir dir;
  auto db = Database::open(dir.path() / "t.db");
  ASSERT_TRUE(db->exec_script("CREATE TABLE t (v TEXT, n INTEGER)"));
  const std::string hostile = "x'); DROP TABLE t; --";
  ASSERT_TRUE(db->execute("INSERT INTO t (v, n) VALUES (?, ?)", hostile, std::optional<int>{}));
  auto row = db->query("SELECT v, n FROM t WHERE v = ?", hostile);
  ASSERT_TRUE(row && *row->step());
  EXPECT_EQ(row->text(0), hostile);
  EXPECT_TRUE(row->is_null(1));
}

TEST(Sqlite, AddColumnWhenMissingIsIdempotent) {
  test::TempDir dir;
  auto db = Database::open(dir.path() / "t.db");
  ASSERT_TRUE(db->exec_script("CREATE TABLE t (a TEXT)"));
  EXPECT_TRUE(db->add_column_if_missing("t", "b", "INTEGER NOT NULL DEFAULT 0"));
  EXPECT_TRUE(db->add_column_if_missing("t", "b", "INTEGER NOT NULL DEFAULT 0"));
  EXPECT_TRUE(db->has_column("t", "b"));
  EXPECT_FALSE(db->add_column_if_missing("t; DROP TABLE t", "c", "TEXT"));
  EXPECT_TRUE(db->table_exists("t"));
}

// A store whose set-up counts its runs and can be told to fail.
std::atomic<int> set_ups{0};
std::atomic<bool> fail_set_up{false};
Result<void> counting_set_up(Database& db) {
  ++set_ups;
  if (fail_set_up) return fail("set-up refused");
  return db.exec_script(
      "CREATE TABLE IF NOT EXISTS counter (id INTEGER PRIMARY KEY, n INTEGER NOT NULL);"
      "INSERT OR IGNORE INTO counter VALUES (1, 0)");
}

class Pool : public ::testing::Test {
 protected:
  void SetUp() override {
    set_ups = 0;
    fail_set_up = false;
  }
  std::filesystem::path file(const std::string& name = "store.db") const { return dir_.path() / name; }
  sqlite3* handle_of_a_lease(const std::filesystem::path& path) {
    auto lease = lend_connection(path, counting_set_up);
    EXPECT_TRUE(lease) << lease.error().message;
    return lease ? lease->db().handle() : nullptr;
  }
  test::TempDir dir_;
};

TEST_F(Pool, ConnectionsAreKeptPerFileAndSetUpOnce) {
  sqlite3* first = handle_of_a_lease(file());
  EXPECT_EQ(handle_of_a_lease(file()), first);
  EXPECT_EQ(set_ups, 1);

  // A lease held while another is asked for on the same thread: a second connection, never the same one twice.
  {
    auto outer = lend_connection(file(), counting_set_up);
    auto inner = lend_connection(file(), counting_set_up);
    ASSERT_TRUE(outer && inner);
    EXPECT_NE(outer->db().handle(), inner->db().handle());
  }
  EXPECT_EQ(set_ups, 1);

  // Another path is another file with a set-up of its own.
  EXPECT_NE(handle_of_a_lease(file("other.db")), first);
  EXPECT_EQ(set_ups, 2);

  // The file replaced under the same name: the old connections are dropped and the new file is set up.
  std::filesystem::remove(file());
  std::filesystem::remove(file().string() + "-wal");
  std::filesystem::remove(file().string() + "-shm");
  {
    auto lease = lend_connection(file(), counting_set_up);
    ASSERT_TRUE(lease);
    EXPECT_EQ(set_ups, 3);
    EXPECT_TRUE(lease->db().table_exists("counter"));
  }

  // Forgotten files are set up again by their next lease, as after a restart.
  release_store_connections();
  handle_of_a_lease(file());
  EXPECT_EQ(set_ups, 4);
}

// Work meant for a file that exists is told to fail when it is missing: neither a connection nor a lease makes the
// file, not even when the pool keeps an idle connection to the file removed.
TEST_F(Pool, AFileOpenedOnlyWhenItExistsIsNeverMade) {
  struct Case {
    const char* what;
    std::function<bool(const std::filesystem::path&)> opens;
  };
  const std::vector<Case> cases = {
      {"connection", [](const auto& path) { return Database::open(path, IfMissing::Fail).has_value(); }},
      {"lease", [](const auto& path) { return lend_connection(path, counting_set_up, IfMissing::Fail).has_value(); }},
  };
  for (const auto& c : cases) {
    const auto missing = file(fmt::format("{}-missing.db", c.what));
    EXPECT_FALSE(c.opens(missing)) << c.what;
    EXPECT_FALSE(std::filesystem::exists(missing)) << c.what;

    const auto kept = file(fmt::format("{}-kept.db", c.what));
    ASSERT_TRUE(lend_connection(kept, counting_set_up));  // made, set up, its connection kept idle
    EXPECT_TRUE(c.opens(kept)) << c.what;
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(kept.string() + suffix);
    EXPECT_FALSE(c.opens(kept)) << c.what;
    EXPECT_FALSE(std::filesystem::exists(kept)) << c.what;
  }
}

// A writer holding its checkpoint leaves a large commit in the log, learns that the log is due, and gets its
// automatic checkpoint back; checkpoint_log then copies the log into the file.
TEST_F(Pool, HeldCheckpointLeavesTheCopyToCheckpointLog) {
  auto lease = lend_connection(file(), counting_set_up);
  ASSERT_TRUE(lease);
  auto& db = lease->db();
  ASSERT_TRUE(db.exec_script("CREATE TABLE big (body TEXT)"));
  auto threshold = [&] {
    auto stmt = db.prepare("PRAGMA wal_autocheckpoint");
    return stmt && stmt->step().value_or(false) ? stmt->int64(0) : -1;
  };
  const auto size_before = std::filesystem::file_size(file());
  {
    HeldCheckpoint held(db);
    EXPECT_FALSE(held.due());
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    for (int i = 0; i < 1500; ++i) ASSERT_TRUE(db.execute("INSERT INTO big VALUES (?1)", std::string(3000, 'x')));
    ASSERT_TRUE(tx->commit());
    EXPECT_TRUE(held.due());
  }
  EXPECT_EQ(std::filesystem::file_size(file()), size_before);
  EXPECT_EQ(threshold(), 1000);

  auto copied = checkpoint_log(db);
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_GT(std::filesystem::file_size(file()), 1500u * 3000u);
}

TEST_F(Pool, FailedSetUpIsTriedAgainAndDirtyConnectionsAreNotKept) {
  fail_set_up = true;
  auto refused = lend_connection(file(), counting_set_up);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "set-up refused");
  fail_set_up = false;
  sqlite3* clean = handle_of_a_lease(file());
  EXPECT_EQ(set_ups, 2);

  // A connection given back inside a transaction is closed (its transaction rolled back), not lent again.
  {
    auto lease = lend_connection(file(), counting_set_up);
    ASSERT_TRUE(lease);
    ASSERT_EQ(lease->db().handle(), clean);
    ASSERT_TRUE(lease->db().exec_script("BEGIN IMMEDIATE; UPDATE counter SET n = 99"));
  }
  auto lease = lend_connection(file(), counting_set_up);
  ASSERT_TRUE(lease);
  ASSERT_TRUE(Transaction::begin(lease->db()));
  auto n = lease->db().query("SELECT n FROM counter");
  ASSERT_TRUE(n && *n->step());
  EXPECT_EQ(n->int64(0), 0);
}

// The full-text module keeps statements of its own prepared on a connection once a search touched its table: that
// connection is still clean and kept. One given back while a statement of it is still running is not.
TEST_F(Pool, ConnectionsWithIdleStatementsAreKeptAndRunningOnesAreNot) {
  sqlite3* searched = nullptr;
  {
    auto lease = lend_connection(file(), counting_set_up);
    ASSERT_TRUE(lease);
    searched = lease->db().handle();
    ASSERT_TRUE(
        lease->db().exec_script("CREATE VIRTUAL TABLE notes USING fts5(body); INSERT INTO notes VALUES ('a b')"));
    auto hits = lease->db().query("SELECT rowid FROM notes WHERE notes MATCH 'a'");
    ASSERT_TRUE(hits && *hits->step());
    ASSERT_TRUE(lease->db().execute("INSERT INTO notes VALUES ('c')"));
  }
  EXPECT_EQ(handle_of_a_lease(file()), searched);

  sqlite3_stmt* running = nullptr;
  {
    auto lease = lend_connection(file(), counting_set_up);
    ASSERT_TRUE(lease);
    ASSERT_EQ(lease->db().handle(), searched);
    ASSERT_EQ(sqlite3_prepare_v2(searched, "SELECT n FROM counter", -1, &running, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(running), SQLITE_ROW);
  }
  EXPECT_NE(handle_of_a_lease(file()), searched);
  sqlite3_finalize(running);
}

TEST_F(Pool, ConcurrentWritersEachGetTheirOwnConnection) {
  constexpr int kThreads = 8, kIncrementsEach = 50;
  std::mutex errors_mutex;
  std::vector<std::string> errors;
  auto record = [&](std::string_view step, const Error& error) {
    std::lock_guard lock(errors_mutex);
    errors.push_back(fmt::format("{}: {}", step, error.message));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIncrementsEach; ++i) {
        auto lease = lend_connection(file(), counting_set_up);
        if (!lease) {
          record("lease", lease.error());
          continue;
        }
        // Read, then write back inside one transaction: a lost update would show in the total.
        auto tx = Transaction::begin(lease->db());
        if (!tx) {
          record("begin", tx.error());
          continue;
        }
        auto n = lease->db().query("SELECT n FROM counter WHERE id = 1");
        auto row = n ? n->step() : Result<bool>(std::unexpected(n.error()));
        if (!row || !*row) {
          record("read", row ? Error{"no row"} : row.error());
          continue;
        }
        std::int64_t value = n->int64(0);
        n->reset();
        if (auto written = lease->db().execute("UPDATE counter SET n = ? WHERE id = 1", value + 1); !written) {
          record("write", written.error());
        } else if (auto committed = tx->commit(); !committed) {
          record("commit", committed.error());
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(errors.empty()) << fmt::format("{}", fmt::join(errors, "\n"));
  EXPECT_EQ(set_ups, 1);
  auto lease = lend_connection(file(), counting_set_up);
  auto n = lease->db().query("SELECT n FROM counter WHERE id = 1");
  ASSERT_TRUE(n && *n->step());
  EXPECT_EQ(n->int64(0), kThreads * kIncrementsEach);
}

// The lock conflicts SQLite answers "database is locked" at once, without its busy wait. Each case puts a second
// connection ("holder") in its way; a plain handle with a counting busy handler shows SQLite's own answer, then
// the store's connection shows what the caller gets: outside a transaction the statement waits the holder out,
// inside one it fails (and the transaction with it), never reporting a write that did not happen.
struct BusyCase {
  std::string name;
  bool wal;                      // the file is in write-ahead-log mode
  std::string holder;            // the holder's statements, run first
  std::string before;            // the connection's own statements before the one that meets the lock
  std::string blocked;           // the statement that meets the lock
  std::string holder_meanwhile;  // run by the holder after `before`
  int sqlite_code;               // SQLite's extended code on the plain handle
  bool sqlite_waits;             // whether SQLite ran the busy handler
  bool store_succeeds;           // the store's connection, with the holder ending its transaction soon
};

int count_busy_calls(void* calls, int) {
  ++*static_cast<int*>(calls);
  return 0;  // give up at once: the test only needs to know whether SQLite asked
}

TEST(Sqlite, LocksSqliteAnswersWithoutWaitingAreWaitedOutOrFail) {
  const std::vector<BusyCase> cases = {
      {"switching to write-ahead log while another connection writes", false,
       "BEGIN IMMEDIATE; INSERT INTO t VALUES (1)", "", "PRAGMA journal_mode = WAL", "", SQLITE_BUSY, false, true},
      {"a deferred transaction's upgrade meets a writer", true, "BEGIN IMMEDIATE; INSERT INTO t VALUES (1)",
       "BEGIN DEFERRED; SELECT COUNT(*) FROM t", "INSERT INTO t VALUES (2)", "", SQLITE_BUSY, false, false},
      {"a deferred transaction's snapshot went stale", true, "", "BEGIN DEFERRED; SELECT COUNT(*) FROM t",
       "INSERT INTO t VALUES (2)", "INSERT INTO t VALUES (1)", SQLITE_BUSY_SNAPSHOT, false, false},
      {"BEGIN IMMEDIATE meets a writer (the busy wait applies)", true, "BEGIN IMMEDIATE; INSERT INTO t VALUES (1)", "",
       "BEGIN IMMEDIATE", "", SQLITE_BUSY, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto path = dir.path() / "t.db";
    auto holder = Database::open(path);
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->exec_script(c.wal ? "PRAGMA journal_mode = WAL; CREATE TABLE t (v)" : "CREATE TABLE t (v)"));

    // SQLite's own answer on a plain handle.
    sqlite3* plain = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &plain, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_extended_result_codes(plain, 1);
    int busy_calls = 0;
    sqlite3_busy_handler(plain, count_busy_calls, &busy_calls);
    ASSERT_EQ(sqlite3_exec(plain, (c.before.empty() ? "SELECT 1" : c.before).c_str(), nullptr, nullptr, nullptr),
              SQLITE_OK);
    if (!c.holder.empty()) {
      ASSERT_TRUE(holder->exec_script(c.holder));
    }
    if (!c.holder_meanwhile.empty()) {
      ASSERT_TRUE(holder->exec_script(c.holder_meanwhile));
    }
    EXPECT_EQ(sqlite3_exec(plain, c.blocked.c_str(), nullptr, nullptr, nullptr), c.sqlite_code)
        << sqlite3_errmsg(plain);
    EXPECT_EQ(busy_calls > 0, c.sqlite_waits);
    sqlite3_close_v2(plain);
    if (!c.holder.empty()) {
      ASSERT_TRUE(holder->exec_script("ROLLBACK"));
    }
    if (!c.holder_meanwhile.empty()) {
      ASSERT_TRUE(holder->exec_script("DELETE FROM t"));
    }

    // The store's connection, with the holder ending its transaction a moment later.
    auto db = Database::open(path);
    ASSERT_TRUE(db);
    if (!c.before.empty()) {
      ASSERT_TRUE(db->exec_script(c.before));
    }
    if (!c.holder.empty()) {
      ASSERT_TRUE(holder->exec_script(c.holder));
    }
    if (!c.holder_meanwhile.empty()) {
      ASSERT_TRUE(holder->exec_script(c.holder_meanwhile));
    }
    std::thread ends_soon([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (!c.holder.empty()) {
        EXPECT_TRUE(holder->exec_script("COMMIT"));
      }
    });
    auto blocked = db->exec_script(c.blocked);
    ends_soon.join();
    if (c.store_succeeds) {
      EXPECT_TRUE(blocked) << blocked.error().message;
    } else {
      ASSERT_FALSE(blocked);
      EXPECT_EQ(blocked.error(), make_error(error_kind("database.failed"), {{"reason", "database is locked"}}));
      EXPECT_EQ(blocked.error().message, "database error: database is locked");
      // The same failure as SQLite's own words, still of a database kind whose text is exactly them.
      EXPECT_EQ(sqlite::plain_error(blocked.error()),
                make_error(error_kind("database.failedBare"), {{"reason", "database is locked"}}));
      EXPECT_EQ(sqlite::plain_error(blocked.error()).message, "database is locked");
    }
    (void)db->exec_script(c.store_succeeds ? "COMMIT" : "ROLLBACK");
    // Only the holder's row is there: the failed statement wrote nothing.
    auto rows = db->query("SELECT COUNT(*) FROM t WHERE v = 2");
    ASSERT_TRUE(rows && *rows->step());
    EXPECT_EQ(rows->int64(0), 0);
  }
}

TEST(Sqlite, DatabaseFilesAreOwnerOnly) {
  test::TempDir dir;
  mode_t previous = ::umask(0);
  auto fresh = Database::open(dir.path() / "fresh.db");
  ::umask(previous);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(fresh->exec_script("CREATE TABLE t (a); BEGIN; INSERT INTO t VALUES (1);"));
  struct Case {
    std::filesystem::path file;
  };
  for (const auto& c : std::vector<Case>{{dir.path() / "fresh.db"}, {dir.path() / "fresh.db-journal"}}) {
    struct stat info {};
    ASSERT_EQ(::stat(c.file.c_str(), &info), 0) << c.file;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << c.file;
  }
  ASSERT_TRUE(fresh->exec_script("COMMIT"));
}

}  // namespace
}  // namespace kalvenor::sqlite
