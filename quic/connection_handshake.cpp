// Handshake progress: the crypto set-up's events, the peer's transport
// parameters, completion, confirmation and the dropping of encryption
// levels.
#include <algorithm>

#include "quic/connection.h"

namespace quic {

// Drives the handshake from the crypto set-up's event queue to the dropping of old encryption
// levels. Peer parameters are checked and stored first; the server applies them at once, the
// client in handleHandshakeComplete. Completion leads the server straight into
// handleHandshakeConfirmed, which drops the Initial and Handshake levels, while the client's
// completion step stops before that. The methods share peerParams_, which must be set before
// applyTransportParameters runs because it is dereferenced there without a check. Errors are
// returned to the caller, except that connection ID failures while applying or restoring
// parameters go to closeLocal.
utils::Error Conn::handleHandshakeEvents(monotime::Time now) {
  for (;;) {
    // One event is taken per pass until the queue reports EventNoEvent. The first error ends the
    // loop, and events behind it are not fetched by this call.
    handshake::Event ev = cryptoStreamHandler_->NextEvent();
    utils::Error err;
    switch (ev.Kind) {
      case handshake::EventNoEvent:
        return {};
      case handshake::EventWriteInitialData:
        err = initialStream_->Write(ev.Data);
        break;
      case handshake::EventWriteHandshakeData:
        err = handshakeStream_->Write(ev.Data);
        break;
      case handshake::EventReceivedReadKeys:
        // Packets that waited for keys are tried again in the next turn.
        for (receivedPacketWithDatagramID& p : undecryptablePackets_) {
          // Moving from front to back keeps the arrival order of the waiting packets.
          undecryptablePacketsToProcess_.push_back(std::move(p));
        }
        // The moved-from elements still count as entries, so the vector has to be emptied or they
        // would be queued again at the next key event.
        undecryptablePackets_.clear();
        break;
      case handshake::EventDiscard0RTTKeys:
        err = dropEncryptionLevel(protocol::Encryption0RTT, now);
        break;
      case handshake::EventReceivedTransportParameters:
        if (ev.TransportParameters) err = handleTransportParameters(*ev.TransportParameters);
        break;
      case handshake::EventRestoredTransportParameters:
        if (ev.TransportParameters) restoreTransportParameters(*ev.TransportParameters);
        earlyConnReadyChan_.Set();
        break;
      case handshake::EventHandshakeComplete:
        // Only the flag is set. This loop does not call handleHandshakeComplete, so events queued
        // behind this one are handled before the completion work.
        handshakeComplete_ = true;
        break;
    }
    if (err) return err;
  }
}

utils::Error Conn::handleTransportParameters(const wire::TransportParameters& params) {
  // Recorded ahead of the check, so parameters that are then rejected still show up in the log.
  if (qlogger_ != nullptr) qlogTransportParameters(params, protocol::Opposite(perspective_), false);
  if (utils::Error err = checkTransportParameters(params)) {
    return qerr::NewTransportError(qerr::TransportParameterError, err.Text());
  }
  // RFC 9000 section 7.4.1: after accepting 0-RTT the server must not
  // lower what the client relied on.
  if (perspective_ == protocol::PerspectiveClient && peerParams_ &&
      cryptoStreamHandler_->ConnectionState().Used0RTT && !peerParams_->ValidForUpdate(params)) {
    return qerr::NewTransportError(qerr::ProtocolViolation, "server sent reduced limits after accepting 0-RTT data");
  }
  // Must follow the 0-RTT comparison, which needs the restored values that this assignment
  // overwrites.
  peerParams_ = params;
  // These three limits are kept in atomics besides peerParams_, so they can be read without a
  // lock; restoreTransportParameters stores the same three.
  peerMaxStreamDataBidiLocal_.store(params.InitialMaxStreamDataBidiLocal, std::memory_order_release);
  peerMaxStreamDataBidiRemote_.store(params.InitialMaxStreamDataBidiRemote, std::memory_order_release);
  peerMaxStreamDataUni_.store(params.InitialMaxStreamDataUni, std::memory_order_release);
  // The client applies them at completion, when they are authenticated.
  if (perspective_ == protocol::PerspectiveServer) {
    // Runs before the latch is set, so whoever waits for the early connection finds the stream and
    // flow control limits in place.
    applyTransportParameters();
    earlyConnReadyChan_.Set();
  }
  refreshPeerSupport();
  return {};
}

utils::Error Conn::checkTransportParameters(const wire::TransportParameters& params) const {
  PLEXORA_DEBUGF(*logger_, "Processed Transport Parameters: %s", params.String().c_str());
  // RFC 9000 section 7.3: the connection IDs of the handshake are
  // authenticated through the parameters.
  if (params.InitialSourceConnectionID != handshakeDestConnID_) {
    return utils::Errorf("expected initial_source_connection_id to equal %s, is %s",
                         handshakeDestConnID_.String().c_str(), params.InitialSourceConnectionID.String().c_str());
  }
  // The remaining checks concern parameters that only a server may send.
  if (perspective_ == protocol::PerspectiveServer) return {};
  if (params.OriginalDestinationConnectionID != origDestConnID_) {
    return utils::Errorf("expected original_destination_connection_id to equal %s, is %s",
                         origDestConnID_.String().c_str(), params.OriginalDestinationConnectionID.String().c_str());
  }
  // Both directions count: after a Retry the parameter must be present and equal, and without one
  // its mere presence is an error.
  if (retrySrcConnID_) {
    if (!params.RetrySourceConnectionID) return utils::NewError("missing retry_source_connection_id");
    if (*params.RetrySourceConnectionID != *retrySrcConnID_) {
      return utils::Errorf("expected retry_source_connection_id to equal %s, is %s",
                           retrySrcConnID_->String().c_str(), params.RetrySourceConnectionID->String().c_str());
    }
  } else if (params.RetrySourceConnectionID) {
    return utils::NewError("received retry_source_connection_id, although no Retry was performed");
  }
  return {};
}

// Puts remembered server parameters into force so the client can send 0-RTT data. Only stream
// limits, the connection send window and the connection ID limit take effect here; idle timeout,
// ACK delay values and MTU discovery wait for applyTransportParameters.
void Conn::restoreTransportParameters(const wire::TransportParameters& params) {
  PLEXORA_DEBUGF(*logger_, "Restoring Transport Parameters: %s", params.String().c_str());
  if (qlogger_ != nullptr) qlogTransportParameters(params, protocol::PerspectiveServer, true);
  peerParams_ = params;
  peerMaxStreamDataBidiLocal_.store(params.InitialMaxStreamDataBidiLocal, std::memory_order_release);
  peerMaxStreamDataBidiRemote_.store(params.InitialMaxStreamDataBidiRemote, std::memory_order_release);
  peerMaxStreamDataUni_.store(params.InitialMaxStreamDataUni, std::memory_order_release);
  if (utils::Error err = connIDGenerator_->SetMaxActiveConnIDs(params.ActiveConnectionIDLimit)) closeLocal(err);
  (void)connFlowController_->UpdateSendWindow(params.InitialMaxData);
  streamsMap_->HandleTransportParameters(params);
  refreshPeerSupport();
}

// Recomputes all three flags from peerParams_ under the mutex that guards connState_. Each is
// false while no parameters are known, and multipath also needs a local controller.
void Conn::refreshPeerSupport() {
  std::lock_guard<std::mutex> lock(connStateMutex_);
  connState_.SupportsDatagrams = peerParams_ && peerParams_->MaxDatagramFrameSize > 0;
  connState_.SupportsMultipath = multipathController_ != nullptr && peerParams_ && peerParams_->EnableMultipath;
  connState_.SupportsStreamResetPartialDelivery = peerParams_ && peerParams_->EnableResetStreamAt;
}

void Conn::applyTransportParameters() {
  const wire::TransportParameters& p = *peerParams_;
  idleTimeout_ = config_->MaxIdleTimeout;
  // Zero from the peer means it sets no idle limit, so our own value stays. With 30 s configured
  // and 20 s from the peer the result is 20 s.
  if (p.MaxIdleTimeout > monotime::Duration::zero()) idleTimeout_ = std::min(idleTimeout_, p.MaxIdleTimeout);
  // At most half the idle timeout, so a keep-alive goes out before the connection expires: a 15 s
  // period with a 20 s timeout becomes 10 s.
  keepAliveInterval_ = std::min(config_->KeepAlivePeriod, idleTimeout_ / 2);
  streamsMap_->HandleTransportParameters(p);
  frameParser_->SetAckDelayExponent(p.AckDelayExponent);
  (void)connFlowController_->UpdateSendWindow(p.InitialMaxData);
  rttStats_->SetMaxAckDelay(p.MaxAckDelay);
  if (utils::Error err = connIDGenerator_->SetMaxActiveConnIDs(p.ActiveConnectionIDLimit)) closeLocal(err);
  if (p.StatelessResetToken) connIDManager_->SetStatelessResetToken(*p.StatelessResetToken);
  if (p.PreferredAddress) {
    if (utils::Error err = connIDManager_->AddFromPreferredAddress(p.PreferredAddress->ConnectionID,
                                                                   p.PreferredAddress->StatelessResetToken)) {
      closeLocal(err);
    }
  }
  // A peer value of zero or one at or above the buffer size falls back to MaxPacketBufferSize;
  // only a smaller non-zero limit lowers the MTU search ceiling.
  const protocol::ByteCount maxPayload = p.MaxUDPPayloadSize > 0 && p.MaxUDPPayloadSize < protocol::MaxPacketBufferSize
                                             ? p.MaxUDPPayloadSize
                                             : protocol::MaxPacketBufferSize;
  mtuDiscoverer_ = newMTUDiscoverer(rttStats_.get(), static_cast<protocol::ByteCount>(config_->InitialPacketSize),
                                    maxPayload, qlogger_);
  maybeEnableMultipath();
}

utils::Error Conn::handleHandshakeComplete(monotime::Time now) {
  // The destructor sets the latch on every return path, errors included, so nobody waiting for
  // completion hangs after a failure.
  struct latchOnExit {
    utils::Latch& l;
    ~latchOnExit() { l.Set(); }
  } onExit{handshakeCompleteChan_};

  dropUndecryptablePackets();
  connIDManager_->SetHandshakeComplete();
  // The generator gets a deadline three probe timeouts ahead; with a timeout of 100 ms that is 300
  // ms from now.
  connIDGenerator_->SetHandshakeComplete(now + 3 * pto(false));
  qlogwriter::Record(qlogger_, [&] {
    qlog::ALPNInformation ev;
    ev.ChosenALPN = cryptoStreamHandler_->ConnectionState().ConnectionState.NegotiatedProtocol;
    return ev;
  });

  if (perspective_ == protocol::PerspectiveClient) {
    applyTransportParameters();
    maybeStartAutoPaths();
    return {};
  }

  // For the server completion is also confirmation, so the old levels go before the ticket, token
  // and HANDSHAKE_DONE are queued.
  if (utils::Error err = handleHandshakeConfirmed(now)) return err;
  utils::Result<std::vector<uint8_t>> ticket = cryptoStreamHandler_->GetSessionTicket();
  if (!ticket) return ticket.error();
  if (!ticket->empty()) {
    if (utils::Error err = oneRTTStream_->Write(*ticket)) return err;
    // A ticket may exceed one frame, so it is cut up: with a limit of 1000 bytes, 2500 bytes need
    // at least three frames. The null check below keeps the loop from spinning when no frame comes
    // out.
    while (oneRTTStream_->HasData()) {
      std::shared_ptr<wire::CryptoFrame> f = oneRTTStream_->PopCryptoFrame(protocol::MaxPostHandshakeCryptoFrameSize);
      if (!f) break;
      queueControlFrame(std::move(f));
    }
  }
  if (tokenGenerator_) {
    utils::Result<std::vector<uint8_t>> token = tokenGenerator_->NewToken(conn_->RemoteAddr(), rttStats_->SmoothedRTT());
    if (!token) return token.error();
    queueControlFrame(std::make_shared<wire::NewTokenFrame>(std::move(*token)));
  }
  queueControlFrame(std::make_shared<wire::HandshakeDoneFrame>());
  return {};
}

utils::Error Conn::handleHandshakeConfirmed(monotime::Time now) {
  if (utils::Error err = dropEncryptionLevel(protocol::EncryptionInitial, now)) return err;
  if (utils::Error err = dropEncryptionLevel(protocol::EncryptionHandshake, now)) return err;
  // Set only after both drops succeed; an error above leaves the connection unconfirmed.
  handshakeConfirmed_ = true;
  cryptoStreamHandler_->SetHandshakeConfirmed();
  // mtuDiscoverer_ exists only once applyTransportParameters has run, and probing needs the
  // don't-fragment capability of the socket.
  if (!config_->DisablePathMTUDiscovery && conn_->capabilities().DF && mtuDiscoverer_) mtuDiscoverer_->Start(now);
  maybeStartAutoPaths();
  return {};
}

utils::Error Conn::dropEncryptionLevel(protocol::EncryptionLevel level, monotime::Time now) {
  // The Initial level goes once: on the server at the first Handshake
  // packet, on the client at its first Handshake packet sent; confirmation
  // only makes sure.
  if (level == protocol::EncryptionInitial && droppedInitialKeys_) return {};
  // Both packet handlers forget the level before its crypto stream or stream state is touched, for
  // every level that gets this far.
  sentPacketHandler_->DropPackets(level, now);
  receivedPacketHandler_.DropPackets(level);
  switch (level) {
    case protocol::EncryptionInitial:
      droppedInitialKeys_ = true;
      cryptoStreamHandler_->DiscardInitialKeys();
      return cryptoStreamManager_->Drop(protocol::EncryptionInitial);
    case protocol::Encryption0RTT:
      // Dropping 0-RTT is treated as a rejection: streams, queued frames and connection flow
      // control start over, since what was sent early does not count. There is no crypto stream to
      // drop, because 0-RTT packets carry no CRYPTO frames.
      streamsMap_->ResetFor0RTT();
      framer_->Handle0RTTRejection();
      return connFlowController_->Reset();
    case protocol::EncryptionHandshake:
      return cryptoStreamManager_->Drop(protocol::EncryptionHandshake);
    default:
      return {};
  }
}

}  // namespace quic
