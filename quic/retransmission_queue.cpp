/*
 * Holds lost frames in two queues per encryption level, CRYPTO frames apart from the rest. A frame
 * enters through a level's view, whose OnLost appends it to the lists that view points at, and
 * leaves through GetFrame, which tries CRYPTO first. 0-RTT has no lists of its own: its losses
 * join the 1-RTT lists and come out only at 1-RTT, so HasData and GetFrame find nothing for 0-RTT.
 */
#include "quic/retransmission_queue.h"

#include "quic/internal/utils/check.h"

namespace quic {

// Each view keeps a raw pointer to a list inside this same object, so a copied queue would have
// views feeding the old one. The flag turns on the STREAM check in OnLost.
retransmissionQueue::retransmissionQueue()
    : initialView_(&initial_, false), handshakeView_(&handshake_, false), appDataView_(&appData_, true) {}

bool retransmissionQueue::HasData(protocol::EncryptionLevel level) const {
  switch (level) {
    case protocol::EncryptionInitial:
      return !initial_.empty();
    case protocol::EncryptionHandshake:
      return !handshake_.empty();
    case protocol::Encryption1RTT:
      return !appData_.empty();
    default:
      return false;
  }
}

ackhandler::FrameHandler* retransmissionQueue::AckHandler(protocol::EncryptionLevel level) {
  switch (level) {
    case protocol::EncryptionInitial:
      return &initialView_;
    case protocol::EncryptionHandshake:
      return &handshakeView_;
    case protocol::Encryption0RTT:
    case protocol::Encryption1RTT:
      return &appDataView_;
  }
  return nullptr;
}

retransmissionQueue::framesToRetransmit* retransmissionQueue::lists(protocol::EncryptionLevel level) {
  switch (level) {
    case protocol::EncryptionInitial:
      return &initial_;
    case protocol::EncryptionHandshake:
      return &handshake_;
    case protocol::Encryption1RTT:
      return &appData_;
    default:
      return nullptr;
  }
}

wire::FramePtr retransmissionQueue::GetFrame(protocol::EncryptionLevel level, protocol::ByteCount maxLen,
                                             protocol::Version v) {
  framesToRetransmit* q = lists(level);
  if (q == nullptr) return nullptr;
  if (!q->crypto.empty()) {
    std::shared_ptr<wire::CryptoFrame>& first = q->crypto.front();
    wire::CryptoFrame::Split split = first->MaybeSplitOffFrame(maxLen, v);
    if (!split.needed) {
      // Moved out before pop_front, because first refers to the deque's own element.
      wire::FramePtr f = std::move(first);
      q->crypto.pop_front();
      return f;
    }
    // Only the piece cut off leaves; the remainder stays at the front, so the next call continues
    // with the bytes that follow.
    if (split.frame != nullptr) return split.frame;
    // Not one byte of it fits: maybe another frame does.
  }
  if (!q->other.empty() && q->other.front()->Length(v) <= maxLen) {
    wire::FramePtr f = std::move(q->other.front());
    q->other.pop_front();
    return f;
  }
  return nullptr;
}

void retransmissionQueue::levelView::OnLost(const wire::FramePtr& f) {
  if (f->Kind() == wire::FrameKind::Crypto) {
    q_->crypto.push_back(std::static_pointer_cast<wire::CryptoFrame>(f));
    return;
  }
  PLEXORA_CHECK(!(appData_ && f->Kind() == wire::FrameKind::Stream),
                "STREAM frames are handled with their respective streams.");
  q_->other.push_back(f);
}

void retransmissionQueue::levelView::OnAcked(wire::StreamFrame*) {
  utils::Fatal("STREAM frames are handled with their respective streams.");
}

void retransmissionQueue::levelView::OnLost(wire::StreamFrame*) {
  utils::Fatal("STREAM frames are handled with their respective streams.");
}

}  // namespace quic
