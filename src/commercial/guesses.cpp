// Counting failed guesses at passwords, recovery codes and offline passwords, and the device tokens that keep a
// window that has signed in before apart from strangers.
#include <fmt/format.h>

#include "commercial/commercial.hpp"
#include "platform/encoding.hpp"

namespace kalvenor::commercial {

namespace {

constexpr std::size_t kFreeAccountFailures = 4;
constexpr std::size_t kFreeCallerFailures = 9;
constexpr std::string_view kDeviceScope = "device";
constexpr std::size_t kNonceBytes = 16;
constexpr std::size_t kMacBytes = 16;
constexpr std::size_t kLongestTokenAccount = 512;

AttemptThrottle& account_runs() {
  static AttemptThrottle runs(kFreeAccountFailures);
  return runs;
}

AttemptThrottle& caller_runs() {
  static AttemptThrottle runs(kFreeCallerFailures);
  return runs;
}

// "window", "peer" or "device": the accounts are counted apart for each, so a peer's guesses never slow a sign-in
// at this machine, and a stranger's never slow the window that holds the account's device token.
std::string_view scope_of(std::string_view caller) { return caller.substr(0, caller.find(':')); }

// The tokens are signed with a key of this process: a restart, which forgets every count too, makes the window a
// stranger until its next sign-in.
const crypto::Bytes& token_key() {
  static const crypto::Bytes key = crypto::random_bytes(32);
  return key;
}

std::string token_mac(std::string_view account, std::string_view nonce) {
  auto mac = crypto::hmac_sha256(token_key(), fmt::format("{}\n{}\n{}", account.size(), account, nonce));
  mac.resize(kMacBytes);
  return encoding::hex_encode(mac);
}

// The account a token was issued for, when this core issued it.
std::optional<std::string> token_account(std::string_view token) {
  const auto first = token.find('.');
  const auto second = token.rfind('.');
  if (first == std::string_view::npos || first == second) return std::nullopt;
  const auto account = encoding::hex_decode(token.substr(0, first));
  const auto nonce = token.substr(first + 1, second - first - 1);
  if (!account || account->size() > kLongestTokenAccount || nonce.size() != 2 * kNonceBytes) return std::nullopt;
  std::string name(account->begin(), account->end());
  if (!crypto::same_secret(token.substr(second + 1), token_mac(name, nonce))) return std::nullopt;
  return name;
}

}  // namespace

std::string issue_device_token(std::string_view account) {
  const auto nonce = encoding::hex_encode(crypto::random_bytes(kNonceBytes));
  return fmt::format("{}.{}.{}", encoding::hex_encode(std::vector<std::uint8_t>(account.begin(), account.end())), nonce,
                     token_mac(account, nonce));
}

std::string guess_caller(std::string_view fallback, const std::optional<std::string>& device_token,
                         std::optional<std::string_view> account) {
  if (!device_token) return std::string(fallback);
  auto holder = token_account(*device_token);
  if (!holder || (account && *account != *holder)) return std::string(fallback);
  return fmt::format("{}:{}", kDeviceScope, *holder);
}

Result<GuessAttempt> admit_guess(SecretKind kind, std::string_view account, std::string_view caller) {
  const auto kind_tag = static_cast<int>(kind);
  // Each key is length-prefixed, so no account name can pass for another scope's key.
  auto by_account =
      account_runs().admit(fmt::format("{}\n{}\n{}\n{}", kind_tag, scope_of(caller), account.size(), account));
  if (!by_account) return fail(too_many_attempts(by_account.error()));
  auto by_caller = caller_runs().admit(fmt::format("{}\n{}", kind_tag, caller));
  if (!by_caller) return fail(too_many_attempts(by_caller.error()));
  return GuessAttempt(std::move(*by_account), std::move(*by_caller));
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
