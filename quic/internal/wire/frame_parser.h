// Reads the frames of a decrypted packet payload one by one.
//
// ParseType finds the next frame type (skipping PADDING), decides whether the
// type is known with the extensions switched on, and checks that it may
// appear at the packet's encryption level; the Parse...Frame functions then
// read the frame body. Every failure is a local TransportError
// FRAME_ENCODING_ERROR carrying the frame type (0 when the type itself could
// not be read) and the underlying text.
//
// One parser per connection, used only by its event loop. The switches only
// go from off to on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/utils/error.h"
#include "quic/internal/wire/frames.h"

namespace quic::wire {

struct ParsedType {
  FrameType type = 0;
  size_t consumed = 0;  // the type varint and any PADDING before it
  utils::Error err;     // "EOF" (with consumed) at the end of the payload
};

class FrameParser {
 public:
  FrameParser(bool supportsDatagrams, bool supportsResetStreamAt, bool supportsAckFrequency);
  FrameParser(const FrameParser&) = delete;
  FrameParser& operator=(const FrameParser&) = delete;
  FrameParser(FrameParser&&) = default;
  FrameParser& operator=(FrameParser&&) = default;

  // Unknown types are handed to the caller instead of failing.
  void AllowUnknownFrameTypes() { allowUnknownFrameTypes = true; }
  // ADD_ADDRESS, PATHS and CLOSE_PATH become known.
  void EnableMultipath() { supportsMultipath = true; }
  // The peer's ack_delay_exponent, used for 1-RTT ACK frames.
  void SetAckDelayExponent(uint8_t e) { ackDelayExponent = e; }

  // The next frame type of b. A refused type gives FRAME_ENCODING_ERROR with
  // "unknown frame type" or "%d not allowed at encryption level %s"; the end
  // of the payload gives "EOF", which ends the frames. An unknown type let
  // through comes without error for the extension handler.
  ParsedType ParseType(std::span<const uint8_t> b, protocol::EncryptionLevel encLevel) const;
  // t <= 0x1e, or an extension type whose switch is on.
  bool IsKnownFrameType(FrameType t) const;

  // Each reads the frame body from data (the bytes after the type).
  // The frame belongs to the caller (PutBack).
  [[nodiscard]] utils::Result<Parsed<StreamFrame*>> ParseStreamFrame(FrameType frameType, std::span<const uint8_t> data,
                                                                     protocol::Version v) const;
  // The returned frame is the parser's own and the next ACK overwrites it:
  // finish with it before parsing the next frame. Handshake and Initial ACKs
  // use the exponent 3, 1-RTT ACKs the peer's.
  [[nodiscard]] utils::Result<Parsed<AckFrame*>> ParseAckFrame(FrameType frameType, std::span<const uint8_t> data,
                                                               protocol::EncryptionLevel encLevel, protocol::Version v);
  [[nodiscard]] utils::Result<Parsed<std::shared_ptr<DatagramFrame>>> ParseDatagramFrame(FrameType frameType,
                                                                                         std::span<const uint8_t> data,
                                                                                         protocol::Version v) const;
  // Every other type; "unknown frame type" for types without a parser.
  [[nodiscard]] utils::Result<Parsed<FramePtr>> ParseLessCommonFrame(FrameType frameType, std::span<const uint8_t> data,
                                                                     protocol::Version v) const;

 private:
  uint8_t ackDelayExponent = 0;
  bool supportsDatagrams;
  bool supportsResetStreamAt;
  bool supportsAckFrequency;
  bool supportsMultipath = false;
  AckFrame ackFrame;
  bool allowUnknownFrameTypes = false;
};

// A parser with a fresh ACK frame; the connection passes its configuration's
// EnableDatagrams and EnableStreamResetPartialDelivery, and false for ACK
// frequency.
inline std::unique_ptr<FrameParser> NewFrameParser(bool supportsDatagrams, bool supportsResetStreamAt,
                                                   bool supportsAckFrequency) {
  return std::make_unique<FrameParser>(supportsDatagrams, supportsResetStreamAt, supportsAckFrequency);
}

}  // namespace quic::wire
