// The recently lost 0-RTT and 1-RTT packets of one path, kept to recognise
// losses that an acknowledgement later shows to be spurious.
#pragma once

#include <vector>

#include "quic/internal/monotime/monotime.h"
#include "quic/internal/protocol/protocol.h"

namespace quic::ackhandler {

struct lostPacket {
  protocol::PacketNumber PacketNumber = 0;
  monotime::Time SendTime;
};

class lostPacketTracker {
 public:
  static constexpr size_t maxLength = 64;

  lostPacketTracker() { lostPackets_.reserve(4); }

  // The oldest entry goes when maxLength are held.
  void Add(protocol::PacketNumber pn, monotime::Time sendTime) {
    if (lostPackets_.size() >= maxLength) lostPackets_.erase(lostPackets_.begin());
    lostPackets_.push_back({pn, sendTime});
  }
  void Delete(protocol::PacketNumber pn) {
    std::erase_if(lostPackets_, [pn](const lostPacket& l) { return l.PacketNumber == pn; });
  }
  // Drops the leading entries sent before t.
  void DeleteBefore(monotime::Time t) {
    size_t n = 0;
    while (n < lostPackets_.size() && lostPackets_[n].SendTime.Before(t)) n++;
    lostPackets_.erase(lostPackets_.begin(), lostPackets_.begin() + static_cast<ptrdiff_t>(n));
  }
  // In the order in which the packets were declared lost.
  const std::vector<lostPacket>& All() const { return lostPackets_; }

 private:
  std::vector<lostPacket> lostPackets_;
};

}  // namespace quic::ackhandler
