/*
 * Passes outgoing frames through a peek-then-pop pair and copies incoming payloads into a bounded
 * queue, each side under its own mutex.
 */
#include "quic/datagram_queue.h"

namespace quic {

// A null logger becomes the default one, so HandleDatagramFrame dereferences logger_ without a
// check.
datagramQueue::datagramQueue(std::function<void()> hasData, std::shared_ptr<utils::Logger> logger)
    : hasData_(std::move(hasData)), logger_(logger ? std::move(logger) : utils::DefaultLoggerPtr()) {}

std::shared_ptr<wire::DatagramFrame> datagramQueue::Peek() {
  std::lock_guard<std::mutex> lock(sendMx_);
  if (sendQueue_.Empty()) return nullptr;
  return sendQueue_.PeekFront();
}

void datagramQueue::Pop() {
  {
    std::lock_guard<std::mutex> lock(sendMx_);
    (void)sendQueue_.PopFront();
  }
  sent_.Notify();
}

void datagramQueue::HandleDatagramFrame(const wire::DatagramFrame& f) {
  // A copy of exactly the payload: the frame's own buffer is not kept.
  std::vector<uint8_t> payload(f.Data.begin(), f.Data.end());
  {
    std::lock_guard<std::mutex> lock(rcvMx_);
    // Returning here means the log call below runs only for a full queue, after the lock is
    // released.
    if (rcvQueue_.size() < maxDatagramRcvQueueLen) {
      rcvQueue_.push_back(std::move(payload));
      rcvd_.Notify();
      return;
    }
  }
  PLEXORA_DEBUGF(*logger_, "Discarding received DATAGRAM frame (%zu bytes payload)", f.Data.size());
}

void datagramQueue::CloseWithError(const utils::Error& err) {
  {
    std::lock_guard<std::mutex> lock(rcvMx_);
    closeErr_ = err;
  }
  // Set after closeErr_ is stored, so whoever sees the latch finds the error in place.
  closed_.Set();
}

size_t datagramQueue::NumReceived() const {
  std::lock_guard<std::mutex> lock(rcvMx_);
  return rcvQueue_.size();
}

}  // namespace quic
