// The receiving half of a stream.
//
// The connection's event loop feeds it STREAM, RESET_STREAM and
// RESET_STREAM_AT frames (through the streams map) and polls it for
// MAX_STREAM_DATA frames; an application thread reads the bytes in order.
// A Read waits (on the half's own signal, never holding the mutex) for data,
// the end of the stream, a reset, its deadline or the end of the
// connection. The half reports to its streamSender once it is finished, so
// that the stream can be deleted.
//
// Owned through std::shared_ptr (the streams map, the bidirectional stream,
// the application). Every pooled frame buffer still held goes back to its
// pool when the half is destroyed.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <span>

#include "quic/frame_sorter.h"
#include "quic/internal/flowcontrol/interface.h"
#include "quic/internal/utils/signal.h"
#include "quic/stream_sender.h"

namespace quic {

class ReceiveStream final : public std::enable_shared_from_this<ReceiveStream>,
                            public receiveStreamFrameHandler,
                            public streamControlFrameGetter {
  struct token {};

 public:
  ReceiveStream(token, protocol::StreamID id, std::weak_ptr<streamSender> sender,
                std::shared_ptr<flowcontrol::StreamFlowController> flowController);
  ~ReceiveStream();
  ReceiveStream(const ReceiveStream&) = delete;
  ReceiveStream& operator=(const ReceiveStream&) = delete;

  protocol::StreamID StreamID() const { return streamID_; }

  // Reads into p. Errors: utils::ErrEOF() at the end of the stream, the
  // peer's StreamError after a reset (once the bytes below a
  // RESET_STREAM_AT's reliable size were read), errDeadline(), the
  // connection's error. Bytes may come together with an error. Concurrent
  // Reads run one after the other.
  IOResult Read(std::span<uint8_t> p);
  // A wall-clock instant; the epoch clears the deadline. Wakes a waiting
  // Read. Never fails.
  utils::Error SetReadDeadline(std::chrono::system_clock::time_point t);

  // Event loop.
  [[nodiscard]] utils::Error handleStreamFrame(wire::StreamFrame* f, monotime::Time now) override;
  [[nodiscard]] utils::Error handleResetStreamFrame(const wire::ResetStreamFrame& f, monotime::Time now) override;
  controlFrameResult getControlFrame(monotime::Time now) override;
  // The connection ended with err: Read returns it from now on.
  void closeForShutdown(const utils::Error& err);

 private:
  friend std::shared_ptr<ReceiveStream> newReceiveStream(protocol::StreamID, std::weak_ptr<streamSender>,
                                                         std::shared_ptr<flowcontrol::StreamFlowController>);

  struct readResult {
    IOResult io;
    bool hasStreamWindowUpdate = false;
    bool hasConnWindowUpdate = false;
  };
  readResult readImpl(std::span<uint8_t> p, std::unique_lock<std::mutex>& lock);
  void dequeueNextFrame();
  bool isNewlyCompleted();
  bool resetReached() const { return cancelledRemotely_ && readPos_ >= reliableSize_; }

  const protocol::StreamID streamID_;
  const std::weak_ptr<streamSender> sender_;
  const std::shared_ptr<flowcontrol::StreamFlowController> flowController_;

  std::mutex readOnce_;  // one Read at a time; taken before mutex_
  std::mutex mutex_;
  frameSorter frameQueue_;
  ByteCount finalOffset_ = protocol::MaxByteCount;
  frameSorterEntry currentFrame_;  // empty Data: none
  size_t readPosInFrame_ = 0;
  bool currentFrameIsLast_ = false;
  bool queuedMaxStreamData_ = false;
  bool errorRead_ = false;
  bool completed_ = false;
  bool cancelledRemotely_ = false;
  utils::Error cancelErr_;
  utils::Error closeForShutdownErr_;
  ByteCount readPos_ = 0;
  ByteCount reliableSize_ = 0;
  monotime::Time deadline_;
  utils::Signal readChan_;
};

std::shared_ptr<ReceiveStream> newReceiveStream(protocol::StreamID id, std::weak_ptr<streamSender> sender,
                                                std::shared_ptr<flowcontrol::StreamFlowController> flowController);

}  // namespace quic
