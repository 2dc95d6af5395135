// JSON form of the request and response records.
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "platform/named_fields.hpp"
#include "snmp_collector/snmp_collector.hpp"

namespace kalvenor::snmp_collector {

namespace {

constexpr std::array<const char*, 12> kConfigKeys = {
    "version",      "host",        "port",          "timeout",     "retries",      "community",
    "username",     "securityLevel", "authProtocol", "authPassword", "privProtocol", "privPassword"};

using ConfigFields = NamedFields<kConfigKeys.size()>;
[[noreturn]] void reject(std::string message) { ConfigFields::refuse(std::move(message)); }

std::optional<std::uint64_t> optional_unsigned(const json* value, const char* key, std::uint64_t max) {
  if (!value || value->is_null()) return std::nullopt;
  if (value->is_number_unsigned() && value->get<std::uint64_t>() <= max) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0 &&
      static_cast<std::uint64_t>(value->get<std::int64_t>()) <= max) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  if (value->is_number_integer() || value->is_number_unsigned()) {
    reject(fmt::format("invalid value: {}, expected an integer from 0 to {} for `{}`", value->dump(), max, key));
  }
  reject(fmt::format("invalid type: {}, expected an integer for `{}`", value->type_name(), key));
}

}  // namespace

void to_json(json& j, const SnmpConfig& c) {
  j = json::object();
  j["version"] = c.version;
  j["host"] = c.host;
  j["port"] = c.port;
  j["timeout"] = c.timeout;
  j["retries"] = c.retries;
  j["community"] = c.community;
  j["username"] = c.username;
  j["securityLevel"] = c.security_level;
  j["authProtocol"] = c.auth_protocol;
  j["authPassword"] = c.auth_password;
  j["privProtocol"] = c.priv_protocol;
  j["privPassword"] = c.priv_password;
}

void from_json(const json& j, SnmpConfig& c) {
  const ConfigFields values(j, kConfigKeys, "an SNMP configuration object",
                           fmt::format("an array of {} values", kConfigKeys.size()));
  SnmpConfig out;
  out.version = values.text(0);
  out.host = values.text(1);
  if (auto port = optional_unsigned(values[2], "port", 65535)) out.port = static_cast<std::uint16_t>(*port);
  out.timeout = optional_unsigned(values[3], "timeout", std::numeric_limits<std::uint64_t>::max());
  if (auto retries = optional_unsigned(values[4], "retries", 255)) out.retries = static_cast<std::uint8_t>(*retries);
  out.community = values.optional_text(5);
  out.username = values.optional_text(6);
  out.security_level = values.optional_text(7);
  out.auth_protocol = values.optional_text(8);
  out.auth_password = values.optional_text(9);
  out.priv_protocol = values.optional_text(10);
  out.priv_password = values.optional_text(11);
  c = std::move(out);
}

void to_json(json& j, const SnmpSystemInfo& info) {
  j = json::object();
  j["sysDescr"] = info.sys_descr;
  j["sysName"] = info.sys_name;
  j["sysUptime"] = info.sys_uptime;
}

void to_json(json& j, const SnmpInterfaceAddress& address) {
  j = json::object();
  j["address"] = address.address;
  j["netmask"] = address.netmask;
  j["prefixLength"] = address.prefix_length;
}

void to_json(json& j, const SnmpInterfaceInfo& info) {
  j = json::object();
  j["index"] = info.index;
  j["name"] = info.name;
  j["adminStatus"] = info.admin_status;
  j["operStatus"] = info.oper_status;
  j["inOctets"] = info.in_octets;
  j["outOctets"] = info.out_octets;
  j["inErrors"] = info.in_errors;
  j["outErrors"] = info.out_errors;
  j["ipAddresses"] = info.ip_addresses;
}

void to_json(json& j, const SnmpCpuInfo& info) {
  j = json::object();
  j["current"] = info.current;
  j["samples"] = info.samples;
}

void to_json(json& j, const SnmpMemoryInfo& info) {
  j = json::object();
  j["total"] = info.total;
  j["used"] = info.used;
  j["free"] = info.free;
  j["usage"] = std::isfinite(info.usage) ? json(info.usage) : json(nullptr);
  j["description"] = info.description;
}

void to_json(json& j, const SnmpCollectionResponse& response) {
  j = json::object();
  j["host"] = response.host;
  j["success"] = response.success;
  j["timestamp"] = response.timestamp;
  j["system"] = response.system;
  j["interfaces"] = response.interfaces;
  j["cpu"] = response.cpu;
  j["memory"] = response.memory;
  j["errors"] = response.errors;
}

void to_json(json& j, const SnmpInterfaceCollectionResponse& response) {
  j = json::object();
  j["host"] = response.host;
  j["success"] = response.success;
  j["timestamp"] = response.timestamp;
  j["interfaces"] = response.interfaces;
  j["errors"] = response.errors;
}

}  // namespace kalvenor::snmp_collector
