// Frame dispatch: every frame of a decrypted payload goes to the part of
// the connection that owns it.
#include "quic/connection.h"
#include "quic/internal/utils/text.h"
#include "quic/quicvarint/varint.h"

namespace quic {

namespace {

// The false marks the error as raised on this side, which makes handleCloseError treat it as a
// local close.
utils::Error frameEncodingError(wire::FrameType t, const char* reason) {
  return utils::MakeError<qerr::TransportError>(false, t, qerr::FrameEncodingError, reason);
}

}  // namespace

// Walks the payload with pos: ParseType consumes the type, then the parser for that group consumes
// the body. The first error ends up in res.err. The flags and the last PATH_CHALLENGE go back to
// the caller, which knows more about the packet's path.
Conn::framesResult Conn::handleFrames(std::span<const uint8_t> data, const protocol::ConnectionID& destConnID,
                                      protocol::EncryptionLevel encLevel, const frameLog& log,
                                      monotime::Time rcvTime, protocol::PathID pathID) {
  framesResult res;
  // Taken before the loop, so that a handshake completed by a frame of this very packet can be
  // told from one completed earlier.
  const bool handshakeWasComplete = handshakeComplete_;
  std::vector<qlog::Frame> traced;
  if (log) traced.reserve(4);
  // With tracing, a handling error stops the handling but not the parsing,
  // so that the trace shows every frame of the packet.
  utils::Error handleErr;
  size_t pos = 0;
  while (pos < data.size()) {
    const wire::ParsedType pt = frameParser_->ParseType(data.subspan(pos), encLevel);
    if (pt.err) {
      // End of input while looking for a type is the normal end of the payload, not an error.
      if (utils::Is(pt.err, utils::ErrEOF())) break;
      res.err = pt.err;
      return res;
    }
    pos += pt.consumed;
    const wire::FrameType t = pt.type;
    // One such frame is enough to mark the whole packet. A packet with just a PATH_CHALLENGE is
    // probing and leaves isNonProbing false.
    if (!wire::IsProbingFrameType(t)) res.isNonProbing = true;
    if (ackhandler::IsFrameTypeAckEliciting(t)) res.isAckEliciting = true;
    // Reaches to the end of the payload, not of this frame, since the frame's length is known only
    // once it is parsed. Each parser reports what it consumed.
    const std::span<const uint8_t> body = data.subspan(pos);

    if (!frameParser_->IsKnownFrameType(t)) {
      // Only let through when an extension handler is configured.
      if (!extensionFrameHandler_) {
        res.err = frameEncodingError(t, "unknown frame type");
        return res;
      }
      ExtensionFrameContext ctx;
      ctx.FrameType = t;
      ctx.EncryptionLevel = encLevel;
      ctx.Version = version_;
      ctx.Data = body;
      const ExtensionFrameHandler::Result r = extensionFrameHandler_->HandleFrame(ctx);
      if (r.err) {
        res.err = r.err;
        return res;
      }
      // The handler's count is checked before pos moves: with 10 bytes left, 11 would put pos past
      // the end, where subspan must not start. A count of 0 is refused too.
      if (r.consumed == 0 || r.consumed > body.size()) {
        res.err = frameEncodingError(t, "invalid custom frame length");
        return res;
      }
      pos += r.consumed;
      continue;
    }

    if (wire::IsStreamFrameType(t)) {
      utils::Result<wire::Parsed<wire::StreamFrame*>> r = frameParser_->ParseStreamFrame(t, body, version_);
      if (!r) {
        res.err = r.error();
        return res;
      }
      pos += r->consumed;
      wire::StreamFrame* f = r->frame;
      if (log) traced.push_back(qlog::ToQlogFrame(*f));
      // The frame must be either put back or handed to streamsMap_, exactly one of the two. The
      // trace copy is made before this, while the frame is still ours.
      if (handleErr) {
        f->PutBack();  // not handed on: ours to release
      } else {
        wire::LogFrame(*logger_, *f, false);
        handleErr = streamsMap_->HandleStreamFrame(f, rcvTime);  // takes the frame over
      }
    } else if (wire::IsAckFrameType(t)) {
      utils::Result<wire::Parsed<wire::AckFrame*>> r = frameParser_->ParseAckFrame(t, body, encLevel, version_);
      if (!r) {
        res.err = r.error();
        return res;
      }
      pos += r->consumed;
      const wire::AckFrame& ack = *r->frame;
      if (log) traced.push_back(qlog::ToQlogFrame(ack));
      // After an earlier failure the ACK is still parsed for the trace but no longer changes any
      // state.
      if (!handleErr) {
        wire::LogFrame(*logger_, ack, false);
        handleErr = handleAckFrame(ack, encLevel, rcvTime, pathID);
      }
    } else if (wire::IsDatagramFrameType(t)) {
      utils::Result<wire::Parsed<std::shared_ptr<wire::DatagramFrame>>> r =
          frameParser_->ParseDatagramFrame(t, body, version_);
      if (!r) {
        res.err = r.error();
        return res;
      }
      pos += r->consumed;
      if (log) traced.push_back(qlog::ToQlogFrame(*r->frame));
      if (!handleErr) {
        wire::LogFrame(*logger_, *r->frame, false);
        handleErr = handleDatagramFrame(*r->frame);
      }
    } else {
      utils::Result<wire::Parsed<wire::FramePtr>> r = frameParser_->ParseLessCommonFrame(t, body, version_);
      if (!r) {
        res.err = r.error();
        return res;
      }
      pos += r->consumed;
      if (log) traced.push_back(qlog::ToQlogFrame(*r->frame));
      if (!handleErr) {
        // handleFrame logs the frame itself, so there is no LogFrame call here as in the other
        // branches.
        frameResult fr = handleFrame(r->frame, encLevel, destConnID, rcvTime);
        // Frames without a challenge leave an earlier one in place; a second challenge in the same
        // packet replaces the first.
        if (fr.pathChallenge) res.pathChallenge = std::move(fr.pathChallenge);
        handleErr = fr.err;
      }
    }
    // Without tracing there is no reason to read on, so the first handling error ends the packet
    // here.
    if (handleErr && !log) {
      res.err = handleErr;
      return res;
    }
  }

  // Comes before the error return, so the trace also shows a packet whose handling failed.
  if (log) log(std::move(traced));
  if (handleErr) {
    res.err = handleErr;
    return res;
  }
  // The completion steps follow the whole packet, so that its other frames
  // are in place first.
  if (!handshakeWasComplete && handshakeComplete_) res.err = handleHandshakeComplete(rcvTime);
  return res;
}

// Takes the shared pointer and not just the frame, because a PATH_CHALLENGE is kept beyond this
// call. The casts rely on Kind() matching the frame's real type.
Conn::frameResult Conn::handleFrame(const wire::FramePtr& fp, protocol::EncryptionLevel encLevel,
                                    const protocol::ConnectionID& destConnID, monotime::Time rcvTime) {
  frameResult res;
  wire::Frame& f = *fp;
  wire::LogFrame(*logger_, f, false);
  switch (f.Kind()) {
    // These ask for nothing beyond an acknowledgement, and handleFrames has already noted that.
    case wire::FrameKind::Ping:
    case wire::FrameKind::DataBlocked:
    case wire::FrameKind::StreamsBlocked:
      break;
    case wire::FrameKind::ResetStream:
      res.err = streamsMap_->HandleResetStreamFrame(static_cast<const wire::ResetStreamFrame&>(f), rcvTime);
      break;
    case wire::FrameKind::StopSending:
      res.err = streamsMap_->HandleStopSendingFrame(static_cast<const wire::StopSendingFrame&>(f));
      break;
    case wire::FrameKind::Crypto:
      res.err = handleCryptoFrame(static_cast<const wire::CryptoFrame&>(f), encLevel, rcvTime);
      break;
    case wire::FrameKind::NewToken:
      res.err = handleNewTokenFrame(static_cast<const wire::NewTokenFrame&>(f));
      break;
    case wire::FrameKind::MaxData:
      (void)connFlowController_->UpdateSendWindow(static_cast<const wire::MaxDataFrame&>(f).MaximumData);
      break;
    case wire::FrameKind::MaxStreamData:
      res.err = streamsMap_->HandleMaxStreamDataFrame(static_cast<const wire::MaxStreamDataFrame&>(f));
      break;
    case wire::FrameKind::MaxStreams:
      streamsMap_->HandleMaxStreamsFrame(static_cast<const wire::MaxStreamsFrame&>(f));
      break;
    case wire::FrameKind::StreamDataBlocked:
      res.err = streamsMap_->HandleStreamDataBlockedFrame(static_cast<const wire::StreamDataBlockedFrame&>(f));
      break;
    case wire::FrameKind::NewConnectionID:
      res.err = connIDManager_->Add(static_cast<const wire::NewConnectionIDFrame&>(f));
      break;
    // destConnID goes along because a peer may not retire the very ID its packet was sent to. The
    // time passed is three PTOs after receipt: with a PTO of 100 ms, 300 ms later, which leaves
    // room for late packets to the old ID.
    case wire::FrameKind::RetireConnectionID:
      res.err = connIDGenerator_->Retire(static_cast<const wire::RetireConnectionIDFrame&>(f).SequenceNumber,
                                         destConnID, rcvTime + 3 * pto(false));
      break;
    // A client with a single path answers inside the call; in the other cases the returned
    // challenge is what the later answer is made from.
    case wire::FrameKind::PathChallenge:
      handlePathChallengeFrame(static_cast<const wire::PathChallengeFrame&>(f));
      res.pathChallenge = std::static_pointer_cast<wire::PathChallengeFrame>(fp);
      break;
    case wire::FrameKind::PathResponse:
      res.err = handlePathResponseFrame(static_cast<const wire::PathResponseFrame&>(f));
      break;
    // The peer's close is turned into an error with the remote flag set, which stops the handling
    // of later frames. handleCloseError reads that flag and sends no CONNECTION_CLOSE in return.
    case wire::FrameKind::ConnectionClose: {
      const auto& cc = static_cast<const wire::ConnectionCloseFrame&>(f);
      if (cc.IsApplicationError) {
        res.err = utils::MakeError<qerr::ApplicationError>(true, cc.ErrorCode, cc.ReasonPhrase);
      } else {
        res.err = utils::MakeError<qerr::TransportError>(true, cc.FrameType, cc.ErrorCode, cc.ReasonPhrase);
      }
      break;
    }
    case wire::FrameKind::HandshakeDone:
      // RFC 9000 section 19.20: only a server sends HANDSHAKE_DONE.
      if (perspective_ == protocol::PerspectiveServer) {
        res.err = qerr::NewTransportError(qerr::ProtocolViolation, "received a HANDSHAKE_DONE frame");
      } else if (!handshakeConfirmed_) {
        res.err = handleHandshakeConfirmed(rcvTime);
      }
      break;
    // The controller hears of the address before its path is validated. With multipath off, or a
    // controller without this capability, the frame is ignored without an error; the next two
    // cases do the same.
    case wire::FrameKind::AddAddress:
      if (multipathEnabled_) {
        if (auto* h = FindCapability<multipathAddAddressHandler>(multipathController_.get())) {
          h->HandleAddAddressFrame(static_cast<const wire::AddAddressFrame&>(f));
          validateAdvertisedPath(static_cast<const wire::AddAddressFrame&>(f));
        }
      }
      break;
    case wire::FrameKind::Paths:
      if (multipathEnabled_) {
        if (auto* h = FindCapability<multipathPathsFrameHandler>(multipathController_.get())) {
          h->HandlePathsFrame(static_cast<const wire::PathsFrame&>(f));
        }
      }
      break;
    case wire::FrameKind::ClosePath:
      if (multipathEnabled_) {
        if (auto* h = FindCapability<multipathClosePathHandler>(multipathController_.get())) {
          h->HandleClosePathFrame(static_cast<const wire::ClosePathFrame&>(f));
        }
      }
      break;
    default:
      // The parser knows no other type with the extensions this
      // connection turns on.
      res.err = utils::Errorf("unexpected frame: %s", wire::FrameLogLine(f, false).c_str());
      break;
  }
  return res;
}

// ReceivedAck says whether a 1-RTT packet was acknowledged. All that follows depends on that, so
// ACKs of Initial or Handshake packets alone end at the second return.
utils::Error Conn::handleAckFrame(const wire::AckFrame& frame, protocol::EncryptionLevel encLevel,
                                  monotime::Time rcvTime, protocol::PathID pathID) {
  utils::Result<bool> acked1RTT = sentPacketHandler_->ReceivedAck(frame, encLevel, rcvTime, pathID);
  if (!acked1RTT) return acked1RTT.error();
  if (!*acked1RTT) return {};
  // RFC 9001 section 4.1.2: an acknowledged 1-RTT packet confirms the
  // handshake on the client.
  if (perspective_ == protocol::PerspectiveClient && !handshakeConfirmed_) {
    if (utils::Error err = handleHandshakeConfirmed(rcvTime)) return err;
  }
  // The discovered size may have grown with this ACK. The estimate is only raised here: going from
  // 1,252 to 1,400 stores 1,400 and tells the sent packet handler, while an equal or smaller size
  // changes neither.
  if (mtuDiscoverer_) {
    const protocol::ByteCount size = mtuDiscoverer_->CurrentSize();
    if (size > static_cast<protocol::ByteCount>(currentMTUEstimate_.load(std::memory_order_relaxed))) {
      currentMTUEstimate_.store(static_cast<uint32_t>(size), std::memory_order_relaxed);
      sentPacketHandler_->SetMaxDatagramSize(size);
    }
  }
  return cryptoStreamHandler_->SetLargest1RTTAcked(frame.LargestAcked());
}

// CRYPTO data can arrive out of order, so one frame may release no data, or several pieces at once
// when it fills a gap. The loop takes pieces until an empty one says that nothing more is ready at
// this level.
utils::Error Conn::handleCryptoFrame(const wire::CryptoFrame& frame, protocol::EncryptionLevel encLevel,
                                     monotime::Time rcvTime) {
  if (utils::Error err = cryptoStreamManager_->HandleCryptoFrame(frame, encLevel)) return err;
  for (;;) {
    const std::vector<uint8_t> data = cryptoStreamManager_->GetCryptoData(encLevel);
    if (data.empty()) break;
    if (utils::Error err = cryptoStreamHandler_->HandleMessage(data, encLevel)) return err;
  }
  // Runs after all ready messages are handed over, and also when this frame released none.
  return handleHandshakeEvents(rcvTime);
}

// Checks the size of the whole encoded frame, not just its data: one type byte, the data, and the
// length field if present. 1,000 bytes of data with a length count as 1 + 1,000 + 2 = 1,003,
// without it as 1,001.
utils::Error Conn::handleDatagramFrame(const wire::DatagramFrame& frame) {
  const protocol::ByteCount dataLen = static_cast<protocol::ByteCount>(frame.Data.size());
  protocol::ByteCount encoded = 1 + dataLen;
  if (frame.DataLenPresent) encoded += static_cast<protocol::ByteCount>(quicvarint::Len(static_cast<uint64_t>(dataLen)));
  if (encoded > wire::MaxDatagramSize) {
    return qerr::NewTransportError(qerr::ProtocolViolation, "DATAGRAM frame too large");
  }
  datagramQueue_->HandleDatagramFrame(frame);
  return {};
}

// Only servers issue tokens, so one that reaches a server is a protocol violation. A client files
// the token under tokenStoreKey_ with its current smoothed RTT; without a configured store the
// token is dropped and the connection goes on.
utils::Error Conn::handleNewTokenFrame(const wire::NewTokenFrame& frame) {
  if (perspective_ == protocol::PerspectiveServer) {
    return qerr::NewTransportError(qerr::ProtocolViolation, "received NEW_TOKEN frame from the client");
  }
  if (config_->TokenStore) config_->TokenStore->Put(tokenStoreKey_, ClientToken{frame.Token, rttStats_->SmoothedRTT()});
  return {};
}

void Conn::handlePathChallengeFrame(const wire::PathChallengeFrame& frame) {
  // The server, and a client with several paths, answer once the packet
  // is processed (handlePathsOfPacket), when it is known where it came
  // from: the answer must go back on that path (RFC 9000 section 8.2.2).
  if (perspective_ != protocol::PerspectiveClient || multipathEnabled_) return;
  // The response must repeat the challenge's data unchanged, as that is how the peer matches the
  // two.
  queueControlFrame(std::make_shared<wire::PathResponseFrame>(frame.Data));
}

}  // namespace quic
