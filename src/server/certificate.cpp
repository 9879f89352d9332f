/*
 * Makes a self-signed RSA certificate for a list of hosts and writes files so that a reader never
 * meets a half-written one. A comma-separated text is split into hosts, each of which becomes a
 * subject alternative name, and the result holds both the loaded key pair and the certificate as
 * PEM text. The private key is not part of that text. Failures come back as error values that name
 * the step or the file operation.
 */
#include "src/server/certificate.h"

#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quic/internal/handshake/gnutls_handles.h"
#include "quic/internal/utils/net_addr.h"

namespace server {

namespace {

using quic::utils::Error;
using quic::utils::Errorf;

constexpr unsigned kRSABits = 2048;
// 365 days, counted from the given time and not from the backdated start.
constexpr auto kValidity = std::chrono::hours(24 * 365);

Error gnutlsError(const char* step, int rc) { return Errorf("%s: %s", step, gnutls_strerror(rc)); }

// Returns a view into the caller's text, so it is good only as long as that text. Strips spaces
// and tabs, not line breaks.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Empty entries are dropped: "a, ,b," gives "a" and "b", and an empty text gives an empty list.
std::vector<std::string> splitHosts(std::string_view hosts) {
  std::vector<std::string> out;
  for (;;) {
    const size_t comma = hosts.find(',');
    std::string_view entry = trim(hosts.substr(0, comma));
    if (!entry.empty()) out.emplace_back(entry);
    // Must come before the removal below: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (comma == std::string_view::npos) return out;
    hosts.remove_prefix(comma + 1);
  }
}

quic::utils::Result<selfSignedCert> makeSelfSignedCert(const std::vector<std::string>& hosts,
                                                       std::chrono::system_clock::time_point now) {
  using quic::utils::Failure;
  gnutls_x509_privkey_t rawKey = nullptr;
  if (int rc = gnutls_x509_privkey_init(&rawKey); rc < 0) return Failure(gnutlsError("generating the key", rc));
  const quic::handshake::X509PrivateKey key(rawKey);
  if (int rc = gnutls_x509_privkey_generate(rawKey, GNUTLS_PK_RSA, kRSABits, 0); rc < 0) {
    return Failure(gnutlsError("generating the key", rc));
  }

  gnutls_x509_crt_t raw = nullptr;
  if (int rc = gnutls_x509_crt_init(&raw); rc < 0) return Failure(gnutlsError("creating the certificate", rc));
  const quic::handshake::X509Certificate crt(raw);
  // Starting an hour early lets a peer whose clock is up to an hour behind accept the certificate
  // at once.
  const time_t start = std::chrono::system_clock::to_time_t(now - std::chrono::hours(1));
  const time_t end = std::chrono::system_clock::to_time_t(now + kValidity);
  const unsigned char serial[] = {1};
  // GnuTLS reports failure as a negative code. Each call below is guarded by err, so the first
  // failure skips the rest and is the one returned.
  auto step = [](const char* what, int rc) -> Error { return rc < 0 ? gnutlsError(what, rc) : Error(); };
  Error err;
  // The alternative names and usages set below are extensions, which need X.509 version 3.
  if (!err) err = step("setting the version", gnutls_x509_crt_set_version(raw, 3));
  if (!err) err = step("setting the serial number", gnutls_x509_crt_set_serial(raw, serial, sizeof(serial)));
  if (!err) err = step("setting the validity", gnutls_x509_crt_set_activation_time(raw, start));
  if (!err) err = step("setting the validity", gnutls_x509_crt_set_expiration_time(raw, end));
  // The first host doubles as the common name. With no hosts, the certificate has neither a
  // subject nor alternative names.
  if (!err && !hosts.empty()) {
    const std::string& cn = hosts.front();
    err = step("setting the subject",
               gnutls_x509_crt_set_dn_by_oid(raw, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                             static_cast<unsigned>(cn.size())));
  }
  for (const std::string& h : hosts) {
    if (err) break;
    // An address is stored as raw bytes, 4 for IPv4, because TLS clients match an IP address
    // against entries of that type and not against DNS names.
    if (auto ip = quic::utils::IPAddr::Parse(h); ip && ip->Zone().empty()) {
      const auto b = ip->Bytes();
      err = step("adding an IP address", gnutls_x509_crt_set_subject_alt_name(
                                             raw, GNUTLS_SAN_IPADDRESS, b.data(), static_cast<unsigned>(b.size()),
                                             GNUTLS_FSAN_APPEND));
    } else {
      // Appending keeps the names added by earlier passes.
      err = step("adding a DNS name", gnutls_x509_crt_set_subject_alt_name(raw, GNUTLS_SAN_DNSNAME, h.data(),
                                                                           static_cast<unsigned>(h.size()),
                                                                           GNUTLS_FSAN_APPEND));
    }
  }
  if (!err) err = step("setting the key", gnutls_x509_crt_set_key(raw, rawKey));
  // Marks the certificate as an authority, with -1 for no path length limit, so that clients can
  // load it as their own trust root.
  if (!err) err = step("setting the basic constraints", gnutls_x509_crt_set_basic_constraints(raw, 1, -1));
  if (!err) {
    err = step("setting the key usage",
               gnutls_x509_crt_set_key_usage(raw, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN));
  }
  if (!err) {
    err = step("setting the extended key usage", gnutls_x509_crt_set_key_purpose_oid(raw, GNUTLS_KP_TLS_WWW_SERVER, 0));
  }
  // The certificate is its own issuer. Signing has to follow all the setters, because the
  // signature covers the fields they fill.
  if (!err) err = step("signing the certificate", gnutls_x509_crt_sign2(raw, raw, rawKey, GNUTLS_DIG_SHA256, 0));
  if (err) return Failure(err);

  quic::handshake::OwnedDatum pem;
  if (int rc = gnutls_x509_crt_export2(raw, GNUTLS_X509_FMT_PEM, pem.get()); rc < 0) {
    return Failure(gnutlsError("encoding the certificate", rc));
  }
  const gnutls_x509_crt_t chain[] = {raw};
  auto cert = quic::handshake::Certificate::FromX509(chain, rawKey);
  if (!cert) return Failure(quic::utils::Wrap(cert.error(), "the key pair: " + cert.error().Text()));
  return selfSignedCert{std::move(*cert), std::string(reinterpret_cast<const char*>(pem.data()), pem.size())};
}

// Writes to a temporary file and renames it over path, so path holds either the old contents or
// the complete new ones. Errors name path, not the temporary file.
Error writeFileReplacing(const std::string& path, std::string_view contents) {
  // Kept in the same directory because rename cannot cross file systems; mkstemp fills in the six
  // X characters in place.
  std::string tmp = path + ".XXXXXX";
  const int fd = mkstemp(tmp.data());
  if (fd < 0) return Errorf("open %s: %s", path.c_str(), std::strerror(errno));
  auto fail = [&](const char* op) {
    // Saved first, since close and unlink may overwrite errno.
    const int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Errorf("%s %s: %s", op, path.c_str(), std::strerror(e));
  };
  // A certificate is public: readable by everyone, like a file made with
  // the usual mode 0644.
  if (fchmod(fd, 0644) != 0) return fail("chmod");
  // write may take less than asked: if 1000 of 1500 bytes go out, the next pass sends the
  // remaining 500.
  while (!contents.empty()) {
    const ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    contents.remove_prefix(static_cast<size_t>(n));
  }
  // Does not use fail, which would close the descriptor a second time. A delayed write error can
  // surface here, so the rename waits for this result.
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Errorf("close %s: %s", path.c_str(), std::strerror(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Errorf("rename %s: %s", path.c_str(), std::strerror(e));
  }
  return {};
}

}  // namespace server
