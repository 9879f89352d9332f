#include "quic/packet_buffer.h"

#include <gtest/gtest.h>

namespace quic {
namespace {

class PacketBufferTest : public ::testing::Test {
 protected:
  void SetUp() override { before_ = GetPacketBufferPoolStats(); }
  // Every test must leave the pools as it found them.
  void TearDown() override {
    PacketBufferPoolStats after = GetPacketBufferPoolStats();
    EXPECT_EQ(after.outstanding, before_.outstanding);
    EXPECT_EQ(after.largeOutstanding, before_.largeOutstanding);
  }
  PacketBufferPoolStats before_;
};

TEST_F(PacketBufferTest, FreshBuffersHaveOneHolderAndNoBytes) {
  packetBuffer* b = getPacketBuffer();
  EXPECT_EQ(b->RefCount(), 1);
  EXPECT_EQ(b->Len(), 0u);
  EXPECT_EQ(b->Cap(), 1452u);
  b->SetLen(100);
  b->Release();
  packetBuffer* again = getPacketBuffer();  // reused buffers come back empty
  EXPECT_EQ(again->Len(), 0u);
  again->Release();
  packetBuffer* large = getLargePacketBuffer();
  EXPECT_EQ(large->Cap(), 20480u);
  EXPECT_EQ(GetPacketBufferPoolStats().largeOutstanding, before_.largeOutstanding + 1);
  large->Release();
}

// A datagram with three coalesced packets: the walker keeps the datagram's own
// reference until the walk ends, each handler drops its share.
TEST_F(PacketBufferTest, CoalescedPacketsAllHandledReturnTheBuffer) {
  packetBuffer* b = getPacketBuffer();
  b->SetLen(1200);
  for (int part = 0; part < 3; ++part) {
    b->Split();
    b->Decrement();  // the handler is done with its part
    EXPECT_EQ(b->Data().size(), 1200u) << "still readable during the walk";
  }
  EXPECT_EQ(GetPacketBufferPoolStats().outstanding, before_.outstanding + 1);
  b->Decrement();
  b->MaybeRelease();
  EXPECT_EQ(GetPacketBufferPoolStats().outstanding, before_.outstanding);
}

TEST_F(PacketBufferTest, QueuedPartKeepsTheBufferUntilDropped) {
  PacketBufferRef datagram = PacketBufferRef::New();
  PacketBufferRef queued = datagram.Share();  // second packet: undecryptable for now
  datagram.reset();                           // the walk is over
  EXPECT_EQ(queued->RefCount(), 1);
  EXPECT_EQ(GetPacketBufferPoolStats().outstanding, before_.outstanding + 1);
  queued.reset();  // handled again, or dropped
  EXPECT_EQ(GetPacketBufferPoolStats().outstanding, before_.outstanding);
}

TEST_F(PacketBufferTest, HandleMovesAndDetaches) {
  PacketBufferRef a = PacketBufferRef::NewLarge();
  PacketBufferRef b = std::move(a);
  EXPECT_FALSE(a);
  ASSERT_TRUE(b);
  packetBuffer* raw = b.Detach();
  EXPECT_FALSE(b);
  EXPECT_EQ(raw->RefCount(), 1);
  raw->Release();
}

TEST(PacketBufferDeathTest, BrokenCountsStop) {
  EXPECT_DEATH(
      {
        packetBuffer* b = getPacketBuffer();
        b->Split();
        b->Release();
      },
      "packetBuffer refCount not zero");
  EXPECT_DEATH(
      {
        packetBuffer* b = getPacketBuffer();
        b->Decrement();
        b->Decrement();
      },
      "negative packetBuffer refCount");
  EXPECT_DEATH(getPacketBuffer()->SetLen(1453), "packetBuffer length beyond its capacity");
}

}  // namespace
}  // namespace quic
