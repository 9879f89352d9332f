// The contract between a connection and its multipath controller.
//
// A connection uses several network paths only through a controller that the
// application puts into its configuration. The connection keeps no path
// table of its own: it asks the controller which path a received datagram
// belongs to (PathIDForPacket) and which path the next 1-RTT packet takes
// (SelectPath), and reports packet events back.
//
// MultipathController holds the two required operations. Every other
// capability is a small abstract interface of its own, which the connection
// discovers with FindCapability (once, for those it asks on every packet: a
// controller's type never changes); a controller may
// offer any subset, and an absent capability has a fixed effect (noted at
// each interface).
//
// The contract is exercised only once multipath is on for the connection
// (both endpoints configured a controller). A controller sees, per
// connection: EnableMultipath, RegisterPath of path 0, then any mix of the
// other calls.
//
// Threads and ownership: every call for one connection comes from that
// connection's event-loop thread and calls never overlap for one connection.
// A controller may be shared by all connections of one configuration and is
// then called from several event loops at once, so it guards its own state.
// The application owns the controller; a connection keeps a reference for
// its whole life. Records cross the boundary by value, except
// PacketReinjectionInfo, which is only lent for the duration of a call.
//
// Path IDs are local to each endpoint (no header or frame carries them).
// InvalidPathID is the default path, or no path; a controller never hands it
// out for a real path. Path 0 is the path of the connection's own socket
// addresses.
//
// Time points are wall-clock instants; the zero instant (the epoch) is unset.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quic/internal/ackhandler/frame.h"
#include "quic/internal/monotime/monotime.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/net_addr.h"
#include "quic/internal/wire/frames.h"

namespace quic {

using WallClockTime = std::chrono::system_clock::time_point;

// One path as the connection sees it.
struct PathInfo {
  protocol::PathID ID = protocol::InvalidPathID;
  // Absent addresses are the absent NetAddr.
  utils::NetAddr LocalAddr;
  // A path without a remote address is never used for sending.
  utils::NetAddr RemoteAddr;
  // Network interface of the local side; 0 or less: not specified.
  int IfIndex = 0;
};

// What the connection knows about the packet it is about to send.
struct PathSelectionContext {
  // Send time of the packet; unset when the connection has no current instant.
  WallClockTime Now{};
  // The packet carries only an ACK.
  bool AckOnly = false;
  // The retransmission queue holds application-data frames.
  bool HasRetransmission = false;
  // Connection-wide bytes in flight, or 0 when not reported.
  protocol::ByteCount BytesInFlight = 0;
};

// One packet event (sent, acknowledged or lost) on a path.
struct PathEvent {
  protocol::PathID PathID = protocol::InvalidPathID;
  protocol::PacketNumber PacketNumber = 0;
  protocol::ByteCount PacketSize = 0;
  protocol::EncryptionLevel EncryptionLevel = protocol::Encryption1RTT;
  // The packet carries a STREAM frame or an ack-eliciting control frame.
  bool AckEliciting = false;
  bool IsPathProbe = false;
  bool IsPathMTUProbe = false;
  // A copy sent on an extra path by the duplication policy.
  bool IsDuplicate = false;
  WallClockTime SentAt{};
  // When the reported event happened.
  WallClockTime EventAt{};
  // The path's RTT estimate at the event; 0 when none is available.
  monotime::Duration SmoothedRTT{0};
  monotime::Duration RTTVar{0};
};

// A partial update of a path's state: absent fields keep their value. The
// connection fills only SmoothedRTT, RTTVar, PotentiallyFailed and Validated.
struct PathStateUpdate {
  std::optional<bool> SendingAllowed;
  std::optional<bool> CongestionLimited;
  std::optional<protocol::ByteCount> BytesInFlight;
  std::optional<protocol::ByteCount> CongestionWindow;
  std::optional<monotime::Duration> SmoothedRTT;
  std::optional<monotime::Duration> RTTVar;
  std::optional<bool> PotentiallyFailed;
  std::optional<bool> Validated;
};

// A lost packet waiting to be sent again on another path. Owned by the
// reinjection manager; read and updated by the connection.
struct PacketReinjectionInfo {
  protocol::PathID OriginalPathID = protocol::InvalidPathID;
  // The key of the reinjection manager's tables.
  protocol::PacketNumber PacketNumber = 0;
  protocol::EncryptionLevel EncryptionLevel = protocol::Encryption1RTT;
  // Every frame of the packet with its handler: the control frames, then the
  // STREAM frames (borrowed from their stream halves, as in the sent packet).
  std::vector<ackhandler::Frame> Frames;
  std::vector<ackhandler::StreamFrame> StreamFrames;
  WallClockTime LostTime{};
  // Earliest next attempt; unset until computed.
  WallClockTime NextAttemptAt{};
  // Reinjections of this packet number so far.
  int64_t ReinjectionCount = 0;
  // Unset: never reinjected.
  WallClockTime LastReinjectedAt{};
  // InvalidPathID until a target is chosen.
  protocol::PathID TargetPathID = protocol::InvalidPathID;
};

// Argument of SelectReinjectionTarget.
struct ReinjectionTargetContext {
  WallClockTime Now{};
  protocol::PathID OriginalPathID = protocol::InvalidPathID;
  // The candidate paths, in the order the controller listed them.
  std::vector<PathInfo> Candidates;
  // The packet being placed, lent for the call.
  const PacketReinjectionInfo* Packet = nullptr;
};

// The required interface.
class MultipathController {
 public:
  virtual ~MultipathController() = default;

  // The path of a received datagram, from its sender's address and the local
  // address it arrived on (which may be absent); nullopt when no path
  // matches. Called for every datagram before decryption.
  [[nodiscard]] virtual std::optional<protocol::PathID> PathIDForPacket(const utils::NetAddr& remote,
                                                                        const utils::NetAddr& local) = 0;
  // The path of the next 1-RTT packet; nullopt for none. The connection uses
  // an answer only when its ID is not InvalidPathID and it has a remote
  // address.
  [[nodiscard]] virtual std::optional<PathInfo> SelectPath(const PathSelectionContext& ctx) = 0;
};

// The capability `Capability` of a controller, or null when it lacks it.
template <class Capability>
Capability* FindCapability(MultipathController* c) {
  return dynamic_cast<Capability*>(c);
}

// Told once when multipath is switched on. Absent: nothing.
class multipathEnabler {
 public:
  virtual ~multipathEnabler() = default;
  virtual void EnableMultipath() = 0;
};

// Learns paths whose IDs the connection chose: path 0 when multipath is
// switched on, and automatic paths when AddPath is absent. Absent: path 0 is
// not registered and automatic paths need AddPath.
class multipathPathRegistrar {
 public:
  virtual ~multipathPathRegistrar() = default;
  virtual void RegisterPath(const PathInfo& info) = 0;
};

struct AddPathResult {
  protocol::PathID ID = protocol::InvalidPathID;
  bool Added = false;
};

// Adds a path and assigns its ID (the connection passes InvalidPathID).
// Absent: the RegisterPath route.
class multipathPathCreator {
 public:
  virtual ~multipathPathCreator() = default;
  [[nodiscard]] virtual AddPathResult AddPath(const PathInfo& info) = 0;
};

// Called after an automatic path was added with a real ID. Absent: nothing.
class multipathPathValidator {
 public:
  virtual ~multipathPathValidator() = default;
  virtual void ValidatePath(protocol::PathID id) = 0;
};

// The paths that may carry packets now (the connection still skips entries
// with InvalidPathID or no remote address). Absent: no reinjection target,
// duplication asks ShouldDuplicatePacket, and lookups without
// PathInfoForID fail.
class multipathPathLister {
 public:
  virtual ~multipathPathLister() = default;
  [[nodiscard]] virtual std::vector<PathInfo> GetAvailablePaths() = 0;
};

// Looks one path up; its answer is taken unchanged. Absent: the connection
// searches GetAvailablePaths.
class multipathPathInfoProvider {
 public:
  virtual ~multipathPathInfoProvider() = default;
  [[nodiscard]] virtual std::optional<PathInfo> PathInfoForID(protocol::PathID id) = 0;
};

// The multipath frames the peer sends, handed over as they arrive while
// multipath is on. Absent: the frame is ignored.
class multipathAddAddressHandler {
 public:
  virtual ~multipathAddAddressHandler() = default;
  virtual void HandleAddAddressFrame(const wire::AddAddressFrame& frame) = 0;
};

class multipathPathsFrameHandler {
 public:
  virtual ~multipathPathsFrameHandler() = default;
  virtual void HandlePathsFrame(const wire::PathsFrame& frame) = 0;
};

class multipathClosePathHandler {
 public:
  virtual ~multipathClosePathHandler() = default;
  virtual void HandleClosePathFrame(const wire::ClosePathFrame& frame) = 0;
};

// Receives every packet event, unfiltered, plus one sent event per duplicate
// copy. A controller that is an observer is not driven through the four
// notifier/updater interfaces below, and no path-failure detection runs for
// it. Absent: the connection's own observer drives those interfaces.
class MultipathObserver {
 public:
  virtual ~MultipathObserver() = default;
  virtual void OnPacketAcked(const PathEvent& ev) = 0;
  virtual void OnPacketLost(const PathEvent& ev) = 0;
  virtual void OnPacketSent(const PathEvent& ev) = 0;
};

// The next three hear of ack-eliciting, non-probe packets on paths other
// than InvalidPathID. Absent: nothing.
class multipathSentNotifier {
 public:
  virtual ~multipathSentNotifier() = default;
  virtual void OnPacketSent(protocol::PathID id, protocol::ByteCount size) = 0;
};

class multipathAckedNotifier {
 public:
  virtual ~multipathAckedNotifier() = default;
  virtual void OnPacketAcked(protocol::PathID id) = 0;
};

class multipathLostNotifier {
 public:
  virtual ~multipathLostNotifier() = default;
  virtual void OnPacketLost(protocol::PathID id) = 0;
};

// RTT, validation and failure state of a path, after acknowledgements and
// sends. Absent: no path-failure detection runs.
class multipathPathStateUpdater {
 public:
  virtual ~multipathPathStateUpdater() = default;
  virtual void UpdatePathState(protocol::PathID id, const PathStateUpdate& update) = 0;
};

// An extra path for a copy of a packet sent on `sentOnPath`, asked when the
// controller cannot list its paths. Absent: no duplicates.
class multipathDuplicateSelector {
 public:
  virtual ~multipathDuplicateSelector() = default;
  [[nodiscard]] virtual std::optional<protocol::PathID> ShouldDuplicatePacket(protocol::PathID sentOnPath) = 0;
};

// The path on which a lost packet is sent again. Absent: the connection
// picks the target itself.
class MultipathReinjectionTargetSelector {
 public:
  virtual ~MultipathReinjectionTargetSelector() = default;
  [[nodiscard]] virtual std::optional<protocol::PathID> SelectReinjectionTarget(
      const ReinjectionTargetContext& ctx) = 0;
};

}  // namespace quic
