/*
 * Drives the queues with made-up receive times instead of a clock, so expiry is tested to the
 * millisecond without waiting. Packets carry pooled buffers and drops go to an event recorder; the
 * fixture checks after each test that no buffer leaked, and dosDrops tells which removals were
 * recorded as drops.
 */
#include "quic/zero_rtt_queue.h"

#include <gtest/gtest.h>

#include <vector>

#include "quic/qlog/event.h"
#include "quic/socket_test_util.h"
#include "quic/transport_test_util.h"
#include "testing/recorder.h"

namespace quic {
namespace {

using testing::connIDOfLen;

const utils::NetAddr kClient = testing::addr("192.0.2.1:6000");
// Not zero, because a zero Time means unset to the queues; 2^40 ns is about 18 minutes.
const monotime::Time t0 = monotime::Time::FromNanos(int64_t{1} << 40);

receivedPacket zeroRTT(const protocol::ConnectionID& id, monotime::Time rcv, size_t size = 100) {
  return testing::makePacket(testing::longHeaderPacket(1, 1, id, connIDOfLen(4), size), kClient, rcv);
}

class ZeroRTTQueuesTest : public ::testing::Test {
 protected:
  // Packets still queued hold buffers, so they are released before the leak check.
  void TearDown() override {
    q.clear();
    leaks.Verify();
  }
  // Counts the recorded drops and checks the type and version of each. For expired packets this
  // also covers the version that cleanup parses from the packet.
  size_t dosDrops() {
    size_t n = 0;
    for (const qlog::PacketDropped* e : recorder.Events<qlog::PacketDropped>()) {
      EXPECT_EQ(e->Header.PacketType.String(), "0RTT");
      EXPECT_EQ(e->Header.Version, protocol::Version1);
      n += e->Trigger.String() == "dos_prevention";
    }
    return n;
  }

  bufferLeakCheck leaks;
  quic::testing::EventRecorder recorder;
  // Holds a pointer to recorder, so it must be declared after it and be destroyed first.
  zeroRTTQueues q{&recorder, utils::NewLogger(utils::LogLevelNothing)};
};

TEST_F(ZeroRTTQueuesTest, ThirtyOnePacketsPerIDAndThirtyTwoIDs) {
  const auto id = connIDOfLen(8, 1);
  for (int i = 0; i < protocol::Max0RTTQueueLen; ++i) {
    receivedPacket p = zeroRTT(id, t0);
    ASSERT_TRUE(q.enqueue(id, p, protocol::Version1)) << i;
  }
  // The 32nd packet for one ID is refused and stays the caller's.
  receivedPacket extra = zeroRTT(id, t0);
  EXPECT_FALSE(q.enqueue(id, extra, protocol::Version1));
  EXPECT_TRUE(extra.buffer);
  EXPECT_EQ(q.len(id), 31u);

  // Starts at 1 because the queue of id is the first of the 32.
  for (int i = 1; i < protocol::Max0RTTQueues; ++i) {
    const auto other = connIDOfLen(8, static_cast<uint8_t>(8 * i));
    receivedPacket p = zeroRTT(other, t0);
    ASSERT_TRUE(q.enqueue(other, p, protocol::Version1)) << i;
  }
  EXPECT_EQ(q.size(), 32u);
  // A 33rd ID is refused.
  receivedPacket p = zeroRTT(connIDOfLen(8, 0xff), t0);
  EXPECT_FALSE(q.enqueue(connIDOfLen(8, 0xff), p, protocol::Version1));
  // One drop for the 32nd packet of the first ID and one for the 33rd ID; packets that were kept
  // record nothing.
  EXPECT_EQ(dosDrops(), 2u);
}

// Queue a gets packets at 0 and 90 ms, queue b one at 30 ms, so they expire at 100 and 130 ms.
TEST_F(ZeroRTTQueuesTest, ExpiresOneHundredMillisecondsAfterTheFirstPacket) {
  const auto a = connIDOfLen(8, 1);
  const auto b = connIDOfLen(8, 2);
  receivedPacket pa = zeroRTT(a, t0);
  receivedPacket pb = zeroRTT(b, t0 + std::chrono::milliseconds(30));
  receivedPacket pa2 = zeroRTT(a, t0 + std::chrono::milliseconds(90));
  ASSERT_TRUE(q.enqueue(a, pa, protocol::Version1));
  ASSERT_TRUE(q.enqueue(b, pb, protocol::Version1));
  ASSERT_TRUE(q.enqueue(a, pa2, protocol::Version1));
  EXPECT_EQ(q.nextCleanup(), t0 + std::chrono::milliseconds(100));

  q.cleanup(t0 + std::chrono::milliseconds(99));
  EXPECT_EQ(q.size(), 2u);
  // An expiration equal to now counts as passed; a later packet does not
  // extend its queue.
  q.cleanup(t0 + std::chrono::milliseconds(100));
  EXPECT_EQ(q.len(a), 0u);
  EXPECT_EQ(q.len(b), 1u);
  // Both packets of a, including the one that had waited only 10 ms: a queue expires as a whole.
  EXPECT_EQ(dosDrops(), 2u);
  EXPECT_EQ(q.nextCleanup(), t0 + std::chrono::milliseconds(130));
  q.cleanup(t0 + std::chrono::seconds(1));
  EXPECT_EQ(q.size(), 0u);
  EXPECT_TRUE(q.nextCleanup().IsZero());
}

TEST_F(ZeroRTTQueuesTest, DeliverHandsPacketsOverInArrivalOrderAndDropReleases) {
  const auto a = connIDOfLen(8, 1);
  // Different sizes make the packets distinguishable, so the recorded sizes show the order of
  // delivery.
  for (size_t n : {100, 101, 102}) {
    receivedPacket p = zeroRTT(a, t0, n);
    ASSERT_TRUE(q.enqueue(a, p, protocol::Version1));
  }
  std::vector<size_t> sizes;
  EXPECT_TRUE(q.deliver(a, [&](receivedPacket p) { sizes.push_back(p.Size()); }));
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 101, 102}));
  EXPECT_FALSE(q.deliver(a, [&](receivedPacket) { ADD_FAILURE(); }));

  receivedPacket p = zeroRTT(a, t0);
  ASSERT_TRUE(q.enqueue(a, p, protocol::Version1));
  q.drop(a);
  EXPECT_EQ(q.size(), 0u);
  // Neither delivering nor dropping a queue counts as a refused packet, so no event is recorded.
  EXPECT_EQ(dosDrops(), 0u);
}

}  // namespace
}  // namespace quic
