#include "shell/shell_services.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <map>

#include "commercial/commercial.hpp"
#include "platform/error_kinds.hpp"
#include "platform/files.hpp"
#include "shell/app_identity.hpp"
#include "shell/headless_desktop.hpp"
#include "shell/ui_assets.hpp"
#include "shell/window_commands.hpp"
#include "support/core_errors.hpp"
#include "support/entry_swapper.hpp"
#include "support/temp_dir.hpp"

namespace kalvenor::shell {
namespace {

namespace fs = std::filesystem;

class RecordingSink : public EventSink {
 public:
  void emit_all(const std::string& event, const json& payload) override { emit_to("*", event, payload); }
  void emit_to(const std::string& window, const std::string& event, const json& payload) override {
    std::lock_guard lock(mutex);
    events.push_back(json{{"window", window}, {"event", event}, {"payload", payload}});
  }
  std::mutex mutex;
  std::vector<json> events;
};

struct Fixture {
  test::TempDir root;
  fs::path data = root.path() / "data";
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<HeadlessDesktop> desktop = std::make_shared<HeadlessDesktop>(sink);
  ShellServices services{desktop};

  // The page's services answer a signed-in user; these tests are about reach, so an administrator is signed in
  // (store_gate_test.cpp is about who is).
  Fixture() {
    fs::create_directories(data);
    services.attach_data_dir(data);
    commercial::set_current_session(commercial::build_session("user-admin", "admin", "admin", commercial::kAdminRoleId,
                                                              "admin", commercial::all_permissions()));
  }
  ~Fixture() { commercial::clear_current_session(); }

  std::future<Answer> start(const std::string& service, const std::string& op, json args = json::object()) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    services.call(service, op, args, kMainWindowLabel, [promise](Answer a) { promise->set_value(std::move(a)); });
    return future;
  }
  Answer call(const std::string& service, const std::string& op, json args = json::object()) {
    return start(service, op, std::move(args)).get();
  }
  // The operator picks a folder in a dialog: it becomes reachable with everything below it.
  void pick_directory(const fs::path& dir) {
    auto picked = start("dialog", "open", {{"directory", true}});
    answer_dialog(dir.string());
    EXPECT_EQ(picked.get(), Answer(json(dir.string())));
  }
  // The operator answers the one waiting dialog.
  json answer_dialog(json value) {
    json pending = desktop->pending_dialogs();
    EXPECT_EQ(pending.size(), 1u);
    if (pending.empty()) return nullptr;
    EXPECT_TRUE(desktop->answer_dialog(pending[0]["id"].get<std::uint64_t>(), std::move(value)));
    return pending[0];
  }
};

// The page reaches only its own store files in the data directory: every file of the core (each SQLite store with
// its journals, the vault and its keys, the enterprise key and binding, the IPAM source settings, the SSH host
// keys, restore, update and migration files, and any file the core adds later) is out of reach whatever name,
// link or pick leads there, through either service, and what those files hold stays as it was.
TEST(ShellServices, NothingOfTheCoreIsWithinReach) {
  Fixture f;
  const fs::path keys = f.data / ".credential-keys";
  fs::create_directories(keys);
  fs::create_directories(f.data / "sub");
  std::map<fs::path, std::string> own = {
      {keys / "inst-1.key", "{\"k\":\"KEY-BYTES\"}"},
      {f.data / ".credentials-devices.migration.json", "{\"state\":\"published\"}"},
      {f.data / "enterprise-master-key.pem", "-----BEGIN PRIVATE KEY-----"},
      {f.data / "enterprise-child.json", "{\"nodeSecret\":\"s\"}"},
      {f.data / "ipam_sources.json", "{\"netbox\":{\"token\":\"t\"}}"},
      {f.data / "known_hosts", "[127.0.0.1]:22 ssh-ed25519 AAAA"},
      {f.data / "kalvenor-update-target", "ELF"},
      {f.data / ".restore-journal.json", "{\"step\":1}"},
      {f.data / "a-file-the-core-adds-later.json", "{\"k\":1}"},
      {f.data / "sub" / "devices.json", "{}"},
  };
  for (const char* store : {"commercial.db", "memory.db", "ipam.db", "knowledge.db", "credentials.vault.sqlite3"}) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) own[f.data / (std::string(store) + suffix)] = "SQLite";
  }
  for (const auto& [path, content] : own) ASSERT_TRUE(files::write_file_atomic(path, content));
  ASSERT_TRUE(files::write_file_atomic(f.data / "plain.txt", "plain"));
  fs::create_directory_symlink(keys, f.data / "keys-link");
  // A page store name that is a link onto a core file leads to that file.
  fs::create_symlink(f.data / "commercial.db", f.data / "devices.json");

  std::vector<std::string> names = {
      "keys-link/inst-1.key", ".credential-keys/new.key", "devices.json", ".", "sub", "plain.txt"};
  for (const auto& [path, content] : own) names.push_back(path.lexically_relative(f.data).string());
  const auto refused = [&](const std::string& name) {
    for (const char* op : {"get", "has", "keys", "entries"}) {
      EXPECT_FALSE(f.call("store", op, {{"path", name}, {"key", "k"}})) << op << " " << name;
    }
    EXPECT_FALSE(f.call("store", "load", {{"path", name}})) << name;
    EXPECT_FALSE(f.call("store", "set", {{"path", name}, {"key", "k"}, {"value", 1}})) << name;
    EXPECT_FALSE(f.call("store", "clear", {{"path", name}})) << name;
    EXPECT_FALSE(f.call("store", "save", {{"path", name}})) << name;
    EXPECT_FALSE(f.call("fs", "read_text_file", {{"path", name}})) << name;
    EXPECT_FALSE(f.call("fs", "read_file", {{"path", name}})) << name;
    EXPECT_FALSE(f.call("fs", "read_dir", {{"path", name}})) << name;
    EXPECT_FALSE(f.call("fs", "stat", {{"path", name}})) << name;
    EXPECT_FALSE(f.call("fs", "write_text_file", {{"path", name}, {"contents", "x"}})) << name;
    EXPECT_FALSE(f.call("fs", "write_text_file", {{"path", name}, {"contents", "x"}, {"append", true}})) << name;
    EXPECT_FALSE(f.call("fs", "copy_file", {{"from", name}, {"to", "topology.json"}})) << name;
    EXPECT_FALSE(f.call("fs", "copy_file", {{"from", "app-settings.json"}, {"to", name}})) << name;
    EXPECT_FALSE(f.call("fs", "rename", {{"from", name}, {"to", "topology.json"}})) << name;
    EXPECT_FALSE(f.call("fs", "rename", {{"from", "app-settings.json"}, {"to", name}})) << name;
    EXPECT_FALSE(f.call("fs", "truncate", {{"path", name}})) << name;
    EXPECT_FALSE(f.call("fs", "remove", {{"path", name}})) << name;
    EXPECT_FALSE(f.call("fs", "remove", {{"path", name}, {"recursive", true}})) << name;
    EXPECT_FALSE(f.call("fs", "mkdir", {{"path", name + "/x"}, {"recursive", true}})) << name;
  };
  ASSERT_EQ(f.call("store", "set", {{"path", "app-settings.json"}, {"key", "k"}, {"value", 1}}), Answer(json(nullptr)));
  for (const auto& name : names) refused(name);
  // Absolute spellings, also after the operator picked a folder above the data directory or a core file itself.
  f.pick_directory(f.root.path());
  auto picked = f.start("dialog", "open");
  f.answer_dialog((f.data / "commercial.db").string());
  picked.get();
  for (const auto& name : names) refused((f.data / name).string());
  refused((f.data / "sub" / ".." / "commercial.db").string());
  EXPECT_FALSE(f.call("fs", "remove", {{"path", f.root.path().string()}, {"recursive", true}}));
  EXPECT_FALSE(f.call("fs", "rename", {{"from", f.data.string()}, {"to", (f.root.path() / "moved").string()}}));

  for (const auto& [path, content] : own) EXPECT_EQ(*files::read_file(path), content) << path;
  EXPECT_EQ(std::distance(fs::directory_iterator(keys), fs::directory_iterator()), 1);
  EXPECT_EQ(*files::read_file(f.data / "plain.txt"), "plain");
  EXPECT_FALSE(fs::exists(f.data / "topology.json"));
  // The page's own store files still work through both services, and a picked file outside.
  EXPECT_EQ(f.call("store", "set", {{"path", "model-config.json"}, {"key", "k"}, {"value", 1}}), Answer(json(nullptr)));
  EXPECT_EQ(f.call("fs", "read_text_file", {{"path", "model-config.json"}}), Answer(json(R"({"k":1})")));
  EXPECT_EQ(f.call("fs", "copy_file", {{"from", "model-config.json"}, {"to", (f.root.path() / "copy.json").string()}}),
            Answer(json(nullptr)));
  EXPECT_EQ(f.call("fs", "rename", {{"from", "model-config.json"}, {"to", "topology.json"}}), Answer(json(nullptr)));
  EXPECT_EQ(f.call("fs", "remove", {{"path", "topology.json"}}), Answer(json(nullptr)));
  EXPECT_EQ(*files::read_file(f.root.path() / "copy.json"), R"({"k":1})");
}

// What the page writes in the data directory (its store files) is private to the user.
TEST(ShellServices, WhatThePageCreatesIsOwnerOnly) {
  Fixture f;
  const fs::path outside = f.root.path() / "picked";
  fs::create_directories(outside);
  ASSERT_TRUE(files::write_file_atomic(
      outside / "import.json", "{}",
      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read));
  f.pick_directory(outside);
  ASSERT_TRUE(
      f.call("store", "set", {{"path", "devices.json"}, {"key", "dataSourceConfig"}, {"value", json::object()}}));
  ASSERT_TRUE(f.call("fs", "write_text_file", {{"path", "topology.json"}, {"contents", "{}"}, {"append", true}}));
  ASSERT_TRUE(f.call("fs", "write_text_file", {{"path", "app-settings.json"}, {"contents", "{}"}}));
  ASSERT_TRUE(f.call("fs", "copy_file", {{"from", (outside / "import.json").string()}, {"to", "model-config.json"}}));
  for (const char* name : {"devices.json", "topology.json", "app-settings.json", "model-config.json"}) {
    struct stat info {};
    ASSERT_EQ(::stat((f.data / name).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
  }
  // A document the operator saves outside stays readable by others, as documents are.
  ASSERT_TRUE(f.call("fs", "write_text_file", {{"path", (outside / "report.txt").string()}, {"contents", "x"}}));
  struct stat info {};
  ASSERT_EQ(::stat((outside / "report.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

// Temp files of atomic writes that a crash interrupted are gone once the services attach to the directory;
// nothing else is touched and links are not followed.
TEST(ShellServices, LeftoverTempFilesOfInterruptedWritesAreRemovedAtStart) {
  test::TempDir root;
  const fs::path data = root.path() / "data";
  const fs::path elsewhere = root.path() / "elsewhere";
  fs::create_directories(data / "topology");
  fs::create_directories(elsewhere);
  struct Case {
    fs::path path;
    bool removed;
  };
  const std::vector<Case> cases = {
      {data / ".devices.json.0123456789ab.tmp", true},
      {data / "topology" / ".layers.json.a1b2c3d4e5f6.tmp", true},
      {data / ".credentials.vault.sqlite3.ffffffffffff.tmp", true},
      {data / "notes.tmp", false},
      {data / ".devices.json.tmp", false},
      {data / ".devices.json.0123456789AB.tmp", false},
      {data / ".devices.json.0123456789a.tmp", false},
      {data / "devices.json.0123456789ab.tmp", false},
      {data / ".devices.json.0123456789ab.tmp.bak", false},
      {elsewhere / ".devices.json.0123456789ab.tmp", false},
  };
  for (const auto& c : cases) ASSERT_TRUE(files::write_file_atomic(c.path, "partial"));
  fs::create_directory_symlink(elsewhere, data / "linked");
  fs::create_directories(data / ".x.0123456789ab.tmp");  // a folder of that name is not a temp file

  ShellServices services(std::make_shared<HeadlessDesktop>(std::make_shared<RecordingSink>()));
  services.attach_data_dir(data);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), !c.removed) << c.path;
  EXPECT_TRUE(fs::is_directory(data / ".x.0123456789ab.tmp"));
}

// What a crash left set aside in the data directory: back under a free name; under a taken one, an old copy of a
// store file holding secrets goes (its old secrets with it) and anything else stays.
TEST(ShellServices, EntriesSetAsideByAnInterruptedActGoBackOrGoAtStart) {
  test::TempDir root;
  const fs::path data = root.path() / "data";
  fs::create_directories(data / "topology");
  struct Case {
    fs::path aside;
    fs::path taken_by;  // empty: the name is free
    fs::path after;     // where the aside's content is then, empty: gone
  };
  const std::vector<Case> cases = {
      {data / ".app-settings.json.0123456789ab.aside", {}, data / "app-settings.json"},
      {data / ".model-config.json.0123456789ab.aside", data / "model-config.json", {}},
      {data / ".enterprise-mode.json.0123456789ab.aside", data / "enterprise-mode.json", {}},
      {data / ".topology.json.0123456789ab.aside", data / "topology.json", data / ".topology.json.0123456789ab.aside"},
      {data / "topology" / ".app-settings.json.0123456789ab.aside", data / "topology" / "app-settings.json",
       data / "topology" / ".app-settings.json.0123456789ab.aside"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(files::write_file_atomic(c.aside, "set aside"));
    if (!c.taken_by.empty()) {
      ASSERT_TRUE(files::write_file_atomic(c.taken_by, "newer"));
    }
  }
  ShellServices services(std::make_shared<HeadlessDesktop>(std::make_shared<RecordingSink>()));
  services.attach_data_dir(data / "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.aside.string());
    if (!c.taken_by.empty()) {
      EXPECT_EQ(files::read_file(c.taken_by).value_or("<none>"), "newer");
    }
    if (c.after.empty()) {
      EXPECT_FALSE(fs::exists(c.aside));
    } else {
      EXPECT_EQ(files::read_file(c.after).value_or("<none>"), "set aside");
    }
  }
}

TEST(ShowMainWindow, BringsTheWindowBackThroughTheDispatcherAndFailsWhenItIsGone) {
  Fixture f;
  auto table = std::make_shared<CommandTable>();
  register_shell_commands(*table, f.desktop);
  Dispatcher dispatcher(table, f.sink, nullptr);

  ASSERT_TRUE(f.desktop->hide(kMainWindowLabel));
  ASSERT_TRUE(f.desktop->minimize(kMainWindowLabel));
  EXPECT_EQ(dispatcher.call("show_main_window"), Answer(json(nullptr)));
  EXPECT_EQ(*f.desktop->is_visible(kMainWindowLabel), true);
  EXPECT_EQ(*f.desktop->is_minimized(kMainWindowLabel), false);
  EXPECT_EQ(*f.desktop->is_focused(kMainWindowLabel), true);

  f.desktop->request_close();  // nobody intercepts: the window goes
  EXPECT_EQ(dispatcher.call("show_main_window"), Answer(fail(error_kind("window.mainMissing"))));
}

TEST(WindowService, CloseRequestGoesToThePageWhileItIntercepts) {
  Fixture f;
  ASSERT_EQ(f.call("window", "set_close_intercept", {{"enabled", true}}), Answer(json(nullptr)));
  EXPECT_EQ(f.call("window", "confirm_close"), Answer(fail(error_kind("window.noPendingClose"))));
  f.desktop->request_close();
  ASSERT_EQ(f.sink->events.size(), 1u);
  EXPECT_EQ(f.sink->events[0],
            (json{{"window", "main"}, {"event", kCloseRequestedEvent}, {"payload", json::object()}}));
  // The page hides the window instead of closing it; the tray or the command shows it again.
  ASSERT_TRUE(f.call("window", "hide"));
  EXPECT_EQ(f.call("window", "is_visible"), Answer(false));
  EXPECT_TRUE(f.desktop->exists(kMainWindowLabel));
  // Or it lets the close go ahead.
  ASSERT_EQ(f.call("window", "confirm_close"), Answer(json(nullptr)));
  EXPECT_FALSE(f.desktop->exists(kMainWindowLabel));
}

TEST(DialogService, WhatTheOperatorPicksBecomesReachable) {
  Fixture f;
  const fs::path picked = f.root.path() / "inventory.csv";
  ASSERT_TRUE(files::write_file_atomic(picked, "name,ip\n"));
  EXPECT_FALSE(f.call("fs", "read_text_file", {{"path", picked.string()}}));

  // Cancelled: nothing is granted.
  auto cancelled = f.start("dialog", "open", {{"filters", {{{"name", "CSV"}, {"extensions", {"csv"}}}}}});
  json shown = f.answer_dialog(nullptr);
  EXPECT_EQ(shown["kind"], "open");
  EXPECT_EQ(shown["filters"], (json{{{"name", "CSV"}, {"extensions", {"csv"}}}}));
  EXPECT_EQ(cancelled.get(), Answer(json(nullptr)));
  EXPECT_FALSE(f.call("fs", "read_text_file", {{"path", picked.string()}}));

  auto opened = f.start("dialog", "open", {{"title", "导入"}});
  EXPECT_EQ(f.answer_dialog(picked.string())["language"], "zh-CN");  // the interface's default
  EXPECT_EQ(opened.get(), Answer(json(picked.string())));
  EXPECT_EQ(f.call("fs", "read_text_file", {{"path", picked.string()}}), Answer(json("name,ip\n")));
  EXPECT_EQ(f.call("fs", "size", {{"path", picked.string()}}), Answer(json(8)));

  const fs::path target = f.root.path() / "report.txt";
  auto saved = f.start("dialog", "save",
                       {{"defaultPath", "report.txt"},
                        {"language", "en-US"},
                        {"filters", {{{"name", "TXT"}, {"extensions", {"txt"}}}}}});
  EXPECT_EQ(f.answer_dialog(target.string())["language"], "en-US");
  EXPECT_EQ(saved.get(), Answer(json(target.string())));
  ASSERT_EQ(f.call("fs", "write_text_file", {{"path", target.string()}, {"contents", "巡检报告"}}),
            Answer(json(nullptr)));
  EXPECT_EQ(*files::read_file(target), "巡检报告");

  auto asked = f.start("dialog", "message", {{"message", "确认删除？"}, {"kind", "warning"}, {"buttons", "okCancel"}});
  json message = f.answer_dialog(true);
  EXPECT_EQ(message["level"], "warning");
  EXPECT_EQ(asked.get(), Answer(true));
}

// A call the services cannot take answers a kind of the catalogue: an argument names its key and the operation, an
// operation that is not there names itself.
TEST(ShellServices, ArgumentErrorsNameTheKey) {
  Fixture f;
  const auto unknown = [](std::string service, std::string op) {
    return make_error(error_kind("shell.unknownOperation"), {{"service", std::move(service)}, {"op", std::move(op)}});
  };
  const auto bad = [](const ErrorKind& kind, std::string key, std::string command, ErrorParams more = {}) {
    return test::argument_error(kind, std::move(key), std::move(command), std::move(more));
  };
  const auto wrong = test::wrong_argument;
  const std::vector<std::tuple<std::string, std::string, json, Error>> cases = {
      {"store", "get", {{"path", "a.json"}}, bad(error_kind("argument.missing"), "key", "store.get")},
      {"store", "get", {{"path", "a.json"}, {"key", 3}}, wrong("key", "store.get", "字符串", "数字")},
      {"store", "set", {{"key", "k"}}, bad(error_kind("argument.missing"), "path", "store.set")},
      {"store",
       "load",
       {{"path", "app-settings.json"}, {"defaults", 1}},
       wrong("defaults", "store.load", "JSON 对象", "数字")},
      {"fs",
       "write_file",
       {{"path", "a.bin"}, {"data", "not base64!"}},
       wrong("data", "fs.write_file", "Base64 文本", "字符串")},
      {"window",
       "set_theme",
       {{"theme", "blue"}},
       bad(error_kind("argument.notOneOf"), "theme", "window.set_theme", {{"choices", "light、dark、\"\""}})},
      {"dialog",
       "message",
       {{"message", "x"}, {"buttons", "abort"}},
       bad(error_kind("argument.notOneOf"), "buttons", "dialog.message", {{"choices", "ok、okCancel、yesNo"}})},
      {"dialog",
       "save",
       {{"language", "fr-FR"}},
       bad(error_kind("argument.notOneOf"), "language", "dialog.save", {{"choices", "zh-CN、en-US"}})},
      {"dialog",
       "open",
       {{"filters", {{{"name", "x"}, {"extensions", "txt"}}}}},
       bad(error_kind("argument.memberWrongType"), "filters", "dialog.open",
           {{"required", "列表"}, {"given", "字符串"}, {"member", "[0].extensions"}})},
      {"dialog",
       "open",
       {{"filters", {{{"name", "x"}, {"extensions", {"txt", false}}}}}},
       bad(error_kind("argument.memberWrongType"), "filters", "dialog.open",
           {{"required", "字符串"}, {"given", "布尔值"}, {"member", "[0].extensions[1]"}})},
      // A filter that is no record, or whose name is no text, is named by its place in the list.
      {"dialog",
       "open",
       {{"filters", json::array({{{"name", "x"}, {"extensions", json::array({"txt"})}}, json::array({"txt"})})}},
       bad(error_kind("argument.memberWrongType"), "filters", "dialog.open",
           {{"required", "JSON 对象"}, {"given", "列表"}, {"member", "[1]"}})},
      {"dialog",
       "open",
       {{"filters", json::array({{{"name", 5}, {"extensions", json::array({"txt"})}}})}},
       bad(error_kind("argument.memberWrongType"), "filters", "dialog.open",
           {{"required", "字符串"}, {"given", "数字"}, {"member", "[0].name"}})},
      {"window", "close", json::object(), unknown("window", "close")},
      {"shell", "execute", json::object(), unknown("shell", "execute")},
      {"opener",
       "open_url",
       {{"url", "javascript:alert(1)"}},
       make_error(error_kind("open.refused"), {{"target", "javascript:alert(1)"}})},
  };
  for (const auto& [service, op, args, error] : cases) {
    EXPECT_EQ(f.call(service, op, args), Answer(std::unexpected(error))) << service << "." << op;
  }
  EXPECT_EQ(f.call("app", "info"), Answer(json{{"name", "Kalvenor"},
                                               {"version", "1.2.11"},
                                               {"identifier", "com.kalvenor.desktop"},
                                               {"bundleType", "deb"},
                                               {"shellVersion", "loopback-test-bridge"}}));
}

// A local file goes to the other program as a copy of the file that was checked and opened, in a folder of its own
// that only this user reaches, under its own name (so the system picks the program by it).
// The copies go below the runtime folder the test names, and go with it.
class HandOverFolder {
 public:
  HandOverFolder() { ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1); }
  ~HandOverFolder() { ::unsetenv("XDG_RUNTIME_DIR"); }
  const fs::path& path() const { return dir_.path(); }

 private:
  test::TempDir dir_;
};

std::optional<std::string> copied_content(const std::string& uri, const std::string& name) {
  const std::string prefix = "file://";
  const std::string encoded_name = "/%E6%8A%A5%E5%91%8A%201.txt";
  if (!uri.starts_with(prefix) || !uri.ends_with(name == "报告 1.txt" ? encoded_name : "/" + name)) return std::nullopt;
  const fs::path folder = fs::path(uri.substr(prefix.size())).parent_path();
  struct ::stat info {};
  if (::stat(folder.c_str(), &info) != 0 || (info.st_mode & 0777) != 0700) return std::nullopt;
  auto content = files::read_file(folder / name);
  return content ? std::optional(*content) : std::nullopt;
}

TEST(Opener, OnlyWebLinksMailAndLocalFilesInScope) {
  Fixture f;
  HandOverFolder hand_over;
  ASSERT_TRUE(files::write_file_atomic(f.root.path() / "报告 1.txt", "x"));
  FileAccess scope(f.data);
  scope.allow_file(f.root.path() / "报告 1.txt");
  const std::string data_uri = "file://" + f.root.path().string();
  for (const auto& local : {(f.root.path() / "报告 1.txt").string(), data_uri + "/%E6%8A%A5%E5%91%8A%201.txt"}) {
    auto result = system_open_target(local, scope);
    ASSERT_TRUE(result) << local;
    EXPECT_TRUE(result->starts_with("file://" + hand_over.path().string() + "/kalvenor-open-")) << *result;
    EXPECT_EQ(copied_content(*result, "报告 1.txt"), "x") << *result;
  }
  // A folder has no copy to hand over: it is not opened.
  fs::create_directories(f.root.path() / "folder");
  scope.allow_directory(f.root.path() / "folder");
  EXPECT_FALSE(system_open_target((f.root.path() / "folder").string(), scope));
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://example.com/a?b=c", "https://example.com/a?b=c"},
      {"HTTP://example.com", "HTTP://example.com"},
      {"mailto:noc@example.com", "mailto:noc@example.com"},
      {"javascript:alert(1)", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {(f.data / "commercial.db").string(), std::nullopt},
      {"file://otherhost/share/x", std::nullopt},
      {"smb://server/share", std::nullopt},
      {"https:", std::nullopt},
      {"https://example.com/\nx", std::nullopt},
      {"relative/path", std::nullopt},
  };
  for (const auto& [target, expected] : cases) {
    auto result = system_open_target(target, scope);
    EXPECT_EQ(result ? std::optional(*result) : std::nullopt, expected) << target;
  }
  ASSERT_EQ(f.call("opener", "open_url", {{"url", "https://example.com"}}), Answer(json(nullptr)));
  EXPECT_FALSE(f.call("opener", "open_url", {{"url", "file:///etc/passwd"}}));
  EXPECT_EQ(f.desktop->state()["opened"], (json{"https://example.com"}));
}

// Each open removes this user's copy folders older than their life and nothing else: not a recent copy, not a link
// or file that only bears the name, not what a link leads to.
TEST(Opener, OldCopiesGoWhenTheNextIsMadeAndNothingElse) {
  Fixture f;
  HandOverFolder hand_over;
  const fs::path base = hand_over.path();
  const auto aged = [](const fs::path& path) {
    const timespec old_times[2] = {{::time(nullptr) - 2 * 3600, 0}, {::time(nullptr) - 2 * 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, AT_SYMLINK_NOFOLLOW), 0) << path;
  };
  const auto copy_folder = [&](const std::string& name, bool old) {
    fs::create_directory(base / name);
    ASSERT_TRUE(files::write_file_atomic(base / name / "a.txt", "copy"));
    if (old) aged(base / name);
  };
  copy_folder("kalvenor-open-old111", true);
  copy_folder("kalvenor-open-new222", false);
  fs::create_directories(f.root.path() / "elsewhere");
  ASSERT_TRUE(files::write_file_atomic(f.root.path() / "elsewhere" / "keep.txt", "keep"));
  aged(f.root.path() / "elsewhere");
  fs::create_directory_symlink(f.root.path() / "elsewhere", base / "kalvenor-open-link33");
  aged(base / "kalvenor-open-link33");
  ASSERT_TRUE(files::write_file_atomic(base / "kalvenor-open-file44", "file"));
  aged(base / "kalvenor-open-file44");
  copy_folder("kalvenor-open-deep55", true);
  fs::create_directory(base / "kalvenor-open-deep55" / "inner");
  aged(base / "kalvenor-open-deep55");
  // A copy's one entry that is a link to a file outside, or a second name of one: the link stays, and the file the
  // second name shares keeps its bytes.
  ASSERT_TRUE(files::write_file_atomic(f.root.path() / "elsewhere" / "linked.txt", "linked"));
  fs::create_directory(base / "kalvenor-open-slink6");
  fs::create_symlink(f.root.path() / "elsewhere" / "linked.txt", base / "kalvenor-open-slink6" / "a.txt");
  aged(base / "kalvenor-open-slink6");
  fs::create_directory(base / "kalvenor-open-hlink7");
  fs::create_hard_link(f.root.path() / "elsewhere" / "keep.txt", base / "kalvenor-open-hlink7" / "a.txt");
  aged(base / "kalvenor-open-hlink7");
  // A copy that failed left its folder empty.
  fs::create_directory(base / "kalvenor-open-empty8");
  aged(base / "kalvenor-open-empty8");

  ASSERT_TRUE(files::write_file_atomic(f.root.path() / "r.txt", "x"));
  FileAccess scope(f.data);
  scope.allow_file(f.root.path() / "r.txt");
  auto opened = system_open_target((f.root.path() / "r.txt").string(), scope);
  ASSERT_TRUE(opened);
  EXPECT_EQ(copied_content(*opened, "r.txt"), "x");
  EXPECT_FALSE(fs::exists(fs::symlink_status(base / "kalvenor-open-old111")));
  EXPECT_TRUE(fs::exists(base / "kalvenor-open-new222" / "a.txt"));
  EXPECT_TRUE(fs::is_symlink(base / "kalvenor-open-link33"));
  EXPECT_EQ(files::read_file(f.root.path() / "elsewhere" / "keep.txt"), "keep");
  EXPECT_TRUE(fs::is_regular_file(base / "kalvenor-open-file44"));
  EXPECT_TRUE(fs::exists(base / "kalvenor-open-deep55" / "a.txt")) << "a folder not of a copy's shape stays whole";
  EXPECT_TRUE(fs::is_directory(base / "kalvenor-open-deep55" / "inner"));
  EXPECT_TRUE(fs::is_symlink(base / "kalvenor-open-slink6" / "a.txt"));
  EXPECT_EQ(files::read_file(f.root.path() / "elsewhere" / "linked.txt"), "linked");
  EXPECT_FALSE(fs::exists(fs::symlink_status(base / "kalvenor-open-hlink7")));
  EXPECT_EQ(fs::hard_link_count(f.root.path() / "elsewhere" / "keep.txt"), 1U);
  EXPECT_FALSE(fs::exists(fs::symlink_status(base / "kalvenor-open-empty8")));
}

// A folder below a picked one swapped for a link to a folder outside and back, as fast as it can be, while the page
// opens a file in it with the system, by path and by file: URL: the program started is handed a copy of the file
// that was decided on, never what the link leads to.
TEST(Opener, AFolderSwappedForALinkNeverHandsTheSystemAFileOutside) {
  Fixture f;
  HandOverFolder hand_over;
  const fs::path picked = f.root.path() / "picked";
  fs::create_directories(picked / "sub");
  fs::create_directories(f.root.path() / "core");
  ASSERT_TRUE(files::write_file_atomic(picked / "sub" / "note.txt", "inside"));
  ASSERT_TRUE(files::write_file_atomic(f.root.path() / "core" / "note.txt", "CORE-SECRET"));
  fs::create_directory_symlink(f.root.path() / "core", picked / "swap");
  f.pick_directory(picked);

  test::EntrySwapper swapper(picked / "sub", picked / "swap");
  const std::string path = (picked / "sub" / "note.txt").string();
  long escapes = 0;
  long opened = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (long round = 0; round < 4'000 && std::chrono::steady_clock::now() < until; ++round) {
    const bool by_path = round % 2 == 0;
    const auto answer = by_path ? f.call("opener", "open_path", {{"path", path}})
                                : f.call("opener", "open_url", {{"url", "file://" + path}});
    if (!answer) continue;
    // What the program started would read, wherever the handed address leads (its names need no decoding here).
    const std::string handed = f.desktop->state()["opened"].back().get<std::string>();
    const auto content = files::read_file(handed.substr(std::string("file://").size()));
    if (content && *content == "CORE-SECRET") ++escapes;
    if (content && *content == "inside") ++opened;
  }
  swapper.stop();
  EXPECT_EQ(escapes, 0);
  EXPECT_GT(swapper.swaps(), 100);
  EXPECT_GT(opened, 0);
}

TEST(UiAssets, TheBuiltInterfaceIsEmbeddedWithItsTypes) {
  const EmbeddedAsset* index = find_asset("/");
  ASSERT_NE(index, nullptr);
  EXPECT_STREQ(index->path, "/index.html");
  EXPECT_STREQ(index->mime, "text/html; charset=utf-8");
  auto page = decompress_asset(*index);
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("<div id=\"root\">"), std::string::npos);
  bool has_script = false;
  for (const auto& asset : embedded_assets()) {
    auto content = decompress_asset(asset);
    ASSERT_TRUE(content) << asset.path;
    EXPECT_EQ(content->size(), asset.size);
    if (std::string_view(asset.path).starts_with("/assets/") && std::string_view(asset.path).ends_with(".js")) {
      has_script = true;
      EXPECT_STREQ(asset.mime, "text/javascript; charset=utf-8");
    }
  }
  EXPECT_TRUE(has_script);
  EXPECT_EQ(find_asset("/missing.js"), nullptr);
  EXPECT_EQ(find_asset("/../index.html"), nullptr);
}

}  // namespace
}  // namespace kalvenor::shell
