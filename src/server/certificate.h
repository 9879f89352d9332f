// The server's key and certificate: a fresh RSA key and a self-signed
// certificate, made at every start and kept in memory; only the
// certificate is written out, for clients to trust.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "quic/internal/handshake/tls_config.h"
#include "quic/internal/utils/error.h"

namespace server {

// The entries of a comma-separated hosts list: blanks around entries
// dropped, empty entries skipped.
std::vector<std::string> splitHosts(std::string_view hosts);

struct selfSignedCert {
  quic::handshake::Certificate cert;  // with its key, for the TLS configuration
  std::string pem;                    // the certificate alone, one CERTIFICATE block
};

// A 2048-bit RSA key and an X.509 v3 certificate signed with it: serial 1,
// subject and issuer the common name of the first host, valid from an hour
// before `now` to 365 days after, a certificate authority for digital
// signatures and certificate signing, for server authentication, naming
// every host (IP addresses as such, other entries as DNS names). Errors
// name the step that failed.
[[nodiscard]] quic::utils::Result<selfSignedCert> makeSelfSignedCert(const std::vector<std::string>& hosts,
                                                                     std::chrono::system_clock::time_point now);

// Replaces the file at path with contents (written beside it first, then
// renamed over it, so that a reader never sees half a certificate).
[[nodiscard]] quic::utils::Error writeFileReplacing(const std::string& path, std::string_view contents);

}  // namespace server
