// The ready-made multipath controller.
//
// DefaultMultipathController keeps the table of a connection's paths with
// their last reported state and counters, attributes received datagrams to
// paths by their addresses, lists and looks up paths, learns the peer's
// addresses from ADD_ADDRESS frames, and leaves the choice of each packet's
// path to a PathScheduler.
//
// Capabilities offered (see multipath_controller.h): multipathPathRegistrar,
// multipathPathCreator, multipathPathValidator, multipathPathLister,
// multipathPathInfoProvider, multipathAddAddressHandler, the three
// notifiers, multipathPathStateUpdater and multipathDuplicateSelector. It is
// not a MultipathObserver and has no enabler, no PATHS or CLOSE_PATH handler
// and no reinjection-target selector.
//
// Threads: one reader-writer lock guards the table; lookups and SelectPath
// share it, every change takes it alone. The scheduler is called under that
// lock (SelectPath and its statistics as a reader, UpdateQuota as a writer):
// lock order controller, then scheduler. The controller may be shared by
// several connections' event loops.
//
// Peer-advertised paths: an ADD_ADDRESS adds a path only for an address that
// can be a peer's (not unspecified, multicast or broadcast), only while the
// table holds fewer than MaxPathsForAddAddress paths, and never under an ID
// that is already in use. Each path keeps whether it was validated and
// whether the peer advertised it; a path the peer advertised carries no data
// (SelectPath, GetAvailablePaths, ShouldDuplicatePacket leave it out) until
// an UpdatePathState reports it validated. The connection validates such a
// path with PATH_CHALLENGE.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "quic/multipath_controller.h"
#include "quic/path_scheduler.h"

namespace quic {

class DefaultMultipathController final : public MultipathController,
                                         public multipathPathRegistrar,
                                         public multipathPathCreator,
                                         public multipathPathValidator,
                                         public multipathPathLister,
                                         public multipathPathInfoProvider,
                                         public multipathAddAddressHandler,
                                         public multipathSentNotifier,
                                         public multipathAckedNotifier,
                                         public multipathLostNotifier,
                                         public multipathPathStateUpdater,
                                         public multipathDuplicateSelector {
 public:
  // ADD_ADDRESS frames add no path once the table holds this many.
  static constexpr size_t MaxPathsForAddAddress = 16;

  // Packet duplication. Off unless a controller is built with other
  // settings.
  struct DuplicationSettings {
    bool Enable = false;
    // Duplicates go only to paths without an RTT sample.
    bool Unprobed = true;
    // Largest quota difference between the sending path and a duplicate path.
    uint64_t Quota = 10;
  };

  // What the table holds about one path.
  struct PathStatus {
    PathInfo Info;
    bool SendingAllowed = false;
    bool CongestionLimited = false;
    protocol::ByteCount BytesInFlight = 0;
    protocol::ByteCount CongestionWindow = 0;
    monotime::Duration SmoothedRTT{0};
    monotime::Duration RTTVar{0};
    bool PotentiallyFailed = false;
    // Reported validated by the connection.
    bool Validated = false;
    // Added from the peer's ADD_ADDRESS.
    bool PeerAdvertised = false;
    uint64_t PacketsSent = 0;
    protocol::ByteCount BytesSent = 0;
    uint64_t PacketsLost = 0;
  };

  // A null scheduler is replaced by a low-latency scheduler.
  explicit DefaultMultipathController(std::shared_ptr<PathScheduler> scheduler);
  DefaultMultipathController(std::shared_ptr<PathScheduler> scheduler, DuplicationSettings duplication);

  // MultipathController. PathIDForPacket prefers a path whose local address
  // equals `local` over one that matches it through a wildcard (unset or
  // unspecified IP, same port), and the lowest ID among equal matches.
  [[nodiscard]] std::optional<protocol::PathID> PathIDForPacket(const utils::NetAddr& remote,
                                                                const utils::NetAddr& local) override;
  // The scheduler's choice among the paths of the table (peer-advertised
  // ones only once validated); nullopt when there are none or the scheduler
  // chooses none. Allocates nothing once the
  // scheduler has seen every path.
  [[nodiscard]] std::optional<PathInfo> SelectPath(const PathSelectionContext& ctx) override;

  // A known ID, or InvalidPathID, changes nothing. Otherwise the path is
  // added, may send, and IDs handed out later are above it.
  void RegisterPath(const PathInfo& info) override;
  // With InvalidPathID the controller assigns the next free ID. A known ID
  // gives (that ID, false) and changes nothing. An explicit ID does not move
  // the IDs handed out later.
  [[nodiscard]] AddPathResult AddPath(const PathInfo& info) override;
  // Accepted; validation is reported through UpdatePathState.
  void ValidatePath(protocol::PathID id) override;
  // Paths that may send, are not potentially failed, have a remote address
  // and, when the peer advertised them, are validated; in no fixed order.
  [[nodiscard]] std::vector<PathInfo> GetAvailablePaths() override;
  [[nodiscard]] std::optional<PathInfo> PathInfoForID(protocol::PathID id) override;

  // Adds a path from path 0's local address to the advertised address,
  // unless path 0 is missing or has no local address, the address is already
  // a path's remote address, cannot be a peer's, does not match its IP
  // version, or the table is full.
  void HandleAddAddressFrame(const wire::AddAddressFrame& frame) override;

  // Counters for a known path; the scheduler's quota grows with each sent
  // packet. Unknown IDs change nothing.
  void OnPacketSent(protocol::PathID id, protocol::ByteCount size) override;
  void OnPacketAcked(protocol::PathID id) override;
  void OnPacketLost(protocol::PathID id) override;
  void UpdatePathState(protocol::PathID id, const PathStateUpdate& update) override;

  // A path for a duplicate of a packet sent on `sentOnPath`: with
  // duplication on, the first other path that may send (and has no RTT
  // sample, with DuplicationSettings::Unprobed) whose scheduler quota is
  // below the sending path's by at most DuplicationSettings::Quota.
  [[nodiscard]] std::optional<protocol::PathID> ShouldDuplicatePacket(protocol::PathID sentOnPath) override;

  // The table's record of a path, or nullopt for an unknown ID.
  [[nodiscard]] std::optional<PathStatus> PathStatusForID(protocol::PathID id) const;
  // Every record of the table, in no fixed order.
  [[nodiscard]] std::vector<PathStatus> PathStatuses() const;

 private:
  struct pathState {
    PathStatus s;
    // Text of the remote address, for the scheduler's snapshot (empty when
    // absent).
    std::string remoteText;
  };

  // Adds a path under `id` (not in the table).
  void addLocked(protocol::PathID id, const PathInfo& info, bool peerAdvertised);
  // The next free ID from nextPathID_, never InvalidPathID.
  protocol::PathID allocateIDLocked();
  uint64_t quotaLocked(protocol::PathID id) const;

  mutable std::shared_mutex mu_;
  std::shared_ptr<PathScheduler> scheduler_;
  // The scheduler's statistics capability, or null.
  schedulerStatisticsProvider* statistics_ = nullptr;
  std::unordered_map<protocol::PathID, pathState> paths_;
  protocol::PathID nextPathID_ = 1;
  bool enableDuplication_;
  bool duplicationUnprobed_;
  uint64_t duplicationQuota_;
};

// A controller over `scheduler` (low latency when null), duplication off.
std::shared_ptr<DefaultMultipathController> NewDefaultMultipathController(std::shared_ptr<PathScheduler> scheduler);

}  // namespace quic
