/*
 * Shares one packet socket between a server and many connections. The read thread routes each
 * packet by its connection ID to a registered handler, to the server or to a queue for the send
 * thread, which writes stateless resets and close packets and removes connection IDs once their
 * time is up. The handler table, the reset tokens, the expiries, the server pointer and the close
 * error are shared under mutex_, which is not held while waiting for connections to end, as those
 * call back in. Closing records its error first and then stops the read thread, whose end also
 * ends the send thread.
 */
#include "quic/transport.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "quic/closed_conn.h"
#include "quic/internal/utils/rand.h"
#include "quic/internal/utils/text.h"
#include "quic/internal/wire/header.h"
#include "quic/qlog/event.h"
#include "quic/server.h"

namespace quic {

namespace {

// Formats IDs for the log, separated by spaces: two give "[a b]" and none gives "[]".
std::string joinIDs(const std::vector<protocol::ConnectionID>& ids) {
  std::string s = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) s += ' ';
    s += ids[i].String();
  }
  s += ']';
  return s;
}

}  // namespace

// ---- Errors.

std::string errTransportClosed::Text() const {
  if (!cause) return "quic: transport closed";
  return "quic: transport closed: " + cause.Text();
}

// ErrNetClosed is listed with or without a cause, so callers that test for a closed socket also
// recognise a closed Transport.
std::vector<utils::Error> errTransportClosed::Unwrap() const {
  if (!cause) return {utils::ErrNetClosed()};
  return {utils::ErrNetClosed(), cause};
}

// Matches by type and ignores the cause. An error that carries a read failure therefore still
// matches the plain value from ErrTransportClosed().
bool errTransportClosed::Is(const utils::Error& target) const {
  return target && dynamic_cast<const errTransportClosed*>(target.get()) != nullptr;
}

const utils::Error& ErrTransportClosed() {
  static const utils::Error e = utils::MakeError<errTransportClosed>();
  return e;
}

const utils::Error& errListenerAlreadySet() {
  static const utils::Error e = utils::NewError("listener already set");
  return e;
}

size_t Transport::tokenHash::operator()(const protocol::StatelessResetToken& t) const noexcept {
  // Tokens are HMAC outputs or random: their first bytes are hash enough.
  size_t h = 0;
  // Needs a token of at least sizeof(size_t) bytes. memcpy avoids an unaligned read, and tokens
  // that share these bytes are still told apart by the map's equality test.
  std::memcpy(&h, t.data(), sizeof(h));
  return h;
}

// ---- Lifecycle.

Transport::~Transport() {
  (void)Close();
  if (initDone_ && !listening_.IsSet()) {
    // Close failed to close the socket: unblock the read thread anyway.
    (void)conn_->SetReadDeadline(std::chrono::system_clock::now());
    listening_.Wait();
  }
  // Connections that outlived a closed server of a single-use Transport are
  // still registered: they hold a plain pointer to this Transport, so they
  // must end before it goes.
  std::vector<std::shared_ptr<packetHandler>> rest;
  {
    // The handlers are copied out because destroying one may call Remove, which takes mutex_
    // itself.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, h] : handlers_) rest.push_back(h);
  }
  std::vector<std::thread> destroyers;
  const utils::Error err = closeError() ? closeError() : ErrTransportClosed();
  for (auto& h : rest) destroyers.emplace_back([h, err] { h->destroy(err); });
  for (auto& t : destroyers) t.join();
  // Waiting for listening_ is not enough: the read thread still uses sendWakes_ after setting it.
  // Both threads must be finished before the members go.
  if (readThread_.joinable()) readThread_.join();
  if (sendThread_.joinable()) sendThread_.join();
}

// Only the first call does the work, and later ones get its stored result. That also holds for the
// argument: after init(false) has replaced a zero ConnectionIDLength with the default, init(true)
// no longer brings the zero back.
utils::Error Transport::init(bool allowZeroLengthConnIDs) {
  std::call_once(initOnce_, [&] { doInit(allowZeroLengthConnIDs); });
  return initErr_;
}

void Transport::doInit(bool allowZeroLengthConnIDs) {
  // A Conn that is already a rawConn is used as it is; anything else goes through wrapConn, which
  // sets up the socket.
  if (auto rc = std::dynamic_pointer_cast<rawConn>(Conn)) {
    conn_ = std::move(rc);
  } else if (Conn) {
    auto wrapped = wrapConn(Conn);
    if (!wrapped) {
      initErr_ = wrapped.error();
      return;
    }
    conn_ = std::move(*wrapped);
  } else {
    initErr_ = utils::NewError("quic: no socket set on the Transport");
    return;
  }
  if (!logger_) logger_ = utils::DefaultLoggerPtr();
  if (TokenGeneratorKey) {
    // A key supplied by the user outlives this object, whereas a random one is different for each
    // Transport.
    tokenKey_ = *TokenGeneratorKey;
  } else if (utils::Error err = utils::SecureRandom(tokenKey_)) {
    initErr_ = err;
    return;
  }
  if (ConnectionIDGenerator) {
    connIDGenerator_ = ConnectionIDGenerator;
    // With a custom generator its length wins and ConnectionIDLength is ignored. The value must be
    // right, because short header packets do not state the length of their connection ID and
    // handlePacket parses them with this one.
    connIDLen_ = ConnectionIDGenerator->ConnectionIDLen();
  } else {
    connIDLen_ = ConnectionIDLength;
    if (connIDLen_ == 0 && !allowZeroLengthConnIDs) connIDLen_ = protocol::DefaultConnectionIDLength;
    connIDGenerator_ = std::make_shared<protocol::DefaultConnectionIDGenerator>(connIDLen_);
  }
  statelessResetter_ = std::make_shared<statelessResetter>(StatelessResetKey);
  // Takes *conn_ by reference and the final ID length, so both must be settled before this point.
  resetSender_ =
      std::make_unique<statelessResetSender>(statelessResetter_, static_cast<size_t>(connIDLen_), *conn_, logger_);
  // Set only when nothing can fail any more. Close and the destructor wait for the read thread
  // only if this is true; after a failed set-up no thread would ever end that wait. The threads
  // start last because they use the fields filled in above.
  initDone_ = true;
  readThread_ = std::thread([this] { runReadLoop(); });
  sendThread_ = std::thread([this] { runSendQueue(); });
}

utils::Error Transport::closeError() {
  std::lock_guard<std::mutex> lock(mutex_);
  return closeErr_;
}

// ---- Servers.

utils::Result<Listener> Transport::Listen(const handshake::TLSConfig* tlsConf, const Config* conf) {
  auto s = createServer(tlsConf, conf, false);
  if (!s) return utils::Failure(s.error());
  return Listener(std::move(*s), nullptr);
}

utils::Result<std::shared_ptr<baseServer>> Transport::createServer(const handshake::TLSConfig* tlsConf,
                                                                   const Config* conf, bool allow0RTT) {
  if (tlsConf == nullptr) return utils::Failure(utils::NewError("quic: tls.Config not set"));
  // Validation works on a copy, so the caller's Config is not touched. A null conf stands for the
  // default values.
  Config checked = conf != nullptr ? *conf : Config{};
  if (utils::Error err = validateConfig(&checked)) return utils::Failure(err);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closeErr_) return utils::Failure(closeErr_);
    // At most one server at a time; closeServer clears the pointer, after which a Transport that
    // is not single-use can listen again.
    if (server_) return utils::Failure(errListenerAlreadySet());
  }
  std::shared_ptr<const Config> filled = populateConfig(&checked);
  if (utils::Error err = init(false)) return utils::Failure(err);

  std::lock_guard<std::mutex> lock(mutex_);
  // Checked again: the lock was released for the initialisation.
  if (closeErr_) return utils::Failure(closeErr_);
  if (server_) return utils::Failure(errListenerAlreadySet());
  serverOptions o;
  o.conn = conn_;
  o.tr = this;
  o.connIDGenerator = connIDGenerator_;
  o.statelessResetter = statelessResetter_;
  o.connContext = ConnContext;
  // The server gets its own copy, so the caller's object may go away after this call.
  o.tlsConf = std::make_shared<const handshake::TLSConfig>(*tlsConf);
  o.config = std::move(filled);
  o.tracer = Tracer;
  // Holds a plain pointer to this Transport, and closeServer takes mutex_, so the callback must
  // not run while that lock is held.
  o.onClose = [this] { closeServer(); };
  o.tokenGeneratorKey = tokenKey_;
  // Zero means "not set" and selects the default validity.
  o.maxTokenAge = MaxTokenAge == monotime::Duration::zero() ? protocol::TokenValidity : MaxTokenAge;
  o.verifySourceAddress = VerifySourceAddress;
  o.disableVersionNegotiation = DisableVersionNegotiationPackets;
  o.acceptEarlyConns = allow0RTT;
  o.newConn = serverConnConstructor();
  server_ = newServer(std::move(o));
  return server_;
}

// For a single-use Transport this already records the close error, so a later close() returns
// early and leaves the remaining connections to the destructor. Reading goes on until the table is
// empty.
void Transport::closeServer() {
  std::lock_guard<std::mutex> lock(mutex_);
  server_.reset();
  if (isSingleUse_) closeErr_ = errServerClosed();
  if (handlers_.empty()) maybeStopListening();
}

// The caller must hold mutex_, as closeErr_ is read here. A deadline of now makes the blocked read
// return, and the read loop then finds closeErr_ set and ends.
void Transport::maybeStopListening() {
  if (isSingleUse_ && closeErr_ && conn_) (void)conn_->SetReadDeadline(std::chrono::system_clock::now());
}

// ---- Closing.

void Transport::close(const utils::Error& cause) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The first close wins: later calls neither change the error nor destroy the handlers again.
  // Setting closeErr_ under the lock also keeps createServer and addDialedConn from adding
  // anything afterwards.
  if (closeErr_) return;
  closeErr_ = utils::MakeError<errTransportClosed>(cause);
  const utils::Error err = closeErr_;
  std::shared_ptr<baseServer> s = std::move(server_);
  server_.reset();
  if (s) {
    // Closing the server can lead to closeServer, which takes mutex_; holding it here would
    // deadlock.
    lock.unlock();
    s->close(err, true);
    lock.lock();
  }
  std::vector<std::thread> destroyers;
  destroyers.reserve(handlers_.size());
  // One thread per table entry, so that a slow connection does not hold up the others. Each thread
  // has its own reference, which keeps the handler alive when its entry is removed meanwhile. A
  // connection registered under two IDs is in the table twice, so its destroy is called twice.
  for (auto& [id, h] : handlers_) destroyers.emplace_back([h = h, err] { h->destroy(err); });
  lock.unlock();
  // Destroyed connections call back into the table (Remove,
  // ReplaceWithClosed), so the lock is not held while they end.
  for (auto& t : destroyers) t.join();
  if (Tracer) (void)Tracer->Close();
}

// Initialises an unused Transport first, so that the rest finds the same state in each case.
// close() comes before the socket is disturbed, because the read loop must find closeErr_ set when
// its read returns.
utils::Error Transport::Close() {
  (void)init(false);
  close({});
  bool deadlineSet = false;
  if (createdConn_) {
    // Closing the socket is what unblocks the read thread here. If that fails, the wait below is
    // skipped, since it might never end.
    utils::Error err = Conn ? Conn->Close() : (conn_ ? conn_->Close() : utils::Error());
    if (err) return err;
  } else if (conn_) {
    (void)conn_->SetReadDeadline(std::chrono::system_clock::now());
    deadlineSet = true;
  }
  if (initDone_) listening_.Wait();
  // The socket belongs to the caller and stays open, so the expired deadline is cleared again once
  // the read thread has stopped.
  if (deadlineSet) (void)conn_->SetReadDeadline({});
  return {};
}

WriteResult Transport::WriteTo(std::span<const uint8_t> b, const utils::NetAddr& addr) {
  if (utils::Error err = init(false)) return {0, err};
  return conn_->WritePacket(b, addr, {}, 0, protocol::ECNUnsupported);
}

// ---- The read thread.

void Transport::runReadLoop() {
  for (;;) {
    readPacketResult r = conn_->ReadPacket();
    if (r.err) {
      if (r.err.Temporary()) {
        // Shutting down through a read deadline shows up as a timeout, so a temporary error ends
        // the loop only when a close error is recorded. Otherwise reading goes on.
        if (closeError()) break;
        PLEXORA_DEBUGF(*logger_, "Temporary error reading from conn: %s", r.err.Text().c_str());
        continue;
      }
      // A permanent error closes the whole Transport and becomes the cause that its connections
      // see.
      close(r.err);
      break;
    }
    handlePacket(std::move(r.packet));
  }
  if (createdConn_) (void)conn_->Close();
  // Must come before the notification: a send thread that woke first would find listening_ unset
  // and go back to waiting.
  listening_.Set();
  sendWakes_.Notify(bitListeningEnded);
}

void Transport::recordDropped(qlog::PacketType packetType, int64_t length, qlog::PacketDropReason trigger) {
  qlogwriter::Record(Tracer.get(), [&] {
    qlog::PacketDropped ev;
    ev.Header.PacketType = packetType;
    ev.Raw.Length = length;
    ev.Trigger = trigger;
    return ev;
  });
}

void Transport::handlePacket(receivedPacket p) {
  // Every path below either hands p on or lets it go, which releases its
  // buffer.
  if (p.Size() == 0) return;
  const uint8_t first = p.data[0];
  if (!wire::IsLongHeaderPacket(first) && !wire::IsPotentialQUICPacket(first)) return;
  // Taken now because p may have been moved away by the time the length is needed.
  const auto length = static_cast<int64_t>(p.Size());

  auto connID = wire::ParseConnectionID(p.data, static_cast<size_t>(connIDLen_));
  if (!connID) {
    PLEXORA_DEBUGF(*logger_, "error parsing connection ID on packet from %s: %s", p.remoteAddr.String().c_str(),
                   connID.error().Text().c_str());
    recordDropped({}, length, qlog::PacketDropHeaderParseError);
    return;
  }

  std::shared_ptr<packetHandler> h;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The handler is copied out, so it stays alive and runs without the lock even if its entry is
    // removed at that moment.
    if (auto it = handlers_.find(*connID); it != handlers_.end()) h = it->second;
  }
  if (h) {
    h->handlePacket(std::move(p));
    return;
  }
  // Tried only for connection IDs that are not in the table, and before the server sees the
  // packet.
  if (maybeHandleStatelessReset(p.data, *this, *logger_)) return;

  if (wire::IsLongHeaderPacket(first)) {
    // The lock stays held during the call, so the server cannot be replaced meanwhile. Its
    // handlePacket must therefore not take mutex_ on this thread.
    std::unique_lock<std::mutex> lock(mutex_);
    if (server_) {
      server_->handlePacket(std::move(p));
      return;
    }
    lock.unlock();
    PLEXORA_DEBUGF(*logger_, "received a packet with an unexpected connection ID %s", connID->String().c_str());
    recordDropped({}, length, qlog::PacketDropUnknownConnectionID);
    return;
  }
  // Short header packets for unknown connections. One of exactly MinStatelessResetSize gets no
  // reset, and neither does any when no key is set or the queue is full; these end up in the drop
  // record below.
  if (StatelessResetKey && p.Size() > static_cast<size_t>(protocol::MinStatelessResetSize) &&
      statelessResetQueue_.TryPush(p)) {
    return;  // the send thread owns it now
  }
  recordDropped(qlog::PacketType1RTT, length, qlog::PacketDropUnknownConnectionID);
}

// Looks up the token under the lock but returns the call instead of making it, because destroy
// calls back into the table. The returned function is empty for an unknown token, and otherwise
// keeps the handler alive.
std::function<void(utils::Error)> Transport::resetTokenDestroyer(const protocol::StatelessResetToken& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = resetTokens_.find(token);
  if (it == resetTokens_.end()) return {};
  return [h = it->second](utils::Error err) { h->destroy(err); };
}

// ---- The send thread.

void Transport::runSendQueue() {
  monotime::Time deadline;
  for (;;) {
    // The bits are not looked at, since every pass drains both queues and checks the expiries. The
    // deadline is the one from the previous pass.
    const uint64_t bits = sendWakes_.Wait(deadline);
    (void)bits;
    while (auto cp = closeQueue_.TryPop()) {
      const controlMessages oob = cp->info.OOB();
      (void)conn_->WritePacket(cp->payload, cp->addr, oob.Bytes(), 0, protocol::ECNUnsupported);
    }
    while (auto p = statelessResetQueue_.TryPop()) resetSender_->sendStatelessReset(std::move(*p));
    deadline = runDueExpiries(monotime::Now());
    // Tested last, so whatever was queued before the final wake is still sent.
    if (listening_.IsSet()) break;
  }
  closeQueue_.Clear();
  statelessResetQueue_.Clear();
}

// Removes one batch per turn and returns the time of the next one, or a default Time when none is
// left. With batches due at 3, 5 and 9 and now at 5, the first two go and 9 is returned, since a
// batch due exactly now counts as due.
monotime::Time Transport::runDueExpiries(monotime::Time now) {
  for (;;) {
    std::vector<protocol::ConnectionID> ids;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (expiries_.empty()) return {};
      auto it = expiries_.begin();
      if (it->first.After(now)) return it->first;
      ids = std::move(it->second);
      expiries_.erase(it);
      for (const auto& id : ids) handlers_.erase(id);
      // These may have been the last entries that kept a closed single-use Transport reading.
      if (handlers_.empty()) maybeStopListening();
    }
    PLEXORA_DEBUGF(*logger_, "Removing connection IDs %s for a closed connection after it has been retired.",
                   joinIDs(ids).c_str());
  }
}

// ---- The handler table.

bool Transport::Add(const protocol::ConnectionID& id, std::shared_ptr<packetHandler> h) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (handlers_.contains(id)) {
    PLEXORA_DEBUGF(*logger_, "Not adding connection ID %s, as it already exists.", id.String().c_str());
    return false;
  }
  handlers_.emplace(id, std::move(h));
  PLEXORA_DEBUGF(*logger_, "Adding connection ID %s.", id.String().c_str());
  return true;
}

std::shared_ptr<packetHandler> Transport::Get(const protocol::ConnectionID& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = handlers_.find(id);
  return it == handlers_.end() ? nullptr : it->second;
}

void Transport::AddResetToken(const protocol::StatelessResetToken& token, std::shared_ptr<packetHandler> h) {
  std::lock_guard<std::mutex> lock(mutex_);
  resetTokens_[token] = std::move(h);
}

void Transport::RemoveResetToken(const protocol::StatelessResetToken& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  resetTokens_.erase(token);
}

// Both IDs enter the table under one lock, so no packet can find the connection under only one of
// them. False means that nothing was registered.
bool Transport::AddWithConnID(const protocol::ConnectionID& clientDestConnID, const protocol::ConnectionID& newConnID,
                              std::shared_ptr<packetHandler> h) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (handlers_.contains(clientDestConnID)) {
    PLEXORA_DEBUGF(*logger_, "Not adding connection ID %s for a new connection, as it already exists.",
                   clientDestConnID.String().c_str());
    return false;
  }
  handlers_[clientDestConnID] = h;
  handlers_[newConnID] = std::move(h);
  PLEXORA_DEBUGF(*logger_, "Adding connection IDs %s and %s for a new connection.",
                 clientDestConnID.String().c_str(), newConnID.String().c_str());
  return true;
}

void Transport::Remove(const protocol::ConnectionID& id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_.erase(id);
  }
  PLEXORA_DEBUGF(*logger_, "Removing connection ID %s.", id.String().c_str());
}

void Transport::ReplaceWithClosed(std::vector<protocol::ConnectionID> ids, std::vector<uint8_t> connClose,
                                  monotime::Duration expiry) {
  std::shared_ptr<packetHandler> h;
  // With a close packet, later packets for these IDs are answered by sending it again; without
  // one, the handler for a connection closed by the peer takes over.
  if (!connClose.empty()) {
    auto datagram = std::make_shared<const std::vector<uint8_t>>(std::move(connClose));
    h = newClosedLocalConn(
        [this, datagram](const utils::NetAddr& addr, const packetInfo& info) {
          closePacket cp{*datagram, addr, info};
          (void)closeQueue_.TryPush(cp);  // a full queue drops the resend
        },
        logger_);
  } else {
    h = newClosedRemoteConn();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Overwriting the entries and noting their expiry happen under one lock, so the new handlers
    // are not left in the table without a removal time.
    for (const auto& id : ids) handlers_[id] = h;
    expiries_.emplace(monotime::Now() + expiry, ids);
  }
  // The send thread may be waiting for a later deadline or for none at all. If it sleeps until 10
  // s from now, an entry due in 3 s would be removed too late without this wake.
  sendWakes_.Notify(bitTimer);
  PLEXORA_DEBUGF(*logger_, "Replacing connection for connection IDs %s with a closed connection.",
                 joinIDs(ids).c_str());
}

// The check, the construction and the registration share one lock, so a concurrent close either
// refuses the connection or finds it in the table. For the same reason build must not call Add,
// Get, Remove or anything else that takes mutex_.
utils::Error Transport::addDialedConn(const protocol::ConnectionID& id,
                                      const std::function<std::shared_ptr<packetHandler>()>& build) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closeErr_) return closeErr_;
  handlers_[id] = build();
  return {};
}

}  // namespace quic
