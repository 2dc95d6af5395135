// The master's own Ed25519 key, made at first start and kept owner-only in the data directory.
#include <chrono>

#include "enterprise_control/core_files.hpp"
#include "enterprise_control/enterprise_control.hpp"
#include "platform/error_kinds.hpp"
#include "platform/encoding.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace kalvenor::enterprise_control {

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
    auto key = crypto::Ed25519Key::from_pem(*pem);
    crypto::secure_zero(*pem);
    if (!key) return fail(error_kind("enterprise.keyUnreadable"));
    return MasterKey(std::move(*key));
  }
  auto key = crypto::Ed25519Key::generate();
  if (!key) return fail(error_kind("enterprise.keyNotMade"));
  MasterKey made(std::move(*key));
  auto pem = made.private_key_pem();
  auto written =
      files::write_file_atomic(*path, pem, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               files::StaleCopies::Emptied);
  crypto::secure_zero(pem);
  if (!written) return std::unexpected(written.error());
  return made;
}

std::string MasterKey::private_key_pem() const { return key_.private_key_pem(); }

Result<std::string> MasterKey::certificate_pem() const {
  using std::chrono::hours;
  auto pem = key_.self_signed_certificate("Kalvenor master", hours(24), hours(10 * 365 * 24));
  if (!pem) return fail(error_kind("enterprise.certificateNotMade"));
  return std::move(*pem);
}

crypto::Bytes MasterKey::public_key() const { return key_.public_key(); }

std::string MasterKey::fingerprint() const { return encoding::hex_encode(crypto::sha256(public_key())); }

crypto::Bytes MasterKey::sign(std::string_view message) const { return key_.sign(message); }

}  // namespace kalvenor::enterprise_control
