/*
 * Admits new QUIC connections for a server. Datagrams offered through handlePacket are queued, and
 * a single run-loop thread classifies each one by its header and turns it into a connection, a
 * queued reply, a held 0-RTT packet or a recorded drop. An admitted Initial starts two detached
 * threads: one runs the connection, the other waits until it is ready and puts it in the queue
 * that accept drains. Closing follows the same path in order: the run loop ends first, then the
 * admission threads, and only then are waiting accept calls told to stop.
 */
#include "quic/server.h"

#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <string>

#include "quic/internal/utils/text.h"
#include "quic/internal/utils/wait.h"
#include "quic/qlog/event.h"
#include "quic/udp_conn.h"

namespace quic {

namespace {

class serverClosedError final : public utils::ErrorBase {
 public:
  std::string Text() const override { return "quic: server closed"; }
  std::vector<utils::Error> Unwrap() const override { return {utils::ErrNetClosed()}; }
};

// Cancels `first` with the cause of `second` once `second` is cancelled, so
// that cancelling the connection's context reaches the context that
// ConnContext was given. The subscription lives in its own callback until
// that runs; a connection's context is always cancelled when it ends.
void propagateCancel(const utils::Context& second, utils::CancelFunc first) {
  // The callback has to capture the slot for its own subscription before Subscribe has returned
  // one, so the slot is shared and filled afterwards.
  auto holder = std::make_shared<utils::Latch::Subscription>();
  utils::Latch::Subscription sub = second.Done().Subscribe([second, first, holder]() mutable {
    first(second.Cause());
    holder.reset();
  });
  *holder = std::move(sub);
}

}  // namespace

// "host:port" split at its last colon; brackets around the host removed.
utils::Result<utils::NetAddr> resolveUDPAddr(std::string_view text) {
  if (auto a = utils::NetAddr::ParseUDP(text)) return *a;
  // Searching from the end keeps the colons of an IPv6 host out of the port: "[::1]:443" splits
  // into "[::1]" and "443".
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return utils::Failure(utils::Errorf("address %.*s: missing port in address",
                                                                           static_cast<int>(text.size()), text.data()));
  std::string host(text.substr(0, colon));
  const std::string_view portText = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first character that is not a digit, so "443x" is caught by the end
  // check, while "70000" does not fit in uint16_t and is caught by ec. Port 0 passes.
  if (ec != std::errc() || end != portText.data() + portText.size() || portText.empty()) {
    return utils::Failure(utils::Errorf("address %.*s: invalid port", static_cast<int>(text.size()), text.data()));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return utils::Failure(utils::Errorf("lookup %s: %s", host.c_str(), gai_strerror(rc)));
  }
  // Frees the list on every return below. pick points into that list, so it must not be used after
  // this function returns.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(res, &freeaddrinfo);
  // IPv4 first, as a plain "udp" resolution prefers it.
  const addrinfo* pick = nullptr;
  // The first IPv4 entry ends the search, and the first IPv6 entry is kept only as a fallback:
  // v6a, v6b, v4 yields v4, while v6a, v6b yields v6a.
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
    if (pick == nullptr && ai->ai_family == AF_INET6) pick = ai;
  }
  if (pick == nullptr) return utils::Failure(utils::Errorf("lookup %s: no such host", host.c_str()));
  auto a = utils::NetAddr::FromSockaddr(pick->ai_addr, pick->ai_addrlen);
  if (!a) return utils::Failure(a.error());
  // The lookup was made without a service, so its result carries no useful port; the one parsed
  // from the text is joined to the address here.
  return utils::NetAddr::UDP(a->IP(), port);
}

// The error is built on the first call, with thread-safe initialisation, and later calls return
// the same object.
const utils::Error& errServerClosed() {
  static const utils::Error e = utils::MakeError<serverClosedError>();
  return e;
}

// ---- Construction and the run loop.

baseServer::baseServer(serverOptions o)
    : tr_(o.tr),
      disableVersionNegotiation_(o.disableVersionNegotiation),
      acceptEarlyConns_(o.acceptEarlyConns),
      tlsConf_(std::move(o.tlsConf)),
      config_(std::move(o.config)),
      conn_(std::move(o.conn)),
      tokenGenerator_(std::make_shared<handshake::TokenGenerator>(o.tokenGeneratorKey)),
      maxTokenAge_(o.maxTokenAge),
      connIDGenerator_(std::move(o.connIDGenerator)),
      statelessResetter_(std::move(o.statelessResetter)),
      onClose_(std::move(o.onClose)),
      connContext_(std::move(o.connContext)),
      newConn_(std::move(o.newConn)),
      verifySourceAddress_(std::move(o.verifySourceAddress)),
      qloggerOwner_(std::move(o.tracer)),
      qlogger_(qloggerOwner_.get()),
      logger_(o.logger ? std::move(o.logger) : utils::DefaultLogger().WithPrefix("server")),
      wallClock_(o.wallClock ? std::move(o.wallClock) : [] { return std::chrono::system_clock::now(); }),
      zeroRTTQueues_(qlogger_, logger_) {}

// The joins must come after close: the run loop leaves only once errorChan_ is set, and the reply
// thread is told to stop by the run loop as it ends. If the server was closed before, close
// returns early and only the joins remain.
baseServer::~baseServer() {
  close(errServerClosed(), true);
  if (runThread_.joinable()) runThread_.join();
  if (replyThread_.joinable()) replyThread_.join();
}

std::shared_ptr<baseServer> newServer(serverOptions opts) {
  auto s = std::make_shared<baseServer>(std::move(opts));
  s->start();
  return s;
}

// Must run before the server is closed or destroyed, because close waits for running_, which only
// run sets. The threads capture a plain this, so they are started here on a fully built object and
// not in the constructor.
void baseServer::start() {
  runThread_ = std::thread([this] { run(); });
  replyThread_ = std::thread([this] { runSendQueue(); });
  const utils::NetAddr local = conn_->LocalAddr();
  PLEXORA_DEBUGF(*logger_, "Listening for %s connections on %s", std::string(local.Network()).c_str(),
                 local.String().c_str());
}

// The outer loop sleeps and the inner one drains, since one wake-up can stand for many datagrams.
// errorChan_ is checked again before each datagram, so a long backlog does not hold up closing.
void baseServer::run() {
  while (!errorChan_.IsSet()) {
    (void)loopWakes_.Wait({}, bitReceived | bitClosed);
    while (!errorChan_.IsSet()) {
      std::optional<receivedPacket> p = receivedPackets_.TryPop();
      if (!p) break;
      // A datagram that was not kept goes out of scope here, which
      // releases its buffer.
      (void)handlePacketImpl(*p);
    }
  }
  // running_ is set only after the queues are emptied. Once close gets past its wait, no datagram
  // is being handled any more and no further admission thread can be started.
  receivedPackets_.Clear();
  zeroRTTQueues_.clear();
  running_.Set();
  replyWakes_.Notify(bitStopReplies);
}

void baseServer::handlePacket(receivedPacket p) {
  // An atomic is read here instead of closeErr_, because close holds closeMx_ while it waits for
  // the run loop and this path must not block on that.
  if (closed_.load(std::memory_order_acquire)) return;
  if (receivedPackets_.TryPush(p)) return;
  PLEXORA_DEBUGF(*logger_, "Dropping packet from %s (%zu bytes). Server receive queue full.",
                 p.remoteAddr.String().c_str(), p.Size());
  recordDropped(qlogger_, {}, protocol::InvalidPacketNumber, {}, static_cast<int64_t>(p.Size()),
                qlog::PacketDropDOSPrevention);
}

// An empty packet type or version stands for a field that the caller does not report.
void baseServer::recordDropped(qlogwriter::Recorder* r, qlog::PacketType packetType, protocol::PacketNumber pn,
                               protocol::Version v, int64_t length, qlog::PacketDropReason trigger) const {
  qlogwriter::Record(r, [&] {
    qlog::PacketDropped ev;
    ev.Header.PacketType = packetType;
    ev.Header.PacketNumber = pn;
    ev.Header.Version = v;
    ev.Raw.Length = length;
    ev.Trigger = trigger;
    return ev;
  });
}

// The checks run from what holds for any version to what depends on one: the remaining header is
// parsed only after its version is known to be supported. On false, p still holds the datagram.
bool baseServer::handlePacketImpl(receivedPacket& p) {
  // Expired 0-RTT queues go once this datagram has been handled, so that a
  // late 0-RTT packet is first appended and then removed with its queue.
  struct cleanupAfter {
    zeroRTTQueues& q;
    monotime::Time at;
    ~cleanupAfter() {
      if (!at.IsZero()) q.cleanup(at);
    }
  } cleanup{zeroRTTQueues_, {}};
  const monotime::Time next = zeroRTTQueues_.nextCleanup();
  // Expiry is measured against the arrival time of the current datagram, without a timer. The time
  // is copied into the guard because p may have been moved away when its destructor runs; a zero
  // time means there is nothing to clean up.
  if (!next.IsZero() && next.Before(p.rcvTime)) cleanup.at = p.rcvTime;

  // This is a view into p, so it must not be used once p has been moved; the branches below that
  // hand p on return straight away.
  const std::span<const uint8_t> data = p.data;
  const auto length = static_cast<int64_t>(data.size());
  if (wire::IsVersionNegotiationPacket(data)) {
    PLEXORA_DEBUGF(*logger_, "Dropping Version Negotiation packet.");
    recordDropped(qlogger_, qlog::PacketTypeVersionNegotiation, protocol::InvalidPacketNumber, {}, length,
                  qlog::PacketDropUnexpectedPacket);
    return false;
  }
  if (data.empty() || !wire::IsLongHeaderPacket(data[0])) {
    // The Transport routes short headers to connections or resets only.
    utils::Fatalf("misrouted packet: %s", utils::HexBytes(data).c_str());
  }
  auto version = wire::ParseVersion(data);
  if (!version) {
    PLEXORA_DEBUGF(*logger_, "Dropping a packet with an unknown version");
    recordDropped(qlogger_, {}, protocol::InvalidPacketNumber, {}, length, qlog::PacketDropUnexpectedPacket);
    return false;
  }
  const protocol::Version v = *version;
  if (!protocol::IsSupportedVersion(config_->Versions, v)) {
    if (disableVersionNegotiation_) {
      recordDropped(qlogger_, {}, protocol::InvalidPacketNumber, v, length, qlog::PacketDropUnexpectedVersion);
      return false;
    }
    // Undersized datagrams draw no reply, which limits what is sent to an address that has not
    // been verified.
    if (length >= protocol::MinUnknownVersionPacketSize) {
      // A full queue drops the request (and the datagram) silently.
      return versionNegotiationQueue_.TryPush(p);
    }
    PLEXORA_DEBUGF(*logger_, "Dropping a packet with an unsupported version number %u that is too small (%zu bytes)",
                   static_cast<uint32_t>(v), data.size());
    recordDropped(qlogger_, {}, protocol::InvalidPacketNumber, v, length, qlog::PacketDropUnexpectedPacket);
    return false;
  }
  if (wire::Is0RTTPacket(data)) {
    if (acceptEarlyConns_) return handle0RTTPacket(p);
    recordDropped(qlogger_, qlog::PacketType0RTT, protocol::InvalidPacketNumber, {}, length,
                  qlog::PacketDropUnexpectedPacket);
    return false;
  }
  wire::ParsePacketResult parsed = wire::ParsePacket(data);
  if (parsed.err) {
    recordDropped(qlogger_, {}, protocol::InvalidPacketNumber, {}, length, qlog::PacketDropHeaderParseError);
    PLEXORA_DEBUGF(*logger_, "Error parsing packet: %s", parsed.err.Text().c_str());
    return false;
  }
  const wire::Header& hdr = parsed.hdr;
  // The size compared is that of the whole datagram, so padding and further packets behind the
  // Initial count towards the minimum.
  if (hdr.Type == protocol::PacketTypeInitial && length < protocol::MinInitialPacketSize) {
    PLEXORA_DEBUGF(*logger_, "Dropping a packet that is too small to be a valid Initial (%zu bytes)", data.size());
    recordDropped(qlogger_, qlog::PacketTypeInitial, protocol::InvalidPacketNumber, v, length,
                  qlog::PacketDropUnexpectedPacket);
    return false;
  }
  if (hdr.Type == protocol::PacketTypeInitial) {
    PLEXORA_DEBUGF(*logger_, "<- Received Initial packet.");
    // The datagram is gone after this call even if it fails, so the result is true in both cases
    // and an error is only logged.
    if (utils::Error err = handleInitialImpl(std::move(p), hdr)) {
      logger_->Errorf("Error occurred handling initial packet: %s", err.Text().c_str());
    }
    return true;
  }
  PLEXORA_DEBUGF(*logger_, "Dropping long header packet of type %s (%zu bytes)", protocol::ToString(hdr.Type).c_str(),
                 data.size());
  // Initial and 0-RTT packets have been dealt with above, which leaves Handshake and Retry as the
  // long header types that get here.
  qlog::PacketType pt = qlog::PacketTypeHandshake;
  if (hdr.Type == protocol::PacketTypeRetry) pt = qlog::PacketTypeRetry;
  recordDropped(qlogger_, pt, protocol::InvalidPacketNumber, v, length, qlog::PacketDropUnexpectedPacket);
  return false;
}

// Hands the packet to a registered connection or holds it under its destination connection ID.
// handleInitialImpl later delivers or drops the held packets by that same ID, when the matching
// Initial arrives.
bool baseServer::handle0RTTPacket(receivedPacket& p) {
  auto connID = wire::ParseConnectionID(p.data, 0);
  if (!connID) {
    auto v = wire::ParseVersion(p.data);
    recordDropped(qlogger_, qlog::PacketType0RTT, protocol::InvalidPacketNumber, v ? *v : protocol::Version{},
                  static_cast<int64_t>(p.Size()), qlog::PacketDropHeaderParseError);
    return false;
  }
  // The connection may have been registered after the Transport looked.
  if (std::shared_ptr<packetHandler> h = tr_->Get(*connID)) {
    h->handlePacket(std::move(p));
    return true;
  }
  auto v = wire::ParseVersion(p.data);
  return zeroRTTQueues_.enqueue(*connID, p, v ? *v : protocol::Version{});
}

// ---- Initials.

bool baseServer::validateToken(const handshake::Token& token, const utils::NetAddr& addr) const {
  if (!token.ValidateRemoteAddr(addr)) return false;
  const auto age = wallClock_() - token.SentTime;
  if (!token.IsRetryToken) return age <= maxTokenAge_;
  return age <= 2 * config_->HandshakeIdleTimeout;
}

void baseServer::refuse(receivedPacket p, const wire::Header& hdr) {
  rejectedPacket rp{std::move(p), hdr};
  (void)connectionRefusedQueue_.TryPush(rp);  // a full queue drops the reply
}

// Works in stages: route to an existing connection, judge the token, perhaps ask for a Retry,
// consult the callbacks, then build, register and start the connection. An error is returned only
// for a too short connection ID or a failed ID generation; a client that is turned away with a
// queued reply yields an empty error.
utils::Error baseServer::handleInitialImpl(receivedPacket p, const wire::Header& hdr) {
  // The minimum applies only without a token, because a client that answers a Retry uses the
  // connection ID the server chose, which may be shorter.
  if (hdr.Token.empty() && hdr.DestConnectionID.Len() < static_cast<size_t>(protocol::MinConnectionIDLenInitial)) {
    recordDropped(qlogger_, qlog::PacketTypeInitial, protocol::InvalidPacketNumber, hdr.Version,
                  static_cast<int64_t>(p.Size()), qlog::PacketDropUnexpectedPacket);
    return utils::NewError("too short connection ID");
  }
  // A second Initial of a client whose connection exists goes to it.
  if (std::shared_ptr<packetHandler> h = tr_->Get(hdr.DestConnectionID)) {
    h->handlePacket(std::move(p));
    return {};
  }

  std::optional<handshake::Token> token;
  if (!hdr.Token.empty()) {
    auto decoded = tokenGenerator_->DecodeToken(hdr.Token);
    // A token that cannot be decoded is treated as absent, so the client is still subject to the
    // source address check below.
    if (decoded && *decoded) token = std::move(**decoded);
  }
  bool clientAddrValidated = false;
  protocol::ConnectionID origDestConnID = hdr.DestConnectionID;
  std::optional<protocol::ConnectionID> retrySrcConnID;
  monotime::Duration rtt{0};
  if (token) {
    const bool valid = validateToken(*token, p.remoteAddr);
    if (token->IsRetryToken) {
      // Only a bad Retry token is answered with an error. Any other token that fails validation
      // just leaves the address unvalidated, and the handshake may go on.
      if (!valid) {
        rejectedPacket rp{std::move(p), hdr};
        (void)invalidTokenQueue_.TryPush(rp);
        return {};
      }
      // After a Retry the client no longer addresses the ID it first picked, so both IDs come from
      // the token. If it first sent to A and the Retry came from B, this Initial is addressed to
      // B, origDestConnID becomes A and retrySrcConnID becomes B.
      origDestConnID = token->OriginalDestConnectionID;
      retrySrcConnID = token->RetrySrcConnectionID;
      clientAddrValidated = true;
    } else if (valid) {
      clientAddrValidated = true;
      rtt = token->RTT;
    }
  }
  if (!clientAddrValidated && verifySourceAddress_ && verifySourceAddress_(p.remoteAddr)) {
    // The client switches to another destination ID after a Retry, so 0-RTT packets held under the
    // present one would not be claimed.
    zeroRTTQueues_.drop(hdr.DestConnectionID);
    rejectedPacket rp{std::move(p), hdr};
    (void)retryQueue_.TryPush(rp);
    return {};
  }

  const ClientInfo info{p.remoteAddr, clientAddrValidated};
  std::shared_ptr<const Config> conf = config_;
  if (config_->GetConfigForClient) {
    auto c = config_->GetConfigForClient(info);
    if (!c) {
      PLEXORA_DEBUGF(*logger_, "Rejecting new connection due to GetConfigForClient callback");
      zeroRTTQueues_.drop(hdr.DestConnectionID);
      refuse(std::move(p), hdr);
      return {};
    }
    // The replacement applies to this connection alone; the version check and the token limits
    // have already used config_.
    conf = populateConfig(c->get());
  }

  // ConnContext receives the first context and may return any other. The second one wraps whatever
  // it returned, so the connection always has a cancel function of its own, and cancelling it
  // reaches the first context through propagateCancel.
  utils::CancelContext first = utils::WithCancel(utils::Context::Background());
  utils::Context ctx = first.Ctx;
  utils::CancelFunc cancel = first.Cancel;
  if (connContext_) {
    auto given = connContext_(first.Ctx, info);
    if (!given) {
      // No connection will exist to cancel this context, so it is ended here, along with whatever
      // the callback derived from it.
      first.Cancel(given.error());
      PLEXORA_DEBUGF(*logger_, "Rejecting new connection due to ConnContext callback: %s",
                     given.error().Text().c_str());
      zeroRTTQueues_.drop(hdr.DestConnectionID);
      refuse(std::move(p), hdr);
      return {};
    }
    utils::CancelContext second = utils::WithCancel(*given);
    propagateCancel(second.Ctx, first.Cancel);
    ctx = second.Ctx;
    cancel = second.Cancel;
  }

  std::shared_ptr<qlogwriter::Trace> trace;
  if (conf->Tracer) {
    // The original ID is preferred, so that a connection made after a Retry is traced under the ID
    // the client used first.
    trace = conf->Tracer(ctx, false, origDestConnID.Len() > 0 ? origDestConnID : hdr.DestConnectionID);
  }
  auto srcConnID = connIDGenerator_->GenerateConnectionID();
  if (!srcConnID) {
    // No connection has taken over the cancel function yet, so this path has to end the context
    // itself.
    cancel(srcConnID.error());
    return srcConnID.error();
  }
  PLEXORA_DEBUGF(*logger_, "Changing connection ID to %s.", srcConnID->String().c_str());

  newConnArgs args;
  args.ctx = ctx;
  args.ctxCancel = cancel;
  args.conn = newSendConn(conn_, p.remoteAddr, p.info, logger_);
  args.runner = tr_;
  args.origDestConnID = origDestConnID;
  args.retrySrcConnID = retrySrcConnID;
  args.clientDestConnID = hdr.DestConnectionID;
  args.destConnID = hdr.SrcConnectionID;
  args.srcConnID = *srcConnID;
  args.connIDGenerator = connIDGenerator_;
  args.resetter = statelessResetter_;
  args.config = conf;
  args.tlsConf = tlsConf_;
  args.tokenGenerator = tokenGenerator_;
  args.clientAddressValidated = clientAddrValidated;
  args.rtt = rtt;
  args.qlogTrace = std::move(trace);
  args.logger = logger_;
  args.version = hdr.Version;
  std::shared_ptr<serverConn> c = newConn_(std::move(args));

  // The Initial goes in before the connection can be found, so that it is
  // the first datagram the connection sees.
  c->handlePacket(std::move(p));
  // Registers the connection under the ID the client chose and the one generated here. On failure
  // run has not been started, hence closeUnstarted, which needs no event loop.
  if (!tr_->AddWithConnID(hdr.DestConnectionID, *srcConnID, c)) {
    zeroRTTQueues_.drop(hdr.DestConnectionID);
    c->closeUnstarted(qerr::NewTransportError(qerr::ConnectionRefused, ""));
    return {};
  }
  // Held packets are delivered after registration. New ones are queued only by this same thread,
  // so none can slip into the queue between the two steps and be left behind.
  zeroRTTQueues_.deliver(hdr.DestConnectionID, [&](receivedPacket q) { c->handlePacket(std::move(q)); });
  {
    std::lock_guard<std::mutex> lock(handshakingMu_);
    // The thread is detached and cannot be joined, so this count stands in for it. It is raised
    // before the thread starts, so that close cannot miss it.
    ++handshakingCount_;
  }
  std::thread([this, c] {
    handleNewConn(c);
    // Counting down and notifying under the lock means the waiter in close can go on only after
    // this thread has finished with the condition variable.
    std::lock_guard<std::mutex> lock(handshakingMu_);
    if (--handshakingCount_ == 0) handshakingCv_.notify_all();
  }).detach();
  // Captures only c and not the server, so the event loop keeps its connection alive and may
  // outlast the server.
  std::thread([c] { (void)c->run(); }).detach();
  return {};
}

void baseServer::handleNewConn(std::shared_ptr<serverConn> c) {
  utils::Latch& ready = acceptEarlyConns_ ? c->earlyConnReady() : c->HandshakeComplete();
  // The result is the position in the list: 0 when the connection is ready, 1 when it ended by
  // itself, 2 when the server is closing. The last case refuses unfinished handshakes, so close
  // need not wait for them to complete.
  switch (utils::WaitAny({ready, c->Context(), errorChan_})) {
    case 0: {
      // TryPush gets a copy because c is still needed to refuse the connection when the accept
      // queue is full.
      std::shared_ptr<serverConn> queued = c;
      if (!connQueue_.TryPush(queued)) c->closeWithTransportError(qerr::ConnectionRefused);
      return;
    }
    case 1:
      return;
    default:
      c->closeWithTransportError(qerr::ConnectionRefused);
      return;
  }
}

// ---- Accepting and closing.

utils::Result<std::shared_ptr<serverConn>> baseServer::accept(const utils::Context& ctx) {
  for (;;) {
    if (std::optional<std::shared_ptr<serverConn>> c = connQueue_.TryPop()) {
      // One wake-up may stand for several queued connections.
      if (connQueue_.Len() > 0) connQueued_.Notify();
      return std::move(*c);
    }
    switch (utils::WaitAny({ctx, connQueued_, stopAccepting_})) {
      case 0:
        return utils::Failure(ctx.Err());
      case 1:
        continue;
      default: {
        // A connection may have been queued between the failed pop above and the stop signal.
        // Nothing is added after that signal, so repeated calls hand out what is left one by one
        // and then return the close error.
        if (std::optional<std::shared_ptr<serverConn>> c = connQueue_.TryPop()) return std::move(*c);
        std::lock_guard<std::mutex> lock(closeMx_);
        return utils::Failure(closeErr_);
      }
    }
  }
}

void baseServer::Close() { close(errServerClosed(), false); }

// Must not be called from the run loop, and so not from a callback invoked there such as
// GetConfigForClient or ConnContext: it would wait for its own thread. err must be a real error,
// as a set closeErr_ is what marks the server closed.
void baseServer::close(const utils::Error& err, bool transportClose) {
  {
    std::lock_guard<std::mutex> lock(closeMx_);
    // Only the first call shuts down, and its error is the one accept reports.
    if (closeErr_) return;
    closeErr_ = err;
    closed_.store(true, std::memory_order_release);
    // The latch is set before the wake-up, because the run loop looks at it on waking; the other
    // way round it could go back to sleep.
    errorChan_.Set();
    loopWakes_.Notify(bitClosed);
    running_.Wait();
  }
  if (!transportClose && onClose_) onClose_();
  {
    std::unique_lock<std::mutex> lock(handshakingMu_);
    // The run loop has ended, so the count can only fall from here.
    handshakingCv_.wait(lock, [&] { return handshakingCount_ == 0; });
  }
  // Set after the admission threads are done, so connections that became ready in time are already
  // queued when accept sees the signal.
  stopAccepting_.Set();
  if (transportClose) connQueue_.Clear();
}

// ---- Listener.

utils::Result<std::shared_ptr<quic::Conn>> Listener::Accept(const utils::Context& ctx) {
  // A default-constructed Listener has no server and behaves like a closed one: Accept fails,
  // Close does nothing and Addr is empty.
  if (!baseServer_) return utils::Failure(errServerClosed());
  auto c = baseServer_->accept(ctx);
  if (!c) return utils::Failure(c.error());
  return (*c)->conn();
}

utils::Error Listener::Close() {
  if (baseServer_) baseServer_->Close();
  return {};
}

utils::NetAddr Listener::Addr() const { return baseServer_ ? baseServer_->Addr() : utils::NetAddr(); }

utils::Result<Listener> ListenAddr(std::string_view addr, const handshake::TLSConfig* tlsConf, const Config* conf) {
  auto udpAddr = resolveUDPAddr(addr);
  if (!udpAddr) return utils::Failure(udpAddr.error());
  auto sock = ListenUDP(*udpAddr);
  if (!sock) return utils::Failure(sock.error());
  auto tr = std::make_shared<Transport>();
  tr->Conn = *sock;
  tr->setSingleUse();
  auto s = tr->createServer(tlsConf, conf, false);
  // The socket was opened in this function, so a failed server setup has to close it before
  // returning.
  if (!s) {
    (void)(*sock)->Close();
    return utils::Failure(s.error());
  }
  // The Listener takes the Transport along with the server, because nothing else here would keep
  // it alive after the return.
  return Listener(std::move(*s), std::move(tr));
}

}  // namespace quic
