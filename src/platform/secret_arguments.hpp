// The names of command arguments that carry a secret: a model's API key, a password, a pairing or recovery code, a
// token (a window's device token among them), a community or SNMPv3 pass phrase, a private key. A command reads each
// one as a SecretString (the command table refuses to register one read as plain text), and the objects commands take
// wipe their members of these names as they go.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace kalvenor::secret_arguments {

inline constexpr std::array<std::string_view, 21> kNames = {
    "apiKey",         "password",       "currentPassword", "newPassword", "pairingCode", "recoveryCode",
    "passphrase",     "token",          "accessToken",     "secret",      "community",   "authPassword",
    "privPassword",   "enablePassword", "enable_password", "privateKey",  "private_key", "keyPassphrase",
    "key_passphrase", "passPhrase",     "deviceToken",
};

inline bool is_secret(std::string_view name) { return std::ranges::find(kNames, name) != kNames.end(); }

}  // namespace kalvenor::secret_arguments
