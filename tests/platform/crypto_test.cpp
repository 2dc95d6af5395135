#include "platform/crypto.hpp"

#include <gtest/gtest.h>

#include "platform/encoding.hpp"

namespace kalvenor::crypto {
namespace {

Bytes hex(std::string_view h) { return *encoding::hex_decode(h); }
std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Crypto, Sha256KnownAnswers) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, HmacSha256Rfc4231Case2) {
  EXPECT_EQ(encoding::hex_encode(hmac_sha256(Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, Pbkdf2HmacSha256KnownAnswer) {
  // RFC 7914 section 11 vector.
  Bytes salt{'s', 'a', 'l', 't'};
  EXPECT_EQ(encoding::hex_encode(pbkdf2_hmac_sha256("passwd", salt, 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
}

TEST(Crypto, AesGcmNistVectorAndTamperRefusal) {
  // NIST GCM test case 16 (AES-256, 60-byte plaintext, AAD).
  Bytes key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  Bytes iv = hex("cafebabefacedbaddecaf888");
  Bytes plain = hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
      "57ba637b39");
  Bytes aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  auto sealed = aes256_gcm_encrypt(key, iv, as_string(plain), as_string(aad));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(encoding::hex_encode(sealed->ciphertext),
            "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393"
            "ba7a0abcc9f662");
  EXPECT_EQ(encoding::hex_encode(sealed->tag), "76fc6ece0f4e1768cddf8853bb2d551b");

  auto opened = aes256_gcm_decrypt(key, iv, sealed->ciphertext, sealed->tag, as_string(aad));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->bytes(), plain);

  Bytes tampered = sealed->ciphertext;
  tampered[0] ^= 1;
  EXPECT_FALSE(aes256_gcm_decrypt(key, iv, tampered, sealed->tag, as_string(aad)));
  EXPECT_FALSE(aes256_gcm_decrypt(key, iv, sealed->ciphertext, sealed->tag, "other aad"));
  Bytes wrong_key = key;
  wrong_key[31] ^= 1;
  EXPECT_FALSE(aes256_gcm_decrypt(wrong_key, iv, sealed->ciphertext, sealed->tag, as_string(aad)));
}

TEST(Crypto, RandomBytesAndZeroing) {
  auto a = random_bytes(32), b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  secure_zero(a);
  EXPECT_EQ(a, Bytes(32, 0));
}

}  // namespace
}  // namespace kalvenor::crypto
