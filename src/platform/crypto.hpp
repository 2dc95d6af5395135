// Thin wrappers over OpenSSL's EVP interfaces: hashing, AES-256-GCM, PBKDF2-HMAC-SHA256, secure random
// bytes and zeroing of secrets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace kalvenor::crypto {

using Bytes = std::vector<std::uint8_t>;

// Overwrites memory in a way the compiler cannot optimise away.
void secure_zero(void* data, std::size_t size);
inline void secure_zero(std::string& s) { secure_zero(s.data(), s.size()); }
inline void secure_zero(Bytes& b) { secure_zero(b.data(), b.size()); }

// A byte buffer for keys and decrypted secrets: zeroed before its memory is released.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(Bytes bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { secure_zero(bytes_); }
  Bytes& bytes() { return bytes_; }
  const Bytes& bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  const std::uint8_t* data() const { return bytes_.data(); }

 private:
  Bytes bytes_;
};

// A string holding a secret: zeroed before its memory is released.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string value) : value_(std::move(value)) {}
  SecretString(SecretString&& other) noexcept : value_(std::move(other.value_)) { other.value_.clear(); }
  SecretString& operator=(SecretString&& other) noexcept;
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString() { secure_zero(value_); }
  const std::string& str() const { return value_; }
  bool empty() const { return value_.empty(); }

 private:
  std::string value_;
};

Bytes random_bytes(std::size_t count);

// Compares a given token with the expected one in time that does not depend on where they differ.
bool same_secret(std::string_view given, std::string_view expected);

Bytes sha256(std::string_view data);
Bytes sha256(const Bytes& data);
std::string sha256_hex(std::string_view data);
Bytes hmac_sha256(const Bytes& key, std::string_view data);

Bytes pbkdf2_hmac_sha256(std::string_view password, const Bytes& salt, int iterations, std::size_t length);

struct GcmSealed {
  Bytes ciphertext;
  Bytes tag;  // 16 bytes
};

// AES-256-GCM with a 32-byte key and (normally) a 12-byte nonce; `aad` is authenticated but not encrypted.
Result<GcmSealed> aes256_gcm_encrypt(const Bytes& key, const Bytes& nonce, std::string_view plaintext,
                                     std::string_view aad = {});
// Fails when the key, nonce, data or tag do not match: the plaintext is never returned unauthenticated.
Result<SecretBytes> aes256_gcm_decrypt(const Bytes& key, const Bytes& nonce, const Bytes& ciphertext,
                                       const Bytes& tag, std::string_view aad = {});

}  // namespace kalvenor::crypto
