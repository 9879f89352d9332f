/*
 * Keeps the books for sent packets: it hands out packet numbers, records what was sent, decides
 * what may go next and settles the records when an ACK arrives. A number is popped, then
 * SentPacket stores a record in the space of its level and path. ReceivedAck moves acknowledged
 * records into ackedPackets_ and passes them on to the RTT, ECN, loss and congestion steps.
 * bytesInFlight_ is one sum for the whole connection, and a flag in the record says whether the
 * packet is counted in it. Events that can change a deadline end by setting the loss detection
 * timer again.
 */
#include "quic/internal/ackhandler/sent_packet_handler.h"

#include <algorithm>
#include <string>

#include "quic/internal/congestion/cubic_sender.h"
#include "quic/internal/protocol/packet_number.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/check.h"
#include "quic/internal/utils/text.h"
#include "quic/internal/wire/frames.h"
#include "quic/qlog/event.h"

namespace quic::ackhandler {

namespace {

bool isAppData(EncryptionLevel level) { return level == protocol::Encryption0RTT || level == protocol::Encryption1RTT; }

}  // namespace

// An application-data space gets no number generator, since pathPacketNumberManager_ numbers those
// packets for all paths together. Its pns stays null, so code that uses pns has to branch on the
// level first, as PeekPacketNumber and PopPacketNumber do.
packetNumberSpace::packetNumberSpace(PacketNumber initialPN, bool isAppData, PathID path)
    : history(isAppData), pathID(path) {
  if (!isAppData) pns = std::make_unique<sequentialPacketNumberGenerator>(initialPN);
}

// The two validation flags start out opposite: a client is not bound by the amplification limit,
// and a server does not have to wait for the peer to validate its address. rttStats and connStats
// are kept as plain pointers and used without a null test, so both must outlive the handler.
sentPacketHandler::sentPacketHandler(PacketNumber initialPN, ByteCount initialMaxDatagramSize,
                                     utils::RTTStats* rttStats, utils::ConnectionStats* connStats,
                                     bool clientAddressValidated, bool enableECN,
                                     std::function<void(PacketNumber)> ignorePacketsBelow,
                                     protocol::Perspective perspective, qlogwriter::Recorder* qlogger,
                                     std::shared_ptr<utils::Logger> logger)
    : peerCompletedAddressValidation_(perspective == protocol::PerspectiveServer),
      peerAddressValidated_(clientAddressValidated || perspective == protocol::PerspectiveClient),
      ignorePacketsBelow_(std::move(ignorePacketsBelow)),
      congestion_(congestion::NewCubicSender(rttStats, connStats, initialMaxDatagramSize, true, qlogger)),
      maxDatagramSize_(initialMaxDatagramSize),
      rttStats_(rttStats),
      connStats_(connStats),
      enableECN_(enableECN),
      perspective_(perspective),
      qlogger_(qlogger),
      logger_(std::move(logger)) {
  // initialPN applies to the Initial space alone; Handshake numbers start at 0.
  initialPackets_.emplace(initialPN, false, protocol::InvalidPathID);
  handshakePackets_.emplace(0, false, protocol::InvalidPathID);
  appDataPackets_[protocol::InvalidPathID] = std::make_unique<packetNumberSpace>(0, true, protocol::InvalidPathID);
  // The subscript creates the default path's entry, so the loop over lostPackets_ in ReceivedAck
  // visits it from the first ACK on.
  lostPackets_[protocol::InvalidPathID];
  // The tracker exists exactly when enableECN_ is set, and ECNMode relies on that when it
  // dereferences it.
  if (enableECN_) ecnTracker_ = newECNTracker(logger_, qlogger_);
}

sentPacketHandler::~sentPacketHandler() = default;

std::unique_ptr<sentPacketHandler> NewSentPacketHandler(PacketNumber initialPN, ByteCount initialMaxDatagramSize,
                                                        utils::RTTStats* rttStats, utils::ConnectionStats* connStats,
                                                        bool clientAddressValidated, bool enableECN,
                                                        std::function<void(PacketNumber)> ignorePacketsBelow,
                                                        protocol::Perspective perspective,
                                                        qlogwriter::Recorder* qlogger,
                                                        std::shared_ptr<utils::Logger> logger) {
  return std::make_unique<sentPacketHandler>(initialPN, initialMaxDatagramSize, rttStats, connStats,
                                             clientAddressValidated, enableECN, std::move(ignorePacketsBelow),
                                             perspective, qlogger, std::move(logger));
}

// ---------------------------------------------------------------------------
// Lookups.

packetNumberSpace* sentPacketHandler::getAppDataPacketNumberSpace(PathID pathID) {
  // A path's space is created on first use. It is held by unique_ptr, so the pointer returned here
  // stays valid when spaces of further paths are added.
  auto it = appDataPackets_.find(pathID);
  if (it == appDataPackets_.end()) {
    it = appDataPackets_.emplace(pathID, std::make_unique<packetNumberSpace>(0, true, pathID)).first;
  }
  return it->second.get();
}

// pathID matters for application data only, where 0-RTT and 1-RTT share the path's space. Asking
// for Initial or Handshake after DropPackets has reset that space trips the check, so callers must
// not use a dropped level.
packetNumberSpace* sentPacketHandler::getPacketNumberSpace(EncryptionLevel level, PathID pathID) {
  switch (level) {
    case protocol::EncryptionInitial:
      PLEXORA_CHECK(initialPackets_.has_value(), "invalid packet number space");
      return &*initialPackets_;
    case protocol::EncryptionHandshake:
      PLEXORA_CHECK(handshakePackets_.has_value(), "invalid packet number space");
      return &*handshakePackets_;
    case protocol::Encryption0RTT:
    case protocol::Encryption1RTT:
      return getAppDataPacketNumberSpace(pathID);
  }
  utils::Fatal("invalid packet number space");
}

// Unlike getAppDataPacketNumberSpace, this lookup creates nothing and gives null for a path that
// has no space yet.
const packetNumberSpace* sentPacketHandler::AppDataSpace(PathID pathID) const {
  auto it = appDataPackets_.find(pathID);
  return it == appDataPackets_.end() ? nullptr : it->second.get();
}

utils::RTTStats* sentPacketHandler::pathRTT(PathID pathID) {
  // The default path has no estimate of its own but uses the connection's. takeRTTSample compares
  // the pointers to avoid feeding one sample in twice.
  if (pathID == protocol::InvalidPathID) return rttStats_;
  auto it = pathRTTStats_.find(pathID);
  if (it == pathRTTStats_.end()) {
    auto stats = std::make_unique<utils::RTTStats>();
    // A fresh estimate would not know the peer's maximum ACK delay, so it is taken over from the
    // connection's when the path is first used.
    stats->SetMaxAckDelay(rttStats_->MaxAckDelay());
    it = pathRTTStats_.emplace(pathID, std::move(stats)).first;
  }
  return it->second.get();
}

// Creating a controller also changes SendMode: as soon as one path controller exists, the sum of
// the path windows replaces the default path's window.
congestion::SendAlgorithmWithDebugInfos* sentPacketHandler::getOrCreatePathCongestionControl(PathID pathID) {
  if (pathID == protocol::InvalidPathID) return congestion_.get();
  auto it = pathCongestionControllers_.find(pathID);
  if (it == pathCongestionControllers_.end()) {
    // Every new path starts from the standard initial window, whatever the
    // datagram size reached on the default path.
    it = pathCongestionControllers_
             .emplace(pathID, congestion::NewCubicSender(pathRTT(pathID), connStats_,
                                                         congestion::initialMaxDatagramSize, true, qlogger_))
             .first;
  }
  return it->second.get();
}

lostPacketTracker& sentPacketHandler::lostPacketsOf(PathID pathID) { return lostPackets_[pathID]; }

// Adds up the records of all spaces, so the limits that SendMode compares this with hold for the
// connection as a whole, not per path.
size_t sentPacketHandler::TrackedPackets() const {
  size_t n = 0;
  for (const auto& [id, sp] : appDataPackets_) n += sp->history.Len();
  if (initialPackets_) n += initialPackets_->history.Len();
  if (handshakePackets_) n += handshakePackets_->history.Len();
  return n;
}

bool sentPacketHandler::isAmplificationLimited() const {
  // Example with a factor of 3, 1200 bytes received and 1200-byte datagrams: after 2400 bytes sent
  // one more datagram may go, as 3600 is not above 3600; after 2401 it may not.
  if (peerAddressValidated_) return false;
  // The limit holds for the bytes sent, the next datagram included (RFC
  // 9000 section 8.1), and that datagram may be a full one.
  return bytesSent_ + maxDatagramSize_ > amplificationFactor * bytesReceived_;
}

bool sentPacketHandler::hasOutstandingPackets() const {
  if (initialPackets_ && initialPackets_->history.HasOutstandingPackets()) return true;
  if (handshakePackets_ && handshakePackets_->history.HasOutstandingPackets()) return true;
  for (const auto& [id, sp] : appDataPackets_) {
    // Path probes are asked for separately because they are not part of the ordinary outstanding
    // packets; without this a connection with only a probe under way would look idle.
    if (sp->history.HasOutstandingPackets() || sp->history.HasOutstandingPathProbes()) return true;
  }
  return false;
}

// The flag makes a second call for the same record harmless: the bytes come off once, whether the
// packet is acknowledged or its space is dropped. Every place that adds to bytesInFlight_ has to
// set the flag, or the sum would never come down again.
void sentPacketHandler::removeFromBytesInFlight(packet& p) {
  if (!p.includedInBytesInFlight) return;
  PLEXORA_CHECK(p.Length <= bytesInFlight_, "negative bytes_in_flight");
  bytesInFlight_ -= p.Length;
  p.includedInBytesInFlight = false;
}

// The event time is the caller's choice: SetPacketPathID passes the send time, ReceivedAck the
// arrival of the ACK.
PacketEvent sentPacketHandler::eventOf(PacketNumber pn, const packet& p, Time eventTime) const {
  PacketEvent ev;
  ev.PacketNumber = pn;
  ev.Length = p.Length;
  ev.EncryptionLevel = p.EncryptionLevel;
  ev.PathID = p.PathID;
  ev.IsAckEliciting = p.ackEliciting();
  ev.IsPathProbePacket = p.isPathProbePacket;
  ev.IsPathMTUProbePacket = p.IsPathMTUProbePacket;
  ev.SendTime = p.SendTime;
  ev.EventTime = eventTime;
  ev.Frames = p.Frames;
  ev.StreamFrames = p.StreamFrames;
  return ev;
}

void sentPacketHandler::qlogMetricsUpdated() {
  if (qlogger_ == nullptr) return;
  qlog::MetricsUpdated ev;
  bool changed = false;
  // Fills a field only when its value differs from the last one reported, and remembers the new
  // value. The event therefore carries just the changes, and without a change no event is
  // recorded.
  const auto update = [&changed](auto& last, auto now, auto& field) {
    if (last == now) return;
    last = now;
    field = now;
    changed = true;
  };
  // Before the first sample the RTT values mean nothing, so they are left out and not stored as
  // reported.
  if (rttStats_->HasMeasurement()) {
    update(lastMetrics_.minRTT, rttStats_->MinRTT(), ev.MinRTT);
    update(lastMetrics_.smoothedRTT, rttStats_->SmoothedRTT(), ev.SmoothedRTT);
    update(lastMetrics_.latestRTT, rttStats_->LatestRTT(), ev.LatestRTT);
    update(lastMetrics_.rttVariance, rttStats_->MeanDeviation(), ev.RTTVariance);
  }
  update(lastMetrics_.congestionWindow, congestion_->GetCongestionWindow(), ev.CongestionWindow);
  update(lastMetrics_.bytesInFlight, bytesInFlight_, ev.BytesInFlight);
  update(lastMetrics_.packetsInFlight, static_cast<int64_t>(TrackedPackets()), ev.PacketsInFlight);
  if (changed) qlogger_->RecordEvent(std::make_unique<qlog::MetricsUpdated>(std::move(ev)));
}

void sentPacketHandler::tracePTOCountUpdated() {
  qlogwriter::Record(qlogger_, [&] {
    qlog::PTOCountUpdated ev;
    ev.PTOCount = ptoCount_;
    return ev;
  });
}

// Only "set" carries a deadline. A type other than "set" and "expired" is recorded as cancelled,
// so a misspelt one would end up there too.
void sentPacketHandler::traceLossTimer(std::string_view type, const alarmTimer& t) {
  qlogwriter::Record(qlogger_, [&] {
    qlog::LossTimerUpdated ev;
    if (type == "set") {
      ev.Type = qlog::LossTimerUpdateTypeSet;
      ev.Time = monotime::ToTime(t.Time);
    } else if (type == "expired") {
      ev.Type = qlog::LossTimerUpdateTypeExpired;
    } else {
      ev.Type = qlog::LossTimerUpdateTypeCancelled;
    }
    if (t.TimerType == "ack") {
      ev.TimerType = qlog::TimerTypeACK;
    } else if (t.TimerType == "pto") {
      ev.TimerType = qlog::TimerTypePTO;
    } else if (t.TimerType == "path_probe") {
      ev.TimerType = qlog::TimerTypePathProbe;
    }
    ev.EncLevel = t.EncryptionLevel;
    return ev;
  });
}

void sentPacketHandler::tracePacketLost(EncryptionLevel level, PacketNumber pn, bool timeThreshold) {
  qlogwriter::Record(qlogger_, [&] {
    qlog::PacketLost ev;
    ev.Header.PacketType = qlog::EncryptionLevelToPacketType(level);
    ev.Header.PacketNumber = pn;
    ev.Trigger = timeThreshold ? qlog::PacketLossTimeThreshold : qlog::PacketLossReorderingThreshold;
    return ev;
  });
}

// ---------------------------------------------------------------------------
// Packet numbers.

std::pair<PacketNumber, protocol::PacketNumberLen> sentPacketHandler::PeekPacketNumber(PathID pathID,
                                                                                        EncryptionLevel level) {
  switch (level) {
    case protocol::EncryptionInitial:
    case protocol::EncryptionHandshake: {
      packetNumberSpace* sp = getPacketNumberSpace(level, pathID);
      const PacketNumber pn = sp->pns->Peek();
      // The encoding has to cover the distance from the largest acknowledged number, hence the
      // second argument: the further the ACKs lag behind, the longer the encoded number.
      return {pn, protocol::PacketNumberLengthForHeader(pn, sp->largestAcked)};
    }
    case protocol::Encryption0RTT:
    case protocol::Encryption1RTT: {
      packetNumberSpace* sp = getAppDataPacketNumberSpace(pathID);
      const PacketNumber pn = pathPacketNumberManager_.PeekPacketNumber(pathID, level).first;
      // Against this path's largest acknowledged number: it is never above
      // the connection's, so the length is never shorter than the peer
      // needs to decode the number against its largest received one.
      return {pn, protocol::PacketNumberLengthForHeader(pn, sp->largestAcked)};
    }
  }
  utils::Fatal("invalid packet number space");
}

PacketNumber sentPacketHandler::PopPacketNumber(PathID pathID, EncryptionLevel level) {
  switch (level) {
    case protocol::EncryptionInitial:
    case protocol::EncryptionHandshake:
      return getPacketNumberSpace(level, pathID)->pns->Pop().pn;
    case protocol::Encryption0RTT:
    case protocol::Encryption1RTT: {
      packetNumberSpace* sp = getAppDataPacketNumberSpace(pathID);
      // The manager may leave a number out on purpose. It reports only the number to use, and the
      // omitted one is the one before it: a result of 8 with skipped set means that 7 is never
      // sent.
      const poppedPacketNumber r = pathPacketNumberManager_.PopPacketNumberWithSkip(pathID, level);
      if (r.skipped) {
        // Recorded in the space of the path that took the number, which is enough for
        // detectAndRemoveAckedPackets to reject an ACK covering it, as that method looks through
        // the skipped numbers of all spaces.
        sp->history.SkippedPacket(r.pn - 1);
        PLEXORA_DEBUGF(*logger_, "Skipping packet number %lld", static_cast<long long>(r.pn - 1));
      }
      return r.pn;
    }
  }
  utils::Fatal("invalid packet number space");
}

// ---------------------------------------------------------------------------
// Sending.

void sentPacketHandler::SentPacket(Time t, PacketNumber pn, PacketNumber largestAcked,
                                   std::span<const StreamFrame> streamFrames, std::span<const Frame> frames,
                                   EncryptionLevel level, ECN ecn, ByteCount size, bool isPathMTUProbePacket,
                                   bool isPathProbePacket, PathID pathID) {
  // Counted before any branch, since path probes and packets that are not ack-eliciting use up the
  // amplification allowance as well.
  bytesSent_ += size;
  // Relaxed order is enough: these are plain counters, and no other data is published through
  // them.
  connStats_->BytesSent.fetch_add(static_cast<uint64_t>(size), std::memory_order_relaxed);
  connStats_->PacketsSent.fetch_add(1, std::memory_order_relaxed);

  packetNumberSpace* sp = getPacketNumberSpace(level, pathID);
  // Application-data spaces are gapped by the other paths' numbers; their
  // skips are logged when the number is taken.
  if (!isAppData(level) && logger_->Debug() &&
      (sp->history.HasOutstandingPackets() || sp->history.HasOutstandingPathProbes())) {
    // With 4 sent last and pn 7, this logs 5 and 6.
    for (PacketNumber p = sp->largestSent + 1; p < pn; p++) {
      logger_->Debugf("Skipping packet number %lld", static_cast<long long>(p));
    }
  }
  // Also set for path probes, because ReceivedAck rejects an ACK above the largest number sent and
  // would otherwise refuse the one for a probe.
  sp->largestSent = pn;

  PacketRef p = getPacket();
  p->SendTime = t;
  p->EncryptionLevel = level;
  p->Length = size;
  p->Frames.assign(frames.begin(), frames.end());
  p->StreamFrames.assign(streamFrames.begin(), streamFrames.end());
  p->LargestAcked = largestAcked;
  p->IsPathMTUProbePacket = isPathMTUProbePacket;
  p->isPathProbePacket = isPathProbePacket;
  p->PathID = pathID;
  // Kept in a local because p is moved into the history below, and the answer is still needed
  // after that.
  const bool ackEliciting = p->ackEliciting();

  if (isPathProbePacket) {
    // Path probes never count in bytes in flight and reach no controller.
    sp->history.SentPathProbePacket(pn, std::move(p));
    // This branch leaves early, so a path probe does not use up one of numProbesToSend_ and does
    // not move lastAckElicitingPacketTime either.
    setLossDetectionTimer(t);
    return;
  }
  if (ackEliciting) {
    sp->lastAckElicitingPacketTime = t;
    // Added before the controller is told, so the value that OnPacketSent gets includes this
    // packet. Packets that are not ack-eliciting stay out of the sum.
    bytesInFlight_ += size;
    p->includedInBytesInFlight = true;
    if (numProbesToSend_ > 0) numProbesToSend_--;
  }
  // The controller belongs to the path, but the bytes in flight passed to it are the connection's.
  getOrCreatePathCongestionControl(pathID)->OnPacketSent(t, bytesInFlight_, pn, size, ackEliciting);
  if (level == protocol::Encryption1RTT && ecnTracker_) ecnTracker_->SentPacket(pn, ecn);
  // Has to come after the last use of p, which is empty from here on.
  sp->history.SentPacket(std::move(p), pn);
  if (ackEliciting) qlogMetricsUpdated();
  // Once the peer has validated our address, only ack-eliciting packets
  // move the alarm (RFC 9002, section 6.2.1).
  if (!ackEliciting && peerCompletedAddressValidation_) return;
  setLossDetectionTimer(t);
}

// The order of the checks is the priority. The amplification limit and the cap on tracked packets
// stop even probes; a pending probe then passes the congestion window and the pacer; a closed
// window or too many outstanding packets still leave room for ACKs; the pacer is asked last.
// Moving the probe check down would keep a connection with a full window from probing, and so from
// learning that its packets were lost.
ackhandler::SendMode sentPacketHandler::SendMode(Time now) {
  const size_t numTracked = TrackedPackets();
  if (isAmplificationLimited()) {
    PLEXORA_DEBUGF(*logger_, "Amplification window limited. Received %lld bytes, already sent out %lld bytes",
                   static_cast<long long>(bytesReceived_), static_cast<long long>(bytesSent_));
    return SendNone;
  }
  // Too many records to keep track of: wait for acknowledgements, probes
  // included.
  if (numTracked >= protocol::MaxTrackedSentPackets) {
    PLEXORA_DEBUGF(*logger_, "Limited by the number of tracked packets: tracking %zu packets, maximum %d", numTracked,
                   protocol::MaxTrackedSentPackets);
    return SendNone;
  }
  if (numProbesToSend_ > 0) return ptoMode_;
  // One window governs the connection, whichever path carries the next
  // packet: the default path's, or, once packets travel on paths of their
  // own, the sum of those paths' windows. The default path's controller sees
  // no packet then, and its window would hold the connection at its initial
  // size for good.
  const bool windowOpen =
      pathCongestionControllers_.empty() ? congestion_->CanSend(bytesInFlight_) : bytesInFlight_ < pathsWindow();
  if (!windowOpen) {
    PLEXORA_DEBUGF(*logger_, "Congestion limited: bytes in flight %lld, window %lld",
                   static_cast<long long>(bytesInFlight_),
                   static_cast<long long>(pathCongestionControllers_.empty() ? congestion_->GetCongestionWindow()
                                                                               : pathsWindow()));
    return SendAck;
  }
  // The milder of the two packet limits: ACKs may still go out here, while the check against
  // MaxTrackedSentPackets above stops everything.
  if (numTracked >= protocol::MaxOutstandingSentPackets) {
    PLEXORA_DEBUGF(*logger_, "Max outstanding limited: tracking %zu packets, maximum: %d", numTracked,
                   protocol::MaxOutstandingSentPackets);
    return SendAck;
  }
  if (!congestion_->HasPacingBudget(now)) return SendPacingLimited;
  return SendAny;
}

// Windows of 12000 and 20000 bytes let the connection send while fewer than 32000 bytes are in
// flight, whichever path those bytes are on.
ByteCount sentPacketHandler::pathsWindow() const {
  ByteCount w = 0;
  for (const auto& [id, cc] : pathCongestionControllers_) w += cc->GetCongestionWindow();
  return w;
}

Time sentPacketHandler::TimeUntilSend() const { return congestion_->TimeUntilSend(bytesInFlight_); }

void sentPacketHandler::SetMaxDatagramSize(ByteCount size) {
  // isAmplificationLimited reserves room for one datagram of this size, so a larger size makes an
  // unvalidated server stop earlier.
  maxDatagramSize_ = size;
  congestion_->SetMaxDatagramSize(size);
}

ECN sentPacketHandler::ECNMode(bool isShortHeaderPacket) {
  if (!enableECN_) return protocol::ECNUnsupported;
  // Long-header packets go out unmarked; SentPacket likewise reports only 1-RTT packets to the
  // tracker.
  if (!isShortHeaderPacket) return protocol::ECNNon;
  return ecnTracker_->Mode();
}

// Announces a sent packet to the observer, which SentPacket itself does not do, so the event
// carries the path set here. sentNotified keeps it to one announcement per packet when the path is
// set again, and a number no longer in the history is passed over.
void sentPacketHandler::SetPacketPathID(EncryptionLevel level, PacketNumber pn, PathID pathID) {
  packetNumberSpace* sp = getPacketNumberSpace(level, pathID);
  const sentPacketHistory::SetPathIDResult r = sp->history.SetPathID(pn, pathID);
  if (!r.found || packetObserver_ == nullptr || r.p->sentNotified) return;
  r.p->sentNotified = true;
  packetObserver_->OnPacketSent(eventOf(pn, *r.p, r.p->SendTime));
}

// ---------------------------------------------------------------------------
// Receiving.

void sentPacketHandler::ReceivedBytes(ByteCount n, Time now) {
  // Taken before the bytes are added, to notice the moment the limit lifts. A limited server
  // cannot send a probe, so the timer has to be worked out again then; other datagrams leave it
  // alone.
  const bool wasAmplificationLimited = isAmplificationLimited();
  connStats_->BytesReceived.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  bytesReceived_ += n;
  if (wasAmplificationLimited && !isAmplificationLimited()) setLossDetectionTimer(now);
}

void sentPacketHandler::ReceivedPacket(EncryptionLevel level, Time now) {
  connStats_->PacketsReceived.fetch_add(1, std::memory_order_relaxed);
  // A Handshake packet from the client proves that it received ours
  // (RFC 9000, section 8.1).
  if (perspective_ == protocol::PerspectiveServer && level == protocol::EncryptionHandshake &&
      !peerAddressValidated_) {
    peerAddressValidated_ = true;
    // Validation lifts the amplification limit for good, so a probe that could not be sent before
    // may be due now.
    setLossDetectionTimer(now);
  }
}

void sentPacketHandler::DropPackets(EncryptionLevel level, Time now) {
  if (perspective_ == protocol::PerspectiveClient && level == protocol::EncryptionHandshake) {
    // A client drops its Handshake keys once the handshake is confirmed, and by then the server
    // has validated its address.
    peerCompletedAddressValidation_ = true;
  }
  switch (level) {
    case protocol::EncryptionInitial:
    case protocol::EncryptionHandshake: {
      // A reference, so that the reset below empties the member itself. An already empty space is
      // accepted, and the PTO state and timer are still reset.
      std::optional<packetNumberSpace>& space =
          level == protocol::EncryptionInitial ? initialPackets_ : handshakePackets_;
      if (space) {
        space->history.Packets([&](PacketNumber, packet& p) {
          // The records vanish with the space, so their bytes have to come off first or they would
          // fill the window forever. No controller is told, as the packets count neither as
          // acknowledged nor as lost to congestion.
          removeFromBytesInFlight(p);
          return true;
        });
      }
      space.reset();
      if (level == protocol::EncryptionHandshake) handshakeConfirmed_ = true;
      break;
    }
    case protocol::Encryption0RTT:
      // The peer rejected 0-RTT: its packets will never be acknowledged.
      for (auto& [id, sp] : appDataPackets_) {
        sentPacketHistory& h = sp->history;
        h.Packets([&](PacketNumber pn, packet& p) {
          // Ending at the first packet of another level relies on 0-RTT packets having lower
          // numbers than 1-RTT packets in the same space.
          if (p.EncryptionLevel != protocol::Encryption0RTT) return false;
          // Done while the record is still in place, before DeclareLost changes the history that p
          // refers into.
          removeFromBytesInFlight(p);
          (void)h.DeclareLost(pn);
          return true;
        });
      }
      break;
    default:
      // 1-RTT ends up here: its space lives as long as the handler.
      utils::Fatalf("Cannot drop keys for encryption level %s", protocol::ToString(level));
  }
  if (ptoCount_ != 0) {
    ptoCount_ = 0;
    tracePTOCountUpdated();
  }
  // Pending probes may have been meant for the dropped level. If ptoMode_ kept naming it, the next
  // probe would ask for a space that is gone.
  numProbesToSend_ = 0;
  ptoMode_ = SendNone;
  setLossDetectionTimer(now);
}

// Returns whether a 1-RTT packet was newly acknowledged. The steps depend on their order: RTT
// samples and the ECN check compare with the old largest acknowledged numbers, so they run before
// these are raised; loss detection needs the new numbers and the fresh RTT, so it follows; the
// controllers then hear of the acknowledged packets, and the records are released last because the
// earlier steps point into them.
utils::Result<bool> sentPacketHandler::ReceivedAck(const wire::AckFrame& ack, EncryptionLevel level, Time rcvTime,
                                                   PathID pathID) {
  // An ACK frame carries no path and acknowledges connection-wide numbers:
  // at the application level it applies to every path's space, each of
  // which takes its own packets; the arrival path plays no part.
  ackSpaces_.clear();
  PacketNumber largestSent = protocol::InvalidPacketNumber;
  PacketNumber prevLargestAcked = protocol::InvalidPacketNumber;
  if (isAppData(level)) {
    for (auto& [id, sp] : appDataPackets_) {
      ackSpaces_.push_back(sp.get());
      largestSent = std::max(largestSent, sp->largestSent);
      prevLargestAcked = std::max(prevLargestAcked, sp->largestAcked);
    }
  } else {
    packetNumberSpace* sp = getPacketNumberSpace(level, pathID);
    ackSpaces_.push_back(sp);
    largestSent = sp->largestSent;
    prevLargestAcked = sp->largestAcked;
  }
  const PacketNumber largest = ack.LargestAcked();
  // Compared with the highest number over the spaces: if one path sent up to 8 and another up to
  // 9, an ACK of 9 passes and one of 10 fails, before any record is touched.
  if (largest > largestSent) {
    return utils::Failure(qerr::NewTransportError(qerr::ProtocolViolation, "received ACK for an unsent packet"));
  }

  // A client's Handshake or 1-RTT packet acknowledged means the server
  // validated our address (RFC 9002, section 6.2.2.1).
  if (perspective_ == protocol::PerspectiveClient && !peerCompletedAddressValidation_ &&
      (level == protocol::EncryptionHandshake || level == protocol::Encryption1RTT)) {
    peerCompletedAddressValidation_ = true;
    PLEXORA_DEBUGF(*logger_, "Peer doesn't await address validation any longer.");
    setLossDetectionTimer(rcvTime);
  }

  // Taken before losses and acknowledgements lower the sum, so that each controller call below
  // gets the same amount, the one in flight when the ACK came in.
  const ByteCount priorInFlight = bytesInFlight_;
  if (utils::Error err = detectAndRemoveAckedPackets(ack, level, ackSpaces_)) {
    // Records gathered before the error must not be left for the next ACK to count.
    ackedPackets_.clear();
    return utils::Failure(err);
  }
  // A repeated ACK ends here and leaves the PTO count, the pending probes and the loss timer as
  // they are.
  if (ackedPackets_.empty()) return false;

  // The acknowledged records are grouped by space, each group ascending.
  for (size_t begin = 0; begin < ackedPackets_.size();) {
    size_t end = begin;
    while (end < ackedPackets_.size() && ackedPackets_[end].space == ackedPackets_[begin].space) end++;
    // Must run before largestAcked is raised further down: a sample is taken only when the group's
    // top number is above the old value.
    takeRTTSample(ack, level, rcvTime, ackedPackets_[begin].space, begin, end);
    begin = end;
  }

  // ACKs can arrive out of order, and an older one carries smaller ECN counts, which would look
  // like a peer counting wrongly. Only an ACK that raises the largest acknowledged number is
  // checked.
  if (level == protocol::Encryption1RTT && ecnTracker_ && largest > prevLargestAcked) {
    ackedForECN_.clear();
    for (const ackedPacket& e : ackedPackets_) ackedForECN_.push_back({e.pn, e.p.get()});
    // The groups of different spaces interleave: {2, 5} and {3, 4} become 2, 3, 4, 5. The per-path
    // loop below relies on this order.
    std::sort(ackedForECN_.begin(), ackedForECN_.end(),
              [](const packetWithPacketNumber& a, const packetWithPacketNumber& b) {
                return a.PacketNumber < b.PacketNumber;
              });
    const auto count = [](uint64_t c) { return static_cast<int64_t>(c); };
    if (ecnTracker_->HandleNewlyAcked(ackedForECN_, count(ack.ECT0), count(ack.ECT1), count(ack.ECNCE))) {
      // One congestion event per path that had packets in this ACK, at the
      // highest of them (numbers are connection-wide, the controllers are
      // per path).
      ecnPaths_.clear();
      for (const packetWithPacketNumber& e : ackedForECN_) {
        auto it = std::find_if(ecnPaths_.begin(), ecnPaths_.end(),
                               [&](const std::pair<PathID, PacketNumber>& x) { return x.first == e.Packet->PathID; });
        if (it == ecnPaths_.end()) {
          ecnPaths_.emplace_back(e.Packet->PathID, e.PacketNumber);
        } else {
          it->second = e.PacketNumber;  // ascending: the last is the highest
        }
      }
      for (const auto& [path, pn] : ecnPaths_) {
        // The lost byte count is 0, as a congestion mark means that the packet did arrive.
        getOrCreatePathCongestionControl(path)->OnCongestionEvent(pn, 0, priorInFlight);
      }
    }
    // The entries borrow the records of ackedPackets_ and must not outlive them.
    ackedForECN_.clear();
  }

  PacketNumber connLargestAcked = protocol::InvalidPacketNumber;
  for (size_t i = 0; i < ackedPackets_.size(); i++) {
    // Skips to the last entry of each group, which is its highest number. With {2, 5} of one space
    // and {3} of another, index 0 is skipped, index 1 sets 5 and index 2 sets 3.
    if (i + 1 < ackedPackets_.size() && ackedPackets_[i + 1].space == ackedPackets_[i].space) continue;
    packetNumberSpace* sp = ackedPackets_[i].space;
    // An older ACK may newly acknowledge only lower numbers, and max keeps the value from going
    // back.
    sp->largestAcked = std::max(sp->largestAcked, ackedPackets_[i].pn);
    if (isAppData(level)) pathPacketNumberManager_.SetHighestAcked(sp->pathID, level, sp->largestAcked);
  }
  // Goes over all spaces of the level, including those without a newly acknowledged packet, since
  // one of them may hold the highest number.
  for (packetNumberSpace* sp : ackSpaces_) connLargestAcked = std::max(connLargestAcked, sp->largestAcked);

  // A second pass over the groups, so that each space has its new largest acknowledged number
  // before loss detection runs on the first of them.
  for (size_t i = 0; i < ackedPackets_.size(); i++) {
    if (i + 1 < ackedPackets_.size() && ackedPackets_[i + 1].space == ackedPackets_[i].space) continue;
    detectLostPackets(rcvTime, level, ackedPackets_[i].space->pathID);
  }
  if (level == protocol::Encryption1RTT) detectLostPathProbes(rcvTime);

  bool acked1RTTPacket = false;
  for (ackedPacket& e : ackedPackets_) {
    packet& p = *e.p;
    if (packetObserver_ != nullptr) packetObserver_->OnPacketAcked(eventOf(e.pn, p, rcvTime));
    // Packets outside bytes in flight, such as path probes and bare ACKs, are not reported to a
    // controller, just as they were not added when sent.
    if (p.includedInBytesInFlight) {
      getOrCreatePathCongestionControl(p.PathID)->OnPacketAcked(e.pn, p.Length, priorInFlight, rcvTime);
      removeFromBytesInFlight(p);
    }
    if (p.EncryptionLevel == protocol::Encryption1RTT) acked1RTTPacket = true;
  }

  // Only an ACK that moves the largest acknowledged number tells which
  // earlier losses were spurious.
  if (level == protocol::Encryption1RTT && largest == connLargestAcked) {
    // Estimates when the peer received the packet, trusting its reported delay only up to the
    // maximum: with 40 ms reported and a maximum of 25 ms, 25 ms are subtracted.
    const Time ackTime = rcvTime - std::min(rttStats_->MaxAckDelay(), ack.DelayTime);
    // Lost packets are remembered for three probe timeouts. A later ACK no longer counts as proof
    // of a spurious loss, and the lists stay short.
    const Time forgetBefore = rcvTime - 3 * rttStats_->PTO(false);
    for (auto& [id, tracker] : lostPackets_) {
      detectSpuriousLosses(ack, ackTime, id);
      tracker.DeleteBefore(forgetBefore);
    }
  }

  ackedPackets_.clear();  // the records go back to the pool
  // Until a client knows that the server has validated its address it keeps the backoff, since the
  // server may be held by the amplification limit and unable to answer more (RFC 9002, section
  // 6.2.1).
  if (peerCompletedAddressValidation_) {
    if (ptoCount_ != 0) {
      ptoCount_ = 0;
      tracePTOCountUpdated();
    }
  }
  // The ACK shows that packets get through, so probes still owed from the last timeout are
  // dropped.
  numProbesToSend_ = 0;
  qlogMetricsUpdated();
  setLossDetectionTimer(rcvTime);
  return acked1RTTPacket;
}

// Works in three steps: reject an ACK of a skipped number, move the acknowledged records of each
// space into ackedPackets_, then call the frame handlers. The handlers come last, so an ACK that
// ends in an error reaches none of them.
utils::Error sentPacketHandler::detectAndRemoveAckedPackets(const wire::AckFrame& ack, EncryptionLevel level,
                                                            std::span<packetNumberSpace* const> spaces) {
  // An acknowledged skipped number, of whichever space, is an optimistic
  // ACK. Checked before anything is acknowledged.
  if (isAppData(level)) {
    for (packetNumberSpace* sp : spaces) {
      for (PacketNumber pn : sp->history.SkippedPackets()) {
        if (ack.AcksPacket(pn)) {
          return qerr::NewTransportError(qerr::ProtocolViolation,
                                         utils::Sprintf("received an ACK for skipped packet number: %lld (%s)",
                                                        static_cast<long long>(pn), protocol::ToString(level)));
        }
      }
    }
  }

  const PacketNumber lowest = ack.LowestAcked();
  const PacketNumber largest = ack.LargestAcked();
  const bool hasMissingRanges = ack.HasMissingRanges();
  utils::Error err;
  for (packetNumberSpace* sp : spaces) {
    sentPacketHistory& h = sp->history;
    // ACK ranges run from high to low and packets from low to high, so the index only counts down,
    // starting afresh for each space. For the ranges 12 to 12 and 0 to 10, packet 10 matches index
    // 1; packet 11 moves to index 0, lies below 12 and is skipped as a gap; packet 12 matches. The
    // frame must hold at least one range, or the subtraction would wrap around.
    size_t rangeIdx = ack.AckRanges.size() - 1;  // the lowest range first
    h.PacketsFrom(lowest, [&](PacketNumber pn, packet& p) {
      if (pn > largest) return false;
      if (hasMissingRanges) {
        while (pn > ack.AckRanges[rangeIdx].Largest && rangeIdx > 0) rangeIdx--;
        if (pn < ack.AckRanges[rangeIdx].Smallest) return true;  // in a gap
      }
      // Read before Remove takes the record out of the history, after which p may no longer be
      // used.
      const bool isProbe = p.isPathProbePacket;
      utils::Result<PacketRef> removed = h.Remove(pn);
      if (!removed) {
        // The callback can only say whether to go on, so the error leaves through the outer
        // variable.
        err = removed.error();
        return false;
      }
      if (!isProbe) {
        ackedPackets_.push_back({pn, std::move(*removed), sp});
        return true;
      }
      // The slot held a placeholder; the record is in the probe list.
      if (PacketRef probe = h.RemovePathProbe(pn)) ackedPackets_.push_back({pn, std::move(probe), sp});
      return true;
    });
    if (err) return err;
  }

  if (logger_->Debug()) {
    std::string list;
    for (const ackedPacket& e : ackedPackets_) {
      if (!list.empty()) list += " ";
      list += std::to_string(e.pn);
    }
    logger_->Debugf("\tnewly acked packets (%zu): [%s]", ackedPackets_.size(), list.c_str());
  }

  for (ackedPacket& e : ackedPackets_) {
    packet& p = *e.p;
    if (p.LargestAcked != protocol::InvalidPacketNumber && level == protocol::Encryption1RTT && ignorePacketsBelow_) {
      // This packet carried an ACK of ours that the peer has now seen, so the numbers it covered
      // need no further acknowledgement. With 10 as its largest, everything below 11 can be
      // ignored.
      ignorePacketsBelow_(p.LargestAcked + 1);
    }
    for (const Frame& f : p.Frames) {
      // Frames without a handler have nobody waiting for the outcome.
      if (f.Handler != nullptr) f.Handler->OnAcked(f.WireFrame);
    }
    for (const StreamFrame& f : p.StreamFrames) {
      if (f.Handler != nullptr) f.Handler->OnAcked(f.WireFrame);
    }
  }
  return utils::Error();
}

// Handles one space's group, the entries from begin up to but not including end. The group must
// not be empty, as its last entry is read at once.
void sentPacketHandler::takeRTTSample(const wire::AckFrame& ack, EncryptionLevel level, Time rcvTime,
                                      packetNumberSpace* space, size_t begin, size_t end) {
  const ackedPacket& top = ackedPackets_[end - 1];  // the space's highest
  const packet& p = *top.p;
  // A path probe at the top gives no sample, even when ordinary packets below it were acknowledged
  // too.
  if (p.isPathProbePacket) return;
  bool ackEliciting = false;
  // One ack-eliciting packet anywhere in the group is enough; the top one, which is measured, need
  // not be ack-eliciting itself (RFC 9002, section 5.1).
  for (size_t i = begin; i < end && !ackEliciting; i++) {
    ackEliciting = !ackedPackets_[i].p->isPathProbePacket && ackedPackets_[i].p->ackEliciting();
  }
  if (!ackEliciting) return;

  // A sample whenever the space's largest acknowledged number moves (an
  // older ACK that newly acknowledges only old packets gives none). The ACK
  // delay belongs to the ACK's largest packet only. The connection's
  // estimate takes every path's samples, as the default path's own.
  const bool isLargest = top.pn == ack.LargestAcked();
  bool sampled = false;
  if (top.pn > space->largestAcked) {
    // If the ACK's largest number is 9 and this space's top is 8, the reported delay describes 9,
    // so 8 is measured with none. Initial and Handshake samples also use zero, and a delay above
    // the maximum is cut to it.
    const Duration ackDelay = level == protocol::Encryption1RTT && isLargest
                                  ? std::min(ack.DelayTime, rttStats_->MaxAckDelay())
                                  : Duration::zero();
    utils::RTTStats* pathStats = pathRTT(p.PathID);
    // On the default path both pointers are the same, and updating twice would give the sample
    // double weight.
    if (pathStats != rttStats_) pathStats->UpdateRTT(rcvTime - p.SendTime, ackDelay);
    rttStats_->UpdateRTT(rcvTime - p.SendTime, ackDelay);
    PLEXORA_DEBUGF(*logger_, "\tupdated RTT: %s (σ: %s)", utils::FormatDuration(rttStats_->SmoothedRTT()).c_str(),
                   utils::FormatDuration(rttStats_->MeanDeviation()).c_str());
    largestAckedTime_ = p.SendTime;
    sampled = true;
  }
  // Comes after the update, so that the controller judges by the newest RTT.
  if (isLargest || sampled) getOrCreatePathCongestionControl(p.PathID)->MaybeExitSlowStart();
}

}  // namespace quic::ackhandler
