/*
 * Keeps two absolute byte limits: one the peer grants for sending and one advertised to it for
 * receiving. Reads advance bytesRead_; once enough is consumed, getWindowUpdate first lets
 * maybeAdjustWindowSize resize the window, then sets the new limit from the read position. The
 * epoch fields record when and at which offset the current speed measurement began.
 */
#include "quic/internal/flowcontrol/base_flow_controller.h"

#include <algorithm>

namespace quic::flowcontrol {

namespace {

// An update is due once a quarter of the window has been consumed.
constexpr double windowUpdateThreshold = 0.75;
// The window grows when more than half a window was read within this many
// smoothed RTTs times the fraction of the window read.
constexpr double autoTuningFactor = 4;

}  // namespace

baseFlowController::baseFlowController(ByteCount receiveWindow, ByteCount maxReceiveWindow,
                                       AllowWindowIncreaseFunc allowWindowIncrease,
                                       std::shared_ptr<const utils::RTTStats> rttStats,
                                       std::shared_ptr<utils::Logger> logger)
    : receiveWindow_(receiveWindow),
      receiveWindowSize_(receiveWindow),
      maxReceiveWindowSize_(maxReceiveWindow),
      allowWindowIncrease_(std::move(allowWindowIncrease)),
      rttStats_(rttStats ? std::move(rttStats) : std::make_shared<const utils::RTTStats>()),
      logger_(logger ? std::move(logger) : utils::DefaultLoggerPtr()) {}

bool baseFlowController::updateSendWindow(ByteCount offset) {
  // Limits only move up, so an equal or lower offset is ignored and reported as no change.
  if (offset <= sendWindow_) return false;
  sendWindow_ = offset;
  return true;
}

ByteCount baseFlowController::sendWindowSize() const {
  return sendWindow_ > bytesSent_ ? sendWindow_ - bytesSent_ : 0;
}

bool baseFlowController::isNewlyBlocked() {
  // lastBlockedAt_ starts at 0, so an initial limit of 0 is never reported as blocking.
  if (sendWindowSize() != 0 || sendWindow_ == lastBlockedAt_) return false;
  lastBlockedAt_ = sendWindow_;
  return true;
}

void baseFlowController::addBytesRead(ByteCount n) {
  bytesRead_ += n;
}

bool baseFlowController::hasWindowUpdate() const {
  const ByteCount remaining = receiveWindow_ - bytesRead_;
  return remaining <= static_cast<ByteCount>(static_cast<double>(receiveWindowSize_) * windowUpdateThreshold);
}

ByteCount baseFlowController::getWindowUpdate(monotime::Time now) {
  if (!hasWindowUpdate()) return 0;
  // Resizing comes first because the new limit is built from receiveWindowSize_.
  maybeAdjustWindowSize(now);
  receiveWindow_ = bytesRead_ + receiveWindowSize_;
  return receiveWindow_;
}

void baseFlowController::maybeAdjustWindowSize(monotime::Time now) {
  const ByteCount bytesReadInEpoch = bytesRead_ - epochStartOffset_;
  if (bytesReadInEpoch <= receiveWindowSize_ / 2) return;
  const monotime::Duration rtt = rttStats_->SmoothedRTT();
  // Without an RTT estimate the epoch keeps running, so a later call can still judge it.
  if (rtt == monotime::Duration::zero()) return;
  const double fraction = static_cast<double>(bytesReadInEpoch) / static_cast<double>(receiveWindowSize_);
  // With 384 of 512 KiB read and an RTT of 20 ms, the limit is 4 x 0.75 x 20 = 60 ms.
  const auto limit = monotime::Duration(static_cast<int64_t>(autoTuningFactor * fraction * static_cast<double>(rtt.count())));
  if (now - epochStartTime_ < limit) {
    const ByteCount newSize = std::min(2 * receiveWindowSize_, maxReceiveWindowSize_);
    if (newSize > receiveWindowSize_ && allowIncrease(newSize - receiveWindowSize_)) receiveWindowSize_ = newSize;
  }
  startNewAutoTuningEpoch(now);
}

void baseFlowController::startNewAutoTuningEpoch(monotime::Time now) {
  epochStartTime_ = now;
  epochStartOffset_ = bytesRead_;
}

}  // namespace quic::flowcontrol
