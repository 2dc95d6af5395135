// A memory.db in a temporary data directory, the store's commands behind a real Dispatcher, and a fixed clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "memory_database/commands.hpp"
#include "memory_database/memory_database.hpp"
#include "platform/dispatcher.hpp"
#include "platform/paths.hpp"
#include "platform/sqlite.hpp"
#include "platform/time.hpp"
#include "support/temp_dir.hpp"

namespace kalvenor::test {

inline constexpr std::int64_t kStartMillis = 1'800'000'000'123;

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : clock_(timeutil::TimePoint(std::chrono::milliseconds(kStartMillis))) {
    paths::set_data_dir_override(dir_.path());
    auto table = std::make_shared<CommandTable>();
    register_memory_database_commands(*table);
    dispatcher_ = std::make_unique<Dispatcher>(table, nullptr, nullptr);
  }
  ~StoreTest() override { paths::set_data_dir_override(std::nullopt); }

  Answer call(const std::string& name, const json& args = json::object()) { return dispatcher_->call(name, args); }

  // Calls a command that must succeed and answers its JSON value.
  json ok(const std::string& name, const json& args = json::object()) {
    auto answer = call(name, args);
    EXPECT_TRUE(answer.has_value()) << name << ": " << answer.error();
    return answer ? *answer : json();
  }

  // Calls a command that must fail and answers its error text.
  std::string error(const std::string& name, const json& args = json::object()) {
    auto answer = call(name, args);
    EXPECT_FALSE(answer.has_value()) << name << " answered " << answer->dump();
    return answer ? std::string() : answer.error();
  }

  std::filesystem::path file() const { return dir_.path() / "memory.db"; }

  // A plain connection for looking at rows the commands do not answer.
  sqlite::Database raw() { return std::move(*sqlite::Database::open(file())); }

  std::int64_t scalar(const std::string& sql) {
    auto db = raw();
    auto stmt = db.query(sql);
    EXPECT_TRUE(stmt.has_value());
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value() && *row) << sql;
    return stmt->int64(0);
  }

  std::string text(const std::string& sql) {
    auto db = raw();
    auto stmt = db.query(sql);
    EXPECT_TRUE(stmt.has_value());
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value() && *row) << sql;
    return stmt->is_null(0) ? "<null>" : stmt->text(0);
  }

  void advance(std::int64_t ms) { clock_.advance(std::chrono::milliseconds(ms)); }

  TempDir dir_;
  timeutil::ScopedClockOverride clock_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

}  // namespace kalvenor::test
