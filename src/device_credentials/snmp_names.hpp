// How a device's SNMP settings are spelled. The interface writes "v2c" and "v3"; imported inventories, vendors'
// documents and users write "SNMPv2c", "2c", "V3" or " v3 ". One reader per setting, used wherever the
// core reads one (the collector's session, the secrets it asks the vault for, the identity a stored secret is
// bound to), so no place can take a spelling for another version than the rest do.
#pragma once

#include <optional>
#include <string_view>

namespace kalvenor::device_credentials {

// "v2c" or "v3" for a spelling of that version: any letter case and white space around, with or without a
// leading "snmp" (then optionally a blank, "-" or "_") and a "v"; "2" stands for v2c. None for anything else,
// SNMPv1 and the empty text included.
std::optional<std::string_view> snmp_version_name(std::string_view spelling);

// "noAuthNoPriv", "authNoPriv" or "authPriv" for one of these names in any letter case with white space around;
// an empty or blank level is "authNoPriv". None for anything else.
std::optional<std::string_view> snmp_security_level_name(std::string_view spelling);

}  // namespace kalvenor::device_credentials
