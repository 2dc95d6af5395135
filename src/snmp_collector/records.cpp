// JSON form of the request and response records.
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "snmp_collector/snmp_collector.hpp"

namespace kalvenor::snmp_collector {

namespace {

constexpr std::array<const char*, 12> kConfigKeys = {
    "version",      "host",        "port",          "timeout",     "retries",      "community",
    "username",     "securityLevel", "authProtocol", "authPassword", "privProtocol", "privPassword"};

[[noreturn]] void reject(std::string message) { throw std::invalid_argument(std::move(message)); }

std::string required_text(const json* value, const char* key) {
  if (!value || value->is_null()) reject(fmt::format("missing field `{}`", key));
  if (!value->is_string()) reject(fmt::format("invalid type: {}, expected a string for `{}`", value->type_name(), key));
  return value->get<std::string>();
}

std::optional<std::string> optional_text(const json* value, const char* key) {
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) reject(fmt::format("invalid type: {}, expected a string for `{}`", value->type_name(), key));
  return value->get<std::string>();
}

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
  std::array<const json*, kConfigKeys.size()> values{};
  if (j.is_object()) {
    for (std::size_t i = 0; i < kConfigKeys.size(); ++i) {
      auto it = j.find(kConfigKeys[i]);
      if (it != j.end()) values[i] = &*it;
    }
  } else if (j.is_array()) {
    if (j.size() != kConfigKeys.size()) {
      reject(fmt::format("invalid length {}, expected an array of {} values", j.size(), kConfigKeys.size()));
    }
    for (std::size_t i = 0; i < kConfigKeys.size(); ++i) values[i] = &j[i];
  } else {
    reject(fmt::format("invalid type: {}, expected an SNMP configuration object", j.type_name()));
  }
  SnmpConfig out;
  out.version = required_text(values[0], "version");
  out.host = required_text(values[1], "host");
  if (auto port = optional_unsigned(values[2], "port", 65535)) out.port = static_cast<std::uint16_t>(*port);
  out.timeout = optional_unsigned(values[3], "timeout", std::numeric_limits<std::uint64_t>::max());
  if (auto retries = optional_unsigned(values[4], "retries", 255)) out.retries = static_cast<std::uint8_t>(*retries);
  out.community = optional_text(values[5], "community");
  out.username = optional_text(values[6], "username");
  out.security_level = optional_text(values[7], "securityLevel");
  out.auth_protocol = optional_text(values[8], "authProtocol");
  out.auth_password = optional_text(values[9], "authPassword");
  out.priv_protocol = optional_text(values[10], "privProtocol");
  out.priv_password = optional_text(values[11], "privPassword");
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
