// Thin wrappers over OpenSSL's EVP interfaces: hashing (whole or streamed), HMAC, Ed25519 keys, signatures and
// self-signed certificates, AES-256-GCM, the SNMP privacy ciphers, PBKDF2-HMAC-SHA256, secure random bytes and zeroing
// of secrets. The one place outside the TLS set-up that calls OpenSSL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

struct x509_st;
struct evp_pkey_st;

namespace kalvenor::crypto {

using Bytes = std::vector<std::uint8_t>;

// Overwrites memory in a way the compiler cannot optimise away.
void secure_zero(void* data, std::size_t size);
// A string's whole buffer, past its length too: a shorter text put in, or a short text moved out (a move copies a
// text short enough to be kept inside the string), leaves the old bytes there.
inline void secure_zero(std::string& s) { secure_zero(s.data(), s.capacity()); }
inline void secure_zero(Bytes& b) { secure_zero(b.data(), b.size()); }
inline void secure_zero(std::vector<std::string>& texts) {
  for (auto& text : texts) secure_zero(text);
}
// The text of `from` moved out, with what stays behind in `from` overwritten.
std::string take_secret(std::string& from);

// Overwrites a working copy of a secret when the scope ends, however it is left.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& text) : text_(&text) {}
  explicit WipeOnExit(std::vector<std::string>& texts) : texts_(&texts) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() {
    if (text_) secure_zero(*text_);
    if (texts_) secure_zero(*texts_);
  }

 private:
  std::string* text_ = nullptr;
  std::vector<std::string>* texts_ = nullptr;
};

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

// A string holding a secret: zeroed before its memory is released. It takes its text only from a string the caller
// hands over, whose whole buffer is wiped as it is taken (a short text is copied out of it, not moved): a secret
// still wanted elsewhere is handed over as an explicit copy, so no copy is left behind unnoticed.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string&& value) : value_(take_secret(value)) {}
  SecretString(std::string& value) = delete;
  SecretString(const std::string& value) = delete;
  SecretString(SecretString&& other) noexcept : value_(take_secret(other.value_)) { other.value_.clear(); }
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
template <class T>
T random_value() {
  T value{};
  const Bytes bytes = random_bytes(sizeof value);
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

// Compares a given token with the expected one in time that does not depend on where they differ.
bool same_secret(std::string_view given, std::string_view expected);

Bytes sha256(std::string_view data);
Bytes sha256(const Bytes& data);
std::string sha256_hex(std::string_view data);
Bytes hmac_sha256(const Bytes& key, std::string_view data);

enum class HashAlgorithm { Md5, Sha1, Sha224, Sha256, Sha384, Sha512, Blake2b512 };

// A hash fed piece by piece, for texts too large (or too secret) to hold whole. Its state is cleansed when
// it is released.
class StreamingHash {
 public:
  explicit StreamingHash(HashAlgorithm algorithm = HashAlgorithm::Sha256);
  ~StreamingHash();
  StreamingHash(StreamingHash&&) noexcept;
  StreamingHash& operator=(StreamingHash&&) noexcept;
  StreamingHash(const StreamingHash&) = delete;
  StreamingHash& operator=(const StreamingHash&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  void update(std::span<const std::uint8_t> data) { update(data.data(), data.size()); }
  // The digest; fails when the hash could not be computed. The hash cannot be fed after this.
  Result<Bytes> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The digest of `algorithm` over `parts` in order.
Result<Bytes> hash(HashAlgorithm algorithm, std::span<const std::span<const std::uint8_t>> parts);

// SHA-256 of a file's bytes, read in fixed blocks so any size takes the same memory. A symbolic link is
// refused rather than followed. Errors read "<path>: <reason>".
Result<Bytes> sha256_file(const std::filesystem::path& path);

// HMAC of `data` under `key` with `algorithm`'s digest; the whole digest.
Result<Bytes> hmac(HashAlgorithm algorithm, std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// Checks an Ed25519 signature (64 bytes) over the whole `message` with a raw 32-byte public key. False for any
// malformed key or signature.
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);
inline bool ed25519_verify(std::span<const std::uint8_t> public_key, std::string_view message,
                           std::span<const std::uint8_t> signature) {
  return ed25519_verify(public_key, {reinterpret_cast<const std::uint8_t*>(message.data()), message.size()}, signature);
}
// The raw 32-byte Ed25519 public key of an X.509 certificate; empty when it holds another kind of key.
Bytes ed25519_public_key_of(const x509_st* certificate);

// An Ed25519 key pair held in OpenSSL's memory; the private half leaves it only as PEM.
class Ed25519Key {
 public:
  // Nothing when the system cannot make a key.
  static std::optional<Ed25519Key> generate();
  // A PEM private key; nothing for unreadable text or a key of another kind.
  static std::optional<Ed25519Key> from_pem(std::string_view pem);
  ~Ed25519Key();
  Ed25519Key(Ed25519Key&& other) noexcept;
  Ed25519Key& operator=(Ed25519Key&& other) noexcept;
  Ed25519Key(const Ed25519Key&) = delete;
  Ed25519Key& operator=(const Ed25519Key&) = delete;

  // PKCS#8 PEM of the private key: a secret, to be zeroed by the caller once stored.
  std::string private_key_pem() const;
  // The raw 32-byte public key.
  Bytes public_key() const;
  // The 64-byte signature over the whole `message`; empty when signing fails.
  Bytes sign(std::string_view message) const;
  // A self-signed X.509 v3 certificate (PEM) for this key with subject and issuer CN=`common_name`, a random
  // 128-bit serial, valid from `backdated` before now for `valid_for` after now. Nothing when OpenSSL fails.
  std::optional<std::string> self_signed_certificate(std::string_view common_name, std::chrono::seconds backdated,
                                                     std::chrono::seconds valid_for) const;

 private:
  explicit Ed25519Key(evp_pkey_st* key) : key_(key) {}
  evp_pkey_st* key_ = nullptr;
};

Bytes pbkdf2_hmac_sha256(std::string_view password, const Bytes& salt, int iterations, std::size_t length);

struct GcmSealed {
  Bytes ciphertext;
  Bytes tag;  // 16 bytes
};

// AES-256-GCM with a 32-byte key and (normally) a 12-byte nonce; `aad` is authenticated but not encrypted.
Result<GcmSealed> aes256_gcm_encrypt(const Bytes& key, const Bytes& nonce, std::string_view plaintext,
                                     std::string_view aad = {});
// Fails when the key, nonce, data or tag do not match: the plaintext is never returned unauthenticated.
Result<SecretBytes> aes256_gcm_decrypt(const Bytes& key, const Bytes& nonce, const Bytes& ciphertext, const Bytes& tag,
                                       std::string_view aad = {});

// OpenSSL's salted passphrase format, as crypto-js's `AES.encrypt(text, passphrase)` writes it and the interface
// obfuscates the secrets of its store files: Base64 of "Salted__", an 8-byte salt and the AES-256-CBC ciphertext
// (PKCS#7 padding) under the key and IV that EVP_BytesToKey derives from passphrase and salt with MD5 in one round.
// Obfuscation, not encryption: the key is only as strong as the passphrase.
inline constexpr std::string_view kPassphraseSealedPrefix = "U2FsdGVkX1";  // Base64 of "Salted__"
// The interface's built-in passphrases for its store files, used until an installation sets its own
// ("obfuscationPassphrase" for device and source secrets, "modelKeyPassphrase" for model keys).
inline constexpr std::string_view kDefaultStorePassphrase = "kalvenor-store-fallback-pw-1961";
inline constexpr std::string_view kDefaultModelPassphrase = "kalvenor-model-keys-pw-2026-01";
// The text `sealed` holds; nothing when it is not of that format or does not open under `passphrase`.
std::optional<SecretBytes> passphrase_open(std::string_view sealed, std::string_view passphrase);
// `plain` sealed under `passphrase` with a fresh random salt.
Result<std::string> passphrase_seal(std::string_view plain, std::string_view passphrase);

// Unpadded block and stream ciphers as SNMP's privacy protocols use them. DES comes from OpenSSL's legacy
// provider, loaded into a library context of its own so the process-wide default keeps only the default
// algorithms; it fails when that provider is not installed.
enum class PlainCipher { DesCbc, Aes128Cfb, Aes192Cfb, Aes256Cfb };
Result<Bytes> plain_cipher(PlainCipher cipher, const std::uint8_t* key, const std::uint8_t* iv, bool encrypting,
                           std::span<const std::uint8_t> input);

}  // namespace kalvenor::crypto
