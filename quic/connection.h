// One QUIC connection, on either side.
//
// A Conn owns every piece of per-connection state and every object that
// serves it: the crypto set-up, both packet handlers, the flow controllers,
// the streams map, the crypto streams, the datagram queue, the packer and
// unpacker, the framer, the retransmission queue, the send queue, the MTU
// discoverer and the connection-ID managers. It runs one event loop, run(),
// on a thread that its creator starts; all connection state belongs to that
// thread. A second thread, started by run(), drives the send queue.
//
// The event loop waits on one utils::WakeSet with a bit per source: queued
// datagrams, "something may be sent", a close request and the send queue's
// room. Its one timer is the deadline handed to that wait, re-armed every
// turn to the earliest of the idle, handshake, keep-alive, ACK,
// loss-detection and pacing deadlines.
//
// Threads that reach a Conn: its event loop (everything); its send-queue
// thread (the send queue only); the transport's read thread (handlePacket:
// the receive queue under receivedPacketMx_ and a wake-up); application
// threads (streams, the datagram queue, ConnectionState, the public
// accessors); any thread that closes or destroys it (a compare-and-swap of
// the close reason and a wake-up). Streams never block the loop: they wake
// it through sendingScheduled.
//
// Lifetimes: a Conn is shared-owned (std::shared_ptr). The thread running
// run() keeps it alive; the transport's table holds it under its connection
// IDs; streams hold it weakly. The Conn never joins the thread that runs
// run(). Members are declared so that the sent-packet records go before
// the streams map, the retransmission queue, the MTU discoverer and the
// crypto streams whose frames they borrow.
//
// Multipath: a connection whose configuration has a multipath controller
// announces enable_multipath; when the peer does too, multipath turns on
// once the peer's transport parameters are applied, and from then on every
// 1-RTT packet takes the path the controller (or a queued reinjection)
// chooses, received datagrams are attributed to the controller's paths, and
// packet events reach the controller (connection_multipath.cpp,
// connection_reinjection.cpp). The server validates new peer addresses and
// migrates to them; paths the peer advertises are validated before they
// carry data (connection_paths.cpp).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quic/config.h"
#include "quic/conn_id_generator.h"
#include "quic/conn_id_manager.h"
#include "quic/conn_runner.h"
#include "quic/crypto_stream.h"
#include "quic/datagram_queue.h"
#include "quic/framer.h"
#include "quic/internal/ackhandler/received_packet_handler.h"
#include "quic/internal/ackhandler/sent_packet_handler.h"
#include "quic/internal/flowcontrol/connection_flow_controller.h"
#include "quic/internal/handshake/crypto_setup.h"
#include "quic/internal/handshake/tls_config.h"
#include "quic/internal/handshake/token_generator.h"
#include "quic/internal/monotime/monotime.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/context.h"
#include "quic/internal/utils/error.h"
#include "quic/internal/utils/latch.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/utils/ring_buffer.h"
#include "quic/internal/utils/rtt_stats.h"
#include "quic/internal/utils/signal.h"
#include "quic/internal/wire/frame_parser.h"
#include "quic/internal/wire/header.h"
#include "quic/internal/wire/transport_parameters.h"
#include "quic/mtu_discoverer.h"
#include "quic/multipath_auto_paths.h"
#include "quic/multipath_controller.h"
#include "quic/multipath_duplication_policy.h"
#include "quic/multipath_reinjection.h"
#include "quic/packet_handler.h"
#include "quic/packet_packer.h"
#include "quic/packet_unpacker.h"
#include "quic/path_failure_detector.h"
#include "quic/path_manager.h"
#include "quic/path_manager_outgoing.h"
#include "quic/qlog/frame.h"
#include "quic/qlog/event.h"
#include "quic/qlogwriter/qlogwriter.h"
#include "quic/retransmission_queue.h"
#include "quic/send_conn.h"
#include "quic/send_queue.h"
#include "quic/stateless_resetter.h"
#include "quic/stream.h"
#include "quic/stream_sender.h"
#include "quic/streams_map.h"
#include "quic/sys_conn.h"

namespace quic {

namespace testing {
struct connLoopAccess;
}

// The monotonic instant 42 ms after the reference point, which no real
// instant takes (the clock starts an hour after it): a pacing deadline with
// this value asks the loop to send again at once.
inline constexpr monotime::Time deadlineSendImmediately = monotime::Time::FromNanos(42'000'000);

// Datagrams handled per call of handlePackets, so that timers and sending
// get their turn under load.
inline constexpr int maxPacketsToProcess = 32;

// Why a connection ends. An immediate close sends no CONNECTION_CLOSE.
struct closeError {
  utils::Error err;  // may be empty: a close without error
  bool immediate = false;
};

// The client must be dialed again after version negotiation: with this
// version, continuing the Initial packet numbers from nextPacketNumber.
// "closing connection in order to recreate it".
class errCloseForRecreating final : public utils::ErrorBase {
 public:
  errCloseForRecreating(protocol::PacketNumber pn, protocol::Version v) : nextPacketNumber(pn), nextVersion(v) {}
  std::string Text() const override { return "closing connection in order to recreate it"; }

  protocol::PacketNumber nextPacketNumber;
  protocol::Version nextVersion;
};

// The public snapshot of a connection.
struct ConnectionState {
  handshake::TLSConnectionState TLS;
  bool SupportsDatagrams = false;
  bool SupportsMultipath = false;
  bool SupportsStreamResetPartialDelivery = false;
  bool Used0RTT = false;
  protocol::Version Version{};
  bool GSO = false;
};

// Why the send path stopped in the last turn.
enum class blockMode : uint8_t { None = 0, CongestionLimited = 1, HardBlocked = 2 };
inline constexpr blockMode blockModeNone = blockMode::None;
inline constexpr blockMode blockModeCongestionLimited = blockMode::CongestionLimited;
inline constexpr blockMode blockModeHardBlocked = blockMode::HardBlocked;

// A packet waiting for its keys, with the datagram's trace identifier.
struct receivedPacketWithDatagramID {
  receivedPacket p;
  uint32_t datagramID = 0;
};

class wrappedConn;

class Conn final : public std::enable_shared_from_this<Conn>, public packetHandler, public streamSender {
  struct token {};

 public:
  // Use newConnection or newClientConnection.
  Conn(token, utils::Context ctx, utils::CancelFunc ctxCancel, std::shared_ptr<sendConn> conn,
       const protocol::ConnectionID& destConnID, const protocol::ConnectionID& srcConnID,
       std::shared_ptr<const Config> conf, protocol::Perspective perspective, std::shared_ptr<utils::Logger> logger,
       protocol::Version v);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // ---- Application API (any thread).

  // The next bidirectional stream the peer opened; waits for one. After the
  // connection ended: its error.
  utils::Result<std::shared_ptr<Stream>> AcceptStream(const utils::Context& ctx);
  // A new bidirectional stream; waits for stream credit from the peer.
  utils::Result<std::shared_ptr<Stream>> OpenStreamSync(const utils::Context& ctx);
  // Closes with an application error (sent to the peer in CONNECTION_CLOSE)
  // and waits until the event loop has ended. Never call it from the loop.
  utils::Error CloseWithError(qerr::ApplicationErrorCode code, std::string_view reason);
  // Lives as long as the connection; cancelled with the close error as
  // cause when run() returns.
  const utils::Context& Context() const { return ctx_; }
  // Set once the handshake completes.
  utils::Latch& HandshakeComplete() { return handshakeCompleteChan_; }
  // A refreshed copy of the public snapshot.
  quic::ConnectionState ConnectionState();
  utils::NetAddr LocalAddr() const { return conn_->LocalAddr(); }
  utils::NetAddr RemoteAddr() const { return conn_->RemoteAddr(); }

  // ---- For the transport, the server and the dialer.

  // The event loop. Returns the error that ended the connection (none for a
  // close without error). Start it on a thread of its own, once.
  utils::Error run();
  // Set when the peer's transport parameters (or remembered ones, for
  // 0-RTT) are in place.
  utils::Latch& earlyConnReady() { return earlyConnReadyChan_; }

  // packetHandler. handlePacket runs on the transport's read thread and
  // never blocks; a datagram that finds the queue full (256 waiting), or
  // arrives after the loop has ended, is dropped and its buffer released.
  void handlePacket(receivedPacket p) override;
  void destroy(const utils::Error& err) override;
  void closeWithTransportError(qerr::TransportErrorCode code) override;

  // The close of a connection whose run() was never started: records err,
  // lets go of the datagrams queued so far and cancels the context with err.
  // Nothing is sent. Does not wait.
  void closeUnstarted(const utils::Error& err);

  // streamSender (any thread; never waits for the loop).
  void onHasConnectionData() override;
  void onHasStreamControlFrame(protocol::StreamID id, std::shared_ptr<streamControlFrameGetter> getter) override;
  void onHasStreamData(protocol::StreamID id, std::shared_ptr<SendStream> str) override;
  void onStreamCompleted(protocol::StreamID id) override;

  // The stream flow controller factory handed to the streams map; called
  // only once the peer's parameters are known.
  std::shared_ptr<flowcontrol::StreamFlowController> newFlowController(protocol::StreamID id);

 private:
  friend class wrappedConn;
  friend struct testing::connLoopAccess;
  friend std::shared_ptr<wrappedConn> newServerConnection(
      utils::Context, utils::CancelFunc, std::shared_ptr<sendConn>, connRunner*, const protocol::ConnectionID&,
      const std::optional<protocol::ConnectionID>&, const protocol::ConnectionID&, const protocol::ConnectionID&,
      const protocol::ConnectionID&, std::shared_ptr<protocol::ConnectionIDGenerator>,
      std::shared_ptr<statelessResetter>, std::shared_ptr<const Config>, std::shared_ptr<const handshake::TLSConfig>,
      std::shared_ptr<handshake::TokenGenerator>, bool, monotime::Duration, std::shared_ptr<qlogwriter::Trace>,
      std::shared_ptr<utils::Logger>, protocol::Version);
  friend std::shared_ptr<wrappedConn> newClientConnectionImpl(
      const utils::Context&, std::shared_ptr<sendConn>, connRunner*, const protocol::ConnectionID&,
      const protocol::ConnectionID&, std::shared_ptr<protocol::ConnectionIDGenerator>,
      std::shared_ptr<statelessResetter>, std::shared_ptr<const Config>, std::shared_ptr<const handshake::TLSConfig>,
      protocol::PacketNumber, bool, bool, std::shared_ptr<qlogwriter::Trace>, std::shared_ptr<utils::Logger>,
      protocol::Version);

  // Wake-up bits of wakes_.
  static constexpr uint64_t bitReceivedPacket = 1;
  static constexpr uint64_t bitSendingScheduled = 2;
  static constexpr uint64_t bitClose = 4;
  static constexpr uint64_t bitSendQueueAvailable = 8;

  // ---- Construction (connection.cpp).
  void preSetup();
  // The trace's producer for this connection (none without a trace).
  void attachTrace(std::shared_ptr<qlogwriter::Trace> trace);
  // The peer's connection IDs, on the runner's reset-token table.
  void setUpConnIDManager(const protocol::ConnectionID& destConnID, connRunner* runner, const std::weak_ptr<Conn>& self);
  // The sent-packet handler and the first MTU estimate.
  void setUpSentPacketHandler(protocol::PacketNumber initialPacketNumber, bool peerAddressValidated);
  void setUpMultipathFields();
  // The packer, the unpacker and the crypto-stream router, once the crypto
  // set-up exists.
  void finishSetup(const protocol::ConnectionID& srcConnID);
  wire::TransportParameters ourTransportParameters(const protocol::ConnectionID& srcConnID,
                                                   const std::optional<protocol::StatelessResetToken>& token) const;
  void queueControlFrame(wire::FramePtr f);

  // ---- Run loop (connection_run_loop.cpp).
  // One turn up to its wait: what the loop does next.
  struct turnPlan {
    bool leave = false;    // leave the loop
    bool restart = false;  // start the next turn at once
    bool wait = false;     // wait for the first of `mask` or `deadline`
    monotime::Time deadline;
    uint64_t mask = 0;
  };
  // run() start steps; an error ends run() at once.
  [[nodiscard]] utils::Error runStart();
  turnPlan beginTurn();
  // The rest of the turn after its wait; `woken` holds the bits taken (0:
  // the timer, or no wait). Returns whether to leave the loop.
  bool finishTurn(uint64_t woken);
  // The exit steps after leaving the loop; returns run()'s result.
  utils::Error runFinish();
  // The actions on every way out of run().
  void releaseQueuedPackets(const utils::Error& err);
  void startSendQueue();
  void stopSendQueue();
  void maybeResetTimer();
  monotime::Time idleTimeoutStartTime() const;
  monotime::Time nextIdleTimeoutTime() const;
  monotime::Time nextKeepAliveTime() const;
  monotime::Duration pto(bool includeMaxAckDelay) const { return rttStats_->PTO(includeMaxAckDelay); }
  // Records the close reason unless one is recorded (the first one wins).
  void recordCloseError(const utils::Error& err, bool immediate);
  // An error from packet handling: immediate for a recognised stateless
  // reset and for recreation after version negotiation.
  void recordPacketHandlingError(const utils::Error& err);
  monotime::Time now() const { return clock_ ? clock_() : monotime::Now(); }

  // ---- Reception (connection_receive.cpp).
  struct processResult {
    bool wasProcessed = false;
    utils::Error err;
  };
  processResult handlePackets();
  // countBytes: the datagram counts towards the anti-amplification limit
  // (false for packets taken again from the undecryptable queue, which
  // were counted when they arrived).
  processResult handleOnePacket(receivedPacket p, uint32_t datagramID, bool countBytes = true);
  processResult handleShortHeaderPacket(receivedPacket p, bool isCoalesced, uint32_t datagramID,
                                        protocol::PathID pathID);
  processResult handleLongHeaderPacket(const wire::Header& hdr, receivedPacket p, uint32_t datagramID,
                                       protocol::PathID pathID);
  struct unpackErrorResult {
    bool wasQueued = false;
    utils::Error err;
  };
  unpackErrorResult handleUnpackError(const utils::Error& err, qlog::PacketType pt, receivedPacket& p,
                                      uint32_t datagramID);
  void tryQueueingUndecryptablePacket(receivedPacket p, qlog::PacketType pt, uint32_t datagramID);
  [[nodiscard]] utils::Error handleUnpackedLongHeaderPacket(const unpackedPacket& packet, protocol::ECN ecn,
                                                            monotime::Time rcvTime, uint32_t datagramID,
                                                            protocol::ByteCount packetSize);
  struct shortHeaderResult {
    bool isNonProbing = false;
    std::shared_ptr<wire::PathChallengeFrame> pathChallenge;
    utils::Error err;
  };
  shortHeaderResult handleUnpackedShortHeaderPacket(const protocol::ConnectionID& destConnID,
                                                    const unpackedShortHeaderPacket& packet, protocol::ECN ecn,
                                                    monotime::Time rcvTime, uint32_t datagramID,
                                                    protocol::ByteCount packetSize, protocol::PathID pathID);
  bool isStatelessReset(std::span<const uint8_t> datagram) const;
  // The server's reaction to a 1-RTT packet from a new peer address.
  [[nodiscard]] utils::Error handlePacketFromNewAddress(const receivedPacket& p, protocol::PacketNumber pn,
                                                        const shortHeaderResult& r);
  void dropUndecryptablePackets();
  void traceDropped(qlog::PacketType pt, const protocol::ConnectionID& destConnID, protocol::PacketNumber pn,
                    protocol::ByteCount length, uint32_t datagramID, qlog::PacketDropReason reason);

  // ---- Frame dispatch (connection_frames.cpp).
  struct framesResult {
    bool isAckEliciting = false;
    bool isNonProbing = false;
    std::shared_ptr<wire::PathChallengeFrame> pathChallenge;
    utils::Error err;
  };
  using frameLog = std::function<void(std::vector<qlog::Frame>)>;
  framesResult handleFrames(std::span<const uint8_t> data, const protocol::ConnectionID& destConnID,
                            protocol::EncryptionLevel encLevel, const frameLog& log, monotime::Time rcvTime,
                            protocol::PathID pathID);
  struct frameResult {
    std::shared_ptr<wire::PathChallengeFrame> pathChallenge;
    utils::Error err;
  };
  frameResult handleFrame(const wire::FramePtr& f, protocol::EncryptionLevel encLevel,
                          const protocol::ConnectionID& destConnID, monotime::Time rcvTime);
  [[nodiscard]] utils::Error handleAckFrame(const wire::AckFrame& frame, protocol::EncryptionLevel encLevel,
                                            monotime::Time rcvTime, protocol::PathID pathID);
  [[nodiscard]] utils::Error handleCryptoFrame(const wire::CryptoFrame& frame, protocol::EncryptionLevel encLevel,
                                               monotime::Time rcvTime);
  [[nodiscard]] utils::Error handleDatagramFrame(const wire::DatagramFrame& frame);
  [[nodiscard]] utils::Error handleNewTokenFrame(const wire::NewTokenFrame& frame);
  void handlePathChallengeFrame(const wire::PathChallengeFrame& frame);
  [[nodiscard]] utils::Error handlePathResponseFrame(const wire::PathResponseFrame& frame);

  // ---- Handshake progress (connection_handshake.cpp).
  [[nodiscard]] utils::Error handleHandshakeEvents(monotime::Time now);
  [[nodiscard]] utils::Error handleTransportParameters(const wire::TransportParameters& params);
  void restoreTransportParameters(const wire::TransportParameters& params);
  [[nodiscard]] utils::Error checkTransportParameters(const wire::TransportParameters& params) const;
  void applyTransportParameters();
  [[nodiscard]] utils::Error handleHandshakeComplete(monotime::Time now);
  [[nodiscard]] utils::Error handleHandshakeConfirmed(monotime::Time now);
  [[nodiscard]] utils::Error dropEncryptionLevel(protocol::EncryptionLevel level, monotime::Time now);
  void refreshPeerSupport();

  // ---- Closing (connection_close.cpp).
  void closeLocal(const utils::Error& err);
  void destroyImpl(const utils::Error& err);
  // Called by runFinish; may replace the recorded error.
  void handleCloseError(closeError& closeErr);

  // ---- Retry and version negotiation (connection_retry.cpp).
  bool handleRetryPacket(const wire::Header& hdr, std::span<const uint8_t> data, monotime::Time rcvTime);
  [[nodiscard]] utils::Error handleVersionNegotiationPacket(receivedPacket p);

  // ---- Send path (connection_send.cpp).
  [[nodiscard]] utils::Error triggerSending(monotime::Time now);
  [[nodiscard]] utils::Error sendPackets(monotime::Time now);
  [[nodiscard]] utils::Error sendPacketsWithoutGSO(monotime::Time now);
  [[nodiscard]] utils::Error sendPacketsWithGSO(monotime::Time now);
  [[nodiscard]] utils::Error maybeSendAckOnlyPacket(monotime::Time now);
  [[nodiscard]] utils::Error sendProbePacket(ackhandler::SendMode sendMode, monotime::Time now);
  struct appendResult {
    protocol::ByteCount size = 0;
    shortHeaderPacket packet;
    utils::Error err;
  };
  appendResult appendOneShortHeaderPacket(packetBuffer& buf, protocol::ByteCount maxSize, protocol::ECN ecn,
                                          monotime::Time now, protocol::PathID pathID);
  void registerPackedShortHeaderPacket(const shortHeaderPacket& packet, protocol::ECN ecn, monotime::Time now);
  [[nodiscard]] utils::Error sendPackedCoalescedPacket(coalescedPacket& packet, protocol::ECN ecn,
                                                       monotime::Time now);
  struct connectionCloseResult {
    std::vector<uint8_t> datagram;  // empty when nothing could be packed
    utils::Error err;
  };
  connectionCloseResult sendConnectionClose(const utils::Error& err);
  protocol::ByteCount maxPacketSize() const;
  void setPacingDeadlineFromMode(ackhandler::SendMode mode);
  bool receivedPacketsWaiting();
  void scheduleSending() { sendingScheduled_.Notify(); }

  // ---- Multipath glue (connection_multipath.cpp).
  struct pathSelection {
    protocol::PathID id = protocol::InvalidPathID;
    utils::NetAddr remoteAddr;
    packetInfo info;
  };
  // Forwards every packet event to each observer, in order.
  class packetObserverFanout final : public ackhandler::PacketObserver {
   public:
    explicit packetObserverFanout(std::vector<ackhandler::PacketObserver*> observers)
        : observers_(std::move(observers)) {}
    void OnPacketAcked(const ackhandler::PacketEvent& ev) override;
    void OnPacketLost(const ackhandler::PacketEvent& ev) override;
    void OnPacketSent(const ackhandler::PacketEvent& ev) override;

   private:
    std::vector<ackhandler::PacketObserver*> observers_;
  };
  // Turns packet events into PathEvents for the connection's multipath
  // observer.
  class multipathPacketObserver final : public ackhandler::PacketObserver {
   public:
    explicit multipathPacketObserver(Conn& c) : c_(c) {}
    void OnPacketAcked(const ackhandler::PacketEvent& ev) override;
    void OnPacketLost(const ackhandler::PacketEvent& ev) override;
    void OnPacketSent(const ackhandler::PacketEvent& ev) override;

   private:
    Conn& c_;
  };
  // Drives a controller that is no MultipathObserver through its notifier
  // and path-state capabilities; with path-state updates, a failure
  // detector marks paths whose packets go unacknowledged. Ignores events of
  // the default path, of probes and of packets that elicit no ACK.
  class multipathControllerObserver final : public MultipathObserver {
   public:
    // The failure detector runs when the controller takes path-state updates.
    explicit multipathControllerObserver(MultipathController* controller);
    void OnPacketAcked(const PathEvent& ev) override;
    void OnPacketLost(const PathEvent& ev) override;
    void OnPacketSent(const PathEvent& ev) override;
    // The paths it reported potentially failed and not cleared since, by ID.
    const std::vector<protocol::PathID>& suspectedPaths() const { return suspected_; }

   private:
    void reportFailure(protocol::PathID id, bool failed);

    // The capabilities it reports to, looked up once: they are asked on
    // every packet and a controller's type never changes.
    multipathSentNotifier* sent_;
    multipathAckedNotifier* acked_;
    multipathLostNotifier* lost_;
    multipathPathStateUpdater* stateUpdater_;
    std::unique_ptr<pathFailureDetector> failureDetector_;  // null without path-state updates
    std::vector<protocol::PathID> suspected_;                // sorted
  };
  // Feeds lost and acknowledged packets to the reinjection manager.
  class multipathReinjectionObserver final : public ackhandler::PacketObserver {
   public:
    explicit multipathReinjectionObserver(MultipathReinjectionManager& m) : m_(m) {}
    void OnPacketAcked(const ackhandler::PacketEvent& ev) override;
    void OnPacketLost(const ackhandler::PacketEvent& ev) override;
    void OnPacketSent(const ackhandler::PacketEvent&) override {}

   private:
    MultipathReinjectionManager& m_;
  };
  // What the automatic paths see of this connection.
  class connAutoPaths final : public autoPathsConn {
   public:
    explicit connAutoPaths(Conn& c) : c_(c) {}
    MultipathController* multipathController() override { return c_.multipathController_.get(); }
    bool multipathEnabled() const override { return c_.multipathEnabled_; }
    utils::NetAddr localAddr() const override { return c_.conn_->LocalAddr(); }
    utils::NetAddr remoteAddr() const override { return c_.conn_->RemoteAddr(); }
    localAddrsProvider* socketLocalAddrs() override;
    void queueControlFrame(wire::FramePtr f) override { c_.queueControlFrame(std::move(f)); }

   private:
    Conn& c_;
  };
  // The wall-clock form of a monotonic instant; the zero instant stays unset.
  static WallClockTime wallClock(monotime::Time t);
  void maybeEnableMultipath();
  std::optional<pathSelection> selectPathForSending(monotime::Time now, bool ackOnly, bool hasRetransmission);
  std::optional<pathSelection> popReinjectionSelection(bool hasRetransmission);
  std::optional<pathSelection> suspectedPathInTurn();
  // The path of an ACK-only packet: the one the newest packet came in on.
  std::optional<pathSelection> selectAckPath(monotime::Time now, bool hasRetransmission);
  protocol::PathID notifyMultipathReceived(const receivedPacket& p);
  void setPacketPathID(protocol::EncryptionLevel level, protocol::PacketNumber pn, protocol::PathID pathID);
  std::optional<PathInfo> pathInfoForID(protocol::PathID pathID);
  static packetInfo packetInfoFromPathInfo(const PathInfo& info);
  static utils::NetAddr localAddrFromPacketInfo(const packetInfo& info, const utils::NetAddr& fallback);
  PathEvent toPathEvent(const ackhandler::PacketEvent& ev);
  monotime::Duration pathSmoothedRTT(protocol::PathID pathID, monotime::Duration* rttVar = nullptr);
  void maybeStartAutoPaths();

  // ---- Reinjection and duplication (connection_reinjection.cpp).
  void handlePendingReinjections(monotime::Time now);
  struct reinjectedFrames {
    bool any = false;          // some frame has a handler
    bool streamData = false;   // some of them are STREAM frames
  };
  static reinjectedFrames queueReinjectionFrames(const PacketReinjectionInfo& info);
  protocol::PathID selectReinjectionTarget(const PacketReinjectionInfo& info, monotime::Time now);
  bool shouldDuplicatePacket(const shortHeaderPacket& packet);
  std::vector<PathInfo> selectDuplicatePaths(const shortHeaderPacket& packet, protocol::PathID selectedPath);
  void notifyMultipathDuplicateSent(const shortHeaderPacket& packet, protocol::PathID pathID, monotime::Time now);

  // ---- Path validation (connection_paths.cpp).
  // The effect of a processed 1-RTT packet on the paths: migration handling
  // for a server's packet from a new peer address, answers to PATH_CHALLENGE.
  [[nodiscard]] utils::Error handlePathsOfPacket(const receivedPacket& p, protocol::PacketNumber pn,
                                                 protocol::PathID pathID, const shortHeaderResult& r);
  // The datagram belongs to a path of the multipath controller.
  bool attributedToPath(const receivedPacket& p, protocol::PathID pathID);
  // A PATH_RESPONSE on the path the challenge came in on (RFC 9000 section
  // 8.2.2).
  [[nodiscard]] utils::Error answerPathChallenge(const receivedPacket& p, const wire::PathChallengeFrame& f,
                                                 monotime::Time now);
  // A path the peer advertised (ADD_ADDRESS) is validated before it may
  // carry data.
  void validateAdvertisedPath(const wire::AddAddressFrame& frame);
  // Sends the next PATH_CHALLENGE towards an advertised path; false when
  // there is none to send.
  [[nodiscard]] utils::Result<bool> sendAdvertisedPathProbe(monotime::Time now);
  void onAdvertisedPathChallengeLost(const wire::PathChallengeFrame& f);
  // Frame handler of the PATH_CHALLENGE frames sent to advertised paths: a
  // lost one is sent again, up to maxAdvertisedPathProbes in all.
  class advertisedPathProbeHandler final : public ackhandler::FrameHandler {
   public:
    explicit advertisedPathProbeHandler(Conn& c) : c_(c) {}
    void OnAcked(const std::shared_ptr<wire::Frame>&) override {}
    void OnLost(const std::shared_ptr<wire::Frame>& f) override;
    using ackhandler::FrameHandler::OnAcked;
    using ackhandler::FrameHandler::OnLost;

   private:
    Conn& c_;
  };
  static constexpr int maxAdvertisedPathProbes = 3;
  struct advertisedPath {
    int probes = 0;
    bool validated = false;
  };

  // ---- Logging and tracing (connection_logging.cpp).
  void logShortHeaderPacket(const shortHeaderPacket& packet, protocol::ECN ecn, protocol::ByteCount size);
  void logShortHeaderPacketWithDatagramID(const shortHeaderPacket& packet, protocol::ECN ecn,
                                          protocol::ByteCount size, bool isCoalesced, uint32_t datagramID);
  void logLongHeaderPacket(const longHeaderPacket& packet, protocol::ECN ecn, uint32_t datagramID);
  void logCoalescedPacket(const coalescedPacket& packet, protocol::ECN ecn);
  void qlogTransportParameters(const wire::TransportParameters& params, protocol::Perspective sentBy,
                               bool restore) const;
  static qlog::StartedConnection startedConnectionEvent(const utils::NetAddr& local, const utils::NetAddr& remote);
  // The version-information event of the first packet: our versions as
  // this side's list.
  void recordVersionInformation();

  // ---- Fields. Identity and configuration.
  protocol::ConnectionID handshakeDestConnID_;
  protocol::ConnectionID origDestConnID_;
  std::optional<protocol::ConnectionID> retrySrcConnID_;
  int srcConnIDLen_ = 0;
  protocol::Perspective perspective_;
  protocol::Version version_;
  std::shared_ptr<const Config> config_;
  std::shared_ptr<utils::Logger> logger_;
  std::string logID_;
  std::shared_ptr<qlogwriter::Trace> qlogTrace_;
  std::shared_ptr<qlogwriter::Recorder> qloggerOwner_;
  qlogwriter::Recorder* qlogger_ = nullptr;  // qloggerOwner_, or null
  std::function<monotime::Time()> clock_;    // unset: the monotonic clock

  // The loop's wake set and its single-slot sources; the send queue's room
  // is bit bitSendQueueAvailable of the same set.
  utils::WakeSet wakes_;
  utils::Signal notifyReceivedPacket_{wakes_, bitReceivedPacket};
  utils::Signal sendingScheduled_{wakes_, bitSendingScheduled};
  utils::Signal closeChan_{wakes_, bitClose};

  utils::Context ctx_;
  utils::CancelFunc ctxCancel_;
  utils::Latch handshakeCompleteChan_;
  utils::Latch earlyConnReadyChan_;
  // The reason the connection ends: null until the first writer sets it
  // (compare-and-swap), then fixed; freed with the connection.
  std::atomic<const closeError*> closeErr_{nullptr};

  std::shared_ptr<sendConn> conn_;
  connRunner* runner_ = nullptr;

  // Shared with the sub-objects below; declared first so that it outlives
  // them.
  std::shared_ptr<utils::RTTStats> rttStats_;
  utils::ConnectionStats connStats_;

  // Multipath (connection_multipath.cpp). The observers and the path
  // managers go before the sent-packet handler, which keeps pointers to them
  // and to the frame handlers of the path probes.
  std::shared_ptr<MultipathController> multipathController_;
  // The controller's path lookups, found once (asked for every packet sent
  // on a chosen path).
  multipathPathInfoProvider* pathInfoProvider_ = nullptr;
  multipathPathLister* pathLister_ = nullptr;
  MultipathObserver* multipathObserver_ = nullptr;  // the controller, ownedMultipathObserver_, or null
  std::unique_ptr<multipathControllerObserver> ownedMultipathObserver_;
  std::unique_ptr<multipathPacketObserver> multipathPacketObserver_;
  std::unique_ptr<multipathReinjectionObserver> multipathReinjectionObserver_;
  std::unique_ptr<packetObserverFanout> packetObserverFanout_;
  std::shared_ptr<quic::ExtensionFrameHandler> extensionFrameHandler_;
  std::shared_ptr<MultipathDuplicationPolicy> multipathDuplicationPolicy_;
  std::unique_ptr<MultipathReinjectionManager> multipathReinjectionManager_;
  bool multipathEnabled_ = false;
  // One entry per reinjection handed back with a target path: steers the
  // next packet that carries retransmitted data.
  struct reinjectionEntry {
    protocol::PathID id = protocol::InvalidPathID;
    // The lost packet carried STREAM frames, whose data waits in its stream
    // rather than in the retransmission queue.
    bool streamData = false;
  };
  std::deque<reinjectionEntry> reinjectionPathQueue_;
  std::map<protocol::PathID, int64_t> reinjectionQueueCounts_;
  size_t suspectedPathTurn_ = 0;  // rotation of suspectedPathInTurn
  // The controller's path of the newest processed 1-RTT packet.
  protocol::PathID lastRcvdPathID_ = protocol::InvalidPathID;
  connAutoPaths autoPathsConn_{*this};
  std::unique_ptr<autoPaths> autoPaths_;  // with a controller
  // The server's validation of new peer addresses, made on first need.
  std::unique_ptr<pathManager> pathManager_;
  // Validation of the paths the peer advertised, made when multipath turns
  // on. Its paths are keyed by their PathID.
  std::unique_ptr<pathManagerOutgoing> advertisedPathValidator_;
  std::map<protocol::PathID, advertisedPath> advertisedPaths_;
  std::map<std::array<uint8_t, 8>, protocol::PathID> advertisedPathChallenges_;
  protocol::PathID probingAdvertisedPath_ = protocol::InvalidPathID;
  advertisedPathProbeHandler advertisedPathProbeHandler_{*this};

  protocol::PacketNumber largestRcvdAppData_ = protocol::InvalidPacketNumber;

  // Stream state. The connection flow controller and the streams map go
  // before every object whose records borrow their frames.
  std::shared_ptr<flowcontrol::connectionFlowController> connFlowController_;
  std::unique_ptr<streamsMap> streamsMap_;
  std::unique_ptr<datagramQueue> datagramQueue_;
  std::unique_ptr<initialCryptoStream> initialStream_;
  std::unique_ptr<cryptoStream> handshakeStream_;
  std::unique_ptr<cryptoStream> oneRTTStream_;
  std::unique_ptr<cryptoStreamManager> cryptoStreamManager_;
  std::unique_ptr<retransmissionQueue> retransmissionQueue_;
  std::unique_ptr<framer> framer_;
  std::unique_ptr<mtuDiscoverer> mtuDiscoverer_;  // from the peer's transport parameters on
  std::atomic<uint32_t> currentMTUEstimate_{0};

  std::string tokenStoreKey_;
  std::shared_ptr<handshake::TokenGenerator> tokenGenerator_;

  std::unique_ptr<handshake::CryptoSetup> cryptoStreamHandler_;
  ackhandler::ReceivedPacketHandler receivedPacketHandler_;
  // After the streams map and the retransmission queue: its records borrow
  // their frames and handlers.
  std::unique_ptr<ackhandler::sentPacketHandler> sentPacketHandler_;
  std::unique_ptr<connIDManager> connIDManager_;
  std::unique_ptr<connIDGenerator> connIDGenerator_;
  std::unique_ptr<quic::unpacker> unpacker_;
  std::unique_ptr<wire::FrameParser> frameParser_;
  std::unique_ptr<quic::packer> packer_;

  // The send queue and its thread (started by run, joined before run
  // returns).
  std::unique_ptr<sender> sendQueue_;
  std::thread sendQueueThread_;

  // Received datagrams waiting for the loop, guarded by receivedPacketMx_.
  std::mutex receivedPacketMx_;
  utils::RingBuffer<receivedPacket> receivedPackets_;
  bool receiveQueueClosed_ = false;  // the loop has ended: refuse datagrams

  std::vector<receivedPacketWithDatagramID> undecryptablePackets_;
  std::vector<receivedPacketWithDatagramID> undecryptablePacketsToProcess_;

  // Loop state.
  bool sentFirstPacket_ = false;
  bool droppedInitialKeys_ = false;
  bool handshakeComplete_ = false;
  bool handshakeConfirmed_ = false;
  bool receivedRetry_ = false;
  bool versionNegotiated_ = false;
  bool receivedFirstPacket_ = false;
  blockMode blocked_ = blockModeNone;
  monotime::Duration idleTimeout_{0};
  monotime::Time creationTime_;
  monotime::Time lastPacketReceivedTime_;
  monotime::Time firstAckElicitingPacketAfterIdleSentTime_;
  monotime::Time pacingDeadline_;
  std::optional<wire::TransportParameters> peerParams_;
  // The peer's initial stream windows, for newFlowController on
  // application threads.
  std::atomic<protocol::ByteCount> peerMaxStreamDataBidiLocal_{0};
  std::atomic<protocol::ByteCount> peerMaxStreamDataBidiRemote_{0};
  std::atomic<protocol::ByteCount> peerMaxStreamDataUni_{0};
  monotime::Time timer_;  // the loop's one deadline
  bool keepAlivePingSent_ = false;
  monotime::Duration keepAliveInterval_{0};
  bool waitForSendQueue_ = false;  // the send queue's room is awaited

  std::mutex connStateMutex_;
  quic::ConnectionState connState_;  // guarded by connStateMutex_
};

// The handle under which the transport first registers a connection; it
// forwards every call to its Conn.
class wrappedConn final : public packetHandler {
 public:
  explicit wrappedConn(std::shared_ptr<Conn> c) : c_(std::move(c)) {}

  const std::shared_ptr<Conn>& conn() const { return c_; }

  void closeWithTransportError(qerr::TransportErrorCode code) override { c_->closeWithTransportError(code); }
  void destroy(const utils::Error& err) override { c_->destroy(err); }
  void handlePacket(receivedPacket p) override { c_->handlePacket(std::move(p)); }
  utils::NetAddr LocalAddr() const { return c_->LocalAddr(); }
  utils::NetAddr RemoteAddr() const { return c_->RemoteAddr(); }
  void onHasConnectionData() { c_->onHasConnectionData(); }
  void onHasStreamControlFrame(protocol::StreamID id, std::shared_ptr<streamControlFrameGetter> g) {
    c_->onHasStreamControlFrame(id, std::move(g));
  }
  void onHasStreamData(protocol::StreamID id, std::shared_ptr<SendStream> s) {
    c_->onHasStreamData(id, std::move(s));
  }
  void onStreamCompleted(protocol::StreamID id) { c_->onStreamCompleted(id); }

 private:
  std::shared_ptr<Conn> c_;
};

// The server constructor. Arguments: the connection's context and its
// cancel function; the send connection towards the client; the transport;
// the original destination ID (before any Retry); the Retry source ID;
// the destination ID of the client's first Initial (the Initial keys come
// from it); the client's source ID (our destination ID); our new source
// ID; the transport's ID generator and stateless resetter; the filled
// configuration; the TLS configuration; the token generator; whether the
// client's address is validated; the RTT from the client's token (0: none);
// the trace; the logger; the version. Nothing runs yet: the caller hands
// the first datagram to handlePacket and starts run().
std::shared_ptr<wrappedConn> newServerConnection(
    utils::Context ctx, utils::CancelFunc ctxCancel, std::shared_ptr<sendConn> conn, connRunner* runner,
    const protocol::ConnectionID& origDestConnID, const std::optional<protocol::ConnectionID>& retrySrcConnID,
    const protocol::ConnectionID& clientDestConnID, const protocol::ConnectionID& destConnID,
    const protocol::ConnectionID& srcConnID, std::shared_ptr<protocol::ConnectionIDGenerator> connIDGenerator,
    std::shared_ptr<statelessResetter> resetter, std::shared_ptr<const Config> conf,
    std::shared_ptr<const handshake::TLSConfig> tlsConf, std::shared_ptr<handshake::TokenGenerator> tokenGenerator,
    bool clientAddressValidated, monotime::Duration rtt, std::shared_ptr<qlogwriter::Trace> qlogTrace,
    std::shared_ptr<utils::Logger> logger, protocol::Version v);

// The client constructor: the connection's context is derived from ctx
// (it keeps ctx's values but is cancelled on its own). destConnID is the
// random destination ID of the first Initial, srcConnID our source ID;
// initialPacketNumber continues the Initial packet numbers after a version
// negotiation (hasNegotiatedVersion).
std::shared_ptr<wrappedConn> newClientConnectionImpl(
    const utils::Context& ctx, std::shared_ptr<sendConn> conn, connRunner* runner,
    const protocol::ConnectionID& destConnID, const protocol::ConnectionID& srcConnID,
    std::shared_ptr<protocol::ConnectionIDGenerator> connIDGenerator, std::shared_ptr<statelessResetter> resetter,
    std::shared_ptr<const Config> conf, std::shared_ptr<const handshake::TLSConfig> tlsConf,
    protocol::PacketNumber initialPacketNumber, bool enable0RTT, bool hasNegotiatedVersion,
    std::shared_ptr<qlogwriter::Trace> qlogTrace, std::shared_ptr<utils::Logger> logger, protocol::Version v);

// The constructors as the server and the dialer call them; tests may swap
// them.
using newConnectionFunc = decltype(&newServerConnection);
using newClientConnectionFunc = decltype(&newClientConnectionImpl);
extern newConnectionFunc newConnection;
extern newClientConnectionFunc newClientConnection;

}  // namespace quic
