// Reinjection: lost packets of a multipath connection sent again on another
// path.
//
// MultipathReinjectionPolicy says which lost packets are reinjected, when,
// how often and where. A policy made with no settings is disabled, with
// every count, duration and table empty or 0. The application builds it,
// puts it into its Config and may share it among connections; every read
// takes the reader side of its lock, every change the writer side.
//
// MultipathReinjectionManager (one per connection with a controller and a
// reinjection policy) records lost packets that carry reinjectable frames
// and hands them back once due. A record moves: stored by OnPacketLost ->
// taken out by GetPendingReinjections once due -> either put back by
// deferReinjection with a later time, or handed to the frame queues by the
// connection and counted by MarkReinjected. An acknowledgement of the packet
// number forgets both its record and its count.
//
// The manager's tables are keyed by packet number or path alone: packets of
// different paths (each numbers its packets from 0) or of different
// encryption levels that share a packet number share one entry.
//
// Time points are wall-clock instants (the zero instant is unset); every
// operation that needs the time takes it as an argument.
//
// Threads: the manager's reader-writer lock guards its tables. Lock order:
// the manager, then the policy (OnPacketLost and GetPendingReinjections
// read the policy under the manager's lock); canReinjectOnPath reads the
// policy before it takes the manager's lock. The policy takes only its own
// lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quic/internal/ackhandler/frame.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/multipath_controller.h"

namespace quic {

class MultipathReinjectionPolicy {
 public:
  struct Settings {
    bool Enabled = false;
    // Wait between a loss and its first reinjection attempt, and between
    // attempts deferred for a full path queue.
    monotime::Duration ReinjectionDelay{0};
    // Reinjections of one packet number after which further losses of it
    // are not recorded.
    int64_t MaxReinjections = 0;
    // When present, only the paths listed with true receive reinjections.
    std::optional<std::unordered_map<protocol::PathID, bool>> PreferredPathsForReinjection;
    // Most reinjections waiting for one path in the connection's queue;
    // 0 or less: no limit.
    int64_t MaxQueuePerPath = 0;
    // Least time between two reinjections onto one path; 0 or less: none.
    monotime::Duration MinReinjectionInterval{0};
    // CRYPTO frames make a lost packet reinjectable.
    bool ReinjectCryptoFrames = false;
    // Flow-control frames (MAX_DATA, MAX_STREAM_DATA, MAX_STREAMS and the
    // three BLOCKED frames) make a lost packet reinjectable.
    bool ReinjectControlFrames = false;
  };

  MultipathReinjectionPolicy() = default;
  explicit MultipathReinjectionPolicy(Settings s) : s_(std::move(s)) {}
  MultipathReinjectionPolicy(const MultipathReinjectionPolicy&) = delete;
  MultipathReinjectionPolicy& operator=(const MultipathReinjectionPolicy&) = delete;

  bool IsEnabled() const;
  monotime::Duration GetReinjectionDelay() const;
  int64_t GetMaxReinjections() const;
  int64_t GetMaxReinjectionQueuePerPath() const;
  monotime::Duration GetMinReinjectionInterval() const;
  // True without a preferred-path table; else whether the path is listed
  // with true (an empty table prefers no path).
  bool IsPreferredPathForReinjection(protocol::PathID id) const;
  // Whether the frame makes a lost packet reinjectable: never when
  // disabled; STREAM always; CRYPTO and the flow-control frames as set;
  // every other frame never.
  bool ShouldReinjectFrame(const wire::Frame& frame) const;

  // Changes made by the application.
  void SetEnabled(bool enabled);
  void SetReinjectionDelay(monotime::Duration d);
  void SetMaxReinjections(int64_t n);
  // Adds the path to the preferred-path table (making one when absent).
  void SetPreferredPathForReinjection(protocol::PathID id, bool preferred);
  // Removes the table: every path is preferred again.
  void ClearPreferredPaths();
  void SetMaxReinjectionQueuePerPath(int64_t n);
  void SetMinReinjectionInterval(monotime::Duration d);
  void SetReinjectCryptoFrames(bool reinject);
  void SetReinjectControlFrames(bool reinject);

 private:
  mutable std::shared_mutex mu_;
  Settings s_;
};

// The answer of canReinjectOnPath: when not allowed, the earliest time at
// which the path takes a reinjection again (unset when allowed).
struct reinjectionPermission {
  bool allowed = true;
  WallClockTime next{};
};

class MultipathReinjectionManager {
 public:
  // `policy` must not be null.
  explicit MultipathReinjectionManager(std::shared_ptr<const MultipathReinjectionPolicy> policy);
  MultipathReinjectionManager(const MultipathReinjectionManager&) = delete;
  MultipathReinjectionManager& operator=(const MultipathReinjectionManager&) = delete;

  // A packet was lost at `now`. It is recorded when the policy is enabled,
  // its number has not reached GetMaxReinjections() reinjections, and one of
  // its frames is reinjectable; the record keeps every frame and replaces
  // an earlier record of the same packet number. The frame records are
  // copied; STREAM frames stay borrowed from their stream halves, which may
  // have sent, acknowledged or released them again by the time the record
  // is due, so the manager never touches a frame.
  void OnPacketLost(protocol::PathID pathID, protocol::PacketNumber pn, protocol::EncryptionLevel encLevel,
                    std::span<const ackhandler::Frame> frames, std::span<const ackhandler::StreamFrame> streamFrames,
                    WallClockTime now);
  // Forgets the packet number's record and its reinjection count.
  void OnPacketAcked(protocol::PacketNumber pn);
  // Takes out every record whose next attempt is not after `now`, in no
  // fixed order; the caller owns them.
  [[nodiscard]] std::vector<std::unique_ptr<PacketReinjectionInfo>> GetPendingReinjections(WallClockTime now);
  // The packet number was reinjected onto `targetPath` (InvalidPathID: no
  // particular path) at `now`.
  void MarkReinjected(protocol::PacketNumber pn, protocol::PathID targetPath, WallClockTime now);
  // Whether `pathID` may take a reinjection at `now` under the policy's
  // minimum interval. InvalidPathID is always allowed.
  [[nodiscard]] reinjectionPermission canReinjectOnPath(protocol::PathID pathID, WallClockTime now) const;
  // Puts a record taken out by GetPendingReinjections back, due at
  // `nextAttempt`. A null record is ignored.
  void deferReinjection(std::unique_ptr<PacketReinjectionInfo> info, WallClockTime nextAttempt);
  // Empties all three tables.
  void Reset();

  // Records waiting (for diagnostics and tests).
  size_t PendingCount() const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const MultipathReinjectionPolicy> policy_;
  std::unordered_map<protocol::PacketNumber, std::unique_ptr<PacketReinjectionInfo>> pendingReinjections_;
  std::unordered_map<protocol::PacketNumber, int64_t> reinjectedPackets_;
  std::unordered_map<protocol::PathID, WallClockTime> lastReinjectionAt_;
};

std::unique_ptr<MultipathReinjectionManager> NewMultipathReinjectionManager(
    std::shared_ptr<const MultipathReinjectionPolicy> policy);

}  // namespace quic
