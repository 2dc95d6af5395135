// Sign-in, store-command and audit-listing figures over a throw-away data directory:
//   build/bench/bench_commercial
// Sign-in is one Argon2id verification at m=19456 KiB, t=2; the unknown-name figure should match the
// wrong-password one, and a sign-in with its audit entry should cost at most 1.05 times the bare verification.
// One audit entry should take at most 0.5 ms. The listing reads 100,000 entries and should stay well under 200 ms.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include "app/command_registry.hpp"
#include "commercial/commercial.hpp"
#include "platform/events.hpp"
#include "platform/paths.hpp"
#include "bench_timing.hpp"

using namespace kalvenor;

namespace {

int fail_with(const std::string& message) { return bench::fail_with("bench_commercial", message); }
using bench::median_ms;

}  // namespace

int main() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kalvenor-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return fail_with("cannot create a temporary directory");
  const std::filesystem::path dir = pattern;
  paths::set_data_dir_override(dir);

  constexpr const char* kPassword = "Bench-pass1";
  if (auto admin = commercial::init_admin("bench", kPassword); !admin) return fail_with(admin.error().message);

  constexpr int kSignIns = 9;
  auto ok = median_ms(kSignIns, [&] { (void)commercial::authenticate_user("bench", kPassword, false); });
  // Every wrong try starts from no failures, so each is checked in full rather than refused for a wait.
  auto wrong = median_ms(kSignIns, [&] {
    commercial::reset_guess_counts();
    (void)commercial::authenticate_user("bench", "Wrong-pass1", false);
  });
  auto unknown = median_ms(kSignIns, [&] {
    commercial::reset_guess_counts();
    (void)commercial::authenticate_user("nobody", kPassword, false);
  });
  fmt::print("sign-in, correct password      {:8.1f} ms (median of {})\n", ok, kSignIns);
  fmt::print("sign-in, wrong password        {:8.1f} ms\n", wrong);
  fmt::print("sign-in, unknown user name     {:8.1f} ms\n", unknown);

  // Through the command, as the interface signs in: the session installed and the audit entry written.
  Dispatcher dispatcher(build_command_table(), std::make_shared<NullEventSink>(), std::make_shared<SharedState>());
  const json credentials = {{"username", "bench"}, {"password", kPassword}};
  auto hash = commercial::hash_secret(kPassword);
  if (!hash) return fail_with(hash.error().message);
  // Taken in turns, so that a busy machine weighs on both alike.
  constexpr int kPairs = 31;
  std::vector<double> sign_ins, bares;
  for (int i = 0; i < kPairs; ++i) {
    sign_ins.push_back(median_ms(1, [&] { (void)dispatcher.call("commercial_login", credentials); }));
    bares.push_back(median_ms(1, [&] { (void)commercial::verify_password(kPassword, *hash); }));
  }
  std::ranges::sort(sign_ins);
  std::ranges::sort(bares);
  double command_sign_in = sign_ins[kPairs / 2], bare = bares[kPairs / 2];
  fmt::print(
      "commercial_login               {:8.1f} ms = {:.3f} x bare Argon2id {:.1f} ms (medians of {}; target "
      "<= 1.05 x)\n",
      command_sign_in, command_sign_in / bare, bare, kPairs);
  // The fastest of each is the least disturbed by other work on the machine.
  fmt::print("commercial_login, fastest      {:8.1f} ms = {:.3f} x bare Argon2id {:.1f} ms\n", sign_ins.front(),
             sign_ins.front() / bares.front(), bares.front());

  constexpr int kCommands = 501;
  auto audit = median_ms(kCommands, [&] {
    (void)dispatcher.call(
        "commercial_record_audit",
        {{"action", "bench.entry"}, {"target", "device"}, {"detail", {{"host", "10.0.0.1"}, {"password", "x"}}}});
  });
  fmt::print("commercial_record_audit        {:8.3f} ms (median of {}; target <= 0.5 ms)\n", audit, kCommands);
  auto setup = median_ms(kCommands, [&] { (void)dispatcher.call("commercial_setup_required"); });
  fmt::print("commercial_setup_required      {:8.3f} ms (median of {})\n", setup, kCommands);

  // 100,000 entries written in one transaction, shaped like device-command entries.
  constexpr int kEntries = 100'000;
  {
    auto store = commercial::CommercialDatabase::open();
    if (!store) return fail_with(store.error().message);
    auto tx = sqlite::Transaction::begin(store->db());
    if (!tx) return fail_with(tx.error().message);
    auto insert = store->db().prepare(
        "INSERT INTO audit_logs (actor, action, target, detail_json, created_at) VALUES (?, ?, ?, ?, ?)");
    if (!insert) return fail_with(insert.error().message);
    for (int i = 0; i < kEntries; ++i) {
      insert->reset();
      insert->bind_all(std::string("bench"), std::string(i % 10 == 0 ? "auth.login_succeeded" : "ssh.execute"),
                       std::string("device"), fmt::format(R"({{"host":"10.0.{}.{}"}})", i / 256 % 256, i % 256),
                       std::int64_t{1'800'000'000} + i);
      if (auto done = insert->run(); !done) return fail_with(done.error().message);
    }
    if (auto committed = tx->commit(); !committed) return fail_with(committed.error().message);
  }

  constexpr int kListings = 7;
  std::size_t listed = 0;
  auto all = median_ms(kListings, [&] { listed = commercial::list_audit_logs(std::nullopt).value().size(); });
  fmt::print("audit listing, {} entries  {:8.1f} ms (median of {})\n", listed, all, kListings);
  std::size_t filtered = 0;
  auto auth = median_ms(kListings, [&] { filtered = commercial::list_audit_logs("auth").value().size(); });
  fmt::print("audit listing, filter \"auth\"   {:8.1f} ms ({} entries)\n", auth, filtered);

  auto command = median_ms(kListings, [&] { (void)dispatcher.call("commercial_list_audit_logs"); });
  fmt::print("audit listing, via dispatcher  {:8.1f} ms (JSON answer included)\n", command);

  commercial::clear_current_session();
  paths::set_data_dir_override(std::nullopt);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
