// Flow control of a whole connection: the sum over all its streams.
//
// Owned by the connection (shared with its stream controllers, which may
// outlive it in an application's hands). Threads and locks: see interface.h.
#pragma once

#include <memory>

#include "quic/internal/flowcontrol/base_flow_controller.h"
#include "quic/internal/flowcontrol/interface.h"

namespace quic::flowcontrol {

class connectionFlowController final : public connectionFlowControllerI, private baseFlowController {
 public:
  // receiveWindow: the initial limit and window size (our initial_max_data);
  // maxReceiveWindow: how far auto-tuning may grow it. The send window is 0
  // until the peer's transport parameters raise it.
  connectionFlowController(ByteCount receiveWindow, ByteCount maxReceiveWindow,
                           AllowWindowIncreaseFunc allowWindowIncrease,
                           std::shared_ptr<const utils::RTTStats> rttStats, std::shared_ptr<utils::Logger> logger);

  bool AddBytesRead(ByteCount n) override;
  void AddBytesSent(ByteCount n) override { addBytesSent(n); }
  ByteCount GetWindowUpdate(monotime::Time now) override;
  NewlyBlocked IsNewlyBlocked() override;
  [[nodiscard]] utils::Error Reset() override;
  ByteCount SendWindowSize() const override { return sendWindowSize(); }
  bool UpdateSendWindow(ByteCount offset) override { return updateSendWindow(offset); }

  void EnsureMinimumWindowSize(ByteCount inc, monotime::Time now) override;
  [[nodiscard]] utils::Error IncrementHighestReceived(ByteCount increment, monotime::Time now) override;
};

std::shared_ptr<connectionFlowController> NewConnectionFlowController(
    ByteCount receiveWindow, ByteCount maxReceiveWindow, AllowWindowIncreaseFunc allowWindowIncrease,
    std::shared_ptr<const utils::RTTStats> rttStats, std::shared_ptr<utils::Logger> logger);

}  // namespace quic::flowcontrol
