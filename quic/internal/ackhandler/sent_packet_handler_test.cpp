#include "quic/internal/ackhandler/sent_packet_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "quic/internal/qerr/errors.h"
#include "quic/internal/wire/frames.h"
#include "quic/qlog/event.h"
#include "testing/recorder.h"

namespace quic::ackhandler {
namespace {

using namespace std::chrono_literals;
using protocol::Encryption1RTT;
using protocol::EncryptionHandshake;
using protocol::EncryptionInitial;
using protocol::InvalidPathID;

// Each sent packet carries one MAX_DATA frame whose value is the packet
// number, so the handler's callbacks tell which packets were acked or lost.
class frameLog final : public FrameHandler {
 public:
  void OnAcked(const std::shared_ptr<wire::Frame>& f) override { acked.insert(value(f)); }
  void OnLost(const std::shared_ptr<wire::Frame>& f) override { lost.insert(value(f)); }
  void clear() {
    acked.clear();
    lost.clear();
  }
  std::set<PacketNumber> acked, lost;

 private:
  static PacketNumber value(const std::shared_ptr<wire::Frame>& f) {
    return static_cast<const wire::MaxDataFrame&>(*f).MaximumData;
  }
};

class observerLog final : public PacketObserver {
 public:
  void OnPacketAcked(const PacketEvent& ev) override { acked.push_back(ev); }
  void OnPacketLost(const PacketEvent& ev) override { lost.push_back(ev); }
  void OnPacketSent(const PacketEvent& ev) override { sent.push_back(ev); }
  std::vector<PacketEvent> acked, lost, sent;
};

wire::AckFrame ackOf(std::vector<std::pair<PacketNumber, PacketNumber>> ranges, Duration delay = 0ms) {
  // Ranges as {smallest, largest}, highest first.
  wire::AckFrame f;
  for (auto [lo, hi] : ranges) f.AckRanges.push_back({lo, hi});
  f.DelayTime = delay;
  return f;
}

class HandlerFixture : public ::testing::Test {
 protected:
  void SetUp() override { make(protocol::PerspectiveServer, true); }

  void make(protocol::Perspective p, bool addressValidated, bool ecn = false, ByteCount datagramSize = 1280) {
    rtt = std::make_unique<utils::RTTStats>();
    stats = std::make_unique<utils::ConnectionStats>();
    ignored.clear();
    h = NewSentPacketHandler(0, datagramSize, rtt.get(), stats.get(), addressValidated, ecn,
                             [this](PacketNumber pn) { ignored.push_back(pn); }, p, &recorder,
                             utils::NewLogger(utils::LogLevelNothing));
  }
  // Past the handshake: application data is probed and acknowledged.
  void confirm() {
    h->DropPackets(EncryptionInitial, now);
    h->DropPackets(EncryptionHandshake, now);
  }
  void send(PacketNumber pn, PathID path = InvalidPathID, bool ackEliciting = true, ByteCount size = 1000,
            EncryptionLevel level = Encryption1RTT, PacketNumber largestAcked = -1) {
    std::vector<Frame> frames;
    if (ackEliciting) frames.push_back(Frame{std::make_shared<wire::MaxDataFrame>(pn), &log});
    h->SentPacket(now, pn, largestAcked, {}, frames, level, protocol::ECNUnsupported, size, false, false, path);
  }
  utils::Result<bool> ack(const wire::AckFrame& f, PathID arrival = InvalidPathID, EncryptionLevel level = Encryption1RTT) {
    return h->ReceivedAck(f, level, now, arrival);
  }

  std::unique_ptr<utils::RTTStats> rtt;
  std::unique_ptr<utils::ConnectionStats> stats;
  testing::EventRecorder recorder;
  std::vector<PacketNumber> ignored;
  frameLog log;
  std::unique_ptr<sentPacketHandler> h;
  Time now = Time::FromNanos(int64_t{1} << 40);
};

// ---------------------------------------------------------------------------
// ACKs over several paths.

// Path 0 sent the even numbers 0..10, path 1 the odd ones 1..9 (one
// connection-wide sequence).
class TwoPathsFixture : public HandlerFixture {
 protected:
  void SetUp() override {
    HandlerFixture::SetUp();
    confirm();
    for (PacketNumber pn = 0; pn <= 10; pn++) send(pn, pn % 2 == 0 ? 0 : 1);
  }
};

TEST_F(TwoPathsFixture, AckAppliesToEveryPathWhateverItsArrivalPath) {
  struct Case {
    const char* name;
    std::vector<std::pair<PacketNumber, PacketNumber>> ranges;
    PathID arrival;
    std::set<PacketNumber> acked;
    PacketNumber largest0, largest1;
  };
  const Case cases[] = {
      {"both paths", {{0, 10}}, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 10, 9},
      {"path 0's packets, arrives on path 1", {{10, 10}, {8, 8}, {6, 6}}, 1, {6, 8, 10}, 10, -1},  // 0, 2 lost
      {"path 1's packet, arrives on path 0", {{9, 9}}, 0, {9}, -1, 9},
      {"arrives on the default path", {{3, 4}}, InvalidPathID, {3, 4}, 4, 3},
  };
  for (const Case& c : cases) {
    SetUp();
    log.clear();
    auto r = ack(ackOf(c.ranges), c.arrival);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
    EXPECT_TRUE(*r) << c.name;
    EXPECT_EQ(log.acked, c.acked) << c.name;
    EXPECT_EQ(h->AppDataSpace(0)->largestAcked, c.largest0) << c.name;
    EXPECT_EQ(h->AppDataSpace(1)->largestAcked, c.largest1) << c.name;
    // Each path counts its own later packets for the packet threshold.
    EXPECT_EQ(h->BytesInFlight(), 1000 * static_cast<ByteCount>(11 - c.acked.size() - log.lost.size())) << c.name;
  }
}

TEST_F(HandlerFixture, PacketThresholdCountsThePathsOwnPackets) {
  confirm();
  // Path 0: 0, 3, 6, 9, 12. Path 1: the other numbers up to 11.
  for (PacketNumber pn = 0; pn <= 12; pn++) send(pn, pn % 3 == 0 ? 0 : 1);
  ASSERT_TRUE(ack(ackOf({{12, 12}})).has_value());
  // 6 lies six numbers below 12 but only two of path 0's packets: not lost.
  EXPECT_EQ(log.lost, (std::set<PacketNumber>{0, 3}));
  log.clear();
  ASSERT_TRUE(ack(ackOf({{11, 12}}), 1).has_value());
  // On path 1, 8 is followed by 10 and 11 only.
  EXPECT_EQ(log.lost, (std::set<PacketNumber>{1, 2, 4, 5, 7}));
  EXPECT_FALSE(h->AppDataSpace(1)->lossTime.IsZero());
}

TEST_F(HandlerFixture, RTTSamplePerPathAckDelayOnlyForTheLargest) {
  confirm();
  rtt->SetMaxAckDelay(25ms);
  // Every estimate first learns a 50 ms minimum.
  send(0, 0);
  send(1, 1);
  now += 50ms;
  ASSERT_TRUE(ack(ackOf({{0, 1}})).has_value());
  EXPECT_EQ(h->GetPathRTTStats(0)->LatestRTT(), 50ms);
  EXPECT_EQ(h->GetPathRTTStats(1)->LatestRTT(), 50ms);
  EXPECT_EQ(rtt->LatestRTT(), 50ms);

  struct Case {
    const char* name;
    PathID largestOn;  // the path of the ACK's largest number
  };
  PacketNumber pn = 2;
  for (const Case& c : {Case{"largest on path 1", 1}, Case{"largest on path 0", 0}}) {
    const PathID other = c.largestOn == 0 ? 1 : 0;
    send(pn, other);
    send(pn + 1, c.largestOn);
    now += 100ms;
    ASSERT_TRUE(ack(ackOf({{pn, pn + 1}}, 10ms), other).has_value());
    EXPECT_EQ(h->GetPathRTTStats(c.largestOn)->LatestRTT(), 90ms) << c.name;
    EXPECT_EQ(h->GetPathRTTStats(other)->LatestRTT(), 100ms) << c.name;
    // The connection's estimate takes both paths' samples.
    EXPECT_TRUE(rtt->LatestRTT() == 90ms || rtt->LatestRTT() == 100ms) << c.name;
    pn += 2;
  }
  // A new path's estimate reads 100 ms until its first sample and copies
  // the connection's max ACK delay.
  EXPECT_FALSE(h->GetPathRTTStats(7)->HasMeasurement());
  EXPECT_EQ(h->GetPathRTTStats(7)->SmoothedRTT(), 100ms);
  EXPECT_EQ(h->GetPathRTTStats(7)->MaxAckDelay(), 25ms);
}

TEST_F(HandlerFixture, OlderLargestGivesNoRTTSample) {
  confirm();
  send(0);
  now += 10ms;
  send(1);
  now += 40ms;
  ASSERT_TRUE(ack(ackOf({{1, 1}})).has_value());
  ASSERT_EQ(rtt->LatestRTT(), 40ms);
  now += 30ms;
  // The ACK's largest, 0, was sent before packet 1 of the last sample.
  ASSERT_TRUE(ack(ackOf({{0, 0}})).has_value());
  EXPECT_EQ(rtt->LatestRTT(), 40ms);
}

TEST_F(HandlerFixture, ProtocolViolations) {
  confirm();
  // Numbers from the handler's own generator, three on path 0 for each one
  // on path 1, until one is skipped on path 0 (a skip falls on whichever path
  // pops next, so alternating evenly left path 0 without one now and then).
  PacketNumber skipped = -1;
  PacketNumber last = -1;
  for (int i = 0; i < 40000 && skipped < 0; i++) {
    const PathID path = i % 4 == 3 ? 1 : 0;
    last = h->PopPacketNumber(path, Encryption1RTT);
    send(last, path);
    if (path == 0 && !h->AppDataSpace(0)->history.SkippedPackets().empty()) {
      skipped = h->AppDataSpace(0)->history.SkippedPackets().front();
    }
  }
  ASSERT_GE(skipped, 0);
  const ByteCount inFlight = h->BytesInFlight();

  struct Case {
    const char* name;
    wire::AckFrame ack;
    PathID arrival;
    std::string want;
  };
  const Case cases[] = {
      {"path 0's skipped number, ACK on path 1", ackOf({{0, last}}), 1,
       "received an ACK for skipped packet number: " + std::to_string(skipped) + " (1-RTT)"},
      {"only the skipped number", ackOf({{skipped, skipped}}), InvalidPathID,
       "received an ACK for skipped packet number: " + std::to_string(skipped) + " (1-RTT)"},
      {"above everything sent", ackOf({{last + 1, last + 1}}), 0, "received ACK for an unsent packet"},
  };
  for (const Case& c : cases) {
    auto r = ack(c.ack, c.arrival);
    ASSERT_FALSE(r.has_value()) << c.name;
    const auto* te = r.error().As<qerr::TransportError>();
    ASSERT_NE(te, nullptr) << c.name;
    EXPECT_EQ(te->ErrorCode, qerr::ProtocolViolation) << c.name;
    EXPECT_EQ(te->ErrorMessage, c.want) << c.name;
    // Nothing was acknowledged.
    EXPECT_TRUE(log.acked.empty()) << c.name;
    EXPECT_EQ(h->BytesInFlight(), inFlight) << c.name;
  }
  // Single-path connections, and the Initial space, alike.
  make(protocol::PerspectiveServer, true);
  send(0, InvalidPathID, true, 1000, EncryptionInitial);
  auto r = ack(ackOf({{1, 1}}), InvalidPathID, EncryptionInitial);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().As<qerr::TransportError>()->ErrorMessage, "received ACK for an unsent packet");
}

TEST_F(HandlerFixture, AckOfNothingNewChangesNothing) {
  confirm();
  send(0);
  send(1);
  ASSERT_TRUE(ack(ackOf({{0, 0}})).has_value());
  const Time alarm = h->GetLossDetectionTimeout();
  const size_t events = recorder.Size();
  auto r = ack(ackOf({{0, 0}}));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_EQ(h->GetLossDetectionTimeout(), alarm);
  EXPECT_EQ(recorder.Size(), events);
}

TEST_F(HandlerFixture, AcknowledgedAckTellsTheReceiverWhatToIgnore) {
  confirm();
  send(0, InvalidPathID, true, 1000, Encryption1RTT, 41);
  send(1, 0, true, 1000, Encryption1RTT, 57);
  send(2);
  ASSERT_TRUE(ack(ackOf({{0, 2}})).has_value());
  std::sort(ignored.begin(), ignored.end());
  EXPECT_EQ(ignored, (std::vector<PacketNumber>{42, 58}));
}

// ---------------------------------------------------------------------------
// Loss detection.

TEST_F(HandlerFixture, TimeThreshold) {
  confirm();
  rtt->UpdateRTT(100ms, 0ms);  // smoothed = latest = 100 ms: loss delay 112.5 ms
  struct Case {
    const char* name;
    Duration ackAfter;
    bool lost;
  };
  for (const Case& c : {Case{"exactly the loss delay", 112500us, true}, Case{"just before", 112499us, false}}) {
    make(protocol::PerspectiveServer, true);
    confirm();
    rtt->UpdateRTT(100ms, 0ms);
    log.clear();
    const Time t0 = now;
    send(0);
    send(1, InvalidPathID, false);  // ACK-only: the ACK of it gives no RTT sample
    now = t0 + c.ackAfter;
    ASSERT_TRUE(ack(ackOf({{1, 1}})).has_value());
    EXPECT_EQ(log.lost.count(0) == 1, c.lost) << c.name;
    if (!c.lost) {
      // The alarm takes over at the time threshold.
      EXPECT_EQ(h->GetLossDetectionTimeout(), t0 + 112500us) << c.name;
      EXPECT_EQ(h->Alarm().TimerType, "ack") << c.name;
      now = h->GetLossDetectionTimeout();
      ASSERT_FALSE(h->OnLossDetectionTimeout(now)) << c.name;
      EXPECT_EQ(log.lost, (std::set<PacketNumber>{0})) << c.name;
    }
    now = t0 + 1s;
  }
  EXPECT_FALSE(recorder.Events<qlog::PacketLost>().empty());
  EXPECT_EQ(recorder.Events<qlog::PacketLost>().back()->Trigger, qlog::PacketLossTimeThreshold);
}

TEST_F(HandlerFixture, PacketThresholdAndLossTimer) {
  confirm();
  rtt->UpdateRTT(100ms, 0ms);
  const Time t0 = now;
  for (PacketNumber pn = 1; pn <= 10; pn++) {
    now = t0 + Duration(pn * 1000000);
    send(pn);
  }
  now = t0 + 20ms;
  ASSERT_TRUE(ack(ackOf({{10, 10}})).has_value());
  EXPECT_EQ(log.lost, (std::set<PacketNumber>{1, 2, 3, 4, 5, 6, 7}));
  const Duration maxRTT = std::max(rtt->LatestRTT(), rtt->SmoothedRTT());
  const Duration lossDelay(static_cast<int64_t>(static_cast<double>(maxRTT.count()) * 9 / 8));
  EXPECT_EQ(h->AppDataSpace(InvalidPathID)->lossTime, t0 + 8ms + lossDelay);
  EXPECT_EQ(recorder.Events<qlog::PacketLost>().back()->Trigger, qlog::PacketLossReorderingThreshold);

  // A gap in the path's numbers (skipped, or another path's) does not count.
  make(protocol::PerspectiveServer, true);
  confirm();
  log.clear();
  for (PacketNumber pn = 1; pn <= 8; pn++) send(pn);
  send(10);
  ASSERT_TRUE(ack(ackOf({{10, 10}})).has_value());
  EXPECT_EQ(log.lost, (std::set<PacketNumber>{1, 2, 3, 4, 5, 6}));
}

TEST_F(HandlerFixture, LossReducesThePathsWindowExceptForMTUProbes) {
  confirm();
  const ByteCount w0 = h->PathCongestionControl(0)->GetCongestionWindow();
  const ByteCount w1 = h->PathCongestionControl(1)->GetCongestionWindow();
  std::vector<Frame> ping{Frame{std::make_shared<wire::MaxDataFrame>(0), &log}};
  h->SentPacket(now, 0, -1, {}, ping, Encryption1RTT, protocol::ECNUnsupported, 1400, true, false, 0);
  EXPECT_EQ(h->BytesInFlight(), 1400);
  for (PacketNumber pn = 1; pn <= 5; pn++) send(pn, 1);
  for (PacketNumber pn = 6; pn <= 8; pn++) send(pn, 0);
  ASSERT_TRUE(ack(ackOf({{6, 8}})).has_value());
  // The MTU probe's frames come back, its path's window stays; path 1 had
  // nothing acknowledged and loses nothing.
  EXPECT_EQ(log.lost, (std::set<PacketNumber>{0}));
  EXPECT_EQ(h->PathCongestionControl(0)->GetCongestionWindow(), w0);
  EXPECT_EQ(h->PathCongestionControl(1)->GetCongestionWindow(), w1);
  EXPECT_EQ(stats->PacketsLost.load(), 0u);
  log.clear();
  ASSERT_TRUE(ack(ackOf({{4, 8}})).has_value());
  EXPECT_EQ(log.lost, (std::set<PacketNumber>{1, 2}));
  // Two losses of one round trip: one reduction, of path 1 only.
  EXPECT_EQ(h->PathCongestionControl(1)->GetCongestionWindow(), static_cast<ByteCount>(w1 * 0.7));
  EXPECT_EQ(h->PathCongestionControl(0)->GetCongestionWindow(), w0);
  EXPECT_EQ(stats->PacketsLost.load(), 2u);
}

TEST_F(HandlerFixture, SpuriousLossesAreReported) {
  confirm();
  for (PacketNumber pn = 0; pn <= 4; pn++) send(pn, 0);
  ASSERT_TRUE(ack(ackOf({{4, 4}})).has_value());
  ASSERT_EQ(log.lost, (std::set<PacketNumber>{0, 1}));
  // The late ACK of 0 and 1 arrives with a new largest number.
  send(5, 1);
  ASSERT_TRUE(ack(ackOf({{4, 5}, {0, 1}})).has_value());
  auto events = recorder.Events<qlog::SpuriousLoss>();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->PacketNumber, 0);
  EXPECT_EQ(events[1]->PacketNumber, 1);
}

// ---------------------------------------------------------------------------
// Probe timeouts and the alarm.

TEST_F(HandlerFixture, PTOBackoffAndProbes) {
  confirm();
  const Time t0 = now;
  const PacketNumber pn = h->PopPacketNumber(0, Encryption1RTT);
  send(pn, 0);
  // No RTT sample yet: 200 ms (and no peer max ACK delay).
  EXPECT_EQ(h->GetLossDetectionTimeout(), t0 + 200ms);
  EXPECT_EQ(h->Alarm().TimerType, "pto");

  now = h->GetLossDetectionTimeout();
  ASSERT_FALSE(h->OnLossDetectionTimeout(now));
  EXPECT_EQ(h->PTOCount(), 1u);
  EXPECT_EQ(h->SendMode(now), SendPTOAppData);
  EXPECT_EQ(h->NumProbesToSend(), 2);
  // The probe timeout burnt a number: the next is two above the last sent,
  // or three when the generator's own skip comes right after.
  const PacketNumber next = h->PeekPacketNumber(0, Encryption1RTT).first;
  EXPECT_TRUE(next == pn + 2 || next == pn + 3) << next;
  const auto& skips = h->AppDataSpace(0)->history.SkippedPackets();
  EXPECT_NE(std::find(skips.begin(), skips.end(), pn + 1), skips.end());

  // The period doubles per consecutive timeout and stops at 60 s.
  std::vector<Duration> periods;
  for (int i = 0; i < 12; i++) {
    periods.push_back(h->GetLossDetectionTimeout() - t0);
    now = h->GetLossDetectionTimeout();
    ASSERT_FALSE(h->OnLossDetectionTimeout(now));
  }
  EXPECT_EQ(periods[0], 400ms);
  EXPECT_EQ(periods[1], 800ms);
  EXPECT_EQ(periods[7], 51200ms);
  EXPECT_EQ(periods[8], 60s);
  EXPECT_EQ(periods[11], 60s);
  EXPECT_EQ(recorder.Events<qlog::PTOCountUpdated>().back()->PTOCount, 13u);

  // Each ack-eliciting packet sent takes one owed probe; an ACK clears them
  // and the count.
  ASSERT_EQ(h->NumProbesToSend(), 26);
  const PacketNumber p1 = h->PopPacketNumber(0, Encryption1RTT);
  send(p1, 0);
  const PacketNumber p2 = h->PopPacketNumber(1, Encryption1RTT);
  send(p2, 1);
  EXPECT_EQ(h->NumProbesToSend(), 24);
  EXPECT_EQ(h->SendMode(now), SendPTOAppData);
  ASSERT_TRUE(ack(ackOf({{p2, p2}})).has_value());
  EXPECT_EQ(h->PTOCount(), 0u);
  EXPECT_EQ(h->NumProbesToSend(), 0);
  EXPECT_EQ(h->SendMode(now), SendAny);
}

TEST_F(HandlerFixture, QueueProbePacketTakesTheOldestOutstandingPacket) {
  confirm();
  send(0, 1);
  now += 1ms;
  send(1, 0);
  send(2, 1);
  EXPECT_TRUE(h->QueueProbePacket(Encryption1RTT));
  EXPECT_EQ(log.lost, (std::set<PacketNumber>{0}));
  EXPECT_EQ(h->AppDataSpace(1)->history.NumOutstanding(), 1);
  EXPECT_EQ(h->BytesInFlight(), 2000);
  EXPECT_TRUE(h->QueueProbePacket(Encryption1RTT));
  EXPECT_TRUE(h->QueueProbePacket(Encryption1RTT));
  EXPECT_EQ(log.lost, (std::set<PacketNumber>{0, 1, 2}));
  EXPECT_FALSE(h->QueueProbePacket(Encryption1RTT));
  EXPECT_EQ(h->BytesInFlight(), 0);
}

TEST_F(HandlerFixture, AmplificationLimit) {
  make(protocol::PerspectiveServer, false);  // datagrams of up to 1280 bytes
  EXPECT_EQ(h->SendMode(now), SendNone);
  h->ReceivedBytes(1200, now);  // 3600 bytes may be sent
  send(0, InvalidPathID, true, 1280, EncryptionInitial);
  EXPECT_EQ(h->SendMode(now), SendAny);
  EXPECT_FALSE(h->GetLossDetectionTimeout().IsZero());
  send(1, InvalidPathID, true, 1280, EncryptionInitial);
  // 2560 sent: a third full datagram would reach 3840. Limited: no
  // sending, and no alarm, probes or not.
  EXPECT_EQ(h->SendMode(now), SendNone);
  EXPECT_TRUE(h->GetLossDetectionTimeout().IsZero());
  h->ReceivedBytes(100, now);  // 3900
  EXPECT_EQ(h->SendMode(now), SendAny);
  EXPECT_FALSE(h->GetLossDetectionTimeout().IsZero());
  // A Handshake packet validates the address for good.
  send(2, InvalidPathID, true, 1280, EncryptionInitial);
  EXPECT_EQ(h->SendMode(now), SendNone);
  h->ReceivedPacket(EncryptionHandshake, now);
  EXPECT_EQ(h->SendMode(now), SendAny);
}

TEST_F(HandlerFixture, ClientAntiDeadlockProbe) {
  make(protocol::PerspectiveClient, false);
  send(0, InvalidPathID, true, 1200, EncryptionInitial);
  now += 10ms;
  ASSERT_TRUE(ack(ackOf({{0, 0}}), InvalidPathID, EncryptionInitial).has_value());
  // Nothing in flight, but the server may be waiting for more bytes.
  EXPECT_EQ(h->BytesInFlight(), 0);
  EXPECT_FALSE(h->GetLossDetectionTimeout().IsZero());
  now = h->GetLossDetectionTimeout();
  ASSERT_FALSE(h->OnLossDetectionTimeout(now));
  EXPECT_EQ(h->SendMode(now), SendPTOInitial);
  EXPECT_EQ(h->NumProbesToSend(), 1);
  h->DropPackets(EncryptionInitial, now);
  h->DropPackets(EncryptionHandshake, now);
  EXPECT_TRUE(h->GetLossDetectionTimeout().IsZero());
  // No alarm for packets that are not ack-eliciting once the peer has
  // validated the address.
  send(1, InvalidPathID, false);
  EXPECT_TRUE(h->GetLossDetectionTimeout().IsZero());
}

TEST_F(HandlerFixture, TrackedPacketLimits) {
  confirm();
  for (PacketNumber pn = 0; pn < 20000; pn++) send(pn, pn % 2, false, 50);
  EXPECT_EQ(h->SendMode(now), SendAck);
  for (PacketNumber pn = 20000; pn < 25000; pn++) send(pn, pn % 2, false, 50);
  EXPECT_EQ(h->SendMode(now), SendNone);
  EXPECT_EQ(h->TrackedPackets(), 25000u);
}

// With multipath, packets travel on paths of their own and the default
// path's controller sees none of them: the connection's window is the sum of
// the paths' windows, and it grows as they do.
TEST_F(HandlerFixture, MultipathWindowIsTheSumOfThePathsWindows) {
  confirm();
  // Two paths, each with an initial window of 40960 bytes: more than one
  // path's window may be in flight.
  PacketNumber pn = 0;
  for (; pn < 60; pn++) send(pn, pn % 2, true, 1000);
  EXPECT_EQ(h->SendMode(now), SendAny);
  for (; pn < 82; pn++) send(pn, pn % 2, true, 1000);
  EXPECT_EQ(h->SendMode(now), SendAck);  // 82000 bytes >= 81920

  // An ACK applies to the path it arrived on: path 0's 20 packets among
  // 0..39 leave the network and path 0's window grows (slow start), so more
  // than the 20000 bytes acknowledged may go out now.
  now = now + 10ms;
  auto acked = h->ReceivedAck(ackOf({{0, 39}}), Encryption1RTT, now, 0);
  ASSERT_TRUE(acked.has_value());
  EXPECT_TRUE(*acked);
  int sent = 0;
  for (; sent < 200 && h->SendMode(now) == SendAny; sent++) send(pn++, 0, true, 1000);
  EXPECT_GT(sent, 20);
  EXPECT_LT(sent, 200);
  EXPECT_EQ(h->SendMode(now), SendAck);
}

TEST_F(HandlerFixture, PathProbes) {
  confirm();
  observerLog obs;
  h->SetPacketObserver(&obs);
  std::vector<Frame> challenge{Frame{std::make_shared<wire::MaxDataFrame>(3), &log}};
  h->SentPacket(now, 3, -1, {}, challenge, Encryption1RTT, protocol::ECNNon, 1200, false, true, 1);
  EXPECT_EQ(h->BytesInFlight(), 0);
  EXPECT_EQ(h->Alarm().TimerType, "path_probe");
  EXPECT_EQ(h->GetLossDetectionTimeout(), now + 1s);
  now += 1s;
  ASSERT_FALSE(h->OnLossDetectionTimeout(now));
  EXPECT_EQ(log.lost, (std::set<PacketNumber>{3}));
  EXPECT_FALSE(h->AppDataSpace(1)->history.HasOutstandingPathProbes());
  ASSERT_EQ(obs.lost.size(), 1u);
  EXPECT_TRUE(obs.lost[0].IsPathProbePacket);

  // An acknowledged probe gives no RTT sample and reaches no controller.
  const ByteCount w = h->PathCongestionControl(1)->GetCongestionWindow();
  h->SentPacket(now, 4, -1, {}, challenge, Encryption1RTT, protocol::ECNNon, 1200, false, true, 1);
  now += 30ms;
  auto r = ack(ackOf({{4, 4}}), 1);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(h->GetPathRTTStats(1)->HasMeasurement());
  EXPECT_FALSE(rtt->HasMeasurement());
  EXPECT_EQ(h->PathCongestionControl(1)->GetCongestionWindow(), w);
  ASSERT_EQ(obs.acked.size(), 1u);
  EXPECT_EQ(obs.acked[0].PathID, 1u);
  EXPECT_TRUE(obs.acked[0].IsPathProbePacket);
}

TEST_F(HandlerFixture, ObserverEvents) {
  confirm();
  observerLog obs;
  h->SetPacketObserver(&obs);
  send(0, 1);
  send(1, 1);
  // Sent events come only through SetPacketPathID, once per packet.
  EXPECT_TRUE(obs.sent.empty());
  h->SetPacketPathID(Encryption1RTT, 0, 1);
  h->SetPacketPathID(Encryption1RTT, 0, 1);
  h->SetPacketPathID(Encryption1RTT, 9, 1);
  ASSERT_EQ(obs.sent.size(), 1u);
  EXPECT_EQ(obs.sent[0].PacketNumber, 0);
  EXPECT_EQ(obs.sent[0].EventTime, now);
  EXPECT_EQ(obs.sent[0].Frames.size(), 1u);
  now += 20ms;
  ASSERT_TRUE(ack(ackOf({{1, 1}})).has_value());
  ASSERT_EQ(obs.acked.size(), 1u);
  EXPECT_EQ(obs.acked[0].EventTime, now);
  EXPECT_EQ(obs.acked[0].PathID, 1u);
}

TEST_F(HandlerFixture, ECNCongestionSignalReachesEachPathOnce) {
  make(protocol::PerspectiveServer, true, true);
  confirm();
  EXPECT_EQ(h->ECNMode(false), protocol::ECNNon);
  // Ten testing packets alternate between paths 0 and 1.
  for (PacketNumber pn = 0; pn < 10; pn++) {
    const ECN e = h->ECNMode(true);
    ASSERT_EQ(e, protocol::ECT0);
    std::vector<Frame> frames{Frame{std::make_shared<wire::MaxDataFrame>(pn), &log}};
    h->SentPacket(now, pn, -1, {}, frames, Encryption1RTT, e, 1000, false, false, pn % 2);
  }
  EXPECT_EQ(h->ECNMode(true), protocol::ECNNon);
  wire::AckFrame a = ackOf({{0, 3}});
  a.ECT0 = 4;
  ASSERT_TRUE(ack(a).has_value());
  ASSERT_EQ(h->ECNTracker()->State(), ecnStateCapable);
  const ByteCount w0 = h->PathCongestionControl(0)->GetCongestionWindow();
  const ByteCount w1 = h->PathCongestionControl(1)->GetCongestionWindow();
  a = ackOf({{0, 7}});
  a.ECT0 = 6;
  a.ECNCE = 2;
  ASSERT_TRUE(ack(a).has_value());
  EXPECT_LT(h->PathCongestionControl(0)->GetCongestionWindow(), w0);
  EXPECT_LT(h->PathCongestionControl(1)->GetCongestionWindow(), w1);
  EXPECT_EQ(stats->PacketsLost.load(), 2u);  // one congestion event per path
  EXPECT_EQ(stats->BytesLost.load(), 0u);
}

// ---------------------------------------------------------------------------
// Resets.

TEST_F(HandlerFixture, ResetForRetry) {
  make(protocol::PerspectiveClient, false);
  send(h->PopPacketNumber(InvalidPathID, EncryptionInitial), InvalidPathID, true, 1200, EncryptionInitial);
  send(h->PopPacketNumber(InvalidPathID, protocol::Encryption0RTT), InvalidPathID, true, 1200,
       protocol::Encryption0RTT);
  now += 2ms;
  h->ResetForRetry(now);
  EXPECT_EQ(log.lost, (std::set<PacketNumber>{0}));  // both records' frames
  EXPECT_EQ(h->BytesInFlight(), 0);
  EXPECT_EQ(rtt->LatestRTT(), 5ms);
  EXPECT_EQ(h->PeekPacketNumber(InvalidPathID, EncryptionInitial).first, 1);
  EXPECT_TRUE(h->GetLossDetectionTimeout().IsZero());
  EXPECT_EQ(h->PTOCount(), 0u);
}

TEST_F(HandlerFixture, MigratedPathReleasesOnlyWhatWasCounted) {
  confirm();
  send(0, InvalidPathID, false, 60);  // ACK-only: never in bytes in flight
  send(1);
  std::vector<Frame> challenge{Frame{std::make_shared<wire::MaxDataFrame>(100), &log}};
  for (PacketNumber pn = 2; pn < 5; pn++) {
    h->SentPacket(now, pn, -1, {}, challenge, Encryption1RTT, protocol::ECNNon, 1200, false, true, InvalidPathID);
  }
  send(5, 0);
  h->SetMaxDatagramSize(1400);
  EXPECT_EQ(h->BytesInFlight(), 2000);
  h->MigratedPath(now, 1350);
  EXPECT_EQ(h->BytesInFlight(), 0);
  EXPECT_EQ(log.lost, (std::set<PacketNumber>{1, 5}));
  EXPECT_FALSE(h->AppDataSpace(InvalidPathID)->history.HasOutstandingPathProbes());
  EXPECT_EQ(h->AppDataSpace(InvalidPathID)->history.Len(), 0u);
  EXPECT_EQ(h->PathCongestionControl(InvalidPathID)->GetCongestionWindow(), 32 * 1350);
  EXPECT_FALSE(rtt->HasMeasurement());
}

TEST_F(HandlerFixture, NewPathsStartWithTheStandardWindow) {
  make(protocol::PerspectiveServer, true, false, 1452);
  EXPECT_EQ(h->PathCongestionControl(InvalidPathID)->GetCongestionWindow(), 32 * 1452);
  EXPECT_EQ(h->PathCongestionControl(3)->GetCongestionWindow(), 40960);
}

TEST_F(HandlerFixture, DropZeroRTT) {
  make(protocol::PerspectiveClient, true);
  for (PacketNumber pn = 0; pn < 3; pn++) send(pn, InvalidPathID, true, 1000, protocol::Encryption0RTT);
  send(3, InvalidPathID, true, 1000, Encryption1RTT);
  h->DropPackets(protocol::Encryption0RTT, now);
  EXPECT_EQ(h->BytesInFlight(), 1000);
  EXPECT_EQ(h->AppDataSpace(InvalidPathID)->history.FirstPacketNumber(), 3);
  EXPECT_DEATH(h->DropPackets(static_cast<EncryptionLevel>(9), now), "Cannot drop keys for encryption level");
}

TEST_F(HandlerFixture, InvalidLevels) {
  EXPECT_DEATH(h->PeekPacketNumber(0, static_cast<EncryptionLevel>(9)), "invalid packet number space");
  EXPECT_DEATH(h->PopPacketNumber(0, static_cast<EncryptionLevel>(9)), "invalid packet number space");
}

TEST(SendModeText, Names) {
  EXPECT_EQ(ToString(SendPTOAppData), "pto (Application Data)");
  EXPECT_EQ(ToString(SendPacingLimited), "pacing limited");
  EXPECT_EQ(ToString(static_cast<SendMode>(9)), "invalid send mode: 9");
}

}  // namespace
}  // namespace quic::ackhandler
