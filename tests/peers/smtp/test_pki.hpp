// A throw-away certificate authority and a server certificate it signs, made in memory for TLS tests.
#pragma once

#include <string>
#include <vector>

namespace kalvenor::test {

struct TestPki {
  std::string ca_cert_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

// `names` become the server certificate's subject alternative names ("DNS:localhost", "IP:127.0.0.1").
TestPki make_test_pki(const std::vector<std::string>& names);

}  // namespace kalvenor::test
