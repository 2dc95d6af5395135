#include "shell/self_update.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/kinded_lines.hpp"
#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/files.hpp"
#include "platform/no_follow.hpp"
#include "platform/error_kinds.hpp"
#include "platform/http_client.hpp"
#include "shell/app_identity.hpp"
#include "shell/update_signature.hpp"

#ifndef KALVENOR_UPDATE_ENDPOINT
#define KALVENOR_UPDATE_ENDPOINT ""
#endif
#ifndef KALVENOR_UPDATE_PUBLIC_KEY
#define KALVENOR_UPDATE_PUBLIC_KEY ""
#endif

namespace kalvenor::shell {

namespace fs = std::filesystem;

namespace {

#if defined(__x86_64__)
constexpr const char* kPlatform = "linux-x86_64";
#elif defined(__aarch64__)
constexpr const char* kPlatform = "linux-aarch64";
#else
constexpr const char* kPlatform = "linux-unknown";
#endif

constexpr std::chrono::milliseconds kConnectTimeout{15'000};
constexpr std::string_view kPackagePrefix = ".kalvenor-update-";
// A package file this old was left by a run that ended before installing it.
constexpr auto kStalePackageAge = std::chrono::hours(24);
// Progress reaches the page at most this often, so a fast download does not flood it with events.
constexpr std::size_t kProgressBytes = std::size_t{256} << 10;
constexpr std::chrono::milliseconds kProgressInterval{100};

bool starts_with_lower(std::string_view text, std::string_view prefix) {
  return text.size() > prefix.size() && http::equals_ignore_case(text.substr(0, prefix.size()), prefix);
}

// https anywhere; plain http only to this machine's loopback address.
bool allowed_url(std::string_view url) {
  if (starts_with_lower(url, "https://")) return true;
  if (!starts_with_lower(url, "http://127.0.0.1")) return false;
  std::string_view rest = url.substr(std::string_view("http://127.0.0.1").size());
  // Only a port may follow: "http://127.0.0.1:80@elsewhere/" would name another host.
  if (!rest.empty() && rest.front() == ':') {
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(1);
  }
  return rest.empty() || rest.front() == '/';
}

struct Version {
  std::vector<std::uint64_t> core;
  std::vector<std::string> pre;
};

std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  text = text.substr(0, text.find('+'));  // build metadata does not order
  Version version;
  const auto dash = text.find('-');
  const auto core = split(text.substr(0, dash), '.');
  if (core.size() != 3) return std::nullopt;
  for (auto part : core) {
    auto value = number(part);
    if (!value) return std::nullopt;
    version.core.push_back(*value);
  }
  if (dash != std::string_view::npos) {
    for (auto part : split(text.substr(dash + 1), '.')) {
      if (part.empty()) return std::nullopt;
      version.pre.emplace_back(part);
    }
  }
  return version;
}

int compare_identifiers(const std::string& a, const std::string& b) {
  const auto na = number(a), nb = number(b);
  if (na && nb) return *na < *nb ? -1 : (*na > *nb ? 1 : 0);
  if (na) return -1;  // numeric identifiers sort below alphanumeric ones
  if (nb) return 1;
  return a < b ? -1 : (a > b ? 1 : 0);
}

// The last segment of a package address's path, as minisign names a signed file: without query and fragment.
std::string url_file_name(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  return std::string(url.substr(url.rfind('/') + 1));
}

// Removes the package files of earlier runs beside the target: ours, plain files, long untouched. The folder is held
// open and read through its handle; each entry is looked at without following a link and removed only while it is
// the file looked at (moved aside, checked and removed through a held folder), so a name swapped meanwhile stays.
void remove_stale_packages(const fs::path& dir) {
  files::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return;
  const int listing = ::dup(folder.get());
  DIR* stream = listing < 0 ? nullptr : ::fdopendir(listing);
  if (stream == nullptr) {
    if (listing >= 0) ::close(listing);
    return;
  }
  std::vector<std::pair<std::string, files::Decided>> stale;
  const auto now = std::chrono::system_clock::now();
  // A directory of tens of thousands of entries is not ours to sweep whole.
  int seen = 0;
  for (const dirent* found = ::readdir(stream); found != nullptr && seen < 10'000; found = ::readdir(stream), ++seen) {
    const std::string_view name = found->d_name;
    if (!name.starts_with(kPackagePrefix)) continue;
    struct ::stat info {};
    if (::fstatat(folder.get(), found->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != ::geteuid()) {
      continue;
    }
    const auto changed = std::chrono::system_clock::time_point(std::chrono::seconds(info.st_mtim.tv_sec));
    if (now - changed > kStalePackageAge) stale.emplace_back(std::string(name), files::Decided::object(info));
  }
  ::closedir(stream);
  for (const auto& [name, decided] : stale) (void)files::remove_decided(folder.get(), name, decided);
}

// The package file held open, read from its start and checked against its signature as the download was.
Result<void> verify_held_package(int file, const UpdatePublicKey& key, const UpdateSignature& signature,
                                 std::size_t max_bytes) {
  PackageVerifier verifier(key, signature, max_bytes);
  std::vector<char> buffer(std::size_t{256} << 10);
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(file, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(error_kind("update.hashFailed"));
    if (n == 0) break;
    if (auto fed = verifier.update(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !fed) return fed;
    offset += n;
  }
  return verifier.finish();
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a), vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i) {
    if (va->core[i] != vb->core[i]) return va->core[i] < vb->core[i] ? -1 : 1;
  }
  if (va->pre.empty() || vb->pre.empty()) {
    if (va->pre.empty() == vb->pre.empty()) return 0;
    return va->pre.empty() ? 1 : -1;
  }
  for (std::size_t i = 0; i < std::min(va->pre.size(), vb->pre.size()); ++i) {
    if (int order = compare_identifiers(va->pre[i], vb->pre[i]); order != 0) return order;
  }
  if (va->pre.size() == vb->pre.size()) return 0;
  return va->pre.size() < vb->pre.size() ? -1 : 1;
}

UpdateSettings default_update_settings() {
  UpdateSettings settings;
  settings.endpoint = KALVENOR_UPDATE_ENDPOINT;
  settings.public_key = KALVENOR_UPDATE_PUBLIC_KEY;
  settings.install_path = running_executable();
  settings.current_version = kVersion;
  return settings;
}

fs::path running_executable() {
  // Read once, before any install renames a new file over it (the link then names the old, deleted file).
  static const fs::path path = [] {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec);
  }();
  return path;
}

struct SelfUpdate::Candidate {
  std::uint64_t rid = 0;
  std::string version;
  std::string url;
  UpdatePublicKey key;
  UpdateSignature signature;
  std::mutex mutex;
  bool busy = false;
  // The downloaded package once its signature held: the folder it was made in and the file itself, held open from
  // its creation to its install, so that what is checked and installed is that file whatever its name holds meanwhile.
  struct Package {
    files::UniqueFd folder;
    std::string name;
    files::UniqueFd file;
  };
  std::optional<Package> verified;

  // The package's name goes only while it still names the file made here.
  static void discard(std::optional<Package>& package) {
    if (!package) return;
    struct ::stat own {};
    if (::fstat(package->file.get(), &own) == 0)
      (void)files::remove_decided(package->folder.get(), package->name, files::Decided::object(own));
    package.reset();
  }

  ~Candidate() { discard(verified); }
};

SelfUpdate::SelfUpdate(UpdateSettings settings, std::shared_ptr<EventSink> events)
    : settings_(std::move(settings)), events_(std::move(events)) {}

SelfUpdate::~SelfUpdate() = default;

std::shared_ptr<SelfUpdate::Candidate> SelfUpdate::candidate(std::uint64_t rid) {
  std::lock_guard lock(mutex_);
  auto it = candidates_.find(rid);
  return it == candidates_.end() ? nullptr : it->second;
}

void SelfUpdate::release(std::uint64_t rid) {
  std::shared_ptr<Candidate> gone;  // deleted outside the lock: it removes a file
  std::lock_guard lock(mutex_);
  if (auto it = candidates_.find(rid); it != candidates_.end()) {
    gone = std::move(it->second);
    candidates_.erase(it);
  }
}

Result<json> SelfUpdate::check() {
  if (settings_.public_key.empty()) return fail(error_kind("update.noPublicKey"));
  auto key = parse_update_public_key(settings_.public_key);
  if (!key) return fail(error_with_cause(error_kind("update.badPublicKey"), {}, "reason", key.error()));
  // The endpoint's address ends in latest.json: naming it in a failure would read as a bad manifest.
  if (!allowed_url(settings_.endpoint)) return fail(error_kind("update.endpointNotHttps"));

  http::Request request;
  request.method = "GET";
  request.url = settings_.endpoint;
  request.headers = {{"Accept", "application/json"}};
  request.connect_timeout = std::min(kConnectTimeout, settings_.check_timeout);
  request.total_timeout = settings_.check_timeout;
  request.max_body_bytes = settings_.max_manifest_bytes;
  auto response = http::perform(request);
  if (!response) {
    if (response.error().body_too_large) {
      return fail(error_kind("update.manifestTooLarge"), {{"limit", std::to_string(settings_.max_manifest_bytes)}});
    }
    return fail(error_with_cause(error_kind("update.checkUnsent"), {}, "reason", response.error().reason));
  }
  if (response->status < 200 || response->status >= 300) {
    if (response->status == 404) return fail(error_kind("update.noManifest"));
    return fail(error_kind("update.checkStatus"), {{"status", http::status_line(response->status)}});
  }
  auto manifest = parse_json(response->body);
  if (!manifest) return fail(error_with_cause(error_kind("update.manifestNotJson"), {}, "reason", manifest.error()));
  // Every reason a manifest is refused is a kind of its own, quoted in the manifest's failure.
  const auto invalid = [](const Error& why) {
    return fail(error_with_cause(error_kind("update.badManifest"), {}, "reason", why));
  };
  const auto not_text = [&](std::string_view field) {
    return invalid(make_error(error_kind("update.manifestNotText"), {{"field", std::string(field)}}));
  };
  const ErrorParams platform = {{"platform", std::string(kPlatform)}};
  if (!manifest->is_object()) return invalid(make_error(error_kind("update.manifestNotObject"), {}));
  const json& version = (*manifest)["version"];
  if (!version.is_string()) return not_text("version");
  auto order = compare_versions(version.get<std::string>(), settings_.current_version);
  if (!order) {
    return invalid(make_error(error_kind("update.manifestBadVersion"), {{"version", version.get<std::string>()}}));
  }
  const auto text_or_null = [&](const char* name) -> Result<json> {
    auto it = manifest->find(name);
    if (it == manifest->end() || it->is_null()) return json(nullptr);
    if (!it->is_string()) return not_text(name);
    return *it;
  };
  auto date = text_or_null("date");
  if (!date) return std::unexpected(date.error());
  auto notes = text_or_null("notes");
  if (!notes) return std::unexpected(notes.error());
  const json& platforms = (*manifest)["platforms"];
  if (!platforms.is_object()) return invalid(make_error(error_kind("update.manifestNoPlatforms"), {}));
  auto entry = platforms.find(kPlatform);
  if (entry == platforms.end() || !entry->is_object()) {
    return invalid(make_error(error_kind("update.manifestNoPackage"), platform));
  }
  // value() answers null for a missing member; operator[] of a const object would read past the object.
  const json url = entry->value("url", json(nullptr));
  const json signature_text = entry->value("signature", json(nullptr));
  if (!url.is_string() || !allowed_url(url.get<std::string>())) {
    return invalid(make_error(error_kind("update.manifestUrlNotHttps"), platform));
  }
  if (!signature_text.is_string()) return invalid(make_error(error_kind("update.manifestUnsigned"), platform));
  auto signature = parse_update_signature(signature_text.get<std::string>());
  if (!signature) return invalid(signature.error());
  // The manifest's version is not signed: only the version the package is signed as may be offered. Being the
  // offered one, it is newer than the running one too, so an older signed build cannot come back as new.
  if (*order > 0) {
    if (auto signer = verify_signer(*key, *signature); !signer) return std::unexpected(signer.error());
    const std::string offered = version.get<std::string>();
    const auto signed_as = signed_field(signature->trusted_comment, "version:");
    if (!signed_as) {
      return fail(error_kind("update.versionUnsigned"), {{"offered", offered}});
    }
    if (*signed_as != offered) {
      return fail(error_kind("update.versionMismatch"), {{"signed", *signed_as}, {"offered", offered}});
    }
    // minisign signs the file's name too: a signature is good only for the file it was made for, so a signed
    // package of another name (another platform's, another product's) cannot stand in for the offered one.
    const std::string offered_file = url_file_name(url.get<std::string>());
    const auto signed_file = signed_field(signature->trusted_comment, "file:");
    if (!signed_file) {
      return fail(error_kind("update.fileUnsigned"), {{"offered", offered_file}});
    }
    if (*signed_file != offered_file) {
      return fail(error_kind("update.fileMismatch"), {{"signed", *signed_file}, {"offered", offered_file}});
    }
  }

  remove_stale_packages(settings_.install_path.parent_path().empty() ? fs::path(".")
                                                                     : settings_.install_path.parent_path());
  std::map<std::uint64_t, std::shared_ptr<Candidate>> earlier;  // deleted outside the lock
  std::lock_guard lock(mutex_);
  earlier.swap(candidates_);
  if (*order <= 0) return json(nullptr);
  auto offered = std::make_shared<Candidate>();
  offered->rid = next_rid_++;
  offered->version = version.get<std::string>();
  offered->url = url.get<std::string>();
  offered->key = *key;
  offered->signature = std::move(*signature);
  candidates_[offered->rid] = offered;
  return json{{"rid", offered->rid},
              {"version", offered->version},
              {"currentVersion", settings_.current_version},
              {"date", *date},
              {"body", *notes}};
}

Result<void> SelfUpdate::download(std::uint64_t rid) {
  auto offered = candidate(rid);
  if (!offered) return fail(error_kind("update.downloadNotOffered"));
  {
    std::lock_guard lock(offered->mutex);
    if (offered->busy) return fail(error_kind("update.alreadyDownloading"));
    offered->busy = true;
    Candidate::discard(offered->verified);
  }
  struct Idle {
    Candidate& c;
    ~Idle() {
      std::lock_guard lock(c.mutex);
      c.busy = false;
    }
  } idle{*offered};

  // Beside the target, so that installing is one rename on the same file system; owner-only until verified. The
  // folder is held open and the file made in it exclusively, never through a link.
  fs::path dir = settings_.install_path.parent_path();
  if (dir.empty()) dir = ".";
  const auto no_private_file = [&](int error) {
    return fail(error_with_cause(error_kind("update.noPrivateFile"), {{"path", settings_.install_path.string()}},
                                 "reason", files::system_failure(error)));
  };
  Candidate::Package package;
  package.folder = files::UniqueFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (package.folder.get() < 0) return no_private_file(errno);
  package.name = std::string(kPackagePrefix) + encoding::hex_encode(crypto::random_bytes(6));
  package.file = files::UniqueFd(
      ::openat(package.folder.get(), package.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (package.file.get() < 0) return no_private_file(errno);
  // Until it is verified, the package goes again on any failure (only while its name still holds it).
  struct Pending {
    std::optional<Candidate::Package>& package;
    ~Pending() { Candidate::discard(package); }
  };
  std::optional<Candidate::Package> pending_package(std::move(package));
  Pending pending{pending_package};
  const int package_fd = pending_package->file.get();

  const auto emit = [&](const char* event, json data) {
    events_->emit_all(kUpdateProgressEvent, json{{"rid", rid}, {"event", event}, {"data", std::move(data)}});
  };
  PackageVerifier verifier(offered->key, offered->signature, settings_.max_package_bytes);
  const std::size_t limit = settings_.max_package_bytes;
  std::optional<Error> error;
  bool started = false;
  std::size_t unreported = 0;
  auto last_report = std::chrono::steady_clock::now();
  const auto too_large = [&] {
    return make_error(error_kind("update.packageTooLarge"), {{"limit", std::to_string(limit)}});
  };

  http::Request request;
  request.method = "GET";
  request.url = offered->url;
  request.connect_timeout = std::min(kConnectTimeout, settings_.download_timeout);
  request.total_timeout = settings_.download_timeout;
  request.max_body_bytes = limit;
  request.low_speed_bytes = settings_.low_speed_bytes;
  request.low_speed_window = settings_.low_speed_window;
  request.body_sink = [&](const http::Response& head, std::string_view chunk) {
    if (head.status < 200 || head.status >= 300) return true;  // an error page is not the package
    if (!started) {
      started = true;
      json length = nullptr;
      if (auto announced = head.header("Content-Length")) {
        auto value = number(*announced);
        if (value && *value > limit) {
          error = too_large();
          return false;
        }
        if (value && *value > 0) length = *value;
      }
      emit("Started", json{{"contentLength", length}});
    }
    for (std::string_view rest = chunk; !rest.empty();) {
      const ssize_t n = ::write(package_fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = error_with_cause(error_kind("update.cannotWrite"), {}, "reason", files::system_failure(errno));
        return false;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (auto fed = verifier.update(chunk); !fed) {
      error = std::move(fed.error());
      return false;
    }
    unreported += chunk.size();
    const auto now = std::chrono::steady_clock::now();
    if (unreported >= kProgressBytes || now - last_report >= kProgressInterval) {
      emit("Progress", json{{"chunkLength", unreported}});
      unreported = 0;
      last_report = now;
    }
    return true;
  };
  auto response = http::perform(request);
  if (!response) {
    if (error) return fail(std::move(*error));
    if (response.error().body_too_large) return fail(too_large());
    if (response.error().too_slow) {
      return fail(error_kind("update.tooSlow"), {{"bytes", std::to_string(settings_.low_speed_bytes)},
                                                 {"seconds", std::to_string(settings_.low_speed_window.count())}});
    }
    return fail(error_with_cause(error_kind("update.downloadFailed"), {}, "reason", response.error().reason));
  }
  if (response->status < 200 || response->status >= 300) {
    return fail(error_kind("update.downloadStatus"), {{"status", http::status_line(response->status)}});
  }
  if (!started) emit("Started", json{{"contentLength", nullptr}});
  if (unreported > 0) emit("Progress", json{{"chunkLength", unreported}});
  emit("Finished", json::object());
  if (::fsync(package_fd) != 0) {
    return fail(error_with_cause(error_kind("update.cannotWrite"), {}, "reason", files::system_failure(errno)));
  }
  if (auto verified = verifier.finish(); !verified) return std::unexpected(verified.error());

  std::lock_guard lock(offered->mutex);
  offered->verified = std::move(pending_package);
  return {};
}

Result<void> SelfUpdate::install(std::uint64_t rid) {
  auto offered = candidate(rid);
  if (!offered) return fail(error_kind("update.installNotOffered"));
  std::lock_guard lock(offered->mutex);
  if (offered->busy) return fail(error_kind("update.stillDownloading"));
  if (!offered->verified) return fail(error_kind("update.notVerified"));
  const auto& package = *offered->verified;
  const auto cannot_replace = [&](int error) {
    const Error reason = error == files::kChangedMeanwhile ? make_error(error_kind("update.nameChanged"), {})
                                                           : files::system_failure(error);
    return fail(error_with_cause(error_kind("update.cannotReplace"), {{"path", settings_.install_path.string()}},
                                 "reason", reason));
  };
  // What is installed is what the held file holds now, checked again as the download was.
  if (auto checked =
          verify_held_package(package.file.get(), offered->key, offered->signature, settings_.max_package_bytes);
      !checked) {
    return std::unexpected(checked.error());
  }
  if (::fchmod(package.file.get(), 0755) != 0) {
    return fail(error_with_cause(error_kind("update.notExecutable"), {}, "reason", files::system_failure(errno)));
  }
  struct ::stat fresh {};
  if (::fstat(package.file.get(), &fresh) != 0) return cannot_replace(errno);
  // The program replaced is the one its name holds now, held until the exchange so that nothing put at the name
  // meanwhile can pass for it; the package takes the name only from that very file.
  const std::string target_name = settings_.install_path.filename().string();
  files::UniqueFd old_program(::openat(package.folder.get(), target_name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  files::Decided target = files::Decided::free();
  if (old_program.get() >= 0) {
    struct ::stat old_info {};
    if (::fstat(old_program.get(), &old_info) != 0) return cannot_replace(errno);
    target = files::Decided::object(old_info);
  } else if (errno != ENOENT) {
    return cannot_replace(errno);
  }
  if (auto replaced = files::replace_decided(package.folder.get(), package.name, files::Decided::object(fresh),
                                             target_name, target);
      !replaced) {
    return cannot_replace(replaced.error());
  }
  auto synced = files::sync_folder(package.folder.get());
  // The package's name is the program's now: nothing is left to discard.
  offered->verified.reset();
  return synced;
}

}  // namespace kalvenor::shell
