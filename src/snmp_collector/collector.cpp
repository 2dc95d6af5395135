// Session set-up from the request, the two read operations, and the device and interface collections.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "device_credentials/snmp_names.hpp"
#include "platform/time.hpp"
#include "platform/error_kinds.hpp"
#include "platform/kinded_lines.hpp"
#include "snmp_collector/snmp_collector.hpp"
#include "platform/text.hpp"

namespace kalvenor::snmp_collector {

namespace {

constexpr std::uint64_t kLongestTimeout = 86400;  // keeps deadline arithmetic far from overflow
constexpr std::int64_t kNoSuchName = 2;

const Oid kSysDescr = {1, 3, 6, 1, 2, 1, 1, 1, 0};
const Oid kSysUpTime = {1, 3, 6, 1, 2, 1, 1, 3, 0};
const Oid kSysName = {1, 3, 6, 1, 2, 1, 1, 5, 0};
const Oid kIfDescr = {1, 3, 6, 1, 2, 1, 2, 2, 1, 2};
const Oid kIfAdminStatus = {1, 3, 6, 1, 2, 1, 2, 2, 1, 7};
const Oid kIfOperStatus = {1, 3, 6, 1, 2, 1, 2, 2, 1, 8};
const Oid kIfInOctets = {1, 3, 6, 1, 2, 1, 2, 2, 1, 10};
const Oid kIfHcInOctets = {1, 3, 6, 1, 2, 1, 31, 1, 1, 1, 6};
const Oid kIfOutOctets = {1, 3, 6, 1, 2, 1, 2, 2, 1, 16};
const Oid kIfHcOutOctets = {1, 3, 6, 1, 2, 1, 31, 1, 1, 1, 10};
const Oid kIfInErrors = {1, 3, 6, 1, 2, 1, 2, 2, 1, 14};
const Oid kIfOutErrors = {1, 3, 6, 1, 2, 1, 2, 2, 1, 20};
const Oid kIpAdEntIfIndex = {1, 3, 6, 1, 2, 1, 4, 20, 1, 2};
const Oid kIpAdEntNetMask = {1, 3, 6, 1, 2, 1, 4, 20, 1, 3};
const Oid kHrProcessorLoad = {1, 3, 6, 1, 2, 1, 25, 3, 3, 1, 2};
const Oid kHrStorageType = {1, 3, 6, 1, 2, 1, 25, 2, 3, 1, 2};
const Oid kHrStorageDescr = {1, 3, 6, 1, 2, 1, 25, 2, 3, 1, 3};
const Oid kHrStorageAllocationUnits = {1, 3, 6, 1, 2, 1, 25, 2, 3, 1, 4};
const Oid kHrStorageSize = {1, 3, 6, 1, 2, 1, 25, 2, 3, 1, 5};
const Oid kHrStorageUsed = {1, 3, 6, 1, 2, 1, 25, 2, 3, 1, 6};

bool is_blank(const std::optional<std::string>& text) { return !text || trim_white_space(*text).empty(); }

std::string ascii_lower(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Row indexes in numeric order of their dotted arcs (5 < 10; 10.0.0.2 < 10.0.0.10); anything else after.
bool index_less(const std::string& a, const std::string& b) {
  auto arcs = [](const std::string& text) {
    std::vector<std::uint64_t> out;
    std::uint64_t value = 0;
    bool digit = false;
    for (char c : text) {
      if (c == '.') {
        out.push_back(value);
        value = 0;
        digit = false;
      } else if (c >= '0' && c <= '9') {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        digit = true;
      } else {
        return std::optional<std::vector<std::uint64_t>>();
      }
    }
    if (!digit) return std::optional<std::vector<std::uint64_t>>();
    out.push_back(value);
    return std::optional(out);
  };
  auto x = arcs(a), y = arcs(b);
  if (x && y) return *x < *y || (*x == *y && a < b);
  if (x.has_value() != y.has_value()) return x.has_value();
  return a < b;
}

std::vector<std::string> sorted_indexes(const ColumnMap& column) {
  std::vector<std::string> keys;
  keys.reserve(column.size());
  for (const auto& [index, value] : column) keys.push_back(index);
  std::sort(keys.begin(), keys.end(), index_less);
  return keys;
}

const OwnedValue* find_row(const ColumnMap& column, const std::string& index) {
  auto it = column.find(index);
  return it == column.end() ? nullptr : &it->second;
}

template <class Reading>
auto read_row(const ColumnMap& column, const std::string& index, Reading reading) -> decltype(reading(OwnedValue{})) {
  const OwnedValue* value = find_row(column, index);
  if (!value) return std::nullopt;
  return reading(*value);
}

// The parts of a collection, as its texts name them (the interface's words for them).
enum class Part { System, Interfaces, Counters, Addresses, Cpu, Memory };

std::string_view part_word(Part part) {
  switch (part) {
    case Part::System:
      return "系统信息";
    case Part::Interfaces:
      return "接口表";
    case Part::Counters:
      return "接口计数";
    case Part::Addresses:
      return "接口地址表";
    case Part::Cpu:
      return "处理器负载";
    case Part::Memory:
      return "存储表";
  }
  return "";
}

// The error status names of SNMPv2 (RFC 3416), by their number.
std::string error_status_text(std::int64_t status) {
  static constexpr std::array<std::string_view, 19> kNames = {"noError",
                                                              "tooBig",
                                                              "noSuchName",
                                                              "badValue",
                                                              "readOnly",
                                                              "genErr",
                                                              "noAccess",
                                                              "wrongType",
                                                              "wrongLength",
                                                              "wrongEncoding",
                                                              "wrongValue",
                                                              "noCreation",
                                                              "inconsistentValue",
                                                              "resourceUnavailable",
                                                              "commitFailed",
                                                              "undoFailed",
                                                              "authorizationError",
                                                              "notWritable",
                                                              "inconsistentName"};
  if (status >= 0 && static_cast<std::size_t>(status) < kNames.size()) {
    return fmt::format("{} ({})", kNames[static_cast<std::size_t>(status)], status);
  }
  return std::to_string(status);
}

// What a walk that broke off says: the part, the rows read, and why the rest could not be read.
Error broken_note(Part part, const WalkBreak& broken, std::size_t rows) {
  ErrorParams params = {{"part", std::string(part_word(part))}, {"count", std::to_string(rows)}};
  if (broken.error_status == 0) return make_error(error_kind("snmpWalkNotIncreasing"), params);
  params.emplace_back("status", error_status_text(broken.error_status));
  return make_error(error_kind("snmpWalkError"), params);
}

// A column as read: its rows, and whether they are all the agent holds (no failure, break or cut). Only a row
// missing from a whole column is known to be absent; from any other it is unknown, and no default stands in.
struct Column {
  ColumnMap rows;
  bool whole = true;

  template <class Reading>
  auto known(const std::string& index, Reading reading, decltype(reading(OwnedValue{})) absent) const
      -> decltype(reading(OwnedValue{})) {
    if (const OwnedValue* value = find_row(rows, index)) return reading(*value);
    return whole ? absent : std::nullopt;
  }
};

// One collection's reads on its session, with what it could not read whole: the columns cut at their row
// bound, and the parts a read of which failed once the time limit had passed or that were never read.
class Reader {
 public:
  Reader(SnmpSession& session, const CollectionLimits& limits, std::vector<Part> parts)
      : session_(session), limits_(limits), parts_(std::move(parts)), read_(parts_.size(), false) {}

  const CollectionLimits& limits() const { return limits_; }

  Result<Column> walk(Part part, const Oid& column, std::size_t bound) {
    auto walked = walk_table(session_, column, bound);
    if (!walked) {
      if (session_.time_limit_reached()) timed_out_.push_back(part);
      return std::unexpected(walked.error());
    }
    if (walked->cut && std::none_of(cut_.begin(), cut_.end(), [&](const auto& c) { return c.first == part; })) {
      cut_.emplace_back(part, walked->rows.size());
    }
    if (walked->broken) broken_.push_back(broken_note(part, *walked->broken, walked->rows.size()));
    return Column{std::move(walked->rows), !walked->cut && !walked->broken};
  }

  // A walk whose failure the part survives: the failure is said in the notes (unless the time limit, which
  // names the part as unread, ended it), and the column counts as empty and not whole.
  Column walk_noted(Part part, const Oid& column, std::size_t bound) {
    auto rows = walk(part, column, bound);
    if (rows) return std::move(*rows);
    if (!session_.time_limit_reached()) {
      broken_.push_back(error_with_cause(error_kind("snmpColumnFailed"), {{"part", std::string(part_word(part))}},
                                         "reason", rows.error()));
    }
    return Column{{}, false};
  }

  Result<ScalarMap> get(Part part, const std::vector<Oid>& oids) {
    auto values = get_scalars(session_, oids);
    if (!values && session_.time_limit_reached()) timed_out_.push_back(part);
    return values;
  }

  // The part's reads are over: unless one of them failed at the time limit, it counts as read.
  void done(Part part) {
    if (std::find(timed_out_.begin(), timed_out_.end(), part) != timed_out_.end()) return;
    for (std::size_t i = 0; i < parts_.size(); ++i) {
      if (parts_[i] == part) read_[i] = true;
    }
  }

  // The lines that say what was cut, broken off or failed, and what was left unread, for the response's errors.
  std::vector<Error> notes() const {
    std::vector<Error> out;
    for (const auto& [part, rows] : cut_) {
      const std::size_t limit =
          part == Part::Cpu || part == Part::Memory ? limits_.host_resource_rows : limits_.interface_rows;
      out.push_back(make_error(
          error_kind("snmpTableCut"),
          {{"part", std::string(part_word(part))}, {"count", std::to_string(rows)}, {"limit", std::to_string(limit)}}));
    }
    out.insert(out.end(), broken_.begin(), broken_.end());
    if (!session_.time_limit_reached()) return out;
    std::string unread;
    for (std::size_t i = 0; i < parts_.size(); ++i) {
      if (read_[i]) continue;
      if (!unread.empty()) unread += "、";
      unread += part_word(parts_[i]);
    }
    if (!unread.empty()) {
      out.push_back(make_error(error_kind("snmpTimeLimitUnread"),
                               {{"seconds", std::to_string(limits_.time.count())}, {"parts", unread}}));
    }
    return out;
  }

 private:
  SnmpSession& session_;
  const CollectionLimits& limits_;
  std::vector<Part> parts_;
  std::vector<bool> read_;
  std::vector<Part> timed_out_;
  std::vector<std::pair<Part, std::size_t>> cut_;
  std::vector<Error> broken_;
};

std::uint64_t saturating_multiply(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::uint64_t>::max();
  return product;
}

// A group's failure in the response's errors, its cause quoted.
Error group_failed(const ErrorKind& kind, const Error& cause) { return error_with_cause(kind, {}, "reason", cause); }

std::string collection_time() { return timeutil::rfc3339_local(timeutil::now(), 3); }

Result<std::optional<SnmpCpuInfo>> collect_cpu(Reader& reader) {
  auto loads = reader.walk(Part::Cpu, kHrProcessorLoad, reader.limits().host_resource_rows);
  reader.done(Part::Cpu);
  if (!loads) return std::unexpected(loads.error());
  SnmpCpuInfo cpu;
  for (const auto& index : sorted_indexes(loads->rows)) {
    if (auto sample = value_to_f64(loads->rows.at(index))) cpu.samples.push_back(*sample);
  }
  if (cpu.samples.empty()) return std::optional<SnmpCpuInfo>();
  double sum = 0;
  for (double sample : cpu.samples) sum += sample;
  cpu.current = sum / static_cast<double>(cpu.samples.size());
  return std::optional(std::move(cpu));
}

Result<std::optional<SnmpMemoryInfo>> collect_memory(Reader& reader) {
  const std::size_t bound = reader.limits().host_resource_rows;
  auto types = reader.walk(Part::Memory, kHrStorageType, bound);
  if (!types) {
    reader.done(Part::Memory);
    return std::unexpected(types.error());
  }
  const Column descriptions = reader.walk_noted(Part::Memory, kHrStorageDescr, bound);
  const Column units = reader.walk_noted(Part::Memory, kHrStorageAllocationUnits, bound);
  const Column sizes = reader.walk_noted(Part::Memory, kHrStorageSize, bound);
  const Column used = reader.walk_noted(Part::Memory, kHrStorageUsed, bound);
  reader.done(Part::Memory);

  auto chosen = choose_memory_row(types->rows, descriptions.rows);
  if (!chosen) return std::optional<SnmpMemoryInfo>();
  // A figure whose column could not be read whole is unknown: no memory use is made up from a default.
  const auto unit = units.known(*chosen, value_to_u64, std::uint64_t{1});
  const auto size = sizes.known(*chosen, value_to_u64, std::uint64_t{0});
  const auto used_units = used.known(*chosen, value_to_u64, std::uint64_t{0});
  if (!unit || !size || !used_units || *size == 0) return std::optional<SnmpMemoryInfo>();

  SnmpMemoryInfo memory;
  memory.total = saturating_multiply(*size, *unit);
  memory.used = saturating_multiply(*used_units, *unit);
  memory.free = memory.used > memory.total ? 0 : memory.total - memory.used;
  memory.usage = static_cast<double>(memory.used) / static_cast<double>(memory.total) * 100.0;
  memory.description = read_row(descriptions.rows, *chosen, value_to_text);
  return std::optional(std::move(memory));
}

Result<std::vector<SnmpInterfaceInfo>> collect_interfaces(Reader& reader, bool with_addresses) {
  const std::size_t bound = reader.limits().interface_rows;
  // The state columns are the table: without them no interface is reported, nor are its counters read.
  const auto table = [&](const Oid& column) {
    auto rows = reader.walk(Part::Interfaces, column, bound);
    if (!rows) reader.done(Part::Interfaces);
    return rows;
  };
  auto descriptions = table(kIfDescr);
  if (!descriptions) return std::unexpected(descriptions.error());
  auto admin = table(kIfAdminStatus);
  if (!admin) return std::unexpected(admin.error());
  auto oper = table(kIfOperStatus);
  if (!oper) return std::unexpected(oper.error());
  reader.done(Part::Interfaces);

  const auto counter = [&](const Oid& column) { return reader.walk_noted(Part::Counters, column, bound).rows; };
  ColumnMap in_octets = counter(kIfInOctets);
  in_octets = merge_prefer(std::move(in_octets), counter(kIfHcInOctets));
  ColumnMap out_octets = counter(kIfOutOctets);
  out_octets = merge_prefer(std::move(out_octets), counter(kIfHcOutOctets));
  const ColumnMap in_errors = counter(kIfInErrors);
  const ColumnMap out_errors = counter(kIfOutErrors);
  reader.done(Part::Counters);

  std::unordered_map<std::string, std::vector<SnmpInterfaceAddress>> addresses;
  if (with_addresses) {
    const Column if_indexes = reader.walk_noted(Part::Addresses, kIpAdEntIfIndex, bound);
    // A mask that could not be read is unknown: no prefix length is made up for its address.
    const Column masks = if_indexes.rows.empty() && !if_indexes.whole
                             ? Column{}
                             : reader.walk_noted(Part::Addresses, kIpAdEntNetMask, bound);
    for (const auto& address : sorted_indexes(if_indexes.rows)) {
      auto if_index = value_to_u64(if_indexes.rows.at(address));
      if (!if_index) continue;
      SnmpInterfaceAddress entry{address, std::nullopt, std::nullopt};
      if (auto mask = masks.known(address, value_to_text, std::string("255.255.255.255"))) {
        entry.prefix_length = netmask_to_prefix_length(*mask);
        if (!entry.prefix_length) continue;
        entry.netmask = std::move(*mask);
      }
      addresses[std::to_string(*if_index)].push_back(std::move(entry));
    }
    reader.done(Part::Addresses);
  }

  std::vector<SnmpInterfaceInfo> interfaces;
  interfaces.reserve(descriptions->rows.size());
  for (const auto& index : sorted_indexes(descriptions->rows)) {
    SnmpInterfaceInfo info;
    info.index = index;
    info.name = value_to_text(descriptions->rows.at(index)).value_or(index);
    info.admin_status = read_row(admin->rows, index, value_to_status);
    info.oper_status = read_row(oper->rows, index, value_to_status);
    info.in_octets = read_row(in_octets, index, value_to_u64);
    info.out_octets = read_row(out_octets, index, value_to_u64);
    info.in_errors = read_row(in_errors, index, value_to_u64);
    info.out_errors = read_row(out_errors, index, value_to_u64);
    if (auto found = addresses.find(index); found != addresses.end()) info.ip_addresses = found->second;
    interfaces.push_back(std::move(info));
  }
  return interfaces;
}

}  // namespace

Result<SnmpSession> create_session(const SnmpConfig& config, std::chrono::seconds time_limit) {
  // The host name's lookup counts against the collection's time too.
  const auto started = std::chrono::steady_clock::now();
  const std::uint16_t port = config.port.value_or(161);
  const std::uint64_t seconds =
      config.timeout ? std::clamp<std::uint64_t>(*config.timeout, 1, kLongestTimeout) : std::uint64_t{5};
  const auto timeout = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
  const std::string host = trim_white_space(config.host);

  // A version it does not speak, SNMPv1 included, is refused, never polled as another one.
  const auto version = device_credentials::snmp_version_name(config.version);
  if (!version) return fail(error_kind("snmpUnknownVersion"), {{"name", config.version}});
  if (*version == "v2c") {
    if (is_blank(config.community)) return fail(error_kind("snmpNoCommunity"));
    auto session = SnmpSession::open_v2c(host, port, *config.community, timeout, TimeLimit{time_limit, started});
    if (!session)
      return fail(
          error_with_cause(error_kind("snmpSessionFailed"), {{"version", "SNMPv2c"}}, "reason", session.error()));
    return session;
  }

  if (is_blank(config.username)) return fail(error_kind("snmpNoUser"));
  UsmUser user;
  user.user_name = *config.username;
  user.auth_password = crypto::SecretString(config.auth_password.value_or(std::string()));
  // Only the levels the collector speaks, in any case; another name is refused rather than read as authNoPriv, so
  // a level it does not know never means a poll without the privacy asked for.
  // A level given blank is no level: only one not given at all means the default.
  if (config.security_level && trim_white_space(*config.security_level).empty()) {
    return fail(error_kind("snmpBlankSetting"), {{"field", "securityLevel"}});
  }
  const auto level = device_credentials::snmp_security_level_name(config.security_level.value_or(std::string()));
  if (!level) return fail(error_kind("snmpUnknownSecurityLevel"), {{"name", *config.security_level}});
  if (*level == "noAuthNoPriv") {
    user.level = SecurityLevel::NoAuthNoPriv;
  } else if (*level == "authPriv") {
    if (is_blank(config.priv_password)) return fail(error_kind("snmpNoPrivPassword"));
    // The privacy key is derived with the authentication hash and every authPriv message is authenticated:
    // without an authentication password there is no key to derive.
    if (is_blank(config.auth_password)) return fail(error_kind("snmpNoAuthPassword"), {{"level", "authPriv"}});
    auto auth = resolve_auth_protocol(config.auth_protocol);
    if (!auth) return std::unexpected(auth.error());
    auto priv = resolve_priv_protocol(config.priv_protocol);
    if (!priv) return std::unexpected(priv.error());
    user.level = SecurityLevel::AuthPriv;
    user.auth_protocol = *auth;
    user.priv_protocol = *priv;
    user.priv_password = crypto::SecretString(std::string(*config.priv_password));
  } else {
    if (is_blank(config.auth_password)) return fail(error_kind("snmpNoAuthPassword"), {{"level", "authNoPriv"}});
    auto auth = resolve_auth_protocol(config.auth_protocol);
    if (!auth) return std::unexpected(auth.error());
    user.level = SecurityLevel::AuthNoPriv;
    user.auth_protocol = *auth;
  }

  auto session = SnmpSession::open_v3(host, port, std::move(user), timeout, TimeLimit{time_limit, started});
  if (!session)
    return fail(error_with_cause(error_kind("snmpSessionFailed"), {{"version", "SNMPv3"}}, "reason", session.error()));
  if (auto discovered = session->discover(); !discovered) {
    return fail(error_with_cause(error_kind("snmpDiscoveryFailed"), {}, "reason", discovered.error()));
  }
  return session;
}

Result<ScalarMap> get_scalars(SnmpSession& session, const std::vector<Oid>& oids) {
  for (const auto& oid : oids) {
    if (auto valid = ber::validate_oid(oid); !valid) return std::unexpected(valid.error());
  }
  auto reply = session.get(oids);
  if (!reply) return std::unexpected(reply.error());
  // An error status answers for the whole request: its bindings hold no values.
  if (reply->error_status != 0) {
    return fail(error_kind("snmpErrorStatus"), {{"status", error_status_text(reply->error_status)}});
  }
  ScalarMap values;
  for (const auto& binding : reply->bindings) {
    values.insert_or_assign(oid_key(binding.oid), OwnedValue::from_value(binding.value));
  }
  return values;
}

Result<WalkedColumn> walk_table(SnmpSession& session, const Oid& column, std::size_t row_bound) {
  if (auto valid = ber::validate_oid(column); !valid) return std::unexpected(valid.error());
  const std::string prefix = oid_key(column) + ".";
  WalkedColumn walked;
  Oid current = column;
  // Each step asks for an OID strictly greater than the last, so no row is read twice and the walk ends: at
  // most row_bound rows and the one request that tells whether more follow.
  while (true) {
    auto reply = session.get_next(current);
    if (!reply) return std::unexpected(reply.error());
    // noSuchName is how an SNMPv1 agent (or a proxy for one) says no object follows: the end, as endOfMibView.
    if (reply->error_status == kNoSuchName) break;
    if (reply->error_status != 0) {
      walked.broken = WalkBreak{reply->error_status};
      break;
    }
    if (reply->bindings.empty()) break;
    const VarBind& binding = reply->bindings.front();
    const auto type = binding.value.type;
    if (type == ber::tag::kEndOfMibView || type == ber::tag::kNoSuchObject || type == ber::tag::kNoSuchInstance) break;
    if (!std::lexicographical_compare(current.begin(), current.end(), binding.oid.begin(), binding.oid.end())) {
      walked.broken = WalkBreak{};
      break;
    }
    std::string name = oid_key(binding.oid);
    if (!name.starts_with(prefix)) break;
    if (walked.rows.size() == row_bound) {
      walked.cut = true;
      break;
    }
    walked.rows.insert_or_assign(name.substr(prefix.size()), OwnedValue::from_value(binding.value));
    current = binding.oid;
  }
  return walked;
}

std::optional<std::string> choose_memory_row(const ColumnMap& storage_types, const ColumnMap& descriptions) {
  std::optional<std::string> best;
  int best_rank = 0;
  for (const auto& [index, type] : storage_types) {
    const std::string type_text = value_to_text(type).value_or(std::string());
    const std::string description = ascii_lower(read_row(descriptions, index, value_to_text).value_or(std::string()));
    const bool ram_type = type_text.ends_with("25.2.1.2");
    if (!ram_type && description.find("memory") == std::string::npos && description.find("ram") == std::string::npos) {
      continue;
    }
    const int rank = description.find("physical memory") != std::string::npos ? 0 : (ram_type ? 1 : 2);
    if (!best || rank < best_rank || (rank == best_rank && index_less(index, *best))) {
      best = index;
      best_rank = rank;
    }
  }
  return best;
}

Result<SnmpCollectionResponse> collect_snmp(const SnmpConfig& config, const CollectionLimits& limits) {
  auto session = create_session(config, limits.time);
  if (!session) return std::unexpected(session.error());
  Reader reader(*session, limits,
                {Part::System, Part::Interfaces, Part::Counters, Part::Addresses, Part::Cpu, Part::Memory});

  SnmpCollectionResponse response;
  auto system = reader.get(Part::System, {kSysDescr, kSysUpTime, kSysName});
  reader.done(Part::System);
  if (system) {
    response.system.sys_descr = read_row(*system, oid_key(kSysDescr), value_to_text);
    response.system.sys_uptime = read_row(*system, oid_key(kSysUpTime), value_to_text);
    response.system.sys_name = read_row(*system, oid_key(kSysName), value_to_text);
  } else {
    response.errors.push_back(group_failed(error_kind("snmpSystemFailed"), system.error()));
  }

  if (auto interfaces = collect_interfaces(reader, true)) {
    response.interfaces = std::move(*interfaces);
  } else {
    response.errors.push_back(group_failed(error_kind("snmpInterfacesFailed"), interfaces.error()));
  }

  if (auto cpu = collect_cpu(reader)) {
    response.cpu = std::move(*cpu);
  } else {
    response.errors.push_back(group_failed(error_kind("snmpCpuFailed"), cpu.error()));
  }

  if (auto memory = collect_memory(reader)) {
    response.memory = std::move(*memory);
  } else {
    response.errors.push_back(group_failed(error_kind("snmpMemoryFailed"), memory.error()));
  }

  for (auto& note : reader.notes()) response.errors.push_back(std::move(note));
  response.success = response.system.sys_descr || response.system.sys_name || response.system.sys_uptime ||
                     !response.interfaces.empty();
  response.timestamp = collection_time();
  response.host = config.host;
  return response;
}

Result<SnmpInterfaceCollectionResponse> collect_snmp_interfaces(const SnmpConfig& config,
                                                                const CollectionLimits& limits) {
  auto session = create_session(config, limits.time);
  if (!session) return std::unexpected(session.error());
  Reader reader(*session, limits, {Part::Interfaces, Part::Counters});

  SnmpInterfaceCollectionResponse response;
  if (auto interfaces = collect_interfaces(reader, false)) {
    response.interfaces = std::move(*interfaces);
  } else {
    response.errors.push_back(group_failed(error_kind("snmpInterfacesFailed"), interfaces.error()));
  }
  for (auto& note : reader.notes()) response.errors.push_back(std::move(note));
  response.success = !response.interfaces.empty();
  response.timestamp = collection_time();
  response.host = config.host;
  return response;
}

}  // namespace kalvenor::snmp_collector
