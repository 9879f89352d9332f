// The streams of one kind (bidirectional or unidirectional) that the peer
// opened, with our stream-count limit.
//
// Streams are created on their first frame, together with every lower
// stream of their kind, and handed out in order by AcceptStream. Deleting an
// accepted stream grants the peer new credit (MAX_STREAMS); a stream that
// completes before it is accepted is marked and deleted when it is handed
// out. Only the connection's event loop creates streams; application threads
// accept; deletion may come from any thread.
#pragma once

#include <cstdint>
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
#include "quic/streams_map_outgoing.h"

namespace quic {

// T offers closeForShutdown.
template <class T>
class incomingStreamsMap {
 public:
  using newStreamFunc = std::function<std::shared_ptr<T>(protocol::StreamID)>;

  // maxNumStreams: how many peer streams may be open at once (at most 2^60).
  incomingStreamsMap(protocol::StreamType type, protocol::StreamID firstID, uint64_t maxNumStreams,
                     newStreamFunc newStream, queueControlFrameFunc queueMaxStreamID)
      : streamType_(type),
        nextStreamToAccept_(firstID),
        nextStreamToOpen_(firstID),
        maxStream_(maxNumStreams == 0 ? protocol::InvalidStreamID
                                      : firstID + 4 * (static_cast<protocol::StreamID>(maxNumStreams) - 1)),
        maxNumStreams_(maxNumStreams),
        newStream_(std::move(newStream)),
        queueMaxStreamID_(std::move(queueMaxStreamID)) {}
  incomingStreamsMap(const incomingStreamsMap&) = delete;
  incomingStreamsMap& operator=(const incomingStreamsMap&) = delete;

  // The next peer stream, in order, waiting for it. Errors: the
  // connection's error, ctx's error, a failed deletion of a stream that
  // completed before it was accepted.
  utils::Result<std::shared_ptr<T>> AcceptStream(const utils::Context& ctx) {
    (void)newStreamChan_.TryTake();  // stale: the map is checked below anyway
    std::unique_lock<std::shared_mutex> lock(mutex_);
    for (;;) {
      if (closeErr_) {
        // Pass the wake-up on to the next acceptor.
        newStreamChan_.Notify();
        return utils::Failure(closeErr_);
      }
      if (streams_.count(nextStreamToAccept_) != 0) break;
      lock.unlock();
      if (utils::WaitAny({newStreamChan_, ctx}) != 0) return utils::Failure(ctx.Err());
      lock.lock();
    }
    const protocol::StreamID id = nextStreamToAccept_;
    nextStreamToAccept_ += 4;
    entry e = streams_[id];
    if (e.shouldDelete) {
      std::shared_ptr<T> removed;
      if (utils::Error err = deleteStream(id, &removed)) return utils::Failure(err);
    }
    // One signal serves all acceptors: wake another one if more is ready.
    if (streams_.count(nextStreamToAccept_) != 0) newStreamChan_.Notify();
    return e.stream;
  }

  // The stream, opening it (and every lower one) on first use; null when it
  // was deleted. STREAM_LIMIT_ERROR beyond our limit. Event loop only.
  utils::Result<std::shared_ptr<T>> GetOrOpenStream(protocol::StreamID id) {
    {
      std::shared_lock<std::shared_mutex> lock(mutex_);
      if (id > maxStream_) {
        return utils::Failure(qerr::NewTransportError(
            qerr::StreamLimitError, utils::Sprintf("peer tried to open stream %lld (current limit: %lld)",
                                                   static_cast<long long>(id), static_cast<long long>(maxStream_))));
      }
      if (id < nextStreamToOpen_) {
        auto it = streams_.find(id);
        if (it == streams_.end() || it->second.shouldDelete) return std::shared_ptr<T>();
        return it->second.stream;
      }
    }
    // Only the event loop creates streams: nothing changed in between.
    std::unique_lock<std::shared_mutex> lock(mutex_);
    for (protocol::StreamID n = nextStreamToOpen_; n <= id; n += 4) {
      streams_.emplace(n, entry{newStream_(n), false});
      newStreamChan_.Notify();
    }
    nextStreamToOpen_ = id + 4;
    return streams_[id].stream;
  }

  // Returns the deleted stream (null when deletion waits for AcceptStream).
  utils::Result<std::shared_ptr<T>> DeleteStream(protocol::StreamID id) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    std::shared_ptr<T> removed;
    if (utils::Error err = deleteStream(id, &removed)) {
      return utils::Failure(qerr::NewTransportError(qerr::StreamStateError, err.Text()));
    }
    return removed;
  }

  void CloseWithError(const utils::Error& err) {
    {
      std::unique_lock<std::shared_mutex> lock(mutex_);
      closeErr_ = err;
      for (auto& [id, e] : streams_) e.stream->closeForShutdown(err);
    }
    newStreamChan_.Notify();
  }

  template <class F>
  void forEachStream(F&& f) {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    for (auto& [id, e] : streams_) f(e.stream);
  }

 private:
  struct entry {
    std::shared_ptr<T> stream;
    bool shouldDelete = false;  // completed before it was accepted
  };

  utils::Error deleteStream(protocol::StreamID id, std::shared_ptr<T>* removed) {
    auto it = streams_.find(id);
    if (it == streams_.end()) {
      return utils::Errorf("tried to delete unknown incoming stream %lld", static_cast<long long>(id));
    }
    if (id < nextStreamToAccept_) {
      *removed = std::move(it->second.stream);
      streams_.erase(it);
      const auto stored = static_cast<uint64_t>(streams_.size());
      if (stored < maxNumStreams_) {
        // Unsigned: near the ID space's end the sum exceeds a signed 64 bits.
        const uint64_t limit = static_cast<uint64_t>(nextStreamToOpen_) + (maxNumStreams_ - stored) * 4 - 4;
        if (limit <= static_cast<uint64_t>(protocol::MaxStreamID)) {
          maxStream_ = static_cast<protocol::StreamID>(limit);
          queueMaxStreamID_(std::make_shared<wire::MaxStreamsFrame>(streamType_, protocol::StreamNumOf(maxStream_)));
        }
      }
      return {};
    }
    if (it->second.shouldDelete) {
      return utils::Errorf("tried to delete incoming stream %lld multiple times", static_cast<long long>(id));
    }
    it->second.shouldDelete = true;
    return {};
  }

  std::shared_mutex mutex_;
  utils::Signal newStreamChan_;
  const protocol::StreamType streamType_;
  std::unordered_map<protocol::StreamID, entry> streams_;
  protocol::StreamID nextStreamToAccept_;
  protocol::StreamID nextStreamToOpen_;
  protocol::StreamID maxStream_;
  const uint64_t maxNumStreams_;
  const newStreamFunc newStream_;
  const queueControlFrameFunc queueMaxStreamID_;
  utils::Error closeErr_;
};

}  // namespace quic
