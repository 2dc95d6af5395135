// The production command table over the stores of a temporary data directory, an administrator signed in.
#pragma once

#include <gtest/gtest.h>

#include "app/command_registry.hpp"
#include "commercial/commercial.hpp"
#include "platform/dispatcher.hpp"
#include "platform/paths.hpp"
#include "support/temp_dir.hpp"

namespace kalvenor::test {

class SignedInStores : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::set_data_dir_override(dir.path());
    commercial::set_current_session(commercial::build_session("user-t", "t", "t", commercial::kAdminRoleId, "admin",
                                                              commercial::all_permissions()));
  }
  void TearDown() override {
    commercial::clear_current_session();
    paths::set_data_dir_override(std::nullopt);
  }

  TempDir dir;
  Dispatcher dispatcher{build_command_table(), nullptr, nullptr};
};

}  // namespace kalvenor::test
