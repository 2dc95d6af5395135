// Counting failed guesses at passwords, recovery codes and offline passwords.
#include <fmt/format.h>

#include "commercial/commercial.hpp"

namespace kalvenor::commercial {

namespace {

constexpr std::size_t kFreeAccountFailures = 4;
constexpr std::size_t kFreeCallerFailures = 9;

AttemptThrottle& account_runs() {
  static AttemptThrottle runs(kFreeAccountFailures);
  return runs;
}

AttemptThrottle& caller_runs() {
  static AttemptThrottle runs(kFreeCallerFailures);
  return runs;
}

// "window" or "peer": the accounts are counted apart for each, so a peer's guesses never slow a sign-in at
// this machine.
std::string_view scope_of(std::string_view caller) { return caller.substr(0, caller.find(':')); }

}  // namespace

Result<GuessAttempt> admit_guess(SecretKind kind, std::string_view account, std::string_view caller) {
  const auto kind_tag = static_cast<int>(kind);
  // Each key is length-prefixed, so no account name can pass for another scope's key.
  auto by_account =
      account_runs().admit(fmt::format("{}\n{}\n{}\n{}", kind_tag, scope_of(caller), account.size(), account));
  auto by_caller = caller_runs().admit(fmt::format("{}\n{}", kind_tag, caller));
  if (by_account && by_caller) return GuessAttempt(std::move(*by_account), std::move(*by_caller));
  // Whichever admitted is let go unreported; the answer names the longer wait.
  const auto wait = std::max(by_account ? std::chrono::seconds(0) : by_account.error(),
                             by_caller ? std::chrono::seconds(0) : by_caller.error());
  return fail(too_many_attempts(wait));
}

Result<bool> verify_offline_password(std::string_view password, std::string_view phc, std::string_view caller) {
  auto attempt = admit_guess(SecretKind::OfflinePassword, phc, caller);
  if (!attempt) return std::unexpected(attempt.error());
  auto matches = verify_password(password, phc, {HashingPurpose::Offline, std::string(caller)});
  if (matches && *matches) attempt->succeeded();
  if (matches && !*matches) attempt->failed();
  return matches;
}

void reset_guess_counts() {
  account_runs().clear();
  caller_runs().clear();
}

}  // namespace kalvenor::commercial
