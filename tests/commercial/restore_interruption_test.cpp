// A restore killed (SIGKILL) after each of its steps: once the next start has finished what it left, every
// section is as it was before or every section is as the backup holds it, never a mix.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "commercial/commercial.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace kalvenor::commercial {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBackupPassword = "backup-secret-1";
const std::vector<std::string> kStoreFiles = {"devices.json", "ipam_sources.json", "app-settings.json",
                                              "model-config.json", "scheduled-backups.json"};

struct Installation {
  std::map<std::string, json> files;  // a file left out is missing
  std::vector<std::string> operator_permissions;
};

const Installation kBefore = {{{"devices.json", {{"devices", {{"devices", {{{"id", "d-old"}, {"ip", "10.0.0.1"}}}}}}}},
                               {"app-settings.json", {{"theme", "dark"}}},
                               {"model-config.json", {{"models", {"old"}}}},
                               {"scheduled-backups.json", {{"tasks", json::array()}}}},
                              {"device.read"}};
const Installation kBackedUp = {
    {{"devices.json", {{"devices", {{"devices", {{{"id", "d-new"}, {"ip", "10.0.0.2"}}}}}}}},
     {"ipam_sources.json", {{"sources", json::array()}}},
     {"app-settings.json", {{"theme", "light"}}},
     {"model-config.json", {{"models", {"new"}}}},
     {"scheduled-backups.json", {{"tasks", {{{"id", "nightly"}}}}}}},
    {"device.read", "ssh.execute"}};

// Points the core at `dir` and lays `state` down there: the store files and the operator role, with one
// enabled administrator so that a roles restore is allowed.
void install(const fs::path& dir, const Installation& state) {
  paths::set_data_dir_override(dir);
  for (const auto& [name, content] : state.files) ASSERT_TRUE(files::write_file_atomic(dir / name, content.dump(2)));
  auto store = CommercialDatabase::open();
  ASSERT_TRUE(store) << store.error().message;
  ASSERT_TRUE(store->db().execute(
      "INSERT OR IGNORE INTO users (id, username, display_name, role_id, password_hash, enabled, created_at, "
      "updated_at) VALUES ('user-root', 'root', 'root', ?, 'unused', 1, 1, 1)",
      kAdminRoleId));
  json permissions = state.operator_permissions;
  ASSERT_TRUE(
      store->db().execute("UPDATE roles SET permissions_json = ? WHERE id = ?", permissions.dump(), kOperatorRoleId));
}

// What the data directory holds now, in the terms of an Installation.
Installation observed(const fs::path& dir) {
  Installation now;
  for (const auto& name : kStoreFiles) {
    if (auto text = files::read_file(dir / name)) now.files[name] = json::parse(*text);
  }
  auto store = CommercialDatabase::open();
  EXPECT_TRUE(store);
  auto row = store->db().query("SELECT permissions_json FROM roles WHERE id = ?", kOperatorRoleId);
  if (row && row->step().value_or(false)) now.operator_permissions = json::parse(row->text(0));
  return now;
}

bool same(const Installation& a, const Installation& b) {
  return a.files == b.files && a.operator_permissions == b.operator_permissions;
}

struct Run {
  std::vector<std::string> steps;
  bool killed = false;
  std::string last_line;
};

// Runs the restore in a process of its own that kills itself after step `stop_after`.
Run restore_in_child(const fs::path& dir, const fs::path& backup, int stop_after) {
  Run run;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string program = KALVENOR_RESTORE_RUNNER;
  std::string dir_text = dir.string(), backup_text = backup.string(), password = kBackupPassword;
  std::string stop = std::to_string(stop_after);
  char* argv[] = {program.data(), dir_text.data(), backup_text.data(), password.data(), stop.data(), nullptr};
  pid_t pid = 0;
  const bool spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (spawned && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{out[0], POLLIN, 0};
    if (::poll(&ready, 1, 1000) <= 0) continue;
    char buffer[4096];
    ssize_t got = ::read(out[0], buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  if (!spawned) return run;
  int status = 0;
  if (std::chrono::steady_clock::now() >= deadline) ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    run.last_line = text.substr(start, end - start);
    if (run.last_line.starts_with("step ")) run.steps.push_back(run.last_line.substr(5));
  }
  return run;
}

TEST(RestoreInterruption, AKillAfterAnyStepLeavesAllOldOrAllNew) {
  test::TempDir source;
  install(source.path(), kBackedUp);
  set_current_session(build_session("user-root", "root", "root", kAdminRoleId, "admin", all_permissions()));
  // Written where the operator picked, outside every data directory of the test.
  test::TempDir outside;
  PickedPaths picked;
  picked.allow_directory(outside.path());
  const auto backup = outside.path() / "backup.zip";
  ASSERT_TRUE(
      export_backup({backup.string(),
                     kBackupPassword,
                     {"users_roles", "devices", "ipam_config", "app_settings", "model_config", "scheduled_backups"}},
                    &picked));
  clear_current_session();

  // Five files staged, the commit, for each file its old one held, its move and the old one dropped, the journal
  // cleared: the run that passes them all ends the loop.
  constexpr int kMostSteps = 40;
  // Hard links made to the files holding secrets before the restore: a committed restore leaves them empty.
  const std::vector<std::string> kSecretFiles = {"app-settings.json", "model-config.json"};
  bool finished = false;
  for (int stop = 1; stop <= kMostSteps && !finished; ++stop) {
    SCOPED_TRACE("stopped after step " + std::to_string(stop));
    test::TempDir dir;
    install(dir.path(), kBefore);
    ASSERT_TRUE(same(observed(dir.path()), kBefore));
    test::TempDir linked;
    for (const auto& name : kSecretFiles) fs::create_hard_link(dir.path() / name, linked.path() / name);
    auto run = restore_in_child(dir.path(), backup, stop);
    finished = !run.killed;
    if (finished) {
      EXPECT_EQ(run.last_line, "done");
    } else {
      ASSERT_EQ(run.steps.size(), static_cast<std::size_t>(stop)) << run.last_line;
      SCOPED_TRACE("last step: " + run.steps.back());
    }
    const bool committed = std::ranges::find(run.steps, "committed") != run.steps.end();

    // The next start.
    auto completed = complete_interrupted_restore();
    ASSERT_TRUE(completed) << completed.error().message;
    EXPECT_TRUE(same(observed(dir.path()), committed ? kBackedUp : kBefore));
    EXPECT_FALSE(fs::exists(dir.path() / ".restore-staging"));
    for (const auto& name : kSecretFiles) {
      SCOPED_TRACE(name);
      const auto kept = files::read_file(linked.path() / name);
      ASSERT_TRUE(kept);
      if (committed) {
        EXPECT_EQ(*kept, "");
      } else {
        EXPECT_EQ(json::parse(*kept), kBefore.files.at(name));
      }
    }
    auto store = CommercialDatabase::open();
    auto rows = store->db().query("SELECT COUNT(*) FROM restore_journal");
    ASSERT_TRUE(rows && rows->step().value_or(false));
    EXPECT_EQ(rows->int64(0), 0);
  }
  EXPECT_TRUE(finished);

  // The moved files' folder cannot be synced: the restore fails and keeps its journal, and the next start redoes it.
  {
    test::TempDir dir;
    install(dir.path(), kBefore);
    const fs::path real_dir = files::real_path(dir.path());
    files::fail_syncs([&](const fs::path& synced) { return files::real_path(synced) == real_dir; });
    set_current_session(build_session("user-root", "root", "root", kAdminRoleId, "admin", all_permissions()));
    PickedPaths archive;
    archive.allow_file(backup);
    auto restored =
        import_backup({backup.string(),
                       kBackupPassword,
                       {"users_roles", "devices", "ipam_config", "app_settings", "model_config", "scheduled_backups"},
                       "overwrite"},
                      &archive);
    clear_current_session();
    files::fail_syncs({});
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().kind, "diskFailed");
    const auto journal_rows = [] {
      auto rows = CommercialDatabase::open()->db().query("SELECT COUNT(*) FROM restore_journal");
      return rows && rows->step().value_or(false) ? rows->int64(0) : -1;
    };
    EXPECT_EQ(journal_rows(), 1);
    auto completed = complete_interrupted_restore();
    ASSERT_TRUE(completed) << completed.error().message;
    EXPECT_TRUE(same(observed(dir.path()), kBackedUp));
    EXPECT_EQ(journal_rows(), 0);
  }
  paths::set_data_dir_override(std::nullopt);
}

// Whatever the live name holds when the restore reaches it is replaced, never refused: a save made meanwhile, a link or
// a folder put there after the commit (the restore then could not finish, and neither could the next start).
TEST(RestoreInterruption, WhatTheLiveNameHoldsAtTheMoveIsReplaced) {
  const std::vector<std::string> sections = {"users_roles",  "devices",      "ipam_config",
                                             "app_settings", "model_config", "scheduled_backups"};
  test::TempDir source;
  install(source.path(), kBackedUp);
  set_current_session(build_session("user-root", "root", "root", kAdminRoleId, "admin", all_permissions()));
  test::TempDir outside;
  PickedPaths picked;
  picked.allow_directory(outside.path());
  const auto backup = outside.path() / "backup.zip";
  ASSERT_TRUE(export_backup({backup.string(), kBackupPassword, sections}, &picked));
  const fs::path target = outside.path() / "target.json";
  struct Row {
    const char* what;
    const char* at_step;
    std::function<void(const fs::path& live)> act;
  };
  const std::vector<Row> rows = {
      {"a save made between the old file held and the move", "held app-settings.json",
       [](const fs::path& live) {
         ASSERT_TRUE(files::write_file_atomic(live, R"({"theme": "saved meanwhile"})",
                                              fs::perms::owner_read | fs::perms::owner_write,
                                              files::StaleCopies::Emptied));
       }},
      {"a link put at the name after the commit", "committed",
       [&](const fs::path& live) {
         fs::remove(live);
         fs::create_symlink(target, live);
       }},
      {"a folder put at the name after the commit", "committed",
       [](const fs::path& live) {
         fs::remove(live);
         fs::create_directory(live);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    test::TempDir dir;
    install(dir.path(), kBefore);
    ASSERT_TRUE(files::write_file_atomic(target, "the target's own"));
    set_restore_step_hook([&](std::string_view step) {
      if (step == row.at_step) row.act(dir.path() / "app-settings.json");
    });
    PickedPaths archive;
    archive.allow_file(backup);
    set_current_session(build_session("user-root", "root", "root", kAdminRoleId, "admin", all_permissions()));
    auto restored = import_backup({backup.string(), kBackupPassword, sections, "overwrite"}, &archive);
    set_restore_step_hook({});
    clear_current_session();
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_TRUE(same(observed(dir.path()), kBackedUp));
    EXPECT_FALSE(fs::exists(dir.path() / ".restore-staging"));
    EXPECT_EQ(files::read_file(target).value_or("<none>"), "the target's own");
  }
  paths::set_data_dir_override(std::nullopt);
}

}  // namespace
}  // namespace kalvenor::commercial
