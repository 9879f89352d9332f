// The TLS configuration of the stack's TLS 1.3 engine (GnuTLS).
//
// A TLSConfig is a plain value that servers and clients copy freely; copies
// share one server session-ticket state (ticket key, 0-RTT anti-replay
// window and the stack's ticket data), created on first use, so every
// connection of a server can resume the sessions of every other.
// Certificates, trust anchors and session caches are shared handles.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quic/internal/handshake/client_session_cache.h"
#include "quic/internal/handshake/gnutls_handles.h"
#include "quic/internal/monotime/monotime.h"
#include "quic/internal/utils/error.h"

namespace quic::handshake {

class sessionTicketStore;
class antiReplay;

// A certificate chain (leaf first) with the leaf's private key. Copies
// share the underlying GnuTLS credentials.
class Certificate {
 public:
  // PEM blocks: one or more certificates, and one private key (PKCS#8 or
  // the key's own format).
  [[nodiscard]] static utils::Result<Certificate> FromPEM(std::string_view certChainPEM, std::string_view keyPEM);
  // chain[0] is the leaf; the objects are copied.
  [[nodiscard]] static utils::Result<Certificate> FromX509(std::span<const gnutls_x509_crt_t> chain,
                                                           gnutls_x509_privkey_t key);

  gnutls_certificate_credentials_t credentials() const { return creds_.get(); }

 private:
  std::shared_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>> creds_;
};

// Trust anchors for verifying a server's certificate. Copies share them.
class CertPool {
 public:
  CertPool();
  // Adds every certificate of the PEM text; fails when it holds none.
  [[nodiscard]] utils::Error AppendCertsFromPEM(std::string_view pem);
  [[nodiscard]] utils::Error AddCert(gnutls_x509_crt_t cert);

  gnutls_certificate_credentials_t credentials() const { return creds_.get(); }

 private:
  std::shared_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>> creds_;
};

// Server state shared by all copies of one configuration.
struct tlsServerState {
  tlsServerState();
  ~tlsServerState();
  tlsServerState(const tlsServerState&) = delete;
  tlsServerState& operator=(const tlsServerState&) = delete;

  // The session-ticket encryption key, made on first use; nullptr when it
  // could not be made.
  const gnutls_datum_t* ticketKey();
  // The anti-replay object of 0-RTT, made on first use with the window and
  // the function that records ClientHellos (given this state as its
  // pointer); nullptr when it could not be made.
  gnutls_anti_replay_t antiReplayObject(monotime::Duration window, gnutls_db_add_func add);

  std::mutex mu;
  // Held while a server processes a ClientHello: GnuTLS's anti-replay
  // object is shared by all connections of the configuration.
  std::mutex clientHelloMu;
  gnutls_datum_t key{nullptr, 0};
  bool keyTried = false;
  AntiReplay anti;
  std::unique_ptr<antiReplay> seen;
  std::unique_ptr<sessionTicketStore> tickets;
};

struct TLSConfig {
  // Server: the certificate to present (the first one is used).
  std::vector<Certificate> Certificates;
  // Client: the server's name, checked against its certificate and sent as
  // server name indication (unless it is an IP address).
  std::string ServerName;
  // Client: trust anchors; none means the system's.
  std::shared_ptr<const CertPool> RootCAs;
  // Application protocols (ALPN), in order of preference. QUIC requires a
  // negotiated protocol: a handshake without one fails with
  // no_application_protocol on either side.
  std::vector<std::string> NextProtos;
  // Client: where sessions for resumption and 0-RTT are kept; none means no
  // resumption.
  std::shared_ptr<handshake::ClientSessionCache> ClientSessionCache;
  // Server: issue no session tickets.
  bool SessionTicketsDisabled = false;
  // Server: tickets older than this window (by the client's account) carry
  // no 0-RTT; zero means GnuTLS's default of 10 s.
  monotime::Duration EarlyDataReplayWindow{0};

  // Shared by copies (see the file comment).
  std::shared_ptr<tlsServerState> serverState = std::make_shared<tlsServerState>();
};

}  // namespace quic::handshake
