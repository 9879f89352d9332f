/*
 * Fills a packet's byte budget in a fixed order: one PATH_RESPONSE, control frames pulled from
 * streams, queued control frames, then STREAM frames with whatever room is left. Producers park
 * work in the queues and maps, and Append drains them, leaving what does not fit for a later call.
 * A stream with data is held twice, as a map entry that owns the pointer and as an ID in
 * streamQueue_ that fixes its turn. Where both mutexes are held, controlFrameMutex_ is taken
 * first.
 */
#include "quic/framer.h"

#include <algorithm>

#include "quic/quicvarint/varint.h"

namespace quic {

namespace {
// One type byte plus the 8 bytes of path data.
constexpr ByteCount pathResponseFrameSize = 9;
}

// The controller is borrowed and must outlive every Append, which dereferences it.
framer::framer(flowcontrol::ConnectionFlowController* connFlowController) : connFlowController_(connFlowController) {}

// The handler is kept only for ordinary control frames; a PATH_RESPONSE is later sent with a null
// one.
void framer::queueControlFrame(wire::FramePtr frame, ackhandler::FrameHandler* handler) {
  std::lock_guard lock(controlFrameMutex_);
  if (frame->Kind() == wire::FrameKind::PathResponse) {
    if (pathResponses_.size() >= maxPathResponses) return;
    pathResponses_.push_back(std::move(frame));
    return;
  }
  if (controlFrames_.size() >= maxControlFrames) {
    // Atomic because QueuedTooManyControlFrames reads it without the mutex.
    queuedTooManyControlFrames_.store(true, std::memory_order_relaxed);
    return;
  }
  controlFrames_.push_back(ackhandler::Frame{std::move(frame), handler});
}

void framer::AddActiveStream(protocol::StreamID id, std::shared_ptr<streamFrameGetter> str) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = activeStreams_.try_emplace(id, std::move(str));
  // Queue the ID only on a new map entry, so that repeated calls do not give an already active
  // stream extra turns.
  if (inserted) streamQueue_.PushBack(id);
}

void framer::AddStreamWithControlFrames(protocol::StreamID id, std::shared_ptr<streamControlFrameGetter> str) {
  std::lock_guard lock(controlFrameMutex_);
  streamsWithControlFrames_.try_emplace(id, std::move(str));
}

void framer::RemoveActiveStream(protocol::StreamID id) {
  std::lock_guard lock(mutex_);
  activeStreams_.erase(id);
}

// Takes the two mutexes one after the other, never nested, so its opposite order cannot deadlock
// with Append.
bool framer::HasData() {
  {
    std::lock_guard lock(mutex_);
    if (!streamQueue_.Empty()) return true;
  }
  std::lock_guard lock(controlFrameMutex_);
  return !streamsWithControlFrames_.empty() || !controlFrames_.empty() || !pathResponses_.empty();
}

ByteCount framer::Append(std::vector<ackhandler::Frame>& frames, std::vector<ackhandler::StreamFrame>& streamFrames,
                         ByteCount maxLen, monotime::Time now, protocol::Version v) {
  std::lock_guard controlLock(controlFrameMutex_);
  ByteCount length = 0;

  // At most one PATH_RESPONSE per packet, the oldest first.
  if (!pathResponses_.empty() && maxLen >= pathResponseFrameSize) {
    frames.push_back(ackhandler::Frame{std::move(pathResponses_.front()), nullptr});
    pathResponses_.pop_front();
    length = pathResponseFrameSize;
  }

  // Stream control frames, while more than a small frame's worth of room is left.
  for (auto it = streamsWithControlFrames_.begin(); it != streamsWithControlFrames_.end();) {
    // With maxLen 1200 and length 1175, 25 bytes are left and the loop stops; at 1174 a stream is
    // still asked.
    if (maxLen - length <= maxStreamControlFrameSize) break;
    bool removed = false;
    while (maxLen - length > maxStreamControlFrameSize) {
      controlFrameResult r = it->second->getControlFrame(now);
      if (!r.HasMore) {
        // The iterator now points at the next stream, so both breaks below must leave the inner
        // loop before it is used again.
        it = streamsWithControlFrames_.erase(it);
        removed = true;
      }
      if (!r.Ok) break;
      length += r.Frame.WireFrame->Length(v);
      frames.push_back(std::move(r.Frame));
      if (!r.HasMore) break;
    }
    if (!removed) ++it;
  }

  // Queued control frames, newest first; an older frame never overtakes a
  // newer one that does not fit.
  while (!controlFrames_.empty()) {
    const ByteCount l = controlFrames_.back().WireFrame->Length(v);
    if (length + l > maxLen) break;
    frames.push_back(std::move(controlFrames_.back()));
    controlFrames_.pop_back();
    length += l;
  }

  // STREAM frames get only what the control frames left over.
  ByteCount room = maxLen - length;
  ByteCount streamBytes = 0;
  {
    std::lock_guard lock(mutex_);
    length += appendStreamFrames(frames, streamFrames, room, streamBytes, v);
  }

  if (const flowcontrol::NewlyBlocked blocked = connFlowController_->IsNewlyBlocked(); blocked.Blocked) {
    auto f = std::make_shared<wire::DataBlockedFrame>(blocked.Offset);
    // One type byte plus the varint: an offset of 100000 takes 4 bytes, so the size is 5.
    const ByteCount size = 1 + static_cast<ByteCount>(quicvarint::Len(static_cast<uint64_t>(blocked.Offset)));
    if (room < size) {
      controlFrames_.push_back(ackhandler::Frame{std::move(f), nullptr});
    } else {
      frames.push_back(ackhandler::Frame{std::move(f), nullptr});
      length += size;
    }
  }
  return length + streamBytes;
}

// The caller must hold both mutexes, since a blocked frame that does not fit goes into
// controlFrames_.
ByteCount framer::appendStreamFrames(std::vector<ackhandler::Frame>& frames,
                                     std::vector<ackhandler::StreamFrame>& streamFrames, ByteCount& room,
                                     ByteCount& streamBytes, protocol::Version v) {
  ByteCount added = 0;
  wire::StreamFrame* last = nullptr;
  // The count is fixed up front, so a stream put back at the end of the queue is not served again
  // in this call.
  const size_t numActiveStreams = streamQueue_.Len();
  for (size_t i = 0; i < numActiveStreams && room >= protocol::MinStreamFrameSize; ++i) {
    const protocol::StreamID id = streamQueue_.PopFront();
    auto it = activeStreams_.find(id);
    if (it == activeStreams_.end()) continue;  // completed since it was queued
    // The last frame goes without its length field, which frees the room
    // that field would take.
    const ByteCount maxBytes = room + static_cast<ByteCount>(quicvarint::Len(static_cast<uint64_t>(room)));
    // With room 1000 the varint takes 2 bytes, so the stream may return 1002; dropping a 2-byte
    // length field below brings that back to 1000.
    streamFrameResult r = it->second->popStreamFrame(maxBytes, v);
    if (r.HasMore) {
      streamQueue_.PushBack(id);
    } else {
      // Leaving the map along with the queue lets a later AddActiveStream queue the stream again.
      activeStreams_.erase(it);
    }
    if (r.Frame.WireFrame != nullptr) {
      const ByteCount l = r.Frame.WireFrame->Length(v);
      room -= l;
      streamBytes += l;
      last = r.Frame.WireFrame;
      streamFrames.push_back(r.Frame);
    }
    if (r.Blocked != nullptr) {
      const ByteCount size = r.Blocked->Length(v);
      if (room < size) {
        controlFrames_.push_back(ackhandler::Frame{std::move(r.Blocked), nullptr});
        break;
      }
      frames.push_back(ackhandler::Frame{std::move(r.Blocked), nullptr});
      room -= size;
      added += size;
    }
  }
  if (last != nullptr) {
    const ByteCount withLength = last->Length(v);
    // The pointer refers to the same frame that streamFrames holds, so the change reaches the
    // packet, and streamBytes must shrink by the same amount.
    last->DataLenPresent = false;
    streamBytes -= withLength - last->Length(v);
  }
  return added;
}

void framer::Handle0RTTRejection() {
  std::lock_guard controlLock(controlFrameMutex_);
  std::lock_guard lock(mutex_);
  streamQueue_.Clear();
  activeStreams_.clear();
  std::erase_if(controlFrames_, [](const ackhandler::Frame& f) {
    switch (f.WireFrame->Kind()) {
      case wire::FrameKind::MaxStreams:
      case wire::FrameKind::DataBlocked:
      case wire::FrameKind::MaxStreamData:
      case wire::FrameKind::StreamsBlocked:
      case wire::FrameKind::StreamDataBlocked:
      case wire::FrameKind::MaxData:
        return true;
      default:
        return false;
    }
  });
}

}  // namespace quic
