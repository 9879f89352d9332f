// The sending half of a stream.
//
// An application thread writes into it and closes it; the framer pulls
// STREAM frames out of it when a packet is assembled; the sent-packet
// handler reports each frame it handed out as acknowledged or lost; the
// streams map delivers STOP_SENDING and MAX_STREAM_DATA. A Write lends its
// buffer to the half and returns once packets have taken all but at most
// one pooled frame's worth (1452 bytes), which is copied. Writers wait on
// the half's own signal, never holding its mutex; the half calls its
// streamSender only with the mutex released.
//
// Ownership and lifetimes: owned through std::shared_ptr. The half owns the
// STREAM frames it hands out: sent-packet records borrow them together with
// a handler pointing into the half. So the half must outlive every record
// of its frames that can still be acknowledged or declared lost; the
// streams map keeps a deleted stream's send half alive while it has frames
// in flight, and the connection destroys its sent-packet records before its
// streams map. When the half is destroyed, every frame it still owns (in
// flight, queued for retransmission or buffered) goes back to the pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "quic/internal/flowcontrol/interface.h"
#include "quic/internal/utils/signal.h"
#include "quic/stream_sender.h"

namespace quic {

class SendStream final : public std::enable_shared_from_this<SendStream>,
                         public streamFrameGetter,
                         public streamControlFrameGetter,
                         public sendStreamFrameHandler {
  struct token {};

 public:
  SendStream(token, protocol::StreamID id, std::weak_ptr<streamSender> sender,
             std::shared_ptr<flowcontrol::StreamFlowController> flowController, bool supportsResetStreamAt);
  ~SendStream();
  SendStream(const SendStream&) = delete;
  SendStream& operator=(const SendStream&) = delete;

  protocol::StreamID StreamID() const { return streamID_; }

  // Writes p; returns the bytes accepted. Errors: "write on closed stream
  // %d", the peer's StreamError after STOP_SENDING, errDeadline(), the
  // connection's error. Concurrent Writes run one after the other.
  IOResult Write(std::span<const uint8_t> p);
  // Ends the sending direction (a FIN follows the data). A second Close, or
  // one after the connection ended, does nothing. After STOP_SENDING:
  // "close called for canceled stream %d".
  utils::Error Close();
  // As ReceiveStream::SetReadDeadline.
  utils::Error SetWriteDeadline(std::chrono::system_clock::time_point t);

  // Event loop.
  streamFrameResult popStreamFrame(ByteCount maxBytes, protocol::Version v) override;
  controlFrameResult getControlFrame(monotime::Time now) override;
  void handleStopSendingFrame(const wire::StopSendingFrame& f) override;
  void updateSendWindow(ByteCount limit) override;
  void enableResetStreamAt();
  void closeForShutdown(const utils::Error& err);

  // Whether a STREAM or RESET_STREAM frame handed out is still awaiting its
  // acknowledgement or loss.
  bool hasFramesInFlight() const;

 private:
  friend std::shared_ptr<SendStream> newSendStream(protocol::StreamID, std::weak_ptr<streamSender>,
                                                   std::shared_ptr<flowcontrol::StreamFlowController>, bool);

  // The handler attached to STREAM frames.
  class ackHandler final : public ackhandler::FrameHandler {
   public:
    explicit ackHandler(SendStream& s) : s_(s) {}
    void OnAcked(wire::StreamFrame* f) override { s_.onStreamFrameAcked(f); }
    void OnLost(wire::StreamFrame* f) override { s_.onStreamFrameLost(f); }
    using ackhandler::FrameHandler::OnAcked;
    using ackhandler::FrameHandler::OnLost;

   private:
    SendStream& s_;
  };
  // The handler attached to RESET_STREAM frames.
  class resetStreamHandler final : public ackhandler::FrameHandler {
   public:
    explicit resetStreamHandler(SendStream& s) : s_(s) {}
    void OnAcked(const std::shared_ptr<wire::Frame>& f) override { s_.onResetStreamAcked(f); }
    void OnLost(const std::shared_ptr<wire::Frame>& f) override { s_.onResetStreamLost(f); }
    using ackhandler::FrameHandler::OnAcked;
    using ackhandler::FrameHandler::OnLost;

   private:
    SendStream& s_;
  };

  // The STREAM frames handed out and not yet settled: an open-addressing
  // set, so that tracking them allocates nothing per frame.
  class frameSet {
   public:
    void insert(wire::StreamFrame* f);
    // Whether f was in the set.
    bool erase(wire::StreamFrame* f);
    size_t size() const { return size_; }
    template <class F>
    void forEach(F&& fn) const {
      for (wire::StreamFrame* f : slots_)
        if (f != nullptr && f != tombstone()) fn(f);
    }

   private:
    static wire::StreamFrame* tombstone() { return reinterpret_cast<wire::StreamFrame*>(uintptr_t{1}); }
    size_t indexOf(const wire::StreamFrame* f) const;
    void rehash(size_t capacity);
    std::vector<wire::StreamFrame*> slots_;
    size_t size_ = 0;
    size_t used_ = 0;  // members and tombstones
  };

  struct writeResult {
    bool completed = false;
    IOResult io;
  };
  writeResult write(std::span<const uint8_t> p);
  struct popResult {
    wire::StreamFrame* frame = nullptr;
    std::shared_ptr<wire::StreamDataBlockedFrame> blocked;
    bool hasMore = false;
  };
  popResult popNewOrRetransmittedStreamFrame(ByteCount maxBytes, protocol::Version v);
  popResult popNewStreamFrame(ByteCount maxBytes, ByteCount maxDataLen, protocol::Version v);
  bool popNewStreamFrameWithoutBuffer(wire::StreamFrame* f, ByteCount maxBytes, ByteCount maxDataLen,
                                      protocol::Version v);
  popResult maybeGetRetransmission(ByteCount maxBytes, protocol::Version v);
  void getDataForWriting(wire::StreamFrame* f, ByteCount maxBytes);
  bool canBufferStreamFrame() const;
  bool isNewlyCompleted();
  ByteCount reliableOffset() const { return supportsResetStreamAt_ ? reliableSize_ : 0; }
  void releaseQueuedFrames();
  void decrementOutstanding();

  void onStreamFrameAcked(wire::StreamFrame* f);
  void onStreamFrameLost(wire::StreamFrame* f);
  void onResetStreamAcked(const std::shared_ptr<wire::Frame>& f);
  void onResetStreamLost(const std::shared_ptr<wire::Frame>& f);
  void reportCompleted();

  const protocol::StreamID streamID_;
  const std::weak_ptr<streamSender> sender_;
  const std::shared_ptr<flowcontrol::StreamFlowController> flowController_;
  ackHandler ackHandler_{*this};
  resetStreamHandler resetStreamHandler_{*this};

  std::mutex writeOnce_;  // one Write at a time; taken before mutex_
  mutable std::mutex mutex_;
  int64_t numOutstandingFrames_ = 0;
  std::deque<wire::StreamFrame*> retransmissionQueue_;
  ByteCount reliableSize_ = 0;
  ByteCount writeOffset_ = 0;
  utils::Error shutdownErr_;
  utils::Error resetErr_;
  std::shared_ptr<wire::ResetStreamFrame> queuedResetStreamFrame_;
  bool supportsResetStreamAt_;
  bool finishedWriting_ = false;
  bool finSent_ = false;
  bool cancellationFlagged_ = false;
  bool completed_ = false;
  std::span<const uint8_t> dataForWriting_;  // borrowed from the waiting Write
  wire::StreamFrame* nextFrame_ = nullptr;   // pooled, at most 1452 bytes
  monotime::Time deadline_;
  utils::Signal writeChan_;

  frameSet framesInFlight_;
  int resetFramesInFlight_ = 0;
};

std::shared_ptr<SendStream> newSendStream(protocol::StreamID id, std::weak_ptr<streamSender> sender,
                                          std::shared_ptr<flowcontrol::StreamFlowController> flowController,
                                          bool supportsResetStreamAt);

}  // namespace quic
