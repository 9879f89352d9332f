/*
 * Pins the exact text FrameLogLine gives for a frame and the conditions under which LogFrame
 * writes a line. The first test compares a table of frames with literal strings, where a sent flag
 * of true gives the arrow "->" and false gives "<-". The second sends three frames through two
 * loggers of different level that share one capture, so the number of captured lines shows which
 * calls wrote.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quic/internal/utils/log.h"
#include "quic/internal/utils/text.h"
#include "quic/internal/wire/frames.h"
#include "testing/hex.h"

namespace quic::wire {
namespace {

using testing::FromHex;
using namespace std::chrono_literals;

// Ranges go in with the highest first. The expected lines take LargestAcked from the first range
// and LowestAcked from the last, so {10, 20}, {1, 5} logs 20 and 1. ECT0 and ECT1 keep their
// defaults.
AckFrame ackOf(std::vector<AckRange> ranges, monotime::Duration delay, uint64_t ce = 0) {
  AckFrame f;
  f.AckRanges = std::move(ranges);
  f.DelayTime = delay;
  f.ECNCE = ce;
  return f;
}

TEST(FrameLog, Lines) {
  // The expected lines for the reset token and the address token call SecretFingerprint
  // themselves. The table therefore pins where the fingerprint stands in the line, not how it is
  // formatted.
  protocol::StatelessResetToken tok{};
  tok.fill(0xab);
  const std::vector<uint8_t> addrToken = FromHex("0102030405060708");
  StreamFrame stream(4, 100, std::vector<uint8_t>(10), true, true);
  struct {
    const char* name;
    std::shared_ptr<Frame> frame;
    bool sent;
    std::string line;
  } cases[] = {
      {"Crypto", std::make_shared<CryptoFrame>(5, std::vector<uint8_t>(10)), true,
       "\t-> &wire.CryptoFrame{Offset: 5, Data length: 10, Offset + Data length: 15}"},
      {"ResetStream", std::make_shared<ResetStreamFrame>(4, 0, 7), false,
       "\t<- &wire.ResetStreamFrame{StreamID: 4, ErrorCode: 0x0, FinalSize: 7}"},
      {"AckOneRange", std::make_shared<AckFrame>(ackOf({{1, 5}}, 25ms)), false,
       "\t<- &wire.AckFrame{LargestAcked: 5, LowestAcked: 1, DelayTime: 25ms}"},
      {"AckRangesECN", std::make_shared<AckFrame>(ackOf({{10, 20}, {1, 5}}, 1500us, 2)), true,
       "\t-> &wire.AckFrame{LargestAcked: 20, LowestAcked: 1, AckRanges: {{Largest: 20, Smallest: 10}, "
       "{Largest: 5, Smallest: 1}}, DelayTime: 1.5ms, ECT0: 0, ECT1: 0, CE: 2}"},
      {"MaxData", std::make_shared<MaxDataFrame>(1000), true, "\t-> &wire.MaxDataFrame{MaximumData: 1000}"},
      {"MaxStreamData", std::make_shared<MaxStreamDataFrame>(4, 9), true,
       "\t-> &wire.MaxStreamDataFrame{StreamID: 4, MaximumStreamData: 9}"},
      {"DataBlocked", std::make_shared<DataBlockedFrame>(3), true, "\t-> &wire.DataBlockedFrame{MaximumData: 3}"},
      {"StreamDataBlocked", std::make_shared<StreamDataBlockedFrame>(8, 3), true,
       "\t-> &wire.StreamDataBlockedFrame{StreamID: 8, MaximumStreamData: 3}"},
      {"MaxStreamsUni", std::make_shared<MaxStreamsFrame>(protocol::StreamTypeUni, 7), true,
       "\t-> &wire.MaxStreamsFrame{Type: uni, MaxStreamNum: 7}"},
      {"StreamsBlockedBidi", std::make_shared<StreamsBlockedFrame>(protocol::StreamTypeBidi, 7), true,
       "\t-> &wire.StreamsBlockedFrame{Type: bidi, MaxStreams: 7}"},
      // Secrets appear only as length and fingerprint.
      {"NewConnectionID",
       std::make_shared<NewConnectionIDFrame>(3, 1, protocol::ParseConnectionID(FromHex("0aff")), tok), true,
       "\t-> &wire.NewConnectionIDFrame{SequenceNumber: 3, RetirePriorTo: 1, ConnectionID: 0aff, "
       "StatelessResetToken: " +
           utils::SecretFingerprint(tok) + "}"},
      {"NewToken", std::make_shared<NewTokenFrame>(addrToken), false,
       "\t<- &wire.NewTokenFrame{Token: " + utils::SecretFingerprint(addrToken) + "}"},
      {"RetireConnectionID", std::make_shared<RetireConnectionIDFrame>(2), true,
       "\t-> &wire.RetireConnectionIDFrame{SequenceNumber: 2}"},
      {"Ping", std::make_shared<PingFrame>(), true, "\t-> &wire.PingFrame{}"},
      {"StopSending", std::make_shared<StopSendingFrame>(4, 16), true,
       "\t-> &wire.StopSendingFrame{StreamID:4, ErrorCode:0x10}"},
      {"ConnectionClose", std::make_shared<ConnectionCloseFrame>(false, 10, 8, "bad\n\"x\""), false,
       "\t<- &wire.ConnectionCloseFrame{IsApplicationError:false, ErrorCode:0xa, FrameType:0x8, "
       "ReasonPhrase:\"bad\\x0a\\\"x\\\"\"}"},
      {"PathChallenge", std::make_shared<PathChallengeFrame>(std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 0xff}), true,
       "\t-> &wire.PathChallengeFrame{Data:[8]uint8{0x1, 0x2, 0x3, 0x4, 0x5, 0x6, 0x7, 0xff}}"},
      {"AddAddress", std::make_shared<AddAddressFrame>(1, 2, 4, FromHex("c0000201"), 4433), true,
       "\t-> &wire.AddAddressFrame{AddressID:0x1, SequenceNumber:0x2, IPVersion:0x4, "
       "Address:[]uint8{0xc0, 0x0, 0x2, 0x1}, Port:0x1151}"},
      {"Paths", std::make_shared<PathsFrame>(2, 1), false,
       "\t<- &wire.PathsFrame{AvailablePaths:0x2, ActivePaths:0x1}"},
  };
  for (const auto& c : cases) {
    // The rows share this one assertion, so the name is what tells a failing row from the others.
    EXPECT_EQ(FrameLogLine(*c.frame, c.sent), c.line) << c.name;
  }
  // Ten bytes at offset 100 end at 110, the sum the line prints last.
  EXPECT_EQ(FrameLogLine(stream, false),
            "\t<- &wire.StreamFrame{StreamID: 4, Fin: true, Offset: 100, Data length: 10, Offset + Data length: 110}");
}

TEST(FrameLog, WritesOnlyWithDebugOn) {
  // The logger takes a plain function and a context pointer, so the sink is static and gets its
  // object back from ctx. It copies each line into a string, which keeps the text valid after the
  // call. The object is declared before both loggers and so outlives them.
  struct capture {
    std::vector<std::string> lines;
    static void sink(void* ctx, std::string_view line) { static_cast<capture*>(ctx)->lines.emplace_back(line); }
  } got;
  MaxStreamsFrame bogus(static_cast<protocol::StreamType>(7), 1);
  auto debug = utils::NewLogger(utils::LogLevelDebug, "", &capture::sink, &got);
  LogFrame(*debug, MaxDataFrame(1), true);
  LogFrame(*debug, bogus, true);  // neither type: no line
  // Same sink and same capture as the debug logger, so a line written at info level would raise
  // the count below.
  auto info = utils::NewLogger(utils::LogLevelInfo, "", &capture::sink, &got);
  LogFrame(*info, MaxDataFrame(2), true);
  // One line out of three calls: the frame with the bogus stream type and the frame given to the
  // info logger add nothing. This is an ASSERT because the next line reads lines[0].
  ASSERT_EQ(got.lines.size(), 1u);
  // A substring search, so the test does not depend on what else the logger puts into the line.
  EXPECT_NE(got.lines[0].find("&wire.MaxDataFrame{MaximumData: 1}"), std::string::npos) << got.lines[0];
}

}  // namespace
}  // namespace quic::wire
