// memory.db: the agent store of the AI workbench. Every command borrows a long-lived connection, runs its
// statements on it and gives it back before returning; the first borrower of a file in this process creates the
// schema, adds columns and applies the data migrations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.hpp"
#include "platform/sqlite.hpp"

namespace kalvenor::memory_database {

inline constexpr const char* kDatabaseFileName = "memory.db";

using sqlite::plain_error;

class MemoryDatabase {
 public:
  // Borrows a connection to memory.db in the application data directory, brought to the current schema.
  static Result<MemoryDatabase> open();
  // Same, for an explicit file (tests and benchmarks build old shapes next to it).
  static Result<MemoryDatabase> open_file(const std::filesystem::path& file);

  template <class... Args>
  Result<int> execute(std::string_view sql, const Args&... args) {
    auto changed = db_->execute(sql, args...);
    if (!changed) return std::unexpected(plain_error(changed.error()));
    return changed;
  }

  template <class... Args>
  Result<sqlite::Statement> query(std::string_view sql, const Args&... args) {
    auto stmt = db_->query(sql, args...);
    if (!stmt) return std::unexpected(plain_error(stmt.error()));
    return stmt;
  }

  // Steps a query: true while a row is ready.
  static Result<bool> next(sqlite::Statement& stmt);

  Result<void> exec_script(std::string_view sql);
  std::int64_t last_insert_rowid() const { return db_->last_insert_rowid(); }
  sqlite::Database& raw() { return *db_; }

 private:
  explicit MemoryDatabase(sqlite::PooledConnection lease) : lease_(std::move(lease)), db_(&lease_.db()) {}
  // A view of a connection being set up; it borrows nothing.
  explicit MemoryDatabase(sqlite::Database& db) : db_(&db) {}
  static Result<void> set_up(sqlite::Database& db);
  Result<void> create_schema();
  Result<void> add_columns();
  Result<void> apply_data_migrations();

  // The connection lives on the heap inside the lease, so db_ stays valid when the store is moved.
  sqlite::PooledConnection lease_;
  sqlite::Database* db_;
};

// A transaction whose errors read like every other store error.
class StoreTransaction {
 public:
  static Result<StoreTransaction> begin(MemoryDatabase& store);
  Result<void> commit();

 private:
  explicit StoreTransaction(sqlite::Transaction tx) : tx_(std::move(tx)) {}
  sqlite::Transaction tx_;
};

// Turns every fact into an environment memory pending review; answers how many rows it inserted.
Result<std::int64_t> seed_legacy_fact_memory_candidates(MemoryDatabase& store);

// The store's clock.
std::int64_t now_seconds();
std::int64_t now_millis();

}  // namespace kalvenor::memory_database
