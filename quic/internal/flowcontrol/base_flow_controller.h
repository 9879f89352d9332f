// State and arithmetic shared by the connection and stream flow controllers.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "quic/internal/monotime/monotime.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/utils/rtt_stats.h"

namespace quic::flowcontrol {

using protocol::ByteCount;

// Asked before a receive window grows, with the size increase; an empty
// function always allows it.
using AllowWindowIncreaseFunc = std::function<bool(ByteCount)>;

class baseFlowController {
 public:
  baseFlowController(ByteCount receiveWindow, ByteCount maxReceiveWindow, AllowWindowIncreaseFunc allowWindowIncrease,
                     std::shared_ptr<const utils::RTTStats> rttStats, std::shared_ptr<utils::Logger> logger);
  baseFlowController(const baseFlowController&) = delete;
  baseFlowController& operator=(const baseFlowController&) = delete;

 protected:
  // Send side (no lock: the connection's loop serialises these).
  void addBytesSent(ByteCount n) { bytesSent_ += n; }
  bool updateSendWindow(ByteCount offset);
  ByteCount sendWindowSize() const;
  // True once per send-window value that bytesSent has reached.
  bool isNewlyBlocked();

  // Receive side; callers hold mutex_.
  void addBytesRead(ByteCount n);
  bool hasWindowUpdate() const;
  // The new limit when an update is due (auto-tuning first), else 0.
  ByteCount getWindowUpdate(monotime::Time now);
  void maybeAdjustWindowSize(monotime::Time now);
  void startNewAutoTuningEpoch(monotime::Time now);
  bool checkFlowControlViolation() const { return highestReceived_ > receiveWindow_; }
  bool allowIncrease(ByteCount increase) const { return !allowWindowIncrease_ || allowWindowIncrease_(increase); }

  ByteCount bytesSent_ = 0;
  ByteCount sendWindow_ = 0;
  ByteCount lastBlockedAt_ = 0;

  mutable std::mutex mutex_;
  ByteCount bytesRead_ = 0;
  ByteCount highestReceived_ = 0;
  ByteCount receiveWindow_;
  ByteCount receiveWindowSize_;
  ByteCount maxReceiveWindowSize_;
  AllowWindowIncreaseFunc allowWindowIncrease_;
  monotime::Time epochStartTime_;
  ByteCount epochStartOffset_ = 0;

  std::shared_ptr<const utils::RTTStats> rttStats_;
  std::shared_ptr<utils::Logger> logger_;
};

}  // namespace quic::flowcontrol
