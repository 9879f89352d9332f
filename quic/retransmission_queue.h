// Lost control and CRYPTO frames, per encryption level, waiting to be sent
// again. STREAM frames never come here: each send stream keeps its own lost
// data.
//
// The queue is the frame handler that the packer attaches to frames that
// have no handler of their own, through one view per level, so a lost frame
// comes straight back to the right list. Frames are kept without their old
// handlers: a frame taken out again gets the view of the level it is sent at.
//
// Used by the connection's event loop only; no lock.
#pragma once

#include <deque>
#include <memory>

#include "quic/internal/ackhandler/frame.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/wire/frames.h"

namespace quic {

class retransmissionQueue {
 public:
  retransmissionQueue();
  retransmissionQueue(const retransmissionQueue&) = delete;
  retransmissionQueue& operator=(const retransmissionQueue&) = delete;

  // Initial, Handshake: that level's frames wait; 1-RTT: application-data
  // frames wait; other levels: false.
  bool HasData(protocol::EncryptionLevel level) const;
  // The view for Initial, Handshake, or application data (0-RTT and 1-RTT);
  // null for other levels. The views live as long as the queue, which
  // outlives every sent packet of its connection.
  ackhandler::FrameHandler* AckHandler(protocol::EncryptionLevel level);
  // The next lost frame of the level that fits into maxLen bytes, or null.
  // A CRYPTO frame is split when only a part fits; otherwise only the first
  // other frame is considered, so a later, smaller one never overtakes it.
  wire::FramePtr GetFrame(protocol::EncryptionLevel level, protocol::ByteCount maxLen, protocol::Version v);

 private:
  struct framesToRetransmit {
    std::deque<std::shared_ptr<wire::CryptoFrame>> crypto;
    std::deque<wire::FramePtr> other;
    bool empty() const { return crypto.empty() && other.empty(); }
  };

  class levelView final : public ackhandler::FrameHandler {
   public:
    levelView(framesToRetransmit* q, bool appData) : q_(q), appData_(appData) {}
    void OnAcked(const wire::FramePtr&) override {}
    void OnLost(const wire::FramePtr& f) override;
    void OnAcked(wire::StreamFrame*) override;
    void OnLost(wire::StreamFrame*) override;

   private:
    framesToRetransmit* q_;
    bool appData_;
  };

  framesToRetransmit* lists(protocol::EncryptionLevel level);

  framesToRetransmit initial_;
  framesToRetransmit handshake_;
  framesToRetransmit appData_;
  levelView initialView_;
  levelView handshakeView_;
  levelView appDataView_;
};

}  // namespace quic
