#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "enterprise_control/core_files.hpp"
#include "enterprise_control/enterprise_control.hpp"
#include "platform/encoding.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace kalvenor::enterprise_control {

namespace {

EVP_PKEY* as_pkey(void* p) { return static_cast<EVP_PKEY*>(p); }

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

Result<std::filesystem::path> master_key_path() {
  auto dir = paths::data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / kMasterKeyFileName;
}

Result<MasterKey> MasterKey::load_or_create() {
  auto path = master_key_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  if (std::filesystem::exists(*path, ec)) {
    auto pem = files::read_file(*path);
    if (!pem) return std::unexpected(pem.error());
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    crypto::secure_zero(*pem);
    if (!key || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
      EVP_PKEY_free(key);
      return fail("企业主控密钥文件无法读取。");
    }
    return MasterKey(key);
  }
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) return fail("企业主控密钥生成失败。");
  MasterKey made(key);
  auto pem = made.private_key_pem();
  auto written = files::write_file_atomic(*path, pem);
  crypto::secure_zero(pem);
  if (!written) return std::unexpected(written.error());
  return made;
}

MasterKey::~MasterKey() { EVP_PKEY_free(as_pkey(pkey_)); }
MasterKey::MasterKey(MasterKey&& other) noexcept : pkey_(other.pkey_) { other.pkey_ = nullptr; }
MasterKey& MasterKey::operator=(MasterKey&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(as_pkey(pkey_));
    pkey_ = other.pkey_;
    other.pkey_ = nullptr;
  }
  return *this;
}

std::string MasterKey::private_key_pem() const {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), as_pkey(pkey_), nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio.get());
}

Result<std::string> MasterKey::certificate_pem() const {
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!cert) return fail("企业主控证书生成失败。");
  X509_set_version(cert.get(), 2);
  auto serial = crypto::random_bytes(16);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Kalvenor master"), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), as_pkey(pkey_));
  // Ed25519 signs the whole message: no separate digest.
  if (X509_sign(cert.get(), as_pkey(pkey_), nullptr) <= 0) return fail("企业主控证书生成失败。");
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert.get());
  return bio_text(bio.get());
}

crypto::Bytes MasterKey::public_key() const {
  crypto::Bytes raw(32);
  std::size_t size = raw.size();
  EVP_PKEY_get_raw_public_key(as_pkey(pkey_), raw.data(), &size);
  raw.resize(size);
  return raw;
}

std::string MasterKey::fingerprint() const { return encoding::hex_encode(crypto::sha256(public_key())); }

crypto::Bytes MasterKey::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  crypto::Bytes signature(64);
  std::size_t size = signature.size();
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, as_pkey(pkey_)) <= 0 ||
      EVP_DigestSign(ctx.get(), signature.data(), &size, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) <= 0) {
    return {};
  }
  signature.resize(size);
  return signature;
}

}  // namespace kalvenor::enterprise_control
