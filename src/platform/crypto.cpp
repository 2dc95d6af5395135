#include "platform/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>

#include "platform/encoding.hpp"

namespace kalvenor::crypto {

void secure_zero(void* data, std::size_t size) {
  if (data && size) OPENSSL_cleanse(data, size);
}

bool same_secret(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    secure_zero(bytes_);
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    secure_zero(value_);
    value_ = std::move(other.value_);
    other.value_.clear();
  }
  return *this;
}

Bytes random_bytes(std::size_t count) {
  Bytes out(count);
  if (count && RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
    // The system random source failing is not something the process can work around safely.
    std::abort();
  }
  return out;
}

namespace {
Bytes digest(const EVP_MD* md, const void* data, std::size_t size) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EVP_Digest(data, size, out.data(), &length, md, nullptr);
  out.resize(length);
  return out;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
}  // namespace

Bytes sha256(std::string_view data) { return digest(EVP_sha256(), data.data(), data.size()); }
Bytes sha256(const Bytes& data) { return digest(EVP_sha256(), data.data(), data.size()); }
std::string sha256_hex(std::string_view data) { return encoding::hex_encode(sha256(data)); }

Bytes hmac_sha256(const Bytes& key, std::string_view data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &length);
  out.resize(length);
  return out;
}

Bytes pbkdf2_hmac_sha256(std::string_view password, const Bytes& salt, int iterations, std::size_t length) {
  Bytes out(length);
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                    iterations, EVP_sha256(), static_cast<int>(length), out.data());
  return out;
}

Result<GcmSealed> aes256_gcm_encrypt(const Bytes& key, const Bytes& nonce, std::string_view plaintext,
                                     std::string_view aad) {
  if (key.size() != 32) return fail("AES-256-GCM needs a 32-byte key");
  if (nonce.empty()) return fail("AES-256-GCM needs a nonce");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  GcmSealed sealed;
  sealed.ciphertext.resize(plaintext.size());
  sealed.tag.resize(16);
  int length = 0;
  bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1;
  if (ok && !aad.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(aad.data()),
                           static_cast<int>(aad.size())) == 1;
  }
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), sealed.ciphertext.data(), &length,
                           reinterpret_cast<const unsigned char*>(plaintext.data()),
                           static_cast<int>(plaintext.size())) == 1;
  }
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), sealed.ciphertext.data() + plaintext.size(), &length) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, sealed.tag.data()) == 1;
  if (!ok) return fail("AES-256-GCM encryption failed");
  return sealed;
}

Result<SecretBytes> aes256_gcm_decrypt(const Bytes& key, const Bytes& nonce, const Bytes& ciphertext,
                                       const Bytes& tag, std::string_view aad) {
  if (key.size() != 32 || nonce.empty() || tag.size() != 16) return fail("AES-256-GCM decryption failed");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  SecretBytes plain(Bytes(ciphertext.size()));
  int length = 0;
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1;
  if (ok && !aad.empty()) {
    ok = EVP_DecryptUpdate(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(aad.data()),
                           static_cast<int>(aad.size())) == 1;
  }
  if (ok && !ciphertext.empty()) {
    ok = EVP_DecryptUpdate(ctx.get(), plain.bytes().data(), &length, ciphertext.data(),
                           static_cast<int>(ciphertext.size())) == 1;
  }
  Bytes tag_copy = tag;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag_copy.data()) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), plain.bytes().data() + ciphertext.size(), &length) == 1;
  if (!ok) return fail("AES-256-GCM decryption failed");
  return plain;
}

}  // namespace kalvenor::crypto
