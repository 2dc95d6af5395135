// Key-value store files: one JSON object per file in the application data directory. The interface keeps its
// settings, device inventory and scheduled tasks in them. The parsed object of each file is held in memory, so a
// change costs one compact write rather than a read, a parse and a pretty-printed write of the whole file; the
// held object is trusted only while the file is still the one it came from (same inode, size and modification
// time), because the backup restore and the master service write some of these files too. Every change is written
// at once, atomically (temp file, fsync, rename), so a crash leaves the old or the new file whole. The file is
// always written whole, but a patch of a few elements of a long array (a device added to the list) serialises only
// those elements: the texts of the others are kept from the write before.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace kalvenor::shell {

class StoreFiles {
 public:
  // Sees a key's value as it is before a change (null when the key is missing) and may refuse the change, which
  // then writes nothing. It runs under the store's lock, so what it saw is what the change applies to.
  using ValueCheck = std::function<Result<void>(const json& current)>;
  // Sees a key's value as it is before a change (null when the key is missing) and answers what the key is to
  // hold: a value, or nothing to remove the key; or refuses, which writes nothing. It runs under the store's lock.
  using Rewrite = std::function<Result<std::optional<json>>(const json& current)>;

  // `root` is the directory the store names are relative to (the application data directory).
  explicit StoreFiles(std::filesystem::path root);

  // The real path of the store file `name` names, or the refusal of a name that leads to no page store file.
  Result<std::filesystem::path> path_of(const std::string& name) const;

  // Checks that the file is readable; `defaults` are what a missing file holds and what `reset` restores.
  Result<void> load(const std::string& name, const json& defaults = json::object());
  Result<json> get(const std::string& name, const std::string& key);
  // What `shown` makes of the key's value (null when missing), run under the store's lock on the value as held:
  // a caller shown only part of a large value gets that part without a copy of the whole first.
  Result<json> get(const std::string& name, const std::string& key, const std::function<json(const json&)>& shown);
  // The compact JSON text, in ASCII as answers to the page go, of what `shown` makes of the key's value, for
  // callers that are all shown the same `view` of it: written once and kept until the file changes, so a large
  // value read again is neither copied nor written again.
  Result<std::shared_ptr<const std::string>> get_text(const std::string& name, const std::string& key,
                                                      const std::string& view,
                                                      const std::function<json(const json&)>& shown);
  Result<void> set(const std::string& name, const std::string& key, json value, const ValueCheck& check = {});
  // Applies JSON Patch operations (RFC 6902, paths within the key's value) and writes the file; all or nothing: an
  // operation that does not apply changes and writes nothing. A "test" that does not hold answers false (the value
  // is not the one the caller changed); any other operation that does not apply (a path that is not there) is an
  // error. A large value changes by what changed, without the whole value crossing over from the page.
  Result<bool> patch(const std::string& name, const std::string& key, const json& operations,
                     const ValueCheck& check = {});
  // Sets or removes the key as `rewrite` decides from its current value; answers whether the key was there before.
  // A rewrite that keeps the key's value writes nothing.
  Result<bool> rewrite(const std::string& name, const std::string& key, const Rewrite& rewrite);
  Result<bool> has(const std::string& name, const std::string& key);
  Result<bool> remove(const std::string& name, const std::string& key);
  Result<void> clear(const std::string& name);
  Result<void> reset(const std::string& name);
  Result<json> keys(const std::string& name);
  Result<json> values(const std::string& name);
  Result<json> entries(const std::string& name);
  Result<std::size_t> length(const std::string& name);
  // Every change is already on disk: this only creates a file that does not exist yet.
  Result<void> save(const std::string& name);

 private:
  // What identifies one version of a file on disk.
  struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    bool operator==(const FileStamp& other) const;
  };
  // The serialised text of each element of one array of a held file, the array patches last changed elements of;
  // an empty text is one not serialised yet.
  struct ArrayText {
    json::json_pointer array;  // from the file's root
    std::vector<std::string> items;
  };
  struct Held {
    json data;
    FileStamp stamp;
    std::optional<ArrayText> texts;
    // What `get_text` wrote, by key and view; a change holds a new `Held`, without them.
    std::map<std::pair<std::string, std::string>, std::shared_ptr<const std::string>> shown_texts;
  };

  // The file's object: the held one while the file is unchanged, else read afresh (and held). A missing file
  // gives its defaults, in `missing` and held nowhere.
  Result<const json*> view_locked(const std::string& name, const std::filesystem::path& path,
                                  std::optional<json>& missing);
  Result<void> write_locked(const std::string& name, const std::filesystem::path& path, json data,
                            std::optional<ArrayText> texts = std::nullopt);
  // Locks, resolves the name and finds the file's object, then hands `use` the path, the object and, for a missing
  // file, its defaults (the object then).
  template <class Use>
  auto with_file(const std::string& name, Use use)
      -> decltype(use(std::declval<const std::filesystem::path&>(), std::declval<const json&>(),
                      std::declval<std::optional<json>&>()));
  // Lets `change` edit the object (and the kept element texts, when it takes them) and writes it back; a change
  // that fails writes nothing.
  template <class Change>
  Result<json> modify(const std::string& name, Change change);
  // Runs `look` on the file's object without copying it.
  template <class Look>
  auto inspect(const std::string& name, Look look) -> Result<decltype(look(std::declval<const json&>()))>;

  static std::optional<FileStamp> stamp_of(const std::filesystem::path& path);
  // The texts that still match after `operations` changed the value at `root`; a fresh set for the array they
  // changed elements of when the old set can't follow (or there was none).
  static std::optional<ArrayText> follow_patch(std::optional<ArrayText> texts, const json::json_pointer& root,
                                               const json& operations, const json& data);
  // `data` as compact JSON, byte for byte what `dump` writes, the array's elements from `texts`.
  static std::string serialise(const json& data, ArrayText& texts);

  std::filesystem::path root_;
  std::mutex mutex_;
  std::map<std::string, json> defaults_;
  std::map<std::string, Held> held_;
};

}  // namespace kalvenor::shell
