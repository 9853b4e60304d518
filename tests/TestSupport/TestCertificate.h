#pragma once
// A P-256 key and a self-signed certificate (its own authority) made on the
// spot, for the test's TLS servers.

#include <string>

namespace tessaly::test {

struct TestCertificate {
  std::string certificatePem;
  std::string keyPem;

  // `altNames`: the subject alternative names, as OpenSSL writes them
  // ("IP:127.0.0.1,DNS:localhost").
  static TestCertificate make(const std::string& altNames = "IP:127.0.0.1,DNS:localhost");
};

}  // namespace tessaly::test
