#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>

#include <charconv>
#include <unordered_set>

#include "commercial/commercial.hpp"
#include "platform/error_kinds.hpp"
#include "enterprise_control/enterprise_control.hpp"
#include "platform/attempt_throttle.hpp"
#include "platform/encoding.hpp"
#include "platform/kinded_lines.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/uuid.hpp"

namespace kalvenor::enterprise_control {

namespace {

// Refusals go out with their kind beside their text; a child of an earlier release reads them by their text.
const Error kNotMaster = make_error(error_kind("enterprise.notMaster"), {});
const Error kNotApproved = make_error(error_kind("enterprise.nodeNotApproved"), {});
const Error kNodeAuthFailed = make_error(error_kind("enterprise.nodeAuthFailed"), {});
constexpr const ErrorKind& kUserRefused = error_kind("enterprise.userRefused");
constexpr const ErrorKind& kFieldMissing = error_kind("enterprise.fieldMissing");
constexpr const ErrorKind& kFieldNotText = error_kind("enterprise.fieldNotText");

// ---- The master's own failures ---------------------------------------------------------------------------------

// A failure of the master's own (its settings file, its user database) names the master's paths: the master logs it,
// and a remote node hears only that the master failed and, where there is one, the cause that names no path (a
// full disk, a system error).
std::string master_failure(const Error& error) {
  log::info("[Enterprise]", "a remote node's request failed here: [{}] {}", error.kind, error.message);
  const auto path_free = [](const auto& self, const Error& failure) -> const Error* {
    if (failure.kind.starts_with("os.") || failure.kind == "diskFull" || failure.kind == "diskFailed") return &failure;
    for (const auto& cause : failure.causes) {
      if (const auto* found = self(self, cause.error)) return found;
    }
    return nullptr;
  };
  if (const auto* cause = path_free(path_free, error)) {
    return error_response(500, error_with_cause(error_kind("enterprise.masterFailedBecause"), {}, "reason", *cause));
  }
  return error_response(500, make_error(error_kind("enterprise.masterFailed"), {}));
}

// A sign-in or session check a remote node is told of: its refusal as it is (wrong credentials, too many tries, a
// session gone), a master too busy checking passwords as a try-again-later, a failure of the master's own as such.
std::string refusal_for_node(const Error& error) {
  if (error.kind == "hashingBusy") return error_response(429, error);
  const bool refusal =
      error.kind.starts_with("enterprise.") || error.kind == "badCredentials" || error.kind == "tooManyAttempts";
  return refusal ? error_response(401, error) : master_failure(error);
}

// ---- Wrong pairing codes ----------------------------------------------------------------------------------------

// A source's run of wrong codes makes it wait before its next try (from the fifth wrong code on, growing); a
// wrong code never touches the codes themselves, so nobody can burn the codes another child is given.
constexpr std::size_t kFreeWrongCodes = 4;

AttemptThrottle& pairing_attempts() {
  static AttemptThrottle throttle(kFreeWrongCodes);
  return throttle;
}

// And over all sources, however many there are: a code (six of 36 characters, at most ten live at once) lives
// 30 minutes, in which at most twice this many wrong codes are checked (a full budget, then its refill), so a
// guess hits a live code with a chance below 3 in a million over the code's whole life.
constexpr std::size_t kWrongCodesPerLife = 256;
constexpr std::chrono::minutes kCodeLife{30};

FailureBudget& pairing_budget() {
  static FailureBudget budget(kWrongCodesPerLife, kCodeLife);
  return budget;
}

// Not used yet and not expired.
bool code_live(const PairingCode& code, timeutil::TimePoint at) {
  if (code.used_by_node_id) return false;
  auto expires = timeutil::parse_rfc3339(code.expires_at);
  return expires && *expires > at;
}

std::mutex& snapshot_lock() {
  static std::mutex lock;
  return lock;
}
json& snapshot_value() {
  static json value = json::object();
  return value;
}

// ---- Bodies ----------------------------------------------------------------------------------------------------

// Refuses a key given twice in any object.
class DuplicateKeys {
 public:
  std::string duplicate;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool key(json::string_t& k) {
    if (!keys_.back().insert(k).second) {
      duplicate = k;
      return false;
    }
    return true;
  }
  bool start_object(std::size_t) {
    keys_.emplace_back();
    return true;
  }
  bool start_array(std::size_t) {
    keys_.emplace_back();
    return true;
  }
  bool end_object() {
    keys_.pop_back();
    return true;
  }
  bool end_array() {
    keys_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  std::vector<std::unordered_set<std::string>> keys_;
};

Result<json> read_body_object(std::string_view body) {
  auto value = parse_json(body);
  if (!value) return value;
  DuplicateKeys check;
  if (!json::sax_parse(body.begin(), body.end(), &check) && !check.duplicate.empty()) {
    return fail(error_kind("ipam.duplicateField"), {{"field", check.duplicate}});
  }
  if (!value->is_object()) return fail(error_kind("enterprise.bodyNotObject"));
  return value;
}

Result<std::string> required_text(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end()) return fail(kFieldMissing, {{"field", key}});
  if (!it->is_string()) return fail(kFieldNotText, {{"field", key}});
  return it->get<std::string>();
}

Result<std::optional<std::string>> optional_text(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(kFieldNotText, {{"field", key}});
  return std::optional(it->get<std::string>());
}

std::string now_text() { return master_time(timeutil::now()); }

// The calling node: its id and secret must match a registered node, the name must be that node's, and the
// node must be approved.
std::optional<std::string> check_node(const EnterpriseModeConfig& config, const ApiRequest& request,
                                      std::string_view name) {
  const ChildNode* node = nullptr;
  for (const auto& n : config.child_nodes) {
    if (n.id == request.node_id) {
      node = &n;
      break;
    }
  }
  const bool secret_ok = node && node->secret_hash && !request.node_secret.empty() &&
                         crypto::same_secret(crypto::sha256_hex(request.node_secret), *node->secret_hash);
  if (!secret_ok || node->node_name != name) return error_response(401, kNodeAuthFailed);
  if (node->status != "approved") return error_response(403, kNotApproved);
  return std::nullopt;
}

// A session this master signed for the calling node, not yet expired; the signature covers every member.
Result<json> check_session(const ApiRequest& request, const MasterKey& key) {
  auto refused = [] { return fail(error_kind("enterprise.sessionGone")); };
  auto text = encoding::base64_decode(request.session);
  if (!text) return refused();
  auto session = parse_json(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  if (!session || !session->is_object()) return refused();
  auto signature_it = session->find("signature");
  if (signature_it == session->end() || !signature_it->is_string()) return refused();
  auto signature = encoding::base64_decode(signature_it->get<std::string>());
  if (!signature || !crypto::ed25519_verify(key.public_key(), session_signing_text(*session), *signature))
    return refused();
  const auto node = session->find("node_id");
  if (node == session->end() || *node != request.node_id) return refused();
  std::optional<commercial::AuthSession> fields;
  try {
    fields = session->get<commercial::AuthSession>();
  } catch (const std::exception&) {
    return refused();
  }
  // Asked before the expiry: a user disabled, deleted or stripped of a right here is told so even on a session
  // that has run out, so that the child drops the offline sign-in it keeps for the user too.
  auto holds = commercial::still_holds(*fields);
  if (!holds) return std::unexpected(holds.error());
  if (!*holds) return fail(kUserRefused);
  if (fields->expires_at <= timeutil::unix_seconds()) return refused();
  return session;
}

json policy_answer(const EnterpriseModeConfig& config, const std::string& now) {
  return {{"ok", true},
          {"syncPolicy", to_json_value(config.sync_policy)},
          {"approvalPolicy", to_json_value(config.approval_policy)},
          {"policyVersion", config.policy_version.value_or("local")},
          {"lastSyncAt", now}};
}

std::string sync_read(const ApiRequest& request, const MasterKey& key, bool with_snapshot) {
  const auto name = query_parameter(request.target, "nodeName");
  auto config = load_config();
  if (!config) return master_failure(config.error());
  if (!config->is_master()) return error_response(403, kNotMaster);
  if (auto refused = check_node(*config, request, name)) return *refused;
  if (auto session = check_session(request, key); !session) return refusal_for_node(session.error());
  auto answer = policy_answer(*config, now_text());
  if (with_snapshot) answer["snapshot"] = sync_snapshot();
  return json_response(200, "OK", answer);
}

std::string remote_login(const ApiRequest& request, const MasterKey& key) {
  auto body = read_body_object(request.body);
  Result<std::string> username = body ? required_text(*body, "username") : std::unexpected(body.error());
  Result<std::string> password = body ? required_text(*body, "password") : std::unexpected(body.error());
  auto node_name = body ? optional_text(*body, "nodeName") : std::unexpected(body.error());
  for (const auto* e : {username ? nullptr : &username.error(), password ? nullptr : &password.error(),
                        node_name ? nullptr : &node_name.error()}) {
    if (e) return error_response(400, error_with_cause(error_kind("enterprise.badLoginRequest"), {}, "reason", *e));
  }
  const auto name = trim_white_space(node_name->value_or(""));
  if (name.empty()) return error_response(400, make_error(error_kind("enterprise.nodeNameMissing"), {}));

  auto config = load_config();
  if (!config) return master_failure(config.error());
  if (!config->is_master()) return error_response(403, kNotMaster);
  if (auto refused = check_node(*config, request, name)) return *refused;

  // Failures slow this source and the account as tried from the network, never a sign-in at the master itself.
  auto session =
      commercial::authenticate_user(*username, *password, false, commercial::peer_caller(attempt_source(request.peer)));
  if (!session) return refusal_for_node(session.error());

  const auto now = now_text();
  {
    std::lock_guard guard(config_lock());
    auto fresh = load_config();
    if (fresh && fresh->is_master()) {
      for (auto& n : fresh->child_nodes) {
        if (n.node_name == name) {
          n.last_seen_at = now;
          n.updated_at = now;
        }
      }
      (void)save_config(*fresh);
      config = std::move(fresh);
    }
  }

  json signed_session = *session;
  signed_session["node_id"] = request.node_id;
  signed_session["session_id"] = "session-" + uuid_v4();
  signed_session["signature"] = encoding::base64_encode(key.sign(session_signing_text(signed_session)));
  auto answer = policy_answer(*config, now);
  answer["session"] = std::move(signed_session);
  return json_response(200, "OK", answer);
}

bool code_usable(const PairingCode& code, std::string_view wanted, timeutil::TimePoint at) {
  return crypto::same_secret(wanted, code.code.str()) && code_live(code, at);
}

std::string register_node(const ApiRequest& request) {
  auto body = read_body_object(request.body);
  Result<std::string> node_name = body ? required_text(*body, "nodeName") : std::unexpected(body.error());
  Result<std::string> pairing_code = body ? required_text(*body, "pairingCode") : std::unexpected(body.error());
  for (const auto* e : {node_name ? nullptr : &node_name.error(), pairing_code ? nullptr : &pairing_code.error()}) {
    if (e) return error_response(400, error_with_cause(error_kind("enterprise.badBindRequest"), {}, "reason", *e));
  }
  const auto name = trim_white_space(*node_name);
  if (name.empty()) return error_response(400, make_error(error_kind("enterprise.nodeNameNeeded"), {}));

  // A source that is waiting is answered before its code is looked at: the right code too waits its turn.
  auto attempt = pairing_attempts().admit(attempt_source(request.peer));
  if (!attempt) return error_response(429, too_many_attempts(attempt.error()));
  auto share = pairing_budget().admit();
  if (!share) return error_response(429, too_many_attempts(share.error()));

  std::lock_guard guard(config_lock());
  auto config = load_config();
  if (!config) return master_failure(config.error());
  if (!config->is_master()) return error_response(403, kNotMaster);

  const auto code = trim_white_space(*pairing_code);
  const auto at = timeutil::now();
  auto found = std::find_if(config->pairing_codes.begin(), config->pairing_codes.end(),
                            [&](const PairingCode& c) { return code_usable(c, code, at); });
  if (found == config->pairing_codes.end()) {
    attempt->failed();
    share->failed();
    return error_response(403, make_error(error_kind("enterprise.pairingCodeInvalid"), {}));
  }
  attempt->succeeded();

  // Every registration is a node of its own: holding a code never takes over a node that exists.
  const auto now = master_time(at);
  auto secret = encoding::hex_encode(crypto::random_bytes(32));
  ChildNode node{"node-" + uuid_v4(), name, "pending", now, now, std::nullopt, crypto::sha256_hex(secret)};
  found->used_by_node_id = node.id;
  config->child_nodes.insert(config->child_nodes.begin(), node);
  bump_policy_version(*config);
  if (auto saved = save_config(*config); !saved) return master_failure(saved.error());

  json answer = {{"ok", true},
                 {"status", node.status},
                 {"node", to_json_value(node, false)},
                 {"nodeSecret", secret},
                 {"message", "绑定申请已提交，请等待主控批准。"}};
  crypto::secure_zero(secret);
  return json_response(200, "OK", answer);
}

// A child's requests land in the master's one record, rewritten whole on each: a node's open requests and the size
// of each are bounded, so no signed-in child can grow that record without end.
constexpr std::size_t kMaxPendingApprovalsPerNode = 64;
constexpr std::size_t kMaxApprovalTextBytes = 64 * 1024;
constexpr std::size_t kMaxApprovalTargetNames = 1024;

Result<void> check_approval_size(const BatchApproval& a) {
  std::size_t names_bytes = 0;
  for (const auto& name : a.target_names.value_or(std::vector<std::string>{})) names_bytes += name.size();
  const std::pair<std::string_view, std::size_t> sizes[] = {{"requestKey", a.request_key.size()},
                                                            {"operation", a.operation.size()},
                                                            {"summary", a.summary.size()},
                                                            {"detail", a.detail ? a.detail->size() : 0},
                                                            {"targetNames", names_bytes}};
  for (const auto& [field, size] : sizes) {
    if (size > kMaxApprovalTextBytes) {
      return fail(error_kind("enterprise.approvalFieldTooLong"),
                  {{"field", std::string(field)}, {"limit", std::to_string(kMaxApprovalTextBytes)}});
    }
  }
  if (a.target_names && a.target_names->size() > kMaxApprovalTargetNames) {
    return fail(error_kind("enterprise.approvalTooManyTargets"), {{"limit", std::to_string(kMaxApprovalTargetNames)}});
  }
  return {};
}

std::string request_approval(const ApiRequest& request, const MasterKey& key) {
  auto body = read_body_object(request.body);
  const auto read = [&]() -> Result<BatchApproval> {
    if (!body) return std::unexpected(body.error());
    BatchApproval a;
    for (auto [key, slot] : {std::pair{"nodeName", &a.node_name}, std::pair{"requestKey", &a.request_key},
                             std::pair{"operation", &a.operation}, std::pair{"summary", &a.summary}}) {
      auto text = required_text(*body, key);
      if (!text) return std::unexpected(text.error());
      *slot = std::move(*text);
    }
    auto username = optional_text(*body, "username");
    if (!username) return std::unexpected(username.error());
    a.username = std::move(*username);
    auto detail = optional_text(*body, "detail");
    if (!detail) return std::unexpected(detail.error());
    a.detail = std::move(*detail);
    if (auto names = body->find("targetNames"); names != body->end() && !names->is_null()) {
      const auto wrong = [] { return fail(error_kind("enterprise.targetNamesNotTexts")); };
      if (!names->is_array()) return wrong();
      a.target_names.emplace();
      for (const auto& n : *names) {
        if (!n.is_string()) return wrong();
        a.target_names->push_back(n.get<std::string>());
      }
    }
    auto count = body->find("targetCount");
    if (count == body->end()) return fail(kFieldMissing, {{"field", "targetCount"}});
    if (!count->is_number_unsigned() && !(count->is_number_integer() && count->get<std::int64_t>() >= 0)) {
      return fail(error_kind("enterprise.targetCountInvalid"));
    }
    a.target_count = count->get<std::uint64_t>();
    return a;
  };
  auto input = read();
  if (input) {
    if (auto sized = check_approval_size(*input); !sized) input = std::unexpected(sized.error());
  }
  if (!input) {
    return error_response(400,
                          error_with_cause(error_kind("enterprise.badApprovalRequest"), {}, "reason", input.error()));
  }
  if (trim_white_space(input->node_name).empty() || trim_white_space(input->request_key).empty()) {
    return error_response(400, make_error(error_kind("enterprise.approvalIdsNeeded"), {}));
  }

  std::lock_guard guard(config_lock());
  auto config = load_config();
  if (!config) return master_failure(config.error());
  if (!config->is_master()) return error_response(403, kNotMaster);
  if (auto refused = check_node(*config, request, input->node_name)) return *refused;
  // Who asks is the user the master signed in, not what the child says.
  auto session = check_session(request, key);
  if (!session) return refusal_for_node(session.error());
  input->username = (*session)["username"].get<std::string>();

  const auto now = now_text();
  auto& list = config->batch_deployment_approvals;
  auto found = std::find_if(list.begin(), list.end(), [&](const BatchApproval& a) {
    return a.node_name == input->node_name && a.request_key == input->request_key;
  });
  if (found != list.end()) {
    if (found->status != "approved") {
      found->username = input->username;
      found->operation = input->operation;
      found->target_count = input->target_count;
      found->summary = input->summary;
      found->detail = input->detail;
      found->target_names = input->target_names;
      found->updated_at = now;
    }
    auto entry = to_json_value(*found);
    if (auto saved = save_config(*config); !saved) return master_failure(saved.error());
    return json_response(200, "OK", {{"ok", true}, {"approval", std::move(entry)}});
  }
  const auto pending = std::count_if(list.begin(), list.end(), [&](const BatchApproval& a) {
    return a.node_name == input->node_name && a.status == "pending";
  });
  if (static_cast<std::size_t>(pending) >= kMaxPendingApprovalsPerNode) {
    return error_response(
        429, make_error(error_kind("enterprise.tooManyPendingApprovals"),
                        {{"node", input->node_name}, {"count", std::to_string(kMaxPendingApprovalsPerNode)}}));
  }
  input->id = "approval-" + uuid_v4();
  input->status = "pending";
  input->created_at = now;
  input->updated_at = now;
  list.insert(list.begin(), *input);
  bump_policy_version(*config);
  if (auto saved = save_config(*config); !saved) return master_failure(saved.error());
  return json_response(200, "OK", {{"ok", true}, {"approval", to_json_value(*input)}});
}

std::string_view reason_for(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 429:
      return "Too Many Requests";
    default:
      return "Internal Server Error";
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return valid_utf8(bytes);
}

// The head's Content-Length: the first line whose name is "content-length" in any case and whose value is a
// valid unsigned number.
std::uint64_t content_length(std::string_view head) {
  std::size_t pos = 0;
  while (pos <= head.size()) {
    auto end = head.find("\r\n", pos);
    auto line = head.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && ascii_lower(line.substr(0, colon)) == "content-length") {
      auto value = trim_white_space(line.substr(colon + 1));
      std::string_view digits = value;
      if (digits.starts_with('+')) digits.remove_prefix(1);
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (!digits.empty() && ec == std::errc() && p == digits.data() + digits.size()) return n;
    }
    if (end == std::string_view::npos) break;
    pos = end + 2;
  }
  return 0;
}

std::string header_value(std::string_view head, std::string_view name) {
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    pos += 2;
    auto end = head.find("\r\n", pos);
    auto line = head.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && ascii_lower(line.substr(0, colon)) == name) {
      return trim_white_space(line.substr(colon + 1));
    }
    pos = end;
  }
  return {};
}

}  // namespace

Result<bool> request_complete(std::string_view buffer) {
  auto split = buffer.find("\r\n\r\n");
  if (split == std::string_view::npos) {
    if (buffer.size() > kMaxRequestBytes) return fail(error_kind("enterprise.requestTooLarge"));
    return false;
  }
  const auto length = content_length(buffer.substr(0, split));
  if (length > kMaxRequestBytes || split + 4 > kMaxRequestBytes || (buffer.size() > kMaxRequestBytes + split + 4)) {
    return fail(error_kind("enterprise.requestTooLarge"));
  }
  return buffer.size() - split - 4 >= length;
}

Result<ApiRequest> parse_request(std::string_view text) {
  auto split = text.find("\r\n\r\n");
  std::string_view head = split == std::string_view::npos ? text : text.substr(0, split);
  ApiRequest request;
  if (split != std::string_view::npos) request.body = std::string(text.substr(split + 4));
  if (head.empty()) return fail(error_kind("enterprise.emptyRequest"));
  auto line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  while (pieces.size() < 2) {
    pos = line.find_first_not_of(" \t\r\n\f\v", pos);
    if (pos == std::string_view::npos) break;
    auto end = line.find_first_of(" \t\r\n\f\v", pos);
    pieces.push_back(line.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) break;
    pos = end;
  }
  if (pieces.empty()) return fail(error_kind("enterprise.noMethod"));
  if (pieces.size() < 2) return fail(error_kind("enterprise.noPath"));
  request.method = std::string(pieces[0]);
  request.target = std::string(pieces[1]);
  request.node_id = header_value(head, "x-kalvenor-node-id");
  request.node_secret = header_value(head, "x-kalvenor-node-secret");
  request.session = header_value(head, "x-kalvenor-session");
  return request;
}

std::string json_response(int status, std::string_view reason, const json& value) {
  std::string body;
  try {
    body = value.dump();
  } catch (const json::exception&) {
    body = "{}";
  }
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: {}\r\n"
      "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: Content-Type\r\n"
      "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\nConnection: close\r\n\r\n{}",
      status, reason, body.size(), body);
}

std::string error_response(int status, const Error& error) {
  json body{{"message", error.message}, {"kind", error.kind}, {"params", error_params_json(error)}, {"ok", false}};
  if (!error.causes.empty()) body["causes"] = error_causes_json(error);
  return json_response(status, reason_for(status), body);
}

std::string query_parameter(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  auto query = target.substr(q + 1);
  std::size_t pos = 0;
  while (pos <= query.size()) {
    auto end = query.find('&', pos);
    auto pair = query.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && form_decode(pair.substr(0, eq)) == name) {
      return form_decode(pair.substr(eq + 1));
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return {};
}

std::string route(const ApiRequest& request, const MasterKey& key) {
  const auto path = std::string_view(request.target).substr(0, request.target.find('?'));
  const auto& m = request.method;
  if (m == "OPTIONS") return json_response(204, "No Content", json::object());
  if (m == "GET" && path == "/api/health") return json_response(200, "OK", {{"ok", true}, {"role", "master"}});
  if (m == "GET" && path == "/api/sync/policy") return sync_read(request, key, false);
  if (m == "GET" && path == "/api/sync/data") return sync_read(request, key, true);
  if (m == "POST" && path == "/api/auth/login") return remote_login(request, key);
  if (m == "POST" && path == "/api/pairing/register") return register_node(request);
  if (m == "POST" && path == "/api/batch-approvals/request") return request_approval(request, key);
  return error_response(404, make_error(error_kind("enterprise.noSuchEndpoint"), {}));
}

void publish_sync_snapshot(json snapshot) {
  std::lock_guard guard(snapshot_lock());
  snapshot_value() = std::move(snapshot);
}

json sync_snapshot() {
  std::lock_guard guard(snapshot_lock());
  return snapshot_value();
}

std::string session_signing_text(const json& session) {
  json rest = session;
  rest.erase("signature");
  return rest.dump();
}

std::string attempt_source(std::string_view peer) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(peer), ec);
  if (ec) return std::string(peer);
  if (address.is_v4()) return address.to_string();
  auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  // One host commonly holds a whole /64 and can pick any address in it.
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

void reset_attempt_limits() {
  pairing_attempts().clear();
  pairing_budget().clear();
  commercial::reset_guess_counts();
}

}  // namespace kalvenor::enterprise_control
