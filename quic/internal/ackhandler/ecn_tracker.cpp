/*
 * Decides whether a connection may keep marking its packets for ECN. The sender asks Mode for a
 * marking and reports the packet through SentPacket; acknowledgements and losses then come back
 * through HandleNewlyAcked and LostPacket and move the state on. The path runs from initial
 * through testing and unknown to capable, or to failed, which nothing leaves. Packet number ranges
 * recorded while sending tell later which acknowledged packets were marked.
 */
#include "quic/internal/ackhandler/ecn_tracker.h"

#include "quic/internal/utils/check.h"
#include "quic/qlog/event.h"

namespace quic::ackhandler {

const char* ToString(ecnState s) {
  switch (s) {
    case ecnStateInitial:
      return "initial";
    case ecnStateTesting:
      return "testing";
    case ecnStateUnknown:
      return "unknown";
    case ecnStateCapable:
      return "capable";
    case ecnStateFailed:
      return "failed";
  }
  return "invalid";
}

ecnTracker::ecnTracker(std::shared_ptr<utils::Logger> logger, qlogwriter::Recorder* qlogger)
    : qlogger_(qlogger), logger_(std::move(logger)) {}

std::unique_ptr<ecnTracker> newECNTracker(std::shared_ptr<utils::Logger> logger, qlogwriter::Recorder* qlogger) {
  return std::make_unique<ecnTracker>(std::move(logger), qlogger);
}

// The default branch serves the failed state, since no caller passes the initial one. The state is
// stored before the event is recorded.
void ecnTracker::setState(ecnState s, const char* trigger) {
  state_ = s;
  qlogwriter::Record(qlogger_, [&] {
    qlog::ECNStateUpdated ev;
    switch (s) {
      case ecnStateTesting:
        ev.State = qlog::ECNStateTesting;
        break;
      case ecnStateUnknown:
        ev.State = qlog::ECNStateUnknown;
        break;
      case ecnStateCapable:
        ev.State = qlog::ECNStateCapable;
        break;
      default:
        ev.State = qlog::ECNStateFailed;
        break;
    }
    ev.Trigger = trigger;
    return ev;
  });
}

// Not a plain getter: the first call starts the test. It has to come before SentPacket, which
// counts testing packets only in the testing state. In the unknown state packets go out unmarked
// until an acknowledgement settles the matter.
ECN ecnTracker::Mode() {
  switch (state_) {
    case ecnStateInitial:
      setState(ecnStateTesting, "");
      return protocol::ECT0;
    case ecnStateTesting:
    case ecnStateCapable:
      return protocol::ECT0;
    case ecnStateUnknown:
    case ecnStateFailed:
      return protocol::ECNNon;
  }
  utils::Fatalf("unknown ECN state: %d", static_cast<int>(state_));
}

void ecnTracker::SentPacket(PacketNumber pn, ECN ecn) {
  switch (ecn) {
    case protocol::ECNUnsupported:
      // An unsupported marking is accepted only once ECN has failed; in any other state it is a
      // broken invariant.
      PLEXORA_CHECK(state_ == ecnStateFailed, "didn't expect ECN to be unsupported");
      return;
    case protocol::ECNNon:
      return;
    case protocol::ECT1:
      numSentECT1_++;
      break;
    case protocol::ECT0:
      numSentECT0_++;
      break;
    case protocol::ECNCE:
      utils::Fatalf("sent packet with unexpected ECN marking: %s", protocol::ToString(ecn).c_str());
  }
  if (state_ == ecnStateCapable && firstCapablePacket_ == protocol::InvalidPacketNumber) firstCapablePacket_ = pn;
  if (state_ != ecnStateTesting) return;
  numSentTesting_++;
  if (firstTestingPacket_ == protocol::InvalidPacketNumber) firstTestingPacket_ = pn;
  // The tenth marked packet ends the test. If packets 0 to 9 were sent, the testing range becomes
  // 0 to 9 and the state waits for feedback.
  if (numSentECT0_ + numSentECT1_ >= numECNTestingPackets) {
    setState(ecnStateUnknown, "");
    lastTestingPacket_ = pn;
  }
}

// While the last testing packet is unset the range is open-ended, because the test is still
// running.
bool ecnTracker::isTestingPacket(PacketNumber pn) const {
  if (firstTestingPacket_ == protocol::InvalidPacketNumber || pn < firstTestingPacket_) return false;
  return lastTestingPacket_ == protocol::InvalidPacketNumber || pn <= lastTestingPacket_;
}

// Rebuilds the marking from the recorded ranges instead of storing it per packet. With packets 0
// to 9 testing, 10 to 14 unmarked and 15 the first capable one, packet 3 gives ECT(0), 12 gives
// none and 15 gives ECT(0). If ECN was confirmed before the test ended, the last testing packet
// stays unset and everything from the first one on counts as marked, since marking never paused.
ECN ecnTracker::ecnMarking(PacketNumber pn) const {
  if (firstTestingPacket_ == protocol::InvalidPacketNumber || pn < firstTestingPacket_) return protocol::ECNNon;
  if (lastTestingPacket_ == protocol::InvalidPacketNumber || pn < lastTestingPacket_) return protocol::ECT0;
  if (firstCapablePacket_ == protocol::InvalidPacketNumber || pn < firstCapablePacket_) return protocol::ECNNon;
  return protocol::ECT0;
}

void ecnTracker::LostPacket(PacketNumber pn) {
  if (state_ != ecnStateTesting && state_ != ecnStateUnknown) return;
  if (!isTestingPacket(pn)) return;
  numLostTesting_++;
  // During the test losses are only counted; a verdict has to wait until all testing packets are
  // out.
  if (state_ != ecnStateUnknown) return;
  if (numLostTesting_ >= numSentTesting_) {
    PLEXORA_DEBUGF(*logger_, "Disabling ECN. All testing packets were lost.");
    setState(ecnStateFailed, "all ECN testing packets declared lost");
    return;
  }
  failIfMangled();
}

bool ecnTracker::failIfMangled() {
  // Written as a difference: the CE count comes from the peer and may be
  // anything up to 2^63-1.
  const int64_t ectSent = numSentECT0_ + numSentECT1_;
  // With 10 sent and 9 lost, a single CE mark is enough to fail (1 < 1 is false), while none
  // leaves the question open (0 < 1).
  if (numAckedECNCE_ < ectSent - numLostTesting_) return false;
  setState(ecnStateFailed, "ECN mangling detected");
  return true;
}

bool ecnTracker::HandleNewlyAcked(std::span<const packetWithPacketNumber> packets, int64_t ect0, int64_t ect1,
                                  int64_t ecnce) {
  if (state_ == ecnStateFailed) return false;

  // RFC 9000, section 13.4.2.1: validation fails when the peer reports more
  // marks than were sent, reports none for marked packets, lets a count go
  // down, or counts fewer new marks than newly acknowledged marked packets.
  if (ect0 > numSentECT0_ || ect1 > numSentECT1_) {
    PLEXORA_DEBUGF(*logger_, "Disabling ECN. Received more ECT(0) / ECT(1) acknowledgements than packets sent.");
    setState(ecnStateFailed, "ACK contains more ECN counts than ECN-marked packets sent");
    return false;
  }
  int64_t ackedECT0 = 0;
  for (const packetWithPacketNumber& p : packets) {
    if (ecnMarking(p.PacketNumber) == protocol::ECT0) ackedECT0++;
  }
  if (ackedECT0 > 0 && ect0 == 0 && ect1 == 0 && ecnce == 0) {
    PLEXORA_DEBUGF(*logger_, "Disabling ECN. ECN-marked packet acknowledged, but no ECN counts on ACK frame.");
    setState(ecnStateFailed, "ACK doesn't contain ECN marks");
    return false;
  }
  // The counts in an ACK are running totals, so the news is the difference from the last accepted
  // ACK.
  const int64_t newECT0 = ect0 - numAckedECT0_;
  const int64_t newECT1 = ect1 - numAckedECT1_;
  const int64_t newECNCE = ecnce - numAckedECNCE_;
  if (newECT0 < 0 || newECT1 < 0 || newECNCE < 0) {
    PLEXORA_DEBUGF(*logger_, "Disabling ECN. ECN counts decreased unexpectedly.");
    setState(ecnStateFailed, "ACK decreases ECN counts");
    return false;
  }
  // newECT0 + newECNCE < ackedECT0, without overflowing on a huge CE count.
  if (newECNCE < ackedECT0 - newECT0) {
    // A CE mark stands in for an ECT(0) mark rewritten on the way. For three marked packets,
    // ECT(0) up by 2 needs CE up by at least 1.
    PLEXORA_DEBUGF(*logger_, "Disabling ECN. Received less ECT(0) + ECN-CE than packets sent with ECT(0).");
    setState(ecnStateFailed, "ACK contains fewer new ECN counts than acknowledged ECN-marked packets");
    return false;
  }
  // Stored only after every check has passed, and before failIfMangled, which reads the new CE
  // total.
  numAckedECT0_ = ect0;
  numAckedECT1_ = ect1;
  numAckedECNCE_ = ecnce;

  if (state_ == ecnStateUnknown && failIfMangled()) return false;
  if (state_ == ecnStateTesting || state_ == ecnStateUnknown) {
    for (const packetWithPacketNumber& p : packets) {
      if (!isTestingPacket(p.PacketNumber)) continue;
      // One acknowledged testing packet is enough, but an ECT count must have risen; a rise in CE
      // alone leaves the state as it was.
      if (newECT0 > 0 || newECT1 > 0) {
        PLEXORA_DEBUGF(*logger_, "ECN capability confirmed.");
        setState(ecnStateCapable, "");
      }
      break;
    }
  }
  // The ACK that confirms ECN can itself signal congestion, as the state is read after the change
  // above.
  return state_ == ecnStateCapable && newECNCE > 0;
}

}  // namespace quic::ackhandler
