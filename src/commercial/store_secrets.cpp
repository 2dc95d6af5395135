#include "commercial/store_secrets.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "platform/encoding.hpp"

namespace kalvenor::commercial {

namespace {

// The interface's built-in defaults: files written before an installation set its own passphrase rely on them.
constexpr std::string_view kDefaultStorePassphrase = "kalvenor-store-fallback-pw-1961";
constexpr std::string_view kDefaultModelPassphrase = "kalvenor-model-keys-pw-2026-01";
constexpr std::string_view kMagic = "Salted__";
constexpr std::size_t kSaltBytes = 8;
constexpr std::size_t kBlockBytes = 16;
constexpr int kMaxLayers = 3;
// Store files are shallow; a deeper value is not walked into.
constexpr int kMaxDepth = 64;

struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

struct KeyAndIv {
  std::array<unsigned char, 32> key{};
  std::array<unsigned char, 16> iv{};
  ~KeyAndIv() {
    crypto::secure_zero(key.data(), key.size());
    crypto::secure_zero(iv.data(), iv.size());
  }
};

bool derive(std::string_view passphrase, const unsigned char* salt, KeyAndIv& out) {
  return EVP_BytesToKey(EVP_aes_256_cbc(), EVP_md5(), salt, reinterpret_cast<const unsigned char*>(passphrase.data()),
                        static_cast<int>(passphrase.size()), 1, out.key.data(), out.iv.data()) == 32;
}

std::optional<std::string> open_layer(std::string_view text, std::string_view passphrase) {
  auto bytes = encoding::base64_decode(text);
  if (!bytes || bytes->size() < kMagic.size() + kSaltBytes + kBlockBytes ||
      (bytes->size() - kMagic.size() - kSaltBytes) % kBlockBytes != 0 ||
      !std::equal(kMagic.begin(), kMagic.end(), bytes->begin())) {
    return std::nullopt;
  }
  KeyAndIv derived;
  if (!derive(passphrase, bytes->data() + kMagic.size(), derived)) return std::nullopt;
  CipherContext cipher;
  const unsigned char* input = bytes->data() + kMagic.size() + kSaltBytes;
  const int input_size = static_cast<int>(bytes->size() - kMagic.size() - kSaltBytes);
  std::string plain(static_cast<std::size_t>(input_size) + kBlockBytes, '\0');
  int written = 0;
  int last = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  const bool ok = cipher.ctx &&
                  EVP_DecryptInit_ex(cipher.ctx, EVP_aes_256_cbc(), nullptr, derived.key.data(), derived.iv.data()) == 1 &&
                  EVP_DecryptUpdate(cipher.ctx, out, &written, input, input_size) == 1 &&
                  EVP_DecryptFinal_ex(cipher.ctx, out + written, &last) == 1;
  if (!ok) {
    crypto::secure_zero(plain);
    return std::nullopt;
  }
  plain.resize(static_cast<std::size_t>(written + last));
  // A wrong passphrase now and then passes the padding check; its text is almost never UTF-8 (nor is it
  // accepted by the interface, which reads the secret as UTF-8).
  if (plain.empty() || !encoding::is_valid_utf8(plain)) {
    crypto::secure_zero(plain);
    return std::nullopt;
  }
  return plain;
}

std::string setting_or(const json& settings, std::string_view key, std::string_view fallback) {
  if (!settings.is_object()) return std::string(fallback);
  auto found = settings.find(key);
  if (found == settings.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) {
    return std::string(fallback);
  }
  return found->get<std::string>();
}

// Visits every secret text inside `value`, leaving out the members named in `skip_keys`.
template <typename Visit>
void each_secret(json& value, const std::vector<std::string_view>& skip_keys, int depth, const Visit& visit) {
  if (depth > kMaxDepth) return;
  if (value.is_string()) {
    if (is_store_secret(value.get_ref<const std::string&>())) visit(value);
  } else if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (std::ranges::find(skip_keys, std::string_view(key)) != skip_keys.end()) continue;
      each_secret(member, skip_keys, depth + 1, visit);
    }
  } else if (value.is_array()) {
    for (auto& member : value) each_secret(member, skip_keys, depth + 1, visit);
  }
}

}  // namespace

StorePassphrases passphrases_of(const json& app_settings) {
  return {setting_or(app_settings, kStorePassphraseKey, kDefaultStorePassphrase),
          setting_or(app_settings, kModelPassphraseKey, kDefaultModelPassphrase)};
}

bool is_store_secret(std::string_view text) {
  // "Salted__" in Base64 begins with these ten characters.
  return text.starts_with("U2FsdGVkX1");
}

Result<std::string> open_store_secret(std::string_view text, std::string_view passphrase) {
  auto plain = open_layer(text, passphrase);
  if (!plain) return fail("密钥无法解密");
  for (int layer = 1; layer < kMaxLayers && is_store_secret(*plain); ++layer) {
    auto inner = open_layer(*plain, passphrase);
    if (!inner) break;
    crypto::secure_zero(*plain);
    plain = std::move(inner);
  }
  return std::move(*plain);
}

std::string seal_store_secret(std::string_view plain, std::string_view passphrase) {
  const auto salt = crypto::random_bytes(kSaltBytes);
  KeyAndIv derived;
  derive(passphrase, salt.data(), derived);
  CipherContext cipher;
  std::string sealed(kMagic);
  sealed.append(reinterpret_cast<const char*>(salt.data()), salt.size());
  const std::size_t header = sealed.size();
  sealed.resize(header + plain.size() + kBlockBytes);
  int written = 0;
  int last = 0;
  auto* out = reinterpret_cast<unsigned char*>(sealed.data() + header);
  EVP_EncryptInit_ex(cipher.ctx, EVP_aes_256_cbc(), nullptr, derived.key.data(), derived.iv.data());
  EVP_EncryptUpdate(cipher.ctx, out, &written, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(cipher.ctx, out + written, &last);
  sealed.resize(header + static_cast<std::size_t>(written + last));
  return encoding::base64_encode(sealed);
}

Result<void> reseal_store_secrets(json& value, const std::vector<Reseal>& reseals, std::string_view section,
                                  const std::vector<std::string_view>& skip_keys) {
  // Every secret is opened before any is changed, so a refusal leaves `value` as it was.
  std::vector<std::pair<json*, std::string>> resealed;
  bool refused = false;
  each_secret(value, skip_keys, 0, [&](json& secret) {
    if (refused) return;
    const auto& text = secret.get_ref<const std::string&>();
    for (const auto& [from, to] : reseals) {
      auto plain = open_store_secret(text, from);
      if (!plain) continue;
      if (from != to) resealed.emplace_back(&secret, seal_store_secret(*plain, to));
      crypto::secure_zero(*plain);
      return;
    }
    refused = true;
  });
  if (refused) {
    return fail(fmt::format("备份的 {} 中有密钥无法用备份或本机的混淆口令解密，恢复已取消，未做任何更改", section));
  }
  for (auto& [secret, sealed] : resealed) *secret = std::move(sealed);
  return {};
}

}  // namespace kalvenor::commercial
