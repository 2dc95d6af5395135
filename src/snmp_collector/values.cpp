// Received values turned into owned values, and their readings as numbers, texts and interface states.
#include <fmt/format.h>

#include "platform/error_kinds.hpp"
#include "snmp_collector/snmp_collector.hpp"
#include "platform/text.hpp"

namespace kalvenor::snmp_collector {

namespace {

std::string hex_bytes(std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02X}", b);
  }
  return out;
}

std::optional<std::uint64_t> parse_unsigned_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// "SHA-256", "sha_256" and "sha256" name one protocol; letter case and separators are spelling.
std::string protocol_spelling(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '-' || c == '_' || c == ' ') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

}  // namespace

OwnedValue OwnedValue::from_value(const SnmpValue& value) {
  switch (value.type) {
    case ber::tag::kInteger:
      return of_integer(value.integer);
    case ber::tag::kCounter32:
    case ber::tag::kGauge32:
    case ber::tag::kTimeTicks:
    case ber::tag::kCounter64:
      return of_unsigned(value.number);
    case ber::tag::kOctetString:
      return of_text(trim_white_space(value.bytes));
    case ber::tag::kIpAddress:
      if (value.bytes.size() == 4) {
        const auto* b = reinterpret_cast<const unsigned char*>(value.bytes.data());
        return of_text(fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]));
      }
      return of_text("IpAddress: " + hex_bytes(value.bytes));
    case ber::tag::kObjectId:
      return of_object_id(oid_key(value.oid));
    case ber::tag::kNull:
    case ber::tag::kNoSuchObject:
    case ber::tag::kNoSuchInstance:
    case ber::tag::kEndOfMibView:
      return absent();
    case ber::tag::kBoolean:
      return of_text(value.bytes.find_first_not_of('\0') == std::string::npos ? "false" : "true");
    case ber::tag::kOpaque:
      return of_text("Opaque: " + hex_bytes(value.bytes));
    default:
      return of_text(fmt::format("[type 0x{:02X}] {}", value.type, hex_bytes(value.bytes)));
  }
}

std::optional<std::uint64_t> value_to_u64(const OwnedValue& value) {
  switch (value.kind) {
    case OwnedValue::Kind::Integer:
      if (value.integer < 0) return std::nullopt;
      return static_cast<std::uint64_t>(value.integer);
    case OwnedValue::Kind::Unsigned:
      return value.number;
    case OwnedValue::Kind::Text:
    case OwnedValue::Kind::ObjectId:
      return parse_unsigned_text(value.text);
    case OwnedValue::Kind::Absent:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<double> value_to_f64(const OwnedValue& value) {
  auto number = value_to_u64(value);
  if (!number) return std::nullopt;
  return static_cast<double>(*number);
}

std::optional<std::string> value_to_text(const OwnedValue& value) {
  switch (value.kind) {
    case OwnedValue::Kind::Integer:
      return std::to_string(value.integer);
    case OwnedValue::Kind::Unsigned:
      return std::to_string(value.number);
    case OwnedValue::Kind::Text:
    case OwnedValue::Kind::ObjectId:
      if (value.text.empty()) return std::nullopt;
      return value.text;
    case OwnedValue::Kind::Absent:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> value_to_status(const OwnedValue& value) {
  auto number = value_to_u64(value);
  if (!number) return std::nullopt;
  switch (*number) {
    case 1:
      return "up";
    case 2:
      return "down";
    case 3:
      return "testing";
    case 4:
      return "unknown";
    case 5:
      return "dormant";
    case 6:
      return "notPresent";
    case 7:
      return "lowerLayerDown";
    default:
      return std::to_string(*number);
  }
}

std::string oid_key(const Oid& oid) {
  std::string out;
  for (std::size_t i = 0; i < oid.size(); ++i) {
    if (i > 0) out += '.';
    out += std::to_string(oid[i]);
  }
  return out;
}

ColumnMap merge_prefer(ColumnMap base, const ColumnMap& preferred) {
  for (const auto& [index, value] : preferred) base.insert_or_assign(index, value);
  return base;
}

std::optional<std::uint32_t> netmask_to_prefix_length(const std::string& mask) {
  std::uint32_t bits = 0;
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = mask.find('.', start);
    const std::string_view part =
        std::string_view(mask).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    auto octet = part.empty() || part.front() == '+' ? std::nullopt : parse_unsigned_text(part);
    if (!octet || *octet > 255) return std::nullopt;
    if (++parts > 4) return std::nullopt;
    bits = (bits << 8) | static_cast<std::uint32_t>(*octet);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts != 4) return std::nullopt;
  // Ones followed only by zeros: the inverted mask plus one is a power of two (or zero for /0 wrap).
  const std::uint32_t inverted = ~bits;
  if ((inverted & (inverted + 1)) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(__builtin_popcount(bits));
}

Result<usm::AuthProtocol> resolve_auth_protocol(const std::optional<std::string>& name) {
  if (!name) return usm::AuthProtocol::Sha1;
  if (trim_white_space(*name).empty()) return fail(error_kind("snmpBlankSetting"), {{"field", "authProtocol"}});
  const std::string spelling = protocol_spelling(*name);
  if (spelling == "sha1" || spelling == "sha") return usm::AuthProtocol::Sha1;
  if (spelling == "md5") return usm::AuthProtocol::Md5;
  if (spelling == "sha224") return usm::AuthProtocol::Sha224;
  if (spelling == "sha256") return usm::AuthProtocol::Sha256;
  if (spelling == "sha384") return usm::AuthProtocol::Sha384;
  if (spelling == "sha512") return usm::AuthProtocol::Sha512;
  return fail(error_kind("snmpUnknownAuthProtocol"), {{"name", *name}});
}

Result<usm::PrivProtocol> resolve_priv_protocol(const std::optional<std::string>& name) {
  if (!name) return usm::PrivProtocol::Aes128;
  if (trim_white_space(*name).empty()) return fail(error_kind("snmpBlankSetting"), {{"field", "privProtocol"}});
  const std::string spelling = protocol_spelling(*name);
  if (spelling == "aes128" || spelling == "aes") return usm::PrivProtocol::Aes128;
  if (spelling == "des") return usm::PrivProtocol::Des;
  if (spelling == "aes192") return usm::PrivProtocol::Aes192;
  if (spelling == "aes256") return usm::PrivProtocol::Aes256;
  return fail(error_kind("snmpUnknownPrivProtocol"), {{"name", *name}});
}

}  // namespace kalvenor::snmp_collector
