// Two connections over a simulated link, on simulated time.
//
// ConnPair builds a client and a server Conn with real TLS (the test
// certificate), real packet protection and the real loss recovery, and runs
// both event loops turn by turn on the calling thread: no loop thread, a
// fake clock, and a link with a delay per direction, an MTU and a drop
// rule. Whenever neither loop has anything to do, the clock jumps to the
// next datagram delivery or the earliest loop deadline. Everything that
// depends on time is therefore deterministic; only key material differs
// from run to run.
//
// The server side stands in for the transport: it routes datagrams by
// connection ID, answers the client's first Initial with a Retry or a
// version negotiation packet when asked to, and keeps the closed-connection
// handlers that the connections leave behind.
//
// Streams are used from the same thread: reads and writes with a deadline
// a moment of real time ahead, so that they return what they can do at
// once (see ReadAvailable and WriteSome).
//
// Several paths: each side may own further addresses (SimOptions), and a
// datagram travels on the route from the address it is sent from (the
// local IP of its packet information, else the side's first address) to the
// address it is sent to. It arrives with that sender address and with the
// receiving address as its packet information; a datagram to an address no
// side owns, or from one its sender does not own, is lost. Routes have their
// own delay and drop rule, and the pair counts the datagrams of each route.
// The client's first address may be put behind a NAT that shows it to the
// server as another address (a rebinding).
//
// Also here: LinkSendConn, a send connection whose writes go to a callback,
// for tests that run the real event loops on threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "quic/config.h"
#include "quic/connection.h"
#include "quic/conn_runner.h"
#include "quic/internal/handshake/tls_config.h"
#include "quic/internal/monotime/monotime.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/utils/log.h"
#include "quic/send_conn.h"
#include "quic/send_queue.h"
#include "quic/stateless_resetter.h"
#include "testing/recorder.h"

namespace quic::testing {

// The private operations of a Conn that the simulation drives.
struct connLoopAccess {
  static void SetClock(Conn& c, std::function<monotime::Time()> clock);
  static void ReplaceSendQueue(Conn& c, std::function<std::unique_ptr<sender>(utils::WakeSet&, uint64_t)> make);
  [[nodiscard]] static utils::Error RunStart(Conn& c) { return c.runStart(); }
  struct Plan {
    bool leave = false;
    bool restart = false;
    bool wait = false;
    monotime::Time deadline;
    uint64_t mask = 0;
  };
  static Plan BeginTurn(Conn& c);
  static bool FinishTurn(Conn& c, uint64_t woken) { return c.finishTurn(woken); }
  static uint64_t TryTake(Conn& c, uint64_t mask) { return c.wakes_.TryTake(mask); }
  static bool Pending(Conn& c, uint64_t mask);
  [[nodiscard]] static utils::Error RunFinish(Conn& c) { return c.runFinish(); }
  static void ReleaseQueuedPackets(Conn& c, const utils::Error& err) { c.releaseQueuedPackets(err); }
  static void CloseLocal(Conn& c, const utils::Error& err) { c.closeLocal(err); }
  static void QueueControlFrame(Conn& c, wire::FramePtr f) { c.queueControlFrame(std::move(f)); }
  static void DestroyImpl(Conn& c, const utils::Error& err) { c.destroyImpl(err); }
  struct Frames {
    bool isAckEliciting = false;
    bool isNonProbing = false;
    bool pathChallenge = false;
    utils::Error err;
  };
  static Frames HandleFrames(Conn& c, std::span<const uint8_t> payload, protocol::EncryptionLevel level);
  struct Processed {
    bool wasProcessed = false;
    utils::Error err;
  };
  static Processed HandlePackets(Conn& c);
  static size_t QueuedDatagrams(Conn& c);
  static size_t UndecryptablePackets(Conn& c) { return c.undecryptablePackets_.size(); }
  [[nodiscard]] static utils::Error HandleTransportParameters(Conn& c, const wire::TransportParameters& p) {
    return c.handleTransportParameters(p);
  }
  static monotime::Duration IdleTimeout(const Conn& c) { return c.idleTimeout_; }
  static monotime::Duration KeepAliveInterval(const Conn& c) { return c.keepAliveInterval_; }
  static bool HandshakeConfirmed(const Conn& c) { return c.handshakeConfirmed_; }
  static bool SentFirstPacket(const Conn& c) { return c.sentFirstPacket_; }
  static protocol::ConnectionID HandshakeDestConnID(const Conn& c) { return c.handshakeDestConnID_; }
  static ackhandler::sentPacketHandler& SentPacketHandler(Conn& c) { return *c.sentPacketHandler_; }
  static const utils::RTTStats& RTTStats(const Conn& c) { return *c.rttStats_; }
  static const utils::ConnectionStats& Stats(const Conn& c) { return c.connStats_; }
  static uint64_t bitReceivedPacket() { return Conn::bitReceivedPacket; }
};

// A send connection whose writes go to `transmit`, towards `to` (the current
// peer unless given) from the local IP `from` (unset: the local address).
class LinkSendConn final : public sendConn, public pathSender {
 public:
  using transmitFunc = std::function<void(std::span<const uint8_t> data, uint16_t gsoSize, const utils::NetAddr& to,
                                          const utils::IPAddr& from)>;

  LinkSendConn(utils::NetAddr local, utils::NetAddr remote, connCapabilities caps, transmitFunc transmit)
      : local_(local), remote_(remote), caps_(caps), transmit_(std::move(transmit)) {}

  void ChangeRemoteAddr(const utils::NetAddr& addr, const packetInfo&) override;
  utils::Error Close() override { return {}; }
  utils::NetAddr LocalAddr() const override { return local_; }
  utils::NetAddr RemoteAddr() const override;
  utils::Error Write(std::span<const uint8_t> p, uint16_t gsoSize, protocol::ECN ecn) override;
  utils::Error WriteTo(std::span<const uint8_t> p, const utils::NetAddr& addr) override;
  connCapabilities capabilities() const override { return caps_; }
  utils::Error WritePath(std::span<const uint8_t> p, uint16_t gsoSize, protocol::ECN ecn, const utils::NetAddr& addr,
                         const packetInfo& info) override;

 private:
  const utils::NetAddr local_;
  mutable std::mutex mu_;
  utils::NetAddr remote_;  // guarded by mu_
  const connCapabilities caps_;
  const transmitFunc transmit_;
};

// The connection table of one endpoint, in the transport's role.
class SimRunner final : public connRunner {
 public:
  using sendFunc = std::function<void(std::span<const uint8_t>, const utils::NetAddr&)>;
  SimRunner(std::function<monotime::Time()> clock, sendFunc send, std::shared_ptr<utils::Logger> logger)
      : clock_(std::move(clock)), send_(std::move(send)), logger_(std::move(logger)) {}

  bool Add(const protocol::ConnectionID& id, std::shared_ptr<packetHandler> h) override;
  void AddResetToken(const protocol::StatelessResetToken& token, std::shared_ptr<packetHandler> h) override;
  void Remove(const protocol::ConnectionID& id) override;
  void RemoveResetToken(const protocol::StatelessResetToken& token) override;
  void ReplaceWithClosed(std::vector<protocol::ConnectionID> ids, std::vector<uint8_t> connClose,
                         monotime::Duration expiry) override;

  // Hands the datagram to the handler of its destination ID; true when one
  // took it (otherwise its buffer is released).
  bool Route(receivedPacket p, size_t shortHeaderConnIDLen);
  size_t Handlers();
  size_t ResetTokens();
  bool Has(const protocol::ConnectionID& id);
  // What the connection left behind at its end.
  int RemoveCalls() const { return removeCalls_; }
  int ReplaceCalls() const { return replaceCalls_; }
  const std::vector<uint8_t>& LastCloseDatagram() const { return lastClose_; }
  // Drops every handler (breaks the table's references to connections).
  void Clear();

 private:
  std::function<monotime::Time()> clock_;
  sendFunc send_;
  std::shared_ptr<utils::Logger> logger_;
  std::mutex mu_;
  std::map<std::vector<uint8_t>, std::shared_ptr<packetHandler>> handlers_;
  std::map<std::vector<uint8_t>, monotime::Time> expiries_;
  std::map<protocol::StatelessResetToken, std::shared_ptr<packetHandler>> resetTokens_;
  int removeCalls_ = 0;
  int replaceCalls_ = 0;
  std::vector<uint8_t> lastClose_;
};

// One direction between two addresses.
struct SimRoute {
  int dir = 0;  // 0 client to server, 1 server to client
  utils::NetAddr from;
  utils::NetAddr to;
};

struct SimOptions {
  Config ClientConfig;
  Config ServerConfig;
  protocol::Version Version = protocol::Version1;
  protocol::Version ServerVersion = protocol::Version1;  // of the server's connection
  std::vector<protocol::Version> ServerVersions;  // non-empty: version negotiation for others
  monotime::Duration Delay = std::chrono::milliseconds(10);  // one way
  size_t MTU = 1452;
  // Drop rule: direction 0 client to server, 1 server to client; index
  // counts the datagrams sent in that direction from 0.
  std::function<bool(int dir, uint64_t index, std::span<const uint8_t> data)> Drop;
  bool Retry = false;          // the first Initial gets a Retry
  bool RetryBadTag = false;    // ... whose integrity tag does not match
  bool SecondRetry = false;    // and a second, valid one after the first was accepted
  int ClientConnIDLen = 4;
  int ServerConnIDLen = 8;
  protocol::PacketNumber InitialPacketNumber = 0;
  bool HasNegotiatedVersion = false;
  bool Trace = true;
  bool GSO = false;
  // Further addresses of each side, besides 10.0.0.1:50000 (client) and
  // 10.0.0.2:4433 (server).
  std::vector<utils::NetAddr> ClientExtraAddrs;
  std::vector<utils::NetAddr> ServerExtraAddrs;
  // Per-route rule: index counts the datagrams of the route from 0.
  std::function<bool(const SimRoute& route, uint64_t index)> DropRoute;
  // One-way delay of a route; unset: Delay.
  std::function<monotime::Duration(const SimRoute& route)> RouteDelay;
  // Real time instead: the real send queues, the monotonic clock, every
  // datagram handed to its receiver at once on the sending thread, and the
  // loops on threads of their own (StartThreads). Delay, Retry and version
  // negotiation do not apply.
  bool RealTime = false;
};

class ConnPair {
 public:
  struct Side {
    std::shared_ptr<Conn> conn;
    std::shared_ptr<EventRecorder> recorder;
    std::unique_ptr<SimRunner> runner;
    utils::NetAddr addr;                 // the first address
    std::vector<utils::NetAddr> addrs;  // every address, the first one first
    bool started = false;
    bool finished = false;
    bool hasPlan = false;
    connLoopAccess::Plan plan;
    utils::Error result;  // run()'s result once finished
    uint64_t sent = 0;    // datagrams sent
  };

  explicit ConnPair(SimOptions opts);
  // Ends loops still running (destroying them), then joins their threads.
  ~ConnPair();
  ConnPair(const ConnPair&) = delete;
  ConnPair& operator=(const ConnPair&) = delete;

  Side& Client() { return client_; }
  Side& Server() { return server_; }
  monotime::Time Now() const { return now_; }
  monotime::Time Start() const { return start_; }

  // Runs both loops until pred() holds (checked after every step) or the
  // simulated time passes limit from now, or both loops ended. Returns
  // pred() at the end.
  bool RunUntil(const std::function<bool()>& pred, monotime::Duration limit);
  // Runs for `d` of simulated time.
  void RunFor(monotime::Duration d);
  bool HandshakeComplete() { return client_.conn->HandshakeComplete().IsSet() && server_.conn->HandshakeComplete().IsSet(); }
  bool BothFinished() const { return client_.finished && server_.finished; }

  // RealTime: runs both loops on threads; Join waits for both to end and
  // stores their results in the sides.
  void StartThreads();
  void Join();

  // Sends raw bytes to a side as if from its peer, after the link delay.
  void Inject(int dir, std::vector<uint8_t> datagram);
  // Datagrams in flight and delivered, per direction.
  uint64_t Sent(int dir) const {
    std::lock_guard<std::mutex> lock(sentMu_);
    return dir == 0 ? client_.sent : server_.sent;
  }
  uint64_t Dropped(int dir) const { return dropped_[dir]; }
  // Datagrams sent on a route (before any drop), and those delivered.
  uint64_t RouteSent(const utils::NetAddr& from, const utils::NetAddr& to) const;
  uint64_t RouteDelivered(const utils::NetAddr& from, const utils::NetAddr& to) const;
  // Datagrams sent to `to` from anywhere, delivered or not.
  uint64_t SentTo(const utils::NetAddr& to) const;
  // From now on the server sees the client's first address as `external`
  // (and its replies to `external` reach the client); unset: no NAT.
  void SetClientNAT(const utils::NetAddr& external);

  // Server details for crafting packets.
  protocol::ConnectionID ServerConnID() const { return serverConnID_; }
  protocol::ConnectionID ClientConnID() const { return clientConnID_; }
  protocol::ConnectionID OriginalDestConnID() const { return origDestConnID_; }
  protocol::StatelessResetToken ServerResetToken();
  // Loops turned and clock jumps made so far.
  uint64_t Steps() const { return steps_; }

 private:
  struct inflight {
    monotime::Time at;
    int dir;
    uint64_t seq;
    std::vector<uint8_t> data;
    utils::NetAddr from;  // as the receiver sees it
    utils::NetAddr to;    // the receiver's own address
  };
  struct routeCount {
    uint64_t sent = 0;
    uint64_t delivered = 0;
  };
  // to unset: the peer's first address; from unset: the side's first
  // address.
  void transmit(int dir, std::span<const uint8_t> data, uint16_t gsoSize, const utils::NetAddr& to = {},
                const utils::IPAddr& from = {});
  // The route of one datagram; false when it cannot travel.
  bool route(int dir, const utils::NetAddr& to, const utils::IPAddr& fromIP, inflight& d);
  static std::string routeKey(const utils::NetAddr& from, const utils::NetAddr& to);
  void deliver(inflight d);
  bool serverIntercept(const inflight& d);
  bool stepSide(Side& s);
  void finishSide(Side& s, utils::Error err);

  SimOptions opts_;
  monotime::Time start_;
  monotime::Time now_;
  Side client_;
  Side server_;
  std::vector<inflight> inflight_;
  uint64_t seq_ = 0;
  uint64_t dropped_[2] = {0, 0};
  std::map<std::string, routeCount> routes_;  // guarded by sentMu_
  std::map<std::string, uint64_t> sentTo_;    // guarded by sentMu_
  utils::NetAddr clientNAT_;                  // guarded by sentMu_
  uint64_t steps_ = 0;
  protocol::ConnectionID clientConnID_;
  protocol::ConnectionID origDestConnID_;
  protocol::ConnectionID serverConnID_;
  protocol::ConnectionID retrySrcConnID_;
  int retriesSent_ = 0;
  std::shared_ptr<statelessResetter> serverResetter_;
  mutable std::mutex sentMu_;  // RealTime: the counters and the drop rule
  std::thread clientThread_;
  std::thread serverThread_;
};

// Non-blocking stream helpers for the simulation's thread.
// Up to p.size() bytes that are there now (EOF and errors in Err).
IOResult ReadAvailable(Stream& s, std::span<uint8_t> p);
// Writes as much of p as the stream takes without waiting for the loop;
// returns the bytes taken.
size_t WriteSome(Stream& s, std::span<const uint8_t> p);

// TLS configurations for the test certificate and ALPN "plexora-test".
std::shared_ptr<const handshake::TLSConfig> ServerTLSConfig();
std::shared_ptr<const handshake::TLSConfig> ClientTLSConfig();

}  // namespace quic::testing
