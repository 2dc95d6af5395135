// The signed self-update service ("updater"): fetches the manifest, offers a newer version, downloads its
// package into an owner-only temporary file beside the install target, verifies the signature there and only
// then renames the file over the target. Nothing runs in the background: every step is asked for by the page.
//
// Manifest: {"version", "date", "notes", "platforms": {"linux-x86_64": {"url", "signature"}}}, the signature
// being the Base64 of a minisign signature file of the package whose trusted comment names the version the
// package is (a "version:" field); a package is offered only when that is the manifest's version. Failure texts carry
// the words the page sorts failures by ("404", "manifest", "signature", "public key", ...).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/events.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace kalvenor::shell {

inline constexpr const char* kUpdateProgressEvent = "kalvenor://update-progress";

struct UpdateSettings {
  std::string endpoint;    // the manifest's full address: https, or http on 127.0.0.1
  std::string public_key;  // Base64 of a minisign public key file
  std::filesystem::path install_path;
  std::string current_version;
  std::size_t max_manifest_bytes = std::size_t{1} << 20;
  std::size_t max_package_bytes = std::size_t{512} << 20;
  std::chrono::milliseconds check_timeout{30'000};
  std::chrono::milliseconds download_timeout{600'000};
  // A download slower than this for this long is cut well before its time limit.
  std::size_t low_speed_bytes = 1024;
  std::chrono::seconds low_speed_window{30};
};

// The path of this program as it was started (what an install replaces and a restart runs).
std::filesystem::path running_executable();

// The build's settings: the release endpoint and key, installing over the running executable.
UpdateSettings default_update_settings();

// "1.2.12" > "1.2.11"; pre-releases sort below their release. nullopt when either is no version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

class SelfUpdate {
 public:
  SelfUpdate(UpdateSettings settings, std::shared_ptr<EventSink> events);
  ~SelfUpdate();

  const UpdateSettings& settings() const { return settings_; }

  // null when the running version is current, else {rid, version, currentVersion, date, body}. Releases
  // every earlier candidate.
  Result<json> check();
  // Downloads the candidate's package and verifies it, reporting progress as kUpdateProgressEvent
  // {rid, event: "Started" | "Progress" | "Finished", data}. A package that fails any check is deleted.
  Result<void> download(std::uint64_t rid);
  // Puts the verified package in place of the install target (same folder, rename, mode 0755).
  Result<void> install(std::uint64_t rid);
  // Forgets the candidate and deletes its downloaded package.
  void release(std::uint64_t rid);

 private:
  struct Candidate;
  std::shared_ptr<Candidate> candidate(std::uint64_t rid);

  UpdateSettings settings_;
  std::shared_ptr<EventSink> events_;
  std::mutex mutex_;
  std::uint64_t next_rid_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Candidate>> candidates_;
};

}  // namespace kalvenor::shell
