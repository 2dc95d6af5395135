#include "device_credentials/snmp_names.hpp"

#include <string>

#include "platform/text.hpp"

namespace kalvenor::device_credentials {

std::optional<std::string_view> snmp_version_name(std::string_view spelling) {
  const std::string lower = ascii_lower(trim_white_space(spelling));
  std::string_view rest = lower;
  if (rest.starts_with("snmp")) {
    rest.remove_prefix(4);
    if (!rest.empty() && (rest.front() == ' ' || rest.front() == '-' || rest.front() == '_')) rest.remove_prefix(1);
  }
  if (rest.starts_with('v')) rest.remove_prefix(1);
  if (rest == "2c" || rest == "2") return "v2c";
  if (rest == "3") return "v3";
  return std::nullopt;
}

std::optional<std::string_view> snmp_security_level_name(std::string_view spelling) {
  const std::string lower = ascii_lower(trim_white_space(spelling));
  // Nothing given means the default; blanks given are no level at all.
  if (spelling.empty() || lower == "authnopriv") return "authNoPriv";
  if (lower == "noauthnopriv") return "noAuthNoPriv";
  if (lower == "authpriv") return "authPriv";
  return std::nullopt;
}

}  // namespace kalvenor::device_credentials
