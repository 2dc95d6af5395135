#include "snmp_collector/snmp_session.hpp"
#include "platform/error_kinds.hpp"
#include "platform/files.hpp"
#include "platform/host_lookup.hpp"
#include "platform/kinded_lines.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

namespace kalvenor::snmp_collector {

namespace {

constexpr std::int64_t kMaxMessageSize = 65507;
constexpr std::int64_t kUsmSecurityModel = 3;
constexpr std::uint8_t kFlagAuth = 0x01;
constexpr std::uint8_t kFlagPriv = 0x02;
constexpr std::uint8_t kFlagReportable = 0x04;

std::unexpected<Error> socket_failed(const std::string& address, const Error& reason) {
  return fail(error_with_cause(error_kind("snmpSocketFailed"), {{"address", address}}, "reason", reason));
}
std::unexpected<Error> socket_failed(const std::string& address, int error) {
  return socket_failed(address, files::system_failure(error));
}

std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string format_destination(const std::string& host, std::uint16_t port) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

// N of a usmStats report (1.3.6.1.6.3.15.1.1.N.0), the counter the agent raised; 0 for any other report.
Oid::value_type usm_report_counter(const std::vector<VarBind>& bindings) {
  static const Oid kUsmStats = {1, 3, 6, 1, 6, 3, 15, 1, 1};
  if (bindings.empty()) return 0;
  const Oid& oid = bindings.front().oid;
  if (oid.size() <= kUsmStats.size() || !std::equal(kUsmStats.begin(), kUsmStats.end(), oid.begin())) return 0;
  return oid[kUsmStats.size()];
}

// What a report (an SNMPv3 refusal) says: a usmStats report by its name and cause.
Error report_error(const std::vector<VarBind>& bindings) {
  struct Named {
    std::string_view name;
    std::string_view cause;
  };
  static constexpr std::array<Named, 6> kReports = {{
      {"usmStatsUnsupportedSecLevels", "该用户不支持此安全级别"},
      {"usmStatsNotInTimeWindows", "消息不在代理的时间窗口内"},
      {"usmStatsUnknownUserNames", "用户名未知"},
      {"usmStatsUnknownEngineIDs", "引擎 ID 未知"},
      {"usmStatsWrongDigests", "摘要错误，请检查认证密码和协议"},
      {"usmStatsDecryptionErrors", "解密失败，请检查加密密码和协议"},
  }};
  if (bindings.empty()) return ber::undecodable("an empty report").error();
  if (const auto which = usm_report_counter(bindings); which >= 1 && which <= kReports.size()) {
    const auto& report = kReports[which - 1];
    return make_error(error_kind("snmpReport"),
                      {{"report", std::string(report.name)}, {"cause", std::string(report.cause)}});
  }
  std::string text;
  for (auto arc : bindings.front().oid) text += (text.empty() ? "" : ".") + std::to_string(arc);
  return make_error(error_kind("snmpUnknownReport"), {{"oid", text}});
}

std::unexpected<Error> not_ours(std::string detail) {
  return fail(error_kind("snmpReplyNotOurs"), {{"detail", std::move(detail)}});
}

std::unexpected<Error> not_authentic(std::string detail) {
  return fail(error_kind("snmpReplyNotAuthentic"), {{"detail", std::move(detail)}});
}

bool is_time_window_report(const std::vector<VarBind>& bindings) { return usm_report_counter(bindings) == 2; }

bool is_unknown_engine_report(const std::vector<VarBind>& bindings) { return usm_report_counter(bindings) == 4; }

Result<SnmpValue> decode_value(const ber::Element& element) {
  SnmpValue value;
  value.type = element.tag;
  switch (element.tag) {
    case ber::tag::kInteger: {
      auto number = ber::decode_integer(element.content);
      if (!number) return std::unexpected(number.error());
      value.integer = *number;
      break;
    }
    case ber::tag::kCounter32:
    case ber::tag::kGauge32:
    case ber::tag::kTimeTicks:
    case ber::tag::kCounter64: {
      auto number = ber::decode_unsigned(element.content);
      if (!number) return std::unexpected(number.error());
      value.number = *number;
      break;
    }
    case ber::tag::kObjectId: {
      auto oid = ber::decode_oid(element.content);
      if (!oid) return std::unexpected(oid.error());
      value.oid = std::move(*oid);
      break;
    }
    case ber::tag::kNull:
    case ber::tag::kNoSuchObject:
    case ber::tag::kNoSuchInstance:
    case ber::tag::kEndOfMibView:
      break;
    default:
      value.bytes.assign(element.content.begin(), element.content.end());
  }
  return value;
}

// PDU content: request-id, error-status, error-index, variable bindings.
Result<PduReply> decode_pdu_body(ber::Reader body, std::int32_t& request_id) {
  PduReply reply;
  auto id = body.read_integer();
  if (!id) return std::unexpected(id.error());
  request_id = static_cast<std::int32_t>(*id);
  auto status = body.read_integer();
  if (!status) return std::unexpected(status.error());
  auto index = body.read_integer();
  if (!index) return std::unexpected(index.error());
  reply.error_status = *status;
  reply.error_index = *index;
  auto list = body.enter(ber::tag::kSequence);
  if (!list) return std::unexpected(list.error());
  while (!list->at_end()) {
    auto binding = list->enter(ber::tag::kSequence);
    if (!binding) return std::unexpected(binding.error());
    auto name = binding->expect(ber::tag::kObjectId);
    if (!name) return std::unexpected(name.error());
    auto oid = ber::decode_oid(name->content);
    if (!oid) return std::unexpected(oid.error());
    auto raw = binding->next();
    if (!raw) return std::unexpected(raw.error());
    auto value = decode_value(*raw);
    if (!value) return std::unexpected(value.error());
    reply.bindings.push_back(VarBind{std::move(*oid), std::move(*value)});
  }
  return reply;
}

}  // namespace

SnmpSession::Socket& SnmpSession::Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SnmpSession::Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Result<SnmpSession> SnmpSession::open_socket(const std::string& host, std::uint16_t port, std::chrono::seconds timeout,
                                             const std::optional<TimeLimit>& time_limit) {
  const auto resolve_by =
      time_limit ? time_limit->started + time_limit->limit : std::chrono::steady_clock::now() + timeout;
  auto list = net::lookup_host(net::LookupFamily::Snmp, host, port, SOCK_DGRAM, resolve_by,
                               time_limit ? time_limit->limit : timeout);
  if (!list) return std::unexpected(list.error());

  Error last_error = make_error(error_kind("net.noAddress"), {});
  for (addrinfo* ai = list->get(); ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_error = files::system_failure(errno);
      continue;
    }
    // A connected socket only receives datagrams from the agent's address and port.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last_error = files::system_failure(errno);
      ::close(fd);
      continue;
    }
    SnmpSession session;
    session.socket_ = Socket(fd);
    session.destination_ = format_destination(host, port);
    session.timeout_ = timeout;
    session.id_counter_ = crypto::random_value<std::uint32_t>();
    if (time_limit) {
      session.time_limit_ = time_limit->limit;
      session.time_limit_at_ = resolve_by;
    }
    return session;
  }
  return socket_failed(format_destination(host, port), last_error);
}

Result<SnmpSession> SnmpSession::open_v2c(const std::string& host, std::uint16_t port, std::string community,
                                          std::chrono::seconds timeout, std::optional<TimeLimit> time_limit) {
  // Taken first, so that a session that fails to open leaves no copy in the parameter.
  crypto::SecretString held(std::move(community));
  auto session = open_socket(host, port, timeout, time_limit);
  if (!session) return session;
  session->community_ = std::move(held);
  return session;
}

Result<SnmpSession> SnmpSession::open_v3(const std::string& host, std::uint16_t port, UsmUser user,
                                         std::chrono::seconds timeout, std::optional<TimeLimit> time_limit) {
  auto session = open_socket(host, port, timeout, time_limit);
  if (!session) return session;
  session->v3_ = true;
  session->user_ = std::move(user);
  session->salt_counter_ = crypto::random_value<std::uint64_t>();
  return session;
}

std::int32_t SnmpSession::next_id() {
  // Request ids stay positive: some agents mishandle negative ones.
  id_counter_ = (id_counter_ + 1) & 0x7FFFFFFF;
  if (id_counter_ == 0) id_counter_ = 1;
  return static_cast<std::int32_t>(id_counter_);
}

std::uint32_t SnmpSession::engine_time_now() const {
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - time_learned_);
  return engine_time_ + static_cast<std::uint32_t>(elapsed.count());
}

Result<ber::Bytes> SnmpSession::build_pdu(std::uint8_t pdu_type, std::int32_t request_id,
                                          const std::vector<Oid>& oids) const {
  ber::Bytes bindings;
  for (const auto& oid : oids) {
    auto valid = ber::validate_oid(oid);
    if (!valid) return std::unexpected(valid.error());
    ber::Bytes binding;
    ber::append_oid(binding, oid);
    ber::append_null(binding);
    ber::append_tlv(bindings, ber::tag::kSequence, binding);
  }
  ber::Bytes body;
  ber::append_integer(body, request_id);
  ber::append_integer(body, 0);
  ber::append_integer(body, 0);
  ber::append_tlv(body, ber::tag::kSequence, bindings);
  ber::Bytes pdu;
  ber::append_tlv(pdu, pdu_type, body);
  return pdu;
}

Result<ber::Bytes> SnmpSession::build_v3_message(const ber::Bytes& pdu, std::int32_t message_id, bool discovery) {
  const bool auth = !discovery && user_.level != SecurityLevel::NoAuthNoPriv;
  const bool priv = !discovery && user_.level == SecurityLevel::AuthPriv;
  const std::string engine_id = discovery ? std::string() : engine_id_;
  const std::uint32_t boots = discovery ? 0 : engine_boots_;
  const std::uint32_t time = discovery ? 0 : engine_time_now();

  ber::Bytes scoped_content;
  ber::append_octets(scoped_content, engine_id);
  ber::append_octets(scoped_content, std::string_view());
  scoped_content.insert(scoped_content.end(), pdu.begin(), pdu.end());
  ber::Bytes scoped;
  ber::append_tlv(scoped, ber::tag::kSequence, scoped_content);

  ber::Bytes salt;
  ber::Bytes msg_data;
  if (priv) {
    salt.resize(8);
    std::uint64_t counter = ++salt_counter_;
    if (user_.priv_protocol == usm::PrivProtocol::Des) {
      // DES salt: engine boots, then a local counter.
      counter = (static_cast<std::uint64_t>(boots) << 32) | (counter & 0xFFFFFFFF);
    }
    for (int i = 0; i < 8; ++i) salt[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    auto encrypted = usm::encrypt(user_.priv_protocol, priv_key_, boots, time, salt, scoped);
    crypto::secure_zero(scoped);
    if (!encrypted) return std::unexpected(encrypted.error());
    ber::append_octets(msg_data, *encrypted);
  } else {
    msg_data = std::move(scoped);
  }

  const std::size_t mac_size = auth ? usm::mac_length(user_.auth_protocol) : 0;
  ber::Bytes security_content;
  ber::append_octets(security_content, engine_id);
  ber::append_integer(security_content, boots);
  ber::append_integer(security_content, time);
  ber::append_octets(security_content, discovery ? std::string_view() : std::string_view(user_.user_name));
  const std::size_t mac_at_in_content = security_content.size() + ber::header_size(mac_size);
  ber::append_octets(security_content, ber::Bytes(mac_size, 0));
  ber::append_octets(security_content, salt);
  ber::Bytes security;
  ber::append_tlv(security, ber::tag::kSequence, security_content);
  const std::size_t mac_at_in_security = ber::header_size(security_content.size()) + mac_at_in_content;

  ber::Bytes header;
  ber::append_integer(header, message_id);
  ber::append_integer(header, kMaxMessageSize);
  const std::uint8_t flags =
      static_cast<std::uint8_t>(kFlagReportable | (auth ? kFlagAuth : 0) | (priv ? kFlagPriv : 0));
  ber::append_octets(header, std::span<const std::uint8_t>(&flags, 1));
  ber::append_integer(header, kUsmSecurityModel);

  ber::Bytes content;
  ber::append_integer(content, 3);
  ber::append_tlv(content, ber::tag::kSequence, header);
  const std::size_t security_at_in_content = content.size() + ber::header_size(security.size());
  ber::append_octets(content, security);
  content.insert(content.end(), msg_data.begin(), msg_data.end());
  ber::Bytes message;
  ber::append_tlv(message, ber::tag::kSequence, content);

  if (auth) {
    const std::size_t mac_at = ber::header_size(content.size()) + security_at_in_content + mac_at_in_security;
    auto mac = usm::message_mac(user_.auth_protocol, auth_key_, message);
    if (!mac) return std::unexpected(mac.error());
    std::copy(mac->begin(), mac->end(), message.begin() + static_cast<std::ptrdiff_t>(mac_at));
  }
  return message;
}

Result<SnmpSession::Incoming> SnmpSession::parse_v2c(std::span<const std::uint8_t> datagram,
                                                     std::int32_t request_id) const {
  ber::Reader top(datagram);
  auto message = top.enter(ber::tag::kSequence);
  if (!message) return std::unexpected(message.error());
  auto version = message->read_integer();
  if (!version) return std::unexpected(version.error());
  if (*version != 1) return ber::undecodable("not an SNMPv2c message");
  auto community = message->read_octets();
  if (!community) return std::unexpected(community.error());
  if (*community != community_.str()) return not_ours("reply for another community");
  auto pdu = message->next();
  if (!pdu) return std::unexpected(pdu.error());
  if (pdu->tag != ber::tag::kResponse) return ber::undecodable("not a response PDU");
  std::int32_t id = 0;
  auto reply = decode_pdu_body(ber::Reader(pdu->content, datagram), id);
  if (!reply) return std::unexpected(reply.error());
  if (id != request_id) return not_ours("reply to another request");
  return Incoming{pdu->tag, true, std::move(*reply)};
}

Result<SnmpSession::Incoming> SnmpSession::parse_v3(std::span<const std::uint8_t> datagram, std::int32_t message_id) {
  ber::Reader top(datagram);
  auto message = top.enter(ber::tag::kSequence);
  if (!message) return std::unexpected(message.error());
  auto version = message->read_integer();
  if (!version) return std::unexpected(version.error());
  if (*version != 3) return ber::undecodable("not an SNMPv3 message");
  auto header = message->enter(ber::tag::kSequence);
  if (!header) return std::unexpected(header.error());
  auto id = header->read_integer();
  if (!id) return std::unexpected(id.error());
  if (*id != message_id) return not_ours("reply to another message");
  if (auto size = header->read_integer(); !size) return std::unexpected(size.error());
  auto flags_text = header->read_octets();
  if (!flags_text) return std::unexpected(flags_text.error());
  if (flags_text->size() != 1) return ber::undecodable("malformed message flags");
  const auto flags = static_cast<std::uint8_t>((*flags_text)[0]);
  auto model = header->read_integer();
  if (!model) return std::unexpected(model.error());
  if (*model != kUsmSecurityModel) return ber::undecodable("not a user-based security message");

  auto security_octets = message->expect(ber::tag::kOctetString);
  if (!security_octets) return std::unexpected(security_octets.error());
  auto security = ber::Reader(security_octets->content, datagram).enter(ber::tag::kSequence);
  if (!security) return std::unexpected(security.error());
  auto engine_id = security->read_octets();
  auto boots = security->read_integer();
  auto time = security->read_integer();
  auto user_name = security->read_octets();
  auto mac = security->expect(ber::tag::kOctetString);
  auto salt = security->expect(ber::tag::kOctetString);
  if (!engine_id || !boots || !time || !user_name || !mac || !salt)
    return ber::undecodable("malformed security parameters");
  auto msg_data = message->next();
  if (!msg_data) return std::unexpected(msg_data.error());

  Incoming incoming;
  if (flags & kFlagAuth) {
    if (user_.level == SecurityLevel::NoAuthNoPriv || auth_key_.size() == 0)
      return not_authentic("unexpected authenticated reply");
    if (*engine_id != engine_id_ || *user_name != user_.user_name) return not_ours("reply for another engine or user");
    const std::size_t mac_size = usm::mac_length(user_.auth_protocol);
    if (mac->content.size() != mac_size) return not_authentic("reply with a MAC of the wrong length");
    ber::Bytes copy(datagram.begin(), datagram.end());
    std::fill_n(copy.begin() + static_cast<std::ptrdiff_t>(mac->offset), mac_size, 0);
    auto expected = usm::message_mac(user_.auth_protocol, auth_key_, copy);
    const auto as_text = [](const auto& bytes) {
      return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    };
    if (!expected || !crypto::same_secret(as_text(*expected), as_text(mac->content))) {
      return not_authentic("reply failed authentication");
    }
    incoming.authenticated = true;
    // An authentic message carries the agent's clock.
    engine_boots_ = static_cast<std::uint32_t>(*boots);
    engine_time_ = static_cast<std::uint32_t>(*time);
    time_learned_ = std::chrono::steady_clock::now();
  } else if (discovering_) {
    // Engine discovery: the unauthenticated report names the engine and its clock.
    engine_id_ = *engine_id;
    engine_boots_ = static_cast<std::uint32_t>(*boots);
    engine_time_ = static_cast<std::uint32_t>(*time);
    time_learned_ = std::chrono::steady_clock::now();
  }

  ber::Bytes plaintext;
  std::span<const std::uint8_t> scoped_bytes;
  if (flags & kFlagPriv) {
    if (!incoming.authenticated || user_.level != SecurityLevel::AuthPriv)
      return not_authentic("unexpected encrypted reply");
    if (msg_data->tag != ber::tag::kOctetString) return ber::undecodable("encrypted reply without octets");
    auto decrypted = usm::decrypt(user_.priv_protocol, priv_key_, static_cast<std::uint32_t>(*boots),
                                  static_cast<std::uint32_t>(*time), salt->content, msg_data->content);
    if (!decrypted) return std::unexpected(decrypted.error());
    plaintext = std::move(*decrypted);
    scoped_bytes = plaintext;
  } else {
    if (msg_data->tag != ber::tag::kSequence) return ber::undecodable("reply without a scoped PDU");
    scoped_bytes = datagram.subspan(msg_data->offset - ber::header_size(msg_data->content.size()),
                                    msg_data->content.size() + ber::header_size(msg_data->content.size()));
  }

  // Trailing octets after the scoped PDU are DES padding.
  ber::Reader scoped_reader(scoped_bytes);
  auto scoped = scoped_reader.enter(ber::tag::kSequence);
  if (!scoped) return std::unexpected(scoped.error());
  if (!scoped->read_octets() || !scoped->read_octets()) return ber::undecodable("malformed scoped PDU");
  auto pdu = scoped->next();
  if (!pdu) return std::unexpected(pdu.error());
  std::int32_t request_id = 0;
  auto reply = decode_pdu_body(ber::Reader(pdu->content, scoped_bytes), request_id);
  crypto::secure_zero(plaintext);
  if (!reply) return std::unexpected(reply.error());
  if (pdu->tag != ber::tag::kResponse && pdu->tag != ber::tag::kReport) return ber::undecodable("not a response PDU");
  // Data is only taken from a reply secured like the request.
  if (!discovering_ && pdu->tag == ber::tag::kResponse) {
    if (user_.level != SecurityLevel::NoAuthNoPriv && !incoming.authenticated)
      return not_authentic("unauthenticated response");
    if (user_.level == SecurityLevel::AuthPriv && !(flags & kFlagPriv)) return not_authentic("unencrypted response");
  }
  incoming.pdu_type = pdu->tag;
  incoming.reply = std::move(*reply);
  return incoming;
}

Result<SnmpSession::Incoming> SnmpSession::decode_reply(std::span<const std::uint8_t> datagram, std::int32_t id) {
  return v3_ ? parse_v3(datagram, id) : parse_v2c(datagram, id);
}

bool SnmpSession::time_limit_reached() const { return std::chrono::steady_clock::now() >= time_limit_at_; }

Result<SnmpSession::Incoming> SnmpSession::exchange(const ber::Bytes& datagram, std::int32_t id) {
  const auto time_limit_reached = [this] {
    return fail(error_kind("snmpTimeLimitReached"),
                {{"address", destination_}, {"seconds", std::to_string(time_limit_.count())}});
  };
  const auto now = std::chrono::steady_clock::now();
  if (now >= time_limit_at_) return time_limit_reached();
  const auto deadline = std::min(now + timeout_, time_limit_at_);
  if (::send(socket_.fd(), datagram.data(), datagram.size(), 0) < 0) {
    return socket_failed(destination_, errno);
  }
  std::array<std::uint8_t, 65536> buffer;
  std::optional<Error> skipped;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd wait{socket_.fd(), POLLIN, 0};
    int ready = ::poll(&wait, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return socket_failed(destination_, errno);
    if (ready == 0) continue;
    ssize_t received = ::recv(socket_.fd(), buffer.data(), buffer.size(), 0);
    if (received < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ECONNREFUSED) return fail(error_kind("snmpRefused"), {{"address", destination_}});
      return socket_failed(destination_, errno);
    }
    std::span<const std::uint8_t> bytes(buffer.data(), static_cast<std::size_t>(received));
    auto incoming = decode_reply(bytes, id);
    if (incoming) return incoming;
    skipped = std::move(incoming.error());
  }
  if (deadline == time_limit_at_) return time_limit_reached();
  if (skipped) {
    return fail(error_with_cause(error_kind("snmpNoValidReply"),
                                 {{"address", destination_}, {"seconds", std::to_string(timeout_.count())}}, "reason",
                                 *skipped));
  }
  return fail(error_kind("snmpTimeout"),
              {{"address", fmt::to_string(destination_)}, {"seconds", fmt::to_string(timeout_.count())}});
}

Result<void> SnmpSession::discover() {
  // Step 1: an unauthenticated, empty request makes the agent report its engine ID, boots and time.
  engine_id_.clear();
  auth_key_ = crypto::SecretBytes();
  priv_key_ = crypto::SecretBytes();
  std::int32_t id = next_id();
  auto pdu = build_pdu(ber::tag::kGetRequest, id, {});
  if (!pdu) return std::unexpected(pdu.error());
  auto probe = build_v3_message(*pdu, id, true);
  if (!probe) return std::unexpected(probe.error());
  discovering_ = true;
  auto answer = exchange(*probe, id);
  discovering_ = false;
  if (!answer) return std::unexpected(answer.error());
  if (engine_id_.empty()) return fail(error_kind("snmpNoEngineId"));

  const auto engine = as_bytes(engine_id_);
  if (user_.level != SecurityLevel::NoAuthNoPriv) {
    auto key = usm::localized_key(user_.auth_protocol, user_.auth_password.str(), engine);
    if (!key) return std::unexpected(key.error());
    auth_key_ = std::move(*key);
  }
  if (user_.level == SecurityLevel::AuthPriv) {
    auto key = usm::localized_key(user_.auth_protocol, user_.priv_password.str(), engine);
    if (!key) return std::unexpected(key.error());
    priv_key_ = usm::extend_privacy_key(user_.auth_protocol, std::move(*key), user_.priv_protocol);
  }

  // Step 2: one empty request at the session's security level confirms the user and its keys. A time-window
  // report is authenticated and brings the agent's clock, which is all this step needs.
  id = next_id();
  pdu = build_pdu(ber::tag::kGetRequest, id, {});
  if (!pdu) return std::unexpected(pdu.error());
  auto confirm = build_v3_message(*pdu, id, false);
  if (!confirm) return std::unexpected(confirm.error());
  answer = exchange(*confirm, id);
  if (!answer) {
    // An agent that cannot decrypt the request stays silent.
    const auto& kind = answer.error().kind;
    if (user_.level == SecurityLevel::AuthPriv && (kind == "snmpTimeout" || kind == "snmpNoValidReply") &&
        !time_limit_reached()) {
      return fail(error_with_cause(error_kind("snmpPrivacyTimedOut"), {}, "reason", answer.error()));
    }
    return std::unexpected(answer.error());
  }
  if (answer->pdu_type == ber::tag::kReport) {
    if (answer->authenticated && is_time_window_report(answer->reply.bindings)) return {};
    return fail(report_error(answer->reply.bindings));
  }
  return {};
}

Result<PduReply> SnmpSession::request(std::uint8_t pdu_type, const std::vector<Oid>& oids) {
  auto answer = send_request(pdu_type, oids);
  if (!answer) return fail(std::move(answer.error()));
  if (answer->pdu_type != ber::tag::kReport) return std::move(answer->reply);
  // An agent that restarted since its engine was learned reports the request outside its time window (an
  // authentic report, whose clock was just taken) or, with a new engine, an unknown engine ID (learned again
  // here). Either way the request is sent once more; a second report is the answer.
  if (v3_ && answer->authenticated && is_time_window_report(answer->reply.bindings)) {
    answer = send_request(pdu_type, oids);
  } else if (v3_ && is_unknown_engine_report(answer->reply.bindings)) {
    if (auto learned = discover(); !learned) return fail(std::move(learned.error()));
    answer = send_request(pdu_type, oids);
  }
  if (!answer) return fail(std::move(answer.error()));
  if (answer->pdu_type == ber::tag::kReport) return fail(report_error(answer->reply.bindings));
  return std::move(answer->reply);
}

Result<SnmpSession::Incoming> SnmpSession::send_request(std::uint8_t pdu_type, const std::vector<Oid>& oids) {
  const std::int32_t id = next_id();
  auto pdu = build_pdu(pdu_type, id, oids);
  if (!pdu) return std::unexpected(pdu.error());
  ber::Bytes datagram;
  if (v3_) {
    auto message = build_v3_message(*pdu, id, false);
    if (!message) return std::unexpected(message.error());
    datagram = std::move(*message);
  } else {
    ber::Bytes content;
    ber::append_integer(content, 1);  // SNMPv2c
    ber::append_octets(content, community_.str());
    content.insert(content.end(), pdu->begin(), pdu->end());
    ber::append_tlv(datagram, ber::tag::kSequence, content);
    crypto::secure_zero(content);
  }
  auto answer = exchange(datagram, id);
  crypto::secure_zero(datagram);
  return answer;
}

Result<PduReply> SnmpSession::get(const std::vector<Oid>& oids) { return request(ber::tag::kGetRequest, oids); }

Result<PduReply> SnmpSession::get_next(const Oid& oid) { return request(ber::tag::kGetNextRequest, {oid}); }

}  // namespace kalvenor::snmp_collector
