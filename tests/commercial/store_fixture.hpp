// A fresh data directory with its own commercial.db for every test, nobody signed in, no failed guesses
// counted, and direct helpers to seed users and read the audit trail.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "commercial/commercial.hpp"
#include "platform/paths.hpp"
#include "platform/shared_state.hpp"
#include "platform/uuid.hpp"
#include "support/temp_dir.hpp"

namespace kalvenor::commercial::test {

inline constexpr const char* kPassword = "Passw0rd!";

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::set_data_dir_override(dir_.path());
    clear_current_session();
    reset_guess_counts();
    reset_page_audit_rates();
  }
  void TearDown() override {
    clear_current_session();
    paths::set_data_dir_override(std::nullopt);
  }

  // A plain connection of its own to the store, set up first.
  sqlite::Database raw() {
    auto store = CommercialDatabase::open();
    EXPECT_TRUE(store) << store.error().message;
    return std::move(*sqlite::Database::open(*paths::data_dir() / "commercial.db"));
  }

  // One Argon2id hash of kPassword shared by every seeded user, so seeding costs no hashing.
  static const std::string& shared_hash() {
    static const std::string hash = hash_secret(kPassword).value();
    return hash;
  }

  // Inserts a user row directly; answers its id.
  std::string add_user(const std::string& username, const std::string& role_id, bool enabled = true) {
    auto id = "user-" + uuid_v4();
    auto db = raw();
    auto done = db.execute(
        "INSERT INTO users (id, username, display_name, role_id, password_hash, enabled, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, 1, 1)",
        id, username, username, role_id, shared_hash(), enabled);
    EXPECT_TRUE(done) << done.error().message;
    return id;
  }

  // Installs a session for a seeded user without a password check.
  void act_as(const std::string& user_id, const std::string& username, std::vector<std::string> permissions) {
    set_current_session(build_session(user_id, username, username, "role-x", "x", std::move(permissions)));
  }

  struct Entry {
    std::string actor, action, target, detail_json;
  };
  std::vector<Entry> audit() {
    auto db = raw();
    auto rows = db.query("SELECT actor, action, target, detail_json FROM audit_logs ORDER BY id");
    std::vector<Entry> out;
    while (rows && rows->step().value_or(false)) {
      out.push_back({rows->text(0), rows->text(1), rows->text(2), rows->text(3)});
    }
    return out;
  }
  std::vector<Entry> audit_of(const std::string& action) {
    std::vector<Entry> out;
    for (auto& e : audit()) {
      if (e.action == action) out.push_back(e);
    }
    return out;
  }

  std::string scalar(const std::string& sql, const std::string& arg) {
    auto db = raw();
    auto row = db.query(sql, arg);
    if (!row || !row->step().value_or(false)) return "<none>";
    return row->text(0);
  }

  kalvenor::test::TempDir dir_;
};

// A folder the operator picked in a dialog, outside the data directory, and the shared state holding the pick as
// the shell registers it: where the commands that take a path from the page may read and write.
struct PickedFolder {
  kalvenor::test::TempDir dir;
  std::shared_ptr<PickedPaths> picked = [this] {
    auto paths = std::make_shared<PickedPaths>();
    paths->allow_directory(dir.path());
    return paths;
  }();
  std::shared_ptr<SharedState> state = [this] {
    auto shared = std::make_shared<SharedState>();
    shared->manage(picked);
    return shared;
  }();
};

}  // namespace kalvenor::commercial::test
