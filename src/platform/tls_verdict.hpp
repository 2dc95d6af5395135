#pragma once

#include "platform/error_kinds.hpp"

namespace kalvenor::tls {

// Why OpenSSL refused a peer's certificate (its X509 verify result), where a reason of its own helps: expired, not
// yet valid, self-signed, an unknown issuer, another host's name; nothing for any other verdict.
const ErrorKind* certificate_refusal(long verify_result);

}  // namespace kalvenor::tls
