/*
 * Exercises the 1-RTT key update logic by letting two updatableAEAD objects seal and open each
 * other's packets in memory, with time passed in as a value. seal() and open() wrap one packet
 * each, and exchange() chains them and advances the caller's packet number. Tests move the client
 * to a new key phase by packet count, then check the phases, the errors and the key events
 * recorded in the two traces. Both ends start in phase 0 with mirrored secrets, so a test must
 * confirm the handshake on a side before that side starts an update.
 */
#include "quic/internal/handshake/updatable_aead.h"

#include <gtest/gtest.h>

#include <string>

#include "quic/internal/qerr/errors.h"
#include "quic/qlog/event.h"
#include "testing/hex.h"
#include "testing/recorder.h"

namespace quic::handshake {
namespace {

using namespace std::chrono_literals;
using protocol::KeyPhaseBit;
using protocol::KeyPhaseOne;
using protocol::KeyPhaseZero;
using protocol::PacketNumber;

// Holds the ciphertext with its tag, plus the key phase and packet number that Open() takes
// separately. The number is kept in full, so these tests do not depend on truncation except where
// they call DecodePacketNumber().
struct Packet {
  std::vector<uint8_t> bytes;
  KeyPhaseBit kp;
  PacketNumber pn;
};

// A client and a server 1-RTT AEAD sharing secrets.
class UpdatableAEADTest : public ::testing::TestWithParam<uint16_t> {
 protected:
  UpdatableAEADTest()
      : logger(utils::NewLogger(utils::LogLevelNothing)),
        client(rtt, &clientTrace, logger, protocol::Version1),
        server(rtt, &serverTrace, logger, protocol::Version1) {
    // Each direction has its own secret, as long as the suite's hash output. The client writes
    // with the secret the server reads with and the reverse; mixing them up would make every open
    // fail.
    const cipherSuite& suite = getCipherSuite(GetParam());
    const std::vector<uint8_t> c2s(HashSize(suite.Hash), 0x11);
    const std::vector<uint8_t> s2c(HashSize(suite.Hash), 0x22);
    client.SetWriteKey(suite, c2s);
    client.SetReadKey(suite, s2c);
    server.SetReadKey(suite, c2s);
    server.SetWriteKey(suite, s2c);
  }

  // The phase is read before Seal(), because sealing the 100th packet changes what KeyPhase()
  // reports next, and the packet must carry the phase it was sealed under. The buffer leaves 16
  // bytes for the tag, so "hello" gives 21 bytes.
  static Packet seal(updatableAEAD& a, PacketNumber pn, const std::string& text = "payload") {
    Packet p;
    p.kp = a.KeyPhase();
    p.pn = pn;
    p.bytes.resize(text.size() + 16);
    std::vector<uint8_t> pt(text.begin(), text.end());
    a.Seal(p.bytes, pt, pn, ad(pn));
    return p;
  }
  // The plaintext is copied into a string, so the result outlives the local buffer.
  static utils::Result<std::string> open(updatableAEAD& a, const Packet& p, monotime::Time now) {
    std::vector<uint8_t> out(p.bytes.size());
    auto r = a.Open(out, p.bytes, now, p.pn, p.kp, ad(p.pn));
    if (!r) return utils::Failure(r.error());
    return std::string(r->begin(), r->end());
  }
  // Stands in for the packet header as associated data. Only the low byte of the number goes in,
  // so 0xa82f30ea contributes 0xea; seal() and open() must build the same bytes or authentication
  // fails.
  static std::vector<uint8_t> ad(PacketNumber pn) { return {0x40, static_cast<uint8_t>(pn)}; }

  // Sends n packets from a to b, all of which must open.
  void exchange(updatableAEAD& a, updatableAEAD& b, PacketNumber& pn, int n) {
    // pn is a reference, so numbers keep rising across calls as sealing requires. A failed ASSERT
    // here returns from this helper only, not from the test that called it.
    for (int i = 0; i < n; ++i) {
      auto r = open(b, seal(a, pn++), now);
      ASSERT_TRUE(r.has_value()) << r.error();
    }
  }

  // Members are initialised in declaration order, so the RTT statistics, traces and logger have to
  // stay above the two AEADs whose constructors receive them.
  utils::RTTStats rtt;
  testing::EventRecorder clientTrace;
  testing::EventRecorder serverTrace;
  std::shared_ptr<utils::Logger> logger;
  updatableAEAD client;
  updatableAEAD server;
  // One hour in nanoseconds, the lowest instant the real clock gives, and so distinct from the
  // unset Time 0.
  monotime::Time now = monotime::Time::FromNanos(3600'000'000'000);
};

INSTANTIATE_TEST_SUITE_P(Suites, UpdatableAEADTest,
                         ::testing::Values(TLS_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384,
                                           TLS_CHACHA20_POLY1305_SHA256),
                         [](const ::testing::TestParamInfo<uint16_t>& i) {
                           // Drops the first four characters, turning a name such as
                           // TLS_AES_128_GCM_SHA256 into AES_128_GCM_SHA256. What is left must be
                           // letters, digits and underscores for googletest to accept it.
                           return std::string(CipherSuiteName(i.param)).substr(4);
                         });

TEST_P(UpdatableAEADTest, SealsAndOpensBothWays) {
  auto r = open(server, seal(client, 0, "hello"), now);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "hello");
  auto back = open(client, seal(server, 0, "world"), now);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, "world");
  EXPECT_EQ(client.Overhead(), 16);
}

TEST_P(UpdatableAEADTest, NoUpdateBeforeTheHandshakeIsConfirmed) {
  PacketNumber pn = 0;
  // Three times the count that triggers the first update once the handshake is confirmed.
  exchange(client, server, pn, 300);
  EXPECT_EQ(client.KeyPhase(), KeyPhaseZero);
  EXPECT_EQ(server.KeyPhase(), KeyPhaseZero);
}

TEST_P(UpdatableAEADTest, FirstUpdateAfterOneHundredPacketsThenPeerFollows) {
  client.SetHandshakeConfirmed();
  server.SetHandshakeConfirmed();
  PacketNumber cpn = 0, spn = 0;
  exchange(client, server, cpn, 100);
  // The 100th packet sealed in phase 0 makes the next packet phase 1.
  EXPECT_EQ(client.KeyPhase(), KeyPhaseOne);
  Packet p = seal(client, cpn++);
  ASSERT_EQ(p.kp, KeyPhaseOne);
  auto r = open(server, p, now);
  ASSERT_TRUE(r.has_value()) << r.error();
  // The server moved to phase 1 with the client and answers in it.
  EXPECT_EQ(server.KeyPhase(), KeyPhaseOne);
  Packet answer = seal(server, spn++);
  EXPECT_EQ(answer.kp, KeyPhaseOne);
  ASSERT_TRUE(open(client, answer, now).has_value());

  auto local = clientTrace.Events<qlog::KeyUpdated>();
  // One update records two events, the client's key first and the server's second, both for the
  // same new phase.
  ASSERT_EQ(local.size(), 2u);
  EXPECT_EQ(local[0]->Trigger, qlog::KeyUpdateLocal);
  EXPECT_EQ(local[0]->KeyType, qlog::KeyTypeClient1RTT);
  EXPECT_EQ(local[1]->KeyType, qlog::KeyTypeServer1RTT);
  EXPECT_EQ(local[1]->KeyPhase, 1u);
  auto remote = serverTrace.Events<qlog::KeyUpdated>();
  ASSERT_EQ(remote.size(), 2u);
  EXPECT_EQ(remote[0]->Trigger, qlog::KeyUpdateRemote);
  EXPECT_EQ(remote[0]->KeyPhase, 1u);
}

TEST_P(UpdatableAEADTest, LaterUpdatesNeedAnAckInThePhaseAndTheInterval) {
  EXPECT_EQ(keyUpdateInterval(), protocol::KeyUpdateInterval);
  // The interval is set through a free function and outlasts the fixture, so the old value is put
  // back at the end; the check above would otherwise fail for the next suite.
  const uint64_t old = SetKeyUpdateInterval(1000);
  client.SetHandshakeConfirmed();
  server.SetHandshakeConfirmed();
  PacketNumber cpn = 0, spn = 0;
  exchange(client, server, cpn, 100);
  ASSERT_EQ(client.KeyPhase(), KeyPhaseOne);
  exchange(server, client, spn, 1);  // the client receives in phase 1
  // 1100 packets exceed the interval of 1000, which leaves the missing acknowledgement as the only
  // thing holding the update back.
  exchange(client, server, cpn, 1100);
  // No acknowledgement of a phase-1 packet yet.
  EXPECT_EQ(client.KeyPhase(), KeyPhaseOne);
  // A false Error means success. The client has already received a packet in phase 1, so an
  // acknowledgement for that phase is accepted.
  ASSERT_FALSE(client.SetLargestAcked(cpn - 1));
  EXPECT_EQ(seal(client, cpn++).kp, protocol::KeyPhaseZero);  // phase 2
  SetKeyUpdateInterval(old);
}

TEST_P(UpdatableAEADTest, ReorderedOldPhasePacketOpensUntilThreePTO) {
  client.SetHandshakeConfirmed();
  server.SetHandshakeConfirmed();
  PacketNumber cpn = 0;
  // Stops one packet short of the update, so that number 99 can be held back in phase 0 while
  // number 100 overtakes it in phase 1.
  exchange(client, server, cpn, 99);
  Packet late = seal(client, cpn++);  // the 100th packet, phase 0
  ASSERT_EQ(late.kp, KeyPhaseZero);
  Packet first = seal(client, cpn++);
  ASSERT_EQ(first.kp, KeyPhaseOne);
  ASSERT_TRUE(open(server, first, now).has_value());
  ASSERT_TRUE(open(server, late, now + 1ms).has_value());
  const monotime::Duration pto = rtt.PTO(true);
  Packet late2 = late;
  // The limit is inclusive: exactly three PTOs after the phase-1 packet opened, the old key still
  // works. One nanosecond later it is dropped.
  ASSERT_TRUE(open(server, late2, now + 3 * pto).has_value());
  EXPECT_TRUE(serverTrace.Events<qlog::KeyDiscarded>().empty());
  auto dropped = open(server, late, now + 3 * pto + 1ns);
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error(), ErrKeysDropped());
  auto discarded = serverTrace.Events<qlog::KeyDiscarded>();
  ASSERT_EQ(discarded.size(), 2u);
  EXPECT_EQ(discarded[0]->KeyPhase, 0u);
  // The current phase is unaffected.
  ASSERT_TRUE(open(server, seal(client, cpn++), now + 3 * pto + 1ms).has_value());
}

TEST_P(UpdatableAEADTest, SecondPeerUpdateBeforeWeSentIsAnError) {
  client.SetHandshakeConfirmed();
  PacketNumber cpn = 0;
  exchange(client, server, cpn, 100);
  ASSERT_EQ(client.KeyPhase(), KeyPhaseOne);
  exchange(client, server, cpn, 1);  // the server follows to phase 1 and sends nothing in it
  // A peer sealing with the phase-2 secret, two updates on from the first.
  const cipherSuite& suite = getCipherSuite(GetParam());
  std::vector<uint8_t> secret(HashSize(suite.Hash), 0x11);
  // Each round derives the next phase's secret from the current one, so two rounds lead from phase
  // 0 to phase 2.
  for (int i = 0; i < 2; ++i) secret = hkdfExpandLabel(suite.Hash, secret, {}, "quic ku", secret.size());
  // This object counts itself as phase 0, whose bit equals that of phase 2. The server, being in
  // phase 1, sees the other bit, and its next key opens the packet; the error therefore concerns
  // timing, not decryption.
  updatableAEAD phase2(rtt, nullptr, logger, protocol::Version1);
  phase2.SetWriteKey(suite, secret);
  Packet p = seal(phase2, cpn++);
  ASSERT_EQ(p.kp, KeyPhaseZero);
  auto r = open(server, p, now);
  ASSERT_FALSE(r.has_value());
  const auto* te = r.error().As<qerr::TransportError>();
  ASSERT_NE(te, nullptr) << r.error();
  EXPECT_EQ(te->ErrorCode, qerr::KeyUpdateError);
  EXPECT_EQ(te->ErrorMessage, "keys updated too quickly");
}

TEST_P(UpdatableAEADTest, PacketFailingWithTheNextKeyChangesNothing) {
  // Only the client is confirmed, so the server starts no update itself and can reach phase 1 only
  // through the client's packet.
  client.SetHandshakeConfirmed();
  PacketNumber cpn = 0;
  exchange(client, server, cpn, 100);
  Packet p = seal(client, cpn++);
  ASSERT_EQ(p.kp, KeyPhaseOne);
  Packet bad = p;
  // The phase bit still announces phase 1, so the failure happens while trying the next key. The
  // intact packet must open afterwards, which shows the attempt left no trace.
  bad.bytes[0] ^= 1;
  auto r = open(server, bad, now);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrDecryptionFailed());
  EXPECT_EQ(server.KeyPhase(), KeyPhaseZero);
  ASSERT_TRUE(open(server, p, now).has_value());
  EXPECT_EQ(server.KeyPhase(), KeyPhaseOne);
}

TEST_P(UpdatableAEADTest, IntegrityLimitClosesTheConnection) {
  const uint64_t limit = GetParam() == TLS_CHACHA20_POLY1305_SHA256 ? (uint64_t{1} << 36) : (uint64_t{1} << 52);
  Packet bad = seal(client, 0);
  bad.bytes.back() ^= 1;
  // The first failure brings the count to limit - 1 and reports an ordinary decryption error; the
  // second reaches the limit and becomes a connection error.
  server.setInvalidPacketCountForTesting(limit - 2);
  auto r = open(server, bad, now);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrDecryptionFailed());
  r = open(server, bad, now);  // the limit-th failure
  ASSERT_FALSE(r.has_value());
  const auto* te = r.error().As<qerr::TransportError>();
  ASSERT_NE(te, nullptr) << r.error();
  EXPECT_EQ(te->ErrorCode, qerr::AEADLimitReached);
  EXPECT_EQ(te->ErrorMessage, "");
}

TEST_P(UpdatableAEADTest, AckOfCurrentPhaseWithoutPeerUpdateIsAnError) {
  client.SetHandshakeConfirmed();
  PacketNumber cpn = 0;
  exchange(client, server, cpn, 100);
  ASSERT_EQ(client.KeyPhase(), KeyPhaseOne);
  // This is packet 100. Acknowledging it implies that the peer has the phase-1 keys, yet nothing
  // sealed in phase 1 has come back.
  seal(client, cpn++);  // first packet of phase 1
  utils::Error err = client.SetLargestAcked(cpn - 1);
  ASSERT_TRUE(err);
  const auto* te = err.As<qerr::TransportError>();
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->ErrorCode, qerr::KeyUpdateError);
  EXPECT_EQ(te->ErrorMessage, "received ACK for key phase 1, but peer didn't update keys");
  // Acknowledging a phase-0 packet is fine.
  EXPECT_FALSE(client.SetLargestAcked(cpn - 2));
}

TEST_P(UpdatableAEADTest, DecodesPacketNumbersAgainstTheHighestOpened) {
  EXPECT_EQ(server.DecodePacketNumber(0, 2), 0);
  ASSERT_TRUE(open(server, seal(client, 0xa82f30ea), now).has_value());
  // The next expected number is 0xa82f30eb. Putting 0x9b32 in its low 16 bits gives 0xa82f9b32,
  // less than half a window (0x8000) away, so no correction is applied.
  EXPECT_EQ(server.DecodePacketNumber(0x9b32, 2), 0xa82f9b32);
}

using UpdatableAEADDeathTest = UpdatableAEADTest;
INSTANTIATE_TEST_SUITE_P(Suites, UpdatableAEADDeathTest, ::testing::Values(TLS_AES_128_GCM_SHA256));

TEST_P(UpdatableAEADDeathTest, RefusesToSealAPacketNumberTwiceUnderOneKey) {
  seal(client, 5);
  // EXPECT_DEATH runs its statement in a child process, so the client here still has 5 as its last
  // number and can go on to seal 6.
  EXPECT_DEATH(seal(client, 5), "1-RTT packet number not above the last one sealed under this key");
  EXPECT_DEATH(seal(client, 4), "1-RTT packet number not above the last one sealed under this key");
  seal(client, 6);
}

}  // namespace
}  // namespace quic::handshake
