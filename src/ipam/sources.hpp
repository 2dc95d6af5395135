// The external IPAM sources (NetBox and phpIPAM): their settings file ipam_sources.json, the two clients, the
// merges that import remote objects into ipam.db, and the synchronisation that conducts them.
//
// Secrets: the interface hands the settings file only its salted ciphertext of the token, user name and
// password, and the synchronisation request carries them in the clear in memory only. No error text, log line
// or sync-run message of this module quotes a secret.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/wiped_text.hpp"
#include "ipam/ipam.hpp"
#include "platform/dispatcher.hpp"
#include "platform/error_kinds.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/throttled_http.hpp"

namespace kalvenor::ipam {

// ---- Settings ---------------------------------------------------------------------------------------------------

inline constexpr const char* kSourceConfigFileName = "ipam_sources.json";

struct NetBoxIpamConfig {
  std::string url;
  crypto::WipedText token;
  bool enabled = false;
  bool verify_tls = true;  // false accepts a server certificate that fails verification (self-signed servers)
};

enum class PhpIpamAuthMode { UserToken, SslUserToken, SslAppCodeToken };

struct PhpIpamConfig {
  std::string url;
  std::string app_id;
  crypto::WipedText token;
  std::string username;
  crypto::WipedText password;
  PhpIpamAuthMode auth_mode = PhpIpamAuthMode::SslAppCodeToken;
  bool enabled = false;
  bool verify_tls = true;
};

struct IpamSourceConfig {
  std::optional<NetBoxIpamConfig> netbox;
  std::optional<PhpIpamConfig> phpipam;
};

void from_json(const json& j, NetBoxIpamConfig& c);
void from_json(const json& j, PhpIpamConfig& c);
void from_json(const json& j, IpamSourceConfig& c);
// Both keys, null for an absent source.
void to_json(json& j, const IpamSourceConfig& c);

std::string_view auth_mode_name(PhpIpamAuthMode mode);

// Reads the text of the settings file: strict records, a key given twice refused ("duplicate field `x`").
Result<IpamSourceConfig> parse_source_config(std::string_view text);
// The pretty file form, keys in declared order: two-space indent, no newline at the end.
std::string format_source_config(const IpamSourceConfig& c);

// Whether `value` is the interface's salted ciphertext: Base64 of "Salted__", an 8-byte salt and whole AES blocks.
bool is_salted_ciphertext(std::string_view value);

Result<std::filesystem::path> ipam_source_config_path();
// The file's settings (both absent when there is no file).
Result<IpamSourceConfig> read_source_config_file();
// Refuses a non-empty secret that is not ciphertext, writing nothing; then replaces the file atomically, owner-only.
Result<void> save_source_config(const IpamSourceConfig& config);
// The passed settings whole, else the file's.
Result<IpamSourceConfig> resolve_ipam_source_config(const std::optional<IpamSourceConfig>& passed);

// ---- Shared client pieces ---------------------------------------------------------------------------------------

// What one fetch's HTTP client is built with; the defaults are production's, the tests lower them.
struct SourceClientSettings {
  std::chrono::milliseconds request_timeout{30'000};  // per request, connecting included
  std::size_t max_pages = 10'000;                     // per NetBox collection
  // All waits for throttled answers of one run (a sync, a preview, a write-back): copies share it.
  std::shared_ptr<http::RetryBudget> retry_budget = std::make_shared<http::RetryBudget>(std::chrono::seconds(60));
  bool verify_tls = true;
};

// The non-empty lines trimmed and joined by one space, cut to 200 characters plus "...", as the remote's own words
// (kind "ipam.answerPreview"); the kind "ipam.emptyResponse" when nothing is left.
Error preview_response_body(std::string_view body);
// The failure of `kind` that quotes the answer's preview in its "{preview}" place.
Error with_preview(const ErrorKind& kind, ErrorParams params, std::string_view body);
// A server's answer outside 2xx: its status, the address asked, its Content-Type and a preview of what it said.
Error bad_status(std::string_view source, std::uint16_t status, std::string url, std::string content_type,
                 std::string_view body);
// The Content-Type header when it is printable ASCII (and tabs), else empty (none given, as with_preview words it).
std::string content_type_text(const http::Response& response);
// The body without its leading byte-order marks and surrounding white space, parsed with the depth bound.
Result<json> parse_remote_json(std::string_view body);
// The body without its leading byte-order marks and surrounding ASCII white space.
std::string_view cut_remote_json_text(std::string_view body);

// ---- NetBox client ----------------------------------------------------------------------------------------------

struct NetBoxPayloads {
  std::vector<json> vlan_groups;
  std::vector<json> vlans;
  std::vector<json> prefixes;
  std::vector<json> ip_addresses;
};

// The collections in the order the client reads them.
enum class NetBoxCollectionKind { VlanGroups, Vlans, Prefixes, IpAddresses };
std::vector<json>& netbox_collection(NetBoxPayloads& payloads, NetBoxCollectionKind kind);

// What one collection answered: its "count" and how many objects its pages held.
struct NetBoxCount {
  std::optional<std::uint64_t> count;  // as the first page says
  std::size_t received = 0;
  bool moved = false;  // a later page said another count
};

struct NetBoxPage {
  NetBoxCollectionKind kind;
  std::vector<json> objects;
  // The collection changed while its pages were read (this page, with no objects, closes it): an object may have
  // been missed, so none of its objects is taken for deleted at the server because it did not come.
  bool moved = false;
  // Each object's stored text (stored_payload_text), made by the page stream's reader while the previous page is
  // merged; empty when the page comes without them.
  std::vector<std::string> texts;
};

// Reads the collections in order, following `next` page by page (each next link taken onto the configured
// scheme, host and port), and hands each page to `take` as it arrives; `take` answers false to stop reading.
// A throttled answer (429, 503) is asked again after its Retry-After, within `client.retry_budget`. Answers the
// notes for the summary (an address count that moved while the pages were read).
Result<std::vector<Error>> fetch_netbox_ipam_pages(const NetBoxIpamConfig& config, SourceClientSettings client,
                                                   const std::function<bool(NetBoxPage)>& take);
Result<NetBoxPayloads> fetch_netbox_ipam(const NetBoxIpamConfig& config, SourceClientSettings client = {});

// The collections read on a thread of their own while a merge takes them page by page, so the merge of one page
// runs while the next is fetched. The reader stays at most one page ahead: it starts the next request only once
// the merge has taken the page before. Dropping the stream stops it after the request in flight.
class NetBoxPageStream {
 public:
  NetBoxPageStream(NetBoxIpamConfig config, SourceClientSettings client);
  ~NetBoxPageStream();
  NetBoxPageStream(const NetBoxPageStream&) = delete;
  NetBoxPageStream& operator=(const NetBoxPageStream&) = delete;

  // The next page, none once every collection is read, or the fetch's error.
  Result<std::optional<NetBoxPage>> next();
  // Whether next() has answered the fetch's error.
  bool failed() const;
  // The fetch's notes for the summary, once next() has answered the end.
  std::vector<Error> notes() const;

 private:
  bool hand_over(NetBoxPage page);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<NetBoxPage> waiting_;
  std::optional<Error> error_;
  std::vector<Error> notes_;
  bool finished_ = false;
  bool stopping_ = false;
  bool failed_ = false;
  std::thread reader_;  // last: it starts once the members above exist
};

// ---- phpIPAM client ---------------------------------------------------------------------------------------------

// A controller's answer that passed its status checks, its list not read yet.
struct PhpIpamListAnswer {
  std::string body;
  std::string url;
  std::string content_type;
};

// One list a controller answered: its objects, whole or cut to `members` with each one's stored text beside.
struct PhpIpamList {
  std::vector<json> objects;
  std::vector<std::string> texts;
};

struct PhpIpamPayloads {
  std::vector<json> l2domains;
  std::vector<json> vlans;
  std::vector<json> subnets;
  std::vector<json> addresses;
  std::vector<json> vrfs;  // the VRF controller's records, which a subnet's `vrfId` names
  // Read for a merge (PhpIpamRead::ForMerge): each subnet's and address's stored text (stored_payload_text of the
  // object as the server sent it), by index, while `subnets` and `addresses` keep only the members the merge
  // reads. Empty when the collections were read whole.
  std::vector<std::string> subnet_texts;
  std::vector<std::string> address_texts;
  // Read for a merge: the addresses' answer, whose list the merge reads one object at a time (`addresses` stays
  // empty), and the read of the older controller, for an answer whose list can't be read.
  std::optional<PhpIpamListAnswer> address_answer;
  std::function<Result<PhpIpamList>()> older_addresses;
};

// How the collections are read: each object whole, as the server sent it (a write-back compares and sends them),
// or for a sync's merge, where the subnets are kept as each object's stored text and the members the merge
// reads, and the addresses' answer is left for the merge to read one object at a time: a table of 50,000
// addresses held as parsed values took hundreds of megabytes.
enum class PhpIpamRead { Whole, ForMerge };

// The members of a subnet and of an address the merge reads (by name, with every spelling it accepts).
extern const std::vector<std::string_view> kPhpIpamSubnetMergeMembers;
extern const std::vector<std::string_view> kPhpIpamAddressMergeMembers;

std::string build_phpipam_base_url(std::string_view url, std::string_view app_id);
Result<PhpIpamConfig> require_phpipam_config(const IpamSourceConfig& config);
Result<http::HeaderList> phpipam_headers(std::string_view token);
Result<http::HeaderList> phpipam_user_token_headers(const SourceClientSettings& client, const std::string& base_url,
                                                    const PhpIpamConfig& config);
Result<http::HeaderList> phpipam_request_headers(const SourceClientSettings& client, const std::string& base_url,
                                                 const PhpIpamConfig& config);
// A phpIPAM answer read through its envelope: its "data" (or the whole answer when it has none), or the failure
// it reports with "success": false, or the refusal of a body that is not JSON.
Result<json> read_phpipam_answer(std::string_view body, std::string_view url, std::string_view content_type);
// The list in a phpIPAM answer (its "data" when that is a list, the whole answer when it is one, else no
// objects), or read_phpipam_answer's failure, word for word. Each object is taken out as soon as it is read, so
// the answer is never held whole as parsed values; with `members` (none: whole objects) an object keeps only
// those, and its stored text is made first.
Result<PhpIpamList> read_phpipam_list(std::string_view body, std::string_view url, std::string_view content_type,
                                      const std::vector<std::string_view>* members = nullptr);
// The same list handed to `each` one object at a time as it is read (its stored text, empty without `members`,
// and the object), never held whole. `forget` is called when the objects handed over so far are not the list
// after all (a later "data" replaces it, or the text is read again whole); the list then comes again from its
// start. A failure may come after objects were handed over.
using PhpIpamListEach = std::function<void(std::string, json)>;
Result<void> read_phpipam_list_each(std::string_view body, std::string_view url, std::string_view content_type,
                                    const std::vector<std::string_view>* members, const PhpIpamListEach& each,
                                    const std::function<void()>& forget);
// How a controller answers for a table with no rows: an error status with this exact message.
struct PhpIpamEmptyAnswer {
  int status;
  std::string_view message;
};
Result<std::vector<json>> fetch_phpipam_collection(const SourceClientSettings& client, const std::string& url,
                                                   const http::HeaderList& headers,
                                                   std::optional<PhpIpamEmptyAnswer> empty = std::nullopt);
// The answer of `url` once its status passed (none for the table's empty answer), its list not read.
Result<std::optional<PhpIpamListAnswer>> fetch_phpipam_answer(const SourceClientSettings& client,
                                                              const std::string& url, const http::HeaderList& headers,
                                                              std::optional<PhpIpamEmptyAnswer> empty);
// The same, with `members` as read_phpipam_list takes them.
Result<PhpIpamList> fetch_phpipam_list(const SourceClientSettings& client, const std::string& url,
                                       const http::HeaderList& headers, std::optional<PhpIpamEmptyAnswer> empty,
                                       const std::vector<std::string_view>* members);
Result<std::vector<json>> fetch_optional_phpipam_collection(const SourceClientSettings& client,
                                                            const std::string& base_url,
                                                            const http::HeaderList& headers,
                                                            const PhpIpamConfig& config);
// The four collections with headers already obtained.
Result<PhpIpamPayloads> fetch_phpipam_payloads(const SourceClientSettings& client, const std::string& base_url,
                                               const http::HeaderList& headers, const PhpIpamConfig& config,
                                               PhpIpamRead read = PhpIpamRead::Whole);
Result<PhpIpamPayloads> fetch_phpipam_data_from_base_url(const SourceClientSettings& client,
                                                         const std::string& base_url, const PhpIpamConfig& config,
                                                         PhpIpamRead read = PhpIpamRead::Whole);
Result<PhpIpamPayloads> fetch_phpipam_data(const PhpIpamConfig& config, SourceClientSettings client = {},
                                           PhpIpamRead read = PhpIpamRead::Whole);

// A 401 answer with the hint for the configured sign-in mode; any other error as it is.
Error enhance_phpipam_auth_error(const PhpIpamConfig& config, Error error);
bool should_retry_phpipam_with_https(std::string_view url, std::string_view error);
std::string upgrade_url_to_https(std::string_view url);
bool is_phpipam_missing_endpoint_error(std::string_view error);
Error format_phpipam_https_retry_error(std::string_view https_base_url, const Error& error);

// ---- Values of remote objects -----------------------------------------------------------------------------------

std::optional<std::string> as_string(const json& value);
// as_string of a member; nothing when `value` is not an object or lacks it.
std::optional<std::string> member_string(const json& value, std::string_view key);
std::optional<std::string> netbox_status_value(const json& value);
std::optional<std::string> remote_value_id(const json& value);
std::optional<std::string> value_display_name(const json& value);

// The VRF of a NetBox prefix or address: its id as text ("" for the global table) and a name for messages.
struct NetBoxVrf {
  std::string id;
  std::string name;
};
NetBoxVrf netbox_vrf(const json& value);
// The VRF as an address record holds it: its name, "" for the global table.
std::string netbox_vrf_name(const json& value);

// Where a remote object lives, for the person choosing what to write: a NetBox group's scope, a VLAN's group, a
// phpIPAM VLAN's L2 domain, a subnet's section, an address's section and subnet (found in `subnets`).
Error netbox_group_scope(const json& group);
// A VLAN's group, with the group's scope when `groups` holds it.
Error netbox_vlan_scope(const json& vlan, const std::vector<json>& groups = {});
Error phpipam_vlan_scope(const json& vlan);
Error phpipam_subnet_scope(const json& subnet);
Error phpipam_address_scope(const json& address, const std::vector<json>& subnets);
// The same with the address's subnet found already (none when the server lacks it).
Error phpipam_address_scope(const json& address, const json* subnet);
// The id of the subnet a phpIPAM address is in.
std::optional<std::string> phpipam_address_subnet_id(const json& address);

// The VRF of a phpIPAM subnet as a record holds it: the name of the VRF its `vrfId` names, "" for none (missing,
// null or 0). An id the VRF list lacks is an error: the subnet's table cannot be told.
Result<std::string> phpipam_subnet_vrf(const json& subnet, const std::vector<json>& vrfs);
// The VRF of a phpIPAM address: its subnet's (an address names no VRF of its own), "" when the server has no VRF;
// an error when its subnet is not in `subnets`.
Result<std::string> phpipam_address_vrf(const json& address, const std::vector<json>& subnets,
                                        const std::vector<json>& vrfs);
// The same for a whole table of addresses: each subnet's VRF is read once, by the subnet's id (the first subnet of
// an id, as phpipam_address_vrf takes it), where a search of every subnet for each address took minutes at 50,000
// addresses in 5,000 subnets.
class PhpIpamAddressVrfs {
 public:
  PhpIpamAddressVrfs(const std::vector<json>& subnets, const std::vector<json>& vrfs);
  Result<std::string> of(const json& address) const;

 private:
  bool any_vrf_;
  std::unordered_map<std::string, Result<std::string>> by_subnet_;
};

std::optional<std::string> phpipam_vlan_group_external_id(const json& value);
std::optional<std::string> phpipam_vlan_external_id(const json& value);
std::optional<std::string> phpipam_prefix_external_id(const json& value);
bool phpipam_is_folder(const json& value);

enum class IpamWritebackTarget { NetBox, PhpIpam };
enum class IpamWritebackObjectType { VlanGroups, Vlans, Prefixes, IpAddresses };
std::optional<std::string> remote_external_id_for_value(IpamWritebackTarget target, IpamWritebackObjectType type,
                                                        const json& value);

// ---- Merges -----------------------------------------------------------------------------------------------------

// `updated` counts only records whose stored values changed; `skipped` the objects left out on purpose (one
// key in several VRFs), each with its reason in `messages`.
struct SyncTotals {
  std::uint64_t added = 0;
  std::uint64_t updated = 0;
  std::uint64_t conflicts = 0;
  std::uint64_t failed = 0;
  std::uint64_t skipped = 0;
  std::uint64_t removed = 0;  // records whose remote object the server no longer has
  std::vector<Error> messages;
};

// Commits a sync's `transaction` with its audit entry "ipam.sources_synced": the totals, and the `source` they are
// of (none for a sync that ran no source).
Result<void> commit_with_sync_entry(IpamDatabase& db, sqlite::Transaction& transaction,
                                    std::optional<std::string_view> source, const SyncTotals& totals);

// Pages to merge in collection order: the next one, none at the end, or the fetch's error.
using NetBoxPages = std::function<Result<std::optional<NetBoxPage>>()>;

// Reads every page, then merges the collections whole in one transaction (the write lock is taken only once the
// last page is in); a fetch error leaves nothing stored.
Result<SyncTotals> apply_netbox_pages(IpamDatabase& db, const NetBoxPages& next, const DeviceMap& devices);
Result<SyncTotals> apply_netbox_payloads(IpamDatabase& db, NetBoxPayloads payloads, const DeviceMap& devices);
// With an addresses' answer still to read (see PhpIpamPayloads), a failure to read it is also set in
// `fetch_error`; nothing is stored then.
Result<SyncTotals> apply_phpipam_payloads(IpamDatabase& db, PhpIpamPayloads payloads, const DeviceMap& devices,
                                          std::optional<Error>* fetch_error = nullptr);

// ---- Synchronisation --------------------------------------------------------------------------------------------

struct IpamSyncRequest {
  std::optional<std::vector<std::string>> sources;
  IpamSourceConfig config;
  std::vector<DeviceLink> device_links;
};
void from_json(const json& j, IpamSyncRequest& r);

struct IpamSyncResponse {
  bool success = true;
  std::uint64_t added = 0;
  std::uint64_t updated = 0;
  std::uint64_t conflicts = 0;
  std::uint64_t failed = 0;
  std::uint64_t skipped = 0;
  std::uint64_t removed = 0;
  std::vector<Error> messages;  // each with its kind: the page shows them in its language
};
void to_json(json& j, const IpamSyncResponse& r);

// One run after the permission check: NetBox first, then phpIPAM, a sync run recorded per attempted source. A run
// that left a long write-ahead log has it copied back into ipam.db on a task of its own after the answer.
Result<IpamSyncResponse> sync_sources(IpamDatabase& db, const IpamSyncRequest& request,
                                      const SourceClientSettings& client = {});

// ipam_get_source_config, ipam_save_source_config, ipam_sync_sources.
void register_ipam_source_commands(CommandTable& table);

}  // namespace kalvenor::ipam
