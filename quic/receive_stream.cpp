/*
 * Puts a stream's incoming frames in order and hands the bytes to Read. The event loop passes a
 * frame through flow control, then to the sorter, and signals readChan_; Read takes pieces from
 * the sorter into currentFrame_ and copies from there. mutex_ guards this shared state and is
 * released before the streamSender is called. The stream counts as finished once the final size is
 * known and a Read has returned EOF or the reset error; a shutdown doesn't count.
 */
#include "quic/receive_stream.h"

#include <algorithm>
#include <cstring>

#include "quic/stream_error.h"

namespace quic {

std::shared_ptr<ReceiveStream> newReceiveStream(protocol::StreamID id, std::weak_ptr<streamSender> sender,
                                                std::shared_ptr<flowcontrol::StreamFlowController> flowController) {
  return std::make_shared<ReceiveStream>(ReceiveStream::token{}, id, std::move(sender), std::move(flowController));
}

ReceiveStream::ReceiveStream(token, protocol::StreamID id, std::weak_ptr<streamSender> sender,
                             std::shared_ptr<flowcontrol::StreamFlowController> flowController)
    : streamID_(id), sender_(std::move(sender)), flowController_(std::move(flowController)) {}

ReceiveStream::~ReceiveStream() {
  // The sorter releases the pieces it still holds.
  currentFrame_.Done();
}

// Needs mutex_ held. Yields true at most once, so completion is reported a single time, by
// whichever call sees it first.
bool ReceiveStream::isNewlyCompleted() {
  if (completed_ || finalOffset_ == protocol::MaxByteCount || !errorRead_) return false;
  completed_ = true;
  return true;
}

IOResult ReceiveStream::Read(std::span<uint8_t> p) {
  // Reporting completion may delete the stream; stay alive until we return.
  const std::shared_ptr<ReceiveStream> self = shared_from_this();
  // Held through the wait too, where readImpl gives up mutex_ and another Read could move
  // currentFrame_. Declared after self, so it is unlocked before that reference goes.
  std::lock_guard<std::mutex> once(readOnce_);
  readResult r;
  bool completed = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    r = readImpl(p, lock);
    completed = isNewlyCompleted();
  }
  if (completed || r.hasStreamWindowUpdate || r.hasConnWindowUpdate) {
    if (const std::shared_ptr<streamSender> s = sender_.lock()) {
      if (completed) s->onStreamCompleted(streamID_);
      if (r.hasStreamWindowUpdate) s->onHasStreamControlFrame(streamID_, self);
      if (r.hasConnWindowUpdate) s->onHasConnectionData();
    }
  }
  return r.io;
}

ReceiveStream::readResult ReceiveStream::readImpl(std::span<uint8_t> p, std::unique_lock<std::mutex>& lock) {
  readResult r;
  // After EOF currentFrameIsLast_ stays set over an empty piece, so later Reads get EOF again,
  // even after a reset or shutdown.
  if (currentFrameIsLast_ && currentFrame_.Data.empty()) {
    errorRead_ = true;
    r.io.Err = utils::ErrEOF();
    return r;
  }
  if (resetReached()) {
    errorRead_ = true;
    r.io.Err = cancelErr_;
    return r;
  }
  if (closeForShutdownErr_) {
    r.io.Err = closeForShutdownErr_;
    return r;
  }

  size_t& bytesRead = r.io.N;
  while (bytesRead < p.size()) {
    if (currentFrame_.Data.empty() || readPosInFrame_ >= currentFrame_.Data.size()) dequeueNextFrame();
    // With some bytes copied, a short read is returned instead of waiting for more. The error is
    // empty unless the connection has ended.
    if (currentFrame_.Data.empty() && bytesRead > 0) {
      r.io.Err = closeForShutdownErr_;
      return r;
    }

    for (;;) {
      if (closeForShutdownErr_) {
        r.io.Err = closeForShutdownErr_;
        return r;
      }
      if (resetReached()) {
        errorRead_ = true;
        r.io.Err = cancelErr_;
        return r;
      }
      // Re-read on every turn: SetReadDeadline during a wait takes effect.
      const monotime::Time deadline = deadline_;
      // Checked before the data, so a passed deadline ends the Read even with bytes at hand.
      if (!deadline.IsZero() && !monotime::Now().Before(deadline)) {
        r.io.Err = errDeadline();
        return r;
      }
      if (!currentFrame_.Data.empty() || currentFrameIsLast_) break;
      // The event loop needs mutex_ to deliver what this waits for. The cause of the wake is
      // irrelevant, as the next turn repeats the checks.
      lock.unlock();
      (void)readChan_.WaitUntil(deadline);
      lock.lock();
      dequeueNextFrame();
    }

    // Otherwise the unsigned subtraction below would wrap to a huge length.
    if (readPosInFrame_ > currentFrame_.Data.size()) {
      r.io.Err = utils::Errorf("BUG: readPosInFrame (%zu) > frame.DataLen (%zu) in stream.Read", readPosInFrame_,
                               currentFrame_.Data.size());
      return r;
    }
    size_t m = std::min(currentFrame_.Data.size() - readPosInFrame_, p.size() - bytesRead);
    // After a RESET_STREAM_AT only the bytes below the reliable size are
    // delivered (the reset is not reached yet, so readPos is below it).
    if (cancelledRemotely_ && readPos_ + static_cast<ByteCount>(m) > reliableSize_) {
      // With "abcdef" at offset 0 and a reliable size of 4, m drops from 6 to 4.
      m = static_cast<size_t>(reliableSize_ - readPos_);
    }
    if (m > 0) std::memcpy(p.data() + bytesRead, currentFrame_.Data.data() + readPosInFrame_, m);

    // After a reset the flow controller already counts up to the final size.
    if (!resetReached()) {
      const flowcontrol::WindowUpdatesDue due = flowController_->AddBytesRead(static_cast<ByteCount>(m));
      if (due.Stream) {
        queuedMaxStreamData_ = true;
        r.hasStreamWindowUpdate = true;
      }
      if (due.Connection) r.hasConnWindowUpdate = true;
    }
    readPosInFrame_ += m;
    readPos_ += static_cast<ByteCount>(m);
    bytesRead += m;
    // Bytes above the reliable size will never be read; Abandon counts them as consumed so that
    // the connection window gets them back.
    if (resetReached()) flowController_->Abandon();

    if (readPosInFrame_ >= currentFrame_.Data.size() && currentFrameIsLast_) {
      currentFrame_.Done();
      currentFrame_ = frameSorterEntry();
      errorRead_ = true;
      r.io.Err = utils::ErrEOF();
      return r;
    }
  }
  // p may have been filled exactly up to the reliable size; the error then comes with the last
  // bytes.
  if (resetReached()) {
    errorRead_ = true;
    r.io.Err = cancelErr_;
  }
  return r;
}

void ReceiveStream::dequeueNextFrame() {
  currentFrame_.Done();
  frameSorter::Popped next = frameQueue_.Pop();
  const auto len = static_cast<ByteCount>(next.Piece.Data.size());
  currentFrame_ = std::move(next.Piece);
  // finalOffset_ is MaxByteCount until the size is known. After a reset no piece is the last, so
  // the reader gets the reset error and not EOF.
  currentFrameIsLast_ = next.Offset + len >= finalOffset_ && !cancelledRemotely_;
  readPosInFrame_ = 0;
}

utils::Error ReceiveStream::SetReadDeadline(std::chrono::system_clock::time_point t) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    deadline_ = monotime::FromTime(t);
  }
  readChan_.Notify();
  return {};
}

utils::Error ReceiveStream::handleStreamFrame(wire::StreamFrame* f, monotime::Time now) {
  const std::shared_ptr<ReceiveStream> self = shared_from_this();
  bool completed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const ByteCount end = f->Offset + f->DataLen();
    // Comes before the stream's own state changes: a frame over the window or against the final
    // size is refused with nothing queued.
    if (utils::Error err = flowController_->UpdateHighestReceived(end, f->Fin, now)) {
      f->PutBack();
      return err;
    }
    if (f->Fin) finalOffset_ = end;
    // The sorter runs the callback itself when it keeps nothing of the frame.
    if (utils::Error err = frameQueue_.Push(f->Data, f->Offset, [f] { f->PutBack(); })) return err;
    readChan_.Notify();
    completed = isNewlyCompleted();
  }
  if (completed) {
    flowController_->Abandon();
    if (const std::shared_ptr<streamSender> s = sender_.lock()) s->onStreamCompleted(streamID_);
  }
  return {};
}

utils::Error ReceiveStream::handleResetStreamFrame(const wire::ResetStreamFrame& f, monotime::Time now) {
  const std::shared_ptr<ReceiveStream> self = shared_from_this();
  bool completed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closeForShutdownErr_) return {};
    if (utils::Error err = flowController_->UpdateHighestReceived(f.FinalSize, true, now)) return err;
    finalOffset_ = f.FinalSize;
    const bool first = !cancelledRemotely_;
    // A later RESET_STREAM_AT can only lower the reliable size.
    if ((first && reliableSize_ == 0) || f.ReliableSize < reliableSize_) reliableSize_ = f.ReliableSize;
    // The reader may already be at or past the reliable size, as with a plain reset where it is 0;
    // then no later Read would do this.
    if (readPos_ >= reliableSize_) flowController_->Abandon();
    if (first) {
      cancelledRemotely_ = true;
      cancelErr_ = NewStreamError(streamID_, f.ErrorCode, true);
    }
    // Also on a later reset: a lowered reliable size can end a waiting Read.
    readChan_.Notify();
    completed = isNewlyCompleted();
  }
  if (completed) {
    if (const std::shared_ptr<streamSender> s = sender_.lock()) s->onStreamCompleted(streamID_);
  }
  return {};
}

controlFrameResult ReceiveStream::getControlFrame(monotime::Time now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!queuedMaxStreamData_) return {};
  // Cleared first, so that one request gives at most one frame; the next due update sets it again.
  queuedMaxStreamData_ = false;
  const ByteCount limit = flowController_->GetWindowUpdate(now);
  // 0: the final size became known meanwhile, the peer needs no more credit.
  if (limit == 0) return {};
  return {ackhandler::Frame{std::make_shared<wire::MaxStreamDataFrame>(streamID_, limit), nullptr}, true, false};
}

void ReceiveStream::closeForShutdown(const utils::Error& err) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first error stays, so a later call can't change what Reads return.
    if (!closeForShutdownErr_) closeForShutdownErr_ = err;
  }
  readChan_.Notify();
}

}  // namespace quic
