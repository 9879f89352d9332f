/*
 * Creates X.509 certificates with GnuTLS, each signed by its own key, and bundles the credentials
 * with a pool that trusts them and a PEM copy. Each GnuTLS result passes through check, so a
 * failed step ends the process instead of yielding a half-made certificate.
 */
#include "testing/test_certs.h"

#include <ctime>

#include "quic/internal/utils/check.h"
#include "quic/internal/utils/net_addr.h"
#include "quic/internal/utils/rand.h"

namespace quic::testing {

namespace {

// GnuTLS reports failure as a negative code; zero and positive results pass.
void check(int rc, const char* what) {
  if (rc < 0) utils::Fatalf("test certificate: %s: %s", what, gnutls_strerror(rc));
}

// Key generation dominates the cost of a certificate; one key serves all.
gnutls_x509_privkey_t sharedKey() {
  // A function-local static is initialized once even if threads race to it, and it keeps the key
  // alive for later callers, who only borrow the handle.
  static const handshake::X509PrivateKey key = [] {
    gnutls_x509_privkey_t k = nullptr;
    check(gnutls_x509_privkey_init(&k), "privkey_init");
    check(gnutls_x509_privkey_generate(k, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
          "privkey_generate");
    return handshake::X509PrivateKey(k);
  }();
  return key.get();
}

}  // namespace

TestCertificate MakeSelfSignedCert(const std::vector<std::string>& names) {
  gnutls_x509_crt_t raw = nullptr;
  check(gnutls_x509_crt_init(&raw), "crt_init");
  handshake::X509Certificate crt(raw);
  check(gnutls_x509_crt_set_version(raw, 3), "set_version");
  uint8_t serial[16];
  PLEXORA_CHECK(!utils::SecureRandom(serial), "test certificate: random serial");
  // Clears the top bit because a serial is a signed DER integer and must be positive: 0xff becomes
  // 0x7f.
  serial[0] &= 0x7f;
  check(gnutls_x509_crt_set_serial(raw, serial, sizeof(serial)), "set_serial");
  const std::time_t now = std::time(nullptr);
  // Starting an hour back tolerates clock differences. The certificate expires a day after it is
  // made, which also limits the shared one in a long-running process.
  check(gnutls_x509_crt_set_activation_time(raw, now - 3600), "set_activation_time");
  check(gnutls_x509_crt_set_expiration_time(raw, now + 24 * 3600), "set_expiration_time");
  const std::string cn = names.empty() ? std::string("plexora test") : names.front();
  check(gnutls_x509_crt_set_dn_by_oid(raw, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(), cn.size()), "set_dn");
  for (const std::string& n : names) {
    if (auto ip = utils::IPAddr::Parse(n)) {
      const auto b = ip->Bytes();
      check(gnutls_x509_crt_set_subject_alt_name(raw, GNUTLS_SAN_IPADDRESS, b.data(), b.size(), GNUTLS_FSAN_APPEND),
            "set_san_ip");
    } else {
      check(gnutls_x509_crt_set_subject_alt_name(raw, GNUTLS_SAN_DNSNAME, n.data(), n.size(), GNUTLS_FSAN_APPEND),
            "set_san_dns");
    }
  }
  check(gnutls_x509_crt_set_key(raw, sharedKey()), "set_key");
  // Marks the certificate as a CA with no path length limit (-1), in line with the certificate
  // signing usage below, so that it can act as its own issuer.
  check(gnutls_x509_crt_set_basic_constraints(raw, 1, -1), "set_basic_constraints");
  check(gnutls_x509_crt_set_key_usage(raw, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN), "set_key_usage");
  // Signing comes last because the signature covers all fields set above. Passing raw as both
  // subject and issuer makes it self-signed.
  check(gnutls_x509_crt_sign2(raw, raw, sharedKey(), GNUTLS_DIG_SHA256, 0), "sign");

  TestCertificate out{handshake::Certificate(), nullptr, {}};
  const gnutls_x509_crt_t chain[] = {raw};
  auto cert = handshake::Certificate::FromX509(chain, sharedKey());
  PLEXORA_CHECK(cert.has_value(), "test certificate: credentials");
  out.Cert = *cert;
  auto pool = std::make_shared<handshake::CertPool>();
  // AddCert returns an error, so the negation checks for success.
  PLEXORA_CHECK(!pool->AddCert(raw), "test certificate: trust anchor");
  out.Pool = std::move(pool);
  handshake::OwnedDatum pem;
  check(gnutls_x509_crt_export2(raw, GNUTLS_X509_FMT_PEM, pem.get()), "export");
  out.CertPEM.assign(reinterpret_cast<const char*>(pem.data()), pem.size());
  return out;
}

const TestCertificate& LocalhostCert() {
  static const TestCertificate c = MakeSelfSignedCert({"localhost", "127.0.0.1"});
  return c;
}

}  // namespace quic::testing
