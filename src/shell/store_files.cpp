#include "shell/store_files.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "platform/files.hpp"
#include "shell/file_access.hpp"

namespace kalvenor::shell {

namespace fs = std::filesystem;

StoreFiles::StoreFiles(fs::path root) : root_(std::move(root)) {}

bool StoreFiles::FileStamp::operator==(const FileStamp& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

std::optional<StoreFiles::FileStamp> StoreFiles::stamp_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileStamp{info.st_dev, info.st_ino, info.st_size, info.st_mtim};
}

Result<fs::path> StoreFiles::file_of(const std::string& name) const {
  // A plain relative name below the root: no absolute path, no "." or ".." step, no empty step.
  const fs::path relative(name);
  bool valid = !name.empty() && relative.is_relative() && name.find('\0') == std::string::npos &&
               name.find('\\') == std::string::npos;
  for (const auto& part : relative) {
    if (part.empty() || part == "." || part == "..") valid = false;
  }
  if (!valid || name.back() == '/') return fail(fmt::format("存储文件名无效: {}", name));
  // Only the page's own store files, decided by where the name really leads: a link may not carry a store out of
  // the data directory or onto a file of the core.
  const auto root = files::real_path(root_);
  const auto real = files::real_path(root_ / relative);
  if (!is_page_store_file(root, real)) return fail(fmt::format("不允许访问存储文件: {}", name));
  return real;
}

Result<const json*> StoreFiles::view_locked(const std::string& name, const fs::path& path,
                                            std::optional<json>& missing) {
  // The stamp is taken before the read: a file replaced in between is only read once more next time.
  const auto stamp = stamp_of(path);
  if (!stamp) {
    held_.erase(name);
    auto it = defaults_.find(name);
    missing = it == defaults_.end() ? json::object() : it->second;
    return &*missing;
  }
  if (auto it = held_.find(name); it != held_.end() && it->second.stamp == *stamp) return &it->second.data;
  held_.erase(name);
  auto text = files::read_file(path);
  if (!text) return fail(fmt::format("读取存储文件 {} 失败: {}", name, text.error().message));
  auto data = parse_json(*text);
  // A damaged file is reported and left as it is, so nothing in it is lost by the next write.
  if (!data) return fail(fmt::format("存储文件 {} 不是有效的 JSON 对象: {}", name, data.error().message));
  if (!data->is_object()) return fail(fmt::format("存储文件 {} 不是有效的 JSON 对象", name));
  auto& held = held_[name] = Held{std::move(*data), *stamp};
  return &held.data;
}

Result<void> StoreFiles::write_locked(const std::string& name, const fs::path& path, json data) {
  if (auto made = files::create_private_directories(path.parent_path()); !made) {
    return fail(fmt::format("保存存储文件 {} 失败: {}", name, made.error().message));
  }
  auto written = files::write_file_atomic(path, data.dump(-1, ' ', false, json::error_handler_t::replace));
  if (!written) return fail(fmt::format("保存存储文件 {} 失败: {}", name, written.error().message));
  if (auto stamp = stamp_of(path)) held_[name] = Held{std::move(data), *stamp};
  return {};
}

template <class Use>
auto StoreFiles::with_file(const std::string& name, Use use)
    -> decltype(use(std::declval<const fs::path&>(), std::declval<const json&>(), std::declval<std::optional<json>&>())) {
  std::lock_guard lock(mutex_);
  auto path = file_of(name);
  if (!path) return std::unexpected(path.error());
  std::optional<json> missing;
  auto view = view_locked(name, *path, missing);
  if (!view) return std::unexpected(view.error());
  return use(*path, **view, missing);
}

template <class Change>
Result<json> StoreFiles::modify(const std::string& name, Change change) {
  return with_file(name, [&](const fs::path& path, const json&, std::optional<json>& missing) -> Result<json> {
    // The held object is changed where it is; whatever happens next, only a successful write holds it again.
    auto held = held_.extract(name);
    json data = missing ? std::move(*missing) : std::move(held.mapped().data);
    Result<json> answer = change(data);
    if (!answer) return answer;
    if (auto saved = write_locked(name, path, std::move(data)); !saved) return std::unexpected(saved.error());
    return answer;
  });
}

template <class Look>
auto StoreFiles::inspect(const std::string& name, Look look) -> Result<decltype(look(std::declval<const json&>()))> {
  using Answer = Result<decltype(look(std::declval<const json&>()))>;
  return with_file(name, [&](const fs::path&, const json& data, std::optional<json>&) -> Answer { return look(data); });
}

Result<void> StoreFiles::load(const std::string& name, const json& defaults) {
  if (!defaults.is_object()) return fail("存储文件的默认值必须是 JSON 对象");
  {
    std::lock_guard lock(mutex_);
    if (auto path = file_of(name); !path) return std::unexpected(path.error());
    defaults_[name] = defaults;
  }
  auto checked = inspect(name, [](const json&) { return true; });
  if (!checked) return std::unexpected(checked.error());
  return {};
}

Result<json> StoreFiles::get(const std::string& name, const std::string& key) {
  return inspect(name, [&](const json& data) {
    auto it = data.find(key);
    return it == data.end() ? json(nullptr) : *it;
  });
}

Result<void> StoreFiles::set(const std::string& name, const std::string& key, json value) {
  auto done = modify(name, [&](json& data) {
    data[key] = std::move(value);
    return json(nullptr);
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<bool> StoreFiles::patch(const std::string& name, const std::string& key, const json& operations) {
  if (!operations.is_array()) return fail("存储文件的修改必须是 JSON 数组");
  bool test_failed = false;
  auto done = modify(name, [&](json& data) -> Result<json> {
    auto it = data.find(key);
    if (it == data.end()) return fail(fmt::format("存储文件 {} 没有键 {}", name, key));
    // On any failure the held object may be half changed: it is dropped, and the file, untouched, is read again
    // next time.
    try {
      it->patch_inplace(operations);
    } catch (const json::exception& e) {
      constexpr int kTestFailed = 501;
      test_failed = e.id == kTestFailed;
      return fail(fmt::format("存储文件 {} 的键 {} 与修改不符", name, key));
    }
    return json(nullptr);
  });
  if (test_failed) return false;
  if (!done) return std::unexpected(done.error());
  return true;
}

Result<bool> StoreFiles::has(const std::string& name, const std::string& key) {
  return inspect(name, [&](const json& data) { return data.contains(key); });
}

Result<bool> StoreFiles::remove(const std::string& name, const std::string& key) {
  auto done = modify(name, [&](json& data) { return json(data.erase(key) > 0); });
  if (!done) return std::unexpected(done.error());
  return done->get<bool>();
}

Result<void> StoreFiles::clear(const std::string& name) {
  auto done = modify(name, [](json& data) {
    data = json::object();
    return json(nullptr);
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<void> StoreFiles::reset(const std::string& name) {
  auto done = modify(name, [&](json& data) {
    auto it = defaults_.find(name);
    data = it == defaults_.end() ? json::object() : it->second;
    return json(nullptr);
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<json> StoreFiles::keys(const std::string& name) {
  return inspect(name, [](const json& data) {
    json out = json::array();
    for (const auto& item : data.items()) out.push_back(item.key());
    return out;
  });
}

Result<json> StoreFiles::values(const std::string& name) {
  return inspect(name, [](const json& data) {
    json out = json::array();
    for (const auto& item : data.items()) out.push_back(item.value());
    return out;
  });
}

Result<json> StoreFiles::entries(const std::string& name) {
  return inspect(name, [](const json& data) {
    json out = json::array();
    for (const auto& item : data.items()) out.push_back(json::array({item.key(), item.value()}));
    return out;
  });
}

Result<std::size_t> StoreFiles::length(const std::string& name) {
  return inspect(name, [](const json& data) { return data.size(); });
}

Result<void> StoreFiles::save(const std::string& name) {
  return with_file(name, [&](const fs::path& path, const json&, std::optional<json>& missing) -> Result<void> {
    if (!missing) return {};
    return write_locked(name, path, std::move(*missing));
  });
}

}  // namespace kalvenor::shell
