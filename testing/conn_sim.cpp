/*
 * Runs a client and a server connection against each other over a simulated network. In simulated
 * time all runs on one thread: connections send through LinkSendConn into transmit, which counts,
 * drops or queues datagrams; RunUntil steps both loops, hands due datagrams to deliver and
 * SimRunner::Route, and then moves now_ to the next event. In real time, StartThreads runs the
 * loops on two threads and transmit routes directly to the receiver. connLoopAccess exposes the
 * private steps of Conn that this needs. The clock and the send queue have to be replaced before a
 * loop takes its first step.
 */
#include "testing/conn_sim.h"

#include <algorithm>
#include <chrono>

#include "quic/closed_conn.h"
#include "quic/internal/handshake/retry.h"
#include "quic/internal/handshake/token_generator.h"
#include "quic/internal/utils/byte_writer.h"
#include "quic/internal/utils/check.h"
#include "quic/internal/wire/header.h"
#include "quic/internal/wire/version_negotiation.h"
#include "quic/stream_error.h"
#include "testing/test_certs.h"

namespace quic::testing {

// Both stored times are taken again after the clock is replaced; left as they were, they would mix
// the old clock with the new one in later time differences.
void connLoopAccess::SetClock(Conn& c, std::function<monotime::Time()> clock) {
  c.clock_ = std::move(clock);
  c.creationTime_ = c.now();
  c.lastPacketReceivedTime_ = c.creationTime_;
}

// The new queue is built with the connection's own wake set and send-queue bit, so that its signal
// reaches the loop that waits on them.
void connLoopAccess::ReplaceSendQueue(Conn& c,
                                      std::function<std::unique_ptr<sender>(utils::WakeSet&, uint64_t)> make) {
  c.sendQueue_ = make(c.wakes_, Conn::bitSendQueueAvailable);
}

connLoopAccess::Plan connLoopAccess::BeginTurn(Conn& c) {
  const Conn::turnPlan p = c.beginTurn();
  return Plan{p.leave, p.restart, p.wait, p.deadline, p.mask};
}

// Looks at the wake bits without clearing them: the function passed to Check reads pending and
// leaves it unchanged. stepSide takes the bits afterwards with TryTake.
bool connLoopAccess::Pending(Conn& c, uint64_t mask) {
  return c.wakes_.Check([mask](uint64_t& pending) { return (pending & mask) != 0; });
}

connLoopAccess::Frames connLoopAccess::HandleFrames(Conn& c, std::span<const uint8_t> payload,
                                                    protocol::EncryptionLevel level) {
  const Conn::framesResult r = c.handleFrames(payload, protocol::ConnectionID(), level, {}, c.now(),
                                              protocol::InvalidPathID);
  return Frames{r.isAckEliciting, r.isNonProbing, r.pathChallenge != nullptr, r.err};
}

connLoopAccess::Processed connLoopAccess::HandlePackets(Conn& c) {
  const Conn::processResult r = c.handlePackets();
  return Processed{r.wasProcessed, r.err};
}

size_t connLoopAccess::QueuedDatagrams(Conn& c) {
  std::lock_guard<std::mutex> lock(c.receivedPacketMx_);
  return c.receivedPackets_.Len();
}

void LinkSendConn::ChangeRemoteAddr(const utils::NetAddr& addr, const packetInfo&) {
  std::lock_guard<std::mutex> lock(mu_);
  remote_ = addr;
}

utils::NetAddr LinkSendConn::RemoteAddr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return remote_;
}

// RemoteAddr returns a copy made under the lock, and transmit_ runs after the lock is released.
// The empty last argument means that no source address was chosen, so the side's first address is
// used.
utils::Error LinkSendConn::Write(std::span<const uint8_t> p, uint16_t gsoSize, protocol::ECN) {
  transmit_(p, gsoSize, RemoteAddr(), {});
  return {};
}

utils::Error LinkSendConn::WriteTo(std::span<const uint8_t> p, const utils::NetAddr& addr) {
  transmit_(p, 0, addr, {});
  return {};
}

// An unset addr falls back to the current remote address. info.addr names the local address to
// send from, which route checks against the addresses the side owns.
utils::Error LinkSendConn::WritePath(std::span<const uint8_t> p, uint16_t gsoSize, protocol::ECN,
                                     const utils::NetAddr& addr, const packetInfo& info) {
  transmit_(p, gsoSize, addr.IsSet() ? addr : RemoteAddr(), info.addr);
  return {};
}

namespace {

// A send queue without a queue: every datagram goes to the send connection
// at once, on the loop's thread, so that the simulation sees it at the
// instant it was sent.
class simSendQueue final : public sender, public pathSenderQueue {
 public:
  simSendQueue(std::shared_ptr<sendConn> conn, utils::WakeSet& wakes, uint64_t bit)
      : conn_(std::move(conn)), available_(wakes, bit) {}

  utils::Signal& Available() override { return available_; }
  void Close() override { closed_.Set(); }
  // Nothing is queued, so there is no work to do here; it blocks until Close, as the loop of a
  // real queue would.
  utils::Error Run() override {
    closed_.Wait();
    return {};
  }
  void Send(PacketBufferRef buf, uint16_t gsoSize, protocol::ECN ecn) override {
    (void)conn_->Write(buf->Data(), gsoSize, ecn);
  }
  void SendPath(PacketBufferRef buf, uint16_t gsoSize, protocol::ECN ecn, const utils::NetAddr& addr,
                const packetInfo& info) override {
    // A connection that can send on a path gets the source address in info as well. One that
    // cannot still honours the destination, and without a destination it is a plain write.
    if (auto* ps = dynamic_cast<pathSender*>(conn_.get())) {
      (void)ps->WritePath(buf->Data(), gsoSize, ecn, addr, info);
    } else if (addr.IsSet()) {
      (void)conn_->WriteTo(buf->Data(), addr);
    } else {
      (void)conn_->Write(buf->Data(), gsoSize, ecn);
    }
  }
  void SendProbe(PacketBufferRef buf, const utils::NetAddr& addr) override { (void)conn_->WriteTo(buf->Data(), addr); }
  bool WouldBlock() override { return false; }

 private:
  std::shared_ptr<sendConn> conn_;
  utils::Signal available_;
  utils::Latch closed_;
};

class simTrace final : public qlogwriter::Trace {
 public:
  explicit simTrace(std::shared_ptr<EventRecorder> r) : r_(std::move(r)) {}
  // Hands out the same recorder to all producers, so their events end up in one sequence.
  std::shared_ptr<qlogwriter::Recorder> AddProducer() override { return r_; }
  bool SupportsSchemas(std::string_view) const override { return true; }

 private:
  std::shared_ptr<EventRecorder> r_;
};

std::vector<uint8_t> key(const protocol::ConnectionID& id) { return {id.Bytes().begin(), id.Bytes().end()}; }

// Bytes count up from b, so filledID(8, 0xd0) is d0 d1 ... d7. The different starting values in
// the constructor keep the IDs of the two sides apart.
protocol::ConnectionID filledID(int len, uint8_t b) {
  std::vector<uint8_t> v(static_cast<size_t>(len));
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(b + i);
  return protocol::ParseConnectionID(v);
}

constexpr uint64_t maxSteps = 5'000'000;

}  // namespace

// An ID that is already registered keeps its handler, and the result is false.
bool SimRunner::Add(const protocol::ConnectionID& id, std::shared_ptr<packetHandler> h) {
  std::lock_guard<std::mutex> lock(mu_);
  return handlers_.emplace(key(id), std::move(h)).second;
}

void SimRunner::AddResetToken(const protocol::StatelessResetToken& token, std::shared_ptr<packetHandler> h) {
  std::lock_guard<std::mutex> lock(mu_);
  resetTokens_[token] = std::move(h);
}

void SimRunner::Remove(const protocol::ConnectionID& id) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_.erase(key(id));
  // The expiry goes with the handler; left behind, it could later remove a new handler registered
  // under the same ID.
  expiries_.erase(key(id));
  ++removeCalls_;
}

void SimRunner::RemoveResetToken(const protocol::StatelessResetToken& token) {
  std::lock_guard<std::mutex> lock(mu_);
  resetTokens_.erase(token);
}

// Puts one shared handler in the place of all the given IDs. Without a close datagram it is the
// handler for a connection the peer closed; with one, it can send that datagram again. Its
// function captures copies of send_ and the datagram, so it does not depend on this object's
// fields.
void SimRunner::ReplaceWithClosed(std::vector<protocol::ConnectionID> ids, std::vector<uint8_t> connClose,
                                  monotime::Duration expiry) {
  std::shared_ptr<packetHandler> h;
  if (connClose.empty()) {
    h = newClosedRemoteConn();
  } else {
    h = newClosedLocalConn(
        [send = send_, datagram = connClose](const utils::NetAddr& addr, const packetInfo&) { send(datagram, addr); },
        logger_);
  }
  std::lock_guard<std::mutex> lock(mu_);
  ++replaceCalls_;
  lastClose_ = connClose;
  for (const protocol::ConnectionID& id : ids) {
    handlers_[key(id)] = h;
    expiries_[key(id)] = clock_() + expiry;
  }
}

bool SimRunner::Route(receivedPacket p, size_t shortHeaderConnIDLen) {
  utils::Result<protocol::ConnectionID> id = wire::ParseConnectionID(p.data, shortHeaderConnIDLen);
  if (!id) return false;
  std::shared_ptr<packetHandler> h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const std::vector<uint8_t> k = key(*id);
    // Expired handlers are removed here, when a datagram for them arrives, not by a timer; until
    // then Has and Handlers still count them. At exactly the expiry time the entry is already
    // gone.
    if (auto e = expiries_.find(k); e != expiries_.end() && !clock_().Before(e->second)) {
      handlers_.erase(k);
      expiries_.erase(e);
    }
    if (auto it = handlers_.find(k); it != handlers_.end()) h = it->second;
  }
  if (!h) return false;
  // Called without the lock, since a handler may call back into this runner and mu_ is not
  // recursive. The shared pointer keeps the handler alive if it is removed meanwhile.
  h->handlePacket(std::move(p));
  return true;
}

size_t SimRunner::Handlers() {
  std::lock_guard<std::mutex> lock(mu_);
  return handlers_.size();
}

size_t SimRunner::ResetTokens() {
  std::lock_guard<std::mutex> lock(mu_);
  return resetTokens_.size();
}

bool SimRunner::Has(const protocol::ConnectionID& id) {
  std::lock_guard<std::mutex> lock(mu_);
  return handlers_.count(key(id)) != 0;
}

void SimRunner::Clear() {
  // These maps are declared outside the locked block, so the handlers are released after mu_ is
  // free: destroying a connection may call the runner again.
  std::map<std::vector<uint8_t>, std::shared_ptr<packetHandler>> handlers;
  std::map<protocol::StatelessResetToken, std::shared_ptr<packetHandler>> tokens;
  {
    std::lock_guard<std::mutex> lock(mu_);
    handlers.swap(handlers_);
    tokens.swap(resetTokens_);
  }
}

std::shared_ptr<const handshake::TLSConfig> ServerTLSConfig() {
  auto c = std::make_shared<handshake::TLSConfig>();
  c->Certificates = {LocalhostCert().Cert};
  c->NextProtos = {"plexora-test"};
  return c;
}

std::shared_ptr<const handshake::TLSConfig> ClientTLSConfig() {
  auto c = std::make_shared<handshake::TLSConfig>();
  // The name must be one that the test certificate covers, and the protocol list must share an
  // entry with ServerTLSConfig, or the handshake fails.
  c->ServerName = "localhost";
  c->RootCAs = LocalhostCert().Pool;
  c->NextProtos = {"plexora-test"};
  return c;
}

// Builds both connections without running them. The clock and the send functions capture this, so
// the object has to stay at its address while the connections exist. Direction 0 is client to
// server, 1 is server to client, throughout.
ConnPair::ConnPair(SimOptions opts) : opts_(std::move(opts)) {
  start_ = now_ = monotime::Now();
  const std::function<monotime::Time()> clock =
      opts_.RealTime ? std::function<monotime::Time()>(monotime::Now) : std::function<monotime::Time()>([this] { return now_; });
  std::shared_ptr<utils::Logger> logger = utils::DefaultLoggerPtr();
  client_.addr = utils::NetAddr::UDP(utils::IPAddr::V4(10, 0, 0, 1), 50000);
  server_.addr = utils::NetAddr::UDP(utils::IPAddr::V4(10, 0, 0, 2), 4433);
  client_.addrs.push_back(client_.addr);
  client_.addrs.insert(client_.addrs.end(), opts_.ClientExtraAddrs.begin(), opts_.ClientExtraAddrs.end());
  server_.addrs.push_back(server_.addr);
  server_.addrs.insert(server_.addrs.end(), opts_.ServerExtraAddrs.begin(), opts_.ServerExtraAddrs.end());
  clientConnID_ = filledID(opts_.ClientConnIDLen, 0xc0);
  origDestConnID_ = filledID(8, 0xd0);
  serverConnID_ = filledID(opts_.ServerConnIDLen, 0x50);
  retrySrcConnID_ = filledID(8, 0x70);
  serverResetter_ = std::make_shared<statelessResetter>(std::optional<StatelessResetKey>(StatelessResetKey{1, 2, 3}));
  auto clientResetter = std::make_shared<statelessResetter>(std::optional<StatelessResetKey>(StatelessResetKey{9}));

  const connCapabilities caps{true, opts_.GSO, false};
  auto clientConn = std::make_shared<LinkSendConn>(
      client_.addr, server_.addr, caps,
      [this](std::span<const uint8_t> d, uint16_t gso, const utils::NetAddr& to, const utils::IPAddr& from) {
        transmit(0, d, gso, to, from);
      });
  auto serverConn = std::make_shared<LinkSendConn>(
      server_.addr, client_.addr, caps,
      [this](std::span<const uint8_t> d, uint16_t gso, const utils::NetAddr& to, const utils::IPAddr& from) {
        transmit(1, d, gso, to, from);
      });
  client_.runner = std::make_unique<SimRunner>(
      clock, [this](std::span<const uint8_t> d, const utils::NetAddr& to) { transmit(0, d, 0, to); },
      logger->WithPrefix("client"));
  server_.runner = std::make_unique<SimRunner>(
      clock, [this](std::span<const uint8_t> d, const utils::NetAddr& to) { transmit(1, d, 0, to); },
      logger->WithPrefix("server"));

  std::shared_ptr<qlogwriter::Trace> clientTrace;
  std::shared_ptr<qlogwriter::Trace> serverTrace;
  if (opts_.Trace) {
    client_.recorder = std::make_shared<EventRecorder>();
    server_.recorder = std::make_shared<EventRecorder>();
    clientTrace = std::make_shared<simTrace>(client_.recorder);
    serverTrace = std::make_shared<simTrace>(server_.recorder);
  }

  std::shared_ptr<wrappedConn> c = newClientConnectionImpl(
      utils::Context::Background(), clientConn, client_.runner.get(), origDestConnID_, clientConnID_,
      std::make_shared<protocol::DefaultConnectionIDGenerator>(opts_.ClientConnIDLen), clientResetter,
      populateConfig(&opts_.ClientConfig), ClientTLSConfig(), opts_.InitialPacketNumber, false,
      opts_.HasNegotiatedVersion, clientTrace, logger->WithPrefix("client"), opts_.Version);
  client_.conn = c->conn();
  (void)client_.runner->Add(clientConnID_, c);

  // With Retry the server connection is built as if the exchange had already happened: it answers
  // to the Retry's source ID. The exchange itself is played by serverIntercept before the first
  // Initial gets through.
  const protocol::ConnectionID clientDest = opts_.Retry ? retrySrcConnID_ : origDestConnID_;
  const std::optional<protocol::ConnectionID> retrySrc =
      opts_.Retry ? std::optional<protocol::ConnectionID>(retrySrcConnID_) : std::nullopt;
  auto utilsCtx = utils::WithCancel(utils::Context::Background());
  auto tokenGen = std::make_shared<handshake::TokenGenerator>(handshake::TokenProtectorKey{7});
  std::shared_ptr<wrappedConn> s = newServerConnection(
      utilsCtx.Ctx, utilsCtx.Cancel, serverConn, server_.runner.get(), origDestConnID_, retrySrc, clientDest,
      clientConnID_, serverConnID_, std::make_shared<protocol::DefaultConnectionIDGenerator>(opts_.ServerConnIDLen),
      serverResetter_, populateConfig(&opts_.ServerConfig), ServerTLSConfig(), tokenGen, opts_.Retry,
      monotime::Duration::zero(), serverTrace, logger->WithPrefix("server"), opts_.ServerVersion);
  // The server is registered under two IDs: the one the client's first packets carry, and the one
  // it chose for itself, which the client uses after its answer.
  server_.conn = s->conn();
  (void)server_.runner->Add(clientDest, s);
  (void)server_.runner->Add(serverConnID_, s);

  // In real time the connections keep their own clock and send queue; the replacements below serve
  // the single-threaded simulation.
  if (opts_.RealTime) return;
  for (const auto& entry : {std::pair<Side*, std::shared_ptr<LinkSendConn>>{&client_, clientConn},
                             std::pair<Side*, std::shared_ptr<LinkSendConn>>{&server_, serverConn}}) {
    Side* side = entry.first;
    const std::shared_ptr<LinkSendConn> sc = entry.second;
    connLoopAccess::SetClock(*side->conn, clock);
    connLoopAccess::ReplaceSendQueue(*side->conn, [sc](utils::WakeSet& w, uint64_t bit) {
      return std::make_unique<simSendQueue>(sc, w, bit);
    });
  }
}

// started is set before the threads exist. Their results are written on those threads, so they may
// be read after Join.
void ConnPair::StartThreads() {
  client_.started = server_.started = true;
  clientThread_ = std::thread([this] { client_.result = client_.conn->run(); });
  serverThread_ = std::thread([this] { server_.result = server_.conn->run(); });
}

void ConnPair::Join() {
  if (clientThread_.joinable()) clientThread_.join();
  if (serverThread_.joinable()) serverThread_.join();
  client_.finished = server_.finished = true;
}

ConnPair::~ConnPair() {
  if (opts_.RealTime) {
    // The loops are told to end before Join, which would otherwise wait for connections that are
    // still open.
    if (clientThread_.joinable()) client_.conn->destroy(utils::NewError("test ended"));
    if (serverThread_.joinable()) server_.conn->destroy(utils::NewError("test ended"));
    Join();
    client_.runner->Clear();
    server_.runner->Clear();
    return;
  }
  for (Side* s : {&client_, &server_}) {
    if (s->started && !s->finished) connLoopAccess::DestroyImpl(*s->conn, utils::NewError("test ended"));
  }
  // A destroyed loop still needs turns to notice it and finish. The limit of 1000 steps keeps a
  // loop that does not end from hanging the destructor.
  for (uint64_t i = 0; i < 1000 && !(client_.finished || !client_.started) ; ++i) (void)stepSide(client_);
  for (uint64_t i = 0; i < 1000 && !(server_.finished || !server_.started); ++i) (void)stepSide(server_);
  for (Side* s : {&client_, &server_}) {
    // A loop that never ran still holds its queued datagrams.
    if (!s->started) s->conn->closeUnstarted(utils::NewError("test ended"));
  }
  inflight_.clear();
  // Connections hold a plain pointer to their runner, while the runner's map shares ownership of
  // them; clearing it while the runner still exists lets them go in that order.
  client_.runner->Clear();
  server_.runner->Clear();
}

std::string ConnPair::routeKey(const utils::NetAddr& from, const utils::NetAddr& to) {
  return from.String() + ">" + to.String();
}

// Works out the source and destination of a datagram and whether it arrives. Both are set before a
// false result, because transmit counts undeliverable datagrams by route too. A source address the
// side does not own is one cause of false.
bool ConnPair::route(int dir, const utils::NetAddr& to, const utils::IPAddr& fromIP, inflight& d) {
  const Side& from = dir == 0 ? client_ : server_;
  const Side& peer = dir == 0 ? server_ : client_;
  utils::NetAddr src = from.addr;
  bool ownsSource = true;
  if (fromIP.IsSet()) {
    auto it = std::find_if(from.addrs.begin(), from.addrs.end(), [&](const utils::NetAddr& a) { return a.IP() == fromIP; });
    ownsSource = it != from.addrs.end();
    src = ownsSource ? *it : utils::NetAddr::UDP(fromIP, from.addr.Port());
  }
  if (dir == 0 && clientNAT_.IsSet() && src == client_.addr) src = clientNAT_;
  d.from = src;
  d.to = to.IsSet() ? to : peer.addr;
  if (!ownsSource) return false;
  if (dir == 1 && clientNAT_.IsSet()) {
    // Behind the NAT only the external address reaches the first address.
    if (d.to == client_.addr) return false;
    if (d.to == clientNAT_) {
      d.to = client_.addr;
      return true;
    }
  }
  return std::find(peer.addrs.begin(), peer.addrs.end(), d.to) != peer.addrs.end();
}

void ConnPair::transmit(int dir, std::span<const uint8_t> data, uint16_t gsoSize, const utils::NetAddr& to,
                        const utils::IPAddr& fromIP) {
  Side& from = dir == 0 ? client_ : server_;
  // A batch is cut as the network would see it: 3000 bytes with a segment size of 1200 become
  // datagrams of 1200, 1200 and 600. A size of 0 sends the data as one.
  const size_t seg = gsoSize > 0 ? gsoSize : data.size();
  for (size_t off = 0; off < data.size(); off += seg) {
    const std::span<const uint8_t> d = data.subspan(off, std::min(seg, data.size() - off));
    inflight f{{}, dir, 0, {}, {}, {}};
    monotime::Duration delay = opts_.Delay;
    {
      std::lock_guard<std::mutex> lock(sentMu_);
      const bool routable = route(dir, to, fromIP, f);
      // The wire's view: the NAT's address, the address the datagram went to.
      const utils::NetAddr wireTo = to.IsSet() ? to : (dir == 0 ? server_.addr : client_.addr);
      routeCount& rc = routes_[routeKey(f.from, wireTo)];
      // Counted before the drop decision, so the indexes given to Drop and DropRoute include
      // dropped datagrams. Drop sees the count of the side, DropRoute that of the route, both
      // starting at 0.
      const uint64_t routeIndex = rc.sent++;
      sentTo_[wireTo.String()]++;
      const uint64_t index = from.sent++;
      const SimRoute r{dir, f.from, wireTo};
      // The callbacks run while sentMu_ is held, so they must not call RouteSent, SentTo or others
      // that take it. DropRoute is not asked about a datagram that an earlier condition already
      // drops.
      if (!routable || d.size() > opts_.MTU || (opts_.Drop && opts_.Drop(dir, index, d)) ||
          (opts_.DropRoute && opts_.DropRoute(r, routeIndex))) {
        ++dropped_[dir];
        continue;
      }
      rc.delivered++;
      if (opts_.RouteDelay) delay = opts_.RouteDelay(r);
    }
    // Delivery happens at once on the sender's thread, after sentMu_ is released, so the receiver
    // may send in turn. The configured delays and serverIntercept do not apply on this way.
    if (opts_.RealTime) {
      // Straight into a pooled buffer of the receiver: no copy of our own.
      Side& toSide = dir == 0 ? server_ : client_;
      receivedPacket p;
      p.buffer = PacketBufferRef::New();
      const size_t n = std::min(d.size(), p.buffer->Cap());
      std::copy(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n), p.buffer->Storage().begin());
      p.buffer->SetLen(n);
      p.data = p.buffer->Data();
      p.remoteAddr = f.from;
      p.info.addr = f.to.IP();
      p.rcvTime = monotime::Now();
      (void)toSide.runner->Route(std::move(p),
                                 static_cast<size_t>(dir == 0 ? opts_.ServerConnIDLen : opts_.ClientConnIDLen));
      continue;
    }
    f.at = now_ + delay;
    // The sequence number breaks ties, so datagrams due at the same instant arrive in the order
    // they were sent.
    f.seq = seq_++;
    // Copied because the sender's buffer may be reused before the datagram is delivered.
    f.data.assign(d.begin(), d.end());
    inflight_.push_back(std::move(f));
  }
}

// Addresses are those seen on the wire: behind a NAT, the client's first address is counted under
// the external one. A route without traffic gives 0.
uint64_t ConnPair::RouteSent(const utils::NetAddr& from, const utils::NetAddr& to) const {
  std::lock_guard<std::mutex> lock(sentMu_);
  auto it = routes_.find(routeKey(from, to));
  return it == routes_.end() ? 0 : it->second.sent;
}

uint64_t ConnPair::RouteDelivered(const utils::NetAddr& from, const utils::NetAddr& to) const {
  std::lock_guard<std::mutex> lock(sentMu_);
  auto it = routes_.find(routeKey(from, to));
  return it == routes_.end() ? 0 : it->second.delivered;
}

uint64_t ConnPair::SentTo(const utils::NetAddr& to) const {
  std::lock_guard<std::mutex> lock(sentMu_);
  auto it = sentTo_.find(to.String());
  return it == sentTo_.end() ? 0 : it->second;
}

// Applies to datagrams sent from now on; those in flight got their addresses when they were sent.
void ConnPair::SetClientNAT(const utils::NetAddr& external) {
  std::lock_guard<std::mutex> lock(sentMu_);
  clientNAT_ = external;
}

// Queues a datagram as if the side had sent it from its first address. It skips the counters, the
// drop rules and the per-route delay, but towards the server it still passes through
// serverIntercept.
void ConnPair::Inject(int dir, std::vector<uint8_t> datagram) {
  inflight_.push_back(inflight{now_ + opts_.Delay, dir, seq_++, std::move(datagram), dir == 0 ? client_.addr : server_.addr,
                               dir == 0 ? server_.addr : client_.addr});
}

protocol::StatelessResetToken ConnPair::ServerResetToken() {
  return serverResetter_->GetStatelessResetToken(serverConnID_);
}

// Plays the part of a listener in front of the server connection: it answers unsupported versions
// and sends Retries. True means that the datagram was consumed here and must not reach the
// connection.
bool ConnPair::serverIntercept(const inflight& d) {
  const std::vector<uint8_t>& b = d.data;
  if (b.empty() || !wire::IsLongHeaderPacket(b[0]) || wire::IsVersionNegotiationPacket(b)) return false;
  utils::Result<protocol::Version> v = wire::ParseVersion(b);
  if (!v) return false;
  if (!opts_.ServerVersions.empty() &&
      std::find(opts_.ServerVersions.begin(), opts_.ServerVersions.end(), *v) == opts_.ServerVersions.end()) {
    utils::Result<wire::ArbitraryLenConnectionIDs> ids = wire::ParseArbitraryLenConnectionIDs(b);
    if (!ids) return true;
    // The reply goes back to the client, so the IDs change places: the client's source ID comes
    // first, as the destination.
    const std::vector<uint8_t> vn = wire::ComposeVersionNegotiation(ids->src, ids->dest, opts_.ServerVersions);
    transmit(1, vn, 0);
    return true;
  }
  wire::ParsePacketResult pr = wire::ParsePacket(b);
  if (pr.err || pr.hdr.Type != protocol::PacketTypeInitial) return false;
  auto sendRetry = [&](const protocol::ConnectionID& newSrc, const protocol::ConnectionID& tagFor) {
    wire::ExtendedHeader h;
    h.Type = protocol::PacketTypeRetry;
    h.Version = pr.hdr.Version;
    h.DestConnectionID = pr.hdr.SrcConnectionID;
    h.SrcConnectionID = newSrc;
    h.Token = {'r', 'e', 't', 'r', 'y'};
    std::vector<uint8_t> out;
    utils::ByteWriter w(out);
    PLEXORA_CHECK(!h.Append(w, pr.hdr.Version), "composing a Retry");
    // The tag covers the Retry as written so far together with tagFor, the ID the client sent its
    // Initial to, and it has to be the last 16 bytes.
    const std::array<uint8_t, 16> tag = handshake::GetRetryIntegrityTag(out, tagFor, pr.hdr.Version);
    out.insert(out.end(), tag.begin(), tag.end());
    transmit(1, out, 0);
  };
  if (opts_.Retry && retriesSent_ == 0 && pr.hdr.DestConnectionID == origDestConnID_) {
    ++retriesSent_;
    // With RetryBadTag the tag is computed for the wrong ID, so the client's check of it fails.
    sendRetry(retrySrcConnID_, opts_.RetryBadTag ? retrySrcConnID_ : origDestConnID_);
    return true;
  }
  if (opts_.SecondRetry && retriesSent_ == 1 && pr.hdr.DestConnectionID == retrySrcConnID_) {
    ++retriesSent_;
    // Unlike the first Retry, this one is sent in addition: the Initial goes on to the server
    // connection, so the handshake can continue while the client deals with a second Retry.
    sendRetry(filledID(8, 0x90), retrySrcConnID_);
  }
  return false;
}

void ConnPair::deliver(inflight d) {
  if (d.dir == 0 && serverIntercept(d)) return;
  Side& to = d.dir == 0 ? server_ : client_;
  receivedPacket p;
  p.buffer = PacketBufferRef::New();
  // Cut to the capacity of a packet buffer, as a socket read into it would be.
  const size_t n = std::min(d.data.size(), p.buffer->Cap());
  std::copy(d.data.begin(), d.data.begin() + static_cast<std::ptrdiff_t>(n), p.buffer->Storage().begin());
  p.buffer->SetLen(n);
  p.data = p.buffer->Data();
  p.remoteAddr = d.from;
  p.info.addr = d.to.IP();
  p.rcvTime = opts_.RealTime ? monotime::Now() : now_;
  // A short header does not carry the length of its connection ID, so the parser needs the length
  // that the receiving side uses.
  const size_t idLen = static_cast<size_t>(d.dir == 0 ? opts_.ServerConnIDLen : opts_.ClientConnIDLen);
  (void)to.runner->Route(std::move(p), idLen);
}

void ConnPair::finishSide(Side& s, utils::Error err) {
  // The queued packets are released with err before the next line moves it away.
  connLoopAccess::ReleaseQueuedPackets(*s.conn, err);
  s.result = std::move(err);
  s.finished = true;
  s.hasPlan = false;
}

// Does one step of a side's loop and tells whether there was anything to do. The first call starts
// the loop. Later ones begin a turn; a turn that has to wait is kept in s.plan, and the following
// calls return false until one of its wake bits is set or its deadline has come.
bool ConnPair::stepSide(Side& s) {
  if (s.finished) return false;
  Conn& c = *s.conn;
  if (!s.started) {
    s.started = true;
    if (utils::Error err = connLoopAccess::RunStart(c)) finishSide(s, err);
    return true;
  }
  ++steps_;
  if (!s.hasPlan) {
    const connLoopAccess::Plan p = connLoopAccess::BeginTurn(c);
    if (p.leave) {
      finishSide(s, connLoopAccess::RunFinish(c));
    } else if (!p.restart) {
      if (!p.wait) {
        if (connLoopAccess::FinishTurn(c, 0)) finishSide(s, connLoopAccess::RunFinish(c));
      } else {
        s.plan = p;
        s.hasPlan = true;
      }
    }
    return true;
  }
  // A zero deadline means none, so such a plan waits for a wake bit alone. A deadline equal to
  // now_ counts as reached.
  if (!connLoopAccess::Pending(c, s.plan.mask) && (s.plan.deadline.IsZero() || now_.Before(s.plan.deadline))) {
    return false;
  }
  const uint64_t woken = connLoopAccess::TryTake(c, s.plan.mask);
  s.hasPlan = false;
  if (connLoopAccess::FinishTurn(c, woken)) finishSide(s, connLoopAccess::RunFinish(c));
  return true;
}

// Runs the simulation until pred holds or limit has passed on the virtual clock, and returns the
// final answer of pred. Two further bounds catch a simulation that makes no progress: 120 seconds
// of real time and maxSteps rounds of both loops.
bool ConnPair::RunUntil(const std::function<bool()>& pred, monotime::Duration limit) {
  const monotime::Time end = now_ + limit;
  const auto realEnd = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  uint64_t budget = maxSteps;
  monotime::Time retriedAt;
  // Turns both loops until neither has anything to do at this instant.
  auto settle = [&] {
    while (budget > 0) {
      const bool a = stepSide(client_);
      const bool b = stepSide(server_);
      if (!a && !b) return;
      --budget;
    }
  };
  while (budget > 0 && std::chrono::steady_clock::now() < realEnd) {
    settle();
    if (pred()) return true;
    // After both loops ended, datagrams in flight still reach the
    // closed-connection handlers.
    if (BothFinished() && inflight_.empty()) break;
    // What the predicate did (a stream write, say) is handled at this
    // instant; it is not asked again before the next delivery or jump.
    settle();
    std::stable_sort(inflight_.begin(), inflight_.end(),
                     [](const inflight& x, const inflight& y) { return x.at < y.at || (x.at == y.at && x.seq < y.seq); });
    // One datagram is delivered per round, so both loops react and pred is asked again before the
    // next one, even if several are due at the same instant.
    if (!inflight_.empty() && !now_.Before(inflight_.front().at)) {
      inflight d = std::move(inflight_.front());
      inflight_.erase(inflight_.begin());
      deliver(std::move(d));
      continue;
    }
    // The next event is the earliest of the first arrival and the deadlines of the waiting loops.
    // It stays zero when there is none.
    monotime::Time next;
    auto consider = [&next](monotime::Time t) {
      if (!t.IsZero() && (next.IsZero() || t.Before(next))) next = t;
    };
    if (!inflight_.empty()) consider(inflight_.front().at);
    for (const Side* s : {&client_, &server_}) {
      if (s->hasPlan && !s->finished) consider(s->plan.deadline);
    }
    // The stream helpers give up after a moment of real time, and a busy
    // machine can make one give up too early; before a long jump, ask
    // again, so that such a miss does not decide the test.
    if ((next.IsZero() || next - now_ > std::chrono::milliseconds(50)) && !retriedAt.Equal(now_)) {
      retriedAt = now_;
      for (int retry = 0; retry < 3; ++retry) {
        if (pred()) return true;
        settle();
      }
      continue;
    }
    if (next.IsZero() || end.Before(next)) {
      // If the next event is 30 ms away but 20 ms of the limit remain, the clock stops at the 20.
      // Max keeps it from running backwards.
      now_ = monotime::Max(now_, end);
      break;
    }
    now_ = monotime::Max(now_, next);
  }
  settle();
  return pred();
}

// With a predicate that does not hold, the whole duration passes, unless both connections finish
// with nothing in flight, which ends the run early.
void ConnPair::RunFor(monotime::Duration d) {
  (void)RunUntil([] { return false; }, d);
}

IOResult ReadAvailable(Stream& s, std::span<uint8_t> p) {
  // Read checks its deadline before it looks for data: a deadline in the
  // past would never read. A short one in the future returns what is
  // there at once and gives up soon when nothing is.
  (void)s.SetReadDeadline(std::chrono::system_clock::now() + std::chrono::microseconds(200));
  IOResult r = s.Read(p);
  // Running into the deadline just means that nothing was there, so it becomes a result without an
  // error. The end of the stream and other errors are passed on.
  if (utils::Is(r.Err, errDeadline())) r.Err = {};
  return r;
}

// Returns how many bytes the stream took, which may be fewer than p holds, even 0. The caller has
// to go on from that offset after the loop has run.
size_t WriteSome(Stream& s, std::span<const uint8_t> p) {
  const size_t n = std::min<size_t>(p.size(), static_cast<size_t>(protocol::MaxPacketBufferSize));
  // A stream that already holds a frame's worth would wait for the loop,
  // which runs on this thread: give up after a moment instead.
  (void)s.SetWriteDeadline(std::chrono::system_clock::now() + std::chrono::microseconds(200));
  return s.Write(p.first(n)).N;
}

}  // namespace quic::testing
