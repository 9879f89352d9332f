// Frames as trace events carry them. Frames with payload bytes (STREAM,
// CRYPTO, DATAGRAM) are summarised by offsets and lengths, so that an event
// never holds or points into a buffer that the stack reuses.
#pragma once

#include <cstdint>
#include <variant>

#include "quic/internal/protocol/protocol.h"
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
using Frame = std::variant<StreamFrame, CryptoFrame, DatagramFrame>;

// Writes the frame as one object with its "frame_type" and fields.
void EncodeFrame(qlogwriter::Encoder& enc, const Frame& f);

}  // namespace quic::qlog
