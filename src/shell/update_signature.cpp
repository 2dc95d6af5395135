#include "shell/update_signature.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/error_kinds.hpp"

namespace kalvenor::shell {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
// Comments are one line; nothing legitimate comes near this.
constexpr std::size_t kMaxFileBytes = 4096;

// The file's lines without their "\n" or "\r\n" ends.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// What a file's failures are called: the update public key's or the package signature's.
struct FileKinds {
  const ErrorKind& too_long;
  const ErrorKind& not_base64;
};
constexpr FileKinds kKeyKinds{error_kind("update.keyTooLong"), error_kind("update.keyNotBase64")};
constexpr FileKinds kSignatureKinds{error_kind("update.signatureTooLong"), error_kind("update.signatureNotBase64")};

Result<std::string> decode_file(std::string_view base64_file, const FileKinds& kinds) {
  std::string_view trimmed = base64_file;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
  if (trimmed.size() > kMaxFileBytes * 2) return fail(kinds.too_long);
  auto bytes = encoding::base64_decode(trimmed);
  if (!bytes) return fail(kinds.not_base64);
  return std::string(bytes->begin(), bytes->end());
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::vector<std::uint8_t>& in, std::size_t offset) {
  std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
}

std::string hex_id(const std::array<std::uint8_t, 8>& id) {
  // minisign prints key ids as the little-endian number in upper-case hex.
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

}  // namespace

Result<UpdatePublicKey> parse_update_public_key(std::string_view base64_file) {
  auto text = decode_file(base64_file, kKeyKinds);
  if (!text) return std::unexpected(text.error());
  const auto lines = lines_of(*text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) {
    return fail(error_kind("update.keyNotMinisign"));
  }
  auto raw = encoding::base64_decode(lines[1]);
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return fail(error_kind("update.keyNotEd25519"));
  }
  UpdatePublicKey key;
  copy_into(key.key_id, *raw, 2);
  copy_into(key.key, *raw, 10);
  return key;
}

Result<UpdateSignature> parse_update_signature(std::string_view base64_file) {
  auto text = decode_file(base64_file, kSignatureKinds);
  if (!text) return std::unexpected(text.error());
  const auto lines = lines_of(*text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return fail(error_kind("update.signatureNotMinisign"));
  }
  auto raw = encoding::base64_decode(lines[1]);
  if (!raw || raw->size() != 74 || (*raw)[0] != 'E' || ((*raw)[1] != 'D' && (*raw)[1] != 'd')) {
    return fail(error_kind("update.signatureNotEd25519"));
  }
  auto global = encoding::base64_decode(lines[3]);
  if (!global || global->size() != 64) return fail(error_kind("update.signatureNoGlobal"));
  UpdateSignature signature;
  signature.prehashed = (*raw)[1] == 'D';
  copy_into(signature.key_id, *raw, 2);
  copy_into(signature.signature, *raw, 10);
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_into(signature.global_signature, *global, 0);
  return signature;
}

Result<void> verify_signer(const UpdatePublicKey& key, const UpdateSignature& signature) {
  if (signature.key_id != key.key_id) {
    return fail(error_kind("update.signedWithOtherKey"),
                {{"signedKey", hex_id(signature.key_id)}, {"configuredKey", hex_id(key.key_id)}});
  }
  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global_message += signature.trusted_comment;
  if (!crypto::ed25519_verify(key.key, global_message, signature.global_signature)) {
    return fail(error_kind("update.commentForged"));
  }
  return {};
}

std::optional<std::string> signed_field(std::string_view trusted_comment, std::string_view name) {
  std::optional<std::string> value;
  while (true) {
    const auto end = trusted_comment.find('\t');
    const std::string_view field = trusted_comment.substr(0, end);
    if (field.starts_with(name)) {
      if (value) return std::nullopt;  // two of them: neither is the signed one
      value = std::string(field.substr(name.size()));
    }
    if (end == std::string_view::npos) return value;
    trusted_comment.remove_prefix(end + 1);
  }
}

struct PackageVerifier::State {
  std::optional<crypto::StreamingHash> hash;
  std::string bytes;  // the legacy form only
  std::size_t seen = 0;
};

PackageVerifier::PackageVerifier(UpdatePublicKey key, UpdateSignature signature, std::size_t max_bytes)
    : key_(key), signature_(std::move(signature)), max_bytes_(max_bytes), state_(std::make_unique<State>()) {
  if (signature_.prehashed) state_->hash.emplace(crypto::HashAlgorithm::Blake2b512);
}

PackageVerifier::~PackageVerifier() = default;

Result<void> PackageVerifier::update(std::string_view chunk) {
  state_->seen += chunk.size();
  if (state_->seen > max_bytes_) {
    return fail(error_kind("update.packageTooLarge"), {{"limit", std::to_string(max_bytes_)}});
  }
  if (state_->hash) {
    state_->hash->update(chunk);
  } else {
    state_->bytes.append(chunk);
  }
  return {};
}

Result<void> PackageVerifier::finish() {
  if (auto signer = verify_signer(key_, signature_); !signer) return signer;
  bool package_ok = false;
  if (state_->hash) {
    auto digest = state_->hash->finish();
    if (!digest || digest->size() != 64) return fail(error_kind("update.hashFailed"));
    package_ok = crypto::ed25519_verify(key_.key, *digest, signature_.signature);
  } else {
    package_ok = crypto::ed25519_verify(key_.key, state_->bytes, signature_.signature);
  }
  if (!package_ok) return fail(error_kind("update.packageForged"));
  return {};
}

}  // namespace kalvenor::shell
