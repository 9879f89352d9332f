/*
 * Keeps received packet numbers as a sorted vector of closed ranges, which the duplicate check and
 * the ACK builder read. A new number is merged by addToRanges first and the range limit is applied
 * after that. DeleteBelow raises a floor that never moves down, and the queries treat numbers
 * under it as settled.
 */
#include "quic/internal/ackhandler/received_packet_history.h"

#include <algorithm>

namespace quic::ackhandler {

receivedPacketHistory::receivedPacketHistory(size_t maxRanges) : maxRanges_(maxRanges) {
  // One slot above the limit, because ReceivedPacket inserts before it trims; the insert then
  // needs no reallocation.
  ranges_.reserve(maxRanges_ + 1);
}

void receivedPacketHistory::SetMaxRanges(size_t n) {
  if (n <= maxRanges_) return;
  maxRanges_ = n;
  ranges_.reserve(maxRanges_ + 1);
}

bool receivedPacketHistory::ReceivedPacket(PacketNumber p) {
  if (p < deletedBelow_) return false;
  const bool isNew = addToRanges(p);
  // The lowest ranges matter least: their packets were acknowledged before.
  if (ranges_.size() > maxRanges_) {
    const size_t drop = ranges_.size() - maxRanges_;
    // Must precede the erase, which removes the range it reads. Dropping {5, 5} sets the floor to
    // 6.
    if (forgetDropped_) deletedBelow_ = std::max(deletedBelow_, ranges_[drop - 1].End + 1);
    ranges_.erase(ranges_.begin(), ranges_.begin() + static_cast<ptrdiff_t>(drop));
  }
  return isNew;
}

bool receivedPacketHistory::addToRanges(PacketNumber p) {
  if (ranges_.empty()) {
    ranges_.push_back({p, p});
    return true;
  }
  // Packets mostly arrive in order: search from the highest range down.
  for (size_t i = ranges_.size(); i-- > 0;) {
    interval& r = ranges_[i];
    if (p >= r.Start && p <= r.End) return false;
    // No merge with the range above is needed here: that range was looked at first and would have
    // taken p as its Start - 1.
    if (p == r.End + 1) {
      r.End = p;
      return true;
    }
    if (p == r.Start - 1) {
      r.Start = p;
      // With {1, 3} and {5, 5}, 4 first gives {4, 5}; the lower range then takes End 5 and the
      // upper one goes.
      if (i > 0 && ranges_[i - 1].End + 1 == r.Start) {
        ranges_[i - 1].End = r.End;
        ranges_.erase(ranges_.begin() + static_cast<ptrdiff_t>(i));
      }
      return true;
    }
    if (p > r.End) {
      ranges_.insert(ranges_.begin() + static_cast<ptrdiff_t>(i) + 1, interval{p, p});
      return true;
    }
  }
  ranges_.insert(ranges_.begin(), interval{p, p});
  return true;
}

void receivedPacketHistory::DeleteBelow(PacketNumber p) {
  if (p < deletedBelow_) return;
  deletedBelow_ = p;
  size_t drop = 0;
  while (drop < ranges_.size() && ranges_[drop].End < p) drop++;
  ranges_.erase(ranges_.begin(), ranges_.begin() + static_cast<ptrdiff_t>(drop));
  // A range that straddles p is cut, not dropped: p = 7 turns {6, 8} into {7, 8}.
  if (!ranges_.empty() && ranges_.front().Start < p) ranges_.front().Start = p;
}

PacketNumber receivedPacketHistory::LowestMissing() const {
  // The floor starts at -1, so the base is at least 0; {0, 4} then gives 5.
  const PacketNumber base = std::max<PacketNumber>(deletedBelow_, 0);
  if (ranges_.empty() || ranges_.front().Start > base) return base;
  return ranges_.front().End + 1;
}

bool receivedPacketHistory::IsPotentiallyDuplicate(PacketNumber p) const {
  if (p < deletedBelow_) return true;
  for (size_t i = ranges_.size(); i-- > 0;) {
    const interval& r = ranges_[i];
    if (p > r.End) return false;
    if (p >= r.Start) return true;
  }
  return false;
}

PacketNumber receivedPacketHistory::HighestMissingUpTo(PacketNumber p) const {
  if (ranges_.empty() || (deletedBelow_ != protocol::InvalidPacketNumber && p < deletedBelow_)) {
    return protocol::InvalidPacketNumber;
  }
  // Numbers above the highest arrival are not known to be missing: with {12, 12} on top, 20 is
  // searched as 12.
  p = std::min(p, ranges_.back().End);
  for (size_t i = ranges_.size(); i-- > 0;) {
    const interval& r = ranges_[i];
    if (p >= r.Start && p <= r.End) {
      // For a range starting at 0 this is -1, which already means none.
      const PacketNumber below = r.Start - 1;
      return below < deletedBelow_ ? protocol::InvalidPacketNumber : below;
    }
    if (p > r.End) return p;  // in the gap above this range
  }
  return p;
}

}  // namespace quic::ackhandler
