// Argon2id password hashes in the PHC string form, the strength rule and recovery-code generation.
#include <argon2.h>
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <vector>
#include <cstdint>

#include "commercial/commercial.hpp"
#include "platform/error_kinds.hpp"
#include "commercial/internal.hpp"
#include "platform/crypto.hpp"

namespace kalvenor::commercial {

namespace {

constexpr std::uint32_t kTimeCost = 2;
constexpr std::uint32_t kMemoryCostKiB = 19456;
constexpr std::uint32_t kParallelism = 1;
constexpr std::size_t kSaltLength = 16;
constexpr std::size_t kHashLength = 32;

// A hash to verify may come from the caller (the offline checks) or from a file someone else could have
// written: its costs are bounded well below what would hold a thread for long or take much memory (at the bound
// one check takes about seven times the work of ours and 64 MiB), and to one lane, since Argon2 runs each lane
// on a thread of its own and a check must not take several cores at once.
constexpr std::uint32_t kMaxTimeCost = 4;
constexpr std::uint32_t kMaxMemoryCostKiB = 65536;
constexpr std::uint32_t kMaxParallelism = 1;
constexpr std::size_t kMaxPhcLength = 256;

constexpr const ErrorKind& kTooShort = error_kind("passwordTooShort");
constexpr const ErrorKind& kTooFewClasses = error_kind("passwordTooFewClasses");
constexpr const ErrorKind& kUnreadableHash = error_kind("unreadablePasswordHash");
constexpr const ErrorKind& kHashingBusy = error_kind("hashingBusy");

// Argon2 fails on its own only when it cannot get its memory or threads.
std::unexpected<Error> hashing_failed(int rc) {
  return fail(error_kind("passwordHashFailed"), {{"reason", argon2_error_message(rc)}});
}

constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// ---- Reading a PHC string -------------------------------------------------------------------------------------

// Takes `prefix` off the front of `text`.
bool take(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// A decimal number of one to ten digits up to the next `end` (or the end of the text), taken off the front.
std::optional<std::uint64_t> take_number(std::string_view& text, char end) {
  const auto stop = std::min(text.find(end), text.size());
  const auto digits = text.substr(0, stop);
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  text.remove_prefix(stop);
  return value;
}

bool is_phc_base64(std::string_view text) {
  return !text.empty() && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") ==
                              std::string_view::npos;
}

// "$argon2{id,i,d}[$v=16|19]$m=M,t=T,p=P$salt$hash", exactly; anything else is refused before Argon2 sees it,
// so the costs checked here are the costs it runs with. Answers the variant.
Result<argon2_type> read_phc(std::string_view phc) {
  if (phc.size() > kMaxPhcLength) return fail(kUnreadableHash);
  argon2_type type;
  if (take(phc, "$argon2id$")) {
    type = Argon2_id;
  } else if (take(phc, "$argon2i$")) {
    type = Argon2_i;
  } else if (take(phc, "$argon2d$")) {
    type = Argon2_d;
  } else {
    return fail(kUnreadableHash);
  }
  if (take(phc, "v=")) {
    auto version = take_number(phc, '$');
    if (!version || (*version != ARGON2_VERSION_10 && *version != ARGON2_VERSION_13) || !take(phc, "$")) {
      return fail(kUnreadableHash);
    }
  }
  std::optional<std::uint64_t> m, t, p;
  if (!take(phc, "m=") || !(m = take_number(phc, ',')) || !take(phc, ",t=") || !(t = take_number(phc, ',')) ||
      !take(phc, ",p=") || !(p = take_number(phc, '$')) || !take(phc, "$")) {
    return fail(kUnreadableHash);
  }
  const auto split = phc.find('$');
  if (split == std::string_view::npos || !is_phc_base64(phc.substr(0, split)) ||
      !is_phc_base64(phc.substr(split + 1))) {
    return fail(kUnreadableHash);
  }
  if (*m > kMaxMemoryCostKiB || *t > kMaxTimeCost || *p > kMaxParallelism) {
    return fail(error_kind("passwordHashTooCostly"), {{"memory", fmt::to_string(kMaxMemoryCostKiB)},
                                                      {"passes", fmt::to_string(kMaxTimeCost)},
                                                      {"lanes", fmt::to_string(kMaxParallelism)}});
  }
  return type;
}

// ---- The hashing share ----------------------------------------------------------------------------------------

// Every Argon2 run of the core takes a turn here first. Each purpose runs one at a time (sign-ins two: this
// machine's and the master's peers') with at most 32 waiting, at most 16 of those (running or waiting) from one
// caller, and nobody waits longer than 30 s: a flood of one kind of work (offline checks of made-up hashes, a
// peer signing in again and again) never keeps another kind (the owner's sign-in) waiting and holds few cores,
// and one caller never fills a purpose's queue. A freed turn goes to the caller running the fewest, first come
// first served among equals, so a caller with one check to make waits for at most the runs under way, however
// many another has queued.
class HashingShare {
 public:
  static constexpr std::array<std::size_t, 4> kRunning = {2, 1, 1, 1};  // by HashingPurpose
  static constexpr std::size_t kWaiting = 32;
  static constexpr std::size_t kPerCaller = 16;
  static constexpr auto kLongestWait = std::chrono::seconds(30);

  class Turn {
   public:
    Turn(HashingShare* share, std::size_t purpose, std::string caller)
        : share_(share), purpose_(purpose), caller_(std::move(caller)) {}
    Turn(Turn&& other) noexcept
        : share_(std::exchange(other.share_, nullptr)), purpose_(other.purpose_), caller_(std::move(other.caller_)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (share_) share_->release(purpose_, caller_, true);
    }

   private:
    HashingShare* share_;
    std::size_t purpose_;
    std::string caller_;
  };

  Result<Turn> take(const PasswordWork& work) {
    const auto purpose = static_cast<std::size_t>(work.purpose);
    auto& lane = lanes_[purpose];
    std::unique_lock lock(mutex_);
    auto& mine = lane.callers[work.caller];
    if (lane.waiting.size() >= kWaiting || mine.held >= kPerCaller) {
      if (mine.held == 0) lane.callers.erase(work.caller);
      return fail(kHashingBusy);
    }
    ++mine.held;
    const auto ticket = ++lane.last_ticket;
    lane.waiting.emplace_back(ticket, work.caller);
    const bool turn = lane.freed.wait_for(lock, kLongestWait,
                                          [&] { return lane.running < kRunning[purpose] && next_up(lane) == ticket; });
    std::erase_if(lane.waiting, [&](const auto& waiter) { return waiter.first == ticket; });
    if (!turn) {
      release_locked(purpose, work.caller, false);
      return fail(kHashingBusy);
    }
    ++lane.running;
    ++lane.callers[work.caller].running;
    // A second turn may be free for the next in line.
    lane.freed.notify_all();
    return Turn(this, purpose, work.caller);
  }

 private:
  struct Caller {
    std::size_t held = 0;  // running or waiting
    std::size_t running = 0;
  };
  struct Lane {
    std::size_t running = 0;
    std::uint64_t last_ticket = 0;
    std::vector<std::pair<std::uint64_t, std::string>> waiting;  // ticket, caller; in arrival order
    std::unordered_map<std::string, Caller> callers;
    std::condition_variable freed;
  };

  static std::uint64_t next_up(const Lane& lane) {
    std::uint64_t best = 0;
    std::size_t fewest = SIZE_MAX;
    for (const auto& [ticket, caller] : lane.waiting) {
      const auto found = lane.callers.find(caller);
      const auto running = found == lane.callers.end() ? 0 : found->second.running;
      if (running < fewest) {
        fewest = running;
        best = ticket;
      }
    }
    return best;
  }

  void release(std::size_t purpose, const std::string& caller, bool was_running) {
    std::lock_guard lock(mutex_);
    release_locked(purpose, caller, was_running);
  }
  void release_locked(std::size_t purpose, const std::string& caller, bool was_running) {
    auto& lane = lanes_[purpose];
    auto it = lane.callers.find(caller);
    if (was_running) {
      --lane.running;
      if (it != lane.callers.end()) --it->second.running;
    }
    if (it != lane.callers.end() && --it->second.held == 0) lane.callers.erase(it);
    lane.freed.notify_all();
  }

  std::mutex mutex_;
  std::array<Lane, 4> lanes_;
};

HashingShare& hashing_share() {
  static HashingShare share;
  return share;
}

}  // namespace

namespace detail {

Result<void> spend_verification_work(std::string_view password, const PasswordWork& work) {
  auto turn = hashing_share().take(work);
  if (!turn) return std::unexpected(turn.error());
  auto salt = crypto::random_bytes(kSaltLength);
  std::array<std::uint8_t, kHashLength> out{};
  (void)argon2id_hash_raw(kTimeCost, kMemoryCostKiB, kParallelism, password.data(), password.size(), salt.data(),
                          salt.size(), out.data(), out.size());
  crypto::secure_zero(out.data(), out.size());
  return {};
}
}  // namespace detail

Result<std::string> hash_secret(std::string_view secret, const PasswordWork& work) {
  auto turn = hashing_share().take(work);
  if (!turn) return std::unexpected(turn.error());
  auto salt = crypto::random_bytes(kSaltLength);
  std::string encoded(argon2_encodedlen(kTimeCost, kMemoryCostKiB, kParallelism, kSaltLength, kHashLength, Argon2_id),
                      '\0');
  int rc = argon2id_hash_encoded(kTimeCost, kMemoryCostKiB, kParallelism, secret.data(), secret.size(), salt.data(),
                                 salt.size(), kHashLength, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return hashing_failed(rc);
  encoded.resize(encoded.find('\0'));
  return encoded;
}

Result<bool> verify_password(std::string_view password, std::string_view phc, const PasswordWork& work) {
  // The variant and the costs come from the string itself, within the bounds read_phc keeps.
  auto type = read_phc(phc);
  if (!type) return std::unexpected(type.error());
  auto turn = hashing_share().take(work);
  if (!turn) return std::unexpected(turn.error());
  std::string encoded(phc);
  int rc = argon2_verify(encoded.c_str(), password.data(), password.size(), *type);
  if (rc == ARGON2_OK) return true;
  if (rc == ARGON2_VERIFY_MISMATCH) return false;
  return hashing_failed(rc);
}

Result<void> validate_strong_password(std::string_view password) {
  if (detail::code_point_count(password) < 8) return fail(kTooShort);
  bool upper = false, lower = false, digit = false, other = false;
  for (char c : password) {
    if (c >= 'A' && c <= 'Z') {
      upper = true;
    } else if (c >= 'a' && c <= 'z') {
      lower = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      other = true;  // every non-ASCII character counts here, whatever its bytes
    }
  }
  if (int(upper) + int(lower) + int(digit) + int(other) < 3) return fail(kTooFewClasses);
  return {};
}

Result<std::string> hash_password(std::string_view password, const PasswordWork& work) {
  if (auto strong = validate_strong_password(password); !strong) return std::unexpected(strong.error());
  return hash_secret(password, work);
}

std::string generate_recovery_code() {
  auto bytes = crypto::random_bytes(16);
  std::string code;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0 && i % 4 == 0) code += '-';
    code += kCodeAlphabet[bytes[i] & 0x1F];
  }
  crypto::secure_zero(bytes);
  return code;
}

}  // namespace kalvenor::commercial
