#include "shell/file_access.hpp"

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace kalvenor::shell {
namespace {

namespace fs = std::filesystem;

struct Scope {
  test::TempDir root;
  fs::path data = root.path() / "data";
  fs::path outside = root.path() / "outside";
  Scope() {
    fs::create_directories(data);
    fs::create_directories(outside);
    files::write_file_atomic(outside / "secret.txt", "secret").value();
  }
};

TEST(FileAccess, ReachesOnlyThePagesStoreFilesAndWhatWasPicked) {
  Scope s;
  fs::create_symlink(s.outside, s.data / "link-out");
  FileAccess access(s.data);
  struct Case {
    std::string path;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"devices.json", true},  // relative: below the data directory
      {(s.data / "topology.json").string(), true},
      {(s.data / "sub" / ".." / "app-settings.json").string(), true},
      {"notes.txt", false},  // anything else there is the core's
      {(s.data / "sub" / "devices.json").string(), false},
      {s.data.string(), false},
      {"../outside/secret.txt", false},
      {(s.data / ".." / "outside" / "secret.txt").string(), false},
      {(s.outside / "secret.txt").string(), false},
      {"link-out/secret.txt", false},  // a link inside may not lead out
      {"/etc/passwd", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto resolved = access.resolve(c.path);
    EXPECT_EQ(static_cast<bool>(resolved), c.allowed) << c.path;
    if (!c.allowed && !c.path.empty()) {
      EXPECT_EQ(resolved.error().message, "不允许访问该路径: " + c.path);
    }
  }
  EXPECT_FALSE(access.read_file((s.outside / "secret.txt").string()));

  // Picked in a dialog: that file, or that folder with everything below it.
  access.allow_file(s.outside / "secret.txt");
  EXPECT_EQ(*access.read_file((s.outside / "secret.txt").string()), "secret");
  EXPECT_FALSE(access.write_file((s.outside / "other.txt").string(), "x", false));
  access.allow_directory(s.outside);
  EXPECT_TRUE(access.write_file((s.outside / "deeper" / ".." / "other.txt").string(), "x", false));
  EXPECT_FALSE(access.resolve(s.root.path().string()));
}

TEST(FileAccess, FileOperations) {
  Scope s;
  FileAccess access(s.data);
  access.allow_directory(s.outside);
  ASSERT_FALSE(access.mkdir("exports", true));  // relative: in the data directory, which has no folder of the page
  const std::string picked = s.outside.string();
  ASSERT_TRUE(access.mkdir(picked + "/exports/2026", true));
  const std::string a = picked + "/exports/2026/a.csv";
  ASSERT_TRUE(access.write_file(a, "a,b\n", false));
  ASSERT_TRUE(access.write_file(a, "1,2\n", true));
  EXPECT_EQ(*access.read_file(a), "a,b\n1,2\n");
  auto info = access.stat(a);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["size"], 8);
  EXPECT_EQ((*info)["isFile"], true);
  ASSERT_TRUE(access.copy_file(a, picked + "/exports/b.csv"));
  ASSERT_TRUE(access.rename(picked + "/exports/b.csv", picked + "/exports/c.csv"));
  ASSERT_TRUE(access.truncate(picked + "/exports/c.csv", 3));
  EXPECT_EQ(*access.read_file(picked + "/exports/c.csv"), "a,b");
  auto listing = access.read_dir(picked + "/exports");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->size(), 2u);
  EXPECT_TRUE(*access.exists(picked + "/exports/c.csv"));
  EXPECT_FALSE(access.remove(picked + "/exports", false));  // not empty
  ASSERT_TRUE(access.remove(picked + "/exports", true));
  EXPECT_FALSE(*access.exists(picked + "/exports"));
  EXPECT_FALSE(access.mkdir(picked + "/x/y", false));
  // The page's own store file: written, read, copied out and removed.
  ASSERT_TRUE(access.write_file("topology.json", "{}", false));
  ASSERT_TRUE(access.copy_file("topology.json", picked + "/topology-copy.json"));
  EXPECT_EQ(*access.read_file(picked + "/topology-copy.json"), "{}");
  ASSERT_TRUE(access.remove("topology.json", false));
  EXPECT_FALSE(access.remove(s.data.string(), true));
  EXPECT_TRUE(fs::exists(s.data));
}

}  // namespace
}  // namespace kalvenor::shell
