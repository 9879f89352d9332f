// Certificates made in memory for handshake tests: a self-signed
// certificate (its own trust anchor) for a set of host names and IP
// addresses, over one ECDSA P-256 key made once per process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quic/internal/handshake/tls_config.h"

namespace quic::testing {

struct TestCertificate {
  handshake::Certificate Cert;
  // Trusts exactly this certificate.
  std::shared_ptr<const handshake::CertPool> Pool;
  std::string CertPEM;
};

// A new self-signed certificate for `names` (DNS names, or IP addresses in
// text form). Stops the test process on failure.
TestCertificate MakeSelfSignedCert(const std::vector<std::string>& names);

// The shared certificate for "localhost" and 127.0.0.1, made once.
const TestCertificate& LocalhostCert();

}  // namespace quic::testing
