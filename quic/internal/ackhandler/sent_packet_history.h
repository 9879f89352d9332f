// The packets that one packet-number space has sent and not yet settled.
//
// The 0-RTT and 1-RTT numbers of a connection come from one sequence shared
// by all paths, so a path's history holds a strictly increasing but gapped
// subsequence of the numbers: slots are this path's packets only, in
// sending order. A number skipped for this path takes no slot but is
// remembered (an acknowledgement of it exposes an optimistic ACK).
//
// Slots stay (empty) when a packet in the middle is settled, and leave from
// the front once everything before them is settled. Used on the connection's
// loop thread only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "quic/internal/ackhandler/packet.h"
#include "quic/internal/utils/error.h"

namespace quic::ackhandler {

inline constexpr int maxSkippedPackets = 4;

class sentPacketHistory {
 public:
  // An application-data history reserves more room than an Initial or
  // Handshake one.
  explicit sentPacketHistory(bool isAppData);
  sentPacketHistory(const sentPacketHistory&) = delete;
  sentPacketHistory& operator=(const sentPacketHistory&) = delete;
  sentPacketHistory(sentPacketHistory&&) = default;
  sentPacketHistory& operator=(sentPacketHistory&&) = default;

  // Registrations need a number above every number registered before;
  // anything else is a broken invariant.
  void SentPacket(PacketRef p, PacketNumber pn);
  // The real record goes to the path-probe list; the slot holds a
  // placeholder without frames or send time, on the probe's path.
  void SentPathProbePacket(PacketNumber pn, PacketRef p);
  void SkippedPacket(PacketNumber pn);

  // Slots, empty ones included.
  size_t Len() const { return count_; }

  // Visits the non-empty slots in ascending order: f(pn, packet&) returns
  // false to stop. f may Remove or DeclareLost the visited packet.
  template <class F>
  void Packets(F&& f) {
    visitFrom(popped_, std::forward<F>(f));
  }
  // The same, starting at the first packet numbered at least pn.
  template <class F>
  void PacketsFrom(PacketNumber pn, F&& f) {
    visitFrom(popped_ + countUpTo(pn - 1), std::forward<F>(f));
  }
  template <class F>
  void PathProbes(F&& f) const {
    for (const auto& e : pathProbePackets_) {
      if (!f(e.pn, *e.p)) return;
    }
  }
  const std::vector<PacketNumber>& SkippedPackets() const { return skippedPackets_; }

  // The lowest-numbered outstanding packet.
  std::optional<packetWithPacketNumber> FirstOutstanding() const;
  std::optional<packetWithPacketNumber> FirstOutstandingPathProbe() const;
  bool HasOutstandingPackets() const { return numOutstanding_ > 0; }
  bool HasOutstandingPathProbes() const { return !pathProbePackets_.empty(); }
  int NumOutstanding() const { return numOutstanding_; }

  // Takes pn's packet out of its slot and hands it over (null for an empty
  // slot). Error "packet %d not found in sent packet history" when pn has
  // no slot.
  [[nodiscard]] utils::Result<PacketRef> Remove(PacketNumber pn);
  // The same; a number without a slot is ignored (null).
  PacketRef DeclareLost(PacketNumber pn);
  // Takes the first path probe numbered pn out of the probe list.
  PacketRef RemovePathProbe(PacketNumber pn);
  struct SetPathIDResult {
    packet* p = nullptr;  // the probe record when there is one, else the slot's
    bool found = false;
  };
  SetPathIDResult SetPathID(PacketNumber pn, protocol::PathID pathID);

  // How many of this path's packets lie after b, up to and including a (the
  // reordering distance of b below a largest acknowledged number a).
  PacketNumber Difference(PacketNumber a, PacketNumber b) const;

  PacketNumber FirstPacketNumber() const { return count_ == 0 ? protocol::InvalidPacketNumber : at(0).pn; }
  PacketNumber HighestPacketNumber() const { return highestPacketNumber_; }

 private:
  struct slot {
    PacketNumber pn = 0;
    PacketRef p;
  };
  struct probe {
    PacketNumber pn = 0;
    PacketRef p;
  };

  template <class F>
  void visitFrom(uint64_t pos, F&& f);
  void registerNumber(PacketNumber pn);
  void push(PacketNumber pn, PacketRef p);
  slot& at(size_t i) { return ring_[(head_ + i) & (ring_.size() - 1)]; }
  const slot& at(size_t i) const { return ring_[(head_ + i) & (ring_.size() - 1)]; }
  // Index of pn's slot, or -1.
  int64_t find(PacketNumber pn) const;
  // Number of slots numbered at most pn.
  size_t countUpTo(PacketNumber pn) const;
  PacketRef take(size_t idx);

  // A ring of slots (capacity a power of two): no allocation per packet once
  // it has grown to the number of packets in flight.
  std::vector<slot> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  uint64_t popped_ = 0;  // slots dropped from the front so far
  std::vector<probe> pathProbePackets_;
  std::vector<PacketNumber> skippedPackets_;
  int numOutstanding_ = 0;
  PacketNumber highestPacketNumber_ = protocol::InvalidPacketNumber;
};

template <class F>
void sentPacketHistory::visitFrom(uint64_t pos, F&& f) {
  // Positions are counted from the first slot ever made, so that the
  // visitor may drop slots from the front under our feet.
  for (; pos < popped_ + count_;) {
    slot& s = at(static_cast<size_t>(pos - popped_));
    if (s.p == nullptr) {
      pos++;
      continue;
    }
    if (!f(s.pn, *s.p)) return;
    pos = std::max(pos + 1, popped_);
  }
}

}  // namespace quic::ackhandler
