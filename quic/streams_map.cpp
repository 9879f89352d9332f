/*
 * Picks, for each call, one of four typed maps by a stream ID's type and initiator, and leaves
 * stream creation, limits and waiting to that map. Calls work on a copy of the map pointers taken
 * under mutex_, so the lock is not held while a caller waits or a frame is processed. Frame
 * handlers share two lookups whose result is an error, a null pointer for a deleted stream, or the
 * stream half to act on. A 0-RTT rejection closes the current maps and swaps in fresh ones under
 * that same mutex.
 */
#include "quic/streams_map.h"

#include <algorithm>

#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/text.h"

namespace quic {

using protocol::StreamID;

const utils::Error& Err0RTTRejected() {
  static const utils::Error err = utils::NewError("0-RTT rejected");
  return err;
}

namespace {

// Stream number 1 is the lowest ID of its kind: 0 for client bidirectional, 1 for server
// bidirectional, 2 for client unidirectional and 3 for server unidirectional. The typed maps count
// up from it in steps of 4.
StreamID firstID(protocol::StreamType t, protocol::Perspective p) { return protocol::StreamIDOf(1, t, p); }

// The format must hold exactly one %lld, which matches the cast.
utils::Error streamStateError(const char* format, StreamID id) {
  return qerr::NewTransportError(qerr::StreamStateError, utils::Sprintf(format, static_cast<long long>(id)));
}

}  // namespace

streamsMap::streamsMap(std::weak_ptr<streamSender> sender, queueControlFrameFunc queueControlFrame,
                       newFlowControllerFunc newFlowController, uint64_t maxIncomingBidiStreams,
                       uint64_t maxIncomingUniStreams, protocol::Perspective perspective)
    : perspective_(perspective),
      maxIncomingBidiStreams_(maxIncomingBidiStreams),
      maxIncomingUniStreams_(maxIncomingUniStreams),
      sender_(std::move(sender)),
      queueControlFrame_(std::move(queueControlFrame)),
      newFlowController_(std::move(newFlowController)) {
  // Must run last: it passes sender_, the limits and the callbacks on to the typed maps.
  initMaps();
}

// Takes no lock itself; ResetFor0RTT calls it with mutex_ held. The factories run later under a
// typed map's lock, so they must not take mutex_, which comes earlier in the lock order.
void streamsMap::initMaps() {
  using protocol::StreamTypeBidi;
  using protocol::StreamTypeUni;
  const protocol::Perspective peer = protocol::Opposite(perspective_);
  auto newBidi = [this](StreamID id) {
    return newStream(id, sender_, newFlowController_(id), supportsResetStreamAt_.load());
  };
  maps_.outgoingBidi = std::make_shared<outgoingStreamsMap<Stream>>(
      StreamTypeBidi, firstID(StreamTypeBidi, perspective_), newBidi, queueControlFrame_);
  maps_.outgoingUni = std::make_shared<outgoingStreamsMap<SendStream>>(
      StreamTypeUni, firstID(StreamTypeUni, perspective_),
      [this](StreamID id) { return newSendStream(id, sender_, newFlowController_(id), supportsResetStreamAt_.load()); },
      queueControlFrame_);
  maps_.incomingBidi = std::make_shared<incomingStreamsMap<Stream>>(
      StreamTypeBidi, firstID(StreamTypeBidi, peer), maxIncomingBidiStreams_, newBidi, queueControlFrame_);
  maps_.incomingUni = std::make_shared<incomingStreamsMap<ReceiveStream>>(
      StreamTypeUni, firstID(StreamTypeUni, peer), maxIncomingUniStreams_,
      [this](StreamID id) { return newReceiveStream(id, sender_, newFlowController_(id)); }, queueControlFrame_);
}

// The copied pointers keep the old maps alive for a caller that is still using them when
// ResetFor0RTT replaces maps_.
streamsMap::maps streamsMap::currentMaps() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return maps_;
}

utils::Result<std::shared_ptr<Stream>> streamsMap::AcceptStream(const utils::Context& ctx) {
  std::shared_ptr<incomingStreamsMap<Stream>> m;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked under the same lock that fetches the map. A caller that got the old map just before
    // a reset still fails with this error, because that map is closed with it.
    if (reset_) return utils::Failure(Err0RTTRejected());
    m = maps_.incomingBidi;
  }
  return m->AcceptStream(ctx);
}

utils::Result<std::shared_ptr<Stream>> streamsMap::OpenStreamSync(const utils::Context& ctx) {
  std::shared_ptr<outgoingStreamsMap<Stream>> m;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reset_) return utils::Failure(Err0RTTRejected());
    m = maps_.outgoingBidi;
  }
  // May block for long, so mutex_ is already released; otherwise the event loop could not deliver
  // the credit this waits for.
  return m->OpenStreamSync(ctx);
}

utils::Error streamsMap::DeleteStream(StreamID id) {
  const maps m = currentMaps();
  std::shared_ptr<SendStream> sendHalf;
  const bool bidi = protocol::StreamTypeOf(id) == protocol::StreamTypeBidi;
  if (isOwn(id)) {
    if (bidi) {
      auto r = m.outgoingBidi->DeleteStream(id);
      if (!r) return r.error();
      if (*r) sendHalf = (*r)->sendHalf();
    } else {
      auto r = m.outgoingUni->DeleteStream(id);
      if (!r) return r.error();
      sendHalf = *r;
    }
  } else if (bidi) {
    auto r = m.incomingBidi->DeleteStream(id);
    if (!r) return r.error();
    // Null when the stream finished before it was accepted: it is only marked, and stays in its
    // map until AcceptStream reaches it.
    if (*r) sendHalf = (*r)->sendHalf();
  } else {
    auto r = m.incomingUni->DeleteStream(id);
    if (!r) return r.error();
  }
  retire(sendHalf);
  return {};
}

void streamsMap::retire(const std::shared_ptr<SendStream>& s) {
  std::lock_guard<std::mutex> lock(retiredMutex_);
  // Settled halves are dropped here, on the next call, and not at the moment their last frame is
  // settled. A null s therefore still does the sweep.
  std::erase_if(retired_, [](const std::shared_ptr<SendStream>& r) { return !r->hasFramesInFlight(); });
  if (s && s->hasFramesInFlight()) retired_.push_back(s);
}

utils::Result<std::shared_ptr<sendStreamFrameHandler>> streamsMap::getSendStream(StreamID id) {
  const maps m = currentMaps();
  if (protocol::StreamTypeOf(id) == protocol::StreamTypeBidi) {
    // A peer's stream may be opened by whichever frame comes first, even one for its send half.
    // Our own must already exist, so an ID we never opened is an error.
    auto r = isOwn(id) ? m.outgoingBidi->GetStream(id) : m.incomingBidi->GetOrOpenStream(id);
    if (!r) return utils::Failure(r.error());
    return std::shared_ptr<sendStreamFrameHandler>(*r);
  }
  // The peer's unidirectional streams have no send half here: for a client, a MAX_STREAM_DATA
  // frame for stream 3 ends in this error.
  if (!isOwn(id)) return utils::Failure(streamStateError("invalid frame for send stream %lld", id));
  auto r = m.outgoingUni->GetStream(id);
  if (!r) return utils::Failure(r.error());
  return std::shared_ptr<sendStreamFrameHandler>(*r);
}

utils::Result<std::shared_ptr<receiveStreamFrameHandler>> streamsMap::getReceiveStream(StreamID id) {
  const maps m = currentMaps();
  if (protocol::StreamTypeOf(id) == protocol::StreamTypeBidi) {
    auto r = isOwn(id) ? m.outgoingBidi->GetStream(id) : m.incomingBidi->GetOrOpenStream(id);
    if (!r) return utils::Failure(r.error());
    return std::shared_ptr<receiveStreamFrameHandler>(*r);
  }
  if (isOwn(id)) return utils::Failure(streamStateError("invalid frame for receive stream %lld", id));
  auto r = m.incomingUni->GetOrOpenStream(id);
  if (!r) return utils::Failure(r.error());
  return std::shared_ptr<receiveStreamFrameHandler>(*r);
}

void streamsMap::HandleMaxStreamsFrame(const wire::MaxStreamsFrame& f) {
  const maps m = currentMaps();
  // Turns a count into the highest allowed ID: for a client, 4 bidirectional streams give ID 12
  // (0, 4, 8, 12). SetMaxStream ignores a value that is not higher than the current one.
  const StreamID id = protocol::StreamIDOf(f.MaxStreamNum, f.Type, perspective_);
  if (f.Type == protocol::StreamTypeUni) {
    m.outgoingUni->SetMaxStream(id);
  } else {
    m.outgoingBidi->SetMaxStream(id);
  }
}

utils::Error streamsMap::HandleMaxStreamDataFrame(const wire::MaxStreamDataFrame& f) {
  auto r = getSendStream(f.StreamID);
  if (!r) return r.error();
  if (*r) (*r)->updateSendWindow(f.MaximumStreamData);
  return {};
}

utils::Error streamsMap::HandleStopSendingFrame(const wire::StopSendingFrame& f) {
  auto r = getSendStream(f.StreamID);
  if (!r) return r.error();
  if (*r) (*r)->handleStopSendingFrame(f);
  return {};
}

utils::Error streamsMap::HandleResetStreamFrame(const wire::ResetStreamFrame& f, monotime::Time now) {
  auto r = getReceiveStream(f.StreamID);
  if (!r) return r.error();
  if (!*r) return {};
  return (*r)->handleResetStreamFrame(f, now);
}

utils::Error streamsMap::HandleStreamFrame(wire::StreamFrame* f, monotime::Time now) {
  auto r = getReceiveStream(f->StreamID);
  if (!r || !*r) {
    // Refused, or for a deleted stream: the frame's buffer goes back.
    f->PutBack();
    return r ? utils::Error() : r.error();
  }
  // The receive half owns f from here on, so it must not be touched after this call.
  return (*r)->handleStreamFrame(f, now);
}

utils::Error streamsMap::HandleStreamDataBlockedFrame(const wire::StreamDataBlockedFrame& f) {
  // Only the lookup matters: it checks the ID and may open the stream. The reported limit is not
  // used.
  auto r = getReceiveStream(f.StreamID);
  return r ? utils::Error() : r.error();
}

void streamsMap::HandleTransportParameters(const wire::TransportParameters& p) {
  // Stored before the maps are walked: a stream opened concurrently either sees the new value in
  // its factory or is already in the map for EnableResetStreamAt to find.
  supportsResetStreamAt_.store(p.EnableResetStreamAt);
  const maps m = currentMaps();
  // No reliable size is ever set, so this changes nothing on the wire.
  m.outgoingBidi->EnableResetStreamAt();
  m.outgoingUni->EnableResetStreamAt();
  // "Remote" is from the peer's side: streams it did not open, which are ours. This reaches only
  // streams already open.
  m.outgoingBidi->UpdateSendWindow(p.InitialMaxStreamDataBidiRemote);
  m.outgoingBidi->SetMaxStream(protocol::StreamIDOf(p.MaxBidiStreamNum, protocol::StreamTypeBidi, perspective_));
  m.outgoingUni->UpdateSendWindow(p.InitialMaxStreamDataUni);
  m.outgoingUni->SetMaxStream(protocol::StreamIDOf(p.MaxUniStreamNum, protocol::StreamTypeUni, perspective_));
}

void streamsMap::closeMaps(const maps& m, const utils::Error& err) {
  m.outgoingBidi->CloseWithError(err);
  m.outgoingUni->CloseWithError(err);
  m.incomingBidi->CloseWithError(err);
  m.incomingUni->CloseWithError(err);
}

void streamsMap::CloseWithError(const utils::Error& err) {
  closeMaps(currentMaps(), err);
}

void streamsMap::ResetFor0RTT() {
  std::vector<std::shared_ptr<SendStream>> inFlight;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reset_ = true;
    // Closing before the swap wakes the openers and acceptors blocked on the old maps, which would
    // otherwise wait on maps that get no more frames.
    closeMaps(maps_, Err0RTTRejected());
    // Their 0-RTT frames may still be settled by the sent-packet handler.
    maps_.outgoingBidi->forEachStream([&](const std::shared_ptr<Stream>& s) { inFlight.push_back(s->sendHalf()); });
    maps_.outgoingUni->forEachStream([&](const std::shared_ptr<SendStream>& s) { inFlight.push_back(s); });
    // The new maps serve frame handlers only, since reset_ stays true and keeps AcceptStream and
    // OpenStreamSync failing.
    initMaps();
  }
  // Done after mutex_ is released, so retiredMutex_ is never taken inside it. Halves with nothing
  // in flight are not kept.
  for (const auto& s : inFlight) retire(s);
}

}  // namespace quic
