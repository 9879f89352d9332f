// The server: admission of new connections.
//
// A baseServer receives from its Transport every long-header datagram whose
// destination connection ID is not registered yet. Its run loop decides for
// each one: a new connection (a client Initial that is admitted), a packet
// for a connection being made (0-RTT packets wait in queues, see
// zero_rtt_queue.h), a reply without connection (Retry, an Initial carrying
// INVALID_TOKEN or CONNECTION_REFUSED, version negotiation), or a drop. The
// replies are built and written by a reply thread of their own
// (server_replies.cpp). Every admitted connection gets an admission thread
// that waits for its handshake and then offers it to the accept queue (at
// most 32 waiting); the application takes connections from there through a
// Listener.
//
// Threads: the run loop owns all admission state (the 0-RTT queues need no
// lock); the Transport's read thread only offers datagrams (handlePacket
// never waits); the reply thread owns the reply buffers; one admission
// thread and one event-loop thread per admitted connection; the callers of
// Accept and Close.
//
// Buffers: every datagram handed to the server is either handed on (to a
// connection, a reply queue, a 0-RTT queue) or released, drops included.
//
// Lifetimes: a baseServer is shared-owned by its Transport (until it is
// closed) and its Listener; its threads refer to it plainly, and its close
// (also run by its destructor) waits for all of them except the
// connections' event loops, which belong to the connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "quic/bounded_queue.h"
#include "quic/config.h"
#include "quic/internal/handshake/tls_config.h"
#include "quic/internal/handshake/token_generator.h"
#include "quic/internal/handshake/token_protector.h"
#include "quic/internal/monotime/monotime.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/context.h"
#include "quic/internal/utils/error.h"
#include "quic/internal/utils/latch.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/utils/net_addr.h"
#include "quic/internal/utils/signal.h"
#include "quic/internal/wire/header.h"
#include "quic/packet_handler.h"
#include "quic/qlog/types.h"
#include "quic/qlogwriter/qlogwriter.h"
#include "quic/send_conn.h"
#include "quic/stateless_resetter.h"
#include "quic/sys_conn.h"
#include "quic/transport.h"
#include "quic/zero_rtt_queue.h"

namespace quic {

namespace handshake {
class LongHeaderSealer;
}

// "quic: server closed"; unwraps to utils::ErrNetClosed().
const utils::Error& errServerClosed();

// A server-side connection as the server drives it: the packet handler
// registered under its first IDs, its event loop and the signals that the
// admission thread waits for.
class serverConn : public packetHandler {
 public:
  // The event loop; the server runs it on a thread of its own, once.
  virtual utils::Error run() = 0;
  virtual utils::Latch& HandshakeComplete() = 0;
  // Set once early data may be used (the peer's or remembered parameters
  // are in place).
  virtual utils::Latch& earlyConnReady() = 0;
  // Cancelled when the connection has ended.
  virtual const utils::Context& Context() const = 0;
  // Refuses a connection whose run() was never started: records err, lets
  // go of the queued datagrams and cancels the context. Sends nothing and
  // does not wait.
  virtual void closeUnstarted(const utils::Error& err) = 0;
  // What Accept hands to the application.
  virtual std::shared_ptr<quic::Conn> conn() const = 0;
};

// The arguments of the server-side connection constructor.
struct newConnArgs {
  utils::Context ctx;
  utils::CancelFunc ctxCancel;
  std::shared_ptr<sendConn> conn;
  connRunner* runner = nullptr;
  protocol::ConnectionID origDestConnID;
  std::optional<protocol::ConnectionID> retrySrcConnID;
  protocol::ConnectionID clientDestConnID;
  protocol::ConnectionID destConnID;  // the client's source ID
  protocol::ConnectionID srcConnID;   // our new ID
  std::shared_ptr<protocol::ConnectionIDGenerator> connIDGenerator;
  std::shared_ptr<statelessResetter> resetter;
  std::shared_ptr<const Config> config;
  std::shared_ptr<const handshake::TLSConfig> tlsConf;
  std::shared_ptr<handshake::TokenGenerator> tokenGenerator;
  bool clientAddressValidated = false;
  monotime::Duration rtt{0};
  std::shared_ptr<qlogwriter::Trace> qlogTrace;
  std::shared_ptr<utils::Logger> logger;
  protocol::Version version{};
};

using newConnFunc = std::function<std::shared_ptr<serverConn>(newConnArgs)>;

// The constructor that servers made by a Transport use: by default the
// connection engine's newConnection (server_conn.cpp); tests may replace it
// before they create a server.
newConnFunc& serverConnConstructor();

// A datagram answered without a connection, with the parsed header of its
// first packet.
struct rejectedPacket {
  receivedPacket packet;
  wire::Header hdr;
};

// Everything newServer needs.
struct serverOptions {
  std::shared_ptr<rawConn> conn;
  packetHandlerRegistry* tr = nullptr;
  std::shared_ptr<protocol::ConnectionIDGenerator> connIDGenerator;
  std::shared_ptr<quic::statelessResetter> statelessResetter;
  ConnContextFunc connContext;
  std::shared_ptr<const handshake::TLSConfig> tlsConf;
  std::shared_ptr<const Config> config;  // filled
  std::shared_ptr<qlogwriter::Recorder> tracer;
  std::function<void()> onClose;
  handshake::TokenProtectorKey tokenGeneratorKey{};
  monotime::Duration maxTokenAge = protocol::TokenValidity;
  std::function<bool(const utils::NetAddr&)> verifySourceAddress;
  bool disableVersionNegotiation = false;
  bool acceptEarlyConns = false;
  newConnFunc newConn;
  // Unset: the default logger with the prefix "server".
  std::shared_ptr<utils::Logger> logger;
  // The wall clock for token ages; unset: the system clock.
  std::function<std::chrono::system_clock::time_point()> wallClock;
};

class baseServer {
 public:
  // Use newServer.
  explicit baseServer(serverOptions opts);
  ~baseServer();
  baseServer(const baseServer&) = delete;
  baseServer& operator=(const baseServer&) = delete;

  // From the Transport's read thread, under the Transport's lock: queues
  // the datagram for the run loop without waiting, or drops it.
  void handlePacket(receivedPacket p);
  // The next connection whose handshake completed (or, with early
  // connections, whose early data may be used). After the server closed:
  // the connections queued before, then the close error. The context's
  // error when it ends first.
  [[nodiscard]] utils::Result<std::shared_ptr<serverConn>> accept(const utils::Context& ctx);
  // Closes with errServerClosed(); returns when every admission thread has
  // ended.
  void Close();
  // transportClose: the Transport is closing (it has destroyed or will
  // destroy the connections); the Transport is then not called back, and
  // connections still queued for accepting are dropped.
  void close(const utils::Error& err, bool transportClose);
  utils::NetAddr Addr() const { return conn_->LocalAddr(); }

 private:
  friend std::shared_ptr<baseServer> newServer(serverOptions opts);
  friend class serverTestAccess;

  // Wake-up bits of the run loop.
  static constexpr uint64_t bitReceived = 1;
  static constexpr uint64_t bitClosed = 2;
  // Wake-up bits of the reply thread.
  static constexpr uint64_t bitRetry = 1;
  static constexpr uint64_t bitConnectionRefused = 2;
  static constexpr uint64_t bitInvalidToken = 4;
  static constexpr uint64_t bitVersionNegotiation = 8;
  static constexpr uint64_t bitStopReplies = 16;

  void start();
  void run();
  // Whether the datagram was kept (handed on); otherwise the caller
  // releases it.
  bool handlePacketImpl(receivedPacket& p);
  // Handles an Initial; the datagram is always taken over.
  [[nodiscard]] utils::Error handleInitialImpl(receivedPacket p, const wire::Header& hdr);
  bool validateToken(const handshake::Token& token, const utils::NetAddr& addr) const;
  void refuse(receivedPacket p, const wire::Header& hdr);
  void handleNewConn(std::shared_ptr<serverConn> c);
  void recordDropped(qlogwriter::Recorder* r, qlog::PacketType packetType, protocol::PacketNumber pn,
                     protocol::Version v, int64_t length, qlog::PacketDropReason trigger) const;

  // 0-RTT packets (server_zero_rtt.cpp).
  bool handle0RTTPacket(receivedPacket& p);

  // Replies (server_replies.cpp).
  void runSendQueue();
  void sendRetry(rejectedPacket p);
  void sendInvalidToken(rejectedPacket p);
  void sendConnectionRefused(rejectedPacket p);
  [[nodiscard]] utils::Error sendError(const utils::NetAddr& remote, const wire::Header& hdr,
                                       handshake::LongHeaderSealer& sealer, qerr::TransportErrorCode code,
                                       const packetInfo& info);
  void maybeSendVersionNegotiation(receivedPacket p);

  packetHandlerRegistry* const tr_;
  const bool disableVersionNegotiation_;
  const bool acceptEarlyConns_;
  const std::shared_ptr<const handshake::TLSConfig> tlsConf_;
  const std::shared_ptr<const Config> config_;
  const std::shared_ptr<rawConn> conn_;
  const std::shared_ptr<handshake::TokenGenerator> tokenGenerator_;
  const monotime::Duration maxTokenAge_;
  const std::shared_ptr<protocol::ConnectionIDGenerator> connIDGenerator_;
  const std::shared_ptr<statelessResetter> statelessResetter_;
  const std::function<void()> onClose_;
  const ConnContextFunc connContext_;
  const newConnFunc newConn_;
  const std::function<bool(const utils::NetAddr&)> verifySourceAddress_;
  const std::shared_ptr<qlogwriter::Recorder> qloggerOwner_;
  qlogwriter::Recorder* const qlogger_;
  const std::shared_ptr<utils::Logger> logger_;
  const std::function<std::chrono::system_clock::time_point()> wallClock_;

  // Run loop.
  utils::WakeSet loopWakes_;
  boundedQueue<receivedPacket> receivedPackets_{protocol::MaxServerUnprocessedPackets, loopWakes_, bitReceived};
  std::atomic<bool> closed_{false};  // errorChan, as handlePacket reads it
  zeroRTTQueues zeroRTTQueues_;      // run loop only

  // Replies.
  utils::WakeSet replyWakes_;
  boundedQueue<receivedPacket> versionNegotiationQueue_{4, replyWakes_, bitVersionNegotiation};
  boundedQueue<rejectedPacket> invalidTokenQueue_{4, replyWakes_, bitInvalidToken};
  boundedQueue<rejectedPacket> connectionRefusedQueue_{4, replyWakes_, bitConnectionRefused};
  boundedQueue<rejectedPacket> retryQueue_{8, replyWakes_, bitRetry};

  // Accepting.
  utils::WakeSet acceptWakes_;
  boundedQueue<std::shared_ptr<serverConn>> connQueue_{protocol::MaxAcceptQueueSize, acceptWakes_, 1};
  utils::Signal connQueued_{acceptWakes_, 1};

  // Closing.
  std::mutex closeMx_;
  utils::Error closeErr_;  // guarded by closeMx_
  utils::Latch errorChan_;
  utils::Latch stopAccepting_;
  utils::Latch running_;  // set when the run loop has ended

  // Admission threads still running.
  std::mutex handshakingMu_;
  std::condition_variable handshakingCv_;
  int handshakingCount_ = 0;  // guarded by handshakingMu_

  std::thread runThread_;
  std::thread replyThread_;
};

// Builds a server and starts its run loop and reply thread.
std::shared_ptr<baseServer> newServer(serverOptions opts);

// A QUIC server as the application sees it.
class Listener {
 public:
  Listener() = default;
  Listener(std::shared_ptr<baseServer> s, std::shared_ptr<Transport> tr)
      : baseServer_(std::move(s)), transport_(std::move(tr)) {}

  // The next connection whose handshake has completed; waits for one. After
  // Close: the connections that were already queued, then
  // errServerClosed(). When ctx ends first: its error.
  [[nodiscard]] utils::Result<std::shared_ptr<quic::Conn>> Accept(const utils::Context& ctx);
  // Stops admitting clients; connections already accepted live on.
  utils::Error Close();
  utils::NetAddr Addr() const;

  const std::shared_ptr<baseServer>& server() const { return baseServer_; }

 private:
  std::shared_ptr<baseServer> baseServer_;
  std::shared_ptr<Transport> transport_;  // set when the listener owns its Transport (ListenAddr)
};

// Resolves "host:port" (the host may be a name or an IP address, an IPv6
// one in brackets) to a UDP address; IPv4 is preferred for a name.
[[nodiscard]] utils::Result<utils::NetAddr> resolveUDPAddr(std::string_view text);

// Binds a UDP socket to addr ("host:port"; the host may be a name) and
// serves it with a Transport of its own, which closes the socket when the
// listener is closed and its connections are gone. Errors: resolution and
// binding, and those of Transport::Listen (the socket is then closed).
[[nodiscard]] utils::Result<Listener> ListenAddr(std::string_view addr, const handshake::TLSConfig* tlsConf,
                                                 const Config* conf);

}  // namespace quic
