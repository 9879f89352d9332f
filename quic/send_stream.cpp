/*
 * Implements the sending half of a stream. Write offers the caller's bytes as a view, or copies a
 * short rest into a buffered frame, and tells the sender that data is waiting; popStreamFrame then
 * cuts frames from them within the packet and flow control limits. A popped frame stays in flight
 * until it is acknowledged, which releases it, or lost, which queues it for retransmission ahead
 * of new data. A peer's STOP_SENDING replaces all this with a RESET_STREAM. State is guarded by
 * mutex_, and the sender is called only after it is released, since a completion report may drop
 * the stream.
 */
#include "quic/send_stream.h"

#include <algorithm>

#include "quic/internal/utils/check.h"
#include "quic/stream_error.h"

namespace quic {

// The stream must be owned by a shared_ptr from the start, because Write, Close and the frame
// handlers call shared_from_this().
std::shared_ptr<SendStream> newSendStream(protocol::StreamID id, std::weak_ptr<streamSender> sender,
                                          std::shared_ptr<flowcontrol::StreamFlowController> flowController,
                                          bool supportsResetStreamAt) {
  return std::make_shared<SendStream>(SendStream::token{}, id, std::move(sender), std::move(flowController),
                                      supportsResetStreamAt);
}

// ---- frameSet

size_t SendStream::frameSet::indexOf(const wire::StreamFrame* f) const {
  // The lowest address bits hardly differ between aligned objects, so they are shifted out and the
  // multiplication spreads the rest. The mask works only because the number of slots is a power of
  // two: 16, then doubled.
  const auto v = reinterpret_cast<uintptr_t>(f);
  return static_cast<size_t>((v >> 4) * 0x9E3779B97F4A7C15ull) & (slots_.size() - 1);
}

// Moves the members to a new table and leaves the tombstones behind. The counters start at zero
// because insert counts each member again; capacity must leave room enough that these inserts do
// not rehash themselves.
void SendStream::frameSet::rehash(size_t capacity) {
  std::vector<wire::StreamFrame*> old = std::move(slots_);
  slots_.assign(capacity, nullptr);
  size_ = used_ = 0;
  for (wire::StreamFrame* f : old)
    if (f != nullptr && f != tombstone()) insert(f);
}

// Open addressing with linear probing. f must not be in the set yet: there is no check for
// duplicates.
void SendStream::frameSet::insert(wire::StreamFrame* f) {
  // used_ counts members and tombstones. Keeping it to half the slots guarantees an empty slot, at
  // which every probe ends. With 16 slots and used_ 8, 2 * 9 > 16 triggers the sweep: with 2
  // members the size stays 16 (4 * 3 = 12), with 8 it grows to 64 (4 * 9 = 36).
  if (2 * (used_ + 1) > slots_.size()) {
    // Sweep the tombstones, growing so that members fill at most a quarter.
    size_t capacity = slots_.empty() ? 16 : slots_.size();
    while (4 * (size_ + 1) > capacity) capacity *= 2;
    rehash(capacity);
  }
  const size_t mask = slots_.size() - 1;
  size_t i = indexOf(f);
  while (slots_[i] != nullptr && slots_[i] != tombstone()) i = (i + 1) & mask;
  // A reused tombstone is already counted in used_.
  if (slots_[i] == nullptr) ++used_;
  slots_[i] = f;
  ++size_;
}

bool SendStream::frameSet::erase(wire::StreamFrame* f) {
  // Also covers a table without slots, for which the mask below would be meaningless.
  if (size_ == 0) return false;
  const size_t mask = slots_.size() - 1;
  for (size_t i = indexOf(f); slots_[i] != nullptr; i = (i + 1) & mask) {
    if (slots_[i] == f) {
      // An empty slot here would end the probe for members that were pushed past it, so a
      // tombstone takes the place and used_ stays as it is.
      slots_[i] = tombstone();
      --size_;
      return true;
    }
  }
  return false;
}

// ---- SendStream

SendStream::SendStream(token, protocol::StreamID id, std::weak_ptr<streamSender> sender,
                       std::shared_ptr<flowcontrol::StreamFlowController> flowController, bool supportsResetStreamAt)
    : streamID_(id),
      sender_(std::move(sender)),
      flowController_(std::move(flowController)),
      supportsResetStreamAt_(supportsResetStreamAt) {}

// A frame has one owner at a time: nextFrame_, the retransmission queue or framesInFlight_. That
// is why releasing all three puts each frame back once.
SendStream::~SendStream() {
  releaseQueuedFrames();
  // No sent-packet record refers to these any more (see the header).
  framesInFlight_.forEach([](wire::StreamFrame* f) { f->PutBack(); });
}

// Called with mutex_ held, or from the destructor. Frames in flight are left alone, because packet
// records still point to them.
void SendStream::releaseQueuedFrames() {
  for (wire::StreamFrame* f : retransmissionQueue_) f->PutBack();
  retransmissionQueue_.clear();
  if (nextFrame_ != nullptr) {
    nextFrame_->PutBack();
    nextFrame_ = nullptr;
  }
}

bool SendStream::hasFramesInFlight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // numOutstandingFrames_ would not do here: STOP_SENDING sets it to zero while packet records
  // still refer to the frames.
  return framesInFlight_.size() > 0 || resetFramesInFlight_ > 0;
}

// Call it without mutex_ and with a shared_ptr to the stream in hand. If the sender is already
// gone, there is nobody to tell.
void SendStream::reportCompleted() {
  if (const std::shared_ptr<streamSender> s = sender_.lock()) s->onStreamCompleted(streamID_);
}

// Needs mutex_. Returns true once in the stream's life, so every caller that changes one of these
// conditions can ask, and the one that gets true reports.
bool SendStream::isNewlyCompleted() {
  if (completed_) return false;
  if (nextFrame_ != nullptr && nextFrame_->DataLen() > 0) return false;
  if (numOutstandingFrames_ > 0 || !retransmissionQueue_.empty() || queuedResetStreamFrame_) return false;
  // A reset stream also waits until the application knows: after the RESET_STREAM is acknowledged,
  // it stays incomplete until a Write returns the error or Close is called.
  if (finSent_ || (resetErr_ && (cancellationFlagged_ || finishedWriting_))) {
    completed_ = true;
    return true;
  }
  return false;
}

// STREAM frame handlers must skip this after a reset, which has already set the count to zero; a
// late acknowledgement would make it negative.
void SendStream::decrementOutstanding() {
  --numOutstandingFrames_;
  PLEXORA_CHECK(numOutstandingFrames_ >= 0, "numOutStandingFrames negative");
}

// Also true when nothing is waiting to be written, so write() tests for that separately.
bool SendStream::canBufferStreamFrame() const {
  const ByteCount buffered = nextFrame_ != nullptr ? nextFrame_->DataLen() : 0;
  return buffered + static_cast<ByteCount>(dataForWriting_.size()) <= protocol::MaxPacketBufferSize;
}

IOResult SendStream::Write(std::span<const uint8_t> p) {
  // Reporting completion may delete the stream; stay alive until we return.
  const std::shared_ptr<SendStream> self = shared_from_this();
  // One Write at a time, since dataForWriting_ can view only one caller's buffer. Declared after
  // self, so the mutex is unlocked before the last reference can go.
  std::lock_guard<std::mutex> once(writeOnce_);
  writeResult r = write(p);
  if (r.completed) reportCompleted();
  return r.io;
}

// Blocks until the packets have taken p or its rest fits the buffered frame. Reset, shutdown,
// Close and an expired deadline are checked before an empty p, so an empty write still reports
// them.
SendStream::writeResult SendStream::write(std::span<const uint8_t> p) {
  std::unique_lock<std::mutex> lock(mutex_);
  writeResult r;
  if (resetErr_) {
    // The application now learns of the reset, which may be the last thing completion was waiting
    // for.
    cancellationFlagged_ = true;
    r.completed = isNewlyCompleted();
    r.io.Err = resetErr_;
    return r;
  }
  if (shutdownErr_) {
    r.io.Err = shutdownErr_;
    return r;
  }
  if (finishedWriting_) {
    r.io.Err = utils::Errorf("write on closed stream %lld", static_cast<long long>(streamID_));
    return r;
  }
  if (!deadline_.IsZero() && !monotime::Now().Before(deadline_)) {
    r.io.Err = errDeadline();
    return r;
  }
  if (p.empty()) return r;

  // Only a view of the caller's memory: every way out of the loop must clear it before returning.
  dataForWriting_ = p;
  bool notifiedSender = false;
  size_t written = 0;
  for (;;) {
    if (resetErr_ || shutdownErr_) {
      // With 10 bytes given and 4 still waiting, 6 were taken by packets.
      written = p.size() - dataForWriting_.size();
      break;
    }
    bool copied = false;
    monotime::Time deadline;
    // Once what is left fits one frame, it is copied, so that Write returns
    // before the packets took it, and a Close that follows soon enough puts
    // the FIN on that frame.
    if (canBufferStreamFrame() && !dataForWriting_.empty()) {
      if (nextFrame_ == nullptr) {
        nextFrame_ = wire::GetStreamFrame();
        nextFrame_->StreamID = streamID_;
        // Correct because nothing older is unsent at this point: writeOffset_ moves only when a
        // frame is popped. Later short writes append to this frame and keep its offset.
        nextFrame_->Offset = writeOffset_;
        nextFrame_->DataLenPresent = true;
      }
      nextFrame_->Data.insert(nextFrame_->Data.end(), dataForWriting_.begin(), dataForWriting_.end());
      dataForWriting_ = {};
      written = p.size();
      copied = true;
    } else {
      written = p.size() - dataForWriting_.size();
      // Copied because the wait below runs without the lock. SetWriteDeadline wakes the wait, and
      // the next round reads the new value.
      deadline = deadline_;
      if (!deadline.IsZero() && !monotime::Now().Before(deadline)) {
        dataForWriting_ = {};
        r.io = {written, errDeadline()};
        return r;
      }
      if (dataForWriting_.empty()) break;
    }

    // The sender may call back into the stream, and packets can take data only while mutex_ is
    // free.
    lock.unlock();
    // Once per Write is enough: popStreamFrame reports through HasMore that more is waiting.
    if (!notifiedSender) {
      if (const std::shared_ptr<streamSender> s = sender_.lock()) s->onHasStreamData(streamID_, shared_from_this());
      notifiedSender = true;
    }
    if (copied) {
      lock.lock();
      break;
    }
    (void)writeChan_.WaitUntil(deadline);
    lock.lock();
  }
  // The caller's buffer is never kept beyond this call.
  dataForWriting_ = {};

  r.io.N = written;
  // All bytes were taken, so the call succeeds even if a reset or shutdown arrived meanwhile; the
  // next call reports it.
  if (written == p.size()) return r;
  if (shutdownErr_) {
    r.io.Err = shutdownErr_;
  } else if (resetErr_) {
    cancellationFlagged_ = true;
    r.completed = isNewlyCompleted();
    r.io.Err = resetErr_;
  }
  return r;
}

utils::Error SendStream::Close() {
  const std::shared_ptr<SendStream> self = shared_from_this();
  bool completed = false;
  bool cancelled = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A repeated Close, or one after shutdown, does nothing and returns no error.
    if (shutdownErr_ || finishedWriting_) return {};
    finishedWriting_ = true;
    cancelled = static_cast<bool>(resetErr_);
    if (cancelled) cancellationFlagged_ = true;
    // Must follow the two flags above, which it reads. After a reset, this Close can be what
    // completes the stream.
    completed = isNewlyCompleted();
  }
  if (completed) reportCompleted();
  if (cancelled) return utils::Errorf("close called for canceled stream %lld", static_cast<long long>(streamID_));
  // The FIN still has to go out.
  if (const std::shared_ptr<streamSender> s = sender_.lock()) s->onHasStreamData(streamID_, self);
  return {};
}

utils::Error SendStream::SetWriteDeadline(std::chrono::system_clock::time_point t) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    deadline_ = monotime::FromTime(t);
  }
  // Wakes a waiting Write, which returns with the bytes taken so far if the new deadline has
  // passed.
  writeChan_.Notify();
  return {};
}

// Every frame returned must come back exactly once, as acknowledged or lost, through ackHandler_;
// the handlers check that it is in flight.
streamFrameResult SendStream::popStreamFrame(ByteCount maxBytes, protocol::Version v) {
  std::lock_guard<std::mutex> lock(mutex_);
  popResult p = popNewOrRetransmittedStreamFrame(maxBytes, v);
  streamFrameResult out;
  out.Blocked = std::move(p.blocked);
  out.HasMore = p.hasMore;
  if (p.frame != nullptr) {
    ++numOutstandingFrames_;
    framesInFlight_.insert(p.frame);
    out.Frame = ackhandler::StreamFrame{p.frame, &ackHandler_};
  }
  return out;
}

SendStream::popResult SendStream::popNewOrRetransmittedStreamFrame(ByteCount maxBytes, protocol::Version v) {
  if (shutdownErr_) return {};
  // The reliable offset is always 0: nothing of a reset stream is sent.
  if (resetErr_) return {};

  // Retransmissions go first and ignore the send window, because their bytes were counted when
  // they were first sent.
  if (!retransmissionQueue_.empty()) return maybeGetRetransmission(maxBytes, v);

  if (dataForWriting_.empty() && nextFrame_ == nullptr) {
    // All data went out before Close, so the FIN travels in an empty frame. This comes before the
    // window check: it uses no flow control credit and may leave even with a window of zero.
    if (finishedWriting_ && !finSent_) {
      finSent_ = true;
      wire::StreamFrame* f = wire::NewStreamFrame();
      f->StreamID = streamID_;
      f->Offset = writeOffset_;
      f->DataLenPresent = true;
      f->Fin = true;
      return {f, nullptr, false};
    }
    return {};
  }

  const ByteCount maxDataLen = flowController_->SendWindowSize();
  if (maxDataLen == 0) return {nullptr, nullptr, true};

  popResult p = popNewStreamFrame(maxBytes, maxDataLen, v);
  if (p.frame == nullptr) return p;
  wire::StreamFrame* f = p.frame;
  // Advanced only now, because popNewStreamFrame uses the old offset. The bytes must be counted
  // before IsNewlyBlocked is asked.
  if (f->DataLen() > 0) {
    writeOffset_ += f->DataLen();
    flowController_->AddBytesSent(f->DataLen());
  }
  // All of the window used: the stream may be blocked by its own limit (or
  // by the connection's, which the connection reports itself).
  if (f->DataLen() == maxDataLen && flowController_->IsNewlyBlocked()) {
    p.blocked = std::make_shared<wire::StreamDataBlockedFrame>(streamID_, writeOffset_);
  }
  // Only the frame that took the last byte may carry the FIN. If it is lost, the same frame is
  // queued again with its FIN.
  f->Fin = finishedWriting_ && dataForWriting_.empty() && nextFrame_ == nullptr && !finSent_;
  if (f->Fin) finSent_ = true;
  return p;
}

SendStream::popResult SendStream::maybeGetRetransmission(ByteCount maxBytes, protocol::Version v) {
  wire::StreamFrame* f = retransmissionQueue_.front();
  wire::StreamFrame::Split split = f->MaybeSplitOffFrame(maxBytes, v);
  // The frame is too big for this packet: the part split off goes now, and f keeps its place at
  // the front with the rest.
  if (split.needed) return {split.frame, nullptr, true};
  retransmissionQueue_.pop_front();
  // Says more without looking; if nothing is left, the next call returns an empty result.
  return {f, nullptr, true};
}

SendStream::popResult SendStream::popNewStreamFrame(ByteCount maxBytes, ByteCount maxDataLen, protocol::Version v) {
  // The buffered bytes come from an earlier Write and precede those in dataForWriting_, so they
  // must go first.
  if (nextFrame_ != nullptr) {
    const ByteCount n = std::min(nextFrame_->MaxDataLen(maxBytes, v), maxDataLen);
    if (n == 0) return {nullptr, nullptr, true};
    wire::StreamFrame* f = nextFrame_;
    nextFrame_ = nullptr;
    // With writeOffset_ 100, 50 bytes buffered and n = 30, f carries 100 to 129 and the new frame
    // starts at 130, where writeOffset_ will be once the caller has advanced it.
    if (n < f->DataLen()) {
      nextFrame_ = wire::GetStreamFrame();
      nextFrame_->StreamID = streamID_;
      nextFrame_->Offset = writeOffset_ + n;
      nextFrame_->DataLenPresent = true;
      nextFrame_->Data.assign(f->Data.begin() + n, f->Data.end());
      f->Data.resize(static_cast<size_t>(n));
    } else {
      // The buffer is free again, so the rest of a waiting Write may now fit into it.
      writeChan_.Notify();
    }
    return {f, nullptr, nextFrame_ != nullptr || !dataForWriting_.empty()};
  }

  wire::StreamFrame* f = wire::GetStreamFrame();
  f->StreamID = streamID_;
  f->Offset = writeOffset_;
  f->DataLenPresent = true;
  const bool hasMore = popNewStreamFrameWithoutBuffer(f, maxBytes, maxDataLen, v);
  if (f->Data.empty()) {
    f->PutBack();
    return {nullptr, nullptr, hasMore};
  }
  return {f, nullptr, hasMore};
}

bool SendStream::popNewStreamFrameWithoutBuffer(wire::StreamFrame* f, ByteCount maxBytes, ByteCount maxDataLen,
                                                protocol::Version v) {
  const ByteCount room = f->MaxDataLen(maxBytes, v);
  // A STREAM frame needs at least one byte of data (the FIN goes separately).
  if (room > 0) getDataForWriting(f, std::min(room, maxDataLen));
  return !dataForWriting_.empty() || nextFrame_ != nullptr || finishedWriting_;
}

void SendStream::getDataForWriting(wire::StreamFrame* f, ByteCount maxBytes) {
  // Never beyond the frame's own buffer, which must stay the pool's.
  maxBytes = std::min(maxBytes, static_cast<ByteCount>(f->Data.capacity() - f->Data.size()));
  // Everything fits: the waiting Write wakes, finds nothing left and returns.
  if (static_cast<ByteCount>(dataForWriting_.size()) <= maxBytes) {
    f->Data.insert(f->Data.end(), dataForWriting_.begin(), dataForWriting_.end());
    dataForWriting_ = {};
    writeChan_.Notify();
    return;
  }
  const auto n = static_cast<size_t>(maxBytes);
  f->Data.insert(f->Data.end(), dataForWriting_.begin(), dataForWriting_.begin() + static_cast<ptrdiff_t>(n));
  dataForWriting_ = dataForWriting_.subspan(n);
  // From 3000 bytes and a limit of 1200, 1800 remain. Write is woken only if such a rest can be
  // buffered; otherwise it would just go back to sleep.
  if (canBufferStreamFrame()) writeChan_.Notify();
}

void SendStream::handleStopSendingFrame(const wire::StopSendingFrame& f) {
  const std::shared_ptr<SendStream> self = shared_from_this();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A repeated STOP_SENDING must not queue a second reset or change the error.
    if (shutdownErr_ || resetErr_) return;
    // Frames in flight are no longer waited for; their late acknowledgements
    // and losses only release them.
    numOutstandingFrames_ = 0;
    releaseQueuedFrames();
    resetErr_ = NewStreamError(streamID_, f.ErrorCode, true);
    // RFC 9000 section 3.5: answer with RESET_STREAM, final size = bytes sent.
    queuedResetStreamFrame_ =
        std::make_shared<wire::ResetStreamFrame>(streamID_, f.ErrorCode, writeOffset_, reliableOffset());
  }
  writeChan_.Notify();
  if (const std::shared_ptr<streamSender> s = sender_.lock()) s->onHasStreamControlFrame(streamID_, self);
}

controlFrameResult SendStream::getControlFrame(monotime::Time) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!queuedResetStreamFrame_) return {};
  // Counted like a STREAM frame, so the stream cannot complete before the reset is acknowledged.
  ++numOutstandingFrames_;
  ++resetFramesInFlight_;
  std::shared_ptr<wire::Frame> f = std::move(queuedResetStreamFrame_);
  queuedResetStreamFrame_.reset();
  return {ackhandler::Frame{std::move(f), &resetStreamHandler_}, true, false};
}

void SendStream::updateSendWindow(ByteCount limit) {
  if (!flowController_->UpdateSendWindow(limit)) return;
  bool hasData = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Retransmissions and a lone FIN are left out, as they do not depend on the window.
    hasData = !dataForWriting_.empty() || nextFrame_ != nullptr;
  }
  if (!hasData) return;
  const std::shared_ptr<SendStream> self = shared_from_this();
  if (const std::shared_ptr<streamSender> s = sender_.lock()) s->onHasStreamData(streamID_, self);
}

void SendStream::enableResetStreamAt() {
  std::lock_guard<std::mutex> lock(mutex_);
  supportsResetStreamAt_ = true;
}

// The first error is kept. Frames in flight stay until their acknowledgement, their loss or the
// destructor.
void SendStream::closeForShutdown(const utils::Error& err) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded also after Close: a Write still waiting must see it.
    if (!shutdownErr_) {
      shutdownErr_ = err;
      releaseQueuedFrames();
    }
  }
  writeChan_.Notify();
}

void SendStream::onStreamFrameAcked(wire::StreamFrame* f) {
  const std::shared_ptr<SendStream> self = shared_from_this();
  bool completed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    PLEXORA_CHECK(framesInFlight_.erase(f), "acknowledged STREAM frame that the stream does not have in flight");
    f->PutBack();
    // The frame is released, but the reset has already cleared the count.
    if (resetErr_) return;
    decrementOutstanding();
    completed = isNewlyCompleted();
  }
  if (completed) reportCompleted();
}

void SendStream::onStreamFrameLost(wire::StreamFrame* f) {
  const std::shared_ptr<SendStream> self = shared_from_this();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    PLEXORA_CHECK(framesInFlight_.erase(f), "lost STREAM frame that the stream does not have in flight");
    if (resetErr_) {
      f->PutBack();
      return;
    }
    decrementOutstanding();
    // Without a length a STREAM frame runs to the end of its packet, and the resent one may have
    // other frames behind it.
    f->DataLenPresent = true;
    // After a shutdown the frame still lands here, but popStreamFrame sends nothing more and the
    // destructor puts it back.
    retransmissionQueue_.push_back(f);
  }
  if (const std::shared_ptr<streamSender> s = sender_.lock()) s->onHasStreamData(streamID_, self);
}

void SendStream::onResetStreamAcked(const std::shared_ptr<wire::Frame>& f) {
  const std::shared_ptr<SendStream> self = shared_from_this();
  const auto* rf = wire::FrameAs<wire::ResetStreamFrame>(*f);
  PLEXORA_CHECK(rf != nullptr, "RESET_STREAM handler called for another frame");
  bool completed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Lowered before the early return, since this frame has left its packet record in either case.
    --resetFramesInFlight_;
    if (rf->ReliableSize != reliableOffset()) return;
    decrementOutstanding();
    completed = isNewlyCompleted();
  }
  if (completed) reportCompleted();
}

void SendStream::onResetStreamLost(const std::shared_ptr<wire::Frame>& f) {
  const std::shared_ptr<SendStream> self = shared_from_this();
  const auto* rf = wire::FrameAs<wire::ResetStreamFrame>(*f);
  PLEXORA_CHECK(rf != nullptr, "RESET_STREAM handler called for another frame");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --resetFramesInFlight_;
    if (rf->ReliableSize != reliableOffset()) return;
    // The same frame goes out again, and getControlFrame will count it anew; hence the decrement.
    queuedResetStreamFrame_ = std::static_pointer_cast<wire::ResetStreamFrame>(f);
    decrementOutstanding();
  }
  if (const std::shared_ptr<streamSender> s = sender_.lock()) s->onHasStreamControlFrame(streamID_, self);
}

}  // namespace quic
