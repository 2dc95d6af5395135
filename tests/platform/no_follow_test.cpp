// Opening below a held folder without following links, by openat2 and by the step-by-step fallback alike.
#include "platform/no_follow.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace kalvenor::files {
namespace {

namespace fs = std::filesystem;

TEST(NoFollow, BothWaysOpenWhatLiesBelowAndNothingThroughALinkOrAbove) {
  test::TempDir dir;
  const fs::path root = dir.path() / "root";
  fs::create_directories(root / "a" / "b");
  fs::create_directories(dir.path() / "outside");
  write_file_atomic(root / "a" / "b" / "note.txt", "note").value();
  write_file_atomic(dir.path() / "outside" / "secret.txt", "secret").value();
  fs::create_directory_symlink(dir.path() / "outside", root / "a" / "out");
  fs::create_directory_symlink(root / "a" / "b", root / "a" / "in");
  fs::create_symlink(root / "a" / "b" / "note.txt", root / "a" / "note-link.txt");
  UniqueFd held(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(held.get(), 0);

  struct Case {
    const char* relative;
    bool opens;
  };
  const Case cases[] = {
      {"a/b/note.txt", true},          {"./a//b/./note.txt", true},
      {"a/out/secret.txt", false},                                // a link in the middle, leading out
      {"a/in/note.txt", false},                                   // a link in the middle, even one that stays inside
      {"a/note-link.txt", false},                                 // a link at the end
      {"a/../a/b/note.txt", false},                               // ".." is never taken
      {"../root/a/b/note.txt", false}, {"/etc/hostname", false},  // nor an absolute path
      {"a/b/missing.txt", false},
  };
  for (const bool stepwise : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.relative) + (stepwise ? " (stepwise)" : " (openat2)"));
      auto opened = stepwise ? open_beneath_stepwise(held.get(), c.relative, O_RDONLY)
                             : open_beneath(held.get(), c.relative, O_RDONLY);
      ASSERT_EQ(opened.has_value(), c.opens);
      if (opened) {
        EXPECT_EQ(*read_all(opened->get()), "note");
      }
    }
    // Created below, never through a link.
    auto made = stepwise ? open_beneath_stepwise(held.get(), "a/b/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600)
                         : open_beneath(held.get(), "a/b/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(made);
    EXPECT_TRUE(write_all(made->get(), "x"));
    fs::remove(root / "a" / "b" / "new.txt");
    EXPECT_FALSE(stepwise ? open_beneath_stepwise(held.get(), "a/out/new.txt", O_WRONLY | O_CREAT, 0600)
                          : open_beneath(held.get(), "a/out/new.txt", O_WRONLY | O_CREAT, 0600));
  }
  EXPECT_FALSE(fs::exists(dir.path() / "outside" / "new.txt"));

  // Folders made step by step stop at a link.
  ASSERT_TRUE(make_directories_beneath(held.get(), "a/b/c/d", 0700));
  EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "c" / "d"));
  EXPECT_FALSE(make_directories_beneath(held.get(), "a/out/made", 0700));
  EXPECT_FALSE(fs::exists(dir.path() / "outside" / "made"));

  // An absolute path without links opens from "/"; with one it does not.
  EXPECT_TRUE(open_no_links(fs::canonical(root) / "a" / "b" / "note.txt", O_RDONLY));
  EXPECT_FALSE(open_no_links(fs::canonical(root) / "a" / "in" / "note.txt", O_RDONLY));
  auto entry = hold_entry(fs::canonical(root) / "a" / "note-link.txt");
  ASSERT_TRUE(entry);
  struct ::stat info {};
  ASSERT_EQ(::fstatat(entry->dir.get(), entry->name.c_str(), &info, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
}

}  // namespace
}  // namespace kalvenor::files
