// Tracking of received packet numbers and generation of ACK frames.
//
// receivedPacketTracker serves the Initial and Handshake spaces: it builds
// an ACK frame whenever an ack-eliciting packet arrived since the last one.
// appDataReceivedPacketTracker adds the timing rules of RFC 9000, section
// 13.2 for application data: an ACK at once after two ack-eliciting
// packets, on reordering and on ECN-CE, else after the maximum ACK delay.
// Both live inside the connection and are used on its loop thread.
#pragma once

#include <memory>

#include "quic/internal/ackhandler/received_packet_history.h"
#include "quic/internal/monotime/monotime.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/error.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/wire/frames.h"

namespace quic::ackhandler {

using monotime::Duration;
using monotime::Time;
using protocol::ECN;

inline constexpr int packetsBeforeAck = 2;
inline constexpr PacketNumber reorderingThreshold = 1;

class receivedPacketTracker {
 public:
  explicit receivedPacketTracker(size_t maxRanges = protocol::MaxNumAckRanges) : packetHistory_(maxRanges) {}

  // Error for a number that is not new (the caller asks
  // IsPotentiallyDuplicate first, so this is a bug).
  [[nodiscard]] utils::Error ReceivedPacket(PacketNumber pn, ECN ecn, bool ackEliciting);
  // The ACK frame, or null when nothing ack-eliciting arrived since the
  // last one. The frame belongs to the tracker and is rebuilt (and so
  // overwritten) by the next call: write it out before asking again.
  wire::AckFrame* GetAckFrame();
  bool IsPotentiallyDuplicate(PacketNumber pn) const { return packetHistory_.IsPotentiallyDuplicate(pn); }

 protected:
  uint64_t ect0_ = 0;
  uint64_t ect1_ = 0;
  uint64_t ecnce_ = 0;
  receivedPacketHistory packetHistory_;
  wire::AckFrame lastAck_;
  bool hasLastAck_ = false;
  bool hasNewAck_ = false;
};

class appDataReceivedPacketTracker final : public receivedPacketTracker {
 public:
  explicit appDataReceivedPacketTracker(std::shared_ptr<utils::Logger> logger)
      : receivedPacketTracker(protocol::MaxNumAckRanges), logger_(std::move(logger)) {}

  [[nodiscard]] utils::Error ReceivedPacket(PacketNumber pn, ECN ecn, Time rcvTime, bool ackEliciting);
  // With onlyIfQueued, null unless an ACK is queued or the ACK alarm has
  // expired at now. The ACK delay is now minus the arrival of the largest
  // number received.
  wire::AckFrame* GetAckFrame(Time now, bool onlyIfQueued);
  // Numbers below pn need no acknowledgement any more.
  void IgnoreBelow(PacketNumber pn);
  // When an ACK becomes due although none is queued; zero when none.
  Time GetAlarmTimeout() const { return ackAlarm_; }
  // Multipath is on: packets of a slower path arrive long after later
  // numbers sent on a faster one. Keeps maxRanges ranges, and IgnoreBelow
  // no longer forgets numbers that have not arrived yet (only the range
  // limit does), so that such packets are neither dropped as duplicates nor
  // left unacknowledged.
  void EnableMultipath(size_t maxRanges);
  bool AckQueued() const { return ackQueued_; }

 private:
  bool isMissing(PacketNumber p) const;
  bool hasNewMissingPackets() const;
  bool shouldQueueACK(PacketNumber pn, ECN ecn, bool wasMissing);

  Time largestObservedRcvdTime_;
  PacketNumber largestObserved_ = 0;
  PacketNumber ignoreBelow_ = 0;
  Duration maxAckDelay_ = protocol::MaxAckDelay;
  bool multipath_ = false;
  bool ackQueued_ = false;
  int ackElicitingPacketsReceivedSinceLastAck_ = 0;
  Time ackAlarm_;
  std::shared_ptr<utils::Logger> logger_;
};

}  // namespace quic::ackhandler
