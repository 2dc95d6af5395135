// A generated 2,000-file vault synchronised against a zero-latency embedder on loopback: the first sync and an
// unchanged re-sync in files per second, beside a bare parse of the same files in the same run.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "knowledge_base/vault_content.hpp"
#include "knowledge_base/vault_sync.hpp"
#include "knowledge_base/store.hpp"
#include "platform/json.hpp"
#include "platform/paths.hpp"
#include "support/temp_dir.hpp"

using namespace kalvenor;
using namespace kalvenor::knowledge_base;
namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 2000;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Answers every POST with one fixed 8-dimension vector per input text, at once; one connection per request.
class FakeEmbedder {
 public:
  FakeEmbedder() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeEmbedder() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/v1", port_); }

 private:
  void serve() {
    while (!stop_) {
      int client = accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string request;
      char buffer[65536];
      std::size_t expected = std::string::npos;
      while (true) {
        ssize_t n = recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
        auto head_end = request.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        if (expected == std::string::npos) {
          auto at = request.find("Content-Length:");
          if (at == std::string::npos) at = request.find("content-length:");
          expected = head_end + 4 + (at == std::string::npos ? 0 : std::stoul(request.substr(at + 15)));
        }
        if (request.size() >= expected) break;
      }
      auto body = json::parse(request.substr(request.find("\r\n\r\n") + 4), nullptr, false);
      json data = json::array();
      std::size_t count = body.is_object() && body["input"].is_array() ? body["input"].size() : 1;
      for (std::size_t i = 0; i < count; ++i) {
        data.push_back({{"index", i}, {"embedding", {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8}}});
      }
      std::string answer = json{{"data", data}}.dump();
      std::string reply = fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
          "Connection: close\r\n\r\n{}",
          answer.size(), answer);
      send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(client);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

int main() {
  test::TempDir dir;
  paths::set_data_dir_override(dir.path() / "data");
  const fs::path vault = dir.path() / "vault";
  for (int i = 0; i < kFiles; ++i) {
    fs::path file = vault / fmt::format("area-{}", i % 20) / fmt::format("note-{}.md", i);
    fs::create_directories(file.parent_path());
    std::ofstream out(file);
    out << fmt::format("---\ntags: [bench]\n---\n# Note {}\n\n", i);
    for (int p = 0; p < 4; ++p) {
      out << fmt::format(
          "## Part {}\n\nInterface GigabitEthernet0/{} on switch {} links to [[Core {}|the core]] "
          "and reports its optical power, CRC errors and input drops every five minutes.\n\n",
          p, p, i, i % 7);
    }
  }
  FakeEmbedder embedder;
  EmbeddingConfig config;
  config.provider = "openai";
  config.mode = "api";
  config.api_key = "bench";
  config.base_url = embedder.url();
  config.model_name = "bench";

  {
    auto store = KnowledgeDatabase::open();
    if (!store) return fmt::print("open: {}\n", store.error().message), 1;
    if (!store->put_source_settings({kVaultSourceType, vault.string(), "Kalvenor Outputs", std::nullopt})) return 1;
  }

  auto start = std::chrono::steady_clock::now();
  std::vector<VaultScanEntry> entries;
  if (!scan_knowledge_documents(vault, vault, "Kalvenor Outputs", entries)) return 1;
  for (const auto& entry : entries) {
    if (!parse_knowledge_document_content(entry.absolute_path, entry.type)) return 1;
  }
  const double parse = seconds_since(start);

  start = std::chrono::steady_clock::now();
  auto first = sync_obsidian_vault(config, std::nullopt);
  const double first_sync = seconds_since(start);
  if (!first || first->indexed_notes != kFiles)
    return fmt::print("first sync: {}\n", first ? "short" : first.error().message), 1;

  start = std::chrono::steady_clock::now();
  auto again = sync_obsidian_vault(config, std::nullopt);
  const double resync = seconds_since(start);
  if (!again || again->parse_quality.unchanged_documents != kFiles) return fmt::print("re-sync failed\n"), 1;

  fmt::print("vault of {} notes\n", kFiles);
  fmt::print("  bare scan + parse     {:8.0f} files/s  (reference)\n", kFiles / parse);
  fmt::print("  first sync            {:8.0f} files/s\n", kFiles / first_sync);
  fmt::print("  unchanged re-sync     {:8.0f} files/s\n", kFiles / resync);
  sqlite::release_store_connections();
  paths::set_data_dir_override(std::nullopt);
  return 0;
}
