// Loss detection, the loss-detection alarm and probe timeouts (RFC 9002,
// sections 6 and A.9 to A.11), and the resets after a Retry and a path
// migration.
#include <algorithm>

#include "quic/internal/ackhandler/sent_packet_handler.h"
#include "quic/internal/congestion/cubic_sender.h"
#include "quic/internal/utils/check.h"
#include "quic/internal/utils/text.h"
#include "quic/internal/wire/frames.h"
#include "quic/qlog/event.h"

namespace quic::ackhandler {

namespace {

// Values of alarmTimer::TimerType. setLossDetectionTimer compares them, so a switch from one kind
// to another at the same time still counts as a new alarm.
constexpr std::string_view timerAck = "ack";
constexpr std::string_view timerPTO = "pto";
constexpr std::string_view timerPathProbe = "path_probe";

bool isAppData(EncryptionLevel level) { return level == protocol::Encryption0RTT || level == protocol::Encryption1RTT; }

}  // namespace

// Hands each frame back to its handler, then empties both lists so that a record met again cannot
// queue its data twice. Callers must pass a packet that still has frames: a second call on the
// same record trips the check. Anything that wants to read the frames, such as an observer event,
// has to do so first.
void sentPacketHandler::queueFramesForRetransmission(packet& p) {
  PLEXORA_CHECK(!p.Frames.empty() || !p.StreamFrames.empty(), "no frames");
  for (const Frame& f : p.Frames) {
    if (f.Handler != nullptr) f.Handler->OnLost(f.WireFrame);
  }
  for (const StreamFrame& f : p.StreamFrames) {
    if (f.Handler != nullptr) f.Handler->OnLost(f.WireFrame);
  }
  p.Frames.clear();
  p.StreamFrames.clear();
}

// Walks one space from its oldest packet up to the largest acknowledged one. A packet is lost if
// it is old enough or if enough later packets of its own path were sent. If path 0 sent 0, 3, 6, 9
// and 12 and 12 is acknowledged, 3 has three later packets and is lost, while 6 has two and
// survives. The first survivor sets the space's loss time, from which the alarm is later armed.
void sentPacketHandler::detectLostPackets(Time now, EncryptionLevel level, PathID pathID) {
  packetNumberSpace* sp = getPacketNumberSpace(level, pathID);
  // Rebuilt from scratch on each pass. A stale value would be picked again by getLossTimeAndSpace
  // and keep the alarm in loss mode with nothing left to declare lost.
  sp->lossTime = Time();
  // RFC 9002, section 6.1.2: 9/8 of the larger of the latest and smoothed
  // RTT, at least the timer granularity. Always the connection's estimate.
  const Duration maxRTT = std::max(rttStats_->LatestRTT(), rttStats_->SmoothedRTT());
  // With both RTTs at 100 ms the delay is 112.5 ms. The lower bound keeps a tiny RTT from giving a
  // delay finer than the timer can honour.
  const Duration lossDelay = std::max(Duration(static_cast<int64_t>(static_cast<double>(maxRTT.count()) * 9.0 / 8.0)),
                                      protocol::TimerGranularity);
  const Time lostSendTime = now - lossDelay;
  // Taken before the walk, because removeFromBytesInFlight lowers the counter as it goes. Every
  // congestion event of this pass thus reports the same starting amount.
  const ByteCount priorInFlight = bytesInFlight_;
  const bool appData = isAppData(level);

  sentPacketHistory& h = sp->history;
  h.Packets([&](PacketNumber pn, packet& p) {
    // Returning false ends the walk. This relies on ascending numbers: nothing above the largest
    // acknowledged packet may be judged yet.
    if (pn > sp->largestAcked) return false;
    // ACK-only packets and probe placeholders are still declared lost below, but without a log
    // line or a qlog event.
    const bool reportable = p.ackEliciting() && !p.isPathProbePacket;
    bool lost = false;
    // Inclusive: a packet sent exactly lossDelay ago is lost. The alarm is set for that very
    // instant, so an exclusive test would let it fire without finding the packet.
    if (!p.SendTime.After(lostSendTime)) {
      lost = true;
      if (reportable) {
        PLEXORA_DEBUGF(*logger_, "\tlost packet %lld (time threshold)", static_cast<long long>(pn));
        tracePacketLost(p.EncryptionLevel, pn, true);
      }
    } else if (h.Difference(sp->largestAcked, pn) >= packetThreshold) {
      // Skipped numbers and the other paths' numbers do not count: the
      // distance is in this path's own later packets.
      lost = true;
      if (reportable) {
        PLEXORA_DEBUGF(*logger_, "\tlost packet %lld (reordering threshold)", static_cast<long long>(pn));
        tracePacketLost(p.EncryptionLevel, pn, false);
      }
    } else if (sp->lossTime.IsZero()) {
      // The first survivor is the oldest, so its expiry is the earliest and later ones must not
      // overwrite it. If 1 to 10 are sent in turn and 10 is acknowledged, 1 to 7 are lost by
      // distance and 8 sets the time.
      sp->lossTime = p.SendTime + lossDelay;
      PLEXORA_DEBUGF(*logger_, "\tsetting loss timer for packet %lld (%s) to %s (in %s)", static_cast<long long>(pn),
                     protocol::ToString(level), utils::FormatDuration(lossDelay).c_str(),
                     utils::FormatDuration(sp->lossTime - now).c_str());
    }
    if (!lost) return true;

    if (p.isPathProbePacket) {
      // A placeholder: the probe itself leaves by the path-probe timeout.
      lostPacketsOf(p.PathID).Add(pn, p.SendTime);
      PacketRef placeholder = h.DeclareLost(pn);
      if (packetObserver_ != nullptr) packetObserver_->OnPacketLost(eventOf(pn, *placeholder, now));
      return true;
    }
    // Remembered so that detectSpuriousLosses can recognise a late ACK. Initial and Handshake
    // losses are not kept.
    if (appData) lostPacketsOf(p.PathID).Add(pn, p.SendTime);
    PacketRef lostPacket = h.DeclareLost(pn);
    packet& lp = *lostPacket;
    // Must come before queueFramesForRetransmission, which empties the frame lists the event is
    // built from.
    if (packetObserver_ != nullptr) packetObserver_->OnPacketLost(eventOf(pn, lp, now));
    if (lp.ackEliciting()) {
      removeFromBytesInFlight(lp);
      queueFramesForRetransmission(lp);
      // An MTU probe too large for the path says nothing about congestion.
      if (!lp.IsPathMTUProbePacket) {
        getOrCreatePathCongestionControl(lp.PathID)->OnCongestionEvent(pn, lp.Length, priorInFlight);
      }
      if (level == protocol::Encryption1RTT && ecnTracker_) ecnTracker_->LostPacket(pn);
    }
    return true;
  });
}

// Path probes expire after a fixed timeout, independent of the RTT and of ACKs for later packets.
// Their frames go back to the handlers, but neither bytes in flight nor a congestion controller is
// touched, as probes are not counted there.
void sentPacketHandler::detectLostPathProbes(Time now) {
  for (auto& [id, sp] : appDataPackets_) {
    sentPacketHistory& h = sp->history;
    // Probes are listed in sending order: the expired ones come first.
    while (std::optional<packetWithPacketNumber> first = h.FirstOutstandingPathProbe()) {
      // A probe whose age equals the timeout is already expired, which matches the time
      // pathProbeTime arms the alarm for.
      if (now - first->Packet->SendTime < pathProbePacketLossTimeout) break;
      if (packetObserver_ != nullptr) packetObserver_->OnPacketLost(eventOf(first->PacketNumber, *first->Packet, now));
      for (const Frame& f : first->Packet->Frames) {
        if (f.Handler != nullptr) f.Handler->OnLost(f.WireFrame);
      }
      (void)h.RemovePathProbe(first->PacketNumber);
    }
  }
}

// Finds packets declared lost earlier that this ACK now covers, reports them and forgets them. The
// ACK needs at least one range. Its ranges run from highest to lowest while the tracker is read in
// ascending order, so one index moving towards the front serves all entries.
void sentPacketHandler::detectSpuriousLosses(const wire::AckFrame& ack, Time ackTime, PathID pathID) {
  lostPacketTracker& tracker = lostPacketsOf(pathID);
  if (tracker.All().empty()) return;
  const packetNumberSpace* sp = AppDataSpace(pathID);
  size_t rangeIdx = ack.AckRanges.size() - 1;
  bool anySpurious = false;
  for (const lostPacket& l : tracker.All()) {
    while (ack.AckRanges[rangeIdx].Largest < l.PacketNumber && rangeIdx > 0) rangeIdx--;
    const wire::AckRange& r = ack.AckRanges[rangeIdx];
    // With ranges 4-5 and 0-1, a lost packet 1 matches the last range. A lost packet 2 moves the
    // index on to 4-5, lies below it and is still considered lost.
    if (l.PacketNumber < r.Smallest || l.PacketNumber > r.Largest) continue;
    anySpurious = true;
    qlogwriter::Record(qlogger_, [&] {
      qlog::SpuriousLoss ev;
      ev.EncryptionLevel = protocol::Encryption1RTT;
      ev.PacketNumber = l.PacketNumber;
      ev.PacketReordering =
          sp == nullptr ? 0 : static_cast<uint64_t>(sp->history.Difference(ack.LargestAcked(), l.PacketNumber));
      ev.TimeReordering = ackTime - l.SendTime;
      return ev;
    });
  }
  if (!anySpurious) return;
  // Deletion waits for a second pass, so that the tracker is not changed while the loop above
  // iterates over it. After a delete the index stays put, because the next entry has moved into
  // that slot.
  for (size_t i = 0; i < tracker.All().size();) {
    const PacketNumber pn = tracker.All()[i].PacketNumber;
    if (ack.AcksPacket(pn)) {
      tracker.Delete(pn);
    } else {
      i++;
    }
  }
}

// ---------------------------------------------------------------------------
// The alarm.

Duration sentPacketHandler::getScaledPTO(bool includeMaxAckDelay) const {
  const Duration pto = rttStats_->PTO(includeMaxAckDelay);
  // Exponential backoff, saturating at the maximum instead of overflowing.
  if (pto <= Duration::zero() || ptoCount_ >= 64 || pto > maxPTODuration) return maxPTODuration;
  // Shifts the maximum down instead of the PTO up, so the comparison cannot overflow. With a 200
  // ms PTO and a 60 s maximum, a count of 8 compares against about 234 ms and yields 51.2 s; a
  // count of 9 compares against about 117 ms and yields the maximum.
  if (ptoCount_ > 0 && pto.count() > (maxPTODuration.count() >> ptoCount_)) return maxPTODuration;
  return pto * (int64_t{1} << ptoCount_);
}

// Looks at the first probe of each path, which is that path's oldest, and returns the earliest
// expiry. A zero time means that no probe is outstanding.
Time sentPacketHandler::pathProbeTime() const {
  Time t;
  for (const auto& [id, sp] : appDataPackets_) {
    std::optional<packetWithPacketNumber> first = sp->history.FirstOutstandingPathProbe();
    if (!first) continue;
    const Time expiry = first->Packet->SendTime + pathProbePacketLossTimeout;
    if (t.IsZero() || expiry.Before(t)) t = expiry;
  }
  return t;
}

// Picks the earliest loss time among all spaces, with the level and path detectLostPackets needs
// to find that space again. A zero time means that none is pending.
sentPacketHandler::timeAndSpace sentPacketHandler::getLossTimeAndSpace() const {
  timeAndSpace r{Time(), protocol::EncryptionInitial, protocol::InvalidPathID};
  if (initialPackets_) r.t = initialPackets_->lossTime;
  // With no Initial loss time, the Handshake one is taken even if it is zero too. The level then
  // says Handshake without meaning anything, so callers must check the time first.
  if (handshakePackets_ &&
      (r.t.IsZero() || (!handshakePackets_->lossTime.IsZero() && handshakePackets_->lossTime.Before(r.t)))) {
    r.t = handshakePackets_->lossTime;
    r.level = protocol::EncryptionHandshake;
  }
  for (const auto& [id, sp] : appDataPackets_) {
    if (sp->lossTime.IsZero()) continue;
    if (r.t.IsZero() || sp->lossTime.Before(r.t)) r = {sp->lossTime, protocol::Encryption1RTT, id};
  }
  return r;
}

// Picks the space whose probe timeout comes first, counted from its last ack-eliciting packet. The
// backoff count is shared by all spaces. A zero time means there is nothing to probe.
sentPacketHandler::timeAndSpace sentPacketHandler::getPTOTimeAndSpace(Time now) const {
  const bool initialOutstanding = initialPackets_ && initialPackets_->history.HasOutstandingPackets();
  const bool handshakeOutstanding = handshakePackets_ && handshakePackets_->history.HasOutstandingPackets();
  if (!handshakeConfirmed_ && !initialOutstanding && !handshakeOutstanding) {
    // The client's anti-deadlock probe (RFC 9002, section 6.2.2.1).
    if (peerCompletedAddressValidation_) return {};
    // Counted from now, as there is no outstanding handshake packet to count from. Each re-arming
    // in this state therefore moves the deadline.
    const Time t = now + getScaledPTO(false);
    return {t, initialPackets_ ? protocol::EncryptionInitial : protocol::EncryptionHandshake, protocol::InvalidPathID};
  }
  timeAndSpace r{};
  if (initialOutstanding && !initialPackets_->lastAckElicitingPacketTime.IsZero()) {
    r = {initialPackets_->lastAckElicitingPacketTime + getScaledPTO(false), protocol::EncryptionInitial,
         protocol::InvalidPathID};
  }
  if (handshakeOutstanding && !handshakePackets_->lastAckElicitingPacketTime.IsZero()) {
    const Time t = handshakePackets_->lastAckElicitingPacketTime + getScaledPTO(false);
    if (r.t.IsZero() || t.Before(r.t)) r = {t, protocol::EncryptionHandshake, protocol::InvalidPathID};
  }
  // Application data is probed only once the handshake is confirmed
  // (RFC 9002, section 6.2.1).
  if (handshakeConfirmed_) {
    for (const auto& [id, sp] : appDataPackets_) {
      if (!sp->history.HasOutstandingPackets() || sp->lastAckElicitingPacketTime.IsZero()) continue;
      // The peer's maximum ACK delay is added here but not for Initial and Handshake, where ACKs
      // are not supposed to be delayed.
      const Time t = sp->lastAckElicitingPacketTime + getScaledPTO(true);
      if (r.t.IsZero() || t.Before(r.t)) r = {t, protocol::Encryption1RTT, id};
    }
  }
  return r;
}

// Chooses the one alarm for all purposes. A loss time takes precedence over a probe timeout, and a
// path probe wins over either when it is due earlier or at the same time. A zero time means no
// alarm.
alarmTimer sentPacketHandler::lossDetectionTime(Time now) const {
  // Before address validation is complete the alarm stays possible even with nothing outstanding,
  // which is what allows the anti-deadlock probe.
  if (peerCompletedAddressValidation_ && !hasOutstandingPackets()) return {};
  // Waiting for the peer's bytes would not let us send anyway.
  if (isAmplificationLimited()) return {};
  const Time probeTime = pathProbeTime();
  const timeAndSpace loss = getLossTimeAndSpace();
  if (!loss.t.IsZero() && (probeTime.IsZero() || loss.t.Before(probeTime))) return {loss.t, timerAck, loss.level};
  const timeAndSpace pto = getPTOTimeAndSpace(now);
  if (!pto.t.IsZero() && (probeTime.IsZero() || pto.t.Before(probeTime))) return {pto.t, timerPTO, pto.level};
  if (!probeTime.IsZero()) return {probeTime, timerPathProbe, protocol::Encryption1RTT};
  return {};
}

// Stores the new alarm and traces it when its time, kind or level differs from the old one, so
// repeated calls with the same result stay silent in the qlog.
void sentPacketHandler::setLossDetectionTimer(Time now) {
  const alarmTimer old = alarm_;
  alarm_ = lossDetectionTime(now);
  if (alarm_.Time.IsZero()) {
    if (!old.Time.IsZero()) {
      PLEXORA_DEBUGF(*logger_, "Canceling loss detection timer.");
      traceLossTimer("cancelled", old);
    }
    return;
  }
  if (alarm_.Time != old.Time || alarm_.TimerType != old.TimerType || alarm_.EncryptionLevel != old.EncryptionLevel) {
    traceLossTimer("set", alarm_);
  }
}

// Handles one expiry: overdue path probes first, then a pending loss time, then a probe timeout,
// and last the anti-deadlock probe. A loss time ends the call early, so the backoff count does not
// grow for it.
utils::Error sentPacketHandler::OnLossDetectionTimeout(Time now) {
  struct rearm {
    sentPacketHandler* h;
    Time now;
    // Runs on every return, errors included, and after the state has changed, so the next alarm
    // sees the new loss times and the raised backoff count.
    ~rearm() { h->setLossDetectionTimer(now); }
  } rearmOnExit{this, now};

  if (handshakeConfirmed_) detectLostPathProbes(now);

  const timeAndSpace loss = getLossTimeAndSpace();
  if (!loss.t.IsZero()) {
    PLEXORA_DEBUGF(*logger_, "Loss detection alarm fired in loss timer mode. Loss time: %s",
                   utils::FormatDuration(loss.t - now).c_str());
    traceLossTimer("expired", {loss.t, timerAck, loss.level});
    detectLostPackets(now, loss.level, loss.pathID);
    return utils::Error();
  }

  if (bytesInFlight_ > 0 || peerCompletedAddressValidation_) {
    const timeAndSpace pto = getPTOTimeAndSpace(now);
    // Reached, for example, when the expired path probe was the only thing outstanding.
    if (pto.t.IsZero()) return utils::Error();
    packetNumberSpace* sp = getPacketNumberSpace(pto.level, pto.pathID);
    if (!sp->history.HasOutstandingPackets() && !sp->history.HasOutstandingPathProbes() &&
        !peerCompletedAddressValidation_) {
      return utils::Error();
    }
    ptoCount_++;
    PLEXORA_DEBUGF(*logger_, "Loss detection alarm for %s fired in PTO mode. PTO count: %u",
                   protocol::ToString(pto.level), ptoCount_);
    traceLossTimer("expired", {pto.t, timerPTO, pto.level});
    tracePTOCountUpdated();
    // Owed probes add up over consecutive timeouts: 13 of them without a packet sent leave 26.
    numProbesToSend_ += 2;
    switch (pto.level) {
      case protocol::EncryptionInitial:
        ptoMode_ = SendPTOInitial;
        break;
      case protocol::EncryptionHandshake:
        ptoMode_ = SendPTOHandshake;
        break;
      case protocol::Encryption1RTT: {
        // A skipped number right before the probes: an ACK that covers it
        // exposes a peer acknowledging packets it never saw.
        const PacketNumber pn = PopPacketNumber(pto.pathID, protocol::Encryption1RTT);
        // Popping takes the number from the generator and this records it as unsent. If the last
        // packet was 7, then 8 is burnt and the probes start at 9 or later.
        sp->history.SkippedPacket(pn);
        PLEXORA_DEBUGF(*logger_, "Skipping packet number %lld", static_cast<long long>(pn));
        ptoMode_ = SendPTOAppData;
        break;
      }
      default:
        utils::Fatalf("PTO timer in unexpected encryption level: %s", protocol::ToString(pto.level));
    }
    return utils::Error();
  }

  // Nothing in flight and the server has not validated our address yet: an
  // anti-deadlock probe, so that it can send more.
  ptoCount_++;
  // One probe is enough here, since it is meant to give the server more bytes to answer with and
  // not to recover data.
  numProbesToSend_++;
  if (initialPackets_) {
    ptoMode_ = SendPTOInitial;
  } else if (handshakePackets_) {
    ptoMode_ = SendPTOHandshake;
  } else {
    return utils::NewError("sentPacketHandler BUG: PTO fired, but bytes_in_flight is 0 and Initial and Handshake already dropped");
  }
  return utils::Error();
}

// Gives a probe something to carry: the oldest outstanding packet is treated as lost and its
// frames are queued again. No congestion event is raised and the packet is not kept for
// spurious-loss detection. False means there was nothing to take, and the caller has to fill the
// probe otherwise.
bool sentPacketHandler::QueueProbePacket(EncryptionLevel level) {
  packetNumberSpace* sp = nullptr;
  std::optional<packetWithPacketNumber> first;
  switch (level) {
    case protocol::EncryptionInitial:
    case protocol::EncryptionHandshake:
      sp = getPacketNumberSpace(level, protocol::InvalidPathID);
      first = sp->history.FirstOutstanding();
      break;
    case protocol::Encryption0RTT:
    case protocol::Encryption1RTT:
      // The path whose oldest outstanding packet was sent first.
      for (auto& [id, s] : appDataPackets_) {
        std::optional<packetWithPacketNumber> f = s->history.FirstOutstanding();
        if (f && (!first || f->Packet->SendTime.Before(first->Packet->SendTime))) {
          first = f;
          sp = s.get();
        }
      }
      break;
    default:
      utils::Fatal("invalid packet number space");
  }
  // Past this point sp is set, because it is assigned whenever a packet is found.
  if (!first) return false;
  PacketRef p = sp->history.DeclareLost(first->PacketNumber);
  removeFromBytesInFlight(*p);
  queueFramesForRetransmission(*p);
  return true;
}

// Requeues the frames of all Initial and application-data packets, then replaces those spaces. The
// Initial space must still exist. Frames have to be handed back before the histories holding them
// are destroyed.
void sentPacketHandler::ResetForRetry(Time now) {
  bytesInFlight_ = 0;
  Time firstPacketSendTime;
  initialPackets_->history.Packets([&](PacketNumber, packet& p) {
    if (firstPacketSendTime.IsZero()) firstPacketSendTime = p.SendTime;
    if (p.ackEliciting()) queueFramesForRetransmission(p);
    return true;
  });
  for (auto& [id, sp] : appDataPackets_) {
    sp->history.Packets([&](PacketNumber, packet& p) {
      if (p.ackEliciting()) queueFramesForRetransmission(p);
      return true;
    });
  }
  // The Retry arrived one round trip after the first Initial: a sample, as
  // long as no probe muddied it (RFC 9002, section 6.2.1, note on Retry).
  if (ptoCount_ == 0 && !firstPacketSendTime.IsZero()) {
    // A Retry after 2 ms still counts as a 5 ms sample, because of the lower bound.
    rttStats_->UpdateRTT(std::max(minRTTAfterRetry, now - firstPacketSendTime), Duration::zero());
    PLEXORA_DEBUGF(*logger_, "\tupdated RTT: %s (σ: %s)", utils::FormatDuration(rttStats_->SmoothedRTT()).c_str(),
                   utils::FormatDuration(rttStats_->MeanDeviation()).c_str());
    qlogMetricsUpdated();
  }
  // Read before emplace destroys the old generator. Initial numbers go on after the Retry: if 0
  // was sent, the next is 1.
  const PacketNumber next = initialPackets_->pns->Peek();
  initialPackets_.emplace(next, false, protocol::InvalidPathID);
  appDataPackets_.clear();
  appDataPackets_[protocol::InvalidPathID] = std::make_unique<packetNumberSpace>(0, true, protocol::InvalidPathID);
  lostPackets_.clear();
  // Not a no-op: the subscript inserts an empty tracker for the default path.
  lostPackets_[protocol::InvalidPathID];
  const alarmTimer old = alarm_;
  alarm_ = {};
  ptoCount_ = 0;
  tracePTOCountUpdated();
  if (!old.Time.IsZero()) traceLossTimer("cancelled", old);
}

// Gives up everything learnt about the old path. Outstanding application data is requeued as lost,
// but without congestion events, since the move says nothing about congestion. Initial and
// Handshake spaces are left alone.
void sentPacketHandler::MigratedPath(Time now, ByteCount initialMaxDatagramSize) {
  rttStats_->ResetForPathMigration();
  for (auto& [id, sp] : appDataPackets_) {
    sentPacketHistory& h = sp->history;
    h.Packets([&](PacketNumber pn, packet&) {
      // Placeholders of path probes are removed here too. The probes themselves go in the loop
      // below without OnLost, so their frames are not sent again.
      PacketRef p = h.DeclareLost(pn);
      if (!p->isPathProbePacket) {
        // Only what was counted leaves bytes in flight: ACK-only records
        // never were.
        removeFromBytesInFlight(*p);
        if (p->ackEliciting()) queueFramesForRetransmission(*p);
      }
      return true;
    });
    while (std::optional<packetWithPacketNumber> probe = h.FirstOutstandingPathProbe()) {
      (void)h.RemovePathProbe(probe->PacketNumber);
    }
  }
  congestion_ = congestion::NewCubicSender(rttStats_, connStats_, initialMaxDatagramSize, true, qlogger_);
  maxDatagramSize_ = initialMaxDatagramSize;
  // Comes last because it reads the histories and the RTT estimate reset above.
  setLossDetectionTimer(now);
}

}  // namespace quic::ackhandler
