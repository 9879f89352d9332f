/*
 * Runs the TLS side of a QUIC connection for either role, turning what the TLS engine produces
 * into packet keys and connection events. Handshake bytes enter through StartHandshake and
 * HandleMessage, which then drain the engine's queue. Secrets become sealers and openers held
 * here, while outgoing bytes, peer parameters and milestones join a FIFO queue that the connection
 * empties with NextEvent. Session tickets and saved sessions carry a tagged, versioned entry that
 * decides whether 0-RTT can be used on resumption. Dropping keys depends on calls from the
 * connection, since nothing here runs on a timer.
 */
#include "quic/internal/handshake/crypto_setup.h"

#include <algorithm>
#include <cstring>

#include "quic/internal/handshake/aead.h"
#include "quic/internal/handshake/initial_aead.h"
#include "quic/internal/qerr/errors.h"
#include "quic/quicvarint/varint.h"
#include "quic/internal/utils/check.h"
#include "quic/internal/utils/text.h"
#include "quic/qlog/event.h"

namespace quic::handshake {

// Returns views of string literals, so the result stays valid for the whole program. The fallback
// sits after the switch rather than in a default case, which lets compilers warn when a new
// enumerator has no name here.
std::string_view ToString(EventKind k) {
  switch (k) {
    case EventNoEvent: return "EventNoEvent";
    case EventWriteInitialData: return "EventWriteInitialData";
    case EventWriteHandshakeData: return "EventWriteHandshakeData";
    case EventReceivedReadKeys: return "EventReceivedReadKeys";
    case EventDiscard0RTTKeys: return "EventDiscard0RTTKeys";
    case EventReceivedTransportParameters: return "EventReceivedTransportParameters";
    case EventRestoredTransportParameters: return "EventRestoredTransportParameters";
    case EventHandshakeComplete: return "EventHandshakeComplete";
  }
  return "Unknown EventKind";
}

utils::Error wrapError(const utils::Error& err) {
  // Errors that already name their code (TRANSPORT_PARAMETER_ERROR for bad
  // peer parameters, PROTOCOL_VIOLATION) keep it.
  if (err.As<qerr::TransportError>() != nullptr) return err;
  // For example, TLS alert 40 (0x28) becomes crypto error 0x128, with err kept as its cause.
  if (const AlertError* alert = err.As<AlertError>()) return qerr::NewLocalCryptoError(alert->Alert, err);
  return qerr::NewTransportError(qerr::InternalError, err.Text());
}

namespace {

// Pointers handed out by the key getters stay owned by this object. Long-header ones dangle once
// their key is dropped or replaced, so callers should fetch them anew for use rather than keep
// them.
class cryptoSetup final : public CryptoSetup, private quicSessionHandler {
 public:
  cryptoSetup(const protocol::ConnectionID& connID, const wire::TransportParameters& tp,
              std::shared_ptr<const TLSConfig> tlsConf, bool allow0RTT, const utils::RTTStats& rttStats,
              qlogwriter::Recorder* qlogger, std::shared_ptr<utils::Logger> logger, protocol::Perspective perspective,
              protocol::Version version)
      : tlsConf_(std::move(tlsConf)),
        version_(version),
        ourParams_(tp),
        allow0RTT_(allow0RTT),
        rttStats_(&rttStats),
        qlogger_(qlogger),
        logger_(std::move(logger)),
        perspective_(perspective),
        aead_(rttStats, qlogger, logger_, version) {
    // Initial keys derive from the connection ID and version alone, so they exist before any TLS
    // message is exchanged.
    InitialAEAD initial = NewInitialAEAD(connID, perspective, version);
    initialSealer_ = std::move(initial.sealer);
    initialOpener_ = std::move(initial.opener);
    traceKeyUpdated(qlog::KeyTypeClientInitial);
    traceKeyUpdated(qlog::KeyTypeServerInitial);
    // The engine connection keeps a handler pointer to this object, which must therefore stay at a
    // fixed address while conn_ lives.
    conn_ = std::make_unique<gnutlsQUICConn>(perspective == protocol::PerspectiveClient,
                                             quicConfig{tlsConf_, allow0RTT_}, static_cast<quicSessionHandler*>(this));
    // The ClientHello carries the client's transport parameters, so they must be set before Start.
    // A server supplies its own later, when the engine asks through TransportParametersRequired.
    if (perspective == protocol::PerspectiveClient) conn_->SetTransportParameters(ourParams_.Marshal(perspective));
  }

  // Replaces both Initial keys, because they are derived from the destination connection ID.
  // Pointers obtained earlier from GetInitialOpener or GetInitialSealer become invalid.
  void ChangeConnectionID(const protocol::ConnectionID& connID) override {
    InitialAEAD initial = NewInitialAEAD(connID, perspective_, version_);
    initialSealer_ = std::move(initial.sealer);
    initialOpener_ = std::move(initial.opener);
    traceKeyUpdated(qlog::KeyTypeClientInitial);
    traceKeyUpdated(qlog::KeyTypeServerInitial);
  }

  utils::Error Close() override {
    conn_->Close();
    return {};
  }

  handshake::ConnectionState ConnectionState() const override {
    // The acquire load pairs with the release stores in setReadKey and setWriteKey, as this may
    // run on a thread other than the connection's loop.
    return handshake::ConnectionState{conn_->ConnectionState(), used0RTT_.load(std::memory_order_acquire)};
  }

  void DiscardInitialKeys() override {
    // Remembering whether the keys existed makes repeated calls harmless: the log line and the two
    // trace events appear once.
    const bool dropped = initialOpener_ != nullptr;
    initialOpener_.reset();
    initialSealer_.reset();
    if (dropped) {
      PLEXORA_DEBUGF(*logger_, "Dropping Initial keys.");
      traceKeyDiscarded(qlog::KeyTypeClientInitial);
      traceKeyDiscarded(qlog::KeyTypeServerInitial);
    }
  }

  // A missing key has two meanings, told apart by the Initial opener. While that still exists the
  // handshake is young and the packet may be worth keeping; afterwards the key counts as gone for
  // good.
  utils::Result<LongHeaderOpener*> Get0RTTOpener() override {
    if (zeroRTTOpener_ == nullptr) {
      if (initialOpener_ != nullptr) return utils::Failure(ErrKeysNotYetAvailable());
      return utils::Failure(ErrKeysDropped());
    }
    return zeroRTTOpener_.get();
  }

  utils::Result<LongHeaderSealer*> Get0RTTSealer() override {
    // Reports dropped keys even if no 0-RTT key was ever installed, so callers cannot use this
    // error to tell the two cases apart.
    if (zeroRTTSealer_ == nullptr) return utils::Failure(ErrKeysDropped());
    return zeroRTTSealer_.get();
  }

  utils::Result<ShortHeaderOpener*> Get1RTTOpener() override {
    // Asking for the 1-RTT opener is what retires the 0-RTT opener; there is no timer. After
    // completion it is kept for three PTOs so that reordered 0-RTT packets can still be read: with
    // a PTO of 100 ms, a call at 250 ms keeps it and a call at 301 ms drops it. If no completion
    // time has been recorded, it is dropped at once.
    if (zeroRTTOpener_ != nullptr &&
        (handshakeCompleteTime_.IsZero() || monotime::Now() - handshakeCompleteTime_ > 3 * rttStats_->PTO(true))) {
      zeroRTTOpener_.reset();
      PLEXORA_DEBUGF(*logger_, "Dropping 0-RTT keys.");
      traceKeyDiscarded(qlog::KeyTypeClient0RTT);
    }
    if (!has1RTTOpener_) return utils::Failure(ErrKeysNotYetAvailable());
    return static_cast<ShortHeaderOpener*>(&aead_);
  }

  utils::Result<ShortHeaderSealer*> Get1RTTSealer() override {
    // One aead_ object serves both directions and always exists, so this flag, not a null pointer,
    // tells whether the write key has been set.
    if (!has1RTTSealer_) return utils::Failure(ErrKeysNotYetAvailable());
    return static_cast<ShortHeaderSealer*>(&aead_);
  }

  utils::Result<LongHeaderOpener*> GetHandshakeOpener() override {
    if (handshakeOpener_ == nullptr) {
      // Uses the Initial opener as the sign that Handshake keys may still come. Discarding Initial
      // keys before Handshake keys are installed would make this report them as dropped, and the
      // caller would have no reason to wait.
      if (initialOpener_ != nullptr) return utils::Failure(ErrKeysNotYetAvailable());
      return utils::Failure(ErrKeysDropped());
    }
    return handshakeOpener_.get();
  }

  utils::Result<LongHeaderSealer*> GetHandshakeSealer() override {
    if (handshakeSealer_ == nullptr) {
      if (initialSealer_ != nullptr) return utils::Failure(ErrKeysNotYetAvailable());
      return utils::Failure(ErrKeysDropped());
    }
    return handshakeSealer_.get();
  }

  utils::Result<LongHeaderOpener*> GetInitialOpener() override {
    if (initialOpener_ == nullptr) return utils::Failure(ErrKeysDropped());
    return initialOpener_.get();
  }

  utils::Result<LongHeaderSealer*> GetInitialSealer() override {
    if (initialSealer_ == nullptr) return utils::Failure(ErrKeysDropped());
    return initialSealer_.get();
  }

  utils::Result<std::vector<uint8_t>> GetSessionTicket() override;
  utils::Error HandleMessage(std::span<const uint8_t> data, protocol::EncryptionLevel level) override;

  Event NextEvent() override {
    // A default Event has the kind EventNoEvent, so callers can loop until they see it.
    if (events_.empty()) return Event{};
    Event ev = std::move(events_.front());
    events_.pop_front();
    return ev;
  }

  // Handshake keys go in one step, with the opener standing for the pair. A second call finds no
  // opener and traces nothing, though aead_ is told again.
  void SetHandshakeConfirmed() override {
    aead_.SetHandshakeConfirmed();
    if (handshakeOpener_ != nullptr) {
      handshakeOpener_.reset();
      handshakeSealer_.reset();
      PLEXORA_DEBUGF(*logger_, "Dropping Handshake keys.");
      traceKeyDiscarded(qlog::KeyTypeClientHandshake);
      traceKeyDiscarded(qlog::KeyTypeServerHandshake);
    }
  }

  utils::Error SetLargest1RTTAcked(protocol::PacketNumber pn) override { return aead_.SetLargestAcked(pn); }

  utils::Error StartHandshake(const utils::Context& ctx) override;

 private:
  // quicSessionHandler.
  void ResumeSession(SessionState& s) override;
  // Reached in two ways: as a direct callback from the engine through quicSessionHandler, and from
  // handleEvent when the engine queues the request instead.
  void TransportParametersRequired() override {
    conn_->SetTransportParameters(ourParams_.Marshal(perspective_));
  }

  utils::Error handleEvent(quicEvent& ev);
  utils::Error handleEvents();
  utils::Error handleTransportParameters(std::span<const uint8_t> data);
  bool handleSessionTicket(std::span<const uint8_t> data, bool using0RTT);
  bool handleDataFromSessionState(std::span<const uint8_t> data, bool earlyData);
  utils::Error handleDataFromSessionStateImpl(std::span<const uint8_t> data, bool earlyData, bool& restored);
  std::vector<uint8_t> getDataForSessionTicket() const;
  std::vector<uint8_t> getDataForSessionState(bool earlyData) const;
  void setReadKey(tlsLevel level, uint16_t suiteID, std::span<const uint8_t> secret);
  void setWriteKey(tlsLevel level, uint16_t suiteID, std::span<const uint8_t> secret);
  void queue(Event ev) { events_.push_back(std::move(ev)); }
  void traceKeyUpdated(qlog::KeyType t) const {
    qlogwriter::Record(qlogger_, [&] {
      qlog::KeyUpdated ev;
      ev.Trigger = qlog::KeyUpdateTLS;
      ev.KeyType = t;
      return ev;
    });
  }
  void traceKeyDiscarded(qlog::KeyType t) const {
    qlogwriter::Record(qlogger_, [&] {
      qlog::KeyDiscarded ev;
      ev.KeyType = t;
      return ev;
    });
  }
  // The key type of a secret: read keys are the peer's, write keys ours.
  qlog::KeyType keyType(tlsLevel level, bool isRead) const {
    // A client's write gives true != false, so the key is the client's; a client's read gives true
    // != true, so it is the server's. A server's read gives false != true, again the client's key.
    const bool client = (perspective_ == protocol::PerspectiveClient) != isRead;
    switch (level) {
      case GNUTLS_ENCRYPTION_LEVEL_EARLY: return client ? qlog::KeyTypeClient0RTT : qlog::KeyTypeServer0RTT;
      case GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE:
        return client ? qlog::KeyTypeClientHandshake : qlog::KeyTypeServerHandshake;
      case GNUTLS_ENCRYPTION_LEVEL_APPLICATION: return client ? qlog::KeyTypeClient1RTT : qlog::KeyTypeServer1RTT;
      default: return client ? qlog::KeyTypeClientInitial : qlog::KeyTypeServerInitial;
    }
  }

  std::shared_ptr<const TLSConfig> tlsConf_;
  std::unique_ptr<gnutlsQUICConn> conn_;
  // Events wait here in the order they were produced, until NextEvent moves them out.
  std::deque<Event> events_;
  protocol::Version version_;
  wire::TransportParameters ourParams_;
  // Empty until the peer's parameters have been parsed. A client also writes them into the
  // sessions it saves.
  std::optional<wire::TransportParameters> peerParams_;
  // Client: the server parameters remembered from a saved session. StartHandshake announces them
  // if a 0-RTT sealer was installed too.
  std::optional<wire::TransportParameters> zeroRTTParameters_;
  bool allow0RTT_;
  const utils::RTTStats* rttStats_;
  qlogwriter::Recorder* qlogger_;
  std::shared_ptr<utils::Logger> logger_;
  protocol::Perspective perspective_;
  // Zero until the engine reports the handshake done; then the start of the three-PTO grace period
  // for the 0-RTT opener.
  monotime::Time handshakeCompleteTime_;

  // Set on a server, while the sealer below is set on a client, as 0-RTT data flows from client to
  // server.
  std::unique_ptr<LongHeaderOpener> zeroRTTOpener_;
  std::unique_ptr<LongHeaderSealer> zeroRTTSealer_;
  std::unique_ptr<LongHeaderOpener> initialOpener_;
  std::unique_ptr<LongHeaderSealer> initialSealer_;
  std::unique_ptr<LongHeaderOpener> handshakeOpener_;
  std::unique_ptr<LongHeaderSealer> handshakeSealer_;

  // On a server, true once a 0-RTT read key is installed. On a client, true once 1-RTT write keys
  // arrive while the 0-RTT sealer is still held, meaning no rejection came first.
  std::atomic<bool> used0RTT_{false};
  updatableAEAD aead_;
  bool has1RTTSealer_ = false;
  bool has1RTTOpener_ = false;
};

// Starts the engine and handles whatever it produces at once. On a client that includes the first
// flight, and possibly a resumed session and a 0-RTT write key.
utils::Error cryptoSetup::StartHandshake(const utils::Context& ctx) {
  if (utils::Error err = conn_->Start(ctx)) return wrapError(err);
  if (utils::Error err = handleEvents()) return wrapError(err);
  if (perspective_ == protocol::PerspectiveClient) {
    // Both halves are needed: the sealer to protect 0-RTT packets and the remembered parameters
    // for the server's limits. They come from separate engine steps, so one can be present without
    // the other. The event is queued after those from handleEvents, behind the first flight.
    if (zeroRTTSealer_ != nullptr && zeroRTTParameters_.has_value()) {
      PLEXORA_DEBUGF(*logger_, "Doing 0-RTT.");
      queue(Event{EventRestoredTransportParameters, {}, zeroRTTParameters_});
    } else {
      PLEXORA_DEBUGF(*logger_, "Not doing 0-RTT. Has sealer: %s, has params: %s",
                     utils::FormatBool(zeroRTTSealer_ != nullptr), utils::FormatBool(zeroRTTParameters_.has_value()));
    }
  }
  return {};
}

utils::Error cryptoSetup::HandleMessage(std::span<const uint8_t> data, protocol::EncryptionLevel level) {
  const auto tls = static_cast<tlsLevel>(protocol::ToTLSEncryptionLevel(level));
  // A failure here returns before the engine's queue is drained, so events it produced for this
  // message are not passed on.
  if (utils::Error err = conn_->HandleData(tls, data)) return wrapError(err);
  if (utils::Error err = handleEvents()) return wrapError(err);
  return {};
}

// Drains the engine until it has nothing more to report. The first failing event ends the loop,
// leaving later ones unread; those handled before it keep their effects.
utils::Error cryptoSetup::handleEvents() {
  for (;;) {
    quicEvent ev = conn_->NextEvent();
    if (ev.Kind == quicEventKind::NoEvent) return {};
    if (utils::Error err = handleEvent(ev)) return err;
  }
}

// Turns one engine event into a key change, a queued connection event or a session step. Errors
// are returned unwrapped, because StartHandshake and HandleMessage apply wrapError.
utils::Error cryptoSetup::handleEvent(quicEvent& ev) {
  switch (ev.Kind) {
    case quicEventKind::NoEvent:
      return {};
    case quicEventKind::SetReadSecret:
      setReadKey(ev.Level, ev.Suite, ev.Data);
      // Queued after the key is installed, so a connection that retries buffered packets on this
      // event finds the opener in place.
      queue(Event{EventReceivedReadKeys});
      return {};
    case quicEventKind::SetWriteSecret:
      setWriteKey(ev.Level, ev.Suite, ev.Data);
      return {};
    case quicEventKind::WriteData:
      switch (ev.Level) {
        case GNUTLS_ENCRYPTION_LEVEL_INITIAL:
          queue(Event{EventWriteInitialData, std::move(ev.Data)});
          return {};
        case GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE:
          queue(Event{EventWriteHandshakeData, std::move(ev.Data)});
          return {};
        case GNUTLS_ENCRYPTION_LEVEL_APPLICATION:
          // Post-handshake ticket bytes are written at this level, but GetSessionTicket collects
          // them from the engine itself. They must not reach this loop.
          utils::Fatal("unexpected write");
        default:
          utils::Fatalf("unexpected write encryption level: %s",
                        protocol::ToString(protocol::FromTLSEncryptionLevel(static_cast<int>(ev.Level))));
      }
    case quicEventKind::TransportParameters:
      return handleTransportParameters(ev.Data);
    case quicEventKind::TransportParametersRequired:
      TransportParametersRequired();
      return {};
    case quicEventKind::RejectEarlyData: {
      PLEXORA_DEBUGF(*logger_, "0-RTT was rejected. Dropping 0-RTT keys.");
      // The event tells the connection to discard its 0-RTT packets, so it is sent if there was a
      // key to send them with. Clearing the sealer here also keeps used0RTT_ false when the 1-RTT
      // write key arrives.
      const bool had = zeroRTTSealer_ != nullptr;
      zeroRTTSealer_.reset();
      if (had) queue(Event{EventDiscard0RTTKeys});
      return {};
    }
    case quicEventKind::HandshakeDone:
      handshakeCompleteTime_ = monotime::Now();
      queue(Event{EventHandshakeComplete});
      return {};
    case quicEventKind::ResumeSession:
      if (ev.Session) ResumeSession(*ev.Session);
      return {};
    case quicEventKind::StoreSession: {
      if (perspective_ == protocol::PerspectiveServer) utils::Fatal("received a store-session event on the server");
      std::vector<uint8_t> entry(sessionDataTag.begin(), sessionDataTag.end());
      // The stack's entry is added to the session before it is stored, since ResumeSession will
      // look for it there on a later connection. Without early data the entry is just the 8-byte
      // tag and the revision.
      const std::vector<uint8_t> data = getDataForSessionState(ev.Session->EarlyData);
      entry.insert(entry.end(), data.begin(), data.end());
      ev.Session->Extra.push_back(std::move(entry));
      return conn_->StoreSession(*ev.Session);
    }
  }
  return {};
}

utils::Error cryptoSetup::handleTransportParameters(std::span<const uint8_t> data) {
  wire::TransportParameters tp;
  // Parsed as the other side's parameters, since the set a client may send differs from a
  // server's. Working on a local copy leaves peerParams_ unchanged if parsing fails.
  if (utils::Error err = tp.Unmarshal(data, protocol::Opposite(perspective_))) return err;
  // The copy must be taken before tp is moved into the event below.
  peerParams_ = tp;
  queue(Event{EventReceivedTransportParameters, {}, std::move(tp)});
  return {};
}

// Finds the stack's entry in the session and decides on 0-RTT, answering by changing s in place.
// Entries without the tag belong to others and are passed over, and the first match wins. With no
// match, data stays empty, the revision cannot be read and 0-RTT is refused.
void cryptoSetup::ResumeSession(SessionState& s) {
  std::span<const uint8_t> data;
  for (const std::vector<uint8_t>& entry : s.Extra) {
    if (entry.size() >= sessionDataTag.size() &&
        std::memcmp(entry.data(), sessionDataTag.data(), sessionDataTag.size()) == 0) {
      // A view into s.Extra, valid as long as that entry is neither changed nor removed.
      data = std::span<const uint8_t>(entry).subspan(sessionDataTag.size());
      break;
    }
  }
  const bool allowed = perspective_ == protocol::PerspectiveServer ? handleSessionTicket(data, s.EarlyData)
                                                                   : handleDataFromSessionState(data, s.EarlyData);
  // The answer can take early data away but never grant it to a session that lacked it.
  if (s.EarlyData) s.EarlyData = allowed;
}

// The server's ticket payload: a varint revision followed by our parameters. Revision 5 fits in
// one byte, so after GetSessionTicket adds the tag, the parameters start at byte 9 of the entry.
std::vector<uint8_t> cryptoSetup::getDataForSessionTicket() const {
  std::vector<uint8_t> b;
  quicvarint::Append(b, sessionTicketRevision);
  ourParams_.MarshalForSessionTicket(b);
  return b;
}

// Server side. A payload that cannot be read is logged and answered with false instead of an
// error, so old or foreign tickets do not fail the connection here.
bool cryptoSetup::handleSessionTicket(std::span<const uint8_t> data, bool using0RTT) {
  utils::ByteReader r(data);
  wire::TransportParameters tp;
  utils::Error err;
  uint64_t rev = 0;
  if (!quicvarint::Read(r, rev)) {
    err = utils::NewError("failed to read session ticket revision");
  } else if (rev != sessionTicketRevision) {
    // Raise the revision whenever the payload's layout changes. Tickets issued earlier are then
    // refused for 0-RTT instead of being misread.
    err = utils::Errorf("unknown session ticket revision: %llu", static_cast<unsigned long long>(rev));
  } else if (utils::Error perr = tp.UnmarshalFromSessionTicket(r.Rest())) {
    err = utils::Errorf("unmarshaling transport parameters from session ticket failed: %s", perr.Text().c_str());
  }
  if (err) {
    PLEXORA_DEBUGF(*logger_, "Unmarshalling session ticket failed: %s", err.Text().c_str());
    return false;
  }
  // The payload is parsed before this test, so an unreadable ticket is logged even when early data
  // is not in question.
  if (!using0RTT) return false;
  if (!tp.ValidFor0RTT(ourParams_)) {
    PLEXORA_DEBUGF(*logger_, "Transport parameters changed. Rejecting 0-RTT.");
    return false;
  }
  if (!allow0RTT_) {
    PLEXORA_DEBUGF(*logger_, "0-RTT not allowed. Rejecting 0-RTT.");
    return false;
  }
  return true;
}

// The client's counterpart of getDataForSessionTicket, holding the server's parameters instead of
// our own. They are left out when the session does not allow early data, and the reader relies on
// the same flag to know whether to expect them.
std::vector<uint8_t> cryptoSetup::getDataForSessionState(bool earlyData) const {
  std::vector<uint8_t> b;
  quicvarint::Append(b, clientSessionStateRevision);
  if (earlyData && peerParams_.has_value()) peerParams_->MarshalForSessionTicket(b);
  return b;
}

// Separates failure from refusal: an error means the data could not be used, while success with
// restored false means that no 0-RTT was asked for or allowed.
utils::Error cryptoSetup::handleDataFromSessionStateImpl(std::span<const uint8_t> data, bool earlyData,
                                                         bool& restored) {
  restored = false;
  utils::ByteReader r(data);
  auto rev = quicvarint::Read(r);
  if (!rev) return rev.error();
  if (*rev != clientSessionStateRevision) {
    return utils::Errorf("mismatching version. Got %llu, expected %llu", static_cast<unsigned long long>(*rev),
                         static_cast<unsigned long long>(clientSessionStateRevision));
  }
  // A session saved without early data ends after the revision, so parsing on would look for
  // parameters that were never written.
  if (!earlyData) return {};
  wire::TransportParameters tp;
  if (utils::Error err = tp.UnmarshalFromSessionTicket(r.Rest())) return err;
  // With 0-RTT switched off the parameters are still checked, then discarded. restored stays false
  // and ResumeSession clears the session's early-data flag.
  if (allow0RTT_) {
    zeroRTTParameters_ = std::move(tp);
    restored = true;
  }
  return {};
}

// Folds both outcomes into one answer for ResumeSession. A failure is logged and costs the client
// 0-RTT, but it is not reported as a connection error.
bool cryptoSetup::handleDataFromSessionState(std::span<const uint8_t> data, bool earlyData) {
  bool restored = false;
  if (utils::Error err = handleDataFromSessionStateImpl(data, earlyData, restored)) {
    PLEXORA_DEBUGF(*logger_, "Restoring of transport parameters from session ticket failed: %s", err.Text().c_str());
    return false;
  }
  return restored;
}

// Asks the engine for a ticket and reads it straight from the engine's queue, bypassing
// handleEvents, where a write at the application level is fatal.
utils::Result<std::vector<uint8_t>> cryptoSetup::GetSessionTicket() {
  std::vector<uint8_t> entry(sessionDataTag.begin(), sessionDataTag.end());
  const std::vector<uint8_t> data = getDataForSessionTicket();
  entry.insert(entry.end(), data.begin(), data.end());
  std::vector<std::vector<uint8_t>> extra;
  extra.push_back(std::move(entry));
  if (utils::Error err = conn_->SendSessionTicket(allow0RTT_, std::move(extra))) {
    // Matches the engine's error text, so that wording must stay in step with this check.
    // Otherwise a server without ticket keys would return an error here instead of an empty
    // ticket.
    if (err.Text().find("session ticket keys unavailable") != std::string::npos) return std::vector<uint8_t>();
    return utils::Failure(err);
  }
  std::optional<std::vector<uint8_t>> ticket;
  for (;;) {
    quicEvent ev = conn_->NextEvent();
    if (ev.Kind == quicEventKind::NoEvent) break;
    if (ev.Kind == quicEventKind::WriteData && ev.Level == GNUTLS_ENCRYPTION_LEVEL_APPLICATION) {
      // The first ticket is kept. A further one is logged and dropped, and the loop still runs
      // until the engine's queue is empty, so nothing is left for the next handleEvents call.
      if (!ticket.has_value()) {
        ticket = std::move(ev.Data);
      } else {
        logger_->Errorf("unexpected multiple session tickets");
      }
      continue;
    }
    logger_->Errorf("unexpected event: %d", static_cast<int>(ev.Kind));
  }
  return ticket.value_or(std::vector<uint8_t>());
}

// Installs the key for packets from the peer. Early and Handshake secrets each get a new
// long-header opener, while the application secret goes into the shared aead_. There is no Initial
// case, as those keys come from the connection ID and not from TLS.
void cryptoSetup::setReadKey(tlsLevel level, uint16_t suiteID, std::span<const uint8_t> secret) {
  const cipherSuite& suite = getCipherSuite(suiteID);
  const char* name = CipherSuiteName(suiteID).data();
  switch (level) {
    case GNUTLS_ENCRYPTION_LEVEL_EARLY:
      // 0-RTT data is sent by clients alone, so a client has nothing to read at this level.
      if (perspective_ == protocol::PerspectiveClient) utils::Fatal("Received 0-RTT read key for the client");
      zeroRTTOpener_ = std::make_unique<longHeaderOpener>(createAEAD(suite, secret, version_),
                                                          newHeaderProtector(suite, secret, true, version_));
      used0RTT_.store(true, std::memory_order_release);
      PLEXORA_DEBUGF(*logger_, "Installed 0-RTT Read keys (using %s)", name);
      traceKeyUpdated(keyType(level, true));
      return;
    case GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE:
      handshakeOpener_ = std::make_unique<longHeaderOpener>(createAEAD(suite, secret, version_),
                                                            newHeaderProtector(suite, secret, true, version_));
      PLEXORA_DEBUGF(*logger_, "Installed Handshake Read keys (using %s)", name);
      traceKeyUpdated(keyType(level, true));
      return;
    case GNUTLS_ENCRYPTION_LEVEL_APPLICATION:
      aead_.SetReadKey(suite, secret);
      // Until this is set, Get1RTTOpener reports the key as not yet available, although aead_
      // already exists.
      has1RTTOpener_ = true;
      PLEXORA_DEBUGF(*logger_, "Installed 1-RTT Read keys (using %s)", name);
      traceKeyUpdated(keyType(level, true));
      return;
    default:
      utils::Fatal("unexpected read encryption level");
  }
}

// Mirrors setReadKey for packets we send, with one extra duty: installing the 1-RTT key ends a
// client's use of 0-RTT.
void cryptoSetup::setWriteKey(tlsLevel level, uint16_t suiteID, std::span<const uint8_t> secret) {
  const cipherSuite& suite = getCipherSuite(suiteID);
  const char* name = CipherSuiteName(suiteID).data();
  switch (level) {
    case GNUTLS_ENCRYPTION_LEVEL_EARLY:
      if (perspective_ == protocol::PerspectiveServer) utils::Fatal("Received 0-RTT write key for the server");
      zeroRTTSealer_ = std::make_unique<longHeaderSealer>(createAEAD(suite, secret, version_),
                                                          newHeaderProtector(suite, secret, true, version_));
      PLEXORA_DEBUGF(*logger_, "Installed 0-RTT Write keys (using %s)", name);
      traceKeyUpdated(keyType(level, false));
      return;
    case GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE:
      handshakeSealer_ = std::make_unique<longHeaderSealer>(createAEAD(suite, secret, version_),
                                                            newHeaderProtector(suite, secret, true, version_));
      PLEXORA_DEBUGF(*logger_, "Installed Handshake Write keys (using %s)", name);
      traceKeyUpdated(keyType(level, false));
      return;
    case GNUTLS_ENCRYPTION_LEVEL_APPLICATION:
      aead_.SetWriteKey(suite, secret);
      has1RTTSealer_ = true;
      PLEXORA_DEBUGF(*logger_, "Installed 1-RTT Write keys (using %s)", name);
      traceKeyUpdated(keyType(level, false));
      // A rejection would already have cleared the sealer, so finding it here means 0-RTT counted.
      // The test does not hold on a server, which never installs this sealer.
      if (zeroRTTSealer_ != nullptr) {
        // Once 1-RTT keys exist the client stops sending 0-RTT (RFC 9001
        // section 4.9.3).
        used0RTT_.store(true, std::memory_order_release);
        zeroRTTSealer_.reset();
        PLEXORA_DEBUGF(*logger_, "Dropping 0-RTT keys.");
        traceKeyDiscarded(qlog::KeyTypeClient0RTT);
      }
      return;
    default:
      utils::Fatal("unexpected write encryption level");
  }
}

}  // namespace

std::unique_ptr<CryptoSetup> NewCryptoSetupServer(const protocol::ConnectionID& connID, const utils::NetAddr&,
                                                  const utils::NetAddr&, const wire::TransportParameters& tp,
                                                  std::shared_ptr<const TLSConfig> tlsConf, bool allow0RTT,
                                                  const utils::RTTStats& rttStats, qlogwriter::Recorder* qlogger,
                                                  std::shared_ptr<utils::Logger> logger, protocol::Version version) {
  // On a server, allow0RTT both marks issued tickets as good for early data and gates its
  // acceptance when one comes back.
  return std::make_unique<cryptoSetup>(connID, tp, std::move(tlsConf), allow0RTT, rttStats, qlogger,
                                       std::move(logger), protocol::PerspectiveServer, version);
}

std::unique_ptr<CryptoSetup> NewCryptoSetupClient(const protocol::ConnectionID& connID,
                                                  const wire::TransportParameters& tp,
                                                  std::shared_ptr<const TLSConfig> tlsConf, bool enable0RTT,
                                                  const utils::RTTStats& rttStats, qlogwriter::Recorder* qlogger,
                                                  std::shared_ptr<utils::Logger> logger, protocol::Version version) {
  // On a client, enable0RTT decides whether parameters from a saved session are restored; without
  // it ResumeSession turns early data off.
  return std::make_unique<cryptoSetup>(connID, tp, std::move(tlsConf), enable0RTT, rttStats, qlogger,
                                       std::move(logger), protocol::PerspectiveClient, version);
}

}  // namespace quic::handshake
