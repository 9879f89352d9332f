// Flow control of one stream, linked to its connection's controller.
//
// Made by the connection's factory for every stream half; on a
// bidirectional stream both halves share one. Threads and locks: see
// interface.h.
#pragma once

#include <memory>

#include "quic/internal/flowcontrol/base_flow_controller.h"
#include "quic/internal/flowcontrol/interface.h"

namespace quic::flowcontrol {

class streamFlowController final : public StreamFlowController, private baseFlowController {
 public:
  // receiveWindow: the initial limit and window size; maxReceiveWindow: how
  // far auto-tuning may grow it; initialSendWindow: the peer's initial limit
  // for this kind of stream.
  streamFlowController(StreamID streamID, std::shared_ptr<connectionFlowControllerI> connection,
                       ByteCount receiveWindow, ByteCount maxReceiveWindow, ByteCount initialSendWindow,
                       std::shared_ptr<const utils::RTTStats> rttStats, std::shared_ptr<utils::Logger> logger);

  void Abandon() override;
  WindowUpdatesDue AddBytesRead(ByteCount n) override;
  void AddBytesSent(ByteCount n) override;
  ByteCount GetWindowUpdate(monotime::Time now) override;
  bool IsNewlyBlocked() override { return isNewlyBlocked(); }
  ByteCount SendWindowSize() const override;
  [[nodiscard]] utils::Error UpdateHighestReceived(ByteCount offset, bool final, monotime::Time now) override;
  bool UpdateSendWindow(ByteCount offset) override { return updateSendWindow(offset); }

 private:
  const StreamID streamID_;
  const std::shared_ptr<connectionFlowControllerI> connection_;
  bool receivedFinalOffset_ = false;  // guarded by mutex_
};

std::shared_ptr<StreamFlowController> NewStreamFlowController(
    StreamID streamID, std::shared_ptr<connectionFlowControllerI> connection, ByteCount receiveWindow,
    ByteCount maxReceiveWindow, ByteCount initialSendWindow, std::shared_ptr<const utils::RTTStats> rttStats,
    std::shared_ptr<utils::Logger> logger);

}  // namespace quic::flowcontrol
