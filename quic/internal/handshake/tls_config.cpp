/*
 * Wraps GnuTLS credentials in shared handles for certificates and trust anchors, and builds the
 * state that a server's connections share. Loading functions turn negative GnuTLS codes into
 * errors. The ticket key and the anti-replay object are created lazily under the state's mutex,
 * and the pointers handed out belong to the state, so they must not outlive it.
 */
#include "quic/internal/handshake/tls_config.h"

#include "quic/internal/handshake/anti_replay.h"
#include "quic/internal/handshake/session_ticket_store.h"

namespace quic::handshake {

namespace {

using credsPtr = std::shared_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>>;

// The shared_ptr frees the credentials with GnuTLS's own function, so early returns in the callers
// release them too.
utils::Result<credsPtr> newCredentials() {
  gnutls_certificate_credentials_t c = nullptr;
  const int rc = gnutls_certificate_allocate_credentials(&c);
  if (rc < 0) return utils::Failure(utils::Errorf("tls: allocating credentials: %s", gnutls_strerror(rc)));
  return credsPtr(c, gnutls_certificate_free_credentials);
}

// Makes no copy: the datum points into s, whose memory must stay valid while GnuTLS reads it.
gnutls_datum_t datum(std::string_view s) {
  return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
                        static_cast<unsigned int>(s.size())};
}

}  // namespace

utils::Result<Certificate> Certificate::FromPEM(std::string_view certChainPEM, std::string_view keyPEM) {
  auto creds = newCredentials();
  if (!creds) return utils::Failure(creds.error());
  gnutls_datum_t cert = datum(certChainPEM);
  gnutls_datum_t key = datum(keyPEM);
  const int rc = gnutls_certificate_set_x509_key_mem2(creds->get(), &cert, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
  if (rc < 0) return utils::Failure(utils::Errorf("tls: loading the certificate and key: %s", gnutls_strerror(rc)));
  Certificate c;
  c.creds_ = std::move(*creds);
  return c;
}

utils::Result<Certificate> Certificate::FromX509(std::span<const gnutls_x509_crt_t> chain, gnutls_x509_privkey_t key) {
  if (chain.empty()) return utils::Failure(utils::NewError("tls: empty certificate chain"));
  auto creds = newCredentials();
  if (!creds) return utils::Failure(creds.error());
  const int rc = gnutls_certificate_set_x509_key(creds->get(), const_cast<gnutls_x509_crt_t*>(chain.data()),
                                                 static_cast<int>(chain.size()), key);
  if (rc < 0) return utils::Failure(utils::Errorf("tls: loading the certificate and key: %s", gnutls_strerror(rc)));
  Certificate c;
  c.creds_ = std::move(*creds);
  return c;
}

// A constructor cannot return the error, so a failed allocation leaves creds_ null, and
// AppendCertsFromPEM and AddCert report it.
CertPool::CertPool() {
  auto creds = newCredentials();
  if (creds) creds_ = std::move(*creds);
}

utils::Error CertPool::AppendCertsFromPEM(std::string_view pem) {
  if (!creds_) return utils::NewError("tls: no credentials");
  gnutls_datum_t d = datum(pem);
  const int rc = gnutls_certificate_set_x509_trust_mem(creds_.get(), &d, GNUTLS_X509_FMT_PEM);
  if (rc < 0) return utils::Errorf("tls: reading trust anchors: %s", gnutls_strerror(rc));
  // The call returns the number of certificates it processed, so zero is no GnuTLS error and needs
  // its own check.
  if (rc == 0) return utils::NewError("tls: no certificate found in the PEM data");
  return {};
}

utils::Error CertPool::AddCert(gnutls_x509_crt_t cert) {
  if (!creds_) return utils::NewError("tls: no credentials");
  const int rc = gnutls_certificate_set_x509_trust(creds_.get(), &cert, 1);
  if (rc < 0) return utils::Errorf("tls: adding a trust anchor: %s", gnutls_strerror(rc));
  return {};
}

// Defined here because the header only forward-declares antiReplay and sessionTicketStore, and the
// unique_ptr members need the complete types.
tlsServerState::tlsServerState()
    : seen(std::make_unique<antiReplay>(maxAntiReplayEntries)),
      tickets(std::make_unique<sessionTicketStore>(maxSessionTicketEntries)) {}

tlsServerState::~tlsServerState() {
  if (key.data != nullptr) {
    // Wipes the key before its memory goes back to the heap; unlike a plain memset, this call is
    // not optimised away.
    gnutls_memset(key.data, 0, key.size);
    gnutls_free(key.data);
  }
}

const gnutls_datum_t* tlsServerState::ticketKey() {
  std::lock_guard<std::mutex> lock(mu);
  if (!keyTried) {
    // Set before the attempt, so a failure is remembered: later calls return nullptr without
    // trying again.
    keyTried = true;
    if (gnutls_session_ticket_key_generate(&key) < 0) key = gnutls_datum_t{nullptr, 0};
  }
  return key.data != nullptr ? &key : nullptr;
}

gnutls_anti_replay_t tlsServerState::antiReplayObject(monotime::Duration window, gnutls_db_add_func add) {
  std::lock_guard<std::mutex> lock(mu);
  // The window and add function count only in the call that creates the object. Unlike the ticket
  // key, a failed init is tried again on the next call.
  if (!anti) {
    gnutls_anti_replay_t a = nullptr;
    if (gnutls_anti_replay_init(&a) < 0) return nullptr;
    anti.reset(a);
    gnutls_anti_replay_set_add_function(a, add);
    gnutls_anti_replay_set_ptr(a, this);
    if (window.count() > 0) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(window).count();
      // A positive window below a millisecond would truncate to 0, so it is raised: 500 µs becomes
      // 1 ms.
      gnutls_anti_replay_set_window(a, static_cast<unsigned>(std::max<int64_t>(1, ms)));
    }
  }
  return anti.get();
}

}  // namespace quic::handshake
