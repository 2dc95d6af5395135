// Moves the data of earlier releases into the application data directory before anything opens it.
#pragma once

#include <filesystem>

#include "platform/result.hpp"

namespace kalvenor::app_data_migration {

// Runs once per start, inside the set-up step; an error stops the start with its message.
Result<void> migrate_legacy_app_data(const std::filesystem::path& data_dir);

}  // namespace kalvenor::app_data_migration
