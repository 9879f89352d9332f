// Frames as trace events carry them: copies of the wire frame records, except
// that frames with payload bytes (STREAM, CRYPTO, DATAGRAM) are summarised by
// offsets and lengths. An event therefore never holds or points into a frame
// or buffer that the stack reuses.
#pragma once

#include <cstdint>
#include <variant>

#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/frames.h"
#include "quic/qlogwriter/qlogwriter.h"

namespace quic::qlog {

struct StreamFrame {
  protocol::StreamID StreamID = 0;
  int64_t Offset = 0;
  int64_t Length = 0;
  bool Fin = false;
  friend bool operator==(const StreamFrame&, const StreamFrame&) = default;
};

struct CryptoFrame {
  int64_t Offset = 0;
  int64_t Length = 0;
  friend bool operator==(const CryptoFrame&, const CryptoFrame&) = default;
};

struct DatagramFrame {
  int64_t Length = 0;
  friend bool operator==(const DatagramFrame&, const DatagramFrame&) = default;
};

// One frame of a traced packet. (A plain variant: C++ does not allow a
// wrapper struct Frame with a member named Frame.)
using Frame = std::variant<StreamFrame, CryptoFrame, DatagramFrame, wire::AckFrame, wire::PingFrame,
                           wire::ResetStreamFrame, wire::StopSendingFrame, wire::NewTokenFrame, wire::MaxDataFrame,
                           wire::MaxStreamDataFrame, wire::MaxStreamsFrame, wire::DataBlockedFrame,
                           wire::StreamDataBlockedFrame, wire::StreamsBlockedFrame, wire::NewConnectionIDFrame,
                           wire::RetireConnectionIDFrame, wire::PathChallengeFrame, wire::PathResponseFrame,
                           wire::ConnectionCloseFrame, wire::HandshakeDoneFrame, wire::ImmediateAckFrame,
                           wire::AddAddressFrame, wire::PathsFrame, wire::ClosePathFrame, wire::AckFrequencyFrame>;

// The trace form of a sent or received frame: the summary of a STREAM,
// CRYPTO or DATAGRAM frame, a copy (ranges included) of any other.
Frame ToQlogFrame(const wire::Frame& f);

// Writes the frame as one object with its "frame_type" and fields. Tokens
// (NEW_TOKEN, NEW_CONNECTION_ID) appear only as fingerprints.
void EncodeFrame(qlogwriter::Encoder& enc, const Frame& f);

}  // namespace quic::qlog
