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
#include "support/command_calls.hpp"
#include "support/first_row.hpp"
#include "support/temp_dir.hpp"

namespace kalvenor::test {

inline constexpr std::int64_t kStartMillis = 1'800'000'000'123;

class StoreTest : public ::testing::Test, protected CommandCalls {
 protected:
  StoreTest()
      : CommandCalls(command_table(register_memory_database_commands)),
        clock_(timeutil::TimePoint(std::chrono::milliseconds(kStartMillis))) {
    paths::set_data_dir_override(dir_.path());
  }
  ~StoreTest() override { paths::set_data_dir_override(std::nullopt); }

  std::filesystem::path file() const { return dir_.path() / "memory.db"; }

  // A plain connection for looking at rows the commands do not answer.
  sqlite::Database raw() { return std::move(*sqlite::Database::open(file())); }

  std::int64_t scalar(const std::string& sql) { return first_int64(raw(), sql); }

  std::string text(const std::string& sql) { return first_text(raw(), sql); }

  void advance(std::int64_t ms) { clock_.advance(std::chrono::milliseconds(ms)); }

  // A running agent run, which steps, artifacts and approvals need.
  void create_run(const std::string& run_id) {
    ok("agent_create_run", {{"runId", run_id},
                            {"sessionId", "sess"},
                            {"query", "q"},
                            {"intent", "workbench"},
                            {"framework", "langgraph-workbench"},
                            {"status", "running"}});
  }

  TempDir dir_;
  timeutil::ScopedClockOverride clock_;
};

}  // namespace kalvenor::test
