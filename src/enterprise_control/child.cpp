#include "enterprise_control/child.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <span>

#include "platform/error_kinds.hpp"
#include "commercial/store_secrets.hpp"
#include "enterprise_control/core_files.hpp"
#include "enterprise_control/enterprise_control.hpp"
#include "platform/encoding.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "platform/uuid.hpp"

namespace kalvenor::enterprise_control {

namespace {

constexpr const ErrorKind& kNotBound = error_kind("enterprise.notBound");
constexpr const ErrorKind& kUnreadableBinding = error_kind("enterprise.bindingUnreadable");
constexpr const ErrorKind& kUnreadableAnswer = error_kind("enterprise.unreadableAnswer");
constexpr const ErrorKind& kSessionGone = error_kind("enterprise.sessionGone");
constexpr const ErrorKind& kUnverifiedSession = error_kind("enterprise.sessionUnverified");
constexpr const ErrorKind& kNoOfflineCache = error_kind("enterprise.offlineNoCache");
constexpr const ErrorKind& kBadOfflinePassword = error_kind("enterprise.offlineWrongPassword");
constexpr const ErrorKind& kRequestFailed = error_kind("enterprise.requestFailed");
constexpr const ErrorKind& kPullFailed = error_kind("enterprise.pullFailed");
constexpr const ErrorKind& kRebindNeedsAdmin = error_kind("enterprise.rebindNeedsAdmin");
constexpr const ErrorKind& kBindNeedsAdmin = error_kind("enterprise.bindNeedsAdmin");
constexpr const ErrorKind& kMasterReachable = error_kind("enterprise.masterReachable");
// What the master answers a node it no longer accepts (its own words): removed or unknown, and revoked or not yet
// approved.
constexpr std::array<const ErrorKind*, 2> kNodeRefusals = {&error_kind("enterprise.nodeAuthFailed"),
                                                           &error_kind("enterprise.nodeNotApproved")};
// What the master answers a session whose user it disabled, deleted or took a right from.
constexpr const ErrorKind& kUserRefused = error_kind("enterprise.userRefused");
// A failure to reach the master at all, as the TLS client words it.
// Sign-outs are remembered until the session would have expired anyway; the bound keeps the file small.
constexpr std::size_t kMaxEndedSessions = 1000;

// ---- The core file ----------------------------------------------------------------------------------------------

struct OfflineUser {
  std::string username;
  std::string password_hash;
  json session;  // as the master signed it
  std::string cached_at;
};

struct EndedSession {
  std::string session_id;
  std::int64_t expires_at = 0;
};

struct Binding {
  std::string master_address;
  std::string node_name;
  std::string node_id;
  std::string node_secret;
  crypto::Bytes master_key;  // the raw Ed25519 public key pinned at binding
  crypto::Bytes mac_key;     // this core's own key for sessions renewed offline
  std::vector<OfflineUser> offline_users;
  std::vector<EndedSession> ended_sessions;
  // Set when the master refused this node; no session of the binding is accepted until it signs a new one.
  std::optional<std::string> refused;
};

std::mutex& binding_lock() {
  static std::mutex lock;
  return lock;
}

Result<std::filesystem::path> child_file() {
  auto dir = paths::data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / kChildFileName;
}

std::optional<std::string> text_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<crypto::Bytes> key_member(const json& object, const char* key, std::size_t size) {
  auto text = text_member(object, key);
  if (!text) return std::nullopt;
  auto bytes = encoding::base64_decode(*text);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

std::optional<Binding> read_binding(const json& v) {
  if (!v.is_object()) return std::nullopt;
  Binding b;
  auto address = text_member(v, "masterAddress");
  auto name = text_member(v, "nodeName");
  auto id = text_member(v, "nodeId");
  auto secret = text_member(v, "nodeSecret");
  auto master_key = key_member(v, "masterKey", 32);
  auto mac_key = key_member(v, "macKey", 32);
  if (!address || !name || !id || !secret || !master_key || !mac_key) return std::nullopt;
  b = {*address, *name, *id, *secret, *master_key, *mac_key, {}, {}, text_member(v, "refusedByMaster")};
  if (auto users = v.find("offlineUsers"); users != v.end() && users->is_array()) {
    for (const auto& u : *users) {
      if (!u.is_object()) return std::nullopt;
      auto username = text_member(u, "username");
      auto hash = text_member(u, "passwordHash");
      auto cached_at = text_member(u, "cachedAt");
      auto session = u.find("session");
      if (!username || !hash || !cached_at || session == u.end() || !session->is_object()) return std::nullopt;
      b.offline_users.push_back({*username, *hash, *session, *cached_at});
    }
  }
  if (auto ended = v.find("endedSessions"); ended != v.end() && ended->is_array()) {
    for (const auto& e : *ended) {
      auto id_text = e.is_object() ? text_member(e, "sessionId") : std::nullopt;
      auto expires = e.is_object() ? e.find("expiresAt") : e.end();
      if (!id_text || expires == e.end() || !expires->is_number_integer()) return std::nullopt;
      b.ended_sessions.push_back({*id_text, expires->get<std::int64_t>()});
    }
  }
  return b;
}

json binding_json(const Binding& b) {
  json users = json::array(), ended = json::array();
  for (const auto& u : b.offline_users) {
    users.push_back({{"username", u.username},
                     {"passwordHash", u.password_hash},
                     {"session", u.session},
                     {"cachedAt", u.cached_at}});
  }
  for (const auto& e : b.ended_sessions) ended.push_back({{"sessionId", e.session_id}, {"expiresAt", e.expires_at}});
  json out = {{"masterAddress", b.master_address},
              {"nodeName", b.node_name},
              {"nodeId", b.node_id},
              {"nodeSecret", b.node_secret},
              {"masterKey", encoding::base64_encode(b.master_key)},
              {"macKey", encoding::base64_encode(b.mac_key)},
              {"offlineUsers", std::move(users)},
              {"endedSessions", std::move(ended)}};
  if (b.refused) out["refusedByMaster"] = *b.refused;
  return out;
}

// Callers hold binding_lock() around a load and the save that follows it.
Result<std::optional<Binding>> load_binding() {
  auto path = child_file();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec)) return std::optional<Binding>();
  auto text = files::read_file(*path);
  if (!text) return fail(kUnreadableBinding);
  auto value = parse_json(*text);
  crypto::secure_zero(*text);
  if (!value) return fail(kUnreadableBinding);
  auto binding = read_binding(*value);
  if (!binding) return fail(kUnreadableBinding);
  return binding;
}

Result<void> save_binding(const Binding& b) {
  auto path = child_file();
  if (!path) return std::unexpected(path.error());
  auto text = binding_json(b).dump(2);
  auto written =
      files::write_file_atomic(*path, text, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               files::StaleCopies::Emptied);
  crypto::secure_zero(text);
  return written;
}

Result<Binding> bound() {
  std::lock_guard guard(binding_lock());
  auto binding = load_binding();
  if (!binding) return std::unexpected(binding.error());
  if (!*binding) return fail(kNotBound);
  return std::move(**binding);
}

// ---- Sessions ---------------------------------------------------------------------------------------------------

std::optional<commercial::AuthSession> session_fields(const json& session) {
  try {
    return session.get<commercial::AuthSession>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool for_this_node(const Binding& b, const json& session) {
  auto node = text_member(session, "node_id");
  return node && *node == b.node_id;
}

bool signed_by_master(const Binding& b, const json& session) {
  auto signature_text = text_member(session, "signature");
  if (!signature_text || !for_this_node(b, session)) return false;
  auto signature = encoding::base64_decode(*signature_text);
  return signature && crypto::ed25519_verify(b.master_key, session_signing_text(session), *signature);
}

std::string offline_mac(const Binding& b, const json& session) {
  json rest = session;
  rest.erase("offline_mac");
  return encoding::base64_encode(crypto::hmac_sha256(b.mac_key, rest.dump()));
}

bool renewed_here(const Binding& b, const json& session) {
  auto mac = text_member(session, "offline_mac");
  return mac && for_this_node(b, session) && crypto::same_secret(*mac, offline_mac(b, session));
}

bool ended(const Binding& b, const std::string& session_id) {
  return std::any_of(b.ended_sessions.begin(), b.ended_sessions.end(),
                     [&](const EndedSession& e) { return e.session_id == session_id; });
}

// The session installed from outside in this process, with the members that vouch for it.
struct Installed {
  commercial::AuthSession session;
  json raw;
  bool from_master = false;
};
std::mutex& installed_lock() {
  static std::mutex lock;
  return lock;
}
std::optional<Installed>& installed() {
  static std::optional<Installed> value;
  return value;
}

void remember_installed(const commercial::AuthSession& session, const json& raw, bool from_master) {
  std::lock_guard guard(installed_lock());
  installed() = Installed{session, raw, from_master};
}

void install(const commercial::AuthSession& session, const json& raw, bool from_master) {
  remember_installed(session, raw, from_master);
  commercial::set_current_session(session);
}

// The master-signed session of the user signed in now: what sync reads and approval requests carry.
Result<json> current_master_session() {
  auto current = commercial::current_session();
  std::lock_guard guard(installed_lock());
  const auto& value = installed();
  if (!current || !value || !value->from_master || value->session != *current) return fail(kSessionGone);
  return value->raw;
}

Result<commercial::AuthSession> accept_session(const json& session) {
  const auto refused = [] { return fail(commercial::kUnverifiableSession); };
  auto binding = bound();
  if (!binding || !session.is_object()) return refused();
  auto fields = session_fields(session);
  auto session_id = text_member(session, "session_id");
  if (!fields || !session_id || session_id->empty() || binding->refused || ended(*binding, *session_id) ||
      fields->expires_at <= timeutil::unix_seconds()) {
    return refused();
  }
  const bool from_master = !session.contains("offline_mac") && signed_by_master(*binding, session);
  if (!from_master && !renewed_here(*binding, session)) return refused();
  remember_installed(*fields, session, from_master);
  return *fields;
}

// The devices the last pull of the installed master session carried, for the one write that applies them.
struct PulledDevices {
  std::string session_id;
  json devices;
};
std::optional<PulledDevices>& pulled_devices() {
  static std::optional<PulledDevices> value;
  return value;
}

void end_session(const commercial::AuthSession& ending) {
  std::optional<Installed> taken;
  {
    std::lock_guard guard(installed_lock());
    if (!installed() || installed()->session != ending) return;
    taken = std::move(installed());
    installed().reset();
  }
  auto session_id = text_member(taken->raw, "session_id");
  if (!session_id) return;
  std::lock_guard guard(binding_lock());
  auto binding = load_binding();
  if (!binding || !*binding) return;
  auto& list = (*binding)->ended_sessions;
  const auto now = timeutil::unix_seconds();
  std::erase_if(list, [&](const EndedSession& e) { return e.expires_at <= now; });
  list.push_back({*session_id, ending.expires_at});
  if (list.size() > kMaxEndedSessions) {
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - kMaxEndedSessions));
  }
  (void)save_binding(**binding);
}

// ---- Talking to the master --------------------------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> node_headers(const Binding& b) {
  return {{"X-Kalvenor-Node-Id", b.node_id}, {"X-Kalvenor-Node-Secret", b.node_secret}};
}

std::pair<std::string, std::string> session_header(const json& session) {
  return {"X-Kalvenor-Session", encoding::base64_encode(session.dump())};
}

// The master's words as a failure here. The exchange between the two cores carries no kind, so a text the
// catalogue holds word for word is of that kind; any other text is the master's own words.
Error master_said(const std::string& message) {
  for (const auto& kind : all_error_kinds()) {
    if (kind.text == message && kind.text.find('{') == std::string_view::npos) return make_error(kind, {});
  }
  return make_error(error_kind("enterprise.masterAnswered"), {{"message", message}});
}

// The names of the places a catalogue text fills: "{name}" and "{name:how}".
std::vector<std::string_view> place_names(std::string_view text) {
  std::vector<std::string_view> names;
  for (auto open = text.find('{'); open != std::string_view::npos; open = text.find('{', open + 1)) {
    const auto close = text.find('}', open);
    if (close == std::string_view::npos) break;
    const auto place = text.substr(open + 1, close - open - 1);
    names.push_back(place.substr(0, place.find(':')));
  }
  return names;
}

// How deep the master's quoted causes are read, and how many a line may quote: a line beyond either is kept by its
// text alone.
constexpr int kMaxCauseDepth = 3;
constexpr std::size_t kMaxCauses = 8;

// A kinded line the master sent ({"kind", "params", "causes"} beside `message`), when its kind is one of this
// catalogue's and its parameters are texts filling every place of the kind's wording; its quoted causes are read the
// same way, each kept only where it is sound.
std::optional<Error> master_line(const json& line, const std::string& message, int depth) {
  const auto kind = text_member(line, "kind");
  const auto params = line.find("params");
  if (!kind || params == line.end() || !params->is_object()) return std::nullopt;
  const auto known = std::ranges::find_if(all_error_kinds(), [&](const ErrorKind& k) { return k.code == *kind; });
  if (known == all_error_kinds().end()) return std::nullopt;
  ErrorParams read;
  for (const auto& [name, value] : params->items()) {
    if (!value.is_string()) return std::nullopt;
    read.emplace_back(name, value.get<std::string>());
  }
  for (const auto name : place_names(known->text)) {
    if (std::ranges::none_of(read, [&](const auto& param) { return param.first == name; })) return std::nullopt;
  }
  Error error{message, std::string(known->code), std::move(read)};
  const auto causes = line.find("causes");
  if (causes == line.end() || !causes->is_object() || depth >= kMaxCauseDepth || causes->size() > kMaxCauses) {
    return error;
  }
  const auto places = place_names(known->text);
  for (const auto& [place, cause] : causes->items()) {
    if (!cause.is_object() || std::ranges::find(places, place) == places.end()) continue;
    const auto text = text_member(cause, "text");
    if (!text) continue;
    if (auto quoted = master_line(cause, *text, depth + 1)) error.causes.push_back({place, std::move(*quoted)});
  }
  return error;
}

// A refusal of the master with the kind it sent beside its words (a master of this release sends it), its quoted
// causes with their kinds; otherwise, or where the kind's places are not all filled, as its words alone tell.
Error master_refusal(const json& body, const std::string& message) {
  if (auto line = master_line(body, message, 0)) return std::move(*line);
  return master_said(message);
}

// A 2xx answer's JSON object; otherwise the master's message, or the fallback with the status.
Result<json> answer_object(Result<MasterAnswer> answer, const ErrorKind& fallback) {
  if (!answer) return std::unexpected(answer.error());
  if (answer->status < 200 || answer->status > 299) {
    if (answer->body.is_object()) {
      auto message = text_member(answer->body, "message");
      if (message && !message->empty()) return fail(master_refusal(answer->body, *message));
    }
    return fail(fallback, {{"status", std::to_string(answer->status)}});
  }
  if (!answer->body.is_object()) return fail(kUnreadableAnswer);
  return std::move(answer->body);
}

Result<MasterAnswer> call_bound(const Binding& b, MasterCall call) {
  auto endpoint = parse_master_address(b.master_address);
  if (!endpoint) return std::unexpected(endpoint.error());
  call.pinned_key = b.master_key;
  return call_master(*endpoint, call);
}

bool unreachable(const Result<MasterAnswer>& answer) {
  return !answer && answer.error().kind == error_kind("enterprise.masterUnreachable").code;
}

// The master's refusal among `kinds`, read by its text (the exchange between the two cores carries no kind).
const ErrorKind* refusal_among(const Result<MasterAnswer>& answer, std::span<const ErrorKind* const> kinds) {
  if (!answer || (answer->status != 401 && answer->status != 403) || !answer->body.is_object()) return nullptr;
  auto message = text_member(answer->body, "message");
  if (!message) return nullptr;
  const auto refusal = std::ranges::find_if(kinds, [&](const ErrorKind* kind) { return kind->text == *message; });
  return refusal == kinds.end() ? nullptr : *refusal;
}

const ErrorKind* node_refusal(const Result<MasterAnswer>& answer) { return refusal_among(answer, kNodeRefusals); }

// The master no longer accepts this node: the session installed from it ends, the offline cache goes, and no
// session of the binding is accepted (at start-up or offline) until the master signs in a user again.
void forget_refused_node(const Binding& b, const std::string& why) {
  {
    std::lock_guard guard(binding_lock());
    auto fresh = load_binding();
    if (fresh && *fresh && (*fresh)->node_id == b.node_id) {
      (*fresh)->offline_users.clear();
      (*fresh)->refused = why;
      (void)save_binding(**fresh);
    }
  }
  bool signed_in_through_binding = false;
  {
    std::lock_guard guard(installed_lock());
    auto current = commercial::current_session();
    signed_in_through_binding = installed() && current && installed()->session == *current;
  }
  if (signed_in_through_binding) commercial::logout();
  log::info("[Enterprise]", "企业主控已拒绝本子客户端: {}", why);
}

// A call to the master; an answer that refuses the node also ends what the binding vouched for here.
Result<MasterAnswer> call_bound_checked(const Binding& b, MasterCall call) {
  auto answer = call_bound(b, std::move(call));
  if (const ErrorKind* why = node_refusal(answer)) {
    forget_refused_node(b, std::string(why->text));
    return fail(*why);
  }
  return answer;
}

// The master no longer accepts this user: the user's session here ends and the user's offline sign-in goes.
void forget_refused_user(const Binding& b, const std::string& username) {
  {
    std::lock_guard guard(binding_lock());
    auto fresh = load_binding();
    if (fresh && *fresh && (*fresh)->node_id == b.node_id) {
      std::erase_if((*fresh)->offline_users, [&](const OfflineUser& u) { return u.username == username; });
      (void)save_binding(**fresh);
    }
  }
  bool signed_in_as_user = false;
  {
    std::lock_guard guard(installed_lock());
    auto current = commercial::current_session();
    signed_in_as_user = installed() && current && installed()->session == *current && current->username == username;
  }
  if (signed_in_as_user) commercial::logout();
  log::info("[Enterprise]", "企业主控已拒绝用户 {} 的会话", username);
}

// A call made for the user of `session`, which it carries; an answer that refuses that user ends the user here.
Result<MasterAnswer> call_as_user(const Binding& b, MasterCall call, const json& session) {
  call.headers.push_back(session_header(session));
  auto answer = call_bound_checked(b, std::move(call));
  if (refusal_among(answer, std::array{&kUserRefused})) {
    forget_refused_user(b, text_member(session, "username").value_or(""));
    return fail(kUserRefused);
  }
  return answer;
}

// URL search parameter encoding, as the web platform writes a query.
std::string form_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The lightest call that tells whether the master still accepts this node, and with the session of the user signed
// in through it, that user; a refusal ends what it vouched for.
Result<MasterAnswer> probe_standing(const Binding& b, const std::optional<json>& session = std::nullopt) {
  MasterCall call{"GET", "/api/sync/policy?nodeName=" + form_encode(b.node_name), "", node_headers(b), {}};
  if (session) return call_as_user(b, std::move(call), *session);
  return call_bound_checked(b, std::move(call));
}

// The master-signed session that speaks for the user signed in through the binding: the installed one, or for an
// offline sign-in the one the master signed at that user's last sign-in there.
std::optional<json> signed_in_user_session(const Binding& b) {
  std::lock_guard guard(installed_lock());
  auto current = commercial::current_session();
  const auto& value = installed();
  if (!current || !value || value->session != *current) return std::nullopt;
  if (value->from_master) return std::optional<json>(value->raw);
  auto entry = std::find_if(b.offline_users.begin(), b.offline_users.end(),
                            [&](const OfflineUser& u) { return u.username == current->username; });
  if (entry == b.offline_users.end()) return std::nullopt;
  return std::optional<json>(entry->session);
}

// Binding is open only on a fresh installation, before its first user exists. Otherwise it needs an administrator
// signed in here, or anyone at the sign-in screen could hand this installation (its users, its device
// credentials) to a master of their own, whose users then sign in here with every permission. An unreadable
// core file counts as a binding. Callers hold binding_lock().
Result<void> may_bind() {
  auto existing = load_binding();
  const bool bound = !existing || *existing;
  if (!bound) {
    auto fresh = commercial::setup_required();
    if (!fresh) return std::unexpected(fresh.error());
    if (*fresh) return {};
  }
  if (!commercial::require_permission("settings.manage")) return fail(bound ? kRebindNeedsAdmin : kBindNeedsAdmin);
  return {};
}

}  // namespace

Result<json> child_register(const std::string& master_address, const std::string& node_name,
                            const std::string& pairing_code) {
  const auto address = trim_white_space(master_address);
  const auto name = trim_white_space(node_name);
  const auto code = trim_white_space(pairing_code);
  if (address.empty() || code.empty()) return fail(error_kind("enterprise.addressAndCodeNeeded"));
  if (name.empty()) return fail(error_kind("enterprise.nodeNameNeeded"));
  auto endpoint = parse_master_address(address);
  if (!endpoint) return std::unexpected(endpoint.error());
  {
    std::lock_guard guard(binding_lock());
    if (auto allowed = may_bind(); !allowed) return std::unexpected(allowed.error());
  }

  // The first contact: no pin yet. The key served now is the one every later call must meet.
  auto answer = call_master(
      *endpoint,
      {"POST", "/api/pairing/register", json{{"nodeName", name}, {"pairingCode", code}}.dump(), {}, std::nullopt});
  crypto::Bytes served;
  if (answer) served = answer->served_key;
  auto body = answer_object(std::move(answer), kRequestFailed);
  if (!body) return body;
  auto secret = text_member(*body, "nodeSecret");
  auto node = body->find("node");
  auto node_id = node != body->end() && node->is_object() ? text_member(*node, "id") : std::nullopt;
  if (!secret || secret->empty() || !node_id || node_id->empty() || served.size() != 32) {
    return fail(kUnreadableAnswer);
  }

  // A new binding replaces the old one whole: its cache, sign-outs and any refusal belonged to another node.
  Binding binding{endpoint->base, name, *node_id, *secret, served, crypto::random_bytes(32), {}, {}, std::nullopt};
  {
    std::lock_guard guard(binding_lock());
    // Asked again: another binding may have landed, or the administrator signed out, while the master answered.
    auto saved = may_bind();
    if (saved) saved = save_binding(binding);
    crypto::secure_zero(binding.node_secret);
    crypto::secure_zero(*secret);
    if (!saved) return std::unexpected(saved.error());
  }
  {
    std::lock_guard guard(installed_lock());
    installed().reset();
  }
  body->erase("nodeSecret");
  (*body)["fingerprint"] = encoding::hex_encode(crypto::sha256(served));
  (*body)["masterAddress"] = endpoint->base;
  return body;
}

Result<json> child_login(const std::string& username, const std::string& password) {
  const auto name = trim_white_space(username);
  if (name.empty() || password.empty()) return fail(error_kind("enterprise.credentialsNeeded"));
  auto binding = bound();
  if (!binding) return std::unexpected(binding.error());

  auto request = json{{"username", name}, {"password", password}, {"nodeName", binding->node_name}}.dump();
  auto answer =
      call_bound_checked(*binding, {"POST", "/api/auth/login", request, node_headers(*binding), std::nullopt});
  crypto::secure_zero(request);
  auto body = answer_object(std::move(answer), kRequestFailed);
  if (!body) return body;
  auto session_it = body->find("session");
  if (session_it == body->end() || !session_it->is_object()) return fail(kUnverifiedSession);
  const json session = *session_it;
  auto fields = session_fields(session);
  if (!fields || !signed_by_master(*binding, session)) return fail(kUnverifiedSession);
  // The master just signed it: a session already expired here means this clock runs ahead of the master's.
  if (const auto now = timeutil::unix_seconds(); fields->expires_at <= now) {
    constexpr std::int64_t kHour = 3600;
    return fail(error_kind("enterprise.clockAhead"),
                {{"hours", std::to_string((now - fields->login_at + kHour / 2) / kHour)}});
  }

  // The offline cache: the newest sign-in of each user first, twenty users at most.
  auto hash = commercial::hash_secret(password);
  if (!hash) return std::unexpected(hash.error());
  {
    std::lock_guard guard(binding_lock());
    auto fresh = load_binding();
    if (!fresh) return std::unexpected(fresh.error());
    if (!*fresh || (*fresh)->node_id != binding->node_id) return fail(kNotBound);
    (*fresh)->refused.reset();
    auto& users = (*fresh)->offline_users;
    std::erase_if(users, [&](const OfflineUser& u) { return u.username == fields->username; });
    users.insert(users.begin(), OfflineUser{fields->username, *hash, session, interface_time(timeutil::now())});
    if (users.size() > kMaxOfflineUsers) users.resize(kMaxOfflineUsers);
    if (auto saved = save_binding(**fresh); !saved) return std::unexpected(saved.error());
  }
  install(*fields, session, true);
  return body;
}

Result<json> child_pull() {
  auto binding = bound();
  if (!binding) return std::unexpected(binding.error());
  auto session = current_master_session();
  if (!session) return std::unexpected(session.error());
  auto answer = call_as_user(
      *binding, {"GET", "/api/sync/data?nodeName=" + form_encode(binding->node_name), "", node_headers(*binding), {}},
      *session);
  auto body = answer_object(std::move(answer), kPullFailed);
  if (!body) return body;
  const auto policy = body->find("syncPolicy");
  const auto snapshot = body->find("snapshot");
  bool devices_synced = false;
  if (policy != body->end() && policy->is_object()) {
    const auto flag = policy->find("devices");
    devices_synced = flag != policy->end() && *flag == true;
  }
  std::lock_guard guard(installed_lock());
  pulled_devices().reset();
  auto session_id = text_member(*session, "session_id");
  if (devices_synced && session_id && snapshot != body->end() && snapshot->is_object()) {
    auto devices = snapshot->find("devices");
    if (devices != snapshot->end() && devices->is_array()) {
      // The interface applies the records alone, as this list keeps them.
      json records = json::array();
      for (const auto& record : *devices) {
        if (record.is_object()) records.push_back(record);
      }
      pulled_devices() = PulledDevices{*session_id, std::move(records)};
    }
  }
  return body;
}

Result<json> child_standing() {
  auto binding = bound();
  if (!binding) return std::unexpected(binding.error());
  auto probe = probe_standing(*binding, signed_in_user_session(*binding));
  if (unreachable(probe)) return json{{"reachable", false}};
  if (!probe) return std::unexpected(probe.error());
  return json{{"reachable", true}};
}

namespace {

// The connection settings of a device record and the members of each that hold secrets (the interface's list).
const std::array<std::pair<std::string_view, std::array<std::string_view, 3>>, 3> kSecretMembers = {{
    {"sshConfig", {"password", "privateKey", "enablePassword"}},
    {"telnetConfig", {"password", "", ""}},
    {"snmpConfig", {"community", "authPassword", "privPassword"}},
}};

bool is_credential_reference(const json& value) {
  if (!value.is_object()) return false;
  const auto status = value.find("credentialStatus");
  if (status == value.end() || !status->is_string()) return false;
  return *status == "needs_reentry" || (*status == "ready" && value.contains("credentialRef"));
}

// Calls `visit(settings, value)` for each secret member a record holds, its connection settings beside it; stops
// and answers false as soon as `visit` does.
template <class Visit>
bool each_secret_member(json& record, Visit visit) {
  for (const auto& [connection, members] : kSecretMembers) {
    auto settings = record.find(connection);
    if (settings == record.end() || !settings->is_object()) continue;
    for (const auto member : members) {
      if (member.empty()) continue;
      auto value = settings->find(member);
      if (value == settings->end()) continue;
      if (!visit(*settings, value)) return false;
    }
  }
  return true;
}

// A pulled record as the interface stores it, secrets still open: a secret text is kept, a credential reference
// kept, anything else left out.
json as_stored(json record) {
  if (!record.is_object()) return record;
  each_secret_member(record, [](json& settings, json::iterator value) {
    const bool text = value->is_string() && !value->get_ref<const std::string&>().empty();
    if (!text && !is_credential_reference(*value)) settings.erase(value);
    return true;
  });
  return record;
}

// A written record with its sealed secrets opened; nullopt when one does not open under `passphrase`.
std::optional<json> opened(json record, const std::string& passphrase) {
  if (!record.is_object()) return record;
  const bool all_opened = each_secret_member(record, [&](json&, json::iterator value) {
    if (!value->is_string()) return true;
    auto plain = commercial::open_store_secret(value->get_ref<const std::string&>(), passphrase);
    if (!plain) return false;
    // Copied in and wiped here: a move leaves a short secret behind.
    *value = *plain;
    crypto::secure_zero(*plain);
    return true;
  });
  if (!all_opened) return std::nullopt;
  return record;
}

}  // namespace

Result<void> check_synced_device_list(const json& current, const json& value) {
  constexpr const ErrorKind& kNotTheSnapshot = error_kind("enterprise.notTheSnapshot");
  auto session = current_master_session();
  if (!session) return std::unexpected(session.error());
  std::optional<PulledDevices> pulled;
  {
    std::lock_guard guard(installed_lock());
    pulled = pulled_devices();
    if (pulled && text_member(*session, "session_id") == pulled->session_id) pulled_devices().reset();
  }
  if (!pulled || text_member(*session, "session_id") != pulled->session_id) return fail(kNotTheSnapshot);
  if (!value.is_object()) return fail(kNotTheSnapshot);
  // Every other member of the key stays as it was; the sync time is the interface's to set.
  const json before = current.is_object() ? current : json::object();
  for (const auto& [key, member] : value.items()) {
    if (key == "devices" || key == "lastSync") continue;
    if (!before.contains(key) || before.at(key) != member) return fail(kNotTheSnapshot);
  }
  for (const auto& [key, member] : before.items()) {
    if (key != "devices" && key != "lastSync" && !value.contains(key)) return fail(kNotTheSnapshot);
  }
  const auto written = value.find("devices");
  if (written == value.end() || !written->is_array() || written->size() != pulled->devices.size()) {
    return fail(kNotTheSnapshot);
  }
  auto dir = paths::data_dir();
  if (!dir) return std::unexpected(dir.error());
  const auto settings = commercial::read_json_file(*dir / "app-settings.json");
  const auto passphrase = commercial::passphrases_of(settings.value_or(json())).store;
  for (std::size_t i = 0; i < written->size(); ++i) {
    auto open = opened((*written)[i], passphrase);
    if (!open || *open != as_stored(pulled->devices[i])) return fail(kNotTheSnapshot);
  }
  return {};
}

Result<json> child_request_approval(const ApprovalRequest& request) {
  auto binding = bound();
  if (!binding) return std::unexpected(binding.error());
  auto session = current_master_session();
  if (!session) return std::unexpected(session.error());
  json body = {{"masterAddress", binding->master_address},
               {"nodeName", binding->node_name},
               {"username", (*session)["username"]},
               {"requestKey", request.request_key},
               {"operation", request.operation},
               {"targetCount", request.target_count},
               {"summary", request.summary}};
  if (request.detail) body["detail"] = *request.detail;
  if (request.target_names) body["targetNames"] = *request.target_names;
  auto answer = call_as_user(
      *binding, {"POST", "/api/batch-approvals/request", body.dump(), node_headers(*binding), {}}, *session);
  auto reply = answer_object(std::move(answer), kRequestFailed);
  if (!reply) return reply;
  auto approval = reply->find("approval");
  if (approval == reply->end() || !approval->is_object()) return fail(kUnreadableAnswer);
  return *approval;
}

bool offline_user_stands(std::string_view account, std::string_view user_id) {
  auto binding = bound();
  if (!binding || binding->refused) return false;
  return std::ranges::any_of(binding->offline_users, [&](const OfflineUser& u) {
    return u.username == account && u.session.is_object() && u.session.value("user_id", "") == user_id;
  });
}

Result<json> offline_login(const std::string& username, const std::string& password, std::string_view caller) {
  const auto name = trim_white_space(username);
  auto attempt = commercial::admit_guess(commercial::SecretKind::ChildOfflineSignIn, name, caller);
  if (!attempt) return std::unexpected(attempt.error());
  auto binding = bound();
  if (!binding) return fail(kNoOfflineCache);
  if (binding->refused) return fail(master_said(*binding->refused));
  // Offline sign-in stands in for a master that cannot be reached, never for one that answers: asked first.
  auto probe = probe_standing(*binding);
  if (!unreachable(probe)) return probe ? fail(kMasterReachable) : fail(probe.error());
  auto entry = std::find_if(binding->offline_users.begin(), binding->offline_users.end(),
                            [&](const OfflineUser& u) { return u.username == name; });
  if (entry == binding->offline_users.end()) return fail(kNoOfflineCache);
  auto matches = commercial::verify_password(password, entry->password_hash,
                                             {commercial::HashingPurpose::SignIn, std::string(caller)});
  if (matches && !*matches) attempt->failed();
  if (!matches || !*matches) return fail(kBadOfflinePassword);
  attempt->succeeded();

  // A session of its own, vouched for by this core's key: signing out of it ends only it.
  json session = entry->session;
  session.erase("signature");
  const auto now = timeutil::unix_seconds();
  session["login_at"] = now;
  session["expires_at"] = now + commercial::kSessionLifetimeSeconds;
  session["session_id"] = "offline-" + uuid_v4();
  session["offline_mac"] = offline_mac(*binding, session);
  auto fields = session_fields(session);
  if (!fields) return fail(kNoOfflineCache);
  {
    std::lock_guard guard(binding_lock());
    auto fresh = load_binding();
    if (fresh && *fresh && (*fresh)->node_id == binding->node_id) {
      for (auto& u : (*fresh)->offline_users) {
        if (u.username == name) u.cached_at = interface_time(timeutil::now());
      }
      (void)save_binding(**fresh);
    }
  }
  install(*fields, session, false);
  return session;
}

commercial::CachedSessionGuard child_session_guard() { return {accept_session, end_session}; }

void reset_child_state() {
  std::lock_guard guard(installed_lock());
  installed().reset();
}

}  // namespace kalvenor::enterprise_control
