/*
 * Supplies the default frame callbacks, which end in a fatal error because a handler must override
 * those for the kind it registers, and tells which frames call for an acknowledgement.
 */
#include "quic/internal/ackhandler/frame.h"

#include "quic/internal/wire/frames.h"

namespace quic::ackhandler {

void FrameHandler::OnAcked(const std::shared_ptr<wire::Frame>&) {
  utils::Fatal("FrameHandler: acknowledged control frame without a control-frame handler");
}
void FrameHandler::OnLost(const std::shared_ptr<wire::Frame>&) {
  utils::Fatal("FrameHandler: lost control frame without a control-frame handler");
}
void FrameHandler::OnAcked(wire::StreamFrame*) {
  utils::Fatal("FrameHandler: acknowledged STREAM frame without a STREAM-frame handler");
}
void FrameHandler::OnLost(wire::StreamFrame*) {
  utils::Fatal("FrameHandler: lost STREAM frame without a STREAM-frame handler");
}

bool IsFrameAckEliciting(const wire::Frame& f) {
  return f.Kind() != wire::FrameKind::Ack && f.Kind() != wire::FrameKind::ConnectionClose;
}

// One eliciting frame is enough; an empty list gives false, and entries without a frame are
// skipped.
bool HasAckElicitingFrames(std::span<const Frame> frames) {
  for (const Frame& f : frames) {
    if (f.WireFrame != nullptr && IsFrameAckEliciting(*f.WireFrame)) return true;
  }
  return false;
}

}  // namespace quic::ackhandler
