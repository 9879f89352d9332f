/*
 * Checks that wire frames become independent trace values and that those values encode to the
 * expected fields. A recording encoder takes the place of a real writer: encode runs EncodeFrame
 * on it and hands back what it gathered. Expected strings therefore list the values in the order
 * of writing, each followed by a space, with no keys or brackets. The tests cover the payload
 * summaries, a frame that the parser reuses, and a table of the copied kinds.
 */
#include "quic/qlog/frame.h"

#include <gtest/gtest.h>

#include <string>

#include "quic/internal/utils/text.h"
#include "quic/internal/wire/frame_parser.h"

namespace quic::qlog {
namespace {

using namespace std::chrono_literals;

// Collects the "frame_type" value and the keys of one encoded frame object.
class recordingEncoder final : public qlogwriter::Encoder {
 public:
  // Objects and arrays leave no mark, so the recorded text shows values and their order but not
  // nesting: [4,6] and [4],[6] would read the same.
  void BeginObject() override {}
  void EndObject() override {}
  void BeginArray() override {}
  void EndArray() override {}
  // Key and value arrive in separate calls, so the last key is kept for String to tell a
  // frame_type value from other text.
  void Key(std::string_view key) override {
    key_ = std::string(key);
    keys += key_ + " ";
  }
  void String(std::string_view v) override {
    if (key_ == "frame_type") frameType = std::string(v);
    text += std::string(v) + " ";
  }
  void Int(int64_t v) override { text += std::to_string(v) + " "; }
  void Uint(uint64_t v) override { text += std::to_string(v) + " "; }
  void Float(double v) override { text += utils::Sprintf("%g ", v); }
  void Bool(bool v) override { text += v ? "true " : "false "; }
  utils::Error Err() const override { return {}; }

  std::string frameType, keys, text;

 private:
  std::string key_;
};

recordingEncoder encode(const Frame& f) {
  recordingEncoder enc;
  EncodeFrame(enc, f);
  return enc;
}

// std::get throws if the conversion picked another alternative, so each check covers the type as
// well as the fields. The 300 payload bytes must show up only as Length 300.
TEST(QlogFrame, PayloadFramesAreSummarised) {
  wire::StreamFrame stream(8, 1000, std::vector<uint8_t>(300, 1), true, true);
  EXPECT_EQ(std::get<StreamFrame>(ToQlogFrame(stream)), (StreamFrame{8, 1000, 300, true}));
  wire::CryptoFrame crypto(50, std::vector<uint8_t>(20, 2));
  EXPECT_EQ(std::get<CryptoFrame>(ToQlogFrame(crypto)), (CryptoFrame{50, 20}));
  wire::DatagramFrame datagram(true, std::vector<uint8_t>(7, 3));
  EXPECT_EQ(std::get<DatagramFrame>(ToQlogFrame(datagram)), (DatagramFrame{7}));
}

// Converts the first ACK before the same parser reads a second one; the traced value must still
// hold the first ACK's ranges afterwards.
TEST(QlogFrame, AckFromTheParserIsCopied) {
  // The parser writes every ACK into one frame that it reuses (Handshake ACKs
  // use the delay exponent 3).
  wire::FrameParser parser(false, false, false);
  // The input starts after the frame type. 0x40 0x7d is a two-byte integer, 125, and 125 * 2^3
  // microseconds is 1 ms. The first range runs from 10 down to 9; the gap of 1 puts the next one
  // at 9 - 1 - 2 = 6, and its length of 2 takes it down to 4.
  const std::vector<uint8_t> first = {0x0a, 0x40, 0x7d, 0x01, 0x01, 0x01, 0x02};  // 10-9, 6-4, delay 1 ms
  auto parsed = parser.ParseAckFrame(wire::FrameTypeAck, first, protocol::EncryptionHandshake, protocol::Version1);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  const Frame traced = ToQlogFrame(*parsed->frame);
  const std::vector<uint8_t> second = {0x30, 0x00, 0x00, 0x00};  // 48
  // Overwrites the parser's frame. A conversion that shared its range storage would now see packet
  // 48.
  ASSERT_TRUE(parser.ParseAckFrame(wire::FrameTypeAck, second, protocol::EncryptionHandshake, protocol::Version1));

  const auto& ack = std::get<wire::AckFrame>(traced);
  ASSERT_EQ(ack.AckRanges.size(), 2u);
  EXPECT_EQ(ack.AckRanges[0], (wire::AckRange{9, 10}));
  EXPECT_EQ(ack.AckRanges[1], (wire::AckRange{4, 6}));
  // The leading 1 is the delay in milliseconds. The ranges are stored highest first but written
  // lowest first.
  EXPECT_EQ(encode(traced).text, "ack 1 4 6 9 10 ");
}

TEST(QlogFrame, EveryKindConvertsAndEncodes) {
  const protocol::StatelessResetToken token = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x11, 0x22,
                                               0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0x00};
  wire::AckFrame ack;
  ack.AckRanges = {{3, 3}};
  ack.ECT0 = 2;
  const std::vector<uint8_t> newToken = {0x5e, 0xc7, 0xe7, 0x70, 0x4b, 0x3e, 0x00, 0x01};
  // Base pointers let one array hold every frame type in the table. The text is compared as a
  // whole, so moving a field in EncodeFrame breaks the row for that frame.
  struct {
    std::shared_ptr<wire::Frame> frame;
    std::string frameType;
    std::string text;  // values in order
  } cases[] = {
      {std::make_shared<wire::AckFrame>(ack), "ack", "ack 0 3 2 0 0 "},
      {std::make_shared<wire::PingFrame>(), "ping", "ping "},
      {std::make_shared<wire::ResetStreamFrame>(4, 7, 100), "reset_stream", "reset_stream 4 7 100 "},
      {std::make_shared<wire::ResetStreamFrame>(4, 7, 100, 50), "reset_stream_at", "reset_stream_at 4 7 100 50 "},
      {std::make_shared<wire::StopSendingFrame>(4, 9), "stop_sending", "stop_sending 4 9 "},
      {std::make_shared<wire::NewTokenFrame>(newToken), "new_token",
       "new_token 8 " + utils::SecretFingerprint(newToken) + " "},
      {std::make_shared<wire::MaxDataFrame>(1000), "max_data", "max_data 1000 "},
      {std::make_shared<wire::MaxStreamDataFrame>(4, 500), "max_stream_data", "max_stream_data 4 500 "},
      {std::make_shared<wire::MaxStreamsFrame>(protocol::StreamTypeUni, 10), "max_streams",
       "max_streams unidirectional 10 "},
      {std::make_shared<wire::DataBlockedFrame>(1000), "data_blocked", "data_blocked 1000 "},
      {std::make_shared<wire::StreamDataBlockedFrame>(4, 500), "stream_data_blocked", "stream_data_blocked 4 500 "},
      {std::make_shared<wire::StreamsBlockedFrame>(protocol::StreamTypeBidi, 3), "streams_blocked",
       "streams_blocked bidirectional 3 "},
      {std::make_shared<wire::NewConnectionIDFrame>(5, 2, protocol::ParseConnectionID(std::vector<uint8_t>{1, 2}),
                                                    token),
       "new_connection_id", "new_connection_id 5 2 2 0102 " + utils::SecretFingerprint(token) + " "},
      {std::make_shared<wire::RetireConnectionIDFrame>(5), "retire_connection_id", "retire_connection_id 5 "},
      {std::make_shared<wire::PathChallengeFrame>(std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}), "path_challenge",
       "path_challenge 0102030405060708 "},
      {std::make_shared<wire::PathResponseFrame>(std::array<uint8_t, 8>{8, 7, 6, 5, 4, 3, 2, 1}), "path_response",
       "path_response 0807060504030201 "},
      {std::make_shared<wire::ConnectionCloseFrame>(false, 0x0a, 0x06, "bad"), "connection_close",
       "connection_close transport protocol_violation 10 bad 6 "},
      {std::make_shared<wire::ConnectionCloseFrame>(true, 0x42, 0, "bye"), "connection_close",
       "connection_close application 66 66 bye "},
      {std::make_shared<wire::HandshakeDoneFrame>(), "handshake_done", "handshake_done "},
      {std::make_shared<wire::ImmediateAckFrame>(), "immediate_ack", "immediate_ack "},
      {std::make_shared<wire::AddAddressFrame>(1, 2, 4, std::vector<uint8_t>{192, 0, 2, 1}, 4433), "add_address",
       "add_address 1 2 4 192.0.2.1 4433 "},
      {std::make_shared<wire::PathsFrame>(3, 2), "paths", "paths 3 2 "},
      {std::make_shared<wire::ClosePathFrame>(1, 0, "gone"), "close_path", "close_path 1 0 gone "},
      {std::make_shared<wire::AckFrequencyFrame>(1, 10, 25ms, 3), "ack_frequency", "ack_frequency 1 10 25 3 "},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows run through the same checks.
    SCOPED_TRACE(c.frameType);
    const Frame f = ToQlogFrame(*c.frame);
    const recordingEncoder enc = encode(f);
    EXPECT_EQ(enc.frameType, c.frameType);
    // The keys are printed on a mismatch because the text alone does not say which field a value
    // belongs to.
    EXPECT_EQ(enc.text, c.text) << enc.keys;
  }
  // The copy is independent of the frame it came from.
  auto challenge = std::make_shared<wire::MaxDataFrame>(1);
  const Frame f = ToQlogFrame(*challenge);
  // Changes the source after the conversion; the traced copy must keep 1.
  challenge->MaximumData = 2;
  EXPECT_EQ(std::get<wire::MaxDataFrame>(f).MaximumData, 1);
}

}  // namespace
}  // namespace quic::qlog
