#include "shell/shell_services.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/encoding.hpp"
#include "platform/exception_fault.hpp"
#include "platform/files.hpp"
#include "platform/json_text.hpp"
#include "platform/runtime.hpp"
#include "commercial/commands.hpp"
#include "shell/app_identity.hpp"
#include "shell/store_policy.hpp"

namespace kalvenor::shell {

namespace fs = std::filesystem;

void to_json(json& j, const FileFilter& f) { j = json{{"name", f.name}, {"extensions", f.extensions}}; }

void to_json(json& j, const DialogRequest& r) {
  j = json{
      {"kind", r.kind},         {"title", r.title},     {"language", r.language},        {"message", r.message},
      {"level", r.level},       {"buttons", r.buttons}, {"defaultPath", r.default_path}, {"directory", r.directory},
      {"multiple", r.multiple}, {"filters", r.filters}};
}

namespace {

// Service arguments come from the page: every reader names the missing or mistyped key.
// An argument of a service call that cannot be used: its key, the argument kind and what it must be.
struct BadArgument {
  std::string key;
  const ErrorKind* kind;
  ErrorParams params;
};

// `value` (null where the key is absent) is not of the form `required` (the core's word for it).
BadArgument wrong_form(std::string key, std::string_view required, const json& value) {
  if (value.is_null()) return {std::move(key), &error_kind("argument.missing"), {}};
  return {std::move(key),
          &error_kind("argument.wrongType"),
          {{"required", std::string(required)}, {"given", std::string(detail::json_form_word(value))}}};
}

// A text that must be one of `choices` (joined by "、").
BadArgument not_one_of(std::string key, std::string choices) {
  return {std::move(key), &error_kind("argument.notOneOf"), {{"choices", std::move(choices)}}};
}

const json& field(const json& args, const char* key) {
  static const json null_value;
  if (!args.is_object()) return null_value;
  auto it = args.find(key);
  return it == args.end() ? null_value : *it;
}

std::string text_arg(const json& args, const char* key) {
  const json& value = field(args, key);
  if (!value.is_string()) throw wrong_form(key, "字符串", value);
  return value.get<std::string>();
}

std::string optional_text(const json& args, const char* key, std::string fallback = "") {
  const json& value = field(args, key);
  if (value.is_null()) return fallback;
  if (!value.is_string()) throw wrong_form(key, "字符串", value);
  return value.get<std::string>();
}

bool flag_arg(const json& args, const char* key) {
  const json& value = field(args, key);
  if (value.is_null()) return false;
  if (!value.is_boolean()) throw wrong_form(key, "布尔值", value);
  return value.get<bool>();
}

std::uint64_t id_arg(const json& args, const char* key) {
  const json& value = field(args, key);
  if (!value.is_number_unsigned()) throw wrong_form(key, "非负整数", value);
  return value.get<std::uint64_t>();
}

template <class T>
Answer answer(Result<T> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return json(nullptr);
  } else {
    return json(std::move(*result));
  }
}

Answer unknown(const std::string& service, const std::string& op) {
  return fail(error_kind("shell.unknownOperation"), {{"service", service}, {"op", op}});
}

std::string percent_encode_path(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    auto byte = encoding::hex_decode(text.substr(i + 1, 2));
    if (!byte || byte->size() != 1) return std::nullopt;
    out.push_back(static_cast<char>((*byte)[0]));
    i += 2;
  }
  return out;
}

std::vector<FileFilter> filters_arg(const json& args) {
  std::vector<FileFilter> out;
  const json& list = field(args, "filters");
  if (list.is_null()) return out;
  if (!list.is_array()) throw wrong_form("filters", "列表", list);
  for (std::size_t index = 0; index < list.size(); ++index) {
    const json& item = list[index];
    const auto wrong_member = [&](std::string member, std::string_view required, const json& value) {
      return BadArgument{"filters",
                         &error_kind("argument.memberWrongType"),
                         {{"required", std::string(required)},
                          {"given", std::string(detail::json_form_word(value))},
                          {"member", std::move(member)}}};
    };
    if (!item.is_object()) throw wrong_member(fmt::format("[{}]", index), "JSON 对象", item);
    FileFilter filter;
    if (const json& name = field(item, "name"); !name.is_null()) {
      if (!name.is_string()) throw wrong_member(fmt::format("[{}].name", index), "字符串", name);
      filter.name = name.get<std::string>();
    }
    const json& extensions = field(item, "extensions");
    const auto place = fmt::format("[{}].extensions", index);
    if (extensions.is_null()) throw BadArgument{"filters", &error_kind("argument.memberMissing"), {{"member", place}}};
    if (!extensions.is_array()) throw wrong_member(place, "列表", extensions);
    for (std::size_t at = 0; at < extensions.size(); ++at) {
      const json& ext = extensions[at];
      if (!ext.is_string()) throw wrong_member(fmt::format("{}[{}]", place, at), "字符串", ext);
      filter.extensions.push_back(ext.get<std::string>());
    }
    out.push_back(std::move(filter));
  }
  return out;
}

// The device list changes only through `device_store_patch`; through this service the page reads it and keeps its
// NetBox settings beside it. A load may name defaults only for those settings, since `save` writes the defaults
// of a missing file.
bool device_list_change(const std::string& op, const json& args) {
  if (op == "set" || op == "delete") return text_arg(args, "key") != kDataSourceKey;
  if (op == "clear" || op == "reset") return true;
  if (op == "load") {
    const json& defaults = field(args, "defaults");
    if (!defaults.is_object()) return false;
    for (const auto& item : defaults.items()) {
      if (item.key() != kDataSourceKey) return true;
    }
  }
  return false;
}

// Replacing the program and ending the running one are an administrator's acts: the update needs the right to manage
// the settings; a restart that or the right to restore a backup, which asks for one. Reading the running version
// needs neither.
constexpr std::string_view kSettingsManage = "settings.manage";
constexpr std::string_view kDataMigrate = "data.migrate";

Result<void> admit_privileged(const std::string& service, const std::string& op) {
  const bool updates = service == "updater" && op != "info";
  if (!updates && service != "process") return {};
  if (!updates) {
    auto session = commercial::current_session();
    if (session && std::ranges::find(session->permissions, kDataMigrate) != session->permissions.end()) return {};
  }
  if (auto allowed = commercial::require_permission(kSettingsManage); !allowed) return std::unexpected(allowed.error());
  return {};
}

}  // namespace

Result<std::string> system_open_target(const std::string& target, const FileAccess& scope, const StoreGate& gate) {
  const auto refused = [&] { return fail(error_kind("open.refused"), {{"target", target}}); };
  if (target.empty()) return refused();
  for (unsigned char c : target) {
    if (c < 0x20 || c == 0x7f) return refused();
  }
  std::string local;
  if (target.front() == '/') {
    local = target;
  } else {
    auto colon = target.find(':');
    if (colon == std::string::npos) return refused();
    std::string scheme = target.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme == "http" || scheme == "https") {
      if (target.compare(colon, 3, "://") != 0 || target.size() <= colon + 3) return refused();
      return target;
    }
    if (scheme == "mailto") return target;
    if (scheme != "file") return refused();
    std::string_view rest(target);
    rest.remove_prefix(colon + 1);
    if (rest.starts_with("//")) {
      rest.remove_prefix(2);
      if (rest.starts_with("localhost/")) rest.remove_prefix(9);
      if (!rest.starts_with("/")) return refused();  // a file on another host
    }
    auto decoded = percent_decode(rest);
    if (!decoded || decoded->empty() || decoded->front() != '/') return refused();
    local = *decoded;
  }
  // A local file opens only when the page may reach it anyway: the data directory or what the operator picked. The
  // other program gets a copy of the file that was decided on and opened, so a link swapped in meanwhile shows it
  // nothing else.
  auto opened = scope.open_file(local, gate);
  if (!opened) return std::unexpected(opened.error());
  auto copy = hand_over_copy(opened->fd.get(), opened->name);
  if (!copy) return std::unexpected(copy.error());
  return "file://" + percent_encode_path(copy->string());
}

namespace {

constexpr std::string_view kCopyFolderPrefix = "kalvenor-open-";

// Removes the copy folders in `base` that this user made more than `kHandOverCopyLife` ago. Only a real folder of ours
// with our name is touched, through descriptors that follow no link: another user's entry, or a link planted in a
// shared /tmp, is left alone.
void remove_stale_copies(const fs::path& base) {
  files::UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return;
  DIR* listing = ::fdopendir(::dup(dir.get()));
  if (listing == nullptr) return;
  // Each stale folder by name, with the folder it was judged on.
  std::vector<std::pair<std::string, struct ::stat>> stale;
  const auto now = ::time(nullptr);
  // A bounded pass: a folder holding more entries than this is not ours to sweep.
  for (std::size_t seen = 0; seen < 100'000; ++seen) {
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    const std::string_view entry_name(entry->d_name);
    if (!entry_name.starts_with(kCopyFolderPrefix)) continue;
    struct ::stat info {};
    if (::fstatat(dir.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
    if (now - info.st_mtime > std::chrono::duration_cast<std::chrono::seconds>(kHandOverCopyLife).count()) {
      stale.emplace_back(entry_name, info);
    }
  }
  ::closedir(listing);
  for (const auto& [folder_name, judged] : stale) {
    files::UniqueFd folder(::openat(dir.get(), folder_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) continue;
    // The folder opened is the one judged: another sweep may have removed that one and someone made another of
    // its name since.
    struct ::stat opened {};
    if (::fstat(folder.get(), &opened) != 0 || opened.st_dev != judged.st_dev || opened.st_ino != judged.st_ino) {
      continue;
    }
    // A copy folder holds the one copied file, or nothing when the copy failed; any other folder is left whole.
    DIR* copies = ::fdopendir(::dup(folder.get()));
    if (copies == nullptr) continue;
    std::vector<std::string> inside;
    for (std::size_t seen = 0; seen < 4; ++seen) {
      const dirent* entry = ::readdir(copies);
      if (entry == nullptr) break;
      if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..")
        inside.emplace_back(entry->d_name);
    }
    ::closedir(copies);
    struct ::stat copy_info {};
    if (inside.size() > 1) continue;
    if (inside.size() == 1) {
      if (::fstatat(folder.get(), inside[0].c_str(), &copy_info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(copy_info.st_mode) || ::unlinkat(folder.get(), inside[0].c_str(), 0) != 0) continue;
    }
    ::unlinkat(dir.get(), folder_name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

Result<fs::path> hand_over_copy(int file, const std::string& name) {
  // The copy is a file written for the other program: its failures are those of a write.
  const auto failed = [&](int error) { return fail(files::io_failure(files::FileAct::Write, name, error)); };
  struct ::stat info {};
  if (::fstat(file, &info) != 0) return failed(errno);
  // A folder of its own for each copy, owner-only, under the user's runtime folder where there is one.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const fs::path base = runtime != nullptr && fs::path(runtime).is_absolute() ? fs::path(runtime) : fs::path("/tmp");
  remove_stale_copies(base);
  std::string folder = (base / fmt::format("{}XXXXXX", kCopyFolderPrefix)).string();
  if (::mkdtemp(folder.data()) == nullptr) return failed(errno);
  const fs::path copy = fs::path(folder) / name;
  files::UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return failed(errno);
  // The bytes the file held when it was opened, and no more: one that keeps growing does not hold the copy up.
  for (off_t offset = 0; offset < info.st_size;) {
    const ssize_t sent =
        ::sendfile(out.get(), file, &offset, static_cast<std::size_t>(std::min<off_t>(info.st_size - offset, 1 << 30)));
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return failed(errno);
    if (sent == 0) break;
  }
  if (auto synced = files::sync_fd(out.get()); !synced) return std::unexpected(synced.error());
  return copy;
}

ShellServices::ShellServices(std::shared_ptr<DesktopPort> desktop) : desktop_(std::move(desktop)) {}

void ShellServices::attach_data_dir(const fs::path& data_dir) {
  // Before anything writes: what an interrupted atomic write left behind is of no use to anyone; what an
  // interrupted rename or removal set aside goes back under its name, or, an old copy of a secret file whose name
  // holds a newer one, goes.
  const fs::path top = (data_dir / "-").parent_path();
  files::put_back_set_aside(data_dir, [&](const fs::path& original) {
    return original.parent_path() == top && files::holds_secrets_at_rest(original.filename().string());
  });
  files::remove_stale_temp_files(data_dir);
  std::lock_guard lock(mutex_);
  stores_ = std::make_shared<StoreFiles>(data_dir);
  files_ = std::make_shared<FileAccess>(data_dir, picked_);
}

void ShellServices::attach_updater(std::shared_ptr<SelfUpdate> updater) {
  std::lock_guard lock(mutex_);
  updater_ = std::move(updater);
}

std::shared_ptr<StoreFiles> ShellServices::stores() const {
  std::lock_guard lock(mutex_);
  return stores_;
}

std::shared_ptr<FileAccess> ShellServices::files() const {
  std::lock_guard lock(mutex_);
  return files_;
}

void ShellServices::call(const std::string& service, const std::string& op, const json& args,
                         const std::string& window_label, Reply reply) {
  try {
    // Signed out, only what the sign-in and first-run screens use answers: their store files (as far as the store
    // policy lets them), the window and the application's version. Files, dialogs, the system opener, the restart
    // and the self-update wait for a session.
    if (service != "store" && service != "window" && service != "app") {
      if (auto signed_in = commercial::require_signed_in(); !signed_in) {
        return reply(std::unexpected(std::move(signed_in.error())));
      }
    }
    if (auto allowed = admit_privileged(service, op); !allowed)
      return reply(std::unexpected(std::move(allowed.error())));
    if (service == "dialog") return dialog(op, args, reply);
    if (service == "updater") return updater(op, args, reply);
    Answer result;
    if (service == "store") {
      result = store(op, args);
    } else if (service == "fs") {
      result = file(op, args);
    } else if (service == "window") {
      result = window(op, args, window_label);
    } else if (service == "opener") {
      result = opener(op, args);
    } else if (service == "app") {
      result = app(op);
    } else if (service == "process" && op == "restart") {
      result = answer(desktop_->restart_process());
    } else {
      result = unknown(service, op);
    }
    reply(std::move(result));
  } catch (const BadArgument& bad) {
    ErrorParams params = {{"command", service + "." + op}, {"key", bad.key}};
    params.insert(params.end(), bad.params.begin(), bad.params.end());
    reply(fail(*bad.kind, std::move(params)));
  } catch (...) {
    reply(std::unexpected(current_exception_fault(service + "." + op)));
  }
}

Answer ShellServices::store(const std::string& op, const json& args) {
  auto stores = this->stores();
  if (!stores) return fail(error_kind("appNotReady"));
  const std::string name = text_arg(args, "path");
  const bool keyed = op == "get" || op == "has" || op == "set" || op == "delete";
  const std::string key = keyed ? text_arg(args, "key") : std::string();
  auto path = stores->path_of(name);
  if (!path) return std::unexpected(std::move(path.error()));
  if (path->filename() == kDeviceListFile && device_list_change(op, args)) {
    return fail(kDeviceListWriteRefused);
  }
  // Every call is judged by the session it began with: what it may read, what it is shown, what it may change.
  const auto caller = store_policy::Caller::current();
  const std::string file = path->filename().string();
  const auto refused = [](const Result<void>& allowed) { return std::unexpected(allowed.error()); };
  // Signed out, only the files the sign-in screens read are opened at all.
  const auto file_open = [&]() -> Result<void> {
    if (caller.signed_in()) return {};
    for (const auto& allowed : store_policy::signed_out_readable()) {
      if (allowed.file == file) return {};
    }
    return store_policy::refuse(caller, store_policy::file_write_permission(file));
  };
  if (op == "load") {
    const json& defaults = field(args, "defaults");
    // Defaults become the file's content (a save of a missing file, a reset): a write of the whole file.
    if (defaults.is_object() && !defaults.empty()) {
      if (auto allowed = store_policy::require(caller, store_policy::file_write_permission(file)); !allowed) {
        return refused(allowed);
      }
      if (auto allowed = store_policy::admit_whole_value(file, json(), defaults); !allowed) return refused(allowed);
    } else if (auto open = file_open(); !open) {
      return refused(open);
    }
    return answer(stores->load(name, defaults.is_null() ? json::object() : defaults));
  }
  if (op == "get" || op == "has") {
    if (auto allowed = store_policy::may_read(caller, file, key); !allowed) return refused(allowed);
    if (op == "has") return answer(stores->has(name, key));
    const auto shown = [&](const json& stored) { return store_policy::view(caller, file, key, stored); };
    // A view shared by many callers (the device list) is answered as the text kept of it.
    if (auto view = store_policy::shared_view(caller, file, key)) {
      auto text = stores->get_text(name, key, *view, shown);
      if (!text) return std::unexpected(std::move(text.error()));
      return prepared_json(**text);
    }
    auto value = stores->get(name, key, shown);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::move(*value);
  }
  if (op == "set" || op == "delete") {
    const std::optional<json> written = op == "set" ? std::optional<json>(field(args, "value")) : std::nullopt;
    auto done = stores->rewrite(
        name, key, [&](const json& current) { return store_policy::admit_write(caller, file, key, current, written); });
    if (!done) return std::unexpected(std::move(done.error()));
    if (op == "set") return json(nullptr);
    return json(*done);
  }
  if (op == "clear" || op == "reset") {
    if (auto allowed = store_policy::require(caller, store_policy::file_write_permission(file)); !allowed) {
      return refused(allowed);
    }
    return answer(op == "clear" ? stores->clear(name) : stores->reset(name));
  }
  if (op == "save") {
    if (auto open = file_open(); !open) return refused(open);
    return answer(stores->save(name));
  }
  if (op != "keys" && op != "values" && op != "entries" && op != "length") return unknown("store", op);
  if (!caller.signed_in()) return refused(commercial::require_signed_in());
  if (op == "keys") return answer(stores->keys(name));
  if (op == "length") return answer(stores->length(name));
  auto entries = stores->entries(name);
  if (!entries) return std::unexpected(std::move(entries.error()));
  // What the caller may not read is left out; what it may read is shown as `get` shows it.
  json out = json::array();
  for (const auto& entry : *entries) {
    const std::string entry_key = entry[0].get<std::string>();
    if (!store_policy::readable(caller, file, entry_key)) continue;
    json shown = store_policy::view(caller, file, entry_key, entry[1]);
    out.push_back(op == "values" ? std::move(shown) : json::array({entry_key, std::move(shown)}));
  }
  return out;
}

StoreGate ShellServices::file_gate() const {
  // Judged by the session the call began with, on the store file each path was resolved to.
  return [caller = store_policy::Caller::current()](StoreUse use, std::string_view file) -> Result<void> {
    if (use == StoreUse::Read) return store_policy::may_read_whole(caller, file);
    return store_policy::require(caller, store_policy::file_write_permission(file));
  };
}

Answer ShellServices::file(const std::string& op, const json& args) {
  auto files = this->files();
  if (!files) return fail(error_kind("appNotReady"));
  const StoreGate gate = file_gate();
  if (op == "read_text_file") return answer(files->read_file(text_arg(args, "path"), gate));
  if (op == "read_file") {
    auto bytes = files->read_file(text_arg(args, "path"), gate);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return json(encoding::base64_encode(*bytes));
  }
  if (op == "write_text_file") {
    return answer(
        files->write_file(text_arg(args, "path"), text_arg(args, "contents"), flag_arg(args, "append"), gate));
  }
  if (op == "write_file") {
    auto bytes = encoding::base64_decode(text_arg(args, "data"));
    if (!bytes)
      throw BadArgument{"data", &error_kind("argument.wrongType"), {{"required", "Base64 文本"}, {"given", "字符串"}}};
    std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    return answer(files->write_file(text_arg(args, "path"), view, flag_arg(args, "append"), gate));
  }
  if (op == "exists") return answer(files->exists(text_arg(args, "path")));
  if (op == "mkdir") return answer(files->mkdir(text_arg(args, "path"), flag_arg(args, "recursive"), gate));
  if (op == "read_dir") return answer(files->read_dir(text_arg(args, "path")));
  if (op == "remove") return answer(files->remove(text_arg(args, "path"), flag_arg(args, "recursive"), gate));
  if (op == "rename") return answer(files->rename(text_arg(args, "from"), text_arg(args, "to"), gate));
  if (op == "copy_file") return answer(files->copy_file(text_arg(args, "from"), text_arg(args, "to"), gate));
  if (op == "stat") return answer(files->stat(text_arg(args, "path")));
  if (op == "size") {
    auto info = files->stat(text_arg(args, "path"));
    if (!info) return std::unexpected(std::move(info.error()));
    return (*info)["size"];
  }
  if (op == "truncate") {
    const json& length = field(args, "length");
    if (!length.is_null() && !length.is_number_unsigned()) throw wrong_form("length", "非负整数", length);
    return answer(files->truncate(text_arg(args, "path"), length.is_null() ? 0 : length.get<std::uint64_t>(), gate));
  }
  return unknown("fs", op);
}

Answer ShellServices::window(const std::string& op, const json& args, const std::string& label) {
  DesktopPort& w = *desktop_;
  if (op == "show") return answer(w.show(label));
  if (op == "hide") return answer(w.hide(label));
  if (op == "minimize") return answer(w.minimize(label));
  if (op == "unminimize") return answer(w.unminimize(label));
  if (op == "set_focus") return answer(w.set_focus(label));
  if (op == "is_minimized") return answer(w.is_minimized(label));
  if (op == "is_visible") return answer(w.is_visible(label));
  if (op == "is_focused") return answer(w.is_focused(label));
  if (op == "title") return answer(w.title(label));
  if (op == "set_title") return answer(w.set_title(label, text_arg(args, "title")));
  if (op == "theme") return answer(w.theme(label));
  if (op == "set_theme") {
    std::string theme = optional_text(args, "theme");
    if (!theme.empty() && theme != "light" && theme != "dark") throw not_one_of("theme", "light、dark、\"\"");
    return answer(w.set_theme(label, theme.empty() ? std::nullopt : std::optional(theme)));
  }
  if (op == "inner_size") return answer(w.inner_size(label));
  if (op == "set_close_intercept") return answer(w.set_close_intercept(label, flag_arg(args, "enabled")));
  if (op == "confirm_close") return answer(w.confirm_close(label));
  return unknown("window", op);
}

Answer ShellServices::opener(const std::string& op, const json& args) {
  auto files = this->files();
  if (!files) return fail(error_kind("appNotReady"));
  std::string target;
  if (op == "open_url") {
    target = text_arg(args, "url");
  } else if (op == "open_path") {
    target = text_arg(args, "path");
    if (target.empty() || target.front() != '/') return fail(error_kind("open.refused"), {{"target", target}});
  } else {
    return unknown("opener", op);
  }
  auto uri = system_open_target(target, *files, file_gate());
  if (!uri) return std::unexpected(std::move(uri.error()));
  return answer(desktop_->open_uri(*uri));
}

Answer ShellServices::app(const std::string& op) {
  if (op != "info") return unknown("app", op);
  return json{{"name", kDisplayName},
              {"version", kVersion},
              {"identifier", kIdentifier},
              {"bundleType", "deb"},
              {"shellVersion", desktop_->shell_version()}};
}

void ShellServices::updater(const std::string& op, const json& args, const Reply& reply) {
  std::shared_ptr<SelfUpdate> updater;
  {
    std::lock_guard lock(mutex_);
    updater = updater_;
  }
  if (!updater) return reply(fail(error_kind("appNotReady")));
  if (op == "info") {
    return reply(
        json{{"endpoint", updater->settings().endpoint}, {"currentVersion", updater->settings().current_version}});
  }
  if (op == "release") {
    updater->release(id_arg(args, "rid"));
    return reply(json(nullptr));
  }
  // Fetching and installing take seconds to minutes: on the pool, never on the thread that delivers calls.
  std::function<Answer()> job;
  if (op == "check") {
    job = [updater] { return answer(updater->check()); };
  } else if (op == "download") {
    job = [updater, rid = id_arg(args, "rid")] { return answer(updater->download(rid)); };
  } else if (op == "install") {
    job = [updater, rid = id_arg(args, "rid")] { return answer(updater->install(rid)); };
  } else {
    return reply(unknown("updater", op));
  }
  Runtime::instance().post_blocking(BlockingFamily::Http, [job = std::move(job), reply] { reply(job()); });
}

void ShellServices::dialog(const std::string& op, const json& args, const Reply& reply) {
  auto files = this->files();
  if (!files) return reply(fail(error_kind("appNotReady")));
  DialogRequest request;
  request.kind = op;
  request.title = optional_text(args, "title");
  request.language = optional_text(args, "language", "zh-CN");
  if (request.language != "zh-CN" && request.language != "en-US") {
    throw not_one_of("language", "zh-CN、en-US");
  }
  if (op == "message") {
    request.message = text_arg(args, "message");
    request.level = optional_text(args, "kind", "info");
    request.buttons = optional_text(args, "buttons", "ok");
    if (request.level != "info" && request.level != "warning" && request.level != "error") {
      throw not_one_of("kind", "info、warning、error");
    }
    if (request.buttons != "ok" && request.buttons != "okCancel" && request.buttons != "yesNo") {
      throw not_one_of("buttons", "ok、okCancel、yesNo");
    }
  } else if (op == "open" || op == "save") {
    request.default_path = optional_text(args, "defaultPath");
    request.filters = filters_arg(args);
    if (op == "open") {
      request.directory = flag_arg(args, "directory");
      request.multiple = flag_arg(args, "multiple");
    }
  } else {
    return reply(unknown("dialog", op));
  }
  // What the operator picks becomes reachable through "fs" for the rest of this run.
  const bool directory = request.directory;
  desktop_->run_dialog(std::move(request), [files, directory, reply](Result<json> picked) {
    if (!picked) return reply(std::unexpected(std::move(picked.error())));
    json chosen = picked.value_or(json());
    const auto grant = [&](const json& path) {
      if (!path.is_string()) return;
      if (directory) {
        files->allow_directory(path.get<std::string>());
      } else {
        files->allow_file(path.get<std::string>());
      }
    };
    if (chosen.is_array()) {
      for (const auto& path : chosen) grant(path);
    } else {
      grant(chosen);
    }
    reply(std::move(chosen));
  });
}

}  // namespace kalvenor::shell
