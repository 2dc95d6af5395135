// The legacy data migration on temporary directories: when it moves data, when it leaves everything alone,
// and that every failure leaves the old directory as it was and no half-moved data behind.
#include "app_data_migration/app_data_migration.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "platform/encoding.hpp"
#include "platform/files.hpp"
#include "platform/no_follow.hpp"
#include "support/temp_dir.hpp"
#include "support/kinded_lines.hpp"

namespace kalvenor::app_data_migration {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Every entry below `root`: relative path to content ("<dir>" for directories, "<link>" for links).
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  const auto status = fs::symlink_status(root);
  if (!fs::exists(status)) return out;
  if (fs::is_symlink(status)) return {{"", "<link>"}};
  if (!fs::is_directory(status)) return {{"", "<file>"}};
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      out[rel] = "<link>";
    } else if (it->is_directory()) {
      out[rel] = "<dir>";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      std::ostringstream content;
      content << in.rdbuf();
      out[rel] = content.str();
    }
  }
  return out;
}

class Migration : public ::testing::Test {
 public:
  fs::path new_dir() const { return dir_.path() / "com.kalvenor.desktop"; }
  fs::path old_dir() const { return dir_.path() / "com.kalvenor.app"; }
  fs::path staging() const { return dir_.path() / ".com.kalvenor.desktop.migration.tmp"; }

  // A legacy tree with nested folders, a file larger than one hash block and distinct permission bits.
  void fill_old() {
    write(old_dir() / "users.db", std::string(200 * 1024, 'u') + "tail");
    write(old_dir() / "stores" / "devices.db", "devices");
    write(old_dir() / "stores" / "empty.txt", "");
    fs::create_directories(old_dir() / "backups" / "2024");
    fs::permissions(old_dir() / "users.db", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(old_dir() / "stores" / "devices.db", fs::perms::owner_all | fs::perms::group_read);
  }

  test::TempDir dir_;
};

TEST_F(Migration, MovesLegacyDataIntoAnEmptyOrMissingDirectory) {
  for (const bool existing_empty : {false, true}) {
    SCOPED_TRACE(existing_empty ? "empty new directory" : "missing new directory");
    fs::remove_all(new_dir());
    fs::remove_all(old_dir());
    fill_old();
    if (existing_empty) fs::create_directories(new_dir());
    write(staging() / "stale", "left by an interrupted run");
    const auto before = snapshot(old_dir());

    auto outcome = migrate_legacy_app_data(new_dir());
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, MigrationOutcome::Migrated);
    EXPECT_EQ(snapshot(new_dir()), before);
    EXPECT_EQ(snapshot(old_dir()), before);
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_EQ(fs::status(new_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(new_dir() / "users.db").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(new_dir() / "stores" / "devices.db").permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read);

    // A second start finds data and touches nothing.
    auto again = migrate_legacy_app_data(new_dir());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, MigrationOutcome::Skipped);
  }
}

// A power cut after the start must find the moved data whole: every file and folder of the copy is synced before
// the copy is renamed into place, and the rename is synced through the parent folder before the start goes on.
TEST_F(Migration, TheCopyAndItsRenameAreOnTheDiskBeforeTheStartGoesOn) {
  fill_old();
  struct Sync {
    fs::path path;
    bool renamed;  // the copy already stood in place when this was synced
  };
  std::vector<Sync> syncs;
  files::observe_syncs([&](const fs::path& path) { syncs.push_back({path, fs::exists(new_dir())}); });
  auto outcome = migrate_legacy_app_data(new_dir());
  files::observe_syncs({});
  ASSERT_TRUE(outcome) << outcome.error().message;
  ASSERT_EQ(*outcome, MigrationOutcome::Migrated);

  std::set<std::string> synced_copy;
  for (const auto& sync : syncs) {
    if (sync.path == dir_.path()) continue;
    EXPECT_FALSE(sync.renamed) << sync.path;
    synced_copy.insert(sync.path.lexically_relative(staging()).string());
  }
  std::set<std::string> copy = {"."};
  for (const auto& [relative, content] : snapshot(new_dir())) copy.insert(relative);
  EXPECT_EQ(synced_copy, copy);
  ASSERT_FALSE(syncs.empty());
  EXPECT_EQ(syncs.back().path, dir_.path());
  EXPECT_TRUE(syncs.back().renamed);
}

// With no old folder, whatever the data folder is (missing, empty, kept elsewhere behind a link, a volume others may
// write into) is left as it is and the start goes on.
TEST_F(Migration, LeavesEverythingAloneWhenThereIsNothingToDo) {
  const fs::path elsewhere = dir_.path() / "other-disk";
  struct Case {
    const char* name;
    std::function<void(Migration&)> arrange_new;
    bool old_exists;
    MigrationOutcome expected;
  };
  const Case cases[] = {
      {"no old directory, no new directory", [](Migration&) {}, false, MigrationOutcome::NothingToMigrate},
      {"no old directory, an empty new directory", [](Migration& t) { fs::create_directories(t.new_dir()); }, false,
       MigrationOutcome::NothingToMigrate},
      {"no old directory, the new directory a link to an empty folder elsewhere",
       [elsewhere](Migration& t) {
         fs::create_directories(elsewhere);
         fs::create_directory_symlink(elsewhere, t.new_dir());
       },
       false, MigrationOutcome::NothingToMigrate},
      {"no old directory, an empty new directory anyone may write into",
       [](Migration& t) {
         fs::create_directories(t.new_dir());
         fs::permissions(t.new_dir(), fs::perms::all);
       },
       false, MigrationOutcome::NothingToMigrate},
      {"new directory already holds data", [](Migration& t) { write(t.new_dir() / "settings.json", "{}"); }, true,
       MigrationOutcome::Skipped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(new_dir());
    fs::remove_all(old_dir());
    fs::remove_all(elsewhere);
    c.arrange_new(*this);
    if (c.old_exists) fill_old();
    const auto new_status = fs::symlink_status(new_dir());
    const auto new_before = snapshot(new_dir());
    const auto elsewhere_before = snapshot(elsewhere);
    const auto old_before = snapshot(old_dir());
    auto outcome = migrate_legacy_app_data(new_dir());
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, c.expected);
    EXPECT_EQ(fs::symlink_status(new_dir()).type(), new_status.type());
    EXPECT_EQ(fs::symlink_status(new_dir()).permissions(), new_status.permissions());
    EXPECT_EQ(snapshot(new_dir()), new_before);
    EXPECT_EQ(snapshot(elsewhere), elsewhere_before);
    EXPECT_EQ(snapshot(old_dir()), old_before);
    EXPECT_FALSE(fs::exists(staging()));
  }
}

TEST_F(Migration, FailuresStopTheStartAndKeepBothDirectories) {
  const std::string wrapped = "应用数据迁移失败，已阻止数据库初始化。旧目录：";
  struct Case {
    const char* name;
    std::function<void(Migration&)> arrange;
    std::function<std::string(Migration&)> expected;
    // The kind, each quoted cause's after its place: the page words the failure from these.
    std::string kinds;
  };
  const Case cases[] = {
      {"new path is a regular file",
       [](Migration& t) {
         t.fill_old();
         write(t.new_dir(), "not a directory");
       },
       [](Migration& t) { return "应用数据路径不是目录：" + t.new_dir().string(); }, "migration.notDirectory"},
      {"old path is a regular file", [](Migration& t) { write(t.old_dir(), "not a directory"); },
       [](Migration& t) { return "旧应用数据路径不是目录：" + t.old_dir().string(); }, "migration.oldNotDirectory"},
      {"old path is a link (a loop), which is not the same as missing",
       [](Migration& t) { fs::create_symlink(t.old_dir(), t.old_dir()); },
       [](Migration& t) { return "旧应用数据路径不是目录：" + t.old_dir().string(); }, "migration.oldNotDirectory"},
      {"old path is a link to a folder of data",
       [](Migration& t) {
         write(t.dir_.path() / "planted" / "users.db", "someone else's");
         fs::create_directory_symlink(t.dir_.path() / "planted", t.old_dir());
       },
       [](Migration& t) { return "旧应用数据路径不是目录：" + t.old_dir().string(); }, "migration.oldNotDirectory"},
      {"old folder others may write into",
       [](Migration& t) {
         t.fill_old();
         fs::permissions(t.old_dir(), fs::perms::others_write, fs::perm_options::add);
       },
       [](Migration& t) {
         return "旧应用数据目录属于其他用户，或其他用户可以写入，不从中迁移：" + t.old_dir().string();
       },
       "migration.oldNotOwnFolder"},
      {"empty new folder others may write into",
       [](Migration& t) {
         t.fill_old();
         fs::permissions(t.new_dir(), fs::perms::all);
       },
       [](Migration& t) {
         return "应用数据目录是空的，但它是符号链接、属于其他用户或其他用户可以写入，旧数据不迁入其中：" +
                t.new_dir().string();
       },
       "migration.emptyNotOwnFolder"},
      {"empty new folder is a link to an empty folder elsewhere, which is never moved into",
       [](Migration& t) {
         t.fill_old();
         fs::remove(t.new_dir());
         fs::create_directories(t.dir_.path() / "planted");
         fs::create_directory_symlink(t.dir_.path() / "planted", t.new_dir());
       },
       [](Migration& t) {
         return "应用数据目录是空的，但它是符号链接、属于其他用户或其他用户可以写入，旧数据不迁入其中：" +
                t.new_dir().string();
       },
       "migration.emptyNotOwnFolder"},
      {"symbolic link deep in the old tree",
       [](Migration& t) {
         t.fill_old();
         fs::create_symlink("/etc/hostname", t.old_dir() / "backups" / "2024" / "link");
       },
       [](Migration& t) {
         return "不支持迁移符号链接或特殊文件：" + (t.old_dir() / "backups" / "2024" / "link").string();
       },
       "migration.failed(reason: migration.linkNotCopied)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(new_dir());
    fs::remove_all(old_dir());
    fs::remove(old_dir());
    fs::remove(new_dir());
    fs::remove_all(dir_.path() / "planted");
    if (!std::string_view(c.name).starts_with("new path")) fs::create_directories(new_dir());
    c.arrange(*this);
    const auto new_before = snapshot(new_dir());
    const auto old_before = snapshot(old_dir());
    auto outcome = migrate_legacy_app_data(new_dir());
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().message.find(c.expected(*this)), std::string::npos) << outcome.error().message;
    EXPECT_EQ(test::kind_of(kinded_line(outcome.error())), c.kinds) << outcome.error().message;
    EXPECT_EQ(snapshot(new_dir()), new_before);
    EXPECT_EQ(snapshot(old_dir()), old_before);
    EXPECT_FALSE(fs::exists(staging()));
  }
  EXPECT_EQ(migrate_legacy_app_data("/").error().message, "无法确定新应用数据目录的父目录：/");
}

// An old tree deeper than the copy goes stops the start with nothing left behind: the copy never makes a folder
// deeper than its removal reaches, so once the tree is mended the next start migrates.
TEST_F(Migration, ATooDeepOldTreeStopsTheStartUntilItIsMended) {
  fill_old();
  fs::path deepest = old_dir();
  for (int level = 1; level <= 65; ++level) deepest /= "d";
  fs::create_directories(deepest);
  write(deepest / "note.txt", "deep");
  const auto old_before = snapshot(old_dir());

  auto outcome = migrate_legacy_app_data(new_dir());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(test::kind_of(kinded_line(outcome.error())), "migration.failed(reason: migration.tooDeep)")
      << outcome.error().message;
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_FALSE(fs::exists(new_dir()));
  EXPECT_EQ(snapshot(old_dir()), old_before);

  fs::remove_all(deepest);
  const auto mended = snapshot(old_dir());
  auto again = migrate_legacy_app_data(new_dir());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, MigrationOutcome::Migrated);
  EXPECT_EQ(snapshot(new_dir()), mended);
}

// The copy takes the data folder's name only while the name holds what was decided on: a link (or anything else)
// put there in the window between the check and each act is never followed, moved into or removed through, and
// nothing outside the data folder's parent changes.
TEST_F(Migration, ALinkSwappedInBetweenTheCheckAndTheActIsNeverActedThrough) {
  const fs::path outside = dir_.path() / "outside";
  struct Case {
    const char* name;
    bool existing_empty;
    std::string_view act;  // the window the swap is made in
    std::function<void(Migration&)> swap;
    std::string kinds;
  };
  const std::string kChanged = "migration.failed(reason: pathRefused)";
  const auto link_for_new = [outside](Migration& t) {
    fs::remove(t.new_dir());
    fs::create_directory_symlink(outside, t.new_dir());
  };
  const Case cases[] = {
      {"a link planted at the missing data folder's name", false, "move", link_for_new, kChanged},
      {"the empty data folder swapped for a link", true, "move", link_for_new, kChanged},
      {"the empty data folder swapped for a folder with a file", true, "move",
       [](Migration& t) {
         fs::remove(t.new_dir());
         write(t.new_dir() / "planted.db", "planted");
       },
       kChanged},
      {"the set-aside empty folder swapped for a link before its removal", true, "remove",
       [outside](Migration& t) {
         for (const auto& entry : fs::directory_iterator(t.dir_.path())) {
           if (!entry.path().filename().string().ends_with(".aside")) continue;
           fs::remove(entry.path());
           fs::create_directory_symlink(outside, entry.path());
         }
       },
       kChanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(new_dir());
    fs::remove(new_dir());
    fs::remove_all(old_dir());
    fs::remove_all(outside);
    fill_old();
    write(outside / "keep.txt", "outside the data folder");
    fs::create_directories(outside / "empty");
    if (c.existing_empty) fs::create_directories(new_dir());
    const auto outside_before = snapshot(outside);
    const auto old_before = snapshot(old_dir());
    int swaps = 0;
    files::watch_act_windows([&](std::string_view act) {
      if (act == c.act && swaps++ == 0) c.swap(*this);
    });
    auto outcome = migrate_legacy_app_data(new_dir());
    files::watch_act_windows({});
    EXPECT_EQ(swaps, 1);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(test::kind_of(kinded_line(outcome.error())), c.kinds) << outcome.error().message;
    EXPECT_EQ(snapshot(outside), outside_before);
    EXPECT_EQ(snapshot(old_dir()), old_before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging())));
    // Whatever was swapped in is still at the data folder's name, and nothing is left set aside.
    EXPECT_TRUE(fs::exists(fs::symlink_status(new_dir())));
    EXPECT_NE(snapshot(new_dir()), old_before);
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      EXPECT_FALSE(entry.path().filename().string().ends_with(".aside")) << entry.path();
    }
  }
}

// What sits at the staging name before the start is this user's leftover or nothing of theirs: a link planted there
// goes as a link (what it leads to is untouched), and the copy is made in a folder made afresh.
TEST_F(Migration, ALinkAtTheStagingNameIsNeverFollowed) {
  const fs::path outside = dir_.path() / "outside";
  fill_old();
  write(outside / "keep.txt", "outside the data folder");
  fs::create_directory_symlink(outside, staging());
  const auto outside_before = snapshot(outside);
  const auto old_before = snapshot(old_dir());
  auto outcome = migrate_legacy_app_data(new_dir());
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(*outcome, MigrationOutcome::Migrated);
  EXPECT_EQ(snapshot(outside), outside_before);
  EXPECT_EQ(snapshot(new_dir()), old_before);
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging())));
}

TEST_F(Migration, ACopyChangedBeforeVerificationIsRefused) {
  // Same size, other content: only the digest can tell.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> corrupt;
  };
  const Case cases[] = {
      {"one byte of a large file flipped",
       [](const fs::path& s) {
         std::fstream f(s / "users.db", std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(100 * 1024);
         f.put('X');
       }},
      {"an extra empty folder", [](const fs::path& s) { fs::create_directories(s / "extra"); }},
      {"a file missing", [](const fs::path& s) { fs::remove(s / "stores" / "empty.txt"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(new_dir());
    fs::remove_all(old_dir());
    fill_old();
    fs::create_directories(new_dir());
    const auto old_before = snapshot(old_dir());
    auto outcome = migrate_legacy_app_data(new_dir(), c.corrupt);
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().message.find("原因：复制后的文件完整性校验失败。"), std::string::npos)
        << outcome.error().message;
    EXPECT_EQ(test::kind_of(kinded_line(outcome.error())), "migration.failed(reason: migration.copyMismatch)");
    EXPECT_TRUE(fs::is_directory(new_dir()));
    EXPECT_TRUE(fs::is_empty(new_dir()));
    EXPECT_EQ(snapshot(old_dir()), old_before);
    EXPECT_FALSE(fs::exists(staging()));
  }
}

TEST_F(Migration, ManifestSortsByComponentAndHashesContent) {
  write(dir_.path() / "m" / "a-b", "same");
  write(dir_.path() / "m" / "a" / "b", "same");
  write(dir_.path() / "m" / "a" / "c", "diff");
  auto manifest = build_manifest(dir_.path() / "m");
  ASSERT_TRUE(manifest) << manifest.error().message;
  std::vector<std::string> order;
  for (const auto& entry : *manifest) order.push_back(entry.relative_path.string());
  EXPECT_EQ(order, (std::vector<std::string>{"a", "a/b", "a/c", "a-b"}));
  EXPECT_TRUE((*manifest)[0].directory);
  EXPECT_FALSE((*manifest)[0].digest);
  EXPECT_EQ((*manifest)[1].size, 4u);
  EXPECT_EQ((*manifest)[1].digest, (*manifest)[3].digest);
  EXPECT_NE((*manifest)[1].digest, (*manifest)[2].digest);
  // The SHA-256 of "same" as any other tool computes it.
  auto digest = hash_file(dir_.path() / "m" / "a-b");
  ASSERT_TRUE(digest);
  EXPECT_EQ(encoding::hex_encode(std::vector<std::uint8_t>(digest->begin(), digest->end())),
            "0967115f2813a3541eaef77de9d9d5773f1c0c04314b0bbfe4ff3b3b1c55b5d5");
}

}  // namespace
}  // namespace kalvenor::app_data_migration
