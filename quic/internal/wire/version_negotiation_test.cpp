/*
 * Builds Version Negotiation packets with ComposeVersionNegotiation, reads them back with
 * ParseVersionNegotiationPacket and compares the fields. The composer draws random bits and
 * inserts a reserved version, so the tests check sizes, fixed bytes and counts rather than one
 * complete byte string. Malformed input is written by hand in hex and judged by its error text.
 */
#include "quic/internal/wire/version_negotiation.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "quic/internal/wire/header.h"
#include "testing/hex.h"

namespace quic::wire {
namespace {

using protocol::ArbitraryLenConnectionID;
using protocol::Version;
using protocol::Version1;
using protocol::Version2;
using testing::FromHex;

// Reserved versions have the form 0x?a?a?a?a: the mask keeps the low half of each byte, so
// 0x1a2a3a4a gives 0x0a0a0a0a, while version 1 (0x00000001) gives 1 and is not reserved.
bool isReserved(Version v) { return (static_cast<uint32_t>(v) & 0x0f0f0f0f) == 0x0a0a0a0a; }

TEST(VersionNegotiation, Compose) {
  const std::vector<Version> ours = {Version1, Version2};
  std::set<uint8_t> lowBits;
  for (int i = 0; i < 32; ++i) {
    std::vector<uint8_t> b =
        ComposeVersionNegotiation(ArbitraryLenConnectionID(FromHex("0102")), ArbitraryLenConnectionID(), ours);
    // 1 first byte, 4 of version zero, 1 + 2 for the destination ID, 1 + 0 for the empty source
    // ID, and 3 versions of 4 bytes: 21.
    ASSERT_EQ(b.size(), 21u);
    EXPECT_EQ(b[0] & 0xc0, 0xc0);
    lowBits.insert(b[0] & 0x3f);
    EXPECT_EQ(testing::ToHex(std::span<const uint8_t>(b).subspan(1, 8)), "0000000002010200");
    EXPECT_TRUE(IsVersionNegotiationPacket(b));

    auto p = ParseVersionNegotiationPacket(b);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->dest, ArbitraryLenConnectionID(FromHex("0102")));
    EXPECT_EQ(p->src.Len(), 0u);
    ASSERT_EQ(p->versions.size(), 3u);
    // Ours in their order, with one reserved version somewhere.
    std::vector<Version> rest;
    int reserved = 0;
    for (Version v : p->versions) {
      if (isReserved(v)) {
        reserved++;
      } else {
        rest.push_back(v);
      }
    }
    EXPECT_EQ(reserved, 1);
    EXPECT_EQ(rest, ours);
  }
  // One draw could repeat by chance; 32 equal draws of six random bits practically cannot.
  EXPECT_GT(lowBits.size(), 1u) << "the first byte is random";
}

TEST(VersionNegotiation, ParseErrors) {
  struct {
    const char* name;
    std::string hex;
    std::string err;
  } cases[] = {
      {"TooShort", "80 000000", "EOF"},
      {"NoDestLength", "80 00000000", "EOF"},
      {"CutInDestID", "80 00000000 04 0102", "EOF"},
      {"CutInSrcID", "80 00000000 00 02 01", "EOF"},
      {"NoVersions", "80 00000000 01 aa 01 bb", "Version Negotiation packet has empty version list"},
      {"SixVersionBytes", "80 00000000 01 aa 01 bb 00000001 6b33",
       "Version Negotiation packet has a version list with an invalid length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParseVersionNegotiationPacket(FromHex(c.hex));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text(), c.err);
  }
}

TEST(VersionNegotiation, LongConnectionIDs) {
  // Up to 255 bytes per ID here, unlike in ordinary long headers.
  const std::vector<uint8_t> dest(25, 0xab), src(255, 0xcd);
  const std::vector<Version> one = {Version1};
  std::vector<uint8_t> b =
      ComposeVersionNegotiation(ArbitraryLenConnectionID(dest), ArbitraryLenConnectionID(src), one);
  // The 7 fixed bytes are the first byte, the version and two length bytes; the last 8 hold
  // Version1 and the added reserved version. 255 is the most a one-byte length can express.
  EXPECT_EQ(b.size(), 7u + 25u + 255u + 8u);
  auto p = ParseVersionNegotiationPacket(b);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->dest, ArbitraryLenConnectionID(dest));
  EXPECT_EQ(p->src, ArbitraryLenConnectionID(src));
  EXPECT_EQ(p->versions.size(), 2u);
}

}  // namespace
}  // namespace quic::wire
