// The child side of enterprise mode: the binding to one master, kept in a core-only file, the TLS client that
// reaches the master with the pinned key, the offline cache and the check of sessions handed in from outside.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commercial/commercial.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace kalvenor::enterprise_control {

inline constexpr std::size_t kMaxOfflineUsers = 20;
// A published snapshot holds whole device and IPAM lists: far more than a request may.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{64} << 20;

// ---- The master's address and the TLS exchange ----------------------------------------------------------------

struct MasterEndpoint {
  std::string host;
  std::uint16_t port = 0;
  // "https://host:port", what the child keeps and shows.
  std::string base;
};
// "https://h:p", "http://h:p" (the master only speaks TLS) or "h:p"; one trailing "/"; port 18765 by default.
Result<MasterEndpoint> parse_master_address(std::string_view text);

struct MasterAnswer {
  int status = 0;
  json body;  // null when the body is not JSON
  // The raw Ed25519 public key the master served.
  crypto::Bytes served_key;
};

struct MasterCall {
  std::string method;
  std::string target;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // The key the master must serve; none at the first contact.
  std::optional<crypto::Bytes> pinned_key;
};

// One request over a fresh TLS connection, bounded in time (15 s) and size. The served key is checked against the
// pin before anything is sent.
Result<MasterAnswer> call_master(const MasterEndpoint& endpoint, const MasterCall& call);

// ---- Commands ---------------------------------------------------------------------------------------------------

Result<json> child_register(const std::string& master_address, const std::string& node_name,
                            const std::string& pairing_code);
Result<json> child_login(const std::string& username, const std::string& password);
Result<json> child_pull();
// Asks the master whether it still accepts this node, for a child signed in through its binding. A refusal ends
// the session it vouched for and the offline cache at once and is answered as an error; an unreachable master
// changes nothing (the offline sign-in stays as it is). Answers {"reachable": bool}.
Result<json> child_standing();
struct ApprovalRequest {
  std::string request_key;
  std::string operation;
  std::uint64_t target_count = 0;
  std::string summary;
  std::optional<std::string> detail;
  std::optional<std::vector<std::string>> target_names;
};
Result<json> child_request_approval(const ApprovalRequest& request);
Result<json> offline_login(const std::string& username, const std::string& password, std::string_view caller);
// Whether this child still keeps `account` for offline sign-in as the user `user_id` (the standing its device
// tokens count by: a user the master dropped or replaced no longer has one).
bool offline_user_stands(std::string_view account, std::string_view user_id);

// The check of the device list the interface writes when it applies a pulled snapshot, the child's own act rather
// than the signed-in user's edit: the master session is still the current one, its last pull named the devices,
// and `value` (the "devices" key of "devices.json") holds exactly those devices, their secrets sealed under this
// installation's passphrase, with the key's other members as in `current`. A pull allows one such write.
Result<void> check_synced_device_list(const json& current, const json& value);
inline constexpr std::string_view kSyncWritePermission = "enterprise.sync";

// The guard of `commercial_set_cached_session`: a session the pinned master signed for this node, or one this
// core renewed at an offline sign-in; unexpired and not ended by a sign-out here.
commercial::CachedSessionGuard child_session_guard();

// Forgets the session installed in this process (tests).
void reset_child_state();

}  // namespace kalvenor::enterprise_control
