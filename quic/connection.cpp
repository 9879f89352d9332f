// Construction of a connection and its public accessors.
#include "quic/connection.h"

#include <utility>

#include "quic/internal/flowcontrol/stream_flow_controller.h"
#include "quic/internal/utils/check.h"
#include "quic/internal/utils/text.h"

namespace quic {

// Builds a server or client Conn in stages and answers a few public calls on it. Both factories
// create the Conn with make_shared, then set up the ID manager and generator, the shared state in
// preSetup, the sent-packet handler, the TLS handler and finally the packer and unpacker, which
// hold references to the earlier parts. The order matters, because later stages dereference what
// earlier ones created. Control frames from the ID managers and the streams map meet in
// queueControlFrame, which fills the framer and wakes the sender. Table changes go to the
// transport through callbacks that accept a null runner.
newConnectionFunc newConnection = &newServerConnection;
// Both entry points are plain mutable variables without synchronisation, so replacing one has to
// happen before other threads may be calling it.
newClientConnectionFunc newClientConnection = &newClientConnectionImpl;

namespace {

// What every constructor needs before the Conn exists.
std::string logIDOf(const protocol::ConnectionID& preferred, const protocol::ConnectionID& fallback) {
  // A zero-length ID has no useful text form, so the fallback identifies the connection in that
  // case.
  return preferred.Len() > 0 ? preferred.String() : fallback.String();
}

}  // namespace

// Stores only what needs no shared ownership. weak_from_this and shared_from_this do not work
// until make_shared has returned, so the factories do the rest afterwards. Members are initialised
// in declaration order, so logger_ has to be declared before receivedPacketHandler_, which is
// built from it. A null logger is replaced by the default one.
Conn::Conn(token, utils::Context ctx, utils::CancelFunc ctxCancel, std::shared_ptr<sendConn> conn,
           const protocol::ConnectionID& destConnID, const protocol::ConnectionID& srcConnID,
           std::shared_ptr<const Config> conf, protocol::Perspective perspective,
           std::shared_ptr<utils::Logger> logger, protocol::Version v)
    : handshakeDestConnID_(destConnID),
      srcConnIDLen_(static_cast<int>(srcConnID.Len())),
      perspective_(perspective),
      version_(v),
      config_(std::move(conf)),
      logger_(logger ? std::move(logger) : utils::DefaultLoggerPtr()),
      ctx_(std::move(ctx)),
      ctxCancel_(std::move(ctxCancel)),
      conn_(std::move(conn)),
      receivedPacketHandler_(logger_) {}

// Destroying a std::thread that is still joinable terminates the process, hence the join before
// the members go away.
Conn::~Conn() {
  // run() joins the send-queue thread on every way out; a Conn whose loop
  // never ran has none.
  if (sendQueueThread_.joinable()) sendQueueThread_.join();
  // The Conn owns the object behind closeErr_. The pointer is null when no error was stored, and
  // deleting null does nothing.
  delete closeErr_.load(std::memory_order_acquire);
}

// Reads origDestConnID_ and retrySrcConnID_ from the Conn, so the factories assign both before
// calling this. The limits promised here must agree with what the Conn enforces: the windows are
// the same config values that preSetup and newFlowController give to the flow controllers.
wire::TransportParameters Conn::ourTransportParameters(
    const protocol::ConnectionID& srcConnID, const std::optional<protocol::StatelessResetToken>& token) const {
  const Config& c = *config_;
  wire::TransportParameters p;
  p.InitialMaxStreamDataBidiLocal = static_cast<protocol::ByteCount>(c.InitialStreamReceiveWindow);
  p.InitialMaxStreamDataBidiRemote = static_cast<protocol::ByteCount>(c.InitialStreamReceiveWindow);
  p.InitialMaxStreamDataUni = static_cast<protocol::ByteCount>(c.InitialStreamReceiveWindow);
  p.InitialMaxData = static_cast<protocol::ByteCount>(c.InitialConnectionReceiveWindow);
  p.MaxIdleTimeout = c.MaxIdleTimeout;
  p.MaxBidiStreamNum = c.MaxIncomingStreams;
  p.MaxUniStreamNum = c.MaxIncomingUniStreams;
  p.MaxAckDelay = protocol::MaxAckDelayInclGranularity;
  p.AckDelayExponent = protocol::AckDelayExponent;
  p.MaxUDPPayloadSize = protocol::MaxPacketBufferSize;
  // Matches connIDManager, which holds one active ID and up to MaxActiveConnectionIDs - 1 spares.
  // Its test accepts three spares and refuses the fourth, so the limit advertised is 4. Raising
  // one side alone would make us reject IDs the peer was allowed to send.
  p.ActiveConnectionIDLimit = protocol::MaxActiveConnectionIDs;
  p.InitialSourceConnectionID = srcConnID;
  // RFC 9000 forbids a client to send these three parameters. The token stays empty when the
  // server has no resetter, and the Retry ID when the factory was given none.
  if (perspective_ == protocol::PerspectiveServer) {
    p.StatelessResetToken = token;
    p.OriginalDestinationConnectionID = origDestConnID_;
    p.RetrySourceConnectionID = retrySrcConnID_;
  }
  p.EnableResetStreamAt = c.EnableStreamResetPartialDelivery;
  p.EnableMultipath = c.MultipathController != nullptr;
  p.MaxDatagramFrameSize = c.EnableDatagrams ? wire::MaxDatagramSize : protocol::InvalidByteCount;
  return p;
}

// Creates the parts that both roles share. Call it once, after make_shared, since shared_from_this
// throws when no shared_ptr owns the object. It comes before setUpSentPacketHandler, which needs
// rttStats_, and before finishSetup, which dereferences the streams, the framer and the
// retransmission queue.
void Conn::preSetup() {
  const Config& c = *config_;
  largestRcvdAppData_ = protocol::InvalidPacketNumber;
  initialStream_ = newInitialCryptoStream(perspective_ == protocol::PerspectiveClient);
  handshakeStream_ = newCryptoStream();
  sendQueue_ = newSendQueue(conn_, wakes_, bitSendQueueAvailable);
  retransmissionQueue_ = std::make_unique<retransmissionQueue>();
  frameParser_ = wire::NewFrameParser(c.EnableDatagrams, c.EnableStreamResetPartialDelivery, false);
  // Only with an extension handler does the parser let unknown frame types through; otherwise
  // AllowUnknownFrameTypes is not called.
  if (c.ExtensionFrameHandler) {
    extensionFrameHandler_ = c.ExtensionFrameHandler;
    frameParser_->AllowUnknownFrameTypes();
  }
  // Created before the flow controllers, which share ownership of it.
  rttStats_ = std::make_shared<utils::RTTStats>();
  // The Conn holds the flow controller and the controller holds the callback, so a shared_ptr in
  // the capture would form a cycle and the Conn would never be freed.
  std::weak_ptr<Conn> weak = weak_from_this();
  connFlowController_ = flowcontrol::NewConnectionFlowController(
      static_cast<protocol::ByteCount>(c.InitialConnectionReceiveWindow),
      static_cast<protocol::ByteCount>(c.MaxConnectionReceiveWindow),
      [weak, cfg = config_](protocol::ByteCount increase) {
        // Without an application callback every increase is granted, and the Conn is not locked at
        // all.
        if (!cfg->AllowConnectionWindowIncrease) return true;
        const std::shared_ptr<Conn> self = weak.lock();
        return cfg->AllowConnectionWindowIncrease(self.get(), static_cast<uint64_t>(increase));
      },
      rttStats_, logger_);
  streamsMap_ = std::make_unique<streamsMap>(
      std::weak_ptr<streamSender>(std::static_pointer_cast<streamSender>(shared_from_this())),
      [this](wire::FramePtr f) { queueControlFrame(std::move(f)); },
      [this](protocol::StreamID id) { return newFlowController(id); }, static_cast<uint64_t>(c.MaxIncomingStreams),
      static_cast<uint64_t>(c.MaxIncomingUniStreams), perspective_);
  // The framer gets a bare pointer, so connFlowController_ has to exist by now and must not be
  // replaced while the framer lives.
  framer_ = std::make_unique<framer>(connFlowController_.get());
  receivedPackets_.Init(8);
  creationTime_ = now();
  // No packet has arrived yet, so the time since the last one is counted from creation.
  lastPacketReceivedTime_ = creationTime_;
  datagramQueue_ = std::make_unique<datagramQueue>([this] { scheduleSending(); }, logger_);
  connState_.Version = version_;
}

// The frame is queued before the wake-up, so the send pass it triggers can find it. framer_ is
// null until preSetup, while the ID manager and generator receive this callback earlier; they must
// not queue a frame during their own construction.
void Conn::queueControlFrame(wire::FramePtr f) {
  framer_->QueueControlFrame(std::move(f));
  scheduleSending();
}

// Picks the send window from the peer's limits, which are named from the peer's point of view, so
// local and remote swap. On a client, stream 0 is bidirectional and opened by us, hence remote to
// the peer, and takes peerMaxStreamDataBidiRemote_. Stream 1 was opened by the server and takes
// peerMaxStreamDataBidiLocal_. Stream 2 is unidirectional and takes peerMaxStreamDataUni_. The
// receive window comes from our own config in each case.
std::shared_ptr<flowcontrol::StreamFlowController> Conn::newFlowController(protocol::StreamID id) {
  protocol::ByteCount initialSendWindow = 0;
  if (protocol::StreamTypeOf(id) == protocol::StreamTypeUni) {
    initialSendWindow = peerMaxStreamDataUni_.load(std::memory_order_acquire);
  } else if (protocol::InitiatedBy(id) == perspective_) {
    initialSendWindow = peerMaxStreamDataBidiRemote_.load(std::memory_order_acquire);
  } else {
    initialSendWindow = peerMaxStreamDataBidiLocal_.load(std::memory_order_acquire);
  }
  return flowcontrol::NewStreamFlowController(id, connFlowController_,
                                              static_cast<protocol::ByteCount>(config_->InitialStreamReceiveWindow),
                                              static_cast<protocol::ByteCount>(config_->MaxStreamReceiveWindow),
                                              initialSendWindow, rttStats_, logger_);
}

namespace {

// The transport's table operations for this connection. The callbacks hold
// the connection weakly: the connection owns the ID managers.
connRunnerCallbacks runnerCallbacks(connRunner* runner, const std::weak_ptr<Conn>& weak) {
  connRunnerCallbacks cb;
  cb.AddConnectionID = [runner, weak](const protocol::ConnectionID& id) {
    if (runner == nullptr) return;
    // Once the last owner has let go of the Conn, lock() returns null and no new route to it is
    // added.
    if (std::shared_ptr<Conn> c = weak.lock()) (void)runner->Add(id, c);
  };
  // Removal needs only the ID, so it captures no Conn and still works while the Conn is being
  // destroyed.
  cb.RemoveConnectionID = [runner](const protocol::ConnectionID& id) {
    if (runner != nullptr) runner->Remove(id);
  };
  cb.ReplaceWithClosed = [runner](std::vector<protocol::ConnectionID> ids, std::vector<uint8_t> connClose,
                                  monotime::Duration expiry) {
    if (runner != nullptr) runner->ReplaceWithClosed(std::move(ids), std::move(connClose), expiry);
  };
  return cb;
}

// Registers the Conn as the receiver of resets that end in the given token. Like AddConnectionID,
// it does nothing with a null runner or an expired Conn.
std::function<void(const protocol::StatelessResetToken&)> addResetTokenFunc(connRunner* runner,
                                                                           const std::weak_ptr<Conn>& weak) {
  return [runner, weak](const protocol::StatelessResetToken& t) {
    if (runner == nullptr) return;
    if (std::shared_ptr<Conn> c = weak.lock()) runner->AddResetToken(t, c);
  };
}

// Takes no Conn, so tokens can be unregistered even when the weak pointer has already expired.
std::function<void(const protocol::StatelessResetToken&)> removeResetTokenFunc(connRunner* runner) {
  return [runner](const protocol::StatelessResetToken& t) {
    if (runner != nullptr) runner->RemoveResetToken(t);
  };
}

}  // namespace

std::shared_ptr<wrappedConn> newServerConnection(
    utils::Context ctx, utils::CancelFunc ctxCancel, std::shared_ptr<sendConn> conn, connRunner* runner,
    const protocol::ConnectionID& origDestConnID, const std::optional<protocol::ConnectionID>& retrySrcConnID,
    const protocol::ConnectionID& clientDestConnID, const protocol::ConnectionID& destConnID,
    const protocol::ConnectionID& srcConnID, std::shared_ptr<protocol::ConnectionIDGenerator> connIDGen,
    std::shared_ptr<statelessResetter> resetter, std::shared_ptr<const Config> conf,
    std::shared_ptr<const handshake::TLSConfig> tlsConf, std::shared_ptr<handshake::TokenGenerator> tokenGenerator,
    bool clientAddressValidated, monotime::Duration rtt, std::shared_ptr<qlogwriter::Trace> qlogTrace,
    std::shared_ptr<utils::Logger> logger, protocol::Version v) {
  const protocol::ConnectionID initialClientDestConnID = clientDestConnID;
  // conf, conn and logger are moved from here, so the code below reads them through the Conn's
  // members.
  auto s = std::make_shared<Conn>(Conn::token{}, std::move(ctx), std::move(ctxCancel), std::move(conn), destConnID,
                                  srcConnID, std::move(conf), protocol::PerspectiveServer, std::move(logger), v);
  Conn& c = *s;
  // preSetup does not create this stream, and finishSetup hands its pointer to the crypto stream
  // manager, so each factory creates it itself.
  c.oneRTTStream_ = newCryptoStream();
  c.tokenGenerator_ = std::move(tokenGenerator);
  c.origDestConnID_ = origDestConnID;
  c.retrySrcConnID_ = retrySrcConnID;
  c.runner_ = runner;
  // Has to precede the sent-packet handler and the TLS setup, which copy the qlogger_ pointer as
  // it is at that moment.
  c.attachTrace(std::move(qlogTrace));
  c.logID_ = logIDOf(origDestConnID, destConnID);
  const std::weak_ptr<Conn> weak = s;
  c.setUpConnIDManager(destConnID, runner, weak);
  // The resetter is passed as a copy because it is used again below to derive the token for
  // srcConnID.
  c.connIDGenerator_ = std::make_unique<connIDGenerator>(
      std::move(connIDGen), srcConnID, initialClientDestConnID, resetter, runner, runnerCallbacks(runner, weak),
      [&c](wire::FramePtr f) { c.queueControlFrame(std::move(f)); });
  c.preSetup();
  // rttStats_ exists only after preSetup.
  c.rttStats_->SetInitialRTT(rtt);
  c.setUpSentPacketHandler(0, clientAddressValidated);
  c.setUpMultipathFields();

  std::optional<protocol::StatelessResetToken> token;
  // This token covers the handshake ID, which no NEW_CONNECTION_ID frame announces; it travels in
  // the transport parameters instead.
  if (resetter) token = resetter->GetStatelessResetToken(srcConnID);
  const wire::TransportParameters params = c.ourTransportParameters(srcConnID, token);
  if (c.qlogger_ != nullptr) c.qlogTransportParameters(params, c.perspective_, false);
  c.cryptoStreamHandler_ = handshake::NewCryptoSetupServer(
      clientDestConnID, c.conn_->LocalAddr(), c.conn_->RemoteAddr(), params, std::move(tlsConf), c.config_->Allow0RTT,
      *c.rttStats_, c.qlogger_, c.logger_, v);
  // Comes last because it dereferences the sent-packet handler and the TLS handler.
  c.finishSetup(srcConnID);
  return std::make_shared<wrappedConn>(std::move(s));
}

// Differs from the server path in that it sends no reset token, starts at a packet number chosen
// by the caller, treats the peer's address as not yet validated and may begin with a stored
// address token and RTT.
std::shared_ptr<wrappedConn> newClientConnectionImpl(
    const utils::Context& /*ctx: contexts carry no values here*/, std::shared_ptr<sendConn> conn, connRunner* runner,
    const protocol::ConnectionID& destConnID, const protocol::ConnectionID& srcConnID,
    std::shared_ptr<protocol::ConnectionIDGenerator> connIDGen, std::shared_ptr<statelessResetter> resetter,
    std::shared_ptr<const Config> conf, std::shared_ptr<const handshake::TLSConfig> tlsConf,
    protocol::PacketNumber initialPacketNumber, bool enable0RTT, bool hasNegotiatedVersion,
    std::shared_ptr<qlogwriter::Trace> qlogTrace, std::shared_ptr<utils::Logger> logger, protocol::Version v) {
  // The connection's own context: cancelled when run() returns, never by
  // the dialer's context.
  utils::CancelContext cc = utils::WithCancel(utils::Context::Background());
  auto s = std::make_shared<Conn>(Conn::token{}, std::move(cc.Ctx), std::move(cc.Cancel), std::move(conn), destConnID,
                                  srcConnID, std::move(conf), protocol::PerspectiveClient, std::move(logger), v);
  Conn& c = *s;
  c.oneRTTStream_ = newCryptoStream();
  c.origDestConnID_ = destConnID;
  c.versionNegotiated_ = hasNegotiatedVersion;
  c.runner_ = runner;
  c.attachTrace(std::move(qlogTrace));
  if (c.qlogger_ != nullptr) {
    c.qlogger_->RecordEvent(
        std::make_unique<qlog::StartedConnection>(Conn::startedConnectionEvent(c.conn_->LocalAddr(),
                                                                                c.conn_->RemoteAddr())));
  }
  c.logID_ = destConnID.String();
  const std::weak_ptr<Conn> weak = s;
  c.setUpConnIDManager(destConnID, runner, weak);
  // The empty optional stands where the server passes the client's first destination ID, which a
  // client does not have. The resetter can be moved, as nothing below needs it.
  c.connIDGenerator_ = std::make_unique<connIDGenerator>(
      std::move(connIDGen), srcConnID, std::nullopt, std::move(resetter), runner, runnerCallbacks(runner, weak),
      [&c](wire::FramePtr f) { c.queueControlFrame(std::move(f)); });
  c.preSetup();
  c.setUpSentPacketHandler(initialPacketNumber, false);
  c.setUpMultipathFields();

  const wire::TransportParameters params = c.ourTransportParameters(srcConnID, std::nullopt);
  if (c.qlogger_ != nullptr) c.qlogTransportParameters(params, c.perspective_, false);
  // Tokens are filed under the TLS server name, or under the remote address when there is no TLS
  // config or its name is empty.
  c.tokenStoreKey_ = tlsConf && !tlsConf->ServerName.empty() ? tlsConf->ServerName : c.conn_->RemoteAddr().String();
  c.cryptoStreamHandler_ =
      handshake::NewCryptoSetupClient(destConnID, params, tlsConf, enable0RTT, *c.rttStats_, c.qlogger_, c.logger_, v);
  c.finishSetup(srcConnID);
  // Runs after finishSetup because the token goes into packer_. The RTT stored with the token
  // becomes the initial estimate.
  if (c.config_->TokenStore) {
    if (std::optional<ClientToken> t = c.config_->TokenStore->Pop(c.tokenStoreKey_)) {
      c.packer_->SetToken(t->data);
      c.rttStats_->SetInitialRTT(t->rtt);
    }
  }
  return std::make_shared<wrappedConn>(std::move(s));
}

// Without a trace qlogger_ is left unset, which is why its users test it for null. With one,
// qlogger_ is a bare alias of the producer that qloggerOwner_ keeps alive.
void Conn::attachTrace(std::shared_ptr<qlogwriter::Trace> trace) {
  qlogTrace_ = std::move(trace);
  if (!qlogTrace_) return;
  qloggerOwner_ = qlogTrace_->AddProducer();
  qlogger_ = qloggerOwner_.get();
}

// destConnID becomes the active ID with sequence number 0. The frame callback may capture this
// directly because the Conn owns the manager.
void Conn::setUpConnIDManager(const protocol::ConnectionID& destConnID, connRunner* runner,
                              const std::weak_ptr<Conn>& self) {
  connIDManager_ = std::make_unique<connIDManager>(destConnID, addResetTokenFunc(runner, self),
                                                   removeResetTokenFunc(runner),
                                                   [this](wire::FramePtr f) { queueControlFrame(std::move(f)); });
}

// Needs rttStats_ from preSetup and qlogger_ from attachTrace. The callback lets the sent-packet
// handler tell the receiving side which packet numbers to ignore from then on.
void Conn::setUpSentPacketHandler(protocol::PacketNumber initialPacketNumber, bool peerAddressValidated) {
  sentPacketHandler_ = ackhandler::NewSentPacketHandler(
      initialPacketNumber, protocol::InitialPacketSize, rttStats_.get(), &connStats_, peerAddressValidated,
      conn_->capabilities().ECN, [this](protocol::PacketNumber pn) { receivedPacketHandler_.IgnorePacketsBelow(pn); },
      perspective_, qlogger_, logger_);
  currentMTUEstimate_.store(static_cast<uint32_t>(protocol::InitialPacketSize - 37), std::memory_order_relaxed);
}

// Without a controller the remaining multipath fields stay unset and autoPaths_ stays null, so
// code using them has to allow for that. The reinjection manager likewise exists only when a
// policy is configured.
void Conn::setUpMultipathFields() {
  multipathController_ = config_->MultipathController;
  if (!multipathController_) return;
  pathInfoProvider_ = FindCapability<multipathPathInfoProvider>(multipathController_.get());
  pathLister_ = FindCapability<multipathPathLister>(multipathController_.get());
  multipathDuplicationPolicy_ = config_->MultipathDuplicationPolicy;
  if (config_->MultipathReinjectionPolicy) {
    multipathReinjectionManager_ = NewMultipathReinjectionManager(config_->MultipathReinjectionPolicy);
  }
  autoPaths_ = std::make_unique<autoPaths>(*config_, autoPathsConn_);
}

// Wires up the packer, unpacker and crypto stream manager from references and bare pointers to
// parts the Conn owns. Those parts must all exist by now, and replacing one later would leave the
// packer pointing at a destroyed object. The ID is fetched through a callback, so a switch made by
// connIDManager_ reaches the next packet.
void Conn::finishSetup(const protocol::ConnectionID& srcConnID) {
  packer_ = newPacketPacker(
      srcConnID, [this] { return connIDManager_->Get(); }, *initialStream_, *handshakeStream_, *sentPacketHandler_,
      *retransmissionQueue_, *cryptoStreamHandler_, *framer_, receivedPacketHandler_, datagramQueue_.get(),
      perspective_);
  // Short headers do not carry the length of the destination ID, so the unpacker has to be told
  // how long ours are.
  unpacker_ = newPacketUnpacker(*cryptoStreamHandler_, srcConnIDLen_);
  cryptoStreamManager_ =
      std::make_unique<cryptoStreamManager>(initialStream_.get(), handshakeStream_.get(), oneRTTStream_.get());
}

utils::Result<std::shared_ptr<Stream>> Conn::AcceptStream(const utils::Context& ctx) {
  return streamsMap_->AcceptStream(ctx);
}

utils::Result<std::shared_ptr<Stream>> Conn::OpenStreamSync(const utils::Context& ctx) {
  return streamsMap_->OpenStreamSync(ctx);
}

// Returns a copy taken under the lock. The TLS state and the GSO flag are fetched before locking,
// so connStateMutex_ is not held during calls into other objects. Fields not refreshed here keep
// their earlier values, such as Version from preSetup.
quic::ConnectionState Conn::ConnectionState() {
  const handshake::ConnectionState cs = cryptoStreamHandler_->ConnectionState();
  const bool gso = conn_->capabilities().GSO;
  std::lock_guard<std::mutex> lock(connStateMutex_);
  connState_.TLS = cs.ConnectionState;
  connState_.Used0RTT = cs.Used0RTT;
  connState_.GSO = gso;
  return connState_;
}

}  // namespace quic
