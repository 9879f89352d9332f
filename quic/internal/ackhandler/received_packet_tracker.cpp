#include "quic/internal/ackhandler/received_packet_tracker.h"

#include <algorithm>

#include "quic/internal/utils/text.h"

namespace quic::ackhandler {

utils::Error receivedPacketTracker::ReceivedPacket(PacketNumber pn, ECN ecn, bool ackEliciting) {
  if (!packetHistory_.ReceivedPacket(pn)) {
    return utils::Errorf("receivedPacketTracker BUG: ReceivedPacket called for old / duplicate packet %lld",
                         static_cast<long long>(pn));
  }
  switch (ecn) {
    case protocol::ECT1:
      ect1_++;
      break;
    case protocol::ECT0:
      ect0_++;
      break;
    case protocol::ECNCE:
      ecnce_++;
      break;
    default:
      break;
  }
  if (ackEliciting) hasNewAck_ = true;
  return utils::Error();
}

wire::AckFrame* receivedPacketTracker::GetAckFrame() {
  if (!hasNewAck_) return nullptr;
  // A late packet below what the peer has seen acknowledged is gone once
  // those numbers are ignored: with nothing left to acknowledge there is no
  // frame (an ACK frame holds at least one range).
  if (packetHistory_.Ranges().empty()) {
    hasNewAck_ = false;
    return nullptr;
  }
  lastAck_.Reset();  // keeps the range storage
  lastAck_.DelayTime = Duration::zero();
  lastAck_.ECT0 = ect0_;
  lastAck_.ECT1 = ect1_;
  lastAck_.ECNCE = ecnce_;
  const std::vector<interval>& ranges = packetHistory_.Ranges();
  for (size_t i = ranges.size(); i-- > 0;) lastAck_.AckRanges.push_back({ranges[i].Start, ranges[i].End});
  hasLastAck_ = true;
  hasNewAck_ = false;
  return &lastAck_;
}

utils::Error appDataReceivedPacketTracker::ReceivedPacket(PacketNumber pn, ECN ecn, Time rcvTime, bool ackEliciting) {
  if (utils::Error err = receivedPacketTracker::ReceivedPacket(pn, ecn, ackEliciting)) return err;
  if (pn >= largestObserved_) {
    largestObserved_ = pn;
    largestObservedRcvdTime_ = rcvTime;
  }
  if (!ackEliciting) return utils::Error();
  ackElicitingPacketsReceivedSinceLastAck_++;
  const bool wasMissing = isMissing(pn);
  if (!ackQueued_ && shouldQueueACK(pn, ecn, wasMissing)) {
    ackQueued_ = true;
    ackAlarm_ = Time();
  }
  if (!ackQueued_) {
    // No ACK due yet: send one after at most max_ack_delay.
    ackAlarm_ = rcvTime + maxAckDelay_;
    PLEXORA_DEBUGF(*logger_, "\tSetting ACK timer to max ack delay: %s", utils::FormatDuration(maxAckDelay_).c_str());
  }
  return utils::Error();
}

bool appDataReceivedPacketTracker::isMissing(PacketNumber p) const {
  if (!hasLastAck_ || p < ignoreBelow_) return false;
  return p < lastAck_.LargestAcked() && !lastAck_.AcksPacket(p);
}

bool appDataReceivedPacketTracker::hasNewMissingPackets() const {
  if (!hasLastAck_ || largestObserved_ <= 0) return false;
  const PacketNumber highestMissing = packetHistory_.HighestMissingUpTo(largestObserved_ - reorderingThreshold);
  if (highestMissing == protocol::InvalidPacketNumber) return false;
  return highestMissing >= lastAck_.LargestAcked();
}

bool appDataReceivedPacketTracker::shouldQueueACK(PacketNumber pn, ECN ecn, bool wasMissing) {
  // RFC 9000, section 13.2.1 and 13.2.2.
  if (wasMissing) {
    PLEXORA_DEBUGF(*logger_, "\tQueueing ACK because packet %lld was missing before.", static_cast<long long>(pn));
    return true;
  }
  if (ackElicitingPacketsReceivedSinceLastAck_ >= packetsBeforeAck) {
    PLEXORA_DEBUGF(*logger_,
                   "\tQueueing ACK because packet %d packets were received after the last ACK (using initial "
                   "threshold: %d).",
                   ackElicitingPacketsReceivedSinceLastAck_, packetsBeforeAck);
    return true;
  }
  if (hasNewMissingPackets()) {
    PLEXORA_DEBUGF(*logger_, "\tQueuing ACK because there's a new missing packet to report.");
    return true;
  }
  if (ecn == protocol::ECNCE) {
    PLEXORA_DEBUGF(*logger_, "\tQueuing ACK because the packet was ECN-CE marked.");
    return true;
  }
  return false;
}

wire::AckFrame* appDataReceivedPacketTracker::GetAckFrame(Time now, bool onlyIfQueued) {
  if (onlyIfQueued && !ackQueued_) {
    if (ackAlarm_.IsZero() || ackAlarm_.After(now)) return nullptr;
    PLEXORA_DEBUGF(*logger_, "Sending ACK because the ACK timer expired.");
  }
  wire::AckFrame* ack = receivedPacketTracker::GetAckFrame();
  if (ack == nullptr) {
    if (packetHistory_.Ranges().empty()) {
      // Nothing left to acknowledge: no ACK stays queued or timed.
      ackQueued_ = false;
      ackElicitingPacketsReceivedSinceLastAck_ = 0;
      ackAlarm_ = Time();
    }
    return nullptr;
  }
  const Duration delay = now - largestObservedRcvdTime_;
  ack->DelayTime = delay > Duration::zero() ? delay : Duration::zero();
  ackQueued_ = false;
  ackElicitingPacketsReceivedSinceLastAck_ = 0;
  ackAlarm_ = Time();
  return ack;
}

void appDataReceivedPacketTracker::EnableMultipath(size_t maxRanges) {
  multipath_ = true;
  packetHistory_.SetMaxRanges(maxRanges);
  packetHistory_.ForgetDroppedRanges();
  // Write as many of the kept ranges as fit into the packet.
  lastAck_.MaxWrittenRanges = maxRanges;
}

void appDataReceivedPacketTracker::IgnoreBelow(PacketNumber pn) {
  if (pn <= ignoreBelow_) return;
  ignoreBelow_ = pn;
  // The peer has seen our ACK up to pn - 1. With one path, a gap below it
  // is a lost packet; with several, it may still be on its way over a
  // slower path, so it stays acceptable (RFC 9000, section 12.3 only asks
  // that no number is processed twice).
  packetHistory_.DeleteBelow(multipath_ ? std::min(pn, packetHistory_.LowestMissing()) : pn);
  PLEXORA_DEBUGF(*logger_, "\tIgnoring all packets below %lld.", static_cast<long long>(pn));
}

}  // namespace quic::ackhandler
