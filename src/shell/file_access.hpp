// File-system access for the page, limited to the page's own store files in the application data directory and to
// the files and folders the operator picked in a dialog during this run. A relative path is taken below the data
// directory. Everything else in the data directory belongs to the core (its databases with their journals, the
// vault and its keys, the enterprise keys and binding, the IPAM source settings, restore and migration files) and is
// out of reach whatever is picked, so a file the core adds later is protected without being named here. The device
// list is read here but never written, moved or removed: its changes go through `device_store_patch`.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/no_follow.hpp"
#include "platform/picked_paths.hpp"
#include "platform/error_kinds.hpp"
#include "platform/result.hpp"

namespace kalvenor::shell {

// The key-value store files the interface keeps in the data directory, the only files there it may touch.
inline constexpr std::array<std::string_view, 6> kPageStoreFiles = {"app-settings.json",      "devices.json",
                                                                    "enterprise-mode.json",   "model-config.json",
                                                                    "scheduled-backups.json", "topology.json"};

// The device list: the page reads it like its other store files, but changes its devices only through
// `device_store_patch`, which checks the signed-in user's permission and records the change. The NetBox settings
// of the devices page share the file under their own key and stay the page's to write.
inline constexpr std::string_view kDeviceListFile = "devices.json";
inline constexpr std::string_view kDataSourceKey = "dataSourceConfig";
inline constexpr const ErrorKind& kDeviceListWriteRefused = error_kind("deviceListWriteRefused");

// Whether `real` (a real path) is one of the page's store files directly in `real_data_dir`.
bool is_page_store_file(const std::filesystem::path& real_data_dir, const std::filesystem::path& real);

// How a call uses one of the page's store files it reaches.
enum class StoreUse { Read, Change };
// The caller's say over each store file a call reaches, asked once the path has been resolved to the file it is.
using StoreGate = std::function<Result<void>(StoreUse use, std::string_view file)>;

// Each path is resolved once: the folder holding its entry is opened (whatever links lead there) and held, the scope
// is decided on that folder itself (its device and inode, and those of the folders above it, against the data
// directory and the picked folders) and the entry's name, and the act then works on the held folder with `*at`
// calls, never following a link at the entry. A folder swapped for a link meanwhile changes nothing: the call acts
// where it decided, or its act fails. A file with more names than one is decided as the file it is (its device and
// inode): a hard link out here to a store file is that store file, to any other file of the data directory refused,
// and a file opened to be read or changed is decided on again once opened.
class FileAccess {
 public:
  explicit FileAccess(std::filesystem::path data_dir,
                      std::shared_ptr<PickedPaths> picked = std::make_shared<PickedPaths>());

  // Grants a path the operator picked: a file alone, or a folder with everything below it.
  void allow_file(const std::filesystem::path& path);
  void allow_directory(const std::filesystem::path& path);

  // The regular file the page's path leads to now, opened for reading as `read_file` opens it, with its name: for
  // handing another program what was decided on, never a path that may lead elsewhere by the time it is read.
  struct OpenedFile {
    files::UniqueFd fd;
    std::string name;
  };
  Result<OpenedFile> open_file(const std::string& path, const StoreGate& gate = {}) const;

  Result<std::string> read_file(const std::string& path, const StoreGate& gate = {}) const;  // raw bytes
  Result<void> write_file(const std::string& path, std::string_view bytes, bool append,
                          const StoreGate& gate = {}) const;
  Result<bool> exists(const std::string& path) const;
  Result<void> mkdir(const std::string& path, bool recursive, const StoreGate& gate = {}) const;
  Result<json> read_dir(const std::string& path) const;
  Result<void> remove(const std::string& path, bool recursive, const StoreGate& gate = {}) const;
  Result<void> rename(const std::string& from, const std::string& to, const StoreGate& gate = {}) const;
  Result<void> copy_file(const std::string& from, const std::string& to, const StoreGate& gate = {}) const;
  Result<json> stat(const std::string& path) const;
  Result<void> truncate(const std::string& path, std::uint64_t length, const StoreGate& gate = {}) const;

 private:
  struct Reached;
  // Resolves `path` once and decides its scope on what was opened; with `use`, the gate is asked for a store file
  // (and a change of the device list refused).
  Result<Reached> reach(const std::string& path, std::optional<StoreUse> use = std::nullopt,
                        const StoreGate& gate = {}) const;
  // After an admitted call that acted: the folder of what was reached, where a folder pick covers it, swept of what
  // acts cut short left set aside (`PickedPaths::due_for_sweep`).
  void sweep(const Reached& reached) const;
  // `done`, with the entry's folder swept where it succeeded.
  Result<void> swept(Result<void> done, const Reached& reached) const;
  // The store file a regular file found or opened for `reached` is, by its device and inode where it has more names
  // than one: nothing for a file of its own, refused for one of the core's files (or no answer).
  Result<std::optional<std::string>> store_file_of(const Reached& reached, const struct ::stat& info,
                                                   const std::string& path) const;
  // The say of the caller (`gate`) over `use` of the store file `file`; the device list is never changed here.
  Result<void> admit_store(const std::string& file, StoreUse use, const StoreGate& gate) const;
  // A change of a store file as a whole meets the store's save-time checks on the content it leaves, as a member
  // write does: `next` makes that content from what the file holds now (empty when nothing).
  // What the file holds now is read through `held` where given (the file the act changes), else by the target's name;
  // at most the bound of a checked file is read, and content past it is refused.
  Result<void> admit_content(const Reached& target, const std::string& path, std::optional<int> held,
                             const std::function<std::string(std::string_view stored)>& next) const;
  // A move onto a store file whose content is checked: the checked bytes of the source are written in, then the
  // source removed.
  Result<void> move_checked(const Reached& source, int source_dir, const std::string& from, const Reached& target,
                            int target_dir, const std::string& to) const;
  // The file opened for `reached` decided again on itself, before a byte of it is read or changed.
  Result<void> admit_opened(const Reached& reached, int fd, StoreUse use, const StoreGate& gate,
                            const std::string& path) const;

  std::filesystem::path data_dir_;
  std::shared_ptr<PickedPaths> picked_;
};

}  // namespace kalvenor::shell
