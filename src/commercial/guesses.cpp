// Counting failed guesses at passwords, recovery codes and offline passwords, and the device tokens that keep a
// window that has signed in before apart from strangers.
#include <fmt/format.h>

#include <map>
#include <mutex>
#include <optional>

#include "commercial/commercial.hpp"
#include "commercial/internal.hpp"
#include "platform/encoding.hpp"
#include "platform/paths.hpp"
#include "platform/time.hpp"

namespace kalvenor::commercial {

namespace {

constexpr std::size_t kFreeAccountFailures = 4;
constexpr std::size_t kFreeCallerFailures = 9;
constexpr std::string_view kDeviceScope = "device";
constexpr std::size_t kNonceBytes = 16;
constexpr std::size_t kMacBytes = 16;
// An account name or a user id in a token: longer ones are no token of ours.
constexpr std::size_t kLongestTokenText = 512;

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

// The tokens are signed with a key kept in the user store beside the accounts they vouch for, so that the window
// that signed in before stays apart from strangers after a restart of the core too (which forgets every count).
// Read once per data directory; where the store cannot be read or written, a key of this process serves until then.
std::mutex& token_key_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<std::string, crypto::Bytes>& token_keys() {
  static std::map<std::string, crypto::Bytes> keys;
  return keys;
}

std::optional<crypto::Bytes> stored_token_key() {
  auto store = CommercialDatabase::open();
  if (!store) return std::nullopt;
  const auto read = [&]() -> std::optional<crypto::Bytes> {
    auto row = store->db().query("SELECT key_hex FROM device_token_key WHERE id = 1");
    if (!row) return std::nullopt;
    auto found = row->step();
    if (!found || !*found) return std::nullopt;
    std::string hex = row->text(0);
    auto key = encoding::hex_decode(hex);
    crypto::secure_zero(hex);
    if (!key || key->size() != 32) return std::nullopt;
    return key;
  };
  if (auto key = read()) return key;
  std::string fresh = encoding::hex_encode(crypto::random_bytes(32));
  const bool stored =
      store->db().execute("INSERT OR IGNORE INTO device_token_key (id, key_hex) VALUES (1, ?)", fresh).has_value();
  crypto::secure_zero(fresh);
  if (!stored) return std::nullopt;
  return read();
}

// A copy: a reset of the counts drops the keys while another thread may still be signing with one.
crypto::Bytes token_key() {
  static const crypto::Bytes of_this_process = crypto::random_bytes(32);
  const auto dir = paths::data_dir();
  const std::string where = dir ? dir->string() : std::string();
  std::lock_guard lock(token_key_mutex());
  auto& keys = token_keys();
  if (auto known = keys.find(where); known != keys.end()) return known->second;
  auto key = stored_token_key();
  if (!key) return of_this_process;
  return keys.emplace(where, std::move(*key)).first->second;
}

// What a token vouches for: the account, its user and the second it was issued.
struct TokenHolder {
  std::string account;
  std::string user_id;
  std::int64_t issued_at = 0;
};

std::string token_mac(const TokenHolder& holder, std::string_view nonce) {
  auto key = token_key();
  auto mac = crypto::hmac_sha256(key, fmt::format("{}\n{}\n{}\n{}\n{}\n{}", holder.account.size(), holder.account,
                                                  holder.user_id.size(), holder.user_id, holder.issued_at, nonce));
  crypto::secure_zero(key);
  mac.resize(kMacBytes);
  return encoding::hex_encode(mac);
}

std::string hex_of(std::string_view text) {
  return encoding::hex_encode(std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::optional<std::string> text_of_hex(std::string_view hex) {
  const auto bytes = encoding::hex_decode(hex);
  if (!bytes || bytes->size() > kLongestTokenText) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// The holder of a token this core issued and that has not run out: "{account}.{user}.{issued}.{nonce}.{mac}", the
// two names in hex.
std::optional<TokenHolder> token_holder(std::string_view token) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0; parts.size() < 6;) {
    const auto dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 5 || parts[3].size() != 2 * kNonceBytes || parts[2].empty() || parts[2].size() > 12) {
    return std::nullopt;
  }
  auto account = text_of_hex(parts[0]);
  auto user_id = text_of_hex(parts[1]);
  if (!account || !user_id) return std::nullopt;
  TokenHolder holder{std::move(*account), std::move(*user_id), 0};
  for (char c : parts[2]) {
    if (c < '0' || c > '9') return std::nullopt;
    holder.issued_at = holder.issued_at * 10 + (c - '0');
  }
  if (!crypto::same_secret(parts[4], token_mac(holder, parts[3]))) return std::nullopt;
  const auto age = timeutil::unix_seconds() - holder.issued_at;
  if (age < 0 || age >= std::chrono::duration_cast<std::chrono::seconds>(kDeviceTokenLifetime).count()) {
    return std::nullopt;
  }
  return holder;
}

}  // namespace

std::string issue_device_token(const AuthSession& session) {
  const TokenHolder holder{session.username, session.user_id, timeutil::unix_seconds()};
  const auto nonce = encoding::hex_encode(crypto::random_bytes(kNonceBytes));
  return fmt::format("{}.{}.{}.{}.{}", hex_of(holder.account), hex_of(holder.user_id), holder.issued_at, nonce,
                     token_mac(holder, nonce));
}

bool device_token_names(std::string_view token, std::string_view account, std::string_view user_id) {
  const auto holder = token_holder(token);
  return holder && holder->account == account && holder->user_id == user_id;
}

bool local_account_stands(std::string_view account, std::string_view user_id) {
  auto store = CommercialDatabase::open();
  if (!store) return false;
  auto row = store->db().query("SELECT id, enabled FROM users WHERE username = ?", account);
  if (!row) return false;
  auto found = row->step();
  return found && *found && row->text(0) == user_id && row->int64(1) == 1;
}

std::string guess_caller(std::string_view fallback, std::optional<std::string_view> device_token,
                         std::optional<std::string_view> account, const AccountStanding& stands) {
  if (!device_token) return std::string(fallback);
  auto holder = token_holder(*device_token);
  if (!holder || (account && *account != holder->account) || !stands(holder->account, holder->user_id)) {
    return std::string(fallback);
  }
  return fmt::format("{}:{}", kDeviceScope, holder->account);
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
  // As a restart does: the key is read again from the store.
  std::lock_guard lock(token_key_mutex());
  token_keys().clear();
}

}  // namespace kalvenor::commercial
