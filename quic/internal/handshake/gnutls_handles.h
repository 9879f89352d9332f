// Owning handles for GnuTLS objects: each handle releases its object with the
// matching GnuTLS function when it goes out of scope.
#pragma once

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <memory>
#include <type_traits>

namespace quic::handshake {

template <auto F>
struct Deleter {
  template <class P>
  void operator()(P* p) const noexcept {
    F(p);
  }
};

template <class H, auto F>
using Handle = std::unique_ptr<std::remove_pointer_t<H>, Deleter<F>>;

using Session = Handle<gnutls_session_t, gnutls_deinit>;
using AEADCipher = Handle<gnutls_aead_cipher_hd_t, gnutls_aead_cipher_deinit>;
using Cipher = Handle<gnutls_cipher_hd_t, gnutls_cipher_deinit>;
using CertificateCredentials = Handle<gnutls_certificate_credentials_t, gnutls_certificate_free_credentials>;
using X509Certificate = Handle<gnutls_x509_crt_t, gnutls_x509_crt_deinit>;
using X509PrivateKey = Handle<gnutls_x509_privkey_t, gnutls_x509_privkey_deinit>;
using PrivateKey = Handle<gnutls_privkey_t, gnutls_privkey_deinit>;
using AntiReplay = Handle<gnutls_anti_replay_t, gnutls_anti_replay_deinit>;
using Priority = Handle<gnutls_priority_t, gnutls_priority_deinit>;

// Memory that GnuTLS allocated for a datum (gnutls_free on release).
class OwnedDatum {
 public:
  OwnedDatum() = default;
  OwnedDatum(const OwnedDatum&) = delete;
  OwnedDatum& operator=(const OwnedDatum&) = delete;
  ~OwnedDatum() { gnutls_free(d_.data); }

  gnutls_datum_t* get() { return &d_; }
  const unsigned char* data() const { return d_.data; }
  size_t size() const { return d_.size; }

 private:
  gnutls_datum_t d_{nullptr, 0};
};

}  // namespace quic::handshake
