#include "quic/internal/flowcontrol/stream_flow_controller.h"

#include <algorithm>

#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/check.h"
#include "quic/internal/utils/text.h"

namespace quic::flowcontrol {

namespace {

// A stream's window growth asks the connection for at least this multiple of
// the new stream window, so that one fast stream is never held back by the
// connection's window.
constexpr double connectionWindowMultiplier = 1.5;

long long ll(ByteCount v) { return static_cast<long long>(v); }

}  // namespace

streamFlowController::streamFlowController(StreamID streamID, std::shared_ptr<connectionFlowControllerI> connection,
                                           ByteCount receiveWindow, ByteCount maxReceiveWindow,
                                           ByteCount initialSendWindow,
                                           std::shared_ptr<const utils::RTTStats> rttStats,
                                           std::shared_ptr<utils::Logger> logger)
    : baseFlowController(receiveWindow, maxReceiveWindow, nullptr, std::move(rttStats), std::move(logger)),
      streamID_(streamID),
      connection_(std::move(connection)) {
  PLEXORA_CHECK(connection_ != nullptr, "stream flow controller without a connection flow controller");
  sendWindow_ = initialSendWindow;
}

std::shared_ptr<StreamFlowController> NewStreamFlowController(
    StreamID streamID, std::shared_ptr<connectionFlowControllerI> connection, ByteCount receiveWindow,
    ByteCount maxReceiveWindow, ByteCount initialSendWindow, std::shared_ptr<const utils::RTTStats> rttStats,
    std::shared_ptr<utils::Logger> logger) {
  return std::make_shared<streamFlowController>(streamID, std::move(connection), receiveWindow, maxReceiveWindow,
                                                initialSendWindow, std::move(rttStats), std::move(logger));
}

utils::Error streamFlowController::UpdateHighestReceived(ByteCount offset, bool final, monotime::Time now) {
  // The receiving stream serialises these calls; the lock keeps Abandon and
  // GetWindowUpdate, which read the same fields, consistent with them.
  std::lock_guard<std::mutex> lock(mutex_);
  // RFC 9000 section 4.5: once the final size is known it cannot change.
  if (receivedFinalOffset_) {
    if (final && offset != highestReceived_) {
      return qerr::NewTransportError(
          qerr::FinalSizeError, utils::Sprintf("received inconsistent final offset for stream %lld (old: %lld, new: %lld bytes)",
                                               ll(streamID_), ll(highestReceived_), ll(offset)));
    }
    if (offset > highestReceived_) {
      return qerr::NewTransportError(
          qerr::FinalSizeError,
          utils::Sprintf("received offset %lld for stream %lld, but final offset was already received at %lld",
                         ll(offset), ll(streamID_), ll(highestReceived_)));
    }
  }
  if (final) receivedFinalOffset_ = true;
  if (offset == highestReceived_) return {};
  if (offset < highestReceived_) {
    // Reordered data below the highest offset is fine; a final size below it
    // is not.
    if (final) {
      return qerr::NewTransportError(
          qerr::FinalSizeError,
          utils::Sprintf("received final offset %lld for stream %lld, but already received offset %lld before",
                         ll(offset), ll(streamID_), ll(highestReceived_)));
    }
    return {};
  }
  // The first data of the stream starts auto-tuning.
  if (highestReceived_ == 0) startNewAutoTuningEpoch(now);
  // An offset beyond the limit is not recorded: the connection ends with the
  // error, and a stream abandoned after that must not hand the peer's offset
  // (up to 2^62) to the connection's count of bytes read.
  if (offset > receiveWindow_) {
    return qerr::NewTransportError(qerr::FlowControlError,
                                   utils::Sprintf("received %lld bytes on stream %lld, allowed %lld bytes", ll(offset),
                                                  ll(streamID_), ll(receiveWindow_)));
  }
  const ByteCount increment = offset - highestReceived_;
  highestReceived_ = offset;
  return connection_->IncrementHighestReceived(increment, now);
}

WindowUpdatesDue streamFlowController::AddBytesRead(ByteCount n) {
  WindowUpdatesDue due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    addBytesRead(n);
    // Once the final size is known the peer needs no more credit.
    due.Stream = !receivedFinalOffset_ && hasWindowUpdate();
  }
  due.Connection = connection_->AddBytesRead(n);
  return due;
}

void streamFlowController::Abandon() {
  ByteCount unread = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    unread = highestReceived_ - bytesRead_;
    bytesRead_ = highestReceived_;
  }
  if (unread > 0) (void)connection_->AddBytesRead(unread);
}

void streamFlowController::AddBytesSent(ByteCount n) {
  addBytesSent(n);
  connection_->AddBytesSent(n);
}

ByteCount streamFlowController::SendWindowSize() const {
  return std::min(sendWindowSize(), connection_->SendWindowSize());
}

ByteCount streamFlowController::GetWindowUpdate(monotime::Time now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (receivedFinalOffset_) return 0;
  const ByteCount oldSize = receiveWindowSize_;
  const ByteCount offset = getWindowUpdate(now);
  if (receiveWindowSize_ > oldSize) {
    PLEXORA_DEBUGF(*logger_, "Increasing receive flow control window for stream %lld to %lld", ll(streamID_),
                   ll(receiveWindowSize_));
    connection_->EnsureMinimumWindowSize(
        static_cast<ByteCount>(static_cast<double>(receiveWindowSize_) * connectionWindowMultiplier), now);
  }
  return offset;
}

}  // namespace quic::flowcontrol
