/*
 * Checks the two number generators on their own, then the manager that shares one skipping
 * generator among paths. Because skips are random, the tests assert bounds and relations between
 * neighbouring numbers instead of fixed sequences. Peek is compared with the following Pop
 * throughout, since a packet's header length is worked out before its number is taken.
 */
#include "quic/internal/ackhandler/packet_number_generator.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "quic/internal/ackhandler/path_packet_number_manager.h"

namespace quic::ackhandler {
namespace {

using protocol::Encryption0RTT;
using protocol::Encryption1RTT;
using protocol::EncryptionHandshake;
using protocol::EncryptionInitial;
using protocol::InvalidPathID;

skippingPacketNumberGenerator newSkipping() {
  return skippingPacketNumberGenerator(0, protocol::SkipPacketInitialPeriod, protocol::SkipPacketMaxPeriod);
}

TEST(SkippingPacketNumberGenerator, FirstSkipWindow) {
  // The draw is random: look at many fresh generators.
  for (int i = 0; i < 300; i++) {
    // A fresh generator has next_ at 0 and a window of 512, so its first skip is 0 + 3 plus a draw
    // of 0 to 511, which gives 3 to 514.
    auto g = newSkipping();
    for (PacketNumber want = 0; want < 3; want++) {
      const poppedPacketNumber p = g.Pop();
      ASSERT_FALSE(p.skipped);
      ASSERT_EQ(p.pn, want);
    }
    PacketNumber last = 2;
    for (;;) {
      const poppedPacketNumber p = g.Pop();
      if (p.skipped) {
        // A skipped result carries the number after the gap, so the one left out is pn - 1.
        EXPECT_GE(p.pn - 1, 3);
        EXPECT_LE(p.pn - 1, 514);
        break;
      }
      ASSERT_EQ(p.pn, last + 1);
      last = p.pn;
    }
  }
}

TEST(SkippingPacketNumberGenerator, PeekMatchesPopAndSkipsAreSpaced) {
  auto g = newSkipping();
  PacketNumber prev = -1;
  PacketNumber lastSkipped = -1;
  int skips = 0;
  // Enough numbers for the period to reach its maximum (nine doublings).
  for (int i = 0; i < 600000; i++) {
    const PacketNumber peeked = g.Peek();
    ASSERT_EQ(g.Peek(), peeked);
    const poppedPacketNumber p = g.Pop();
    ASSERT_EQ(p.pn, peeked);
    if (p.skipped) {
      ASSERT_EQ(p.pn, prev + 2);
      // At least four numbers handed out between two skipped ones.
      if (lastSkipped >= 0) {
        // After skipping s, next_ is s + 2 and the next skip is at least three further on, at s +
        // 5. The numbers s + 1 to s + 4 are handed out in between.
        ASSERT_GE(p.pn - 1 - lastSkipped, 5);
      }
      lastSkipped = p.pn - 1;
      skips++;
    } else {
      ASSERT_EQ(p.pn, prev + 1);
    }
    prev = p.pn;
    ASSERT_LE(g.Period(), protocol::SkipPacketMaxPeriod);
  }
  EXPECT_EQ(g.Period(), protocol::SkipPacketMaxPeriod);
  // The first nine windows add up to 512 + 1024 + ... + 131072 = 261632 numbers, plus a few per
  // skip, so 600000 pops pass nine skips whatever is drawn.
  EXPECT_GE(skips, 9);
}

TEST(SequentialPacketNumberGenerator, CountsFromItsStart) {
  sequentialPacketNumberGenerator g(42);
  EXPECT_EQ(g.Peek(), 42);
  EXPECT_EQ(g.Pop().pn, 42);
  const poppedPacketNumber p = g.Pop();
  EXPECT_FALSE(p.skipped);
  EXPECT_EQ(p.pn, 43);
}

// One sequence per connection: a number is used by one packet only,
// whichever path carries it (the paths share one 1-RTT key and IV).
TEST(PathPacketNumberManager, PathsShareOneSequence) {
  PathPacketNumberManager m;
  struct Pop {
    protocol::PathID path;
    protocol::EncryptionLevel level;
  };
  // Mixes levels and paths so that neighbouring pops differ in one or both. 200 rounds of nine
  // make 1800 pops, and the second skip comes at 1542 at the latest, so gaps are crossed too.
  const Pop order[] = {{InvalidPathID, Encryption0RTT}, {InvalidPathID, Encryption0RTT}, {InvalidPathID, Encryption1RTT},
                       {0, Encryption1RTT},             {InvalidPathID, Encryption1RTT}, {1, Encryption1RTT},
                       {1, Encryption1RTT},             {0, Encryption0RTT},             {InvalidPathID, Encryption1RTT}};
  std::set<PacketNumber> seen;
  PacketNumber prev = -1;
  for (int round = 0; round < 200; round++) {
    for (const Pop& p : order) {
      const auto [peeked, len] = m.PeekPacketNumber(p.path, p.level);
      (void)len;
      const poppedPacketNumber got = m.PopPacketNumberWithSkip(p.path, p.level);
      ASSERT_EQ(got.pn, peeked);
      ASSERT_EQ(got.pn, got.skipped ? prev + 2 : prev + 1);
      ASSERT_TRUE(seen.insert(got.pn).second) << got.pn;
      prev = got.pn;
      // For 0-RTT this reads the path's 1-RTT entry, because the manager folds the two levels
      // together.
      EXPECT_EQ(m.Highest(p.path, p.level).first, got.pn);
    }
  }
  // Path 0 and the default path are different entries.
  EXPECT_NE(m.Highest(0, Encryption1RTT).first, m.Highest(InvalidPathID, Encryption1RTT).first);
}

TEST(PathPacketNumberManager, LengthAgainstThePathsHighestAcked) {
  PathPacketNumberManager m;
  for (int i = 0; i < 10; i++) m.PopPacketNumber(0, Encryption1RTT);
  m.SetHighestAcked(0, Encryption1RTT, 5);
  m.SetHighestAcked(0, Encryption1RTT, 3);  // never lowered
  EXPECT_EQ(m.Highest(0, Encryption1RTT).second, 5);
  EXPECT_EQ(m.Highest(1, Encryption1RTT).second, protocol::InvalidPacketNumber);
  // Ten pops cross at most two skips, so the peeked number is 10 to 12, a distance of 5 to 7 from
  // the acknowledged 5.
  EXPECT_EQ(m.PeekPacketNumber(0, Encryption1RTT).second, protocol::PacketNumberLen2);
}

TEST(PathPacketNumberManager, LongHeaderLevelsCountPerPath) {
  PathPacketNumberManager m;
  EXPECT_EQ(m.PopPacketNumber(InvalidPathID, EncryptionInitial), 0);
  EXPECT_EQ(m.PopPacketNumber(InvalidPathID, EncryptionInitial), 1);
  EXPECT_EQ(m.PopPacketNumber(InvalidPathID, EncryptionHandshake), 0);
  // Path 3 starts again at 0 although the default path has already used Initial numbers 0 and 1.
  EXPECT_EQ(m.PopPacketNumber(3, EncryptionInitial), 0);
}

}  // namespace
}  // namespace quic::ackhandler
