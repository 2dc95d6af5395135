// Session set-up from the request, the two read operations, and the device and interface collections.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "platform/time.hpp"
#include "platform/error_kinds.hpp"
#include "snmp_collector/snmp_collector.hpp"
#include "platform/text.hpp"

namespace kalvenor::snmp_collector {

namespace {

constexpr std::size_t kInterfaceRowBound = 512;
constexpr std::size_t kHostResourcesRowBound = 256;
constexpr std::uint64_t kLongestTimeout = 86400;  // keeps deadline arithmetic far from overflow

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

// A column whose walk failed counts as empty.
ColumnMap walk_or_empty(SnmpSession& session, const Oid& column, std::size_t bound) {
  auto rows = walk_table(session, column, bound);
  return rows ? std::move(*rows) : ColumnMap{};
}

std::uint64_t saturating_multiply(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::uint64_t>::max();
  return product;
}

std::string collection_time() { return timeutil::rfc3339_local(timeutil::now(), 3); }

Result<std::optional<SnmpCpuInfo>> collect_cpu(SnmpSession& session) {
  auto loads = walk_table(session, kHrProcessorLoad, kHostResourcesRowBound);
  if (!loads) return std::unexpected(loads.error());
  SnmpCpuInfo cpu;
  for (const auto& index : sorted_indexes(*loads)) {
    if (auto sample = value_to_f64(loads->at(index))) cpu.samples.push_back(*sample);
  }
  if (cpu.samples.empty()) return std::optional<SnmpCpuInfo>();
  double sum = 0;
  for (double sample : cpu.samples) sum += sample;
  cpu.current = sum / static_cast<double>(cpu.samples.size());
  return std::optional(std::move(cpu));
}

Result<std::optional<SnmpMemoryInfo>> collect_memory(SnmpSession& session) {
  auto types = walk_table(session, kHrStorageType, kHostResourcesRowBound);
  if (!types) return std::unexpected(types.error());
  const ColumnMap descriptions = walk_or_empty(session, kHrStorageDescr, kHostResourcesRowBound);
  const ColumnMap units = walk_or_empty(session, kHrStorageAllocationUnits, kHostResourcesRowBound);
  const ColumnMap sizes = walk_or_empty(session, kHrStorageSize, kHostResourcesRowBound);
  const ColumnMap used = walk_or_empty(session, kHrStorageUsed, kHostResourcesRowBound);

  auto chosen = choose_memory_row(*types, descriptions);
  if (!chosen) return std::optional<SnmpMemoryInfo>();
  const std::uint64_t unit = read_row(units, *chosen, value_to_u64).value_or(1);
  const std::uint64_t size = read_row(sizes, *chosen, value_to_u64).value_or(0);
  const std::uint64_t used_units = read_row(used, *chosen, value_to_u64).value_or(0);
  if (size == 0) return std::optional<SnmpMemoryInfo>();

  SnmpMemoryInfo memory;
  memory.total = saturating_multiply(size, unit);
  memory.used = saturating_multiply(used_units, unit);
  memory.free = memory.used > memory.total ? 0 : memory.total - memory.used;
  memory.usage = static_cast<double>(memory.used) / static_cast<double>(memory.total) * 100.0;
  memory.description = read_row(descriptions, *chosen, value_to_text);
  return std::optional(std::move(memory));
}

}  // namespace

Result<SnmpSession> create_session(const SnmpConfig& config, std::chrono::seconds time_limit) {
  const std::uint16_t port = config.port.value_or(161);
  const std::uint64_t seconds =
      config.timeout ? std::clamp<std::uint64_t>(*config.timeout, 1, kLongestTimeout) : std::uint64_t{5};
  const auto timeout = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
  const std::string host = trim_white_space(config.host);

  if (config.version != "v3") {
    if (is_blank(config.community)) return fail(error_kind("snmpNoCommunity"));
    auto session = SnmpSession::open_v2c(host, port, *config.community, timeout);
    if (!session) return fail("创建 SNMPv2c 会话失败: " + session.error().message);
    session->limit_time(time_limit);
    return session;
  }

  if (is_blank(config.username)) return fail(error_kind("snmpNoUser"));
  UsmUser user;
  user.user_name = *config.username;
  user.auth_password = crypto::SecretString(config.auth_password.value_or(std::string()));
  const std::string level = config.security_level.value_or(std::string());
  if (level == "noAuthNoPriv") {
    user.level = SecurityLevel::NoAuthNoPriv;
  } else if (level == "authPriv") {
    if (is_blank(config.priv_password)) return fail(error_kind("snmpNoPrivPassword"));
    // The privacy key is derived with the authentication hash and every authPriv message is authenticated:
    // without an authentication password there is no key to derive.
    if (is_blank(config.auth_password)) return fail(error_kind("snmpNoAuthPassword"), {{"level", "authPriv"}});
    user.level = SecurityLevel::AuthPriv;
    user.auth_protocol = resolve_auth_protocol(config.auth_protocol);
    user.priv_protocol = resolve_priv_protocol(config.priv_protocol);
    user.priv_password = crypto::SecretString(*config.priv_password);
  } else {
    if (is_blank(config.auth_password)) return fail(error_kind("snmpNoAuthPassword"), {{"level", "authNoPriv"}});
    user.level = SecurityLevel::AuthNoPriv;
    user.auth_protocol = resolve_auth_protocol(config.auth_protocol);
  }

  auto session = SnmpSession::open_v3(host, port, std::move(user), timeout);
  if (!session) return fail("创建 SNMPv3 会话失败: " + session.error().message);
  session->limit_time(time_limit);
  if (auto discovered = session->discover(); !discovered) {
    return fail("初始化 SNMPv3 会话失败: " + discovered.error().message);
  }
  return session;
}

Result<ScalarMap> get_scalars(SnmpSession& session, const std::vector<Oid>& oids) {
  for (const auto& oid : oids) {
    if (auto valid = ber::validate_oid(oid); !valid) return fail("OID 无效: " + valid.error().message);
  }
  auto reply = session.get(oids);
  if (!reply) return std::unexpected(reply.error());
  ScalarMap values;
  for (const auto& binding : reply->bindings) {
    values.insert_or_assign(oid_key(binding.oid), OwnedValue::from_value(binding.value));
  }
  return values;
}

Result<ColumnMap> walk_table(SnmpSession& session, const Oid& column, std::size_t row_bound) {
  if (auto valid = ber::validate_oid(column); !valid) return fail("OID 无效: " + valid.error().message);
  const std::string prefix = oid_key(column) + ".";
  ColumnMap rows;
  Oid current = column;
  // Each step asks for an OID strictly greater than the last, so no row is read twice and the walk ends.
  for (std::size_t count = 0; count < row_bound; ++count) {
    auto reply = session.get_next(current);
    if (!reply) return std::unexpected(reply.error());
    if (reply->error_status != 0 || reply->bindings.empty()) break;
    const VarBind& binding = reply->bindings.front();
    const auto type = binding.value.type;
    if (type == ber::tag::kEndOfMibView || type == ber::tag::kNoSuchObject || type == ber::tag::kNoSuchInstance) break;
    if (!std::lexicographical_compare(current.begin(), current.end(), binding.oid.begin(), binding.oid.end())) break;
    std::string name = oid_key(binding.oid);
    if (!name.starts_with(prefix)) break;
    rows.insert_or_assign(name.substr(prefix.size()), OwnedValue::from_value(binding.value));
    current = binding.oid;
  }
  return rows;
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

Result<std::vector<SnmpInterfaceInfo>> collect_interfaces(SnmpSession& session, bool with_addresses) {
  auto descriptions = walk_table(session, kIfDescr, kInterfaceRowBound);
  if (!descriptions) return std::unexpected(descriptions.error());
  auto admin = walk_table(session, kIfAdminStatus, kInterfaceRowBound);
  if (!admin) return std::unexpected(admin.error());
  auto oper = walk_table(session, kIfOperStatus, kInterfaceRowBound);
  if (!oper) return std::unexpected(oper.error());

  ColumnMap in_octets = walk_or_empty(session, kIfInOctets, kInterfaceRowBound);
  in_octets = merge_prefer(std::move(in_octets), walk_or_empty(session, kIfHcInOctets, kInterfaceRowBound));
  ColumnMap out_octets = walk_or_empty(session, kIfOutOctets, kInterfaceRowBound);
  out_octets = merge_prefer(std::move(out_octets), walk_or_empty(session, kIfHcOutOctets, kInterfaceRowBound));
  const ColumnMap in_errors = walk_or_empty(session, kIfInErrors, kInterfaceRowBound);
  const ColumnMap out_errors = walk_or_empty(session, kIfOutErrors, kInterfaceRowBound);

  std::unordered_map<std::string, std::vector<SnmpInterfaceAddress>> addresses;
  if (with_addresses) {
    if (auto if_indexes = walk_table(session, kIpAdEntIfIndex, kInterfaceRowBound)) {
      const ColumnMap masks = walk_or_empty(session, kIpAdEntNetMask, kInterfaceRowBound);
      for (const auto& address : sorted_indexes(*if_indexes)) {
        auto if_index = value_to_u64(if_indexes->at(address));
        if (!if_index) continue;
        const std::string mask = read_row(masks, address, value_to_text).value_or("255.255.255.255");
        auto prefix = netmask_to_prefix_length(mask);
        if (!prefix) continue;
        addresses[std::to_string(*if_index)].push_back(SnmpInterfaceAddress{address, mask, *prefix});
      }
    }
  }

  std::vector<SnmpInterfaceInfo> interfaces;
  for (const auto& index : sorted_indexes(*descriptions)) {
    SnmpInterfaceInfo info;
    info.index = index;
    info.name = value_to_text(descriptions->at(index)).value_or(index);
    info.admin_status = read_row(*admin, index, value_to_status);
    info.oper_status = read_row(*oper, index, value_to_status);
    info.in_octets = read_row(in_octets, index, value_to_u64);
    info.out_octets = read_row(out_octets, index, value_to_u64);
    info.in_errors = read_row(in_errors, index, value_to_u64);
    info.out_errors = read_row(out_errors, index, value_to_u64);
    if (auto found = addresses.find(index); found != addresses.end()) info.ip_addresses = found->second;
    interfaces.push_back(std::move(info));
  }
  return interfaces;
}

Result<SnmpCollectionResponse> collect_snmp(const SnmpConfig& config, std::chrono::seconds time_limit) {
  auto session = create_session(config, time_limit);
  if (!session) return std::unexpected(session.error());

  SnmpCollectionResponse response;
  if (auto system = get_scalars(*session, {kSysDescr, kSysUpTime, kSysName})) {
    response.system.sys_descr = read_row(*system, oid_key(kSysDescr), value_to_text);
    response.system.sys_uptime = read_row(*system, oid_key(kSysUpTime), value_to_text);
    response.system.sys_name = read_row(*system, oid_key(kSysName), value_to_text);
  } else {
    response.errors.push_back("系统信息采集失败: " + system.error().message);
  }

  if (auto interfaces = collect_interfaces(*session, true)) {
    response.interfaces = std::move(*interfaces);
  } else {
    response.errors.push_back("接口信息采集失败: " + interfaces.error().message);
  }

  if (auto cpu = collect_cpu(*session)) {
    response.cpu = std::move(*cpu);
  } else {
    response.errors.push_back("CPU 信息采集失败: " + cpu.error().message);
  }

  if (auto memory = collect_memory(*session)) {
    response.memory = std::move(*memory);
  } else {
    response.errors.push_back("内存信息采集失败: " + memory.error().message);
  }

  response.success = response.system.sys_descr || response.system.sys_name || response.system.sys_uptime ||
                     !response.interfaces.empty();
  response.timestamp = collection_time();
  response.host = config.host;
  return response;
}

Result<SnmpInterfaceCollectionResponse> collect_snmp_interfaces(const SnmpConfig& config,
                                                                std::chrono::seconds time_limit) {
  auto session = create_session(config, time_limit);
  if (!session) return std::unexpected(session.error());

  SnmpInterfaceCollectionResponse response;
  if (auto interfaces = collect_interfaces(*session, false)) {
    response.interfaces = std::move(*interfaces);
  } else {
    response.errors.push_back("接口信息采集失败: " + interfaces.error().message);
  }
  response.success = !response.interfaces.empty();
  response.timestamp = collection_time();
  response.host = config.host;
  return response;
}

}  // namespace kalvenor::snmp_collector
