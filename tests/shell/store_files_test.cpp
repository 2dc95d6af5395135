#include "shell/store_files.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <tuple>

#include "platform/error_kinds.hpp"
#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace kalvenor::shell {
namespace {

namespace fs = std::filesystem;

json file_json(const fs::path& path) { return json::parse(*files::read_file(path)); }

TEST(StoreFiles, EveryOperationWorksOnTheFileAndSurvivesANewInstance) {
  test::TempDir dir;
  StoreFiles stores(dir.path());
  ASSERT_TRUE(stores.load("app-settings.json", json{{"theme", "light"}}));
  // A missing file holds the defaults.
  EXPECT_EQ(*stores.get("app-settings.json", "theme"), "light");
  EXPECT_FALSE(fs::exists(dir.path() / "app-settings.json"));

  ASSERT_TRUE(stores.set("app-settings.json", "appSettings", json{{"language", "en-US"}}));
  ASSERT_TRUE(stores.set("app-settings.json", "count", 3));
  EXPECT_EQ(file_json(dir.path() / "app-settings.json"),
            (json{{"theme", "light"}, {"appSettings", {{"language", "en-US"}}}, {"count", 3}}));
  EXPECT_TRUE(*stores.has("app-settings.json", "count"));
  EXPECT_FALSE(*stores.has("app-settings.json", "missing"));
  EXPECT_EQ(*stores.get("app-settings.json", "missing"), nullptr);
  EXPECT_EQ(*stores.length("app-settings.json"), 3u);
  EXPECT_EQ(*stores.keys("app-settings.json"), (json{"appSettings", "count", "theme"}));
  EXPECT_EQ(*stores.values("app-settings.json"), (json{{{"language", "en-US"}}, 3, "light"}));
  EXPECT_EQ(*stores.entries("app-settings.json"),
            json::parse(R"([["appSettings", {"language": "en-US"}], ["count", 3], ["theme", "light"]])"));
  EXPECT_TRUE(*stores.remove("app-settings.json", "count"));
  EXPECT_FALSE(*stores.remove("app-settings.json", "count"));

  // Another instance (the next start) reads what was written; the file is private to the user.
  StoreFiles next(dir.path());
  EXPECT_EQ(*next.get("app-settings.json", "appSettings"), (json{{"language", "en-US"}}));
  struct stat info {};
  ASSERT_EQ(::stat((dir.path() / "app-settings.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ASSERT_TRUE(stores.reset("app-settings.json"));
  EXPECT_EQ(file_json(dir.path() / "app-settings.json"), (json{{"theme", "light"}}));
  ASSERT_TRUE(stores.clear("app-settings.json"));
  EXPECT_EQ(file_json(dir.path() / "app-settings.json"), json::object());
  ASSERT_TRUE(stores.save("devices.json"));
  EXPECT_EQ(file_json(dir.path() / "devices.json"), json::object());
}

TEST(StoreFiles, SeesChangesOtherWritersMadeToTheFile) {
  test::TempDir dir;
  StoreFiles stores(dir.path());
  ASSERT_TRUE(stores.set("enterprise-mode.json", "a", 1));
  // The master service or a backup restore rewrites the file behind the store's back.
  ASSERT_TRUE(files::write_file_atomic(dir.path() / "enterprise-mode.json", R"({"a": 1, "b": 2})"));
  ASSERT_TRUE(stores.set("enterprise-mode.json", "c", 3));
  EXPECT_EQ(file_json(dir.path() / "enterprise-mode.json"), (json{{"a", 1}, {"b", 2}, {"c", 3}}));

  // The store holds what it read or wrote, and trusts it only while the file is the same: a replacement of the
  // same length, a rewrite in place and a removal are all seen by the next read.
  const fs::path file = dir.path() / "enterprise-mode.json";
  ASSERT_EQ(*stores.get("enterprise-mode.json", "c"), 3);
  ASSERT_TRUE(files::write_file_atomic(file, R"({"a":1,"b":2,"c":4})"));
  EXPECT_EQ(*stores.get("enterprise-mode.json", "c"), 4);
  {
    std::ofstream in_place(file, std::ios::binary | std::ios::trunc);
    in_place << R"({"a":1,"b":2,"c":55})";
  }
  EXPECT_EQ(*stores.get("enterprise-mode.json", "c"), 55);
  fs::remove(file);
  EXPECT_EQ(*stores.get("enterprise-mode.json", "c"), nullptr);
  EXPECT_EQ(*stores.length("enterprise-mode.json"), 0u);
}

// The kept text of a view is the text of the value as it is now: a change through the store, a file rewritten behind
// its back, a missing file; and each view has its own.
TEST(StoreFiles, AKeptTextFollowsTheValue) {
  test::TempDir dir;
  StoreFiles stores(dir.path());
  const auto whole = [](const json& value) { return value; };
  const auto names = [](const json& value) {
    json out = json::array();
    for (const auto& record : value) out.push_back(record.value("name", ""));
    return out;
  };
  const auto text = [&](const std::string& view, const std::function<json(const json&)>& shown) {
    auto kept = stores.get_text("devices.json", "devices", view, shown);
    return kept ? **kept : "error: " + kept.error().message;
  };
  ASSERT_TRUE(stores.load("devices.json", json{{"devices", json::array({{{"name", "default"}}})}}));
  EXPECT_EQ(text("names", names), R"(["default"])");

  ASSERT_TRUE(stores.set("devices.json", "devices", json::array({{{"name", "a"}, {"ip", "10.0.0.1"}}})));
  EXPECT_EQ(text("whole", whole), R"([{"ip":"10.0.0.1","name":"a"}])");
  EXPECT_EQ(text("names", names), R"(["a"])");
  ASSERT_TRUE(stores.patch("devices.json", "devices",
                           json::array({{{"op", "add"}, {"path", "/-"}, {"value", {{"name", "b\"\n"}}}}})));
  EXPECT_EQ(text("whole", whole), R"([{"ip":"10.0.0.1","name":"a"},{"name":"b\"\n"}])");
  EXPECT_EQ(text("names", names), R"(["a","b\"\n"])");

  ASSERT_TRUE(files::write_file_atomic(dir.path() / "devices.json", R"({"devices": [{"name": "restored"}]})"));
  EXPECT_EQ(text("names", names), R"(["restored"])");
  ASSERT_TRUE(stores.set("devices.json", "other", 1));
  EXPECT_EQ(text("whole", whole), R"([{"name":"restored"}])");
  ASSERT_TRUE(stores.remove("devices.json", "devices"));
  EXPECT_EQ(text("whole", whole), "null");
  fs::remove(dir.path() / "devices.json");
  EXPECT_EQ(text("names", names), R"(["default"])");
}

TEST(StoreFiles, APatchChangesPartOfAValueAllOrNothing) {
  test::TempDir dir;
  StoreFiles stores(dir.path());
  const fs::path file = dir.path() / "devices.json";
  ASSERT_TRUE(stores.set("devices.json", "devices", json{{"devices", {{{"id", "a"}}}}, {"lastSync", "t1"}}));
  const auto applied = stores.patch("devices.json", "devices", json::parse(R"([
      {"op": "test", "path": "/lastSync", "value": "t1"},
      {"op": "add", "path": "/devices/-", "value": {"id": "b"}},
      {"op": "replace", "path": "/devices/0", "value": {"id": "a", "name": "renamed"}},
      {"op": "replace", "path": "/lastSync", "value": "t2"}])"));
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_TRUE(*applied);
  const json patched = json::parse(R"({"devices": {"devices": [{"id": "a", "name": "renamed"}, {"id": "b"}],
                                                   "lastSync": "t2"}})");
  EXPECT_EQ(file_json(file), patched);
  EXPECT_EQ(*StoreFiles(dir.path()).get("devices.json", "devices"), patched["devices"]);

  // A test that fails after an operation that applied (answered false: the value is another), a path that is not
  // there, a missing key, no array (errors): the file stays as it was, and so does what the store reads.
  const std::string before = *files::read_file(file);
  for (const auto& [operations, key, test_failed] : std::vector<std::tuple<std::string, std::string, bool>>{
           {R"([{"op": "add", "path": "/devices/-", "value": {"id": "c"}},
               {"op": "test", "path": "/lastSync", "value": "t1"}])",
            "devices", true},
           {R"([{"op": "replace", "path": "/devices/5", "value": {"id": "c"}}])", "devices", false},
           {R"([{"op": "add", "path": "/x", "value": 1}])", "missing", false},
           {R"({"op": "add", "path": "/x", "value": 1})", "devices", false}}) {
    const auto patched_again = stores.patch("devices.json", key, json::parse(operations));
    EXPECT_EQ(patched_again.has_value(), test_failed) << operations;
    EXPECT_FALSE(patched_again.value_or(false)) << operations;
    EXPECT_EQ(*files::read_file(file), before) << operations;
    EXPECT_EQ(*stores.get("devices.json", "devices"), patched["devices"]) << operations;
  }
}

// The elements a patch did not touch are written from the texts of the write before: after every change, of any
// kind, the file is byte for byte what serialising the whole object writes.
TEST(StoreFiles, APatchedFileIsWhatTheWholeObjectSerialisesTo) {
  test::TempDir dir;
  StoreFiles stores(dir.path());
  const fs::path file = dir.path() / "devices.json";
  json expected = {{"dataSourceConfig", {{"netbox", {{"url", "u"}}}}},
                   {"devices", {{"devices", json::array()}, {"lastSync", "t0"}}}};
  for (int i = 0; i < 40; ++i)
    expected["devices"]["devices"].push_back({{"id", fmt::format("d{}", i)}, {"name", "sw"}});
  ASSERT_TRUE(stores.set("devices.json", "devices", expected["devices"]));
  ASSERT_TRUE(stores.set("devices.json", "dataSourceConfig", expected["dataSourceConfig"]));
  const auto patch = [&](std::initializer_list<json> list) {
    const json operations = std::vector<json>(list);
    const std::string shown = operations.dump(-1, ' ', false, json::error_handler_t::replace);
    const auto applied = stores.patch("devices.json", "devices", operations);
    ASSERT_TRUE(applied) << shown;
    if (*applied) expected["devices"] = expected["devices"].patch(operations);
    EXPECT_EQ(*files::read_file(file), expected.dump(-1, ' ', false, json::error_handler_t::replace)) << shown;
  };
  const auto op = [](const char* name, const std::string& path, json value = nullptr) {
    json operation = {{"op", name}, {"path", path}};
    if (!value.is_null()) operation["value"] = std::move(value);
    return operation;
  };
  patch({op("test", "/lastSync", "t0"), op("add", "/devices/-", {{"id", "new"}}), op("replace", "/lastSync", "t1")});
  patch({op("replace", "/devices/3", {{"id", "d3"}, {"name", "core"}})});
  patch({op("replace", "/devices/5/name", "edge \xff")});  // invalid UTF-8 is replaced as the whole dump replaces it
  patch({op("remove", "/devices/0"), op("remove", "/devices/10"), op("add", "/devices/2", {{"id", "between"}})});
  patch({op("test", "/lastSync", "stale"), op("remove", "/devices/1")});  // not applied, nothing written
  patch({op("add", "/devices/-", 1), op("remove", "/devices/40")});
  patch({json{{"op", "move"}, {"from", "/devices/1"}, {"path", "/devices/0"}}, op("add", "/devices/-", {{"id", "m"}})});
  patch({op("replace", "/devices", json::array({{{"id", "only"}}}))});
  patch({op("add", "/devices/-", {{"id", "after"}}), op("replace", "/devices/0/id", "first")});
  // Another key set, and the file rewritten behind the store: the next patch still writes the whole object.
  expected["dataSourceConfig"] = json::object();
  ASSERT_TRUE(stores.set("devices.json", "dataSourceConfig", json::object()));
  patch({op("add", "/devices/-", {{"id", "again"}})});
  expected["devices"]["devices"].push_back({{"id", "outside"}});
  ASSERT_TRUE(files::write_file_atomic(file, expected.dump()));
  patch({op("replace", "/devices/1", {{"id", "inside"}})});
}

TEST(StoreFiles, ADamagedFileIsReportedAndLeftUntouched) {
  test::TempDir dir;
  const std::string damaged = R"({"devices": [1, 2)";
  // Text that is no JSON names where it stops (a kind the page recognises inside the store's); JSON of another
  // shape is said as such.
  for (const auto& [content, error] : std::vector<std::pair<std::string, Error>>{
           {damaged,
            make_error(error_kind("store.notJson"), {{"name", "devices.json"}, {"reason", "invalid JSON at byte 18"}})},
           {"[1, 2]", make_error(error_kind("store.notObject"), {{"name", "devices.json"}})}}) {
    ASSERT_TRUE(files::write_file_atomic(dir.path() / "devices.json", content));
    StoreFiles stores(dir.path());
    auto loaded = stores.load("devices.json");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), error);
    EXPECT_FALSE(stores.set("devices.json", "x", 1));
    EXPECT_FALSE(stores.clear("devices.json"));
    EXPECT_EQ(*files::read_file(dir.path() / "devices.json"), content);
  }
}

// A save the disk itself fails is said as that, not as a failure of the one store file that met it.
TEST(StoreFiles, ASaveOnAFailingDiskSaysTheDiskFailed) {
  test::TempDir dir;
  StoreFiles stores(dir.path());
  files::fail_syncs([](const fs::path&) { return true; });
  auto saved = stores.set("devices.json", "k", 1);
  files::fail_syncs(nullptr);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), make_error(error_kind("diskFailed"), {}));
}

TEST(StoreFiles, NamesStayInsideTheDataDirectory) {
  test::TempDir dir;
  StoreFiles stores(dir.path() / "data");
  for (const std::string& name : std::vector<std::string>{"", "../outside.json", "/etc/passwd", "a/../../b.json",
                                                          "./x.json", "dir/", "a\\..\\b.json"}) {
    auto result = stores.set(name, "k", 1);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error(), make_error(error_kind("store.badName"), {{"name", name}}));
  }
  EXPECT_FALSE(fs::exists(dir.path() / "outside.json"));

  // Only the page's own store files, judged by where a name really leads.
  const fs::path data = dir.path() / "data";
  const fs::path outside = dir.path() / "etc";
  fs::create_directories(outside);
  fs::create_directories(data / "topology");
  ASSERT_TRUE(files::write_file_atomic(outside / "hosts.json", R"({"a": 1})"));
  ASSERT_TRUE(files::write_file_atomic(data / "ipam_sources.json", R"({"a": 1})"));
  fs::create_directory_symlink(outside, data / "etclink");
  fs::create_symlink(outside / "hosts.json", data / "devices.json");
  fs::create_symlink(data / "ipam_sources.json", data / "topology.json");
  for (const std::string name : {"etclink/x.json", "etclink/hosts.json", "devices.json", "topology.json",
                                 "topology/layers.json", "ipam_sources.json", "notes.json"}) {
    for (const auto& result : {stores.set(name, "k", 1), stores.clear(name), stores.load(name)}) {
      ASSERT_FALSE(result) << name;
      EXPECT_EQ(result.error(), make_error(error_kind("store.refused"), {{"name", name}}));
    }
    EXPECT_FALSE(stores.get(name, "a")) << name;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  EXPECT_EQ(*files::read_file(outside / "hosts.json"), R"({"a": 1})");
  EXPECT_EQ(*files::read_file(data / "ipam_sources.json"), R"({"a": 1})");
  EXPECT_FALSE(fs::exists(data / "topology" / "layers.json"));
  ASSERT_TRUE(stores.set("model-config.json", "j", 2));
  EXPECT_EQ(file_json(data / "model-config.json"), (json{{"j", 2}}));
}

}  // namespace
}  // namespace kalvenor::shell
