// The framer decides which control frames and which STREAM frames go into
// the next 1-RTT (or 0-RTT) packet.
//
// Three sources: control frames queued by the connection and the stream
// maps (sent newest first), PATH_RESPONSE frames (oldest first, one per
// packet), and the streams with something to send: STREAM data, served
// round robin, and stream control frames (MAX_STREAM_DATA, STOP_SENDING,
// RESET_STREAM, ...), pulled from the stream while there is room.
//
// Threads: application threads call AddActiveStream,
// AddStreamWithControlFrames and QueueControlFrame; the event loop calls the
// rest. Append and Handle0RTTRejection hold controlFrameMutex_ and then
// mutex_; the stream callbacks and the flow-controller query run under them
// and take only their own locks.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "quic/internal/ackhandler/frame.h"
#include "quic/internal/flowcontrol/interface.h"
#include "quic/internal/monotime/monotime.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/utils/ring_buffer.h"
#include "quic/internal/wire/frames.h"
#include "quic/stream_sender.h"

namespace quic {

inline constexpr size_t maxControlFrames = 16384;
inline constexpr size_t maxPathResponses = 256;
// A stream is asked for a control frame only while more room than this is left.
inline constexpr ByteCount maxStreamControlFrameSize = 25;

// What the packer needs of the framer.
class frameSource {
 public:
  virtual ~frameSource() = default;
  // Appends control frames to `frames` and STREAM frames to `streamFrames`
  // (both may already hold frames), using at most maxLen bytes; returns the
  // bytes added. The last STREAM frame appended is written without its
  // length field.
  virtual ByteCount Append(std::vector<ackhandler::Frame>& frames, std::vector<ackhandler::StreamFrame>& streamFrames,
                           ByteCount maxLen, monotime::Time now, protocol::Version v) = 0;
  virtual bool HasData() = 0;
};

class framer final : public frameSource {
 public:
  explicit framer(flowcontrol::ConnectionFlowController* connFlowController);

  // Queues a control frame with its handler. A full queue drops the frame
  // and sets QueuedTooManyControlFrames; a full PATH_RESPONSE queue drops it
  // silently.
  void queueControlFrame(wire::FramePtr frame, ackhandler::FrameHandler* handler);
  void QueueControlFrame(wire::FramePtr frame) { queueControlFrame(std::move(frame), nullptr); }
  bool QueuedTooManyControlFrames() const { return queuedTooManyControlFrames_.load(std::memory_order_relaxed); }

  void AddActiveStream(protocol::StreamID id, std::shared_ptr<streamFrameGetter> str);
  void AddStreamWithControlFrames(protocol::StreamID id, std::shared_ptr<streamControlFrameGetter> str);
  // The stream completed; a queued copy of its ID is skipped later.
  void RemoveActiveStream(protocol::StreamID id);

  bool HasData() override;
  ByteCount Append(std::vector<ackhandler::Frame>& frames, std::vector<ackhandler::StreamFrame>& streamFrames,
                   ByteCount maxLen, monotime::Time now, protocol::Version v) override;

  // The server rejected 0-RTT: forget the streams' data and the queued
  // flow-control frames.
  void Handle0RTTRejection();

 private:
  // Returns the bytes added to `frames`; stops early when a
  // STREAM_DATA_BLOCKED frame must wait.
  ByteCount appendStreamFrames(std::vector<ackhandler::Frame>& frames,
                               std::vector<ackhandler::StreamFrame>& streamFrames, ByteCount& room,
                               ByteCount& streamBytes, protocol::Version v);

  std::mutex mutex_;  // guards activeStreams_ and streamQueue_
  std::unordered_map<protocol::StreamID, std::shared_ptr<streamFrameGetter>> activeStreams_;
  utils::RingBuffer<protocol::StreamID> streamQueue_;

  std::mutex controlFrameMutex_;  // guards the three below
  std::unordered_map<protocol::StreamID, std::shared_ptr<streamControlFrameGetter>> streamsWithControlFrames_;
  std::vector<ackhandler::Frame> controlFrames_;
  std::deque<wire::FramePtr> pathResponses_;

  flowcontrol::ConnectionFlowController* connFlowController_;
  std::atomic<bool> queuedTooManyControlFrames_{false};
};

}  // namespace quic
