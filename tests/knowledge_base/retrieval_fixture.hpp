// The knowledge fixture with the scripted model server on loopback (one per test binary) and helpers for
// reading its request log and following upload tasks.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "knowledge_base/fixture.hpp"
#include "peers/model_server/model_server.hpp"

namespace kalvenor::test {

class RetrievalTest : public KnowledgeTest {
 public:
  static void SetUpTestSuite() {
    if (!server_) server_ = ModelServer::start().release();
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    server_->clear_log();
  }

  static ModelServer& server() { return *server_; }
  // "http://127.0.0.1:{port}{path}".
  static std::string url(const std::string& path) { return server_->url(path); }

  // The value of a header in a logged request (name without regard to case), or nothing.
  static std::optional<std::string> header(const json& entry, std::string_view name) {
    const json& raw = entry["headers"];
    for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
      if (http_name_equals(raw[i].get<std::string>(), name)) return raw[i + 1].get<std::string>();
    }
    return std::nullopt;
  }
  // The logged requests whose path ends with `suffix`.
  static json requests_to(std::string_view suffix) {
    json found = json::array();
    for (const auto& entry : server_->requests()) {
      if (entry["path"].get<std::string>().ends_with(suffix)) found.push_back(entry);
    }
    return found;
  }

  static json embedding_config(const std::string& base_url, const std::string& provider = "openai",
                               const std::string& mode = "api") {
    return json{{"provider", provider},
                {"mode", mode},
                {"apiKey", "sk-embed-test"},
                {"baseUrl", base_url},
                {"modelName", "emb-test"}};
  }

  // Polls the task until `done` holds for its entry (bounded by `limit`); the last entry seen.
  json wait_task(const std::string& task_id, const std::function<bool(const json&)>& done,
                 std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    json entry;
    while (std::chrono::steady_clock::now() < deadline) {
      entry = ok("query_task_status", {{"taskId", task_id}});
      if (done(entry)) return entry;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "task " << task_id << " did not get there in time; last " << entry.dump();
    return entry;
  }
  json wait_finished(const std::string& task_id, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return wait_task(
        task_id,
        [](const json& e) {
          const auto status = e["status"].get<std::string>();
          return status == "Ready" || status == "Failed";
        },
        limit);
  }
  // Waits until the server has logged `count` requests to `suffix`.
  void wait_requests(std::string_view suffix, std::size_t count,
                     std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (requests_to(suffix).size() >= count) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "fewer than " << count << " requests to " << suffix;
  }

 private:
  static bool http_name_equals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  }
  static inline ModelServer* server_ = nullptr;
};

}  // namespace kalvenor::test
