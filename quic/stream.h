// The public bidirectional stream: a receiving and a sending half with one
// stream ID and one shared flow controller.
//
// It forwards the application's calls to the right half, merges the
// halves' control frames into one source for the framer, and tells the
// connection once, when both halves are finished, that it can be deleted.
//
// Owned through std::shared_ptr (the streams map and the application). The
// halves reach the connection through this stream's two adapters, which
// they hold weakly; the adapters hold the connection weakly.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <span>

#include "quic/receive_stream.h"
#include "quic/send_stream.h"

namespace quic {

class Stream final : public std::enable_shared_from_this<Stream>,
                     public streamControlFrameGetter,
                     public streamFrameGetter,
                     public receiveStreamFrameHandler,
                     public sendStreamFrameHandler {
  struct token {};

 public:
  Stream(token, protocol::StreamID id, std::weak_ptr<streamSender> sender);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  protocol::StreamID StreamID() const { return streamID_; }
  // Receiving direction (see ReceiveStream).
  IOResult Read(std::span<uint8_t> p) { return receiveStr_->Read(p); }
  // Sending direction (see SendStream); Close ends only this direction.
  IOResult Write(std::span<const uint8_t> p) { return sendStr_->Write(p); }
  utils::Error Close() { return sendStr_->Close(); }
  utils::Error SetReadDeadline(std::chrono::system_clock::time_point t) { return receiveStr_->SetReadDeadline(t); }
  utils::Error SetWriteDeadline(std::chrono::system_clock::time_point t) { return sendStr_->SetWriteDeadline(t); }
  // Both deadlines. Never fails.
  utils::Error SetDeadline(std::chrono::system_clock::time_point t);

  // Event loop (streams map and framer).
  [[nodiscard]] utils::Error handleStreamFrame(wire::StreamFrame* f, monotime::Time now) override {
    return receiveStr_->handleStreamFrame(f, now);
  }
  [[nodiscard]] utils::Error handleResetStreamFrame(const wire::ResetStreamFrame& f, monotime::Time now) override {
    return receiveStr_->handleResetStreamFrame(f, now);
  }
  void handleStopSendingFrame(const wire::StopSendingFrame& f) override { sendStr_->handleStopSendingFrame(f); }
  void updateSendWindow(ByteCount limit) override { sendStr_->updateSendWindow(limit); }
  void enableResetStreamAt() { sendStr_->enableResetStreamAt(); }
  // The sending half first, then the receiving half.
  void closeForShutdown(const utils::Error& err);
  streamFrameResult popStreamFrame(ByteCount maxBytes, protocol::Version v) override {
    return sendStr_->popStreamFrame(maxBytes, v);
  }
  // The sending half's RESET_STREAM first (with HasMore set), then the
  // receiving half's MAX_STREAM_DATA.
  controlFrameResult getControlFrame(monotime::Time now) override;

  const std::shared_ptr<SendStream>& sendHalf() const { return sendStr_; }
  const std::shared_ptr<ReceiveStream>& receiveHalf() const { return receiveStr_; }

 private:
  friend std::shared_ptr<Stream> newStream(protocol::StreamID, std::weak_ptr<streamSender>,
                                           std::shared_ptr<flowcontrol::StreamFlowController>, bool);

  // streamSender for one half: data and connection-window news go straight
  // to the connection, control frames are announced for the whole stream,
  // completion is counted per half.
  class uniStreamSender final : public streamSender {
   public:
    uniStreamSender(Stream& s, bool sendSide) : s_(s), sendSide_(sendSide) {}
    void onHasConnectionData() override;
    void onHasStreamControlFrame(protocol::StreamID id, std::shared_ptr<streamControlFrameGetter> getter) override;
    void onHasStreamData(protocol::StreamID id, std::shared_ptr<SendStream> str) override;
    void onStreamCompleted(protocol::StreamID id) override;

   private:
    Stream& s_;
    const bool sendSide_;
  };

  void halfCompleted(bool sendSide);

  const protocol::StreamID streamID_;
  const std::weak_ptr<streamSender> sender_;
  uniStreamSender sendSender_{*this, true};
  uniStreamSender receiveSender_{*this, false};
  std::shared_ptr<SendStream> sendStr_;
  std::shared_ptr<ReceiveStream> receiveStr_;

  std::mutex completedMutex_;
  bool receiveStreamCompleted_ = false;
  bool sendStreamCompleted_ = false;
};

std::shared_ptr<Stream> newStream(protocol::StreamID id, std::weak_ptr<streamSender> sender,
                                  std::shared_ptr<flowcontrol::StreamFlowController> flowController,
                                  bool supportsResetStreamAt);

}  // namespace quic
