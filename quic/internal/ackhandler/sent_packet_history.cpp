/*
 * Keeps a ring of slots sorted by packet number, so lookups can use binary search. Sending checks
 * the number, then appends a slot; a path probe appends a placeholder and keeps its real record in
 * a separate list. Settling a packet empties its slot through take, which also updates the
 * outstanding count and advances the front. Removing a probe record leaves its placeholder slot in
 * place.
 */
#include "quic/internal/ackhandler/sent_packet_history.h"

#include <algorithm>

#include "quic/internal/utils/check.h"

namespace quic::ackhandler {

sentPacketHistory::sentPacketHistory(bool isAppData) {
  // Both sizes are powers of two and growth doubles them, because at() wraps an index by masking
  // with the size minus one.
  ring_.resize(isAppData ? 32 : 8);
  if (isAppData) skippedPackets_.reserve(maxSkippedPackets);
}

void sentPacketHistory::registerNumber(PacketNumber pn) {
  PLEXORA_CHECK(highestPacketNumber_ == protocol::InvalidPacketNumber || pn > highestPacketNumber_,
                "non-sequential packet number use");
  highestPacketNumber_ = pn;
}

void sentPacketHistory::push(PacketNumber pn, PacketRef p) {
  if (count_ == ring_.size()) {
    std::vector<slot> grown(ring_.size() * 2);
    // Moving through at() unwraps the ring into sending order. It still needs the old ring_ and
    // head_, so both are replaced only after the loop.
    for (size_t i = 0; i < count_; i++) grown[i] = std::move(at(i));
    ring_ = std::move(grown);
    head_ = 0;
  }
  slot& s = at(count_);
  s.pn = pn;
  s.p = std::move(p);
  count_++;
}

void sentPacketHistory::SentPacket(PacketRef p, PacketNumber pn) {
  registerNumber(pn);
  // Must precede the push, which moves p away.
  if (p->outstanding()) numOutstanding_++;
  push(pn, std::move(p));
}

void sentPacketHistory::SentPathProbePacket(PacketNumber pn, PacketRef p) {
  registerNumber(pn);
  // Placeholders are not added to numOutstanding_, so they must not report outstanding(), or take
  // would decrement a count that was never raised.
  PacketRef placeholder = getPacket();
  placeholder->isPathProbePacket = true;
  placeholder->PathID = p->PathID;  // the probe's own path
  push(pn, std::move(placeholder));
  pathProbePackets_.push_back(probe{pn, std::move(p)});
}

void sentPacketHistory::SkippedPacket(PacketNumber pn) {
  registerNumber(pn);
  if (skippedPackets_.size() == maxSkippedPackets) skippedPackets_.erase(skippedPackets_.begin());
  skippedPackets_.push_back(pn);
}

std::optional<packetWithPacketNumber> sentPacketHistory::FirstOutstanding() const {
  if (numOutstanding_ == 0) return std::nullopt;
  for (size_t i = 0; i < count_; i++) {
    const slot& s = at(i);
    if (s.p != nullptr && s.p->outstanding()) return packetWithPacketNumber{s.pn, s.p.get()};
  }
  return std::nullopt;
}

std::optional<packetWithPacketNumber> sentPacketHistory::FirstOutstandingPathProbe() const {
  if (pathProbePackets_.empty()) return std::nullopt;
  return packetWithPacketNumber{pathProbePackets_.front().pn, pathProbePackets_.front().p.get()};
}

// With slots 3, 5 and 9, both 5 and 7 give 2, and 2 gives 0. Emptied slots count too, since they
// keep their numbers.
size_t sentPacketHistory::countUpTo(PacketNumber pn) const {
  size_t lo = 0, hi = count_;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (at(mid).pn <= pn) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

int64_t sentPacketHistory::find(PacketNumber pn) const {
  if (count_ == 0) return -1;
  // Acknowledgements and losses mostly settle the oldest packet.
  if (at(0).pn == pn) return 0;
  const size_t n = countUpTo(pn);
  if (n == 0 || at(n - 1).pn != pn) return -1;
  return static_cast<int64_t>(n - 1);
}

PacketRef sentPacketHistory::take(size_t idx) {
  slot& s = at(idx);
  PacketRef p = std::move(s.p);
  if (p != nullptr && p->outstanding()) {
    numOutstanding_--;
    PLEXORA_CHECK(numOutstanding_ >= 0, "negative number of outstanding packets");
  }
  if (idx == 0) {
    // Restores a non-empty front slot: if 5 was emptied earlier, taking 3 from 3, 5, 9 drops two
    // slots and leaves 9 first. Advancing popped_ keeps the positions in visitFrom valid.
    while (count_ > 0 && at(0).p == nullptr) {
      head_ = (head_ + 1) & (ring_.size() - 1);
      count_--;
      popped_++;
    }
  }
  return p;
}

utils::Result<PacketRef> sentPacketHistory::Remove(PacketNumber pn) {
  const int64_t idx = find(pn);
  if (idx < 0) {
    return utils::Failure(utils::Errorf("packet %lld not found in sent packet history", static_cast<long long>(pn)));
  }
  return take(static_cast<size_t>(idx));
}

PacketRef sentPacketHistory::DeclareLost(PacketNumber pn) {
  const int64_t idx = find(pn);
  if (idx < 0) return nullptr;
  return take(static_cast<size_t>(idx));
}

PacketRef sentPacketHistory::RemovePathProbe(PacketNumber pn) {
  auto it = std::find_if(pathProbePackets_.begin(), pathProbePackets_.end(),
                         [pn](const probe& e) { return e.pn == pn; });
  if (it == pathProbePackets_.end()) return nullptr;
  PacketRef p = std::move(it->p);
  pathProbePackets_.erase(it);
  return p;
}

sentPacketHistory::SetPathIDResult sentPacketHistory::SetPathID(PacketNumber pn, protocol::PathID pathID) {
  SetPathIDResult r;
  for (probe& e : pathProbePackets_) {
    if (e.pn == pn) {
      e.p->PathID = pathID;
      r = {e.p.get(), true};
      break;
    }
  }
  // A probe has a placeholder slot as well, so both records get the new path.
  if (const int64_t idx = find(pn); idx >= 0) {
    slot& s = at(static_cast<size_t>(idx));
    if (s.p != nullptr) {
      s.p->PathID = pathID;
      if (!r.found) r = {s.p.get(), true};
    }
  }
  return r;
}

PacketNumber sentPacketHistory::Difference(PacketNumber a, PacketNumber b) const {
  if (a <= b) return 0;
  // Numbers absent from this history add no distance: with slots 3, 5 and 9, a = 9 and b = 3 give
  // 3 - 1 = 2, not 6.
  return static_cast<PacketNumber>(countUpTo(a) - countUpTo(b));
}

}  // namespace quic::ackhandler
