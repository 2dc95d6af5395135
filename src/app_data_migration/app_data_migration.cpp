#include "app_data_migration/app_data_migration.hpp"

namespace kalvenor::app_data_migration {

Result<void> migrate_legacy_app_data(const std::filesystem::path&) { return {}; }

}  // namespace kalvenor::app_data_migration
