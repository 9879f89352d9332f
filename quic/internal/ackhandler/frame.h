// The sent-frame records that travel with a sent packet, and the callbacks
// that learn whether each frame arrived.
#pragma once

#include <memory>
#include <span>

#include "quic/internal/utils/check.h"

namespace quic::wire {
class Frame;
class StreamFrame;
}  // namespace quic::wire

namespace quic::ackhandler {

// Told the fate of the frames it registered. Control frames come as the
// shared frame (keep a copy of the pointer to send the frame again); STREAM
// frames come borrowed: their owner is the stream half that made them.
// A handler is called only for the kind of frame it registered; the default
// for the other kind is a broken invariant.
class FrameHandler {
 public:
  virtual ~FrameHandler() = default;
  virtual void OnAcked(const std::shared_ptr<wire::Frame>& f);
  virtual void OnLost(const std::shared_ptr<wire::Frame>& f);
  virtual void OnAcked(wire::StreamFrame* f);
  virtual void OnLost(wire::StreamFrame* f);
};

// A sent control frame. (C++ does not let the field be called Frame.)
struct Frame {
  std::shared_ptr<wire::Frame> WireFrame;
  FrameHandler* Handler = nullptr;  // not owned; may be null
};

// A sent STREAM frame, borrowed from its stream half.
struct StreamFrame {
  wire::StreamFrame* WireFrame = nullptr;
  FrameHandler* Handler = nullptr;  // not owned; may be null
};

// Every frame elicits an acknowledgement except ACK (0x02, 0x03) and
// CONNECTION_CLOSE (0x1c, 0x1d): the send path, the idle timer and the
// multipath events all use this rule.
inline constexpr bool IsFrameTypeAckEliciting(uint64_t frameType) {
  return frameType != 0x02 && frameType != 0x03 && frameType != 0x1c && frameType != 0x1d;
}
bool IsFrameAckEliciting(const wire::Frame& f);
bool HasAckElicitingFrames(std::span<const Frame> frames);

}  // namespace quic::ackhandler
