// Export and import of a 20 MB "devices.json" against the bare work they cannot avoid (one PBKDF2 key
// derivation plus one AES-256-GCM pass over the same bytes), measured in the same run:
//   build/bench/bench_backup
// The ratios show what the rest (JSON reading and writing, Deflate, Base64, the atomic writes) adds to it.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include "commercial/commercial.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/picked_paths.hpp"
#include "bench_timing.hpp"

using namespace kalvenor;

namespace {

int fail_with(const std::string& message) { return bench::fail_with("bench_backup", message); }
using bench::median_ms;

}  // namespace

int main() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kalvenor-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return fail_with("cannot create a temporary directory");
  const std::filesystem::path dir = pattern;
  paths::set_data_dir_override(dir);
  if (auto admin = commercial::init_admin("bench", "Bench-pass1"); !admin) return fail_with(admin.error().message);

  // About 20 MB of device records in the store's layout.
  json devices = json::array();
  std::size_t size = 0;
  for (int i = 0; size < 14'000'000; ++i) {
    json d = {
        {"id", fmt::format("device-{}", i)},
        {"ip", fmt::format("10.{}.{}.{}", i >> 16 & 255, i >> 8 & 255, i & 255)},
        {"name", fmt::format("core-switch-{}", i)},
        {"vendor", "华为"},
        {"notes", std::string(120, 'n')},
        {"sshConfig", {{"host", "10.0.0.1"}, {"port", 22}, {"username", "admin"}, {"password", "U2FsdGVkX1+abc"}}}};
    size += d.dump().size();
    devices.push_back(std::move(d));
  }
  const std::string text = json{{"devices", {{"devices", devices}}}}.dump(2);
  if (auto written = files::write_file_atomic(dir / "devices.json", text); !written)
    return fail_with(written.error().message);

  // The archive goes where the operator picked, beside the data folder, never in it.
  std::string picked_pattern = (std::filesystem::temp_directory_path() / "kalvenor-bench-picked-XXXXXX").string();
  if (!::mkdtemp(picked_pattern.data())) return fail_with("cannot create a temporary directory");
  PickedPaths picks;
  picks.allow_directory(picked_pattern);
  const auto file = (std::filesystem::path(picked_pattern) / "backup.zip").string();
  const std::string password = "bench-backup-password";
  constexpr int kRuns = 5;
  auto exported = median_ms(kRuns, [&] {
    if (auto r = commercial::export_backup({file, password, {"devices"}}, &picks); !r) fail_with(r.error().message);
  });
  auto imported = median_ms(kRuns, [&] {
    if (auto r = commercial::import_backup({file, password, {"devices"}, "overwrite"}, &picks); !r)
      fail_with(r.error().message);
  });
  auto bare = median_ms(kRuns, [&] {
    auto salt = crypto::random_bytes(16);
    auto key = commercial::derive_backup_key(password, salt);
    (void)crypto::aes256_gcm_encrypt(key.bytes(), crypto::random_bytes(12), text);
  });
  fmt::print("devices.json                    {:8.1f} MB\n", static_cast<double>(text.size()) / 1e6);
  fmt::print("export                          {:8.1f} ms (median of {})\n", exported, kRuns);
  fmt::print("import (overwrite)              {:8.1f} ms\n", imported);
  fmt::print("PBKDF2 + one AES-256-GCM pass   {:8.1f} ms\n", bare);
  fmt::print("export / bare                   {:8.2f}\n", exported / bare);
  fmt::print("import / bare                   {:8.2f}\n", imported / bare);
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(picked_pattern);
  return 0;
}
