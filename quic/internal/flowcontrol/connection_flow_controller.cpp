/*
 * Applies the shared window arithmetic to the whole connection. Received increments and read bytes
 * from the streams add up here against one limit, and GetWindowUpdate yields the next limit to
 * advertise. The methods defined here that touch receive state hold mutex_, while IsNewlyBlocked
 * uses send state and takes no lock. Reset clears the send side, and only before data was received
 * or read.
 */
#include "quic/internal/flowcontrol/connection_flow_controller.h"

#include <algorithm>

#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/text.h"

namespace quic::flowcontrol {

connectionFlowController::connectionFlowController(ByteCount receiveWindow, ByteCount maxReceiveWindow,
                                                   AllowWindowIncreaseFunc allowWindowIncrease,
                                                   std::shared_ptr<const utils::RTTStats> rttStats,
                                                   std::shared_ptr<utils::Logger> logger)
    : baseFlowController(receiveWindow, maxReceiveWindow, std::move(allowWindowIncrease), std::move(rttStats),
                         std::move(logger)) {}

std::shared_ptr<connectionFlowController> NewConnectionFlowController(
    ByteCount receiveWindow, ByteCount maxReceiveWindow, AllowWindowIncreaseFunc allowWindowIncrease,
    std::shared_ptr<const utils::RTTStats> rttStats, std::shared_ptr<utils::Logger> logger) {
  return std::make_shared<connectionFlowController>(receiveWindow, maxReceiveWindow, std::move(allowWindowIncrease),
                                                    std::move(rttStats), std::move(logger));
}

utils::Error connectionFlowController::IncrementHighestReceived(ByteCount increment, monotime::Time now) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The first data of the connection starts auto-tuning.
  if (highestReceived_ == 0) startNewAutoTuningEpoch(now);
  // The increment stays counted even when the check fails. Reaching the limit exactly is allowed:
  // with a limit of 1500, byte 1500 passes and 1501 fails.
  highestReceived_ += increment;
  if (checkFlowControlViolation()) {
    return qerr::NewTransportError(
        qerr::FlowControlError,
        utils::Sprintf("received %lld bytes for the connection, allowed %lld bytes",
                       static_cast<long long>(highestReceived_), static_cast<long long>(receiveWindow_)));
  }
  return {};
}

bool connectionFlowController::AddBytesRead(ByteCount n) {
  std::lock_guard<std::mutex> lock(mutex_);
  addBytesRead(n);
  return hasWindowUpdate();
}

ByteCount connectionFlowController::GetWindowUpdate(monotime::Time now) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ByteCount oldSize = receiveWindowSize_;
  const ByteCount offset = getWindowUpdate(now);
  // The old size is kept only to log growth; the offset is returned either way.
  if (receiveWindowSize_ > oldSize) {
    PLEXORA_DEBUGF(*logger_, "Increasing receive flow control window for the connection to %lld kB",
                   static_cast<long long>(receiveWindowSize_ / 1024));
  }
  return offset;
}

NewlyBlocked connectionFlowController::IsNewlyBlocked() {
  if (!isNewlyBlocked()) return {};
  return {true, sendWindow_};
}

void connectionFlowController::EnsureMinimumWindowSize(ByteCount inc, monotime::Time now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (inc <= receiveWindowSize_) return;
  const ByteCount newSize = std::min(inc, maxReceiveWindowSize_);
  // The callback runs with mutex_ held, and std::mutex is not recursive, so it must not call a
  // locking method of this controller.
  if (newSize > receiveWindowSize_ && allowIncrease(newSize - receiveWindowSize_)) {
    // Only the size changes here; receiveWindow_ follows at the next due GetWindowUpdate.
    receiveWindowSize_ = newSize;
    PLEXORA_DEBUGF(*logger_,
                   "Increasing receive flow control window for the connection to %lld, in response to stream flow "
                   "control window increase",
                   static_cast<long long>(newSize));
  }
  // Restarted even when growth was refused, so bytes read before this point do not count towards
  // another doubling.
  startNewAutoTuningEpoch(now);
}

utils::Error connectionFlowController::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Checked before anything is cleared, so a refused reset leaves the send state as it was.
  if (bytesRead_ > 0 || highestReceived_ > 0 || !epochStartTime_.IsZero()) {
    return utils::NewError("flow controller reset after reading data");
  }
  bytesSent_ = 0;
  sendWindow_ = 0;
  lastBlockedAt_ = 0;
  return {};
}

}  // namespace quic::flowcontrol
