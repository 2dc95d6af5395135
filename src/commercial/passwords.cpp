// Argon2id password hashes in the PHC string form, the strength rule and recovery-code generation.
#include <argon2.h>

#include <array>

#include "commercial/commercial.hpp"
#include "commercial/internal.hpp"
#include "platform/crypto.hpp"

namespace kalvenor::commercial {

namespace {

constexpr std::uint32_t kTimeCost = 2;
constexpr std::uint32_t kMemoryCostKiB = 19456;
constexpr std::uint32_t kParallelism = 1;
constexpr std::size_t kSaltLength = 16;
constexpr std::size_t kHashLength = 32;

constexpr const char* kTooShort = "密码至少 8 位，并需包含大写、小写、数字、特殊字符中的至少 3 类。";
constexpr const char* kTooFewClasses = "密码需包含大写、小写、数字、特殊字符中的至少 3 类。";

constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

}  // namespace

namespace detail {

void spend_verification_work(std::string_view password) {
  auto salt = crypto::random_bytes(kSaltLength);
  std::array<std::uint8_t, kHashLength> out{};
  (void)argon2id_hash_raw(kTimeCost, kMemoryCostKiB, kParallelism, password.data(), password.size(), salt.data(),
                          salt.size(), out.data(), out.size());
  crypto::secure_zero(out.data(), out.size());
}
}  // namespace detail

Result<std::string> hash_secret(std::string_view secret) {
  auto salt = crypto::random_bytes(kSaltLength);
  std::string encoded(
      argon2_encodedlen(kTimeCost, kMemoryCostKiB, kParallelism, kSaltLength, kHashLength, Argon2_id), '\0');
  int rc = argon2id_hash_encoded(kTimeCost, kMemoryCostKiB, kParallelism, secret.data(), secret.size(), salt.data(),
                                 salt.size(), kHashLength, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return fail(argon2_error_message(rc));
  encoded.resize(encoded.find('\0'));
  return encoded;
}

Result<bool> verify_password(std::string_view password, std::string_view phc) {
  // The variant comes from the string itself, like every other parameter.
  argon2_type type;
  if (phc.starts_with("$argon2id$")) {
    type = Argon2_id;
  } else if (phc.starts_with("$argon2i$")) {
    type = Argon2_i;
  } else if (phc.starts_with("$argon2d$")) {
    type = Argon2_d;
  } else {
    return fail(argon2_error_message(ARGON2_DECODING_FAIL));
  }
  std::string encoded(phc);
  int rc = argon2_verify(encoded.c_str(), password.data(), password.size(), type);
  if (rc == ARGON2_OK) return true;
  if (rc == ARGON2_VERIFY_MISMATCH) return false;
  return fail(argon2_error_message(rc));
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

Result<std::string> hash_password(std::string_view password) {
  if (auto strong = validate_strong_password(password); !strong) return std::unexpected(strong.error());
  return hash_secret(password);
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
