// Helpers shared by the implementation files of the commercial module; not for other modules.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "commercial/commercial.hpp"
#include "platform/error_kinds.hpp"

namespace kalvenor::commercial::detail {

inline constexpr const char* kUserManage = "user.manage";
inline constexpr const ErrorKind& kNotSignedIn = error_kind("signInFirst");
inline constexpr const ErrorKind& kKeepOneManager = error_kind("keepOneManager");

// Current Unix time in seconds from the core's one clock.
std::int64_t now_ts();

// Removes Unicode white space from both ends.
std::string trim(std::string_view text);
// Length in Unicode code points (an invalid byte counts as one).
std::size_t code_point_count(std::string_view text);

// A stored `permissions_json`: anything but a JSON array of strings reads as the empty list.
std::vector<std::string> parse_permissions(std::string_view text);
// Compact JSON array text, in the given order.
std::string permissions_to_json(const std::vector<std::string>& permissions);
bool contains(const std::vector<std::string>& names, std::string_view name);

// Whether the stored role grants "user.manage"; a missing role or unreadable list gives false.
Result<bool> role_has_user_manage(CommercialDatabase& store, std::string_view role_id);
// Fails with the keep-one-manager message when no user manager is left.
Result<void> ensure_admin_capable_user(CommercialDatabase& store);

// The Argon2id work of one verification, spent where no stored hash exists so that timing does not tell; fails
// only when the hashing share is full.
Result<void> spend_verification_work(std::string_view password, const PasswordWork& work);

// Appends one audit entry with the actor stored exactly as given (no "system" replacement); for entries whose
// actor is known, such as a sign-in attempt's user name.
Result<void> append_audit(std::string_view actor, std::string_view action, std::string_view target, const json& detail);

// Spends what an entry with a detail of `detail_bytes` (stored form) costs from the user's own budget of audit
// entries, which the page's entries and the user's refusals draw on alike, or answers the wait until the user has
// that much again.
std::expected<void, std::chrono::seconds> spend_audit_budget(const std::string& user_id, std::size_t detail_bytes);

// A "user-"/"role-"/"recovery-" id.
std::string new_id(std::string_view prefix);

// A user name is a name, never a path: not blank, no slash, backslash or control character, not "." or "..".
Result<void> check_username(std::string_view username);

// For a user store without users: fails when the installation's other stores hold data, which means the user
// store was lost, not that the installation is new (see lost_users.cpp).
Result<void> refuse_first_run_over_data();

// The device list inside a "devices.json" value: the store keeps it at /devices/devices; a file whose "devices"
// member is itself the list is read as it stands. Nothing when there is no list.
template <class Json>
Json* device_list_of(Json& content) {
  if (!content.is_object()) return nullptr;
  auto found = content.find("devices");
  if (found == content.end()) return nullptr;
  if (found->is_array()) return &*found;
  if (found->is_object()) {
    auto inner = found->find("devices");
    if (inner != found->end() && inner->is_array()) return &*inner;
  }
  return nullptr;
}

}  // namespace kalvenor::commercial::detail
