#include "platform/sqlite.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/error_kinds.hpp"
#include "platform/kinded_lines.hpp"
#include "support/kinded_lines.hpp"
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
  EXPECT_EQ(db->has_column("t", "b"), true);
  EXPECT_EQ(db->has_column("t", "c"), false);
  EXPECT_FALSE(db->add_column_if_missing("t; DROP TABLE t", "c", "TEXT"));
  EXPECT_TRUE(db->table_exists("t"));
  EXPECT_TRUE(db->table_exists("T"));  // SQLite finds a table whatever the case of its name
  // A table that cannot be asked about is a failure, never a missing column.
  EXPECT_FALSE(db->has_column("t; DROP TABLE t", "c"));
}

// Two connections opening an earlier file at once: the one whose addition comes second finds the column the other
// added between its check and its addition, and takes it.
TEST(Sqlite, AColumnAnotherConnectionAddsMeanwhileCountsAsAdded) {
  test::TempDir dir;
  auto db = Database::open(dir.path() / "t.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec_script("CREATE TABLE t (a TEXT)"));
  auto other = Database::open(dir.path() / "t.db");
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->exec_script("BEGIN IMMEDIATE; ALTER TABLE t ADD COLUMN b INTEGER"));
  std::thread commits_soon([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(other->exec_script("COMMIT"));
  });
  auto added = db->add_column_if_missing("t", "b", "INTEGER");
  commits_soon.join();
  EXPECT_TRUE(added) << added.error().message;
  EXPECT_EQ(db->has_column("t", "b"), true);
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
      const json busy = test::kinded("数据库正被其他操作占用", "sqlite.busy");
      EXPECT_EQ(kinded_line(blocked.error()),
                test::kinded("database error: 数据库正被其他操作占用", "database.failed", {{"reason", busy}}));
      // The same failure without the prefix, still of a database kind, its reason kept by kind.
      EXPECT_EQ(kinded_line(sqlite::plain_error(blocked.error())),
                test::kinded("数据库正被其他操作占用", "database.failedBare", {{"reason", busy}}));
    }
    (void)db->exec_script(c.store_succeeds ? "COMMIT" : "ROLLBACK");
    // Only the holder's row is there: the failed statement wrote nothing.
    auto rows = db->query("SELECT COUNT(*) FROM t WHERE v = 2");
    ASSERT_TRUE(rows && *rows->step());
    EXPECT_EQ(rows->int64(0), 0);
  }
}

// Overwrites `size` bytes of the file at `offset` with 0xA5.
void scribble(const std::filesystem::path& file, std::streamoff offset, std::size_t size) {
  std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
  out.seekp(offset);
  const std::string junk(size, '\xA5');
  out.write(junk.data(), static_cast<std::streamsize>(size));
}

// A store file with a table of items, its rows spread over several pages.
void make_store(const std::filesystem::path& file) {
  auto db = Database::open(file);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec_script(
      "CREATE TABLE owners (id INTEGER PRIMARY KEY);"
      "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, size INTEGER CHECK (size >= 0),"
      " owner INTEGER REFERENCES owners (id), note TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)"
      " INSERT INTO items (name, size) SELECT printf('item-%04d-%s', i, hex(zeroblob(40))), i FROM n;"));
}

int interrupt_at_once(void*) { return 1; }

// A statement run for its failure, whatever it changed.
Result<void> ran(const Result<int>& changed) {
  if (!changed) return std::unexpected(changed.error());
  return {};
}

TEST(Sqlite, EveryFailingStateIsSaidByItsKindNeverBySqlitesWords) {
  const auto db_failed = [](std::string reason_text, const json& reason) {
    return test::kinded("database error: " + reason_text, "database.failed", {{"reason", reason}});
  };
  const auto reason = [](std::string text, std::string kind, const json& params = json::object()) {
    return test::kinded(std::move(text), std::move(kind), params);
  };
  struct Case {
    std::string name;
    // Brings the store file into its failing state and answers what the store then says.
    std::function<Result<void>(const std::filesystem::path& file)> fail;
    json expected;
  };
  const std::vector<Case> cases = {
      {"a key taken",
       [](const auto& file) {
         return ran(
             Database::open(file)->execute("INSERT INTO items (name) VALUES ('item-0001-' || hex(zeroblob(40)))"));
       },
       db_failed("已有相同的记录（items.name）",
                 reason("已有相同的记录（items.name）", "sqlite.unique", {{"columns", "items.name"}}))},
      {"a primary key taken",
       [](const auto& file) {
         return ran(Database::open(file)->execute("INSERT INTO items (id, name) VALUES (1, 'x')"));
       },
       db_failed("已有相同的记录（items.id）",
                 reason("已有相同的记录（items.id）", "sqlite.unique", {{"columns", "items.id"}}))},
      {"a required field left empty",
       [](const auto& file) { return ran(Database::open(file)->execute("INSERT INTO items (name) VALUES (NULL)")); },
       db_failed("字段 items.name 不能为空",
                 reason("字段 items.name 不能为空", "sqlite.notNull", {{"column", "items.name"}}))},
      {"a reference to no record",
       [](const auto& file) {
         auto db = Database::open(file);
         EXPECT_TRUE(db->exec_script("PRAGMA foreign_keys = ON"));
         return ran(db->execute("INSERT INTO items (name, owner) VALUES ('x', 7)"));
       },
       db_failed("数据引用了不存在的记录", reason("数据引用了不存在的记录", "sqlite.foreignKey"))},
      {"a check refused",
       [](const auto& file) {
         return ran(Database::open(file)->execute("INSERT INTO items (name, size) VALUES ('x', -1)"));
       },
       db_failed("数据不满足数据库的约束", reason("数据不满足数据库的约束", "sqlite.constraint"))},
      {"a value over the connection's length limit (it was bound as NULL and stored)",
       [](const auto& file) {
         auto db = Database::open(file);
         sqlite3_limit(db->handle(), SQLITE_LIMIT_LENGTH, 1000);
         return ran(db->execute("INSERT INTO items (name, note) VALUES ('x', ?)", std::string(2000, 'x')));
       },
       db_failed("数据过大，数据库无法保存", reason("数据过大，数据库无法保存", "sqlite.tooBig"))},
      {"an interrupted query",
       [](const auto& file) {
         auto db = Database::open(file);
         sqlite3_progress_handler(db->handle(), 1, interrupt_at_once, nullptr);
         return db->exec_script("SELECT COUNT(*) FROM items a, items b");
       },
       db_failed("数据库操作被中断", reason("数据库操作被中断", "sqlite.interrupted"))},
      {"a connection that may only read",
       [](const auto& file) {
         auto db = Database::open(file);
         EXPECT_TRUE(db->exec_script("PRAGMA query_only = 1"));
         return ran(db->execute("DELETE FROM items"));
       },
       db_failed("数据库为只读", reason("数据库为只读", "sqlite.readOnly"))},
      {"a write lock held by another connection past the busy time-out",
       [](const auto& file) -> Result<void> {
         auto holder = Database::open(file);
         EXPECT_TRUE(holder->exec_script("BEGIN EXCLUSIVE"));
         auto result = ran(Database::open(file)->execute("DELETE FROM items"));
         EXPECT_TRUE(holder->exec_script("ROLLBACK"));
         return result;
       },
       db_failed("数据库正被其他操作占用", reason("数据库正被其他操作占用", "sqlite.busy"))},
      {"a header that is no database's",
       [](const auto& file) {
         scribble(file, 0, 100);
         return Database::open(file)->exec_script("SELECT COUNT(*) FROM items");
       },
       db_failed("该文件不是数据库，或已被加密", reason("该文件不是数据库，或已被加密", "sqlite.notDatabase"))},
      {"a damaged table page",
       [](const auto& file) {
         auto db = Database::open(file);
         auto root = db->query("SELECT rootpage FROM sqlite_schema WHERE name = 'items'");
         EXPECT_TRUE(root && *root->step());
         const auto page = root->int64(0);
         root->reset();
         db = Database::open(file);  // the damage is done behind a connection that cached nothing
         scribble(file, (page - 1) * 4096, 4096);
         return db->exec_script("SELECT SUM(size) FROM items");
       },
       db_failed("数据库文件已损坏", reason("数据库文件已损坏", "sqlite.corrupt"))},
      {"a database that is a folder",
       [](const auto& file) -> Result<void> {
         std::filesystem::remove(file);
         std::filesystem::create_directory(file);
         auto db = Database::open(file);
         if (!db) return fail(db.error());
         return db->exec_script("SELECT 1");
       },
       test::kinded("failed to open database: 无法打开数据库文件", "database.openFailed",
                    {{"reason", reason("无法打开数据库文件", "sqlite.cannotOpen")}})},
      {"a statement the program got wrong",
       [](const auto& file) { return Database::open(file)->exec_script("SELEC 1"); },
       db_failed("数据库内部错误（SQLite 错误 1）",
                 reason("数据库内部错误（SQLite 错误 1）", "sqlite.failed", {{"code", "1"}}))},
      {"a file grown to its page limit",
       [](const auto& file) {
         auto db = Database::open(file);
         EXPECT_TRUE(db->exec_script("PRAGMA max_page_count = 20"));
         return ran(db->execute("INSERT INTO items (name) VALUES (?)", std::string(200000, 'x')));
       },
       test::kinded("磁盘空间已满，数据未能写入：请腾出磁盘空间后重试。", "diskFull")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto file = dir.path() / "store.db";
    make_store(file);
    auto failed = c.fail(file);
    ASSERT_FALSE(failed);
    EXPECT_EQ(kinded_line(failed.error()), c.expected);
  }
}

TEST(Sqlite, AStoreFileThatCannotBeMadeIsSaidByTheSystemsAnswer) {
  test::TempDir dir;
  auto opened = Database::open(dir.path() / "gone" / "store.db");
  ASSERT_FALSE(opened);
  EXPECT_EQ(
      kinded_line(opened.error()),
      test::kinded("failed to open database: 写入文件 " + (dir.path() / "gone" / "store.db").string() +
                       " 失败：文件或目录不存在",
                   "database.openFailed",
                   {{"reason",
                     test::kinded("写入文件 " + (dir.path() / "gone" / "store.db").string() + " 失败：文件或目录不存在",
                                  "file.missing",
                                  {{"act", "写入文件"}, {"path", (dir.path() / "gone" / "store.db").string()}})}}));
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
