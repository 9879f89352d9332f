// The packet numbers a packet-number space has received, as ascending,
// disjoint, never-adjacent ranges.
//
// At most maxRanges ranges are kept; beyond that the lowest go first (their
// numbers are then neither acknowledged again nor taken for duplicates).
// Numbers below deletedBelow are no longer tracked and count as duplicates.
#pragma once

#include <cstddef>
#include <vector>

#include "quic/internal/protocol/protocol.h"

namespace quic::ackhandler {

using protocol::PacketNumber;

struct interval {
  PacketNumber Start = 0;
  PacketNumber End = 0;  // included
  friend bool operator==(const interval&, const interval&) = default;
};

class receivedPacketHistory {
 public:
  explicit receivedPacketHistory(size_t maxRanges = protocol::MaxNumAckRanges);

  // Whether p was new (and is now recorded).
  bool ReceivedPacket(PacketNumber p);
  void DeleteBelow(PacketNumber p);
  bool IsPotentiallyDuplicate(PacketNumber p) const;
  // The highest number at or below p that has not arrived and is still
  // tracked; -1 when there is none.
  PacketNumber HighestMissingUpTo(PacketNumber p) const;

  const std::vector<interval>& Ranges() const { return ranges_; }
  PacketNumber DeletedBelow() const { return deletedBelow_; }
  // Allows more ranges from now on (never fewer).
  void SetMaxRanges(size_t n);
  // From now on, ranges dropped for the limit are forgotten for good: their
  // numbers (and the gaps below them) count as duplicates.
  void ForgetDroppedRanges() { forgetDropped_ = true; }
  // The lowest number, at or above deletedBelow, that has not arrived.
  PacketNumber LowestMissing() const;

 private:
  bool addToRanges(PacketNumber p);

  std::vector<interval> ranges_;
  PacketNumber deletedBelow_ = protocol::InvalidPacketNumber;
  size_t maxRanges_;
  bool forgetDropped_ = false;
};

}  // namespace quic::ackhandler
