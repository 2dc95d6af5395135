#include "snmp_collector/usm.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include <memory>
#include <mutex>

namespace kalvenor::snmp_collector::usm {

namespace {

const EVP_MD* digest_of(AuthProtocol protocol) {
  switch (protocol) {
    case AuthProtocol::Md5: return EVP_md5();
    case AuthProtocol::Sha1: return EVP_sha1();
    case AuthProtocol::Sha224: return EVP_sha224();
    case AuthProtocol::Sha256: return EVP_sha256();
    case AuthProtocol::Sha384: return EVP_sha384();
    case AuthProtocol::Sha512: return EVP_sha512();
  }
  return EVP_sha1();
}

std::size_t key_length_for(PrivProtocol cipher) {
  switch (cipher) {
    case PrivProtocol::Des: return 16;  // 8 key octets, then 8 pre-IV octets
    case PrivProtocol::Aes128: return 16;
    case PrivProtocol::Aes192: return 24;
    case PrivProtocol::Aes256: return 32;
  }
  return 16;
}

struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct CipherFree {
  void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};

Result<Bytes> hash(AuthProtocol protocol, std::span<const std::span<const std::uint8_t>> parts) {
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), digest_of(protocol), nullptr) != 1) return fail("digest unavailable");
  for (auto part : parts) EVP_DigestUpdate(ctx.get(), part.data(), part.size());
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(digest_of(protocol))));
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &length) != 1) return fail("digest failed");
  out.resize(length);
  return out;
}

// DES lives in OpenSSL's legacy provider; it is loaded into a library context of its own so that the
// process-wide default context keeps only the default algorithms.
EVP_CIPHER* des_cbc() {
  static std::once_flag once;
  static EVP_CIPHER* cipher = nullptr;
  std::call_once(once, [] {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    if (!ctx) return;
    if (!OSSL_PROVIDER_load(ctx, "legacy") || !OSSL_PROVIDER_load(ctx, "default")) return;
    cipher = EVP_CIPHER_fetch(ctx, "DES-CBC", nullptr);
  });
  return cipher;
}

const EVP_CIPHER* aes_cfb(PrivProtocol cipher) {
  switch (cipher) {
    case PrivProtocol::Aes192: return EVP_aes_192_cfb128();
    case PrivProtocol::Aes256: return EVP_aes_256_cfb128();
    default: return EVP_aes_128_cfb128();
  }
}

Result<Bytes> run_cipher(const EVP_CIPHER* cipher, const std::uint8_t* key, const std::uint8_t* iv, bool encrypting,
                         std::span<const std::uint8_t> input) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypting ? 1 : 0) != 1) {
    return fail("cipher unavailable");
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  Bytes out(input.size() + 32);
  int written = 0;
  int final_part = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &written, input.data(), static_cast<int>(input.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + written, &final_part) != 1) {
    return fail(encrypting ? "encryption failed" : "decryption failed");
  }
  out.resize(static_cast<std::size_t>(written + final_part));
  return out;
}

void put_u32(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

// The IV of a message: DES xors the pre-IV with the salt, AES uses boots, time and the salt.
Result<Bytes> cipher_iv(PrivProtocol cipher, const crypto::SecretBytes& key, std::uint32_t boots, std::uint32_t time,
                        std::span<const std::uint8_t> salt) {
  if (salt.size() != 8) return fail("privacy parameters must be 8 octets");
  if (key.size() < key_length_for(cipher)) return fail("privacy key too short");
  if (cipher == PrivProtocol::Des) {
    Bytes iv(8);
    for (std::size_t i = 0; i < 8; ++i) iv[i] = key.data()[8 + i] ^ salt[i];
    return iv;
  }
  Bytes iv(16);
  put_u32(iv.data(), boots);
  put_u32(iv.data() + 4, time);
  std::copy(salt.begin(), salt.end(), iv.begin() + 8);
  return iv;
}

const EVP_CIPHER* cipher_of(PrivProtocol cipher) { return cipher == PrivProtocol::Des ? des_cbc() : aes_cfb(cipher); }

}  // namespace

std::size_t mac_length(AuthProtocol protocol) {
  switch (protocol) {
    case AuthProtocol::Md5:
    case AuthProtocol::Sha1: return 12;
    case AuthProtocol::Sha224: return 16;
    case AuthProtocol::Sha256: return 24;
    case AuthProtocol::Sha384: return 32;
    case AuthProtocol::Sha512: return 48;
  }
  return 12;
}

Result<crypto::SecretBytes> localized_key(AuthProtocol protocol, std::string_view password,
                                          std::span<const std::uint8_t> engine_id) {
  if (password.empty()) return fail("the password is empty");
  // Ku: the digest of one megabyte of the password repeated.
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), digest_of(protocol), nullptr) != 1) return fail("digest unavailable");
  constexpr std::size_t kStretch = 1048576;
  std::uint8_t block[64];
  std::size_t index = 0;
  for (std::size_t done = 0; done < kStretch; done += sizeof block) {
    for (auto& byte : block) byte = static_cast<std::uint8_t>(password[index++ % password.size()]);
    EVP_DigestUpdate(ctx.get(), block, sizeof block);
  }
  crypto::secure_zero(block, sizeof block);
  crypto::SecretBytes ku(Bytes(static_cast<std::size_t>(EVP_MD_get_size(digest_of(protocol)))));
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), ku.bytes().data(), &length) != 1) return fail("digest failed");
  ku.bytes().resize(length);
  // Kul = H(Ku || engineID || Ku)
  const std::span<const std::uint8_t> parts[] = {ku.bytes(), engine_id, ku.bytes()};
  auto kul = hash(protocol, parts);
  if (!kul) return std::unexpected(kul.error());
  return crypto::SecretBytes(std::move(*kul));
}

crypto::SecretBytes extend_privacy_key(AuthProtocol protocol, crypto::SecretBytes key, PrivProtocol cipher) {
  const std::size_t need = key_length_for(cipher);
  while (key.size() < need) {
    const std::span<const std::uint8_t> parts[] = {key.bytes()};
    auto more = hash(protocol, parts);
    if (!more) break;
    key.bytes().insert(key.bytes().end(), more->begin(), more->end());
    crypto::secure_zero(*more);
  }
  return key;
}

Result<Bytes> message_mac(AuthProtocol protocol, const crypto::SecretBytes& key, std::span<const std::uint8_t> message) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (!HMAC(digest_of(protocol), key.data(), static_cast<int>(key.size()), message.data(), message.size(), out.data(),
            &length)) {
    return fail("HMAC failed");
  }
  out.resize(mac_length(protocol));
  return out;
}

Result<Bytes> encrypt(PrivProtocol cipher, const crypto::SecretBytes& key, std::uint32_t engine_boots,
                      std::uint32_t engine_time, std::span<const std::uint8_t> salt,
                      std::span<const std::uint8_t> plaintext) {
  const EVP_CIPHER* evp = cipher_of(cipher);
  if (!evp) return fail("DES is not available in this OpenSSL installation");
  auto iv = cipher_iv(cipher, key, engine_boots, engine_time, salt);
  if (!iv) return std::unexpected(iv.error());
  if (cipher != PrivProtocol::Des) return run_cipher(evp, key.data(), iv->data(), true, plaintext);
  // DES-CBC works on whole blocks: pad the scoped PDU with zeros, which its BER length makes harmless.
  Bytes padded(plaintext.begin(), plaintext.end());
  padded.resize((padded.size() + 7) / 8 * 8, 0);
  auto out = run_cipher(evp, key.data(), iv->data(), true, padded);
  crypto::secure_zero(padded);
  return out;
}

Result<Bytes> decrypt(PrivProtocol cipher, const crypto::SecretBytes& key, std::uint32_t engine_boots,
                      std::uint32_t engine_time, std::span<const std::uint8_t> salt,
                      std::span<const std::uint8_t> ciphertext) {
  const EVP_CIPHER* evp = cipher_of(cipher);
  if (!evp) return fail("DES is not available in this OpenSSL installation");
  if (cipher == PrivProtocol::Des && ciphertext.size() % 8 != 0) return fail("DES ciphertext is not whole blocks");
  auto iv = cipher_iv(cipher, key, engine_boots, engine_time, salt);
  if (!iv) return std::unexpected(iv.error());
  return run_cipher(evp, key.data(), iv->data(), false, ciphertext);
}

}  // namespace kalvenor::snmp_collector::usm
