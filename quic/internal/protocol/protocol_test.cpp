/*
 * Tests small value types and conversions of the QUIC protocol layer: connection IDs, version
 * choice and greasing, packet number coding, stream ID arithmetic and the texts and bit forms of
 * enums, plus the bounded random helper. Tables pair inputs with fixed results, and round trips
 * check that two conversions undo each other. Random results are tested by their length, order or
 * range, not by exact value. Broken preconditions are expected to end the process, so they sit in
 * separate death tests.
 */
#include "quic/internal/protocol/protocol.h"

#include <gtest/gtest.h>

#include <set>

#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/packet_number.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/utils/rand.h"
#include "testing/hex.h"

namespace quic::protocol {
namespace {

TEST(ConnectionID, TextForms) {
  EXPECT_EQ(ConnectionID().String(), "(empty)");
  std::vector<uint8_t> two = {0x0a, 0xff};
  EXPECT_EQ(ParseConnectionID(two).String(), "0aff");
  std::vector<uint8_t> twenty(20, 0x11);
  EXPECT_EQ(ParseConnectionID(twenty).String(), std::string(40, '1'));
  // 25 bytes is more than ConnectionID accepts (21 already dies, see below), so this shows that
  // ArbitraryLenConnectionID has no such limit.
  std::string ab;
  for (int i = 0; i < 25; ++i) ab += "ab";
  EXPECT_EQ(ArbitraryLenConnectionID(std::vector<uint8_t>(25, 0xab)).String(), ab);
  EXPECT_EQ(ArbitraryLenConnectionID().String(), "(empty)");
}

TEST(ConnectionID, EqualityCoversLengthAndBytes) {
  std::vector<uint8_t> a = {1, 2, 3};
  std::vector<uint8_t> a0 = {1, 2, 3, 0};
  EXPECT_EQ(ParseConnectionID(a), ParseConnectionID(a));
  // The two inputs differ only by a trailing zero, so comparing zero-padded bytes without the
  // length would wrongly make them equal.
  EXPECT_NE(ParseConnectionID(a), ParseConnectionID(a0));
  EXPECT_EQ(std::hash<ConnectionID>()(ParseConnectionID(a)), std::hash<ConnectionID>()(ParseConnectionID(a)));
}

TEST(ConnectionID, GenerateHasRequestedLengthAndVaries) {
  auto a = GenerateConnectionID(20);
  auto b = GenerateConnectionID(20);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->Len(), 20u);
  // Two random 20-byte IDs could in principle be equal, but the chance is negligible.
  EXPECT_NE(*a, *b);
  auto empty = GenerateConnectionID(0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Len(), 0u);
  DefaultConnectionIDGenerator gen(DefaultConnectionIDLength);
  EXPECT_EQ(gen.ConnectionIDLen(), 4);
  EXPECT_EQ(gen.GenerateConnectionID()->Len(), 4u);
}

TEST(ConnectionIDDeathTest, TooLongIsABrokenInvariant) {
  std::vector<uint8_t> b(21);
  // EXPECT_DEATH runs the statement in a child process, so the abort does not end the test run. 21
  // is the first length past the 20 accepted above.
  EXPECT_DEATH(ParseConnectionID(b), "invalid conn id length");
  EXPECT_DEATH((void)GenerateConnectionID(21), "invalid conn id length");
}

TEST(Version, Text) {
  struct {
    uint32_t v;
    const char* text;
  } cases[] = {
      {0x00000001, "v1"},      {0x6b3343cf, "v2"},          {0xff00001d, "draft-29"},
      {0xffffffff, "unknown"}, {0x51303433, "gQUIC 43"},    {0x51303439, "gQUIC 49"},
      {0x51303030, "0x51303030"}, {0x51303440, "0x51303440"}, {0x1a2a3a4a, "0x1a2a3a4a"},
  };
  // The gQUIC range excludes its lower end and includes its upper one: 0x51303030 and 0x51303440
  // print as plain hex, while 0x51303439 prints as "gQUIC 49". The last two bytes supply the
  // digits, 0x34 0x33 giving "43".
  for (const auto& c : cases) EXPECT_EQ(ToString(Version{c.v}), c.text) << c.v;
  const Version list[] = {Version1, Version2};
  EXPECT_EQ(ToString(std::span<const Version>(list)), "[v1 v2]");
}

TEST(Version, SupportAndChoice) {
  EXPECT_TRUE(IsValidVersion(Version1));
  EXPECT_TRUE(IsValidVersion(Version2));
  EXPECT_FALSE(IsValidVersion(versionDraft29));
  // The peer lists an unknown version first and Version2 ahead of Version1, so following the
  // peer's order would give a different answer.
  const Version theirs[] = {Version{0x1a2a3a4a}, Version2, Version1};
  ChosenVersion c = ChooseSupportedVersion(SupportedVersions, theirs);
  EXPECT_TRUE(c.found);
  EXPECT_EQ(c.version, Version1);  // our order wins
  const Version none[] = {versionDraft29};
  EXPECT_FALSE(ChooseSupportedVersion(SupportedVersions, none).found);
}

TEST(Version, GreasedListKeepsOrderAndAddsOneReservedVersion) {
  const std::vector<Version> supported = {Version1, Version2};
  std::set<size_t> positions;
  // The position is random, so the loop draws until positions 0, 1 and 2 have been seen. With a
  // uniform choice, missing one of them in 200 draws is practically impossible.
  for (int i = 0; i < 200 && positions.size() < 3; ++i) {
    std::vector<Version> g = GetGreasedVersions(supported);
    ASSERT_EQ(g.size(), 3u);
    std::vector<Version> rest;
    // 99 can't be an index into a list of 3, so it marks "no reserved version found".
    size_t reservedAt = 99;
    for (size_t k = 0; k < g.size(); ++k) {
      const uint32_t v = static_cast<uint32_t>(g[k]);
      // The mask keeps the low half of each byte: 0x1a2a3a4a becomes 0x0a0a0a0a and matches, while
      // Version2 becomes 0x0b03030f and does not.
      if ((v & 0x0f0f0f0fu) == 0x0a0a0a0au) {
        reservedAt = k;
      } else {
        rest.push_back(g[k]);
      }
    }
    ASSERT_NE(reservedAt, 99u);
    positions.insert(reservedAt);
    // With three entries in total, two left over in the original order mean that exactly one was
    // inserted.
    EXPECT_EQ(rest, supported);
  }
  EXPECT_EQ(positions.size(), 3u) << "the reserved version takes every position";
  EXPECT_EQ(supported, (std::vector<Version>{Version1, Version2}));
}

// The length depends on the distance to the largest acknowledged packet, not on the number itself.
// With largestAcked 10, a distance of 0x7fffff still fits 3 bytes and 0x800000 needs 4. Short
// distances still give 2.
TEST(PacketNumber, LengthForHeader) {
  struct {
    PacketNumber pn, largestAcked;
    PacketNumberLen want;
  } cases[] = {
      {0x7fff, InvalidPacketNumber, 3}, {0x7ffe, InvalidPacketNumber, 2}, {100, 90, 2},
      {0x7fffff + 10, 10, 3},          {0x800000 + 10, 10, 4},           {0, InvalidPacketNumber, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(PacketNumberLengthForHeader(c.pn, c.largestAcked), c.want) << c.pn;
}

// Decoding picks the number with the given low bits that lies closest to largest + 1. For largest
// 0x200 and one byte 0xff, 0x201 is expected; 0x2ff is over half a window (0x80) ahead, so 0x100
// is subtracted, giving 0x1ff. A largest of -1 makes packet 0 the expected one.
TEST(PacketNumber, DecodeMatchesRFC9000AppendixA3) {
  struct {
    PacketNumberLen len;
    PacketNumber largest, truncated, want;
  } cases[] = {
      {2, 0xa82f30ea, 0x9b32, 0xa82f9b32},
      {1, -1, 0, 0},
      {1, 0xff, 0x00, 0x100},      // wraps forward
      {1, 0x17f, 0xff, 0x1ff},
      {1, 0x200, 0xff, 0x1ff},     // just behind
      {2, 0x10000, 0xffff, 0xffff},
      {4, (int64_t{1} << 62) - 2, 0xffffffff, (int64_t{1} << 62) - 1},  // no wrap past 2^62
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodePacketNumber(c.len, c.largest, c.truncated), c.want) << std::hex << c.largest << " " << c.truncated;
  }
}

// Stream numbers start at 1, and 0 stands for no stream. Bit 0 of an ID gives the initiator and
// bit 1 the type, so the third server unidirectional stream is 4 * (3 - 1) + 3 = 11.
TEST(StreamID, NumbersTypesAndInitiators) {
  EXPECT_EQ(StreamIDOf(3, StreamTypeUni, PerspectiveServer), 11);
  EXPECT_EQ(StreamNumOf(11), 3);
  EXPECT_EQ(StreamIDOf(0, StreamTypeBidi, PerspectiveClient), InvalidStreamID);
  EXPECT_EQ(StreamNumOf(InvalidStreamID), 0);
  struct {
    StreamID id;
    Perspective by;
    StreamType type;
  } cases[] = {
      {0, PerspectiveClient, StreamTypeBidi},
      {1, PerspectiveServer, StreamTypeBidi},
      {2, PerspectiveClient, StreamTypeUni},
      {3, PerspectiveServer, StreamTypeUni},
      {4, PerspectiveClient, StreamTypeBidi},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InitiatedBy(c.id), c.by) << c.id;
    EXPECT_EQ(StreamTypeOf(c.id), c.type) << c.id;
    EXPECT_EQ(StreamIDOf(StreamNumOf(c.id), c.type, c.by), c.id);
  }
}

// EXPECT_STREQ is needed where ToString returns a C string, since EXPECT_EQ would compare
// pointers. The casts produce values outside the enums to reach the fallback texts.
TEST(Enums, Texts) {
  EXPECT_STREQ(ToString(EncryptionInitial), "Initial");
  EXPECT_STREQ(ToString(EncryptionHandshake), "Handshake");
  EXPECT_STREQ(ToString(Encryption0RTT), "0-RTT");
  EXPECT_STREQ(ToString(Encryption1RTT), "1-RTT");
  EXPECT_STREQ(ToString(static_cast<EncryptionLevel>(9)), "unknown");
  EXPECT_STREQ(ToString(PerspectiveServer), "server");
  EXPECT_STREQ(ToString(PerspectiveClient), "client");
  EXPECT_STREQ(ToString(static_cast<Perspective>(0)), "invalid perspective");
  EXPECT_EQ(Opposite(PerspectiveClient), PerspectiveServer);
  EXPECT_EQ(ToString(PacketType0RTT), "0-RTT Protected");
  EXPECT_EQ(ToString(static_cast<PacketType>(7)), "unknown packet type: 7");
  EXPECT_EQ(ToString(ECT0), "ECT(0)");
  EXPECT_EQ(ToString(ECNNon), "Not-ECT");
  EXPECT_EQ(ToString(static_cast<ECN>(9)), "invalid ECN value: 9");
  EXPECT_STREQ(ToString(Bit(0)), "0");
  EXPECT_STREQ(ToString(Bit(3)), "1");
  EXPECT_STREQ(ToString(KeyPhaseUndefined), "undefined");
}

TEST(Enums, ECNBitsAndTLSLevels) {
  EXPECT_EQ(ParseECNHeaderBits(0x03), ECNCE);
  // The upper six bits are ignored: 0xfe ends in binary 10, which is ECT0.
  EXPECT_EQ(ParseECNHeaderBits(0xfe), ECT0);
  for (ECN e : {ECNNon, ECT1, ECT0, ECNCE}) EXPECT_EQ(ParseECNHeaderBits(ToHeaderBits(e)), e);
  EXPECT_EQ(ToHeaderBits(ECT0), 2);
  for (EncryptionLevel e : {EncryptionInitial, EncryptionHandshake, Encryption0RTT, Encryption1RTT}) {
    EXPECT_EQ(FromTLSEncryptionLevel(ToTLSEncryptionLevel(e)), e);
  }
  // The round trip would pass with any one-to-one mapping, so these two lines pin the actual
  // numbers.
  EXPECT_EQ(ToTLSEncryptionLevel(Encryption0RTT), 1);
  EXPECT_EQ(ToTLSEncryptionLevel(EncryptionHandshake), 2);
}

TEST(EnumsDeathTest, BrokenInvariants) {
  EXPECT_DEATH(ToHeaderBits(ECNUnsupported), "ECN unsupported");
  // The expected text is searched for in the child's error output, so it must stay in step with
  // the check's message. Its "unknown" is what ToString gives for a level outside the enum.
  EXPECT_DEATH(ToTLSEncryptionLevel(static_cast<EncryptionLevel>(0)), "unexpected encryption level: unknown");
  EXPECT_DEATH(FromTLSEncryptionLevel(7), "unexpect encryption level");
}

TEST(Rand, Int31nStaysInRange) {
  utils::Rand r;
  for (int i = 0; i < 2000; ++i) {
    // One bound that is not a power of two and one that is; the result must stay below both.
    int32_t v = r.Int31n(3);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 3);
    int32_t p = r.Int31n(8);
    ASSERT_GE(p, 0);
    ASSERT_LT(p, 8);
  }
}

}  // namespace
}  // namespace quic::protocol
