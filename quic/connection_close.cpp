// Closing: the requests that end a connection and the decision made when
// its event loop ends.
#include "quic/connection.h"

namespace quic {

// Records the error before notifying, so that whoever wakes on closeChan_ finds it in place. This
// is the orderly way out: handleCloseError may still send a CONNECTION_CLOSE. It does not wait for
// the end; callers that need that wait on ctx_ afterwards.
void Conn::closeLocal(const utils::Error& err) {
  recordCloseError(err, false);
  closeChan_.Notify();
}

// Like closeLocal but with the flag set to true, for an end without a farewell to the peer. It
// returns at once; destroy adds the wait.
void Conn::destroyImpl(const utils::Error& err) {
  recordCloseError(err, true);
  closeChan_.Notify();
}

// Blocks until ctx_ is done, so a call from the event loop itself would wait for its own end.
void Conn::destroy(const utils::Error& err) {
  destroyImpl(err);
  ctx_.Wait();
}

void Conn::closeWithTransportError(qerr::TransportErrorCode code) {
  closeLocal(utils::MakeError<qerr::TransportError>(false, 0, code, ""));
  ctx_.Wait();
}

utils::Error Conn::CloseWithError(qerr::ApplicationErrorCode code, std::string_view reason) {
  closeLocal(utils::MakeError<qerr::ApplicationError>(false, code, std::string(reason)));
  ctx_.Wait();
  return {};
}

// Does not wait on ctx_, unlike the other closing calls, and releases the queued packets on the
// caller's own thread.
void Conn::closeUnstarted(const utils::Error& err) {
  closeLocal(err);
  releaseQueuedPackets(err);
}

// Settles the final error first, then hands it to streams, datagrams and trace, and last decides
// what becomes of the connection IDs. closeErr is also an output: its err may be replaced on
// return.
void Conn::handleCloseError(closeError& closeErr) {
  const utils::Error& recorded = closeErr.err;
  if (closeErr.immediate) {
    if (recorded.Timeout()) {
      logger_->Errorf("Destroying connection: %s", recorded.Text().c_str());
    } else {
      logger_->Errorf("Destroying connection with error: %s", recorded.Text().c_str());
    }
  } else if (recorded) {
    logger_->Errorf("Closing connection with error: %s", recorded.Text().c_str());
  } else {
    logger_->Infof("Closing connection.");
  }

  // A close without an error counts as application error 0 with an empty reason, so streams and
  // peer still get a definite error.
  utils::Error e = recorded ? recorded : utils::MakeError<qerr::ApplicationError>(false, 0, "");
  qlog::ConnectionCloseTrigger trigger;
  bool remote = false;
  std::optional<qerr::TransportErrorCode> transportCode;
  std::optional<qerr::ApplicationErrorCode> applicationCode;
  std::string reason;
  // The empty branch for this case below keeps the error from being turned into an InternalError
  // by the last branch; the trace event is left out too.
  const bool recreating = e.As<errCloseForRecreating>() != nullptr;
  if (utils::Is(e, qerr::ErrIdleTimeout()) || utils::Is(e, qerr::ErrHandshakeTimeout())) {
    trigger = qlog::ConnectionCloseTriggerIdleTimeout;
  } else if (e.As<qerr::StatelessResetError>() != nullptr) {
    trigger = qlog::ConnectionCloseTriggerStatelessReset;
  } else if (e.As<qerr::VersionNegotiationError>() != nullptr) {
    trigger = qlog::ConnectionCloseTriggerVersionMismatch;
  } else if (recreating) {
  } else if (const auto* a = e.As<qerr::ApplicationError>()) {
    applicationCode = a->ErrorCode;
    remote = a->Remote;
    reason = a->ErrorMessage;
  } else if (const auto* t = e.As<qerr::TransportError>()) {
    transportCode = t->ErrorCode;
    remote = t->Remote;
    reason = t->ErrorMessage;
  } else if (!closeErr.immediate) {
    // The peer learns only that something went wrong, with our text.
    reason = e.Text();
    e = utils::MakeError<qerr::TransportError>(false, 0, qerr::InternalError, reason);
    transportCode = qerr::InternalError;
  }

  streamsMap_->CloseWithError(e);
  datagramQueue_->CloseWithError(e);
  // Last of all, on every way out: the CONNECTION_CLOSE below still needs
  // the peer's connection ID.
  struct onExit {
    Conn& c;
    closeError& ce;
    const utils::Error& e;
    bool replace;
    ~onExit() {
      c.connIDManager_->Close();
      if (replace) ce.err = e;
    }
  } exit{*this, closeErr, e, static_cast<bool>(recorded)};

  if (!recreating) {
    qlogwriter::Record(qlogger_, [&] {
      qlog::ConnectionClosed ev;
      ev.Initiator = remote ? qlog::InitiatorRemote : qlog::InitiatorLocal;
      ev.ConnectionError = transportCode;
      ev.ApplicationError = applicationCode;
      ev.Trigger = trigger;
      ev.Reason = reason;
      return ev;
    });
  }

  // Closed-connection handlers live for 3 PTO (RFC 9000 section 10.2).
  const monotime::Duration expiry = 3 * pto(false);
  // The peer closed first, so no CONNECTION_CLOSE is sent and the closed handlers get an empty
  // datagram.
  if (remote) {
    connIDGenerator_->ReplaceWithClosed({}, expiry);
    return;
  }
  // Either the end must be silent, or this client has sent nothing and the peer has no connection
  // to close. The IDs go at once.
  if (closeErr.immediate || (perspective_ == protocol::PerspectiveClient && !sentFirstPacket_)) {
    connIDGenerator_->RemoveAll();
    return;
  }
  // A failed send is only logged; the IDs are handed to the closed handlers all the same.
  connectionCloseResult r = sendConnectionClose(e);
  if (r.err) PLEXORA_DEBUGF(*logger_, "Error sending CONNECTION_CLOSE: %s", r.err.Text().c_str());
  connIDGenerator_->ReplaceWithClosed(r.datagram, expiry);
}

}  // namespace quic
