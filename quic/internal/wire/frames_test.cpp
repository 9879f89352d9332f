/*
 * Tests the QUIC frame codec in both directions against hand-written bytes. Tables pair a frame
 * object with its hex encoding: write() encodes the object, the bytes and the reported length are
 * compared, then parseOne() decodes them and describe() turns both frames into text for
 * comparison. Other tables feed in malformed, boundary or cut-off input and check the exact error
 * text or the decoded fields. Tests that parse build their parser with fullParser() and reuse it
 * for their whole table. The last two tests cover splitting CRYPTO data to fit a size, and looking
 * up a frame by kind.
 */
#include "quic/internal/wire/frames.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quic/internal/utils/text.h"
#include "quic/internal/wire/frame_parser.h"
#include "quic/internal/wire/wire_test_util.h"
#include "testing/hex.h"

namespace quic::wire {
namespace {

using protocol::Version1;
using testing::FromHex;
using testing::ToHex;
using namespace std::chrono_literals;

// Counting bytes make a lost or shifted byte show up in a comparison. The cast wraps after 255,
// and start lets a test name the tail of a longer run: seq(43, 57) equals bytes 57 to 99 of
// seq(100).
std::vector<uint8_t> seq(size_t n, uint8_t start = 0) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

// Every field of a frame, for comparing a parsed frame with the original.
std::string describe(const Frame& frame) {
  using utils::Sprintf;
  using ll = long long;
  using ull = unsigned long long;
  // Each cast below relies on Kind() matching the object's real class, since static_cast checks
  // nothing at run time. A field left out of the text would also drop out of the round-trip
  // comparison, so a new frame field has to be added here too.
  switch (frame.Kind()) {
    case FrameKind::Ping:
      return "PING";
    case FrameKind::HandshakeDone:
      return "HANDSHAKE_DONE";
    case FrameKind::ImmediateAck:
      return "IMMEDIATE_ACK";
    case FrameKind::Ack: {
      const auto& f = static_cast<const AckFrame&>(frame);
      // The casts give the variadic Sprintf exactly the types that %lld and %llu expect, whatever
      // integer type the field has.
      std::string s = Sprintf("ACK delay=%lld ecn=%llu/%llu/%llu", static_cast<ll>(f.DelayTime.count()),
                              static_cast<ull>(f.ECT0), static_cast<ull>(f.ECT1), static_cast<ull>(f.ECNCE));
      // Ranges print in stored order, so a parser that returned them in another order would fail
      // the comparison.
      for (const AckRange& r : f.AckRanges)
        s += Sprintf(" [%lld,%lld]", static_cast<ll>(r.Smallest), static_cast<ll>(r.Largest));
      return s;
    }
    case FrameKind::ResetStream: {
      const auto& f = static_cast<const ResetStreamFrame&>(frame);
      // ReliableSize is printed for both reset types, which tells 0x24 with a reliable size of 50
      // from plain 0x04, where it is 0.
      return Sprintf("RESET_STREAM %lld %llu %lld %lld", static_cast<ll>(f.StreamID), static_cast<ull>(f.ErrorCode),
                     static_cast<ll>(f.FinalSize), static_cast<ll>(f.ReliableSize));
    }
    case FrameKind::StopSending: {
      const auto& f = static_cast<const StopSendingFrame&>(frame);
      return Sprintf("STOP_SENDING %lld %llu", static_cast<ll>(f.StreamID), static_cast<ull>(f.ErrorCode));
    }
    case FrameKind::Crypto: {
      const auto& f = static_cast<const CryptoFrame&>(frame);
      // The string from ToHex lives until the end of the full expression, so the c_str() pointer
      // is still valid while Sprintf reads it.
      return Sprintf("CRYPTO %lld %s", static_cast<ll>(f.Offset), ToHex(f.Data).c_str());
    }
    case FrameKind::NewToken:
      return "NEW_TOKEN " + ToHex(static_cast<const NewTokenFrame&>(frame).Token);
    case FrameKind::Stream: {
      const auto& f = static_cast<const StreamFrame&>(frame);
      // len records whether the frame has a length field. Without it, types 0x08 and 0x0a carrying
      // the same data would give the same text.
      return Sprintf("STREAM %lld %lld fin=%d len=%d %s", static_cast<ll>(f.StreamID), static_cast<ll>(f.Offset), f.Fin,
                     f.DataLenPresent, ToHex(f.Data).c_str());
    }
    case FrameKind::MaxData:
      return Sprintf("MAX_DATA %lld", static_cast<ll>(static_cast<const MaxDataFrame&>(frame).MaximumData));
    case FrameKind::MaxStreamData: {
      const auto& f = static_cast<const MaxStreamDataFrame&>(frame);
      return Sprintf("MAX_STREAM_DATA %lld %lld", static_cast<ll>(f.StreamID), static_cast<ll>(f.MaximumStreamData));
    }
    case FrameKind::MaxStreams: {
      const auto& f = static_cast<const MaxStreamsFrame&>(frame);
      // Type prints as its numeric value: a bidirectional limit (0x12) shows as 1, the text
      // BoundaryValuesParse expects.
      return Sprintf("MAX_STREAMS %d %lld", static_cast<int>(f.Type), static_cast<ll>(f.MaxStreamNum));
    }
    case FrameKind::DataBlocked:
      return Sprintf("DATA_BLOCKED %lld", static_cast<ll>(static_cast<const DataBlockedFrame&>(frame).MaximumData));
    case FrameKind::StreamDataBlocked: {
      const auto& f = static_cast<const StreamDataBlockedFrame&>(frame);
      return Sprintf("STREAM_DATA_BLOCKED %lld %lld", static_cast<ll>(f.StreamID),
                     static_cast<ll>(f.MaximumStreamData));
    }
    case FrameKind::StreamsBlocked: {
      const auto& f = static_cast<const StreamsBlockedFrame&>(frame);
      return Sprintf("STREAMS_BLOCKED %d %lld", static_cast<int>(f.Type), static_cast<ll>(f.StreamLimit));
    }
    case FrameKind::NewConnectionID: {
      const auto& f = static_cast<const NewConnectionIDFrame&>(frame);
      return Sprintf("NEW_CONNECTION_ID %llu %llu %s %s", static_cast<ull>(f.SequenceNumber),
                     static_cast<ull>(f.RetirePriorTo), f.ConnectionID.String().c_str(),
                     ToHex(f.StatelessResetToken).c_str());
    }
    case FrameKind::RetireConnectionID:
      return Sprintf("RETIRE_CONNECTION_ID %llu",
                     static_cast<ull>(static_cast<const RetireConnectionIDFrame&>(frame).SequenceNumber));
    case FrameKind::PathChallenge:
      return "PATH_CHALLENGE " + ToHex(static_cast<const PathChallengeFrame&>(frame).Data);
    case FrameKind::PathResponse:
      return "PATH_RESPONSE " + ToHex(static_cast<const PathResponseFrame&>(frame).Data);
    case FrameKind::ConnectionClose: {
      const auto& f = static_cast<const ConnectionCloseFrame&>(frame);
      // An application close has no frame type on the wire, so the table's object for 0x1d holds 0
      // there to match what the parser returns. The quotes make an empty reason visible.
      return Sprintf("CONNECTION_CLOSE app=%d %llu %llu '%s'", f.IsApplicationError, static_cast<ull>(f.ErrorCode),
                     static_cast<ull>(f.FrameType), f.ReasonPhrase.c_str());
    }
    case FrameKind::Datagram: {
      const auto& f = static_cast<const DatagramFrame&>(frame);
      return Sprintf("DATAGRAM len=%d %s", f.DataLenPresent, ToHex(f.Data).c_str());
    }
    case FrameKind::AddAddress: {
      const auto& f = static_cast<const AddAddressFrame&>(frame);
      return Sprintf("ADD_ADDRESS %llu %llu v%u %s:%u", static_cast<ull>(f.AddressID),
                     static_cast<ull>(f.SequenceNumber), f.IPVersion, ToHex(f.Address).c_str(), f.Port);
    }
    case FrameKind::Paths: {
      const auto& f = static_cast<const PathsFrame&>(frame);
      return Sprintf("PATHS %llu %llu", static_cast<ull>(f.AvailablePaths), static_cast<ull>(f.ActivePaths));
    }
    case FrameKind::ClosePath: {
      const auto& f = static_cast<const ClosePathFrame&>(frame);
      return Sprintf("CLOSE_PATH %llu %llu '%s'", static_cast<ull>(f.PathID), static_cast<ull>(f.ErrorCode),
                     f.ReasonPhrase.c_str());
    }
    case FrameKind::AckFrequency: {
      const auto& f = static_cast<const AckFrequencyFrame&>(frame);
      // The delay prints as the raw tick count of the duration, so the saturated value in
      // BoundaryValuesParse can be compared with Duration::max().count().
      return Sprintf("ACK_FREQUENCY %llu %llu %lld %lld", static_cast<ull>(f.SequenceNumber),
                     static_cast<ull>(f.AckElicitingThreshold), static_cast<ll>(f.RequestMaxAckDelay.count()),
                     static_cast<ll>(f.ReorderingThreshold));
    }
  }
  // Reached only when Kind() matches no case above. With no default label, a compiler that checks
  // enum switches can warn about a kind that lacks a case.
  return "?";
}

// A parser with every extension on.
std::unique_ptr<FrameParser> fullParser() {
  auto p = std::make_unique<FrameParser>(true, true, true);
  p->EnableMultipath();
  // The ACK delay on the wire is in units of 2^exponent microseconds, so parser and writer must
  // agree on the exponent. With 3, 8 ms is 8000 / 8 = 1000 on the wire and reads back as 8 ms.
  p->SetAckDelayExponent(protocol::AckDelayExponent);
  return p;
}

// Holds text rather than the frame, so a result stays usable after the frame is released or the
// input bytes are gone. On failure fields is empty and consumed is 0.
struct ParsedOne {
  std::string err;      // "" on success
  std::string fields;   // describe() of the frame
  size_t consumed = 0;  // type and body
};

// Parses one frame (type and body) at 1-RTT, releasing a STREAM frame.
ParsedOne parseOne(FrameParser& p, std::span<const uint8_t> b,
                   protocol::EncryptionLevel level = protocol::Encryption1RTT) {
  // The type decides which parse method gets the body, so it is read first. An error here ends the
  // parse before any body is looked at; that is how empty input gives plain "EOF" with no frame
  // type in the text.
  ParsedType t = p.ParseType(b, level);
  if (t.err) return {t.err.Text(), "", 0};
  std::span<const uint8_t> body = b.subspan(t.consumed);
  if (IsStreamFrameType(t.type)) {
    auto r = p.ParseStreamFrame(t.type, body, Version1);
    if (!r) return {r.error().Text(), "", 0};
    // The text has to be built before PutBack(), which gives the frame up; the frame must not be
    // read after that.
    std::string d = describe(*r->frame);
    r->frame->PutBack();
    // The body parsers count from the start of the body, so the type's own bytes are added. For
    // "0a 04 0a" plus ten data bytes that is 1 + 12 = 13.
    return {"", d, t.consumed + r->consumed};
  }
  // ACK is the one body parser here that also takes the encryption level.
  if (IsAckFrameType(t.type)) {
    auto r = p.ParseAckFrame(t.type, body, level, Version1);
    if (!r) return {r.error().Text(), "", 0};
    return {"", describe(*r->frame), t.consumed + r->consumed};
  }
  if (IsDatagramFrameType(t.type)) {
    auto r = p.ParseDatagramFrame(t.type, body, Version1);
    if (!r) return {r.error().Text(), "", 0};
    return {"", describe(*r->frame), t.consumed + r->consumed};
  }
  // Whatever is not STREAM, ACK or DATAGRAM ends up here, so the three checks above must come
  // first.
  auto r = p.ParseLessCommonFrame(t.type, body, Version1);
  if (!r) return {r.error().Text(), "", 0};
  return {"", describe(*r->frame), t.consumed + r->consumed};
}

// EXPECT_FALSE does not stop the test, so after a failed Append the caller still gets whatever is
// in out, and its own comparisons report the difference as well.
std::vector<uint8_t> write(const Frame& f) {
  std::vector<uint8_t> out;
  utils::ByteWriter w(out);
  utils::Error err = f.Append(w, Version1);
  EXPECT_FALSE(err) << err.Text();
  return out;
}

// Ranges go in highest first, as in {10, 20}, {1, 5}: the wire format starts at the largest
// acknowledged packet and works down. The ECN counts default to 0, which gives type 0x02; the
// table's case with counts 1, 2, 3 is written as 0x03.
AckFrame ackOf(std::vector<AckRange> ranges, monotime::Duration delay = {}, uint64_t ect0 = 0, uint64_t ect1 = 0,
               uint64_t ce = 0) {
  AckFrame f;
  f.AckRanges = std::move(ranges);
  f.DelayTime = delay;
  f.ECT0 = ect0;
  f.ECT1 = ect1;
  f.ECNCE = ce;
  return f;
}

// The bytes run from a0 to af, so the token is easy to spot at the end of the NEW_CONNECTION_ID
// encoding.
protocol::StatelessResetToken token16() {
  protocol::StatelessResetToken t{};
  for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>(0xa0 + i);
  return t;
}

// One frame of every kind (several variants for some), its exact encoding.
struct WireCase {
  // Shown by SCOPED_TRACE when a check fails, since all cases run inside one test.
  const char* name;
  std::shared_ptr<Frame> frame;
  // Spaces separate the fields for the reader. Comparisons pass this through FromHex and ToHex
  // first, so spacing does not count.
  std::string hex;
};

// Most numbers are QUIC variable-length integers: the top two bits of the first byte give a size
// of 1, 2, 4 or 8 bytes. 0x3f still fits one byte, while 100 (0x64) is above 63 and becomes 4064.
// 0x1337 becomes 5337, 0x12345 becomes 80012345, and 0xdecafbad needs the 8-byte form
// c0000000decafbad. The port is a plain 16-bit value instead: 4433 is 1151.
std::vector<WireCase> wireCases() {
  const auto cid = protocol::ParseConnectionID(FromHex("deadbeef"));
  // Low bits of a STREAM type are flags added to 0x08: 0x04 for an offset, 0x02 for a length, 0x01
  // for FIN. StreamOffsetFin has all three, hence 0f; StreamLen has only the length, hence 0a.
  // Cases put here must mark their own end, because the round-trip test appends another frame;
  // those that run to the packet's end belong in TrailingFramesTakeTheRestOfThePacket.
  std::vector<WireCase> cases = {
      {"Ping", std::make_shared<PingFrame>(), "01"},
      {"AckOneRange", std::make_shared<AckFrame>(ackOf({{5, 10}})), "02 0a 00 00 05"},
      // Gap 10 - 5 - 2 = 3, second range length 4; 8 ms of delay is 1000.
      {"AckTwoRanges", std::make_shared<AckFrame>(ackOf({{10, 20}, {1, 5}}, 8ms)), "02 14 43e8 01 0a 03 04"},
      {"AckECN", std::make_shared<AckFrame>(ackOf({{0, 0}}, 0ns, 1, 2, 3)), "03 00 00 00 00 01 02 03"},
      {"ResetStream", std::make_shared<ResetStreamFrame>(4, 0x10, 100, 0), "04 04 10 4064"},
      {"ResetStreamAt", std::make_shared<ResetStreamFrame>(4, 0x10, 100, 50), "24 04 10 4064 32"},
      {"StopSending", std::make_shared<StopSendingFrame>(8, 0x1337), "05 08 5337"},
      {"Crypto", std::make_shared<CryptoFrame>(0x100, FromHex("68656c6c6f")), "06 4100 05 68656c6c6f"},
      {"NewToken", std::make_shared<NewTokenFrame>(FromHex("aabbcc")), "07 03 aabbcc"},
      {"MaxData", std::make_shared<MaxDataFrame>(0x1337), "10 5337"},
      {"MaxStreamData", std::make_shared<MaxStreamDataFrame>(4, 0xdecafbad), "11 04 c0000000decafbad"},
      {"MaxStreamsBidi", std::make_shared<MaxStreamsFrame>(protocol::StreamTypeBidi, 5), "12 05"},
      {"MaxStreamsUni", std::make_shared<MaxStreamsFrame>(protocol::StreamTypeUni, protocol::MaxStreamCount),
       "13 d000000000000000"},
      {"DataBlocked", std::make_shared<DataBlockedFrame>(0x12345), "14 80012345"},
      {"StreamDataBlocked", std::make_shared<StreamDataBlockedFrame>(0xc, 0x42), "15 0c 4042"},
      {"StreamsBlockedBidi", std::make_shared<StreamsBlockedFrame>(protocol::StreamTypeBidi, 7), "16 07"},
      {"StreamsBlockedUni", std::make_shared<StreamsBlockedFrame>(protocol::StreamTypeUni, 7), "17 07"},
      {"NewConnectionID", std::make_shared<NewConnectionIDFrame>(2, 1, cid, token16()),
       "18 02 01 04 deadbeef a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"},
      {"RetireConnectionID", std::make_shared<RetireConnectionIDFrame>(0x3f), "19 3f"},
      {"PathChallenge", std::make_shared<PathChallengeFrame>(std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}),
       "1a 0102030405060708"},
      {"PathResponse", std::make_shared<PathResponseFrame>(std::array<uint8_t, 8>{8, 7, 6, 5, 4, 3, 2, 1}),
       "1b 0807060504030201"},
      {"TransportClose", std::make_shared<ConnectionCloseFrame>(false, 0x0a, 0x08, "bye"), "1c 0a 08 03 627965"},
      {"ApplicationClose", std::make_shared<ConnectionCloseFrame>(true, 0x42, 0, ""), "1d 4042 00"},
      {"HandshakeDone", std::make_shared<HandshakeDoneFrame>(), "1e"},
      {"ImmediateAck", std::make_shared<ImmediateAckFrame>(), "1f"},
      {"DatagramWithLength", std::make_shared<DatagramFrame>(true, FromHex("cafe")), "31 02 cafe"},
      // RFC 9000 section 19 STREAM layouts; offset 0 leaves the OFF bit clear.
      {"StreamLen", std::make_shared<StreamFrame>(4, 0, seq(10), false, true), "0a 04 0a 00010203040506070809"},
      {"StreamOffsetFin", std::make_shared<StreamFrame>(4, 0x40, seq(3), true, true), "0f 04 4040 03 000102"},
      // 192.0.2.1 port 4433.
      {"AddAddressV4", std::make_shared<AddAddressFrame>(1, 2, 4, FromHex("c0000201"), 4433),
       "4040 01 02 04 c0000201 1151"},
      {"AddAddressV6", std::make_shared<AddAddressFrame>(3, 4, 6, FromHex("20010db8000000000000000000000001"), 443),
       "4040 03 04 06 20010db8000000000000000000000001 01bb"},
      {"Paths", std::make_shared<PathsFrame>(3, 2), "4041 03 02"},
      {"ClosePath", std::make_shared<ClosePathFrame>(1, 0, ""), "4042 01 00 00"},
      {"ClosePathReason", std::make_shared<ClosePathFrame>(2, 5, "gone"), "4042 02 05 04 676f6e65"},
      // 25 ms = 25000 us.
      {"AckFrequency", std::make_shared<AckFrequencyFrame>(1, 2, 25ms, 3), "40af 01 02 800061a8 03"},
  };
  return cases;
}

// The trailing frames of a packet: STREAM without a length field and
// DATAGRAM 0x30 take all remaining bytes, so they are checked on their own.
TEST(Frames, ExactBytesLengthAndRoundTrip) {
  auto p = fullParser();
  for (const WireCase& c : wireCases()) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = write(*c.frame);
    EXPECT_EQ(ToHex(b), ToHex(FromHex(c.hex)));
    // Compared before the extra PING byte goes in, while b holds just this frame.
    EXPECT_EQ(c.frame->Length(Version1), static_cast<protocol::ByteCount>(b.size()));
    // Followed by a PING, so that the parser must stop at the frame's end.
    b.push_back(0x01);
    ParsedOne got = parseOne(*p, b);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.fields, describe(*c.frame));
    // The one byte left over is the PING. A parser that ran on into it would report b.size().
    EXPECT_EQ(got.consumed, b.size() - 1);
  }
}

// No PING is appended here, because it would be taken as data: "08 04 000102" followed by 01 would
// parse as four data bytes instead of three. Success therefore means that every byte was consumed.
TEST(Frames, TrailingFramesTakeTheRestOfThePacket) {
  auto p = fullParser();
  struct {
    const char* name;
    std::shared_ptr<Frame> frame;
    std::string hex;
  } cases[] = {
      {"DatagramNoLength", std::make_shared<DatagramFrame>(false, FromHex("0102")), "30 0102"},
      {"StreamNoLength", std::make_shared<StreamFrame>(4, 0, seq(3), false, false), "08 04 000102"},
      // With FIN, no data and no length field: the type and the stream ID.
      {"StreamFinOnly", std::make_shared<StreamFrame>(4, 0, std::vector<uint8_t>{}, true, false), "09 04"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = write(*c.frame);
    EXPECT_EQ(ToHex(b), ToHex(FromHex(c.hex)));
    EXPECT_EQ(c.frame->Length(Version1), static_cast<protocol::ByteCount>(b.size()));
    ParsedOne got = parseOne(*p, b);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.fields, describe(*c.frame));
    EXPECT_EQ(got.consumed, b.size());
  }
}

// These frames can be constructed but not encoded, so the error comes from Append. The empty
// STREAM frame fails because it lacks FIN; StreamFinOnly above shows the same empty data being
// accepted with it.
TEST(Frames, WriterErrorsAppendNothing) {
  struct {
    const char* name;
    std::shared_ptr<Frame> frame;
    std::string err;
  } cases[] = {
      {"EmptyStreamWithoutFin", std::make_shared<StreamFrame>(4, 0, std::vector<uint8_t>{}, false, true),
       "StreamFrame: attempting to write empty frame without FIN"},
      {"IPv4WithSixteenBytes", std::make_shared<AddAddressFrame>(1, 2, 4, seq(16), 1), "IPv4 address must be 4 bytes"},
      {"IPv6WithFourBytes", std::make_shared<AddAddressFrame>(1, 2, 6, seq(4), 1), "IPv6 address must be 16 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One byte is already in the buffer, so the size check shows that a failed Append adds nothing
    // after existing output and does not clear it either.
    std::vector<uint8_t> out = {0xff};
    utils::ByteWriter w(out);
    utils::Error err = c.frame->Append(w, Version1);
    EXPECT_EQ(err.Text(), c.err);
    EXPECT_EQ(out.size(), 1u);
  }
}

// typeHex is the decoded type value without leading zeros, not its wire bytes: 07 gives "0x7", and
// the two-byte encoding 4040 gives "0x40".
std::string fe(const char* typeHex, const char* msg) {
  return utils::Sprintf("FRAME_ENCODING_ERROR (local) (frame type: %s): %s", typeHex, msg);
}

// Each input has a readable type, so the expected text names it. In "24 04 00 03 05" the stream is
// 4, the code 0, the final size 3 and the reliable size 5, so 5 > 3 fails. d000000000000001 is
// 2^60 + 1 once the two size bits are removed. A connection ID length of 0x15 is 21, one above the
// limit of 20. In StreamOverflow, offset 2^62 - 1 plus one byte of data reaches 2^62, one past the
// largest offset.
TEST(Frames, BodyErrors) {
  auto p = fullParser();
  struct {
    const char* name;
    std::string hex;
    std::string err;
  } cases[] = {
      {"ResetStreamAtReliableAboveFinal", "24 04 00 03 05",
       fe("0x24", "RESET_STREAM_AT: reliable size can't be larger than final size (5 vs 3)")},
      {"NewTokenEmpty", "07 00", fe("0x7", "token must not be empty")},
      {"MaxStreamsAbove2To60", "12 d000000000000001",
       fe("0x12", "1152921504606846977 exceeds the maximum stream count")},
      {"StreamsBlockedAbove2To60", "17 d000000000000001",
       fe("0x17", "1152921504606846977 exceeds the maximum stream count")},
      // Checked before the connection ID is read: nothing follows here.
      {"RetirePriorToAboveSequence", "18 04 05",
       fe("0x18", "Retire Prior To value (5) larger than Sequence Number (4)")},
      {"ZeroLengthConnectionID", "18 04 01 00", fe("0x18", "invalid zero-length connection ID")},
      {"ConnectionIDTooLong", "18 04 01 15", fe("0x18", "invalid Connection ID length")},
      {"InvalidIPVersion", "4040 01 02 05 c0000201 1151", fe("0x40", "invalid IP version: 5")},
      {"StreamOverflow", "0e 04 ffffffffffffffff 01 00", fe("0xe", "stream data overflows maximum offset")},
      {"StreamOverflowWithoutLength", "0c 04 ffffffffffffffff 00", fe("0xc", "stream data overflows maximum offset")},
      {"StreamLengthBeyondInput", "0a 04 05 0102", fe("0xa", "EOF")},
      // A length field may claim up to 2^62-1 bytes.
      {"CryptoHugeLength", "06 00 ffffffffffffffff 00", fe("0x6", "EOF")},
      {"DatagramHugeLength", "31 bfffffff 00", fe("0x31", "EOF")},
      {"CloseReasonBeyondInput", "1c 00 00 05 6869", fe("0x1c", "EOF")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseOne(*p, FromHex(c.hex)).err, c.err);
  }
}

// Accepted counterparts of the BodyErrors limits: exactly 2^60 streams, and an end offset of (2^62
// - 2) + 1 = 2^62 - 1. Both must keep parsing if a limit check is changed.
TEST(Frames, BoundaryValuesParse) {
  auto p = fullParser();
  EXPECT_EQ(parseOne(*p, FromHex("12 d000000000000000")).fields, "MAX_STREAMS 1 1152921504606846976");
  // Offset + length just below 2^62.
  EXPECT_EQ(parseOne(*p, FromHex("0e 04 fffffffffffffffe 01 00")).err, "");
  // Reliable size equal to final size is allowed; only a larger one is an error.
  EXPECT_EQ(parseOne(*p, FromHex("24 04 00 05 05")).fields, "RESET_STREAM 4 0 5 5");
  // RESET_STREAM never carries a reliable size.
  EXPECT_EQ(parseOne(*p, FromHex("04 04 00 05")).fields, "RESET_STREAM 4 0 5 0");
  // An empty CRYPTO frame and an empty reason are fine.
  EXPECT_EQ(parseOne(*p, FromHex("06 00 00")).fields, "CRYPTO 0 ");
  EXPECT_EQ(parseOne(*p, FromHex("1d 00 00")).fields, "CONNECTION_CLOSE app=1 0 0 ''");
  // A received ACK_FREQUENCY delay saturates instead of wrapping.
  EXPECT_EQ(parseOne(*p, FromHex("40af 00 00 ffffffffffffffff 00")).fields,
            utils::Sprintf("ACK_FREQUENCY 0 0 %lld 0", static_cast<long long>(monotime::Duration::max().count())));
}

// Every prefix of one encoding per frame kind fails with the text of the
// field it ends in.
TEST(Frames, TruncationAtEveryPrefix) {
  auto p = fullParser();
  // Returns only the error text, so a prefix that wrongly parsed would give "" and fail the
  // comparison.
  auto parse = [&](std::span<const uint8_t> b) { return parseOne(*p, b).err; };
  const std::string eofEnd = "EOF";  // no bytes left: the end of the frames
  // A prefix is matched with the fragment that holds its first missing byte. For ResetStreamAt,
  // empty input lacks 24 and gives plain "EOF"; once 24 is there, the type is known and the error
  // names it. Two-byte types need an extra fragment, as after the first 40 no type can be named
  // yet. Joined together, a case's fragments form one complete frame.
  struct {
    const char* name;
    std::vector<testutil::Fragment> fragments;
  } cases[] = {
      {"ResetStreamAt", {{"24", eofEnd}, {"04 10 4064", fe("0x24", "EOF")}, {"32", fe("0x24", "EOF")}}},
      {"Crypto", {{"06", eofEnd}, {"4100 05", fe("0x6", "EOF")}, {"68656c6c6f", fe("0x6", "EOF")}}},
      {"NewConnectionID",
       {{"18", eofEnd},
        {"02 01", fe("0x18", "EOF")},
        {"04 deadbeef", fe("0x18", "EOF")},
        {"a0a1a2a3a4a5a6a7a8a9aaabacadaeaf", fe("0x18", "EOF")}}},
      {"PathChallenge", {{"1a", eofEnd}, {"0102030405060708", fe("0x1a", "EOF")}}},
      {"TransportClose", {{"1c", eofEnd}, {"0a 08 03 627965", fe("0x1c", "EOF")}}},
      {"StreamWithLength", {{"0e", eofEnd}, {"04 4040 03 000102", fe("0xe", "EOF")}}},
      // A two-byte type cut after its first byte cannot be read at all.
      {"AddAddress",
       {{"40", eofEnd},
        {"40", "FRAME_ENCODING_ERROR (local): unexpected EOF"},
        {"01 02 04 c0000201 1151", fe("0x40", "EOF")}}},
      {"ClosePath",
       {{"40", eofEnd},
        {"42", "FRAME_ENCODING_ERROR (local): unexpected EOF"},
        {"02 05 04 676f6e65", fe("0x42", "EOF")}}},
      {"Ack", {{"03", eofEnd}, {"14 43e8 01 0a 03 04", fe("0x3", "EOF")}, {"01 02 03", fe("0x3", "EOF")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::CheckEveryPrefix(c.fragments, parse);
  }
}

// The header here is one byte each for type, offset and length, so 60 bytes of room leave 57 for
// data and 2 bytes leave none. With 100 bytes the length field grows to 2, leaving 96. The steps
// below depend on their order, since a split changes f itself.
TEST(Frames, CryptoSizing) {
  CryptoFrame f(0, seq(100));
  EXPECT_EQ(f.MaxDataLen(2), 0);
  EXPECT_EQ(f.MaxDataLen(60), 57);
  // Above 63 bytes of room the length field takes 2 bytes.
  EXPECT_EQ(f.MaxDataLen(100), 96);

  // The returned frame takes the front of the data and f keeps the rest: 57 bytes go out at offset
  // 0, and f continues at offset 57 with the remaining 43.
  CryptoFrame::Split s = f.MaybeSplitOffFrame(60, Version1);
  ASSERT_TRUE(s.needed);
  ASSERT_NE(s.frame, nullptr);
  EXPECT_EQ(s.frame->Offset, 0);
  EXPECT_EQ(s.frame->Data, seq(57));
  EXPECT_LE(s.frame->Length(Version1), 60);
  EXPECT_EQ(f.Offset, 57);
  EXPECT_EQ(f.Data, seq(43, 57));

  // The remaining frame needs 3 + 43 = 46 bytes, so no split is needed, and needed is false with a
  // null frame.
  CryptoFrame::Split fits = f.MaybeSplitOffFrame(1000, Version1);
  EXPECT_FALSE(fits.needed);
  EXPECT_EQ(fits.frame, nullptr);
  // Three bytes hold the header but no data. needed is true while frame is null, so a caller has
  // to check both to tell "does not fit" from "fits whole".
  CryptoFrame::Split none = f.MaybeSplitOffFrame(3, Version1);
  EXPECT_TRUE(none.needed);
  EXPECT_EQ(none.frame, nullptr);
  // Neither of the last two calls took data from f.
  EXPECT_EQ(f.Data.size(), 43u);
}

TEST(Frames, KindAndFrameAs) {
  std::shared_ptr<Frame> f = std::make_shared<MaxDataFrame>(7);
  EXPECT_EQ(f->Kind(), FrameKind::MaxData);
  // ASSERT rather than EXPECT, because the next line dereferences the result and must not run on
  // null.
  ASSERT_NE(FrameAs<MaxDataFrame>(*f), nullptr);
  EXPECT_EQ(FrameAs<MaxDataFrame>(*f)->MaximumData, 7);
  // Asking for a class that does not match the frame's kind gives null, so the result has to be
  // checked before use.
  EXPECT_EQ(FrameAs<PingFrame>(*f), nullptr);
  EXPECT_TRUE(IsProbingFrameType(FrameTypePathChallenge));
  EXPECT_TRUE(IsProbingFrameType(FrameTypeNewConnectionID));
  EXPECT_FALSE(IsProbingFrameType(FrameTypePing));
}

}  // namespace
}  // namespace quic::wire
