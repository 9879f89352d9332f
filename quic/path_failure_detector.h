// Marks a path as potentially failed while packets keep leaving on it but no
// acknowledgement has come back for a while, and clears the mark at the next
// acknowledgement.
//
// The connection's controller-observer wrapper owns one detector when the
// controller accepts path-state updates; it feeds it the events of
// ack-eliciting, non-probe packets and passes each change of the mark on as
// PotentiallyFailed. The check runs at send times only, so a failure is
// noticed with the first send after the timeout has passed. A path that was
// never acknowledged is never marked.
//
// Timeout: pathFailureRTTMultiplier smoothed RTTs (the last positive one
// reported with an acknowledgement), at least minPathFailureTimeout.
//
// Threads: one mutex guards the table and is held for each whole operation;
// nothing else is locked meanwhile. In the stack only the connection's
// event-loop thread calls it.
#pragma once

#include <chrono>
#include <mutex>
#include <unordered_map>

#include "quic/multipath_controller.h"

namespace quic {

inline constexpr monotime::Duration minPathFailureTimeout = std::chrono::milliseconds(500);
inline constexpr int64_t pathFailureRTTMultiplier = 4;

// What one event did to the path's mark: `changed` when it set or cleared
// it, `potentiallyFailed` the mark after the call.
struct pathFailureUpdate {
  bool changed = false;
  bool potentiallyFailed = false;
  bool operator==(const pathFailureUpdate&) const = default;
};

class pathFailureDetector {
 public:
  pathFailureDetector() = default;
  pathFailureDetector(const pathFailureDetector&) = delete;
  pathFailureDetector& operator=(const pathFailureDetector&) = delete;

  // A packet left on ev.PathID at ev.EventAt (or ev.SentAt when EventAt is
  // unset). Events for InvalidPathID are ignored: (false, false).
  [[nodiscard]] pathFailureUpdate onPacketSent(const PathEvent& ev);
  // A packet of ev.PathID was acknowledged at ev.EventAt; a positive
  // ev.SmoothedRTT becomes the path's estimate. Clears the mark.
  [[nodiscard]] pathFailureUpdate onPacketAcked(const PathEvent& ev);

 private:
  struct pathFailureState {
    WallClockTime lastSent{};
    WallClockTime lastAck{};
    monotime::Duration smoothedRTT{0};
    bool potentiallyFailed = false;
  };

  static pathFailureUpdate evaluate(pathFailureState& state, WallClockTime now);

  std::mutex mu_;
  // Entries are made on first use and never removed.
  std::unordered_map<protocol::PathID, pathFailureState> paths_;
};

}  // namespace quic
