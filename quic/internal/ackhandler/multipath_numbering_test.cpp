// Two endpoints exchange 1-RTT packets over three paths (path 0, path 1 and
// the default path) with different delays, losses and frequent key updates,
// through the real sent- and received-packet handlers and the real 1-RTT
// packet protection. Every path shares one key and IV, so the numbers must
// be unique across paths: the sealer would stop the process on a reused
// number, and the receiver decodes every truncated number against one
// connection-wide largest number.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "quic/internal/ackhandler/received_packet_handler.h"
#include "quic/internal/ackhandler/sent_packet_handler.h"
#include "quic/internal/handshake/cipher_suite.h"
#include "quic/internal/handshake/updatable_aead.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/utils/byte_writer.h"
#include "quic/internal/wire/frames.h"

namespace quic::ackhandler {
namespace {

using namespace std::chrono_literals;
using protocol::Encryption1RTT;
using protocol::InvalidPathID;
using protocol::KeyPhaseBit;

struct datagram {
  int to = 0;
  PathID path = InvalidPathID;
  PacketNumber pn = 0;  // for the checks only; the receiver decodes its own
  std::vector<uint8_t> bytes;
};

struct endpoint {
  endpoint(protocol::Perspective p, const handshake::cipherSuite& suite, std::span<const uint8_t> writeSecret,
           std::span<const uint8_t> readSecret)
      : logger(utils::NewLogger(utils::LogLevelNothing)),
        sph(NewSentPacketHandler(0, 1280, &rtt, &stats, true, false,
                                 [this](PacketNumber pn) { rph.IgnorePacketsBelow(pn); }, p, nullptr, logger)),
        rph(logger),
        aead(rtt, logger, protocol::Version1) {
    aead.SetWriteKey(suite, writeSecret);
    aead.SetReadKey(suite, readSecret);
    aead.SetHandshakeConfirmed();
    rph.EnableMultipath();
    const Time t = Time::FromNanos(int64_t{1} << 40);
    sph->DropPackets(protocol::EncryptionInitial, t);
    sph->DropPackets(protocol::EncryptionHandshake, t);
  }

  std::shared_ptr<utils::Logger> logger;
  utils::RTTStats rtt;
  utils::ConnectionStats stats;
  std::unique_ptr<sentPacketHandler> sph;
  ReceivedPacketHandler rph;
  handshake::updatableAEAD aead;
  std::set<PacketNumber> sealed;
  KeyPhaseBit lastPhase = protocol::KeyPhaseZero;
  int phaseChanges = 0;
  int dataSent = 0;
  int next = 0;  // round-robin position
};

class MultipathNumbering : public ::testing::Test {
 protected:
  MultipathNumbering() {
    oldInterval = handshake::SetKeyUpdateInterval(30);
    const handshake::cipherSuite& suite = handshake::getCipherSuite(handshake::TLS_AES_128_GCM_SHA256);
    const std::vector<uint8_t> c2s(32, 0x11), s2c(32, 0x22);
    ep[0] = std::make_unique<endpoint>(protocol::PerspectiveClient, suite, c2s, s2c);
    ep[1] = std::make_unique<endpoint>(protocol::PerspectiveServer, suite, s2c, c2s);
  }
  ~MultipathNumbering() override { handshake::SetKeyUpdateInterval(oldInterval); }

  static Duration delay(PathID path) {
    if (path == 0) return 5ms;
    if (path == 1) return 25ms;
    return 15ms;
  }

  // Seals one packet: an ACK frame when one is due (or when piggybacking),
  // and a PING unless ackOnly.
  void sendPacket(int from, bool ackOnly) {
    endpoint& e = *ep[from];
    // Paths 0 and 1 in turn, and the default path for every fifth packet.
    static constexpr PathID order[] = {0, 1, 0, 1, InvalidPathID};
    const PathID path = order[e.next++ % 5];

    const auto [pn, pnLen] = e.sph->PeekPacketNumber(path, Encryption1RTT);
    std::vector<uint8_t> payload;
    utils::ByteWriter w(payload);
    PacketNumber largestAcked = protocol::InvalidPacketNumber;
    if (wire::AckFrame* ack = e.rph.GetAckFrame(Encryption1RTT, now, ackOnly, path)) {
      ack->Truncate(ack->numEncodableAckRanges(1000));
      ASSERT_FALSE(ack->Append(w, protocol::Version1));
      largestAcked = ack->LargestAcked();
    } else if (ackOnly) {
      return;
    }
    if (!ackOnly) w.WriteUint8(0x01);  // PING
    while (payload.size() < 40) w.WriteUint8(0x00);

    const KeyPhaseBit kp = e.aead.KeyPhase();
    if (kp != e.lastPhase) e.phaseChanges++;
    e.lastPhase = kp;
    std::vector<uint8_t> header{static_cast<uint8_t>(0x40 | (kp == protocol::KeyPhaseOne ? 0x04 : 0) | (pnLen - 1))};
    for (int i = pnLen - 1; i >= 0; i--) header.push_back(static_cast<uint8_t>(pn >> (8 * i)));
    std::vector<uint8_t> sealedBytes(payload.size() + 16);
    e.aead.Seal(sealedBytes, payload, pn, header);
    ASSERT_EQ(e.sph->PopPacketNumber(path, Encryption1RTT), pn);
    ASSERT_TRUE(e.sealed.insert(pn).second) << "packet number " << pn << " sealed twice";

    std::vector<Frame> frames;
    if (!ackOnly) frames.push_back(Frame{ping, nullptr});
    const ByteCount size = static_cast<ByteCount>(header.size() + sealedBytes.size());
    e.sph->SentPacket(now, pn, largestAcked, {}, frames, Encryption1RTT, protocol::ECNUnsupported, size, false, false,
                      path);
    if (!ackOnly) e.dataSent++;

    header.insert(header.end(), sealedBytes.begin(), sealedBytes.end());
    // Every 23rd packet on path 1 is lost.
    if (path == 1 && ++lossCounter % 23 == 0) {
      dropped[from]++;
      return;
    }
    inFlight.emplace(now + delay(path), datagram{1 - from, path, pn, std::move(header)});
  }

  void receive(const datagram& d) {
    endpoint& e = *ep[d.to];
    const uint8_t first = d.bytes[0];
    const auto pnLen = static_cast<protocol::PacketNumberLen>((first & 0x03) + 1);
    PacketNumber truncated = 0;
    for (int i = 0; i < pnLen; i++) truncated = (truncated << 8) | d.bytes[1 + i];
    const PacketNumber pn = e.aead.DecodePacketNumber(truncated, pnLen);
    ASSERT_EQ(pn, d.pn) << "truncated number decoded wrongly";
    // No packet is sent twice here: a duplicate would be a late packet of the
    // slower path wrongly forgotten.
    ASSERT_FALSE(e.rph.IsPotentiallyDuplicate(pn, Encryption1RTT, d.path)) << "packet " << pn;
    const std::span<const uint8_t> header(d.bytes.data(), 1 + pnLen);
    const std::span<const uint8_t> body(d.bytes.data() + 1 + pnLen, d.bytes.size() - 1 - pnLen);
    std::vector<uint8_t> plain(body.size());
    auto opened = e.aead.Open(plain, body, now, pn, (first & 0x04) ? protocol::KeyPhaseOne : protocol::KeyPhaseZero,
                              header);
    ASSERT_TRUE(opened.has_value()) << "packet " << pn << ": " << opened.error();
    std::span<const uint8_t> p = *opened;
    bool ackEliciting = false;
    wire::AckFrame ack;
    bool hasAck = false;
    while (!p.empty()) {
      const uint8_t type = p[0];
      p = p.subspan(1);
      if (type == 0x01) ackEliciting = true;
      if (type != 0x02 && type != 0x03) continue;
      auto n = wire::parseAckFrame(ack, p, type, protocol::AckDelayExponent, protocol::Version1);
      ASSERT_TRUE(n.has_value()) << n.error();
      p = p.subspan(*n);
      hasAck = true;
    }
    ASSERT_FALSE(e.rph.ReceivedPacket(pn, protocol::ECNNon, Encryption1RTT, now, ackEliciting, d.path));
    if (!hasAck) return;
    auto r = e.sph->ReceivedAck(ack, Encryption1RTT, now, d.path);
    ASSERT_TRUE(r.has_value()) << r.error();
    if (*r) {
      utils::Error err = e.aead.SetLargestAcked(ack.LargestAcked());
      ASSERT_FALSE(err) << err;
    }
  }

  void tick(bool sendData) {
    while (!inFlight.empty() && !inFlight.begin()->first.After(now)) {
      const datagram d = std::move(inFlight.begin()->second);
      inFlight.erase(inFlight.begin());
      receive(d);
      if (HasFatalFailure()) return;
    }
    for (int i = 0; i < 2; i++) {
      endpoint& e = *ep[i];
      const Time alarm = e.sph->GetLossDetectionTimeout();
      if (!alarm.IsZero() && !alarm.After(now)) {
        ASSERT_FALSE(e.sph->OnLossDetectionTimeout(now));
      }
      switch (e.sph->SendMode(now)) {
        case SendPTOAppData:
          (void)e.sph->QueueProbePacket(Encryption1RTT);
          sendPacket(i, false);
          break;
        case SendAny:
          if (sendData) {
            sendPacket(i, false);
            break;
          }
          [[fallthrough]];
        default:
          sendPacket(i, true);  // only when an ACK is due
          break;
      }
      if (HasFatalFailure()) return;
    }
  }

  uint64_t oldInterval;
  std::unique_ptr<endpoint> ep[2];
  std::shared_ptr<wire::Frame> ping = std::make_shared<wire::PingFrame>();
  std::multimap<Time, datagram> inFlight;
  int lossCounter = 0;
  int dropped[2] = {0, 0};
  Time now = Time::FromNanos(int64_t{1} << 40);
};

TEST_F(MultipathNumbering, RoundRobinWithFrequentKeyUpdates) {
  for (int i = 0; i < 3000 && !HasFatalFailure(); i++) {
    tick(true);
    now += 1ms;
  }
  ASSERT_FALSE(HasFatalFailure());
  // Drain: stop sending data, let acknowledgements and probes settle.
  for (int i = 0; i < 10000 && !HasFatalFailure(); i++) {
    if (inFlight.empty() && ep[0]->sph->BytesInFlight() == 0 && ep[1]->sph->BytesInFlight() == 0) break;
    tick(false);
    now += 1ms;
  }
  ASSERT_FALSE(HasFatalFailure());
  for (int i = 0; i < 2; i++) {
    const endpoint& e = *ep[i];
    EXPECT_GT(e.dataSent, 1000) << i;
    EXPECT_GE(e.phaseChanges, 10) << i;  // many key updates
    EXPECT_EQ(e.sph->BytesInFlight(), 0) << i;
    // Each path has its own RTT estimate: its one-way delay plus that of
    // whichever path brought the ACK back.
    EXPECT_GE(e.sph->GetPathRTTStats(1)->MinRTT(), 30ms) << i;
    EXPECT_LT(e.sph->GetPathRTTStats(0)->MinRTT(), 30ms) << i;
    // Losses are the dropped packets (some of them ACK-only, some probes on
    // top), not the slower path's late ones.
    EXPECT_LE(e.stats.PacketsLost.load(), static_cast<uint64_t>(2 * dropped[i])) << i;
  }
}

}  // namespace
}  // namespace quic::ackhandler
