// Agent store figures: the detail read of a large run, one message insert (target <= 0.5 ms) and the history read
// of a long session (the newest 50 of 10,000 should cost about what the count costs), each through the real
// Dispatcher on a fresh memory.db in a temporary directory.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "memory_database/commands.hpp"
#include "platform/dispatcher.hpp"
#include "platform/paths.hpp"
#include "support/temp_dir.hpp"

using namespace kalvenor;
using Clock = std::chrono::steady_clock;

namespace {

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void must(const Answer& answer, const char* what) {
  if (!answer) {
    fmt::print(stderr, "{} failed: {}\n", what, answer.error().message);
    std::exit(1);
  }
}

// Times `rounds` calls and prints the median and the slowest.
template <class F>
void report(const char* name, int rounds, F call) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    call();
    times.push_back(millis_since(start));
  }
  std::sort(times.begin(), times.end());
  fmt::print("{:<48} median {:8.2f} ms   max {:8.2f} ms   ({} rounds)\n", name, times[times.size() / 2], times.back(),
             rounds);
}

}  // namespace

int main() {
  test::TempDir dir;
  paths::set_data_dir_override(dir.path());
  auto table = std::make_shared<CommandTable>();
  register_memory_database_commands(*table);
  Dispatcher dispatcher(table, nullptr, nullptr);

  must(dispatcher.call("agent_create_run", {{"runId", "bench-run"},
                                            {"sessionId", "bench-session"},
                                            {"query", "bench"},
                                            {"intent", "workbench"},
                                            {"framework", "langgraph-workbench"},
                                            {"status", "running"}}),
       "create run");
  auto fill_start = Clock::now();
  for (int i = 0; i < 500; ++i) {
    must(dispatcher.call("agent_upsert_step", {{"payload",
                                                {{"runId", "bench-run"},
                                                 {"stepKey", fmt::format("step-{}", i)},
                                                 {"title", "采集设备状态"},
                                                 {"status", "completed"},
                                                 {"toolName", "ssh"},
                                                 {"riskLevel", "low"},
                                                 {"inputJson", R"({"command":"display cpu-usage"})"},
                                                 {"outputJson", std::string(400, 'o')},
                                                 {"startedAt", 1000 + i}}}}),
         "upsert step");
  }
  for (int i = 0; i < 200; ++i) {
    must(dispatcher.call("agent_insert_artifact", {{"payload",
                                                    {{"runId", "bench-run"},
                                                     {"stepKey", fmt::format("step-{}", i)},
                                                     {"artifactType", "ssh_output"},
                                                     {"title", "core-sw 只读 SSH 输出"},
                                                     {"contentJson", std::string(2000, 'a')}}}}),
         "insert artifact");
  }
  fmt::print("{:<48} {:8.2f} ms\n", "fill: 500 steps + 200 artifacts (700 calls)", millis_since(fill_start));
  report("agent_get_run_detail (500 steps, 200 artifacts)", 30, [&] {
    must(dispatcher.call("agent_get_run_detail", {{"runId", "bench-run"}}), "run detail");
  });

  fill_start = Clock::now();
  for (int i = 0; i < 10000; ++i) {
    must(
        dispatcher.call("memory_insert_conversation", {{"sessionId", "bench-session"},
                                                       {"role", i % 2 ? "assistant" : "user"},
                                                       {"content", fmt::format("消息 {} {}", i, std::string(200, 'm'))},
                                                       {"modelProvider", "openai"},
                                                       {"knowledgeFolders", "[]"},
                                                       {"intent", "chat"}}),
        "insert conversation");
  }
  fmt::print("{:<48} {:8.2f} ms\n", "fill: 10,000 conversation messages", millis_since(fill_start));
  report("memory_insert_conversation (target <= 0.5 ms)", 301, [&] {
    must(dispatcher.call("memory_insert_conversation", {{"sessionId", "bench-other"},
                                                        {"role", "user"},
                                                        {"content", std::string(200, 'm')},
                                                        {"modelProvider", "openai"},
                                                        {"knowledgeFolders", "[]"},
                                                        {"intent", "chat"}}),
         "insert conversation");
  });
  report("memory_get_conversation_history (all 10,000)", 10, [&] {
    must(dispatcher.call("memory_get_conversation_history", {{"sessionId", "bench-session"}}), "history");
  });
  report("memory_get_conversation_history (limit 50)", 30, [&] {
    must(dispatcher.call("memory_get_conversation_history", {{"sessionId", "bench-session"}, {"limit", 50}}),
         "history");
  });
  report("memory_get_conversation_count", 30, [&] {
    must(dispatcher.call("memory_get_conversation_count", {{"sessionId", "bench-session"}}), "count");
  });
  paths::set_data_dir_override(std::nullopt);
  return 0;
}
