// Packet protection and the handshake.
//
// BM_Seal1RTT / BM_Open1RTT protect and unprotect a whole short-header
// packet in place as the packer and unpacker do (AEAD and header
// protection). BM_RawAEADSeal / BM_RawAEADOpen make the bare GnuTLS AEAD
// call on the same buffers with the same key, so the ratio of the two shows
// what our layer costs. BM_Handshake runs complete in-memory handshakes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "quic/internal/handshake/crypto_setup.h"
#include "quic/internal/handshake/updatable_aead.h"
#include "testing/test_certs.h"

namespace {

using namespace quic;
using namespace quic::handshake;

constexpr size_t kHeaderLen = 1 + 8 + 4;  // short header, 8-byte connection ID, 4-byte packet number
// The packet number follows the first byte and the connection ID, so it occupies bytes 9 to 12.
constexpr size_t kPNOffset = 1 + 8;

// A sealer and an opener keyed with one suite and one secret, so that each packet the sealer makes
// can be opened by the opener.
struct fixture {
  explicit fixture(uint16_t suiteID)
      : suite(getCipherSuite(suiteID)),
        secret(HashSize(suite.Hash), 0x5a),
        logger(utils::NewLogger(utils::LogLevelNothing)),
        sealer(rtt, nullptr, logger, protocol::Version1),
        opener(rtt, nullptr, logger, protocol::Version1) {
    sealer.SetWriteKey(suite, secret);
    opener.SetReadKey(suite, secret);
  }
  // The raw AEAD with the key and IV our layer derives for the secret.
  AEADCipher rawAEAD() const {
    const std::vector<uint8_t> key = hkdfExpandLabel(suite.Hash, secret, {}, "quic key", suite.KeyLen);
    // gnutls_datum_t has no const data pointer, hence the cast. It only points into `key`, which
    // has to live until the init call returns.
    gnutls_datum_t k{const_cast<uint8_t*>(key.data()), static_cast<unsigned>(key.size())};
    gnutls_aead_cipher_hd_t h = nullptr;
    gnutls_aead_cipher_init(&h, suite.aeadAlgorithm, &k);
    return AEADCipher(h);
  }

  // Members are initialized in declaration order: the secret takes its length from suite.Hash, and
  // the sealer and opener are constructed from rtt and logger, so those must stay above them.
  const cipherSuite& suite;
  std::vector<uint8_t> secret;
  utils::RTTStats rtt;
  std::shared_ptr<utils::Logger> logger;
  updatableAEAD sealer;
  updatableAEAD opener;
};

std::vector<uint8_t> packetBuffer(size_t size) {
  std::vector<uint8_t> b(size, 0xab);
  // 0x43 is a short-header first byte: fixed bit 0x40 set, key phase bit 0x04 clear, and low bits
  // 3, meaning a four-byte packet number.
  b[0] = 0x43;
  return b;
}

// Turns the whole buffer into one protected packet, leaving the last 16 bytes for the tag. With
// 1200 bytes the header takes 13, the payload 1171 and the sealed output 1187. The buffer must
// hold at least 29 bytes, or the payload size wraps around.
void sealInPlace(updatableAEAD& a, std::vector<uint8_t>& b, protocol::PacketNumber pn) {
  std::span<uint8_t> buf(b);
  (void)a.KeyPhase();
  const size_t payload = b.size() - kHeaderLen - 16;
  // The header is the associated data, so this has to come before header protection changes it.
  // Output and input start at the same byte.
  a.Seal(buf.subspan(kHeaderLen), buf.subspan(kHeaderLen, payload), pn, buf.first(kHeaderLen));
  // The sample starts four bytes after the packet number does, here the first ciphertext byte, so
  // it exists only once Seal has run. The mask is applied to the first byte and the packet number.
  a.EncryptHeader(buf.subspan(kPNOffset + 4, 16), &b[0], buf.subspan(kPNOffset, 4));
}

void BM_Seal1RTT(benchmark::State& state) {
  fixture f(static_cast<uint16_t>(state.range(0)));
  std::vector<uint8_t> b = packetBuffer(static_cast<size_t>(state.range(1)));
  protocol::PacketNumber pn = 0;
  for (auto _ : state) {
    // The buffer is not restored between iterations: each one seals the previous output again.
    // Only the packet number passed in changes, which gives every call a new nonce.
    sealInPlace(f.sealer, b, pn++);
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(1));
}

void BM_RawAEADSeal(benchmark::State& state) {
  fixture f(static_cast<uint16_t>(state.range(0)));
  AEADCipher aead = f.rawAEAD();
  std::vector<uint8_t> b = packetBuffer(static_cast<size_t>(state.range(1)));
  const size_t payload = b.size() - kHeaderLen - 16;
  uint8_t nonce[12] = {};
  uint64_t pn = 0;
  for (auto _ : state) {
    // The counter fills the last 8 of the 12 nonce bytes, and the increment comes first, so no
    // nonce repeats under this key.
    std::memcpy(nonce + 4, &++pn, 8);
    // GnuTLS reads this as the room available and overwrites it with the length written, so it is
    // set again for every call.
    size_t outLen = payload + 16;
    gnutls_aead_cipher_encrypt(aead.get(), nonce, 12, b.data(), kHeaderLen, 16, b.data() + kHeaderLen, payload,
                               b.data() + kHeaderLen, &outLen);
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(1));
}

void BM_Open1RTT(benchmark::State& state) {
  fixture f(static_cast<uint16_t>(state.range(0)));
  std::vector<uint8_t> sealed = packetBuffer(static_cast<size_t>(state.range(1)));
  sealInPlace(f.sealer, sealed, 1);
  std::vector<uint8_t> b(sealed.size());
  const monotime::Time now = monotime::Now();
  for (auto _ : state) {
    // Opening overwrites the packet, so each iteration starts from a fresh copy. The copy is timed
    // here and in BM_RawAEADOpen alike, which keeps the two comparable.
    std::memcpy(b.data(), sealed.data(), b.size());
    std::span<uint8_t> buf(b);
    // The reverse order of sealInPlace: the header must be unmasked first, because Open
    // authenticates it as associated data.
    f.opener.DecryptHeader(buf.subspan(kPNOffset + 4, 16), &b[0], buf.subspan(kPNOffset, 4));
    auto pt = f.opener.Open(buf.subspan(kHeaderLen), buf.subspan(kHeaderLen), now, 1, protocol::KeyPhaseZero,
                            buf.first(kHeaderLen));
    if (!pt) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(1));
}

void BM_RawAEADOpen(benchmark::State& state) {
  fixture f(static_cast<uint16_t>(state.range(0)));
  AEADCipher aead = f.rawAEAD();
  std::vector<uint8_t> sealed = packetBuffer(static_cast<size_t>(state.range(1)));
  const size_t payload = sealed.size() - kHeaderLen - 16;
  uint8_t nonce[12] = {};
  size_t outLen = payload + 16;
  // Sealed once under the all-zero nonce, which every decryption below uses again.
  gnutls_aead_cipher_encrypt(aead.get(), nonce, 12, sealed.data(), kHeaderLen, 16, sealed.data() + kHeaderLen,
                             payload, sealed.data() + kHeaderLen, &outLen);
  std::vector<uint8_t> b(sealed.size());
  for (auto _ : state) {
    std::memcpy(b.data(), sealed.data(), b.size());
    size_t ptLen = payload;
    // The input length includes the 16-byte tag, while ptLen counts plaintext only. A negative
    // result means that the call failed, for example on a tag mismatch.
    if (gnutls_aead_cipher_decrypt(aead.get(), nonce, 12, b.data(), kHeaderLen, 16, b.data() + kHeaderLen,
                                   payload + 16, b.data() + kHeaderLen, &ptLen) < 0) {
      state.SkipWithError("open failed");
    }
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(1));
}

// Two suites times two sizes give four runs per benchmark. range(0) is the suite, and range(1) is
// the size of the whole packet, header and tag included.
void packetArgs(benchmark::internal::Benchmark* b) {
  for (int64_t suite : {TLS_AES_128_GCM_SHA256, TLS_CHACHA20_POLY1305_SHA256}) {
    for (int64_t size : {1200, 1452}) b->Args({suite, size});
  }
  b->ArgNames({"suite", "size"});
}

BENCHMARK(BM_Seal1RTT)->Apply(packetArgs);
BENCHMARK(BM_RawAEADSeal)->Apply(packetArgs);
BENCHMARK(BM_Open1RTT)->Apply(packetArgs);
BENCHMARK(BM_RawAEADOpen)->Apply(packetArgs);

wire::TransportParameters benchParams(bool server) {
  wire::TransportParameters tp;
  tp.InitialSourceConnectionID = protocol::ParseConnectionID(std::vector<uint8_t>{1, 2, 3, 4});
  tp.InitialMaxData = 1 << 20;
  // Only a server may send this parameter. It has to equal the connection ID that BM_Handshake
  // passes to both sides, eight bytes of 7.
  if (server) tp.OriginalDestinationConnectionID = protocol::ParseConnectionID(std::vector<uint8_t>(8, 7));
  return tp;
}

void BM_Handshake(benchmark::State& state) {
  const testing::TestCertificate& cert = testing::LocalhostCert();
  auto serverConf = std::make_shared<TLSConfig>();
  serverConf->Certificates = {cert.Cert};
  serverConf->NextProtos = {"bench"};
  auto clientConf = std::make_shared<TLSConfig>();
  clientConf->ServerName = "localhost";
  clientConf->RootCAs = cert.Pool;
  clientConf->NextProtos = {"bench"};
  utils::RTTStats rtt;
  auto logger = utils::NewLogger(utils::LogLevelNothing);
  const auto id = protocol::ParseConnectionID(std::vector<uint8_t>(8, 7));
  for (auto _ : state) {
    // Both ends are built anew inside the timed loop, so their construction is part of the
    // measured cost.
    auto client = NewCryptoSetupClient(id, benchParams(false), clientConf, false, rtt, nullptr, logger, protocol::Version1);
    auto server = NewCryptoSetupServer(id, utils::NetAddr(), utils::NetAddr(), benchParams(true), serverConf, false,
                                       rtt, nullptr, logger, protocol::Version1);
    bool ok = !client->StartHandshake(utils::Context::Background()) &&
              !server->StartHandshake(utils::Context::Background());
    int complete = 0;
    // Each round drains the client's events, then the server's, handing handshake bytes straight
    // to the other end. The client's first flight is thus answered within round 0. The loop ends
    // once both sides have reported completion, and the limit of ten stops a stalled handshake
    // from spinning forever.
    for (int round = 0; ok && round < 10 && complete < 2; ++round) {
      for (CryptoSetup* from : {client.get(), server.get()}) {
        CryptoSetup* to = from == client.get() ? server.get() : client.get();
        for (Event ev = from->NextEvent(); ev.Kind != EventNoEvent; ev = from->NextEvent()) {
          if (ev.Kind == EventHandshakeComplete) complete++;
          if (ev.Kind == EventWriteInitialData || ev.Kind == EventWriteHandshakeData) {
            // After a failure the remaining events are still drained, but no more messages are
            // delivered.
            ok = ok && !to->HandleMessage(ev.Data, ev.Kind == EventWriteInitialData ? protocol::EncryptionInitial
                                                                                    : protocol::EncryptionHandshake);
          }
        }
      }
    }
    if (!ok || complete != 2) state.SkipWithError("handshake failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMicrosecond);

}  // namespace
