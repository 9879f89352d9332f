#include "quic/internal/ackhandler/received_packet_handler.h"

#include <gtest/gtest.h>

#include <vector>

namespace quic::ackhandler {
namespace {

using namespace std::chrono_literals;
using protocol::Encryption0RTT;
using protocol::Encryption1RTT;
using protocol::EncryptionHandshake;
using protocol::EncryptionInitial;
using protocol::InvalidPathID;

class ReceivedFixture : public ::testing::Test {
 protected:
  ReceivedFixture() : h(utils::NewLogger(utils::LogLevelNothing)) {}

  void receive(PacketNumber pn, bool ackEliciting = true, ECN ecn = protocol::ECNNon, PathID path = InvalidPathID,
               EncryptionLevel level = Encryption1RTT) {
    ASSERT_FALSE(h.IsPotentiallyDuplicate(pn, level, path)) << pn;
    ASSERT_FALSE(h.ReceivedPacket(pn, ecn, level, now, ackEliciting, path)) << pn;
  }
  std::vector<wire::AckRange> queuedRanges() {
    wire::AckFrame* f = h.GetAckFrame(Encryption1RTT, now, true, InvalidPathID);
    return f == nullptr ? std::vector<wire::AckRange>{} : f->AckRanges;
  }

  ReceivedPacketHandler h;
  Time now = Time::FromNanos(int64_t{1} << 40);
};

TEST_F(ReceivedFixture, TwoAckElicitingPacketsQueueAnAck) {
  receive(0);
  EXPECT_EQ(h.GetAlarmTimeout(), now + 25ms);
  EXPECT_EQ(h.GetAckFrame(Encryption1RTT, now, true, InvalidPathID), nullptr);
  now += 5ms;
  receive(1);
  EXPECT_TRUE(h.GetAlarmTimeout().IsZero());
  EXPECT_EQ(queuedRanges(), (std::vector<wire::AckRange>{{0, 1}}));
  // Built: nothing more until new packets arrive.
  EXPECT_EQ(h.GetAckFrame(Encryption1RTT, now, false, InvalidPathID), nullptr);
}

TEST_F(ReceivedFixture, AckAlarmMovesWithEachPacketAndExpires) {
  receive(0);
  wire::AckFrame* f = h.GetAckFrame(Encryption1RTT, now, false, InvalidPathID);
  ASSERT_NE(f, nullptr);
  receive(1);
  EXPECT_EQ(h.GetAlarmTimeout(), now + 25ms);
  EXPECT_EQ(h.GetAckFrame(Encryption1RTT, now + 24ms, true, InvalidPathID), nullptr);
  f = h.GetAckFrame(Encryption1RTT, now + 25ms, true, InvalidPathID);
  ASSERT_NE(f, nullptr);
  // Delay measured from the arrival of the largest number.
  EXPECT_EQ(f->DelayTime, 25ms);
  EXPECT_TRUE(h.GetAlarmTimeout().IsZero());
}

TEST_F(ReceivedFixture, ReorderingQueuesAnAckAtOnce) {
  for (PacketNumber pn = 0; pn <= 10; pn++) receive(pn);
  ASSERT_EQ(queuedRanges(), (std::vector<wire::AckRange>{{0, 10}}));
  receive(12);  // 11 is newly missing
  EXPECT_EQ(queuedRanges(), (std::vector<wire::AckRange>{{12, 12}, {0, 10}}));
  receive(11);  // reported missing before
  EXPECT_EQ(queuedRanges(), (std::vector<wire::AckRange>{{0, 12}}));
}

TEST_F(ReceivedFixture, CEMarkQueuesAnAckAtOnce) {
  receive(0, true, protocol::ECNCE);
  wire::AckFrame* f = h.GetAckFrame(Encryption1RTT, now, true, InvalidPathID);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->ECNCE, 1u);
}

TEST_F(ReceivedFixture, NonAckElicitingPacketsAloneNeverCauseAnAck) {
  for (PacketNumber pn = 0; pn < 5; pn++) receive(pn, false, protocol::ECT0);
  EXPECT_TRUE(h.GetAlarmTimeout().IsZero());
  EXPECT_EQ(h.GetAckFrame(Encryption1RTT, now + 1s, false, InvalidPathID), nullptr);
  receive(5, true, protocol::ECT1);
  wire::AckFrame* f = h.GetAckFrame(Encryption1RTT, now, false, InvalidPathID);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->AckRanges, (std::vector<wire::AckRange>{{0, 5}}));
  EXPECT_EQ(f->ECT0, 5u);
  EXPECT_EQ(f->ECT1, 1u);
}

TEST_F(ReceivedFixture, LongHeaderSpaces) {
  receive(0, true, protocol::ECNNon, InvalidPathID, EncryptionInitial);
  receive(0, true, protocol::ECNNon, InvalidPathID, EncryptionHandshake);
  now += 10ms;
  wire::AckFrame* f = h.GetAckFrame(EncryptionInitial, now, true, InvalidPathID);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->DelayTime, 0ms);
  EXPECT_EQ(f->AckRanges, (std::vector<wire::AckRange>{{0, 0}}));
  h.DropPackets(EncryptionInitial);
  EXPECT_EQ(h.GetAckFrame(EncryptionInitial, now, false, InvalidPathID), nullptr);
  EXPECT_DEATH(h.IsPotentiallyDuplicate(0, EncryptionInitial, InvalidPathID), "unexpected encryption level");
  EXPECT_NE(h.GetAckFrame(EncryptionHandshake, now, false, InvalidPathID), nullptr);
  EXPECT_EQ(h.GetAckFrame(Encryption0RTT, now, false, InvalidPathID), nullptr);
}

TEST_F(ReceivedFixture, IgnorePacketsBelow) {
  for (PacketNumber pn = 90; pn < 110; pn += 3) receive(pn);
  h.IgnorePacketsBelow(100);
  EXPECT_TRUE(h.IsPotentiallyDuplicate(95, Encryption1RTT, InvalidPathID));
  EXPECT_TRUE(h.IsPotentiallyDuplicate(97, Encryption1RTT, 4));
  EXPECT_FALSE(h.IsPotentiallyDuplicate(101, Encryption1RTT, InvalidPathID));
  wire::AckFrame* f = h.GetAckFrame(Encryption1RTT, now, false, InvalidPathID);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->LowestAcked(), 102);
}

// A late packet below our last ACK's largest number, then the peer sees that
// ACK: the late packet's number is ignored and nothing is left to
// acknowledge. No ACK frame may come out of that (one without ranges cannot
// be written), and none stays queued or timed.
TEST_F(ReceivedFixture, NothingLeftToAcknowledgeAfterIgnoringBelow) {
  receive(10);
  ASSERT_NE(h.GetAckFrame(Encryption1RTT, now, false, InvalidPathID), nullptr);
  receive(5);  // reordered: queues an ACK at once
  h.IgnorePacketsBelow(11);
  EXPECT_EQ(h.GetAckFrame(Encryption1RTT, now, false, InvalidPathID), nullptr);
  EXPECT_EQ(h.GetAckFrame(Encryption1RTT, now + 1s, true, InvalidPathID), nullptr);
  EXPECT_TRUE(h.GetAlarmTimeout().IsZero());
  // The next packet is acknowledged as usual.
  receive(11);
  wire::AckFrame* f = h.GetAckFrame(Encryption1RTT, now, false, InvalidPathID);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->AckRanges.size(), 1u);
  EXPECT_EQ(f->LowestAcked(), 11);
}

TEST_F(ReceivedFixture, ZeroRTTAfterOneRTT) {
  receive(5);
  EXPECT_EQ(h.ReceivedPacket(7, protocol::ECNNon, Encryption0RTT, now, true, InvalidPathID).Text(),
            "received packet number 7 on a 0-RTT packet after receiving 5 on a 1-RTT packet");
  EXPECT_FALSE(h.ReceivedPacket(4, protocol::ECNNon, Encryption0RTT, now, true, InvalidPathID));
}

TEST_F(ReceivedFixture, OneTrackerForAllPaths) {
  // Numbers are connection-wide: path 0, the default path and path 1 share
  // one record of what arrived.
  receive(0, true, protocol::ECNNon, 0);
  receive(1, true, protocol::ECNNon, InvalidPathID);
  receive(2, true, protocol::ECNNon, 1);
  // A copy of packet 2 on another path is a duplicate.
  EXPECT_TRUE(h.IsPotentiallyDuplicate(2, Encryption1RTT, 0));
  EXPECT_EQ(h.ReceivedPacket(2, protocol::ECNNon, Encryption1RTT, now, true, 0).Text(),
            "receivedPacketTracker BUG: ReceivedPacket called for old / duplicate packet 2");
  wire::AckFrame* f = h.GetAckFrame(Encryption1RTT, now, false, 1);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->AckRanges, (std::vector<wire::AckRange>{{0, 2}}));
}

TEST_F(ReceivedFixture, MultipathKeepsMoreRanges) {
  // Every other number: the slower path's packets arrive later.
  for (PacketNumber pn = 0; pn < 600; pn += 2) receive(pn);
  wire::AckFrame* f = h.GetAckFrame(Encryption1RTT, now, false, InvalidPathID);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->AckRanges.size(), 64u);

  ReceivedPacketHandler mp(utils::NewLogger(utils::LogLevelNothing));
  mp.EnableMultipath();
  for (PacketNumber pn = 0; pn < 600; pn += 2) ASSERT_FALSE(mp.ReceivedPacket(pn, protocol::ECNNon, Encryption1RTT, now, true, 0));
  f = mp.GetAckFrame(Encryption1RTT, now, false, InvalidPathID);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->AckRanges.size(), 256u);
  EXPECT_EQ(f->LowestAcked(), 88);
  // All of them are written when they fit.
  std::vector<uint8_t> written;
  utils::ByteWriter w(written);
  ASSERT_FALSE(f->Append(w, protocol::Version1));
  EXPECT_EQ(f->Length(protocol::Version1), static_cast<protocol::ByteCount>(written.size()));
  EXPECT_EQ(f->numEncodableAckRanges(1200), 256u);
  // The late packets fill the gaps of the kept ranges.
  ASSERT_FALSE(mp.ReceivedPacket(89, protocol::ECNNon, Encryption1RTT, now, true, 1));
  f = mp.GetAckFrame(Encryption1RTT, now, false, InvalidPathID);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->AckRanges.back(), (wire::AckRange{88, 90}));
}

TEST_F(ReceivedFixture, LatePacketsOfASlowerPathStayAcceptable) {
  // Path 0 brought the even numbers; the odd ones are still on path 1 when
  // the peer acknowledges our ACK of 0 to 6.
  for (PacketNumber pn : {0, 2, 4, 6}) receive(pn);
  ReceivedPacketHandler mp(utils::NewLogger(utils::LogLevelNothing));
  mp.EnableMultipath();
  for (PacketNumber pn : {0, 2, 4, 6}) ASSERT_FALSE(mp.ReceivedPacket(pn, protocol::ECNNon, Encryption1RTT, now, true, 0));
  h.IgnorePacketsBelow(7);
  mp.IgnorePacketsBelow(7);
  // One path: the gaps were lost packets.
  EXPECT_TRUE(h.IsPotentiallyDuplicate(3, Encryption1RTT, 1));
  // Several paths: only what arrived is forgotten.
  EXPECT_TRUE(mp.IsPotentiallyDuplicate(0, Encryption1RTT, 1));
  for (PacketNumber pn : {1, 3, 5}) EXPECT_FALSE(mp.IsPotentiallyDuplicate(pn, Encryption1RTT, 1)) << pn;
  EXPECT_TRUE(mp.IsPotentiallyDuplicate(2, Encryption1RTT, 1));
  ASSERT_FALSE(mp.ReceivedPacket(3, protocol::ECNNon, Encryption1RTT, now, true, 1));
  wire::AckFrame* f = mp.GetAckFrame(Encryption1RTT, now, false, InvalidPathID);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->AckRanges, (std::vector<wire::AckRange>{{6, 6}, {2, 4}}));
  // 1 arrives too: everything up to 4 is in, and goes with the next ignore.
  ASSERT_FALSE(mp.ReceivedPacket(1, protocol::ECNNon, Encryption1RTT, now, true, 1));
  mp.IgnorePacketsBelow(8);
  EXPECT_TRUE(mp.IsPotentiallyDuplicate(4, Encryption1RTT, 0));
  EXPECT_FALSE(mp.IsPotentiallyDuplicate(5, Encryption1RTT, 0));

  // Gaps that never fill are forgotten once 256 newer ranges exist.
  for (PacketNumber pn = 10; pn < 10 + 2 * 256; pn += 2) {
    ASSERT_FALSE(mp.ReceivedPacket(pn, protocol::ECNNon, Encryption1RTT, now, true, 0));
  }
  EXPECT_TRUE(mp.IsPotentiallyDuplicate(5, Encryption1RTT, 0));
  EXPECT_TRUE(mp.IsPotentiallyDuplicate(6, Encryption1RTT, 0));
  EXPECT_FALSE(mp.IsPotentiallyDuplicate(11, Encryption1RTT, 0));
}

}  // namespace
}  // namespace quic::ackhandler
