// Signatures of update packages in the minisign file format, checked with OpenSSL's Ed25519.
//
// A public key file is an "untrusted comment:" line and the Base64 of "Ed" + 8-byte key id + 32-byte key.
// A signature file is an "untrusted comment:" line, the Base64 of a 2-byte algorithm + the key id + a 64-byte
// Ed25519 signature, a "trusted comment: " line and the Base64 of a 64-byte global signature over the
// signature bytes followed by the trusted comment. Algorithm "ED" signs the BLAKE2b-512 hash of the file,
// "Ed" the file's bytes. Both files reach us Base64-encoded as a whole (the build's key, the manifest's field).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kalvenor::shell {

struct UpdatePublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct UpdateSignature {
  bool prehashed = true;  // "ED": over the BLAKE2b-512 hash
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Both take the Base64 of the whole file.
Result<UpdatePublicKey> parse_update_public_key(std::string_view base64_file);
Result<UpdateSignature> parse_update_signature(std::string_view base64_file);

// Ok when the signature is made with `key` and its trusted comment is the one signed. Needs no package, so the
// comment's fields can be trusted before anything is downloaded.
Result<void> verify_signer(const UpdatePublicKey& key, const UpdateSignature& signature);

// The value of one of the trusted comment's tab-separated fields, named with its colon: minisign's "timestamp:"
// and "file:" and our "version:" ("timestamp:1765000000<TAB>file:kalvenor<TAB>version:1.3.0"). None when the
// comment has no such field, or more than one.
std::optional<std::string> signed_field(std::string_view trusted_comment, std::string_view name);

// Checks a package fed in chunks as it arrives. Only the legacy "Ed" form keeps the bytes, up to `max_bytes`
// (Ed25519 signs a message whole); the hashed form keeps a hash state.
class PackageVerifier {
 public:
  PackageVerifier(UpdatePublicKey key, UpdateSignature signature, std::size_t max_bytes);
  ~PackageVerifier();
  PackageVerifier(const PackageVerifier&) = delete;
  PackageVerifier& operator=(const PackageVerifier&) = delete;

  Result<void> update(std::string_view chunk);
  // Ok only when verify_signer holds and the package signature verifies.
  Result<void> finish();

 private:
  struct State;
  UpdatePublicKey key_;
  UpdateSignature signature_;
  std::size_t max_bytes_;
  std::unique_ptr<State> state_;
};

}  // namespace kalvenor::shell
