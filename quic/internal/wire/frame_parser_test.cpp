/*
 * Drives FrameParser with hand-encoded bytes and checks type, consumed count and error text. The
 * gating test builds one large table, generated for the base types and written out for the
 * extensions, and runs a fresh parser per row. The remaining tests cover padding and payload end,
 * the ACK delay exponent, the reuse of the ACK frame, and the wrapping of body errors.
 */
#include "quic/internal/wire/frame_parser.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/text.h"
#include "quic/quicvarint/varint.h"
#include "testing/hex.h"

namespace quic::wire {
namespace {

using protocol::Encryption0RTT;
using protocol::Encryption1RTT;
using protocol::EncryptionHandshake;
using protocol::EncryptionInitial;
using protocol::EncryptionLevel;
using protocol::Version1;
using testing::FromHex;
using namespace std::chrono_literals;

// Everything defaults to off, so a row names just the switches it turns on.
struct Switches {
  bool datagrams = false;
  bool resetStreamAt = false;
  bool ackFrequency = false;
  bool multipath = false;
  bool allowUnknown = false;
};

// Three switches are constructor arguments, the other two can only be turned on by a call
// afterwards. The parser is not copyable; returning it by value works through its move
// constructor.
FrameParser makeParser(const Switches& s) {
  FrameParser p(s.datagrams, s.resetStreamAt, s.ackFrequency);
  if (s.multipath) p.EnableMultipath();
  if (s.allowUnknown) p.AllowUnknownFrameTypes();
  return p;
}

// Types are varints, so from 64 on they take two bytes: 0x1f is the byte 1f, 0x40 becomes 40 40
// and 0xaf becomes 40 af.
std::vector<uint8_t> typeBytes(FrameType t) {
  std::vector<uint8_t> b;
  quicvarint::Append(b, t);
  return b;
}

// Which frame types each encryption level admits, as the stack defines them,
// and the extension types, known only with their switch on. A refused type
// is a local FRAME_ENCODING_ERROR carrying the type.
TEST(FrameParser, GatingByLevelAndExtension) {
  struct Row {
    std::string name;
    FrameType type;
    Switches sw;
    EncryptionLevel level;
    std::string err;  // the TransportError's message, "" for none
  };
  const std::string unknown = "unknown frame type";
  // Gives the type in decimal, as the parser does: 0x31 reads "49 not allowed at encryption level"
  // and then the level.
  auto refused = [](FrameType t, EncryptionLevel l) {
    return utils::Sprintf("%d not allowed at encryption level %s", static_cast<int>(t), protocol::ToString(l));
  };
  std::vector<Row> rows;
  // The RFC 9000 types at every level.
  const std::set<FrameType> handshakeLevels = {0x01, 0x02, 0x03, 0x06, 0x1c};
  // Both sets spell out the numbers instead of using the FrameType constants, so a constant with a
  // wrong value fails here too.
  const std::set<FrameType> notIn0RTT = {0x02, 0x03, 0x06, 0x07, 0x19, 0x1b, 0x1c};
  for (EncryptionLevel level : {EncryptionInitial, EncryptionHandshake, Encryption0RTT, Encryption1RTT}) {
    // Starts at 1 because ParseType consumes type 0, PADDING, and never reports it as a frame.
    // Thirty types at four levels give 120 rows.
    for (FrameType t = 0x01; t <= 0x1e; ++t) {
      bool allowed = true;
      // 1-RTT matches neither condition and keeps allowed at true for every type.
      if (level == EncryptionInitial || level == EncryptionHandshake) allowed = handshakeLevels.count(t) > 0;
      if (level == Encryption0RTT) allowed = notIn0RTT.count(t) == 0;
      rows.push_back({utils::Sprintf("type %#x at %s", static_cast<unsigned>(t), protocol::ToString(level)),
                      t,
                      {},
                      level,
                      allowed ? "" : refused(t, level)});
    }
  }
  // The extension types.
  const Switches all{.datagrams = true, .resetStreamAt = true, .ackFrequency = true, .multipath = true};
  // The rows with a switch on at a handshake level show that a known extension still has to pass
  // the level check. With the switch off the answer is "unknown frame type" instead, as that check
  // comes first.
  std::vector<Row> ext = {
      {"DatagramOff", 0x30, {}, Encryption1RTT, unknown},
      {"DatagramOn", 0x30, {.datagrams = true}, Encryption1RTT, ""},
      {"DatagramWithLengthOn", 0x31, {.datagrams = true}, Encryption1RTT, ""},
      {"DatagramOnInHandshake", 0x31, {.datagrams = true}, EncryptionHandshake, refused(0x31, EncryptionHandshake)},
      {"DatagramOnIn0RTT", 0x30, {.datagrams = true}, Encryption0RTT, ""},
      {"DatagramOffLetThrough", 0x30, {.allowUnknown = true}, Encryption1RTT, ""},
      {"ResetStreamAtOff", 0x24, {.datagrams = true}, Encryption1RTT, unknown},
      {"ResetStreamAtOn", 0x24, {.resetStreamAt = true}, Encryption1RTT, ""},
      {"ResetStreamAtOnInInitial", 0x24, {.resetStreamAt = true}, EncryptionInitial, refused(0x24, EncryptionInitial)},
      {"AckFrequencyOff", 0xaf, {}, Encryption1RTT, unknown},
      {"ImmediateAckOff", 0x1f, {}, Encryption1RTT, unknown},
      {"AckFrequencyOn", 0xaf, {.ackFrequency = true}, Encryption1RTT, ""},
      {"ImmediateAckOn", 0x1f, {.ackFrequency = true}, Encryption1RTT, ""},
      {"AddAddressBeforeMultipath", 0x40, {}, Encryption1RTT, unknown},
      {"AddAddressWithMultipath", 0x40, {.multipath = true}, Encryption1RTT, ""},
      {"PathsWithMultipath", 0x41, {.multipath = true}, Encryption1RTT, ""},
      {"ClosePathWithMultipath", 0x42, {.multipath = true}, Encryption1RTT, ""},
      {"ClosePathInInitial", 0x42, {.multipath = true}, EncryptionInitial, refused(0x42, EncryptionInitial)},
      {"UnknownWithEverythingOn", 0x21, all, Encryption1RTT, unknown},
      {"UnknownLetThroughAtAnyLevel", 0x21, {.allowUnknown = true}, EncryptionInitial, ""},
      {"GreaseType", 0x3f3f, all, Encryption1RTT, unknown},
  };
  rows.insert(rows.end(), ext.begin(), ext.end());

  for (const Row& c : rows) {
    SCOPED_TRACE(c.name);
    FrameParser p = makeParser(c.sw);
    std::vector<uint8_t> b = typeBytes(c.type);
    ParsedType got = p.ParseType(b, c.level);
    // Type and consumed are checked before the error, because ParseType fills them in for refused
    // types too.
    EXPECT_EQ(got.type, c.type);
    EXPECT_EQ(got.consumed, b.size());
    if (c.err.empty()) {
      EXPECT_FALSE(got.err) << got.err.Text();
      continue;
    }
    // An ASSERT ends the whole test, not just this row. Here and at the cast below it keeps the
    // later lines from using an error that is not there.
    ASSERT_TRUE(got.err);
    const auto* te = got.err.As<qerr::TransportError>();
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->ErrorCode, qerr::FrameEncodingError);
    EXPECT_EQ(te->FrameType, c.type);
    EXPECT_FALSE(te->Remote);
    EXPECT_EQ(te->ErrorMessage, c.err);
  }
}

TEST(FrameParser, PaddingAndTheEndOfThePayload) {
  FrameParser p = makeParser({});
  // Each zero byte is one PADDING frame, so a thousand of them must be consumed in a single call.
  std::vector<uint8_t> zeros(1000, 0);
  ParsedType onlyPadding = p.ParseType(zeros, Encryption1RTT);
  EXPECT_TRUE(utils::Is(onlyPadding.err, utils::ErrEOF()));
  EXPECT_EQ(onlyPadding.consumed, 1000u);

  // The count covers the padding and the type byte, 1000 + 1, so the caller can advance by it
  // directly.
  zeros.push_back(FrameTypePing);
  ParsedType ping = p.ParseType(zeros, EncryptionInitial);
  EXPECT_FALSE(ping.err);
  EXPECT_EQ(ping.type, FrameTypePing);
  EXPECT_EQ(ping.consumed, 1001u);

  ParsedType empty = p.ParseType({}, Encryption1RTT);
  EXPECT_TRUE(utils::Is(empty.err, utils::ErrEOF()));
  EXPECT_EQ(empty.consumed, 0u);

  // A type varint cut short: frame type 0 and the varint's own text.
  ParsedType cut = p.ParseType(FromHex("00 00 40"), Encryption1RTT);
  // The top bits of 0x40 announce a two-byte varint, but the input ends after one. The text is the
  // varint parser's "unexpected EOF", and no frame type is printed because it is 0.
  EXPECT_EQ(cut.err.Text(), "FRAME_ENCODING_ERROR (local): unexpected EOF");
  const auto* te = cut.err.As<qerr::TransportError>();
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->FrameType, 0u);
}

TEST(FrameParser, AckDelayExponentPerLevel) {
  FrameParser p = makeParser({});
  p.SetAckDelayExponent(10);
  // Largest 10, delay 1, one range of one packet.
  const std::vector<uint8_t> body = FromHex("0a 01 00 00");
  // The delay field of 1 is shifted left by the exponent: 1 << 10 gives 1024us in 1-RTT. The other
  // two levels ignore the 10 set above and use 3, so 1 << 3 gives 8us.
  struct {
    EncryptionLevel level;
    monotime::Duration want;
  } cases[] = {{Encryption1RTT, 1024us}, {EncryptionHandshake, 8us}, {EncryptionInitial, 8us}};
  for (const auto& c : cases) {
    auto r = p.ParseAckFrame(FrameTypeAck, body, c.level, Version1);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->frame->DelayTime, c.want) << protocol::ToString(c.level);
    EXPECT_EQ(r->consumed, body.size());
  }
}

TEST(FrameParser, TheNextAckOverwritesTheLastOne) {
  FrameParser p = makeParser({});
  // Largest 20, delay 0, one further range. The first range length 10 gives 10 to 20; gap 3 puts
  // the next largest at 10 - 3 - 2 = 5, and length 4 gives 1 to 5. The last three bytes are the
  // ECN counts.
  auto first = p.ParseAckFrame(FrameTypeAckECN, FromHex("14 00 01 0a 03 04 01 02 03"), Encryption1RTT, Version1);
  ASSERT_TRUE(first);
  AckFrame* a = first->frame;
  EXPECT_EQ(a->AckRanges.size(), 2u);
  EXPECT_EQ(a->ECNCE, 3u);
  auto second = p.ParseAckFrame(FrameTypeAck, FromHex("05 00 00 00"), Encryption1RTT, Version1);
  ASSERT_TRUE(second);
  // Same address as before, so the checks through a below see the second ACK.
  EXPECT_EQ(second->frame, a);
  ASSERT_EQ(a->AckRanges.size(), 1u);
  EXPECT_EQ(a->AckRanges[0], (AckRange{5, 5}));
  // The second ACK carries no ECN counts, so a sum of 0 proves those of the first were cleared.
  EXPECT_EQ(a->ECT0 + a->ECT1 + a->ECNCE, 0u);
}

TEST(FrameParser, BodyErrorsBecomeFrameEncodingErrors) {
  FrameParser p = makeParser({.datagrams = true});
  // Largest 5 with a first range of 6 would reach down to packet -1.
  auto ack = p.ParseAckFrame(FrameTypeAck, FromHex("05 00 00 06"), Encryption1RTT, Version1);
  ASSERT_FALSE(ack);
  EXPECT_EQ(ack.error().Text(), "FRAME_ENCODING_ERROR (local) (frame type: 0x2): invalid first ACK range");
  // Type 0x0a carries a length but no offset: stream 4, length 5, and then just one byte of data.
  auto stream = p.ParseStreamFrame(0x0a, FromHex("04 05 00"), Version1);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().Text(), "FRAME_ENCODING_ERROR (local) (frame type: 0xa): EOF");
  auto dg = p.ParseDatagramFrame(0x31, FromHex("05 00"), Version1);
  ASSERT_FALSE(dg);
  EXPECT_EQ(dg.error().Text(), "FRAME_ENCODING_ERROR (local) (frame type: 0x31): EOF");
  // The type has no body parser, so it fails even though ParseType was not asked first.
  auto other = p.ParseLessCommonFrame(0x21, {}, Version1);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "FRAME_ENCODING_ERROR (local) (frame type: 0x21): unknown frame type");
}

}  // namespace
}  // namespace quic::wire
