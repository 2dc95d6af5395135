#include "shell/device_store_commands.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "commercial/commands.hpp"
#include "commercial/commercial.hpp"
#include "platform/log.hpp"

namespace kalvenor::shell {

namespace {

constexpr const char* kDeviceFile = "devices.json";
constexpr const char* kDeviceKey = "devices";
constexpr const char* kAuditTarget = "devices";

// What a change is written as: JSON Patch operations on the list's value, or the whole value.
struct DeviceChange {
  std::optional<json> operations;
  std::optional<json> value;
};

// The permission a change needs: the one the page names, and "device.delete" for any operation that removes a
// record, whatever was named. A change that names none needs a signed-in user only (health reports, collection
// snapshots and alerts, which those who may run them store).
Result<std::optional<std::string>> required_permission(const std::optional<std::string>& named, const json& operations) {
  if (named && *named != "device.write" && *named != "device.delete") {
    return fail(fmt::format("设备列表的修改不能以权限 {} 进行", *named));
  }
  for (const auto& operation : operations) {
    const auto op = operation.find("op");
    if (op != operation.end() && *op == "remove") return std::optional<std::string>("device.delete");
  }
  return named;
}

struct AuditEntry {
  std::string action;
  json detail;
};

// The entry the page asks for: an inventory action ("device.…") with its detail, always against "devices".
Result<std::optional<AuditEntry>> audit_entry(const std::optional<json>& audit) {
  if (!audit) return std::optional<AuditEntry>();
  const auto action = audit->find("action");
  if (!audit->is_object() || action == audit->end() || !action->is_string() ||
      !action->get_ref<const std::string&>().starts_with("device.")) {
    return fail("设备列表修改的审计记录必须有以 device. 开头的 action");
  }
  const auto detail = audit->find("detail");
  return std::optional<AuditEntry>(
      AuditEntry{action->get<std::string>(), detail == audit->end() ? json::object() : *detail});
}

Result<bool> change_devices(StoreFiles& stores, const DeviceChange& change, const std::optional<std::string>& permission,
                            const std::optional<json>& audit) {
  if (change.operations.has_value() == change.value.has_value()) {
    return fail("设备列表的修改须给出 operations 或 value 之一");
  }
  if (change.operations && !change.operations->is_array()) return fail("参数 operations 必须是列表");
  if (change.value && !change.value->is_object()) return fail("参数 value 必须是对象");
  auto needed = required_permission(permission, change.operations.value_or(json::array()));
  if (!needed) return std::unexpected(needed.error());
  auto entry = audit_entry(audit);
  if (!entry) return std::unexpected(entry.error());
  // The gate: a refusal writes and records nothing but the refusal itself.
  if (*needed) {
    if (auto allowed = commercial::require_permission(**needed); !allowed) return std::unexpected(allowed.error());
  } else if (auto signed_in = commercial::require_signed_in(); !signed_in) {
    return std::unexpected(signed_in.error());
  }
  if (change.value) {
    if (auto set = stores.set(kDeviceFile, kDeviceKey, *change.value); !set) return std::unexpected(set.error());
  } else {
    auto patched = stores.patch(kDeviceFile, kDeviceKey, *change.operations);
    if (!patched) return std::unexpected(patched.error());
    // The file holds another list than the one the page changed: nothing written, nothing recorded.
    if (!*patched) return false;
  }
  // The change is written: an entry that cannot be recorded does not make it a failure the user would retry.
  if (*entry) {
    if (auto recorded = commercial::record_audit("system", (*entry)->action, kAuditTarget, (*entry)->detail);
        !recorded) {
      log::info("Device Store", "审计记录 {} 写入失败: {}", (*entry)->action, recorded.error().message);
    }
  }
  return true;
}

}  // namespace

void register_device_store_commands(CommandTable& table, std::shared_ptr<ShellServices> services) {
  // Answers true once written, false when a patch's "test" found another list (the page then sends the whole
  // list); refusals and bad changes are errors.
  table.sync("device_store_patch", {"operations", "value", "permission", "audit"},
             [services](std::optional<json> operations, std::optional<json> value,
                        std::optional<std::string> permission, std::optional<json> audit) -> Result<bool> {
               auto stores = services->stores();
               if (!stores) return fail("应用尚未完成初始化");
               return change_devices(*stores, {std::move(operations), std::move(value)}, permission, audit);
             });
}

}  // namespace kalvenor::shell
