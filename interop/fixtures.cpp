/*
 * Supports interoperability tests with per-connection event traces, certificate files for a peer
 * program, bounded stream writes and predictable bodies. Each new connection gets a trace backed
 * by its own recorder, which the collection also keeps, so tests can inspect the events after the
 * connection is gone. The key update check then reads such a recorder in event order.
 */
#include "interop/fixtures.h"

#include <gnutls/x509.h>

#include <chrono>
#include <optional>

#include "quic/internal/handshake/gnutls_handles.h"
#include "quic/internal/utils/check.h"

namespace quic::interop {

namespace {

using namespace std::chrono_literals;

class recorderTrace final : public qlogwriter::Trace {
 public:
  explicit recorderTrace(std::shared_ptr<testing::EventRecorder> rec) : rec_(std::move(rec)) {}
  // Every producer of a connection shares one recorder, so their events end up in a single
  // sequence.
  std::shared_ptr<qlogwriter::Recorder> AddProducer() override { return rec_; }
  bool SupportsSchemas(std::string_view) const override { return true; }

 private:
  std::shared_ptr<testing::EventRecorder> rec_;
};

}  // namespace

utils::Context Within(monotime::Duration d) { return utils::WithTimeout(utils::Context::Background(), d).Ctx; }

std::shared_ptr<qlogwriter::Trace> ConnTraces::Add(const protocol::ConnectionID&) {
  auto rec = std::make_shared<testing::EventRecorder>();
  std::lock_guard lock(mu_);
  // Stores a copy of the pointer before the local one is moved into the trace; both then refer to
  // the same recorder.
  recorders_.push_back(rec);
  return std::make_shared<recorderTrace>(std::move(rec));
}

size_t ConnTraces::Size() const {
  std::lock_guard lock(mu_);
  return recorders_.size();
}

const testing::EventRecorder& ConnTraces::At(size_t i) const {
  std::lock_guard lock(mu_);
  PLEXORA_CHECK(i < recorders_.size(), "interop: no such connection trace");
  // The reference stays valid when later connections grow the vector, since only the pointers
  // move. The lock covers the lookup, not later reads of the recorder.
  return *recorders_[i];
}

bool PeerFollowedOurKeyUpdate(const testing::EventRecorder& rec) {
  // Once our update is in place, a packet that opens with the new phase's
  // bit is of the new phase: the keys of the phase two back are gone.
  std::optional<protocol::KeyPhaseBit> want;
  for (const qlogwriter::Event* ev : rec.Events<qlogwriter::Event>()) {
    if (const auto* ku = dynamic_cast<const qlog::KeyUpdated*>(ev)) {
      // Only the first local update sets the wanted bit; packets seen earlier cannot match,
      // because want is still empty.
      if (!want && ku->Trigger == qlog::KeyUpdateLocal) want = protocol::Bit(ku->KeyPhase);
    } else if (const auto* pr = dynamic_cast<const qlog::PacketReceived*>(ev)) {
      if (want && pr->Header.KeyPhaseBit == *want) return true;
    }
  }
  return false;
}

PEMFiles WriteCertificate(const TempDir& dir, const testing::TestCertificate& cert) {
  // The key is the one inside the credentials: GnuTLS hands out a copy.
  gnutls_x509_privkey_t raw = nullptr;
  const int rc = gnutls_certificate_get_x509_key(cert.Cert.credentials(), 0, &raw);
  if (rc < 0) utils::Fatalf("interop: certificate key: %s", gnutls_strerror(rc));
  const handshake::X509PrivateKey key(raw);
  handshake::OwnedDatum pem;
  const int erc = gnutls_x509_privkey_export2_pkcs8(raw, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, pem.get());
  if (erc < 0) utils::Fatalf("interop: exporting the key: %s", gnutls_strerror(erc));
  PEMFiles files;
  files.CertPath = dir.WriteFile("cert.pem", cert.CertPEM);
  files.KeyPath =
      dir.WriteFile("key.pem", std::string_view(reinterpret_cast<const char*>(pem.data()), pem.size()));
  return files;
}

const testing::TestCertificate& LoopbackCert() {
  // One shared instance matters: a client trusting this pool must meet the same certificate that
  // WriteCertificate hands to the server.
  static const testing::TestCertificate c = testing::MakeSelfSignedCert({"localhost", "127.0.0.1", "::1"});
  return c;
}

utils::Error WriteAll(Stream& s, std::span<const uint8_t> data, bool fin) {
  (void)s.SetWriteDeadline(std::chrono::system_clock::now() + 10s);
  const IOResult r = s.Write(data);
  if (r.Err) return r.Err;
  // A short write without an error becomes one here, so the stream is closed only after all bytes
  // were accepted.
  if (r.N != data.size()) return utils::Errorf("wrote %zu of %zu bytes", r.N, data.size());
  return fin ? s.Close() : utils::Error();
}

std::string PatternBody(size_t n, uint8_t seed) {
  std::string body(n, '\0');
  // With seed 5 the body starts 'f' (5), 'm' (12), 't' (19), then 'a' (26 % 26). The pattern
  // repeats every 26 bytes.
  for (size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return body;
}

}  // namespace quic::interop
