// The sending half of loss recovery for one connection (RFC 9002, with
// multipath): it registers every sent packet, processes ACK frames, takes
// RTT samples, hands acknowledged and lost frames back to their senders,
// detects losses, runs the single loss-detection alarm and the probe
// timeouts, feeds the congestion controllers and the ECN validation,
// enforces the anti-amplification limit, and says what may be sent next.
//
// Each path has its own application-data packet-number space (history), its
// own congestion controller and RTT estimate, created on first use; the
// default path (InvalidPathID) uses the connection's RTT estimate and the
// controller made at construction. The 0-RTT and 1-RTT packet numbers are
// one connection-wide sequence (see PathPacketNumberManager), so an ACK
// frame, which carries no path, acknowledges connection-wide numbers: it is
// applied to every application-data space, each taking its own packets.
// Bytes in flight are counted once for the connection.
//
// Owned by the connection and used on its loop thread only; it never reads
// a clock. The RTT estimate and counters given at construction are shared
// with the connection and must outlive the handler.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "quic/internal/ackhandler/ecn_tracker.h"
#include "quic/internal/ackhandler/lost_packet_tracker.h"
#include "quic/internal/ackhandler/packet_number_generator.h"
#include "quic/internal/ackhandler/packet_observer.h"
#include "quic/internal/ackhandler/path_packet_number_manager.h"
#include "quic/internal/ackhandler/send_mode.h"
#include "quic/internal/ackhandler/sent_packet_history.h"
#include "quic/internal/congestion/send_algorithm_with_debug_infos.h"
#include "quic/internal/utils/error.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/utils/rtt_stats.h"
#include "quic/qlogwriter/qlogwriter.h"

namespace quic::wire {
class AckFrame;
}

namespace quic::ackhandler {

using monotime::Duration;
using protocol::ECN;
using protocol::EncryptionLevel;
using protocol::PathID;

inline constexpr ByteCount amplificationFactor = 3;
inline constexpr int packetThreshold = 3;
inline constexpr Duration maxPTODuration = std::chrono::seconds(60);
inline constexpr Duration pathProbePacketLossTimeout = std::chrono::seconds(1);
inline constexpr Duration minRTTAfterRetry = std::chrono::milliseconds(5);

class SentPacketHandler {
 public:
  virtual ~SentPacketHandler() = default;

  virtual void DropPackets(EncryptionLevel level, Time now) = 0;
  virtual ECN ECNMode(bool isShortHeaderPacket) = 0;
  // The armed alarm; zero when none.
  virtual Time GetLossDetectionTimeout() const = 0;
  virtual void MigratedPath(Time now, ByteCount initialMaxDatagramSize) = 0;
  // Errors only on a broken invariant (nothing in flight, no handshake
  // space left).
  [[nodiscard]] virtual utils::Error OnLossDetectionTimeout(Time now) = 0;
  // The next number of the level for a packet on pathID, and its length.
  virtual std::pair<PacketNumber, protocol::PacketNumberLen> PeekPacketNumber(PathID pathID,
                                                                              EncryptionLevel level) = 0;
  virtual PacketNumber PopPacketNumber(PathID pathID, EncryptionLevel level) = 0;
  // Gives up the oldest outstanding packet of the level so that a probe can
  // carry its frames; false when there is none.
  virtual bool QueueProbePacket(EncryptionLevel level) = 0;
  // Whether a 1-RTT packet was newly acknowledged. Errors: PROTOCOL_VIOLATION
  // "received ACK for an unsent packet" and "received an ACK for skipped
  // packet number: %d (%s)"; the state is then unchanged.
  [[nodiscard]] virtual utils::Result<bool> ReceivedAck(const wire::AckFrame& ack, EncryptionLevel level,
                                                        Time rcvTime, PathID pathID) = 0;
  virtual void ReceivedBytes(ByteCount n, Time now) = 0;
  virtual void ReceivedPacket(EncryptionLevel level, Time now) = 0;
  virtual void ResetForRetry(Time now) = 0;
  virtual ackhandler::SendMode SendMode(Time now) = 0;
  // Called in packet-number order per space. largestAcked: of the ACK frame
  // the packet carried, -1 for none. The frame records are copied.
  virtual void SentPacket(Time t, PacketNumber pn, PacketNumber largestAcked, std::span<const StreamFrame> streamFrames,
                          std::span<const Frame> frames, EncryptionLevel level, ECN ecn, ByteCount size,
                          bool isPathMTUProbePacket, bool isPathProbePacket, PathID pathID) = 0;
  virtual void SetMaxDatagramSize(ByteCount size) = 0;
  virtual Time TimeUntilSend() const = 0;
};

struct alarmTimer {
  monotime::Time Time;
  std::string_view TimerType;  // "ack", "pto" or "path_probe"
  protocol::EncryptionLevel EncryptionLevel{};
};

struct packetNumberSpace {
  packetNumberSpace(PacketNumber initialPN, bool isAppData, PathID path);

  sentPacketHistory history;
  std::unique_ptr<packetNumberGenerator> pns;  // Initial and Handshake only
  Time lossTime;
  Time lastAckElicitingPacketTime;
  PacketNumber largestAcked = protocol::InvalidPacketNumber;
  PacketNumber largestSent = protocol::InvalidPacketNumber;
  PathID pathID;
};

class sentPacketHandler final : public SentPacketHandler,
                                public packetObserverSetter,
                                public packetPathSetter,
                                public pathRTTProvider,
                                public bytesInFlightProvider {
 public:
  // qlogger may be null. ignorePacketsBelow may be empty.
  sentPacketHandler(PacketNumber initialPN, ByteCount initialMaxDatagramSize, utils::RTTStats* rttStats,
                    utils::ConnectionStats* connStats, bool clientAddressValidated, bool enableECN,
                    std::function<void(PacketNumber)> ignorePacketsBelow, protocol::Perspective perspective,
                    qlogwriter::Recorder* qlogger, std::shared_ptr<utils::Logger> logger);
  ~sentPacketHandler() override;

  void DropPackets(EncryptionLevel level, Time now) override;
  ECN ECNMode(bool isShortHeaderPacket) override;
  Time GetLossDetectionTimeout() const override { return alarm_.Time; }
  void MigratedPath(Time now, ByteCount initialMaxDatagramSize) override;
  [[nodiscard]] utils::Error OnLossDetectionTimeout(Time now) override;
  std::pair<PacketNumber, protocol::PacketNumberLen> PeekPacketNumber(PathID pathID, EncryptionLevel level) override;
  PacketNumber PopPacketNumber(PathID pathID, EncryptionLevel level) override;
  bool QueueProbePacket(EncryptionLevel level) override;
  [[nodiscard]] utils::Result<bool> ReceivedAck(const wire::AckFrame& ack, EncryptionLevel level, Time rcvTime,
                                                PathID pathID) override;
  void ReceivedBytes(ByteCount n, Time now) override;
  void ReceivedPacket(EncryptionLevel level, Time now) override;
  void ResetForRetry(Time now) override;
  ackhandler::SendMode SendMode(Time now) override;
  void SentPacket(Time t, PacketNumber pn, PacketNumber largestAcked, std::span<const StreamFrame> streamFrames,
                  std::span<const Frame> frames, EncryptionLevel level, ECN ecn, ByteCount size,
                  bool isPathMTUProbePacket, bool isPathProbePacket, PathID pathID) override;
  void SetMaxDatagramSize(ByteCount size) override;
  Time TimeUntilSend() const override;

  void SetPacketObserver(PacketObserver* observer) override { packetObserver_ = observer; }
  void SetPacketPathID(EncryptionLevel level, PacketNumber pn, PathID pathID) override;
  const utils::RTTStats* GetPathRTTStats(PathID pathID) override { return pathRTT(pathID); }
  ByteCount BytesInFlight() const override { return bytesInFlight_; }

  // Inspection, for tests and the connection's debug output.
  uint32_t PTOCount() const { return ptoCount_; }
  int NumProbesToSend() const { return numProbesToSend_; }
  const alarmTimer& Alarm() const { return alarm_; }
  // The application-data space of a path, if it exists.
  const packetNumberSpace* AppDataSpace(PathID pathID) const;
  congestion::SendAlgorithmWithDebugInfos* PathCongestionControl(PathID pathID) {
    return getOrCreatePathCongestionControl(pathID);
  }
  const ecnTracker* ECNTracker() const { return ecnTracker_.get(); }
  size_t TrackedPackets() const;

 private:
  struct ackedPacket {
    PacketNumber pn;
    PacketRef p;
    packetNumberSpace* space;
  };

  packetNumberSpace* getPacketNumberSpace(EncryptionLevel level, PathID pathID);
  packetNumberSpace* getAppDataPacketNumberSpace(PathID pathID);
  congestion::SendAlgorithmWithDebugInfos* getOrCreatePathCongestionControl(PathID pathID);
  utils::RTTStats* pathRTT(PathID pathID);
  lostPacketTracker& lostPacketsOf(PathID pathID);
  bool isAmplificationLimited() const;
  // The sum of the congestion windows of the paths other than the default.
  ByteCount pathsWindow() const;
  bool hasOutstandingPackets() const;
  void removeFromBytesInFlight(packet& p);
  PacketEvent eventOf(PacketNumber pn, const packet& p, Time eventTime) const;
  void qlogMetricsUpdated();
  void tracePTOCountUpdated();
  void traceLossTimer(std::string_view type, const alarmTimer& t);
  void tracePacketLost(EncryptionLevel level, PacketNumber pn, bool timeThreshold);

  // ACK processing.
  [[nodiscard]] utils::Error detectAndRemoveAckedPackets(const wire::AckFrame& ack, EncryptionLevel level,
                                                         std::span<packetNumberSpace* const> spaces);
  void takeRTTSample(const wire::AckFrame& ack, EncryptionLevel level, Time rcvTime, packetNumberSpace* space,
                     size_t begin, size_t end);

  // Loss detection and the alarm.
  void detectLostPackets(Time now, EncryptionLevel level, PathID pathID);
  void detectLostPathProbes(Time now);
  void detectSpuriousLosses(const wire::AckFrame& ack, Time ackTime, PathID pathID);
  void queueFramesForRetransmission(packet& p);
  struct timeAndSpace {
    Time t;
    EncryptionLevel level{};
    PathID pathID = protocol::InvalidPathID;
  };
  timeAndSpace getLossTimeAndSpace() const;
  timeAndSpace getPTOTimeAndSpace(Time now) const;
  Time pathProbeTime() const;
  Duration getScaledPTO(bool includeMaxAckDelay) const;
  alarmTimer lossDetectionTime(Time now) const;
  void setLossDetectionTimer(Time now);

  std::optional<packetNumberSpace> initialPackets_;
  std::optional<packetNumberSpace> handshakePackets_;
  std::map<PathID, std::unique_ptr<packetNumberSpace>> appDataPackets_;
  std::map<PathID, lostPacketTracker> lostPackets_;
  Time largestAckedTime_;
  bool peerCompletedAddressValidation_;
  ByteCount bytesReceived_ = 0;
  ByteCount bytesSent_ = 0;
  bool peerAddressValidated_;
  bool handshakeConfirmed_ = false;
  std::function<void(PacketNumber)> ignorePacketsBelow_;
  std::vector<ackedPacket> ackedPackets_;                 // scratch, empty between calls
  std::vector<packetWithPacketNumber> ackedForECN_;       // scratch
  std::vector<packetNumberSpace*> ackSpaces_;             // scratch
  std::vector<std::pair<PathID, PacketNumber>> ecnPaths_;  // scratch
  ByteCount bytesInFlight_ = 0;
  std::unique_ptr<congestion::SendAlgorithmWithDebugInfos> congestion_;
  ByteCount maxDatagramSize_;  // the largest datagram the next send may be
  utils::RTTStats* rttStats_;
  utils::ConnectionStats* connStats_;
  std::map<PathID, std::unique_ptr<congestion::SendAlgorithmWithDebugInfos>> pathCongestionControllers_;
  std::map<PathID, std::unique_ptr<utils::RTTStats>> pathRTTStats_;
  PathPacketNumberManager pathPacketNumberManager_;
  uint32_t ptoCount_ = 0;
  ackhandler::SendMode ptoMode_ = SendNone;
  int numProbesToSend_ = 0;
  alarmTimer alarm_;
  bool enableECN_;
  std::unique_ptr<ecnTracker> ecnTracker_;
  protocol::Perspective perspective_;
  qlogwriter::Recorder* qlogger_;
  std::shared_ptr<utils::Logger> logger_;
  PacketObserver* packetObserver_ = nullptr;
  struct metrics {
    Duration minRTT{0}, smoothedRTT{0}, latestRTT{0}, rttVariance{0};
    ByteCount congestionWindow = 0, bytesInFlight = 0;
    int64_t packetsInFlight = 0;
  } lastMetrics_;
};

std::unique_ptr<sentPacketHandler> NewSentPacketHandler(
    PacketNumber initialPN, ByteCount initialMaxDatagramSize, utils::RTTStats* rttStats,
    utils::ConnectionStats* connStats, bool clientAddressValidated, bool enableECN,
    std::function<void(PacketNumber)> ignorePacketsBelow, protocol::Perspective perspective,
    qlogwriter::Recorder* qlogger, std::shared_ptr<utils::Logger> logger);

}  // namespace quic::ackhandler
