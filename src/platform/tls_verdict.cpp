#include "platform/tls_verdict.hpp"

#include <openssl/x509_vfy.h>

namespace kalvenor::tls {

const ErrorKind* certificate_refusal(long verify_result) {
  switch (verify_result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return &error_kind("tls.certificateExpired");
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return &error_kind("tls.certificateNotYetValid");
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return &error_kind("tls.selfSigned");
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return &error_kind("tls.unknownIssuer");
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return &error_kind("tls.hostnameMismatch");
    default:
      return nullptr;
  }
}

}  // namespace kalvenor::tls
