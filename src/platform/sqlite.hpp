// SQLite access: RAII handles with a busy time-out of 5000 ms, bound parameters only, transactions that roll
// back unless committed, and the long-lived store connections lent out for one operation at a time.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace kalvenor::sqlite {

namespace detail {
struct BusyWait;
}

// A value bound to a statement parameter. std::nullopt (or an empty optional of any type) binds NULL.
class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt, detail::BusyWait* busy) : db_(db), stmt_(stmt), busy_(busy) {}
  Statement(Statement&& other) noexcept
      : db_(other.db_),
        stmt_(std::exchange(other.stmt_, nullptr)),
        busy_(other.busy_),
        stepped_(other.stepped_),
        refused_bind_(other.refused_bind_) {}
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::nullopt_t);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind_blob(int index, const void* data, std::size_t size);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, std::nullopt);
  }

  // Binds the values to parameters 1..N in order.
  template <class... Args>
  Statement& bind_all(const Args&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  // The same, but texts are bound without a copy: each must stay alive and unchanged until the statement is reset.
  // For statements run once per object of a long batch and reset at once. Fails at the first value SQLite refuses
  // (a statement still running, a parameter it does not have, a text too long).
  template <class... Args>
  Result<void> bind_all_borrowed(const Args&... args) {
    int index = 0;
    int rc = SQLITE_OK;
    ((rc = rc == SQLITE_OK ? borrow(++index, args) : rc), ...);
    return bound(rc);
  }

  // Runs one step: true when a row is ready, false when the statement is done. A first step outside a transaction
  // that SQLite answers "database is locked" without waiting is tried again (see Database::open).
  Result<bool> step();
  // Runs the statement to completion, ignoring rows.
  Result<void> run();
  void reset();

  bool is_null(int column) const;
  bool is_blob(int column) const;
  std::int64_t int64(int column) const;
  double real(int column) const;
  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  std::optional<std::int64_t> optional_int64(int column) const;
  std::vector<unsigned char> blob(int column) const;
  // The column's bytes without a copy: valid until the next step or reset of this statement.
  std::span<const unsigned char> blob_view(int column) const;

 private:
  Result<void> bound(int rc) const;
  template <class T>
  int borrow(int index, const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      const std::string_view text(value);
      return sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
    } else if constexpr (std::is_same_v<T, std::nullopt_t>) {
      return sqlite3_bind_null(stmt_, index);
    } else if constexpr (std::is_integral_v<T>) {
      return sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value));
    } else {
      static_assert(std::is_floating_point_v<T>, "a text, a number or an optional of one");
      return sqlite3_bind_double(stmt_, index, static_cast<double>(value));
    }
  }
  template <class T>
  int borrow(int index, const std::optional<T>& value) {
    return value ? borrow(index, *value) : sqlite3_bind_null(stmt_, index);
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  detail::BusyWait* busy_;
  bool stepped_ = false;  // a row was delivered since the last reset: the statement cannot simply run again
  // SQLite's answer to a value it refused to bind since the last reset (too large, or out of memory): the parameter
  // would be NULL, so the statement fails instead of running.
  int refused_bind_ = SQLITE_OK;
  Statement& note_bind(int rc);
};

// What opening a store file that is not there does: make it (owner-only), or fail, for work meant only for a store
// that exists, which must not leave an empty one behind where a store was moved away.
enum class IfMissing { Create, Fail };

class Database {
 public:
  // Opens (creating when missing, unless `if_missing` says to fail) the database file, with a busy time-out of 5000 ms.
  // A file it creates is readable by its owner only; an existing file of this user with group or other bits is narrowed
  // to that.
  //
  // SQLite answers some lock conflicts "database is locked" at once, without its busy wait: a journal-mode switch
  // or a deferred transaction's upgrade that meets another writer (waiting could deadlock), a log being recovered
  // or cleaned up by another connection, a read snapshot that another commit made stale. A statement outside a
  // transaction that gets such an answer is tried again, backing off from 1 to 100 ms, within the same 5000 ms.
  // Inside a transaction only the whole transaction could be tried again: the statement fails, and so does the
  // transaction, never reporting a write that did not happen.
  static Result<Database> open(const std::filesystem::path& path, IfMissing if_missing = IfMissing::Create);
  // Opens an existing database file read-only, for a disk without room: the index of its write-ahead log is kept
  // in the connection's own memory, so nothing is written, not even the index file (made empty when missing).
  static Result<Database> open_read_only(const std::filesystem::path& path);

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  ~Database();

  // Runs one or more statements without parameters (schema creation, pragmas).
  Result<void> exec_script(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);

  // Prepares, binds and runs a statement that returns no rows; answers the number of changed rows.
  template <class... Args>
  Result<int> execute(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind_all(args...);
    if (auto done = stmt->run(); !done) return std::unexpected(done.error());
    return sqlite3_changes(db_);
  }

  // Prepares and binds a query; the caller steps through the rows.
  template <class... Args>
  Result<Statement> query(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (stmt) stmt->bind_all(args...);
    return stmt;
  }

  bool table_exists(std::string_view table);
  // Whether the table has the column; a table list that cannot be read is a failure, never a missing column.
  Result<bool> has_column(std::string_view table, std::string_view column);
  // Adds a column when the table lacks it; `declaration` is the column type and constraints. A column another
  // connection added between the check and the addition counts as added.
  Result<void> add_column_if_missing(std::string_view table, std::string_view column, std::string_view declaration);

  std::int64_t last_insert_rowid() const;
  sqlite3* handle() const { return db_; }

 private:
  Database(sqlite3* db, std::unique_ptr<detail::BusyWait> busy);
  static Result<Database> open_named(const char* name, int flags);
  sqlite3* db_;
  std::unique_ptr<detail::BusyWait> busy_;
};

// A store's failure (its reason a kinded cause of the `sqlite.*` kinds, or a disk's) under the kind
// `database.failedBare`, whose core text is the reason alone without the prefix ("database error: ", "failed to open
// database: "); the page still says it is the database's failure.
Error plain_error(Error error);

// BEGIN IMMEDIATE (or a deferred BEGIN, which takes the write lock at the first change) on construction;
// ROLLBACK on destruction unless commit() succeeded.
class Transaction {
 public:
  enum class Mode { Immediate, Deferred };
  static Result<Transaction> begin(Database& db, Mode mode = Mode::Immediate);
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  Result<void> commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;
};

// Keeps a connection's commits from copying the write-ahead log back into the file themselves while it lives (the
// copy of every page a large transaction wrote, and two syncs, on the writer's path), noting how far the log grew;
// the connection gets its automatic checkpoint back when it ends. `due()` tells whether the log reached the
// connection's own threshold, so that checkpoint_log can do the copy elsewhere. Durability is that of the store
// connections either way: each commit syncs the log itself.
class HeldCheckpoint {
 public:
  explicit HeldCheckpoint(Database& db);
  HeldCheckpoint(const HeldCheckpoint&) = delete;
  HeldCheckpoint& operator=(const HeldCheckpoint&) = delete;
  ~HeldCheckpoint();

  bool due() const { return threshold_ > 0 && frames_ >= threshold_; }

 private:
  static int note_commit(void* held, sqlite3* db, const char* name, int frames);

  Database& db_;
  int threshold_ = 0;  // pages in the log that start a checkpoint, 0 for never
  int frames_ = 0;     // pages in the log after the latest commit
};

// Copies the write-ahead log of the connection's file back into the file: a passive checkpoint, which neither
// waits for nor blocks readers and writers.
Result<void> checkpoint_log(Database& db);

namespace detail {
struct PoolEntry;
}

// Brings a store's file to its current shape on a connection; run once per file before its first lease.
using SetUp = Result<void> (*)(Database&);

// A long-lived connection lent to one operation; it goes back to the pool when dropped. It is never used by two
// threads at once: the pool hands each idle connection to one lease, and concurrent operations get connections of
// their own whose writers SQLite orders through BEGIN IMMEDIATE and the busy time-out.
class PooledConnection {
 public:
  PooledConnection() = default;
  PooledConnection(PooledConnection&& other) noexcept = default;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  ~PooledConnection();

  Database& db() { return *db_; }

 private:
  friend Result<PooledConnection> lend_connection(const std::filesystem::path& path, SetUp set_up,
                                                  IfMissing if_missing);
  void give_back();

  std::shared_ptr<detail::PoolEntry> entry_;
  std::unique_ptr<Database> db_;
  std::uint64_t generation_ = 0;
  bool read_only_ = false;  // a full disk's read-only stand-in: closed when given back, never kept
};

// Lends a connection to the store file at `path` (created owner-only when missing, unless `if_missing` says to fail)
// in write-ahead-log mode.
// `set_up` runs once per file and process, and again when the file at `path` was replaced or removed; a failed
// set-up is tried again by the next lease. Connections are kept per path, so a changed data directory opens
// its own file. On a full disk, where a connection that could write cannot even start, an existing file is lent
// read-only for the one operation: its reads work, its writes fail.
Result<PooledConnection> lend_connection(const std::filesystem::path& path, SetUp set_up,
                                         IfMissing if_missing = IfMissing::Create);

// Closes every idle store connection, which folds each file's log back into it, and forgets the files not in use,
// so that their next lease sets them up again as after a restart. Leases still out are not touched.
void release_store_connections();

}  // namespace kalvenor::sqlite
