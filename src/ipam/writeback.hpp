// Write-back of approved local records to NetBox or phpIPAM: a preview that changes nothing anywhere and tells
// per record what would happen, and the execution that previews again and writes only what is ready (and, when
// the caller passes the preview it confirmed, only what is still the same), keeping a binding per written object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ipam/ipam.hpp"
#include "ipam/sources.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace kalvenor::ipam {

// A decimal integer with one optional sign and nothing else, within 64 bits ("0130" is 130).
std::optional<std::int64_t> parse_signed_decimal(std::string_view text);

// NetBox settings present, enabled, and with a URL and token other than white space.
bool netbox_writeback_usable(const std::optional<NetBoxIpamConfig>& netbox);

// ---- Requests and preview records -------------------------------------------------------------------------------

std::string_view writeback_target_name(IpamWritebackTarget target);
std::string_view writeback_object_type_name(IpamWritebackObjectType type);
// "vlan_group", "vlan", "prefix", "ip_address": the external_type and local_type of a binding.
std::string_view writeback_binding_type(IpamWritebackObjectType type);

struct IpamWritebackPreviewRequest {
  IpamWritebackTarget target = IpamWritebackTarget::NetBox;
  IpamWritebackObjectType object_type = IpamWritebackObjectType::Prefixes;
  std::vector<std::string> local_ids;
  bool allow_create_unmatched = false;
  std::optional<IpamSourceConfig> config;
};
void from_json(const json& j, IpamWritebackPreviewRequest& r);

enum class PreviewItemStatus {
  ReadyUpdate,
  ReadyCreate,
  SkipMissingDefinition,
  SkipAmbiguousMatch,
  SkipUnsupported,
  Error
};
std::string_view preview_status_name(PreviewItemStatus status);

struct IpamWritebackPreviewItem {
  std::string local_id;
  std::string title;
  std::optional<PreviewItemStatus> status;  // none while the record is pending
  std::optional<std::string> remote_id;
  std::optional<std::string> remote_display;
  std::optional<std::string> remote_scope;  // the remote object's VRF, group, L2 domain or section
  std::optional<std::string> match_source;
  std::string natural_key;
  std::vector<std::string> missing_definitions;
  std::vector<std::string> messages;
};
void to_json(json& j, const IpamWritebackPreviewItem& item);

struct IpamWritebackPreviewResponse {
  IpamWritebackTarget target = IpamWritebackTarget::NetBox;
  IpamWritebackObjectType object_type = IpamWritebackObjectType::Prefixes;
  std::uint64_t total = 0;
  std::uint64_t ready_update = 0;
  std::uint64_t ready_create = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
  std::vector<IpamWritebackPreviewItem> items;
};
void to_json(json& j, const IpamWritebackPreviewResponse& r);

using WritebackLocalRecord = std::variant<VlanGroupDetail, VlanDetail, PrefixDetail, IpAddressDetail>;

struct PreparedWritebackRecord {
  IpamWritebackPreviewItem item;
  std::optional<WritebackLocalRecord> record;  // none for a missing id
  bool marked_conflict = false;                // refused for its source_status "conflict"
};

// The target's inventory as one preview fetched it, with what the execution reuses: the phpIPAM API base of the
// configured URL and the headers of its one sign-in.
struct WritebackInventory {
  NetBoxPayloads netbox;
  PhpIpamPayloads phpipam;
  std::string phpipam_base_url;
  http::HeaderList phpipam_headers;
};

// A preview with everything it was built from.
struct WritebackPlan {
  IpamSourceConfig config;
  WritebackInventory inventory;
  std::vector<PreparedWritebackRecord> prepared;
  IpamWritebackPreviewResponse response;
};

// ---- Preview ----------------------------------------------------------------------------------------------------

Result<std::optional<WritebackLocalRecord>> load_writeback_record(IpamDatabase& db, IpamWritebackObjectType type,
                                                                  std::string_view id);
Result<std::vector<PreparedWritebackRecord>> build_prepared_records(IpamDatabase& db, IpamWritebackObjectType type,
                                                                    const std::vector<std::string>& ids);

std::optional<json> find_remote_value_by_external_id(IpamWritebackTarget target, IpamWritebackObjectType type,
                                                     const std::vector<json>& remote, std::string_view external_id);
std::vector<json> find_matching_remote_records(IpamWritebackTarget target, IpamWritebackObjectType type,
                                               const WritebackLocalRecord& record, const std::vector<json>& remote,
                                               const std::vector<json>& second);
bool matches_name_case_insensitive(const std::optional<std::string>& remote, std::string_view local);
// The ids of the remote VLAN groups named `name` (case and surrounding blanks aside).
std::vector<std::string> remote_group_ids_by_name(IpamWritebackTarget target, const std::vector<json>& groups,
                                                  std::string_view name);
// The remote group a written VLAN goes into: the group of that name it is in now (`remote_id`, for an update),
// else the only group of that name; an error when there is none or several.
Result<std::string> vlan_group_for_write(IpamWritebackTarget target, const WritebackInventory& inventory,
                                         std::string_view group_name, const std::optional<std::string>& remote_id);

// The list an object type is matched against, and the second one its rules use (groups or subnets).
const std::vector<json>& writeback_remote_list(const WritebackInventory& inventory, IpamWritebackTarget target,
                                               IpamWritebackObjectType type);
const std::vector<json>& writeback_second_list(const WritebackInventory& inventory, IpamWritebackTarget target,
                                               IpamWritebackObjectType type);

Result<void> preview_netbox_writeback(WritebackPlan& plan, const IpamWritebackPreviewRequest& request,
                                      const SourceClientSettings& client);
Result<void> preview_phpipam_writeback(WritebackPlan& plan, const IpamWritebackPreviewRequest& request,
                                       const SourceClientSettings& client);
// Whether phpIPAM answers OPTIONS on the controller with a success status.
Result<bool> phpipam_options_supported(const SourceClientSettings& client, const std::string& base_url,
                                       const http::HeaderList& headers, std::string_view controller);

// The preview with what it was built from, for the execution.
Result<WritebackPlan> plan_writeback(const IpamWritebackPreviewRequest& request,
                                     const SourceClientSettings& client = {});
Result<IpamWritebackPreviewResponse> preview_writeback(const IpamWritebackPreviewRequest& request,
                                                       const SourceClientSettings& client = {});

// ---- NetBox creation check --------------------------------------------------------------------------------------

Result<json> netbox_options_request(const SourceClientSettings& client, const NetBoxIpamConfig& config,
                                    std::string_view path);
std::vector<std::string> option_field_missing(const json& options, const std::vector<std::string>& fillable);
std::vector<std::string> netbox_prefix_create_messages(const json& options);
std::vector<std::string> netbox_ip_create_messages(const IpAddressRecord& record, const json& options);

// ---- Execution --------------------------------------------------------------------------------------------------

// The confirmed preview's view of one item: the execution writes an item only while these still hold.
struct ConfirmedWritebackItem {
  std::string local_id;
  std::string title;
  std::string status;
  std::optional<std::string> remote_id;
  bool operator==(const ConfirmedWritebackItem&) const = default;
};
void from_json(const json& j, ConfirmedWritebackItem& item);

struct IpamWritebackExecuteRequest : IpamWritebackPreviewRequest {
  std::optional<std::vector<ConfirmedWritebackItem>> confirmed_items;
};
void from_json(const json& j, IpamWritebackExecuteRequest& r);

struct IpamWritebackExecutionItem {
  std::string local_id;
  std::string title;
  std::string action;  // "created", "updated", "skipped", "failed"
  std::optional<std::string> remote_id;
  std::vector<std::string> messages;
};
void to_json(json& j, const IpamWritebackExecutionItem& item);

struct IpamWritebackExecuteResponse {
  bool success = true;
  std::uint64_t created = 0;
  std::uint64_t updated = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
  std::vector<IpamWritebackExecutionItem> items;
  std::vector<std::string> messages;
};
void to_json(json& j, const IpamWritebackExecuteResponse& r);

// What an item executor gives: the written object's action, id and notes, or why it failed.
struct WritebackItemOutcome {
  std::string action;
  std::string remote_id;
  std::vector<std::string> messages;
};
struct WritebackItemFailure {
  enum class Remote { Preview, None, Written };
  std::string message;
  Remote remote = Remote::Preview;
  std::optional<std::string> written_id;  // with Remote::Written
};
using WritebackItemResult = std::expected<WritebackItemOutcome, WritebackItemFailure>;

// Everything one item executor needs besides its record and preview item.
struct WritebackItemContext {
  const IpamSourceConfig& config;
  const WritebackInventory& inventory;
  const SourceClientSettings& client;
  IpamWritebackObjectType type;
};

std::optional<std::string> netbox_ip_status_for_writeback(const std::optional<std::string>& status);
std::optional<std::int64_t> phpipam_tag_for_writeback(const std::optional<std::string>& status);
// Why a phpIPAM address with a text status is not written.
std::string phpipam_text_status_refusal(std::string_view status);
std::optional<std::string> find_phpipam_subnet_id_by_cidr(const std::vector<json>& subnets, std::string_view cidr);
std::string build_external_ref_fingerprint(IpamWritebackTarget target, IpamWritebackObjectType type,
                                           const WritebackLocalRecord& record, std::string_view remote_id);
json build_external_ref_raw_payload(const json& value, std::string_view remote_id);

Result<json> netbox_write_request(const SourceClientSettings& client, const NetBoxIpamConfig& config,
                                  std::string_view method, std::string_view path, const json& body);
Result<json> phpipam_write_request(const SourceClientSettings& client, std::string_view method, const std::string& url,
                                   const http::HeaderList& headers, const json& body);

WritebackItemResult execute_netbox_writeback_item(const WritebackItemContext& context,
                                                  const WritebackLocalRecord& record,
                                                  const IpamWritebackPreviewItem& item);
WritebackItemResult execute_phpipam_writeback_item(const WritebackItemContext& context,
                                                   const WritebackLocalRecord& record,
                                                   const IpamWritebackPreviewItem& item);

Result<IpamWritebackExecuteResponse> execute_writeback(const IpamWritebackExecuteRequest& request,
                                                       const SourceClientSettings& client = {});

}  // namespace kalvenor::ipam
