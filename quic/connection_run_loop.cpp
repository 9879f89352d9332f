// The event loop: its start, its turns, its one timer and its end.
#include "quic/connection.h"

#include <algorithm>

#include "quic/internal/utils/check.h"

namespace quic {

// Each turn has two halves: beginTurn handles packets and decides whether to wait, and finishTurn
// runs the timers and sends. When a turn doesn't wait, woken stays 0 and finishTurn goes straight
// to timers and sending. A failed start skips runFinish, but the queued packets are released
// either way.
utils::Error Conn::run() {
  utils::Error err = runStart();
  if (!err) {
    for (;;) {
      const turnPlan p = beginTurn();
      if (p.leave) break;
      if (p.restart) continue;
      uint64_t woken = 0;
      if (p.wait) woken = wakes_.Wait(p.deadline, p.mask);
      if (finishTurn(woken)) break;
    }
    err = runFinish();
  }
  releaseQueuedPackets(err);
  return err;
}

// The send queue's thread starts after both steps that can fail. An early return thus leaves no
// running thread behind, which matters because run then skips runFinish, where the thread is
// joined.
utils::Error Conn::runStart() {
  timer_ = idleTimeoutStartTime() + config_->HandshakeIdleTimeout;
  if (utils::Error err = cryptoStreamHandler_->StartHandshake(ctx_)) return err;
  if (utils::Error err = handleHandshakeEvents(now())) return err;
  startSendQueue();
  // A client speaks first: its Initial goes out in the first turn.
  if (perspective_ == protocol::PerspectiveClient) scheduleSending();
  return {};
}

void Conn::startSendQueue() {
  // The thread ends when the queue is closed (runFinish joins it). A write
  // error ends the connection; destroyImpl only records and wakes.
  sendQueueThread_ = std::thread([this] {
    if (utils::Error err = sendQueue_->Run()) destroyImpl(err);
  });
}

// Closing comes first because it is what lets the thread end; a join before it could wait forever.
// The joinable test covers a thread that was not started or is already joined.
void Conn::stopSendQueue() {
  sendQueue_->Close();
  if (sendQueueThread_.joinable()) sendQueueThread_.join();
}

Conn::turnPlan Conn::beginTurn() {
  turnPlan plan;
  if (framer_->QueuedTooManyControlFrames()) {
    recordCloseError(qerr::NewTransportError(qerr::InternalError, ""), false);
    closeChan_.Notify();
    plan.leave = true;
    return plan;
  }
  if (closeChan_.TryTake()) {
    plan.leave = true;
    return plan;
  }
  // With deadlineSendImmediately set, this turn won't sleep, so the timer isn't needed.
  if (!pacingDeadline_.Equal(deadlineSendImmediately)) maybeResetTimer();

  // Packets whose keys arrived in the last turn come first.
  if (!undecryptablePacketsToProcess_.empty()) {
    // The list is moved to a local so that handling a packet can change the member without
    // upsetting this loop. The clear puts the moved-from vector into a known empty state.
    std::vector<receivedPacketWithDatagramID> queue = std::move(undecryptablePacketsToProcess_);
    undecryptablePacketsToProcess_.clear();
    bool processed = false;
    for (receivedPacketWithDatagramID& e : queue) {
      const processResult r = handleOnePacket(std::move(e.p), e.datagramID, false);
      if (r.err) {
        recordPacketHandlingError(r.err);
        closeChan_.Notify();
        plan.leave = true;
        return plan;  // the entries not handled are released with `queue`
      }
      processed = processed || r.wasProcessed;
    }
    // A new turn looks at the close signal and the timer again before going on to newly received
    // packets.
    if (processed) {
      plan.restart = true;
      return plan;
    }
  }

  const processResult r = handlePackets();
  if (r.err) {
    recordPacketHandlingError(r.err);
    plan.leave = true;
    return plan;
  }
  // Nothing to wait for when packets were just processed or the send path
  // wants to go on at once, unless the send queue has no room.
  if (!waitForSendQueue_ && (r.wasProcessed || pacingDeadline_.Equal(deadlineSendImmediately))) return plan;
  plan.wait = true;
  plan.deadline = timer_;
  // Room in the send queue is a reason to wake just while the loop is blocked on it.
  plan.mask = bitReceivedPacket | bitSendingScheduled | bitClose | (waitForSendQueue_ ? bitSendQueueAvailable : 0);
  return plan;
}

// Returns true when the loop must end. The order counts: received packets are handled before the
// loss timer and the idle checks, so an ACK or a sign of life that is already queued is seen
// before a timeout is judged.
bool Conn::finishTurn(uint64_t woken) {
  if ((woken & bitClose) != 0) return true;
  if ((woken & bitReceivedPacket) != 0) {
    const processResult r = handlePackets();
    if (r.err) {
      recordPacketHandlingError(r.err);
      return true;
    }
    // Only the receive queue woke us and it held nothing: nothing else to do.
    if (!r.wasProcessed && (woken & ~bitReceivedPacket) == 0) return false;
  }

  const monotime::Time now = this->now();
  // A zero time means that no loss timer is set; without the test it would look long expired.
  const monotime::Time lossTime = sentPacketHandler_->GetLossDetectionTimeout();
  if (!lossTime.IsZero() && !now.Before(lossTime)) {
    if (utils::Error err = sentPacketHandler_->OnLossDetectionTimeout(now)) {
      recordCloseError(err, false);
      return true;
    }
  }

  const monotime::Time keepAliveTime = nextKeepAliveTime();
  if (!keepAliveTime.IsZero() && !now.Before(keepAliveTime)) {
    PLEXORA_DEBUGF(*logger_, "Sending a keep-alive PING to keep the connection alive.");
    framer_->QueueControlFrame(std::make_shared<wire::PingFrame>());
    // The flag makes nextKeepAliveTime return zero, so one silent period gets one PING and the
    // idle timeout then takes over as the deadline.
    keepAlivePingSent_ = true;
  } else {
    // Two limits hold before the handshake completes: silence for one HandshakeIdleTimeout, and
    // twice that in total. With 5 s, a peer that keeps answering slowly is still cut off 10 s
    // after creation.
    if (!handshakeComplete_ && now - creationTime_ >= 2 * config_->HandshakeIdleTimeout) {
      destroyImpl(qerr::ErrHandshakeTimeout());
      return true;
    }
    const bool idle = handshakeComplete_ ? !now.Before(nextIdleTimeoutTime())
                                         : now - idleTimeoutStartTime() >= config_->HandshakeIdleTimeout;
    if (idle) {
      destroyImpl(qerr::ErrIdleTimeout());
      return true;
    }
  }

  connIDGenerator_->RemoveRetiredConnIDs(now);

  // Clearing the pacing deadline matters: if it still said to send at once, beginTurn would skip
  // the timer reset.
  auto hardBlocked = [this] {
    waitForSendQueue_ = true;
    pacingDeadline_ = {};
    blocked_ = blockModeHardBlocked;
  };
  // Checked before packing, since a packet packed now would find no room in the queue.
  if (sendQueue_->WouldBlock()) {
    hardBlocked();
    return false;
  }
  // The send queue's thread may have recorded a write error during this turn.
  if (closeErr_.load(std::memory_order_acquire) != nullptr) return true;
  blocked_ = blockModeNone;
  if (utils::Error err = triggerSending(now)) {
    recordCloseError(err, false);
    return true;
  }
  if (sendQueue_->WouldBlock()) {
    hardBlocked();
  } else {
    waitForSendQueue_ = false;
  }
  return false;
}

utils::Error Conn::runFinish() {
  const closeError* recorded = closeErr_.load(std::memory_order_acquire);
  // The record is copied; a loop that ends with nothing recorded goes on with an empty error.
  closeError ce = recorded != nullptr ? *recorded : closeError{};
  {
    // Datagrams that come from now on are let go at once.
    std::lock_guard<std::mutex> lock(receivedPacketMx_);
    receiveQueueClosed_ = true;
  }
  (void)cryptoStreamHandler_->Close();
  // The thread is joined before handleCloseError, so the queue no longer writes while the close is
  // handled.
  stopSendQueue();
  handleCloseError(ce);
  // When the connection is to be recreated, the log stays open.
  if (qloggerOwner_ && !ce.err.As<errCloseForRecreating>()) (void)qloggerOwner_->Close();
  logger_->Infof("Connection %s closed.", logID_.c_str());
  timer_ = {};
  return ce.err;
}

// Also runs after a failed start, so it closes the receive queue itself instead of relying on
// runFinish. The context is cancelled last, when the queues are already empty.
void Conn::releaseQueuedPackets(const utils::Error& err) {
  utils::RingBuffer<receivedPacket> queued;
  {
    std::lock_guard<std::mutex> lock(receivedPacketMx_);
    receiveQueueClosed_ = true;
    while (!receivedPackets_.Empty()) queued.PushBack(receivedPackets_.PopFront());
  }
  queued.Clear();  // the buffers go back outside the lock
  undecryptablePackets_.clear();
  undecryptablePacketsToProcess_.clear();
  ctxCancel_(err);
}

// The first error wins, even when the loop and the send thread report at once. The
// compare-exchange publishes a finished, constant record; the pointer is released just on success,
// so the loser's record is freed here.
void Conn::recordCloseError(const utils::Error& err, bool immediate) {
  if (closeErr_.load(std::memory_order_acquire) != nullptr) return;
  auto ce = std::make_unique<const closeError>(closeError{err, immediate});
  const closeError* expected = nullptr;
  if (closeErr_.compare_exchange_strong(expected, ce.get(), std::memory_order_acq_rel)) (void)ce.release();
}

void Conn::recordPacketHandlingError(const utils::Error& err) {
  // A recognised stateless reset and a recreation after version
  // negotiation end the connection without a word to the peer.
  const bool immediate = err.As<qerr::StatelessResetError>() != nullptr || err.As<errCloseForRecreating>() != nullptr;
  recordCloseError(err, immediate);
}

// Sending moves the start of the idle period just once after each receipt, so a peer that never
// answers can't be kept alive by our own packets. Last receipt at 10 s and first ack-eliciting
// send at 12 s gives 12 s; a packet received at 15 s then gives 15 s.
monotime::Time Conn::idleTimeoutStartTime() const {
  if (!firstAckElicitingPacketAfterIdleSentTime_.IsZero() &&
      firstAckElicitingPacketAfterIdleSentTime_.After(lastPacketReceivedTime_)) {
    return firstAckElicitingPacketAfterIdleSentTime_;
  }
  return lastPacketReceivedTime_;
}

monotime::Time Conn::nextIdleTimeoutTime() const {
  // Three PTOs are the floor, to leave time for probes on slow paths: 30 s with a PTO of 100 ms
  // stays 30 s, but a PTO of 12 s makes it 36 s.
  return idleTimeoutStartTime() + std::max(idleTimeout_, 3 * pto(true));
}

monotime::Time Conn::nextKeepAliveTime() const {
  if (config_->KeepAlivePeriod == monotime::Duration::zero() || keepAlivePingSent_) return {};
  return lastPacketReceivedTime_ + std::max(keepAliveInterval_, (3 * pto(true)) / 2);
}

// Picks the latest time the loop may sleep to, then lets the alarms pull it forward. While sending
// is blocked the keep-alive time is left out, as its PING could not be sent.
void Conn::maybeResetTimer() {
  monotime::Time deadline;
  if (!handshakeComplete_) {
    deadline = monotime::Min(idleTimeoutStartTime() + config_->HandshakeIdleTimeout,
                             creationTime_ + 2 * config_->HandshakeIdleTimeout);
  } else if (blocked_ != blockModeNone) {
    deadline = nextIdleTimeoutTime();
  } else {
    const monotime::Time keepAlive = nextKeepAliveTime();
    deadline = keepAlive.IsZero() ? nextIdleTimeoutTime() : keepAlive;
  }
  // Zero stands for an alarm that isn't set and must not win as the earliest time.
  auto earlier = [&deadline](monotime::Time t) {
    if (!t.IsZero() && t.Before(deadline)) deadline = t;
  };
  // When hard blocked, an expired ACK or loss alarm could not be served, and would wake the loop
  // again and again.
  if (blocked_ != blockModeHardBlocked) {
    earlier(receivedPacketHandler_.GetAlarmTimeout());
    earlier(sentPacketHandler_->GetLossDetectionTimeout());
    if (blocked_ != blockModeCongestionLimited) earlier(pacingDeadline_);
  }
  timer_ = deadline;
}

}  // namespace quic
