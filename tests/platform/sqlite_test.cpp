#include "platform/sqlite.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kalvenor::sqlite
