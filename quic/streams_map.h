// Every stream of one connection, in four typed maps: the streams this
// endpoint opened and those the peer opened, bidirectional and
// unidirectional.
//
// It routes each stream frame to the right half by stream ID, enforces the
// stream-count limits in both directions, creates peer streams on their
// first frame, lets the application accept and open bidirectional streams,
// deletes finished streams (granting the peer new credit), closes every
// stream when the connection ends, and starts over when 0-RTT is rejected.
//
// Threads: the connection's event loop calls the frame handlers, the
// transport-parameter, close and reset operations; application threads call
// AcceptStream and OpenStreamSync; DeleteStream comes from stream
// completion on any thread. Lock order: a stream's completion mutex, then
// this map's mutex, then a typed map's lock, then a stream half's mutex.
//
// Lifetimes: a deleted stream whose send half still has frames in flight
// stays alive here until they are settled, so that a late acknowledgement
// or loss finds it; the connection destroys its sent-packet records before
// this map.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "quic/internal/flowcontrol/interface.h"
#include "quic/internal/utils/context.h"
#include "quic/internal/wire/transport_parameters.h"
#include "quic/stream.h"
#include "quic/streams_map_incoming.h"
#include "quic/streams_map_outgoing.h"

namespace quic {

// Returned by AcceptStream and OpenStreamSync after 0-RTT was rejected:
// "0-RTT rejected".
const utils::Error& Err0RTTRejected();

class streamsMap {
 public:
  using newFlowControllerFunc = std::function<std::shared_ptr<flowcontrol::StreamFlowController>(protocol::StreamID)>;

  // maxIncoming*: how many peer streams of each kind may be open at once.
  streamsMap(std::weak_ptr<streamSender> sender, queueControlFrameFunc queueControlFrame,
             newFlowControllerFunc newFlowController, uint64_t maxIncomingBidiStreams,
             uint64_t maxIncomingUniStreams, protocol::Perspective perspective);
  streamsMap(const streamsMap&) = delete;
  streamsMap& operator=(const streamsMap&) = delete;

  // The next bidirectional stream the peer opened (waits for one).
  utils::Result<std::shared_ptr<Stream>> AcceptStream(const utils::Context& ctx);
  // A new bidirectional stream (waits for credit from the peer).
  utils::Result<std::shared_ptr<Stream>> OpenStreamSync(const utils::Context& ctx);
  // STREAM_STATE_ERROR for an unknown stream or a second deletion.
  [[nodiscard]] utils::Error DeleteStream(protocol::StreamID id);

  // Frames from the peer. A frame for a deleted stream is ignored. Errors:
  // STREAM_LIMIT_ERROR, STREAM_STATE_ERROR, and those of the stream halves.
  void HandleMaxStreamsFrame(const wire::MaxStreamsFrame& f);
  [[nodiscard]] utils::Error HandleMaxStreamDataFrame(const wire::MaxStreamDataFrame& f);
  [[nodiscard]] utils::Error HandleStopSendingFrame(const wire::StopSendingFrame& f);
  [[nodiscard]] utils::Error HandleResetStreamFrame(const wire::ResetStreamFrame& f, monotime::Time now);
  // Takes the frame over (see receiveStreamFrameHandler).
  [[nodiscard]] utils::Error HandleStreamFrame(wire::StreamFrame* f, monotime::Time now);
  [[nodiscard]] utils::Error HandleStreamDataBlockedFrame(const wire::StreamDataBlockedFrame& f);
  // The peer's limits: stream windows and stream counts.
  void HandleTransportParameters(const wire::TransportParameters& p);

  // The connection ended with err: every stream and every waiter gets it.
  void CloseWithError(const utils::Error& err);
  // 0-RTT was rejected: the streams end with Err0RTTRejected(), the maps
  // start over, and accept and open fail from now on.
  void ResetFor0RTT();

 private:
  struct maps {
    std::shared_ptr<outgoingStreamsMap<Stream>> outgoingBidi;
    std::shared_ptr<outgoingStreamsMap<SendStream>> outgoingUni;
    std::shared_ptr<incomingStreamsMap<Stream>> incomingBidi;
    std::shared_ptr<incomingStreamsMap<ReceiveStream>> incomingUni;
  };

  void initMaps();
  maps currentMaps() const;
  static void closeMaps(const maps& m, const utils::Error& err);
  utils::Result<std::shared_ptr<sendStreamFrameHandler>> getSendStream(protocol::StreamID id);
  utils::Result<std::shared_ptr<receiveStreamFrameHandler>> getReceiveStream(protocol::StreamID id);
  bool isOwn(protocol::StreamID id) const { return protocol::InitiatedBy(id) == perspective_; }
  // Keeps a deleted send half while it has frames in flight.
  void retire(const std::shared_ptr<SendStream>& s);

  const protocol::Perspective perspective_;
  const uint64_t maxIncomingBidiStreams_;
  const uint64_t maxIncomingUniStreams_;
  const std::weak_ptr<streamSender> sender_;
  const queueControlFrameFunc queueControlFrame_;
  const newFlowControllerFunc newFlowController_;
  std::atomic<bool> supportsResetStreamAt_{false};  // read by the factories under the typed maps' locks

  mutable std::mutex mutex_;  // guards maps_ and reset_
  maps maps_;
  bool reset_ = false;

  std::mutex retiredMutex_;
  std::vector<std::shared_ptr<SendStream>> retired_;
};

}  // namespace quic
