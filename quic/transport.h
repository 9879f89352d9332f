// The Transport: one UDP socket and everything that belongs to the socket
// rather than to one connection.
//
// A Transport wraps its socket in the socket layer (sys_conn.h), runs one
// read thread that routes every datagram to the handler registered under
// the datagram's destination connection ID, and one send thread for the
// datagrams it sends itself (the repeated CONNECTION_CLOSE of closed
// connections and stateless resets). It keeps the table from our connection
// IDs and from the peer's stateless reset tokens to packet handlers, and
// creates at most one server (server.h) for the long-header packets that
// belong to no connection yet. Connections reach the table through the
// connRunner interface.
//
// Use: set the options, then call Listen (or dial through it); the first use
// initialises the Transport and starts its threads. Close ends it: every
// registered connection is destroyed, the read thread stops, and the socket
// is closed when the Transport created it (ListenAddr, dialing).
//
// Threads: every public member function may be called from any thread, but
// never from a connection's event loop for Close. The options must not
// change after the first use. One mutex guards the tables, the server and
// the close error; handlers are called outside it, except the server's
// handlePacket, which never waits.
//
// Lifetimes: the Transport must outlive the connections it serves (they hold
// a plain pointer to it as their connRunner); its destructor closes it and
// destroys whatever is still registered. It is neither copyable nor movable.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "quic/bounded_queue.h"
#include "quic/config.h"
#include "quic/conn_runner.h"
#include "quic/internal/handshake/tls_config.h"
#include "quic/internal/handshake/token_protector.h"
#include "quic/internal/monotime/monotime.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/context.h"
#include "quic/internal/utils/error.h"
#include "quic/internal/utils/latch.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/utils/net_addr.h"
#include "quic/internal/utils/signal.h"
#include "quic/packet_conn.h"
#include "quic/packet_handler.h"
#include "quic/qlog/types.h"
#include "quic/qlogwriter/qlogwriter.h"
#include "quic/stateless_resetter.h"
#include "quic/sys_conn.h"

namespace quic {

class baseServer;
class Listener;

// The error of a closed Transport. Text: "quic: transport closed", or
// "quic: transport closed: <cause>" with a cause. It unwraps to
// utils::ErrNetClosed() and to the cause, and Is() every other
// errTransportClosed.
class errTransportClosed final : public utils::ErrorBase {
 public:
  explicit errTransportClosed(utils::Error cause = {}) : cause(std::move(cause)) {}
  std::string Text() const override;
  std::vector<utils::Error> Unwrap() const override;
  bool Is(const utils::Error& target) const override;

  utils::Error cause;
};
// An errTransportClosed without cause, for comparisons with utils::Is.
const utils::Error& ErrTransportClosed();
// "listener already set": a Transport serves at most one server.
const utils::Error& errListenerAlreadySet();

// The Transport's table as the server sees it: the connRunner operations,
// a look-up, and the registration of a new connection under two IDs.
class packetHandlerRegistry : public connRunner {
 public:
  // The handler under id; null when there is none.
  virtual std::shared_ptr<packetHandler> Get(const protocol::ConnectionID& id) = 0;
  // Routes clientDestConnID and newConnID to h, unless clientDestConnID is
  // already routed (then nothing changes and the result is false). The
  // entry under newConnID is replaced.
  virtual bool AddWithConnID(const protocol::ConnectionID& clientDestConnID, const protocol::ConnectionID& newConnID,
                             std::shared_ptr<packetHandler> h) = 0;

 protected:
  ~packetHandlerRegistry() = default;
};

// The callback that gives a new server connection its context: an error
// refuses the client with CONNECTION_REFUSED.
using ConnContextFunc = std::function<utils::Result<utils::Context>(const utils::Context&, const ClientInfo&)>;

class Transport final : public packetHandlerRegistry, private resetTokenTable {
 public:
  Transport() = default;
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // ---- Options, set before the first use.

  // The socket to serve. A socket that already is a rawConn is used as it
  // is; any other is wrapped by wrapConn.
  std::shared_ptr<PacketConn> Conn;
  // Length of the connection IDs generated when no generator is given; 0
  // means 4 (protocol::DefaultConnectionIDLength), or zero-length IDs for a
  // dialing Transport.
  int ConnectionIDLength = 0;
  // Generator of our connection IDs; its ConnectionIDLen decides the length.
  std::shared_ptr<protocol::ConnectionIDGenerator> ConnectionIDGenerator;
  // The key of our stateless reset tokens. Only with a key does the
  // Transport send stateless resets.
  std::optional<quic::StatelessResetKey> StatelessResetKey;
  // The key of address-validation tokens; 32 random bytes when absent.
  std::optional<handshake::TokenProtectorKey> TokenGeneratorKey;
  // Longest accepted age of a NEW_TOKEN token; 0 means 24 h.
  monotime::Duration MaxTokenAge{0};
  // The server drops packets of versions it does not speak instead of
  // answering them with version negotiation.
  bool DisableVersionNegotiationPackets = false;
  // Asked for every new client without a valid token; true demands a Retry.
  std::function<bool(const utils::NetAddr&)> VerifySourceAddress;
  // Gives each new server connection its context.
  ConnContextFunc ConnContext;
  // Receives the Transport's packet-dropped events; closed with the
  // Transport.
  std::shared_ptr<qlogwriter::Recorder> Tracer;

  // ---- Public operations.

  // A server on this Transport, without early data. Errors: a missing TLS
  // configuration, an invalid configuration, the Transport's close error,
  // errListenerAlreadySet(), the initialisation error.
  [[nodiscard]] utils::Result<Listener> Listen(const handshake::TLSConfig* tlsConf, const Config* conf);
  // Writes b to addr through the socket, without packet information,
  // segmentation or ECN mark.
  WriteResult WriteTo(std::span<const uint8_t> b, const utils::NetAddr& addr);
  // Closes the Transport: destroys every registered connection, ends the
  // read thread and closes the socket if the Transport created it (whose
  // error is returned). A second Close changes nothing.
  utils::Error Close();

  // ---- connRunner and packetHandlerRegistry (any thread).

  bool Add(const protocol::ConnectionID& id, std::shared_ptr<packetHandler> h) override;
  void AddResetToken(const protocol::StatelessResetToken& token, std::shared_ptr<packetHandler> h) override;
  void Remove(const protocol::ConnectionID& id) override;
  void RemoveResetToken(const protocol::StatelessResetToken& token) override;
  void ReplaceWithClosed(std::vector<protocol::ConnectionID> ids, std::vector<uint8_t> connClose,
                         monotime::Duration expiry) override;
  std::shared_ptr<packetHandler> Get(const protocol::ConnectionID& id) override;
  bool AddWithConnID(const protocol::ConnectionID& clientDestConnID, const protocol::ConnectionID& newConnID,
                     std::shared_ptr<packetHandler> h) override;

  // ---- For the server and for dialing.

  // The server with its early-data switch. Same errors as Listen.
  [[nodiscard]] utils::Result<std::shared_ptr<baseServer>> createServer(const handshake::TLSConfig* tlsConf,
                                                                        const Config* conf, bool allow0RTT);
  // Initialises once (socket wrapping, keys, ID generator, threads); later
  // calls return the first result. allowZeroLengthConnIDs: a dialing
  // Transport without options uses zero-length source IDs.
  [[nodiscard]] utils::Error init(bool allowZeroLengthConnIDs);
  // Makes this a Transport that owns its socket (closes it when reading
  // ends) and serves one server or one dial. Call before the first use.
  void setSingleUse() {
    createdConn_ = true;
    isSingleUse_ = true;
  }
  bool isSingleUse() const { return isSingleUse_; }
  // The close error; empty while open.
  utils::Error closeError();
  // For dialing: under the table's lock, unless the Transport is closed
  // (then its close error is returned and build is not called), stores the
  // handler that build returns under id, replacing any entry. build must
  // not call back into the Transport.
  [[nodiscard]] utils::Error addDialedConn(const protocol::ConnectionID& id,
                                           const std::function<std::shared_ptr<packetHandler>()>& build);
  // Valid after a successful init.
  const std::shared_ptr<rawConn>& rawConnection() const { return conn_; }
  const std::shared_ptr<protocol::ConnectionIDGenerator>& connIDGenerator() const { return connIDGenerator_; }
  const std::shared_ptr<statelessResetter>& resetter() const { return statelessResetter_; }
  int connIDLen() const { return connIDLen_; }
  // The logger of the Transport's own lines (the default logger); a test may
  // set it before the first use.
  void setLogger(std::shared_ptr<utils::Logger> logger) { logger_ = std::move(logger); }

 private:
  friend class transportTestAccess;

  // Wake-up bits of the send thread.
  static constexpr uint64_t bitClosePacket = 1;
  static constexpr uint64_t bitStatelessReset = 2;
  static constexpr uint64_t bitTimer = 4;
  static constexpr uint64_t bitListeningEnded = 8;

  void doInit(bool allowZeroLengthConnIDs);
  void runReadLoop();
  void runSendQueue();
  void handlePacket(receivedPacket p);
  // Closes with a cause (none for Close); see the file comment.
  void close(const utils::Error& cause);
  // The server's callback when it was closed on its own.
  void closeServer();
  // Called with mutex_ held.
  void maybeStopListening();
  // The expiries of closed-connection entries that are due; the next
  // deadline (zero: none).
  monotime::Time runDueExpiries(monotime::Time now);
  void recordDropped(qlog::PacketType packetType, int64_t length, qlog::PacketDropReason trigger);

  // resetTokenTable
  std::function<void(utils::Error)> resetTokenDestroyer(const protocol::StatelessResetToken& token) override;

  struct tokenHash {
    size_t operator()(const protocol::StatelessResetToken& t) const noexcept;
  };
  struct closedExpiry {
    monotime::Time at;
    std::vector<protocol::ConnectionID> ids;
  };

  std::once_flag initOnce_;
  utils::Error initErr_;
  bool initDone_ = false;  // written once inside initOnce_

  std::mutex mutex_;
  std::unordered_map<protocol::ConnectionID, std::shared_ptr<packetHandler>> handlers_;  // guarded by mutex_
  std::unordered_map<protocol::StatelessResetToken, std::shared_ptr<packetHandler>, tokenHash>
      resetTokens_;                          // guarded by mutex_
  std::shared_ptr<baseServer> server_;       // guarded by mutex_
  utils::Error closeErr_;                    // guarded by mutex_
  std::multimap<monotime::Time, std::vector<protocol::ConnectionID>> expiries_;  // guarded by mutex_

  int connIDLen_ = 0;
  std::shared_ptr<protocol::ConnectionIDGenerator> connIDGenerator_;
  std::shared_ptr<statelessResetter> statelessResetter_;
  std::unique_ptr<statelessResetSender> resetSender_;
  std::shared_ptr<rawConn> conn_;
  handshake::TokenProtectorKey tokenKey_{};
  std::shared_ptr<utils::Logger> logger_;

  utils::WakeSet sendWakes_;
  boundedQueue<closePacket> closeQueue_{4, sendWakes_, bitClosePacket};
  boundedQueue<receivedPacket> statelessResetQueue_{4, sendWakes_, bitStatelessReset};
  utils::Latch listening_;  // set when the read thread has ended

  bool createdConn_ = false;
  bool isSingleUse_ = false;

  std::thread readThread_;
  std::thread sendThread_;
};

}  // namespace quic
