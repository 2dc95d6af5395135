#include "platform/sqlite.hpp"

#include <fmt/format.h>

#include <cctype>

namespace kalvenor::sqlite {

namespace {
Error sqlite_error(sqlite3* db, std::string_view what) {
  return Error{fmt::format("{}: {}", what, db ? sqlite3_errmsg(db) : "out of memory")};
}

bool is_identifier(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}
}  // namespace

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, std::nullopt_t) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}
Statement& Statement::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}
Statement& Statement::bind(int index, double value) {
  sqlite3_bind_double(stmt_, index, value);
  return *this;
}
Statement& Statement::bind(int index, std::string_view value) {
  sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}
Statement& Statement::bind_blob(int index, const void* data, std::size_t size) {
  sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT);
  return *this;
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqlite_error(db_, "database error"));
}

Result<void> Statement::run() {
  while (true) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
std::int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }
double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }
std::string Statement::text(int column) const {
  const auto* p = sqlite3_column_text(stmt_, column);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}
std::optional<std::string> Statement::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}
std::optional<std::int64_t> Statement::optional_int64(int column) const {
  if (is_null(column)) return std::nullopt;
  return int64(column);
}
std::vector<unsigned char> Statement::blob(int column) const {
  const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, column));
  return std::vector<unsigned char>(p, p + sqlite3_column_bytes(stmt_, column));
}
int Statement::column_count() const { return sqlite3_column_count(stmt_); }
std::string Statement::column_name(int column) const { return sqlite3_column_name(stmt_, column); }

Result<Database> Database::open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    Error error = sqlite_error(db, "failed to open database");
    sqlite3_close(db);
    return std::unexpected(error);
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_extended_result_codes(db, 1);
  return Database(db);
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Database::~Database() {
  if (db_) sqlite3_close(db_);
}

Result<void> Database::exec_script(std::string_view sql) {
  std::string owned(sql);
  char* message = nullptr;
  if (sqlite3_exec(db_, owned.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    Error error{fmt::format("database error: {}", message ? message : sqlite3_errmsg(db_))};
    sqlite3_free(message);
    return std::unexpected(error);
  }
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    return std::unexpected(sqlite_error(db_, "database error"));
  }
  return Statement(db_, stmt);
}

bool Database::table_exists(std::string_view table) {
  auto stmt = query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", table);
  if (!stmt) return false;
  auto row = stmt->step();
  return row && *row;
}

bool Database::has_column(std::string_view table, std::string_view column) {
  if (!is_identifier(table)) return false;
  auto stmt = prepare(fmt::format("PRAGMA table_info({})", table));
  if (!stmt) return false;
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) return false;
    if (stmt->text(1) == column) return true;
  }
}

Result<void> Database::add_column_if_missing(std::string_view table, std::string_view column,
                                             std::string_view declaration) {
  // Table and column names come from our own schema code, never from outside input; still refuse anything
  // that is not a plain identifier so this can never be turned into arbitrary SQL.
  if (!is_identifier(table) || !is_identifier(column)) {
    return fail(fmt::format("invalid schema identifier {}.{}", table, column));
  }
  if (has_column(table, column)) return {};
  return exec_script(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, declaration));
}

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::string Database::last_error() const { return sqlite3_errmsg(db_); }

Error plain_error(Error error) {
  for (std::string_view prefix : {"database error: ", "failed to open database: "}) {
    if (std::string_view(error.message).starts_with(prefix)) {
      error.message.erase(0, prefix.size());
      break;
    }
  }
  return error;
}

Result<Transaction> Transaction::begin(Database& db, Mode mode) {
  auto started = db.exec_script(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!started) return std::unexpected(started.error());
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (db_) (void)db_->exec_script("ROLLBACK");
}

Result<void> Transaction::commit() {
  if (!db_) return fail("transaction already finished");
  auto done = db_->exec_script("COMMIT");
  if (done) db_ = nullptr;
  return done;
}

}  // namespace kalvenor::sqlite
