#include "shell/device_store_commands.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error_kinds.hpp"
#include "commercial/commands.hpp"
#include "commercial/commercial.hpp"
#include "enterprise_control/child.hpp"
#include "platform/dispatcher.hpp"
#include "platform/log.hpp"
#include "shell/store_policy.hpp"

namespace kalvenor::shell {

namespace {

constexpr const char* kDeviceFile = "devices.json";
constexpr const char* kDeviceKey = "devices";
constexpr const char* kAuditTarget = "devices";

// A change the page sent that cannot be applied, refused as an argument of the command that cannot be used: of
// `kind`, `more` saying what was asked.
std::unexpected<Error> bad_change(const ErrorKind& kind, std::string key, ErrorParams more = {}) {
  ErrorParams params = {{"command", "device_store_patch"}, {"key", std::move(key)}};
  params.insert(params.end(), more.begin(), more.end());
  return fail(kind, std::move(params));
}

// `value` at `key` is not of the form `required` (the core's word for it); where it is a part of the argument, the
// part at the path `member`.
std::unexpected<Error> wrong_form(std::string key, std::string_view required, const json& value,
                                  std::string member = {}) {
  ErrorParams params = {{"required", std::string(required)}, {"given", std::string(detail::json_form_word(value))}};
  if (member.empty()) return bad_change(error_kind("argument.wrongType"), std::move(key), std::move(params));
  params.emplace_back("member", std::move(member));
  return bad_change(error_kind("argument.memberWrongType"), std::move(key), std::move(params));
}

std::unexpected<Error> unsupported(std::string key, std::string value) {
  return bad_change(error_kind("argument.unsupported"), std::move(key), {{"value", std::move(value)}});
}

// What a change is written as: JSON Patch operations on the list's value, or the whole value.
struct DeviceChange {
  std::optional<json> operations;
  std::optional<json> value;
};

// What inspections, collections and alerts store in a record, and when the record last changed: a change of these
// alone needs no permission beyond being signed in, like the operations that make them.
constexpr std::array<std::string_view, 6> kActivityMembers = {"healthScore",       "healthReport", "healthHistory",
                                                              "collectionHistory", "alerts",       "updatedAt"};
// The secret members of each connection object: the page encrypts them anew whenever it writes a record back.
const std::map<std::string, std::vector<std::string_view>>& secret_members() {
  return store_policy::device_secret_members();
}
constexpr std::string_view kOtherVendor = "其他";
constexpr std::string_view kJuniperVendor = "Juniper";

template <class List>
bool listed(const List& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

const json& member(const json& object, const std::string& name) {
  static const json absent;
  if (!object.is_object()) return absent;
  const auto it = object.find(name);
  return it == object.end() ? absent : *it;
}

// Whether `before` and `after`, both objects, differ only in members `allowed` accepts (called with the member's
// name and its two values; an absent member is null).
template <class Allowed>
bool differs_only_in(const json& before, const json& after, Allowed allowed) {
  if (!before.is_object() || !after.is_object()) return false;
  const auto accepts = [&](const json& from, const json& to) {
    for (const auto& [name, value] : from.items()) {
      const json& other = member(to, name);
      if (value != other && !allowed(name, member(before, name), member(after, name))) return false;
    }
    return true;
  };
  return accepts(before, after) && accepts(after, before);
}

// What the page itself writes back without a permission, besides the activity members: the reading rules' fixes of
// a misfiled Juniper vendor and of the group kept in the older "site" member, and secret texts encrypted anew (or
// dropped when they held nothing) - never a secret where none was, nor one in place of a vault reference.
bool written_back_by_reading_rules(const std::string& name, const json& before, const json& after) {
  if (name == "vendor") return before == kOtherVendor && after == kJuniperVendor;
  if (name == "metadata") {
    return differs_only_in(before, after, [&](const std::string& key, const json&, const json& value) {
      return key == "deviceGroup" && value == member(after, "site");
    });
  }
  const auto secrets = secret_members().find(name);
  if (secrets == secret_members().end()) return false;
  return differs_only_in(before, after, [&](const std::string& key, const json& from, const json& to) {
    return listed(secrets->second, key) && (from.is_string() || from.is_number()) && (to.is_null() || to.is_string());
  });
}

// The permission turning record `before` into `after` needs: none for what inspections, collections and alerts store
// (or the page writes back by its reading rules), "device.write" for any other change of the record, and
// "device.delete" with "device.write" when another record takes its place.
std::vector<std::string> record_change_needs(const json& before, const json& after) {
  if (before == after) return {};
  if (member(before, "id") != member(after, "id")) return {"device.delete", "device.write"};
  const bool activity_only =
      differs_only_in(before, after, [](const std::string& name, const json& from, const json& to) {
        return listed(kActivityMembers, name) || written_back_by_reading_rules(name, from, to);
      });
  if (activity_only) return {};
  return {"device.write"};
}

// A host name: dot-separated labels of letters, digits and hyphens (1 to 63 characters, no hyphen at either end),
// 253 characters in all, the last label not all digits ("999.1.1.1" is a mistyped address, not a name).
bool is_host_name(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  std::string_view label;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t dot = std::min(text.find('.', start), text.size());
    label = text.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    const bool allowed = std::ranges::all_of(label, [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (!allowed) return false;
    start = dot + 1;
  }
  return !std::ranges::all_of(label, [](char c) { return c >= '0' && c <= '9'; });
}

// A management address as the page stores it: a literal IPv4 or IPv6 address (no prefix length, no zone) or a
// host name, with nothing around it.
bool is_management_address(const std::string& text) {
  unsigned char address[16];
  return inet_pton(AF_INET, text.c_str(), address) == 1 || inet_pton(AF_INET6, text.c_str(), address) == 1 ||
         is_host_name(text);
}

bool is_blank(std::string_view text) {
  constexpr std::array<std::string_view, 8> blanks = {" ", "\t", "\n", "\r", "\f", "\v", "\u00a0", "\u3000"};
  while (!text.empty()) {
    const auto blank = std::ranges::find_if(blanks, [&](std::string_view b) { return text.starts_with(b); });
    if (blank == blanks.end()) return false;
    text.remove_prefix(blank->size());
  }
  return true;
}

Result<void> check_name(const json& name) {
  if (!name.is_string() || is_blank(name.get_ref<const std::string&>())) return fail(error_kind("deviceNameBlank"));
  return {};
}

Result<void> check_address(const json& ip) {
  const std::string text = ip.is_string() ? ip.get<std::string>() : (ip.is_null() ? "" : ip.dump());
  if (!ip.is_string() || !is_management_address(text)) {
    return fail(error_kind("deviceAddressInvalid"), {{"address", fmt::to_string(text)}});
  }
  return {};
}

// A record added (`before` null) or changed may not be stored with a blank name or an address that is not one;
// what a record kept from before is left as it was, so an older record never blocks a change of another.
Result<void> check_identity(const json* before, const json& after, std::string_view key, std::string where) {
  if (!after.is_object()) return wrong_form(std::string(key), "JSON 对象", after, std::move(where));
  if (!before || member(*before, "name") != member(after, "name")) {
    if (auto checked = check_name(member(after, "name")); !checked) return checked;
  }
  if (!before || member(*before, "ip") != member(after, "ip")) return check_address(member(after, "ip"));
  return {};
}

const json& records_of(const json& value) {
  static const json none = json::array();
  const json& records = member(value, kDeviceKey);
  return records.is_array() ? records : none;
}

// A record's key in the list: its id, or its whole text when it has none.
std::string record_key(const json& record) {
  const json& id = member(record, "id");
  return id.is_string() ? "id:" + id.get<std::string>() : "text:" + record.dump();
}

// The permissions a whole new list needs against the one stored, record by record (matched by id): a record gone
// needs "device.delete", a new one "device.write", a changed one what `record_change_needs` says. A new or
// changed record must pass `check_identity`.
Result<std::set<std::string>> list_change_needs(const json& current, const json& next) {
  std::map<std::string, std::deque<const json*>> stored;
  for (const auto& record : records_of(current)) stored[record_key(record)].push_back(&record);
  std::set<std::string> needs;
  std::size_t index = 0;
  for (const auto& record : records_of(next)) {
    auto found = stored.find(record_key(record));
    const bool added = found == stored.end() || found->second.empty();
    const auto at = fmt::format("{}[{}]", kDeviceKey, index++);
    if (auto checked = check_identity(added ? nullptr : found->second.front(), record, "value", at); !checked) {
      return std::unexpected(checked.error());
    }
    if (added) {
      needs.insert("device.write");
      continue;
    }
    for (auto& need : record_change_needs(*found->second.front(), record)) needs.insert(std::move(need));
    found->second.pop_front();
  }
  for (const auto& [key, left] : stored) {
    if (!left.empty()) needs.insert("device.delete");
  }
  return needs;
}

// The index a pointer step names in a list of `size` records ("-" the end, for an addition).
std::optional<std::size_t> record_index(const std::string& step, std::size_t size, bool adding) {
  if (adding && step == "-") return size;
  if (step.empty() || step.size() > 9 || step.find_first_not_of("0123456789") != std::string::npos ||
      (step.size() > 1 && step[0] == '0')) {
    return std::nullopt;
  }
  const auto index = static_cast<std::size_t>(std::stoul(step));
  if (index > size || (index == size && !adding)) return std::nullopt;
  return index;
}

// The permissions JSON Patch `operations` on the stored value `current` need, found by following the operations
// over the list's records without copying it: a record added needs "device.write", one removed "device.delete",
// one replaced or changed within what `record_change_needs` says (a change within names the member it changes).
// Operations on the value's other members (the time of the last change, the migration marks) need nothing.
Result<std::set<std::string>> patch_needs(const json& current, const json& operations) {
  std::set<std::string> needs;
  const auto need = [&](const std::vector<std::string>& more) { needs.insert(more.begin(), more.end()); };
  // A patch whose leading tests fail writes nothing: the page then sends the whole list, checked as such.
  for (const auto& operation : operations) {
    if (member(operation, "op") != "test") break;
    try {
      const json::json_pointer path(member(operation, "path").get<std::string>());
      if (!current.contains(path) || current.at(path) != member(operation, "value")) return needs;
    } catch (const json::exception&) {
      return needs;
    }
  }
  std::vector<const json*> records;
  for (const auto& record : records_of(current)) records.push_back(&record);
  std::size_t position = 0;
  for (const auto& operation : operations) {
    const json& op = member(operation, "op");
    const json& path_text = member(operation, "path");
    const auto place = fmt::format("[{}]", position++);
    if (!op.is_string()) return wrong_form("operations", "字符串", op, place + ".op");
    if (!path_text.is_string()) return wrong_form("operations", "字符串", path_text, place + ".path");
    const std::string kind = op.get<std::string>();
    if (kind == "test") continue;
    if (kind != "add" && kind != "replace" && kind != "remove") {
      return unsupported("operations", kind);
    }
    std::vector<std::string> steps;
    try {
      json::json_pointer path(path_text.get<std::string>());
      for (; !path.empty(); path.pop_back()) steps.insert(steps.begin(), path.back());
    } catch (const json::exception&) {
      return unsupported("operations", path_text.get<std::string>());
    }
    if (!steps.empty() && steps[0] != kDeviceKey) continue;
    // The whole list is written as a value, never by an operation on it.
    if (steps.size() < 2) {
      const auto& path = path_text.get_ref<const std::string&>();
      return unsupported("operations", path.empty() ? "\"\"" : path);
    }
    const auto index = record_index(steps[1], records.size(), kind == "add" && steps.size() == 2);
    if (!index) continue;  // the patch itself fails on a path that is not there, writing nothing
    const auto at = records.begin() + static_cast<std::ptrdiff_t>(*index);
    if (steps.size() > 2) {
      // Within a record: only the activity members are free; a name or an address set there is checked as such.
      if (!listed(kActivityMembers, steps[2])) need({"device.write"});
      if (steps.size() == 3 && (steps[2] == "name" || steps[2] == "ip")) {
        const json& value = kind == "remove" ? json() : member(operation, "value");
        if (auto checked = steps[2] == "name" ? check_name(value) : check_address(value); !checked) {
          return std::unexpected(checked.error());
        }
      }
    } else if (kind == "add") {
      if (auto checked = check_identity(nullptr, member(operation, "value"), "operations", place + ".value"); !checked)
        return std::unexpected(checked.error());
      need({"device.write"});
      records.insert(at, &member(operation, "value"));
    } else if (kind == "remove") {
      need({"device.delete"});
      records.erase(at);
    } else {
      if (auto checked = check_identity(*at, member(operation, "value"), "operations", place + ".value"); !checked)
        return std::unexpected(checked.error());
      need(record_change_needs(**at, member(operation, "value")));
      *at = &member(operation, "value");
    }
  }
  return needs;
}

// Lets the change through when the session holds every permission it needs: the one the page named and what the
// change itself does to the records; a change that needs none needs a signed-in user (health reports, collection
// snapshots and alerts, which those who may run them store).
Result<void> admit(std::set<std::string> needs, const std::optional<std::string>& named) {
  if (named) needs.insert(*named);
  if (needs.empty()) return commercial::require_signed_in();
  for (const auto& permission : needs) {
    if (auto allowed = commercial::require_permission(permission); !allowed) return std::unexpected(allowed.error());
  }
  return {};
}

struct AuditEntry {
  std::string action;
  json detail;
};

// The entry the page asks for: one of the inventory actions it records with a change of the list, with its
// bounded detail, always against "devices".
Result<std::optional<AuditEntry>> audit_entry(const std::optional<json>& audit) {
  if (!audit) return std::optional<AuditEntry>();
  const auto action = audit->is_object() ? audit->find("action") : audit->end();
  if (!audit->is_object()) return wrong_form("audit", "JSON 对象", *audit);
  if (action == audit->end()) return bad_change(error_kind("argument.memberMissing"), "audit", {{"member", "action"}});
  if (!action->is_string()) return wrong_form("audit", "字符串", *action, "action");
  const auto detail = audit->find("detail");
  AuditEntry entry{action->get<std::string>(), detail == audit->end() ? json::object() : *detail};
  if (auto checked = commercial::admit_page_audit(commercial::PageAuditRoute::DeviceChange, entry.action, kAuditTarget,
                                                  entry.detail);
      !checked) {
    return std::unexpected(checked.error());
  }
  return std::optional<AuditEntry>(std::move(entry));
}

Result<bool> change_devices(StoreFiles& stores, const DeviceChange& change,
                            const std::optional<std::string>& permission, const std::optional<json>& audit) {
  // Exactly one of the two: a list of operations, or the whole value.
  if (!change.operations && !change.value) return bad_change(error_kind("argument.missing"), "operations");
  if (change.operations && change.value) return unsupported("value", "operations + value");
  if (change.operations && !change.operations->is_array()) return wrong_form("operations", "列表", *change.operations);
  if (change.value && !change.value->is_object()) return wrong_form("value", "JSON 对象", *change.value);
  const bool synced = permission && *permission == enterprise_control::kSyncWritePermission;
  if (permission && !synced && *permission != "device.write" && *permission != "device.delete") {
    return bad_change(
        error_kind("argument.notOneOf"), "permission",
        {{"choices", fmt::format("device.write、device.delete、{}", enterprise_control::kSyncWritePermission)}});
  }
  // Applying the enterprise master's snapshot is the child installation's own act, not the user's edit: the core
  // checks that the list is the one it pulled, in place of the user's rights.
  if (synced && !change.value) return bad_change(error_kind("argument.missing"), "value");
  auto entry = audit_entry(audit);
  if (!entry) return std::unexpected(entry.error());
  // The gate, under the store's lock, against the list the change applies to: a refusal writes and records nothing
  // but the refusal itself.
  if (!store_policy::Caller::current().holds_secrets()) {
    // A caller that was shown the list without its secrets writes back records without them: a secret a record
    // leaves out keeps what the file holds for it, and one it sends other than stored is a change of the record
    // (it cannot be the same secret encrypted anew).
    bool test_failed = false;
    const auto gate = [&](const json& current) -> Result<std::optional<json>> {
      if (synced) {
        if (auto checked = enterprise_control::check_synced_device_list(current, *change.value); !checked) {
          return std::unexpected(checked.error());
        }
        return std::optional<json>(*change.value);
      }
      json next;
      if (change.value) {
        next = *change.value;
      } else {
        auto needs = patch_needs(current, *change.operations);
        if (!needs) return std::unexpected(needs.error());
        next = current;
        try {
          next.patch_inplace(*change.operations);
        } catch (const json::exception& e) {
          constexpr int kTestFailed = 501;
          test_failed = e.id == kTestFailed;
          return fail(error_kind("store.patchMismatch"),
                      {{"name", std::string(kDeviceFile)}, {"key", std::string(kDeviceKey)}});
        }
        if (auto admitted = admit(std::move(*needs), permission); !admitted) return std::unexpected(admitted.error());
      }
      next = store_policy::with_stored_device_secrets(std::move(next), current);
      auto needs = list_change_needs(current, next);
      if (!needs) return std::unexpected(needs.error());
      if (store_policy::device_secrets_changed(next, current)) needs->insert("device.write");
      if (auto admitted = admit(std::move(*needs), permission); !admitted) {
        return std::unexpected(admitted.error());
      }
      return std::optional<json>(std::move(next));
    };
    auto written = stores.rewrite(kDeviceFile, kDeviceKey, gate);
    if (test_failed) return false;
    if (!written) return std::unexpected(written.error());
  } else if (change.value) {
    const auto gate = [&](const json& current) -> Result<void> {
      if (synced) return enterprise_control::check_synced_device_list(current, *change.value);
      auto needs = list_change_needs(current, *change.value);
      if (!needs) return std::unexpected(needs.error());
      return admit(std::move(*needs), permission);
    };
    if (auto set = stores.set(kDeviceFile, kDeviceKey, *change.value, gate); !set) return std::unexpected(set.error());
  } else {
    const auto gate = [&](const json& current) -> Result<void> {
      auto needs = patch_needs(current, *change.operations);
      if (!needs) return std::unexpected(needs.error());
      return admit(std::move(*needs), permission);
    };
    auto patched = stores.patch(kDeviceFile, kDeviceKey, *change.operations, gate);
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
               if (!stores) return fail(error_kind("appNotReady"));
               return change_devices(*stores, {std::move(operations), std::move(value)}, permission, audit);
             });
}

}  // namespace kalvenor::shell
