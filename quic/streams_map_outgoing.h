// The streams of one kind (bidirectional or unidirectional) that this
// endpoint opened, with the peer's stream-count limit.
//
// Openers wait for credit in FIFO order, each on its own signal; only the
// front waiter is ever woken. At most one STREAMS_BLOCKED goes out per
// limit. Application threads open; the connection's event loop raises the
// limit and looks streams up; deletion may come from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "quic/internal/protocol/protocol.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/context.h"
#include "quic/internal/utils/signal.h"
#include "quic/internal/utils/text.h"
#include "quic/internal/utils/wait.h"
#include "quic/internal/wire/frames.h"

namespace quic {

using queueControlFrameFunc = std::function<void(wire::FramePtr)>;

// T offers updateSendWindow, enableResetStreamAt and closeForShutdown.
template <class T>
class outgoingStreamsMap {
 public:
  using newStreamFunc = std::function<std::shared_ptr<T>(protocol::StreamID)>;

  outgoingStreamsMap(protocol::StreamType type, protocol::StreamID firstID, newStreamFunc newStream,
                     queueControlFrameFunc queueStreamIDBlocked)
      : streamType_(type),
        nextStream_(firstID),
        newStream_(std::move(newStream)),
        queueStreamIDBlocked_(std::move(queueStreamIDBlocked)) {}
  outgoingStreamsMap(const outgoingStreamsMap&) = delete;
  outgoingStreamsMap& operator=(const outgoingStreamsMap&) = delete;

  // Opens the next stream, waiting for credit from the peer. Errors: the
  // connection's error, ctx's error.
  utils::Result<std::shared_ptr<T>> OpenStreamSync(const utils::Context& ctx) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    if (closeErr_) return utils::Failure(closeErr_);
    if (utils::Error err = ctx.Err()) return utils::Failure(err);
    if (openQueue_.empty() && nextStream_ <= maxStream_) return openStream();

    auto waiter = std::make_shared<utils::Signal>();
    openQueue_.push_back(waiter);
    maybeSendBlockedFrame();
    for (;;) {
      lock.unlock();
      const int which = utils::WaitAny({*waiter, ctx});
      lock.lock();
      if (which != 0) {
        removeWaiter(waiter);
        // A turn given to us goes to the next waiter.
        if (!openQueue_.empty() && nextStream_ <= maxStream_) openQueue_.front()->Notify();
        return utils::Failure(ctx.Err());
      }
      if (closeErr_) return utils::Failure(closeErr_);
      if (openQueue_.empty() || openQueue_.front() != waiter || nextStream_ > maxStream_) continue;
      std::shared_ptr<T> s = openStream();
      openQueue_.pop_front();
      if (!openQueue_.empty() && nextStream_ <= maxStream_) openQueue_.front()->Notify();
      return s;
    }
  }

  // The stream, or null when it was deleted. STREAM_STATE_ERROR for an ID
  // never opened.
  utils::Result<std::shared_ptr<T>> GetStream(protocol::StreamID id) {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (id >= nextStream_) {
      return utils::Failure(qerr::NewTransportError(
          qerr::StreamStateError, utils::Sprintf("peer attempted to open stream %lld", static_cast<long long>(id))));
    }
    auto it = streams_.find(id);
    if (it == streams_.end()) return std::shared_ptr<T>();
    return it->second;
  }

  // Returns the deleted stream.
  utils::Result<std::shared_ptr<T>> DeleteStream(protocol::StreamID id) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    auto it = streams_.find(id);
    if (it == streams_.end()) {
      return utils::Failure(qerr::NewTransportError(
          qerr::StreamStateError,
          utils::Sprintf("tried to delete unknown outgoing stream %lld", static_cast<long long>(id))));
    }
    std::shared_ptr<T> s = std::move(it->second);
    streams_.erase(it);
    return s;
  }

  // Raises the highest stream ID the peer allows.
  void SetMaxStream(protocol::StreamID id) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    if (id <= maxStream_) return;
    maxStream_ = id;
    blockedSent_ = false;
    const auto waiters = static_cast<int64_t>(openQueue_.size());
    // Not enough for everyone waiting: tell the peer at once.
    if (waiters > 0 && maxStream_ < nextStream_ + (waiters - 1) * 4) maybeSendBlockedFrame();
    if (!openQueue_.empty() && nextStream_ <= maxStream_) openQueue_.front()->Notify();
  }

  void UpdateSendWindow(protocol::ByteCount limit) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    for (auto& [id, s] : streams_) s->updateSendWindow(limit);
  }

  void EnableResetStreamAt() {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    for (auto& [id, s] : streams_) s->enableResetStreamAt();
  }

  // Every stream ends with err; waiting openers return it.
  void CloseWithError(const utils::Error& err) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    closeErr_ = err;
    for (auto& [id, s] : streams_) s->closeForShutdown(err);
    for (auto& w : openQueue_) w->Notify();
    openQueue_.clear();
  }

  template <class F>
  void forEachStream(F&& f) {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    for (auto& [id, s] : streams_) f(s);
  }

 private:
  std::shared_ptr<T> openStream() {
    std::shared_ptr<T> s = newStream_(nextStream_);
    streams_.emplace(nextStream_, s);
    nextStream_ += 4;
    return s;
  }

  void maybeSendBlockedFrame() {
    if (blockedSent_) return;
    const protocol::StreamNum limit = maxStream_ == protocol::InvalidStreamID ? 0 : protocol::StreamNumOf(maxStream_);
    queueStreamIDBlocked_(std::make_shared<wire::StreamsBlockedFrame>(streamType_, limit));
    blockedSent_ = true;
  }

  void removeWaiter(const std::shared_ptr<utils::Signal>& w) {
    for (auto it = openQueue_.begin(); it != openQueue_.end(); ++it) {
      if (*it == w) {
        openQueue_.erase(it);
        return;
      }
    }
  }

  std::shared_mutex mutex_;
  const protocol::StreamType streamType_;
  std::unordered_map<protocol::StreamID, std::shared_ptr<T>> streams_;
  std::deque<std::shared_ptr<utils::Signal>> openQueue_;
  protocol::StreamID nextStream_;
  protocol::StreamID maxStream_ = protocol::InvalidStreamID;
  bool blockedSent_ = false;
  const newStreamFunc newStream_;
  const queueControlFrameFunc queueStreamIDBlocked_;
  utils::Error closeErr_;
};

}  // namespace quic
