/*
 * Exercises a sent packet history that keeps a slot per sent packet while a path sees only some of
 * the connection's packet numbers. Each test registers records in increasing order, settles some
 * through Remove, DeclareLost or RemovePathProbe, then checks slots, outstanding counts and
 * lookups. Two helpers carry most of this: one builds records from the packet pool, the other
 * reads the live numbers back through the visitor. A slot count and an outstanding count are
 * separate things here, and several tests depend on the difference.
 */
#include "quic/internal/ackhandler/sent_packet_history.h"

#include <gtest/gtest.h>

#include <vector>

namespace quic::ackhandler {
namespace {

// A record with one (empty) control frame: ack-eliciting and outstanding.
PacketRef ackEliciting() {
  PacketRef p = getPacket();
  p->Frames.push_back(Frame{});
  return p;
}

// Lists the packets still held, in visiting order. Returning true keeps the visit going. Slots
// whose packet was settled are passed over, so the result can be shorter than Len().
std::vector<PacketNumber> numbers(sentPacketHistory& h) {
  std::vector<PacketNumber> out;
  h.Packets([&](PacketNumber pn, packet&) {
    out.push_back(pn);
    return true;
  });
  return out;
}

TEST(SentPacketHistory, GappedNumbersTakeOneSlotEach) {
  // This path got 2, 5 and 9 of the connection's numbers; 6 was skipped for it.
  sentPacketHistory h(true);
  h.SentPacket(ackEliciting(), 2);
  h.SentPacket(ackEliciting(), 5);
  h.SkippedPacket(6);
  h.SentPacket(ackEliciting(), 9);
  // Slots follow packets, not the number range: 2 to 9 spans eight numbers but takes three slots,
  // and the skipped 6 lives only in the separate skipped list.
  EXPECT_EQ(h.Len(), 3u);
  EXPECT_EQ(h.FirstPacketNumber(), 2);
  EXPECT_EQ(h.HighestPacketNumber(), 9);
  EXPECT_EQ(h.SkippedPackets(), std::vector<PacketNumber>{6});
  EXPECT_EQ(numbers(h), (std::vector<PacketNumber>{2, 5, 9}));
  EXPECT_EQ(h.NumOutstanding(), 3);

  // Numbers of other paths have no slot here.
  EXPECT_FALSE(h.Remove(3).has_value());
  EXPECT_EQ(h.Remove(3).error().Text(), "packet 3 not found in sent packet history");
  EXPECT_EQ(h.DeclareLost(6), nullptr);
  EXPECT_EQ(h.Len(), 3u);

  // Settling the middle keeps its slot; settling the front drops it and the
  // empty slots behind it.
  ASSERT_TRUE(h.Remove(5).has_value());
  EXPECT_EQ(h.Len(), 3u);
  EXPECT_EQ(numbers(h), (std::vector<PacketNumber>{2, 9}));
  ASSERT_NE(h.DeclareLost(2), nullptr);
  // The slots were 2, empty, 9. Losing 2 frees the front and the empty slot left by 5, so the
  // length falls from 3 to 1 in one step.
  EXPECT_EQ(h.Len(), 1u);
  EXPECT_EQ(h.FirstPacketNumber(), 9);
  EXPECT_EQ(h.NumOutstanding(), 1);
  ASSERT_TRUE(h.Remove(9).has_value());
  EXPECT_EQ(h.Len(), 0u);
  EXPECT_EQ(h.FirstPacketNumber(), protocol::InvalidPacketNumber);
  EXPECT_FALSE(h.HasOutstandingPackets());
  EXPECT_EQ(h.Remove(9).error().Text(), "packet 9 not found in sent packet history");
}

TEST(SentPacketHistory, RegistrationMustIncrease) {
  sentPacketHistory h(true);
  h.SentPacket(ackEliciting(), 3);
  h.SentPacket(ackEliciting(), 5);  // a gap is fine
  // A death test runs its statement in a child process, so the history here still ends at 5 for
  // the second check. A repeated number and a lower one must both abort, whether sent or skipped.
  EXPECT_DEATH(h.SentPacket(ackEliciting(), 5), "non-sequential packet number use");
  EXPECT_DEATH(h.SkippedPacket(4), "non-sequential packet number use");
}

TEST(SentPacketHistory, SkippedNumbers) {
  sentPacketHistory h(true);
  // A skip in an empty history takes no slot; the next packet is the first.
  h.SkippedPacket(0);
  h.SentPacket(ackEliciting(), 4);
  EXPECT_EQ(h.FirstPacketNumber(), 4);
  EXPECT_EQ(h.Len(), 1u);
  // With the earlier 0 these make five skips, so the oldest, 0, drops out of the list.
  for (PacketNumber pn : {10, 20, 30, 40}) h.SkippedPacket(pn);
  // Only the last four are remembered.
  EXPECT_EQ(h.SkippedPackets(), (std::vector<PacketNumber>{10, 20, 30, 40}));
  EXPECT_EQ(h.Len(), 1u);
}

TEST(SentPacketHistory, DifferenceCountsThisPathsPackets) {
  sentPacketHistory h(true);
  for (PacketNumber pn : {1, 4, 7, 8, 12}) h.SentPacket(ackEliciting(), pn);
  h.SkippedPacket(13);
  h.SentPacket(ackEliciting(), 15);
  struct Case {
    PacketNumber a, b, want;
  };
  // The result counts sent packets above b and up to a. For 12 and 1 these are 4, 7, 8 and 12,
  // giving 4. For 15 and 8 the skipped 13 is left out, giving 2. The upper number need not have
  // been sent: 14 and 4 give 7, 8 and 12. When a is not above b the result is 0.
  for (const Case& c : {Case{12, 1, 4}, Case{12, 7, 2}, Case{15, 8, 2}, Case{15, 12, 1}, Case{13, 12, 0},
                        Case{14, 4, 3}, Case{4, 4, 0}, Case{4, 7, 0}}) {
    EXPECT_EQ(h.Difference(c.a, c.b), c.want) << c.a << " " << c.b;
  }
  // Settled packets in the middle still count.
  ASSERT_TRUE(h.Remove(7).has_value());
  ASSERT_TRUE(h.Remove(8).has_value());
  EXPECT_EQ(h.Difference(12, 4), 3);
}

TEST(SentPacketHistory, OutstandingCounts) {
  sentPacketHistory h(true);
  PacketRef mtu = ackEliciting();
  mtu->IsPathMTUProbePacket = true;
  h.SentPacket(std::move(mtu), 0);
  h.SentPacket(getPacket(), 1);  // no frames
  PacketRef probe = ackEliciting();
  probe->isPathProbePacket = true;
  probe->PathID = 3;
  h.SentPathProbePacket(2, std::move(probe));
  // All three packets take slots, yet none counts as outstanding: an MTU probe, a packet without
  // frames and a path probe are each excluded. The path probe is reported by its own query
  // instead.
  EXPECT_EQ(h.NumOutstanding(), 0);
  EXPECT_FALSE(h.FirstOutstanding().has_value());
  EXPECT_TRUE(h.HasOutstandingPathProbes());
  h.SentPacket(ackEliciting(), 3);
  h.SentPacket(ackEliciting(), 4);
  ASSERT_TRUE(h.FirstOutstanding().has_value());
  EXPECT_EQ(h.FirstOutstanding()->PacketNumber, 3);
  EXPECT_EQ(h.NumOutstanding(), 2);
  EXPECT_EQ(h.Len(), 5u);
}

TEST(SentPacketHistory, PathProbes) {
  sentPacketHistory h(true);
  PacketRef probe = ackEliciting();
  probe->isPathProbePacket = true;
  probe->PathID = 7;
  packet* real = probe.get();
  h.SentPathProbePacket(10, std::move(probe));
  // The placeholder is on the probe's path, not on path 0.
  packet* placeholder = nullptr;
  h.Packets([&](PacketNumber pn, packet& p) {
    EXPECT_EQ(pn, 10);
    placeholder = &p;
    return true;
  });
  ASSERT_NE(placeholder, nullptr);
  EXPECT_NE(placeholder, real);
  EXPECT_TRUE(placeholder->isPathProbePacket);
  EXPECT_FALSE(placeholder->ackEliciting());
  EXPECT_TRUE(placeholder->SendTime.IsZero());
  EXPECT_EQ(placeholder->PathID, 7u);

  // One call must move both records to the new path, or the visitor and the probe lookup would
  // disagree about it. The returned pointer is the real probe, not the placeholder.
  auto r = h.SetPathID(10, 2);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.p, real);
  EXPECT_EQ(real->PathID, 2u);
  EXPECT_EQ(placeholder->PathID, 2u);
  EXPECT_FALSE(h.SetPathID(11, 2).found);

  ASSERT_TRUE(h.FirstOutstandingPathProbe().has_value());
  EXPECT_EQ(h.FirstOutstandingPathProbe()->Packet, real);
  EXPECT_EQ(h.RemovePathProbe(11), nullptr);
  // The removed probe is returned as an owning reference that ends with this statement, so only
  // its address is compared.
  EXPECT_EQ(h.RemovePathProbe(10).get(), real);
  EXPECT_FALSE(h.HasOutstandingPathProbes());
}

TEST(SentPacketHistory, VisitorMayRemoveWhileVisiting) {
  sentPacketHistory h(true);
  // Enough packets to make the ring grow and wrap.
  for (PacketNumber pn = 0; pn < 100; pn += 2) h.SentPacket(ackEliciting(), pn);
  // Fifty packets went in. Removing 20 from the front and adding 20 more leaves 40 to 138, again
  // fifty packets.
  for (PacketNumber pn = 0; pn < 40; pn += 2) ASSERT_TRUE(h.Remove(pn).has_value());
  for (PacketNumber pn = 100; pn < 140; pn += 2) h.SentPacket(ackEliciting(), pn);
  std::vector<PacketNumber> seen;
  h.Packets([&](PacketNumber pn, packet&) {
    seen.push_back(pn);
    // Remove every visited packet but one in three.
    if (pn % 3 != 0) {
      EXPECT_NE(h.DeclareLost(pn), nullptr);
    }
    // Returning false stops the visit after the current packet, so 120 is still seen but 122 is
    // not.
    return pn < 120;
  });
  std::vector<PacketNumber> want;
  for (PacketNumber pn = 40; pn <= 120; pn += 2) want.push_back(pn);
  EXPECT_EQ(seen, want);
  std::vector<PacketNumber> left;
  for (PacketNumber pn = 40; pn < 140; pn += 2) {
    // Packets above 120 were not visited and stay, as do visited multiples of three. 40 was the
    // front and is removed during the visit, which moves the first number to 42.
    if (pn > 120 || pn % 3 == 0) left.push_back(pn);
  }
  EXPECT_EQ(numbers(h), left);
  EXPECT_EQ(h.FirstPacketNumber(), 42);
}

TEST(SentPacketHistory, PoolResetsRecords) {
  packet* raw = nullptr;
  {
    PacketRef p = ackEliciting();
    p->LargestAcked = 7;
    p->Length = 1200;
    p->PathID = 1;
    p->sentNotified = true;
    p->includedInBytesInFlight = true;
    p->SendTime = Time::FromNanos(5);
    raw = p.get();
  }
  PacketRef q = getPacket();
  // The pool may hand the same record back; either way it is fresh.
  (void)raw;
  EXPECT_TRUE(q->Frames.empty());
  EXPECT_EQ(q->LargestAcked, 0);
  EXPECT_EQ(q->Length, 0);
  // A fresh record belongs to no path. Zero would not do as the default, since it is itself a path
  // number.
  EXPECT_EQ(q->PathID, protocol::InvalidPathID);
  EXPECT_FALSE(q->sentNotified || q->includedInBytesInFlight || q->isPathProbePacket || q->IsPathMTUProbePacket);
  EXPECT_TRUE(q->SendTime.IsZero());
}

}  // namespace
}  // namespace quic::ackhandler
