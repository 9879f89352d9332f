#include "quic/internal/congestion/cubic_sender.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quic::congestion {
namespace {

using namespace std::chrono_literals;

// Drives one sender the way the sent-packet handler does: packets numbered
// from 1, every one ack-eliciting, the bytes in flight tracked here.
class SenderFixture : public ::testing::Test {
 protected:
  void make(ByteCount datagramSize, bool reno = true) {
    sender = NewCubicSender(&rtt, &stats, datagramSize, reno, nullptr);
    size = datagramSize;
  }
  void SetUp() override { make(1280); }

  // Sends until the window is full.
  int sendWindow() {
    int n = 0;
    while (sender->CanSend(inFlight)) {
      inFlight += size;
      sender->OnPacketSent(now, inFlight, ++sent, size, true);
      n++;
    }
    return n;
  }
  void ackNext(int n) {
    for (int i = 0; i < n; i++) {
      const ByteCount prior = inFlight;
      sender->OnPacketAcked(++acked, size, prior, now);
      inFlight -= size;
    }
  }
  void loseNext() {
    sender->OnCongestionEvent(++acked, size, inFlight);
    inFlight -= size;
  }

  utils::RTTStats rtt;
  utils::ConnectionStats stats;
  std::unique_ptr<cubicSender> sender;
  ByteCount size = 1280;
  ByteCount inFlight = 0;
  PacketNumber sent = 0;
  PacketNumber acked = 0;
  Time now = Time::FromNanos(int64_t{1} << 40);
};

TEST_F(SenderFixture, WindowBounds) {
  EXPECT_EQ(sender->GetCongestionWindow(), 40960);
  EXPECT_TRUE(sender->InSlowStart());
  // Growth stops at 10000 datagrams, however long the window stays full.
  for (int i = 0; i < 12000; i++) {
    const ByteCount w = sender->GetCongestionWindow();
    sender->OnPacketAcked(i + 1, 1280, w, now);
  }
  EXPECT_EQ(sender->GetCongestionWindow(), 12800000);
  // Each reduction needs a packet sent after the previous one.
  for (int i = 0; i < 40; i++) {
    sender->OnPacketSent(now, 0, 20000 + i, 1280, true);
    sender->OnCongestionEvent(20000 + i, 1280, 0);
  }
  EXPECT_EQ(sender->GetCongestionWindow(), 2560);
  EXPECT_EQ(sender->SlowStartThreshold(), 2560);
  EXPECT_EQ(stats.PacketsLost.load(), 40u);
}

TEST_F(SenderFixture, SlowStartGrowsOneDatagramPerWindowLimitedAck) {
  EXPECT_EQ(sendWindow(), 32);
  ackNext(2);
  EXPECT_EQ(sender->GetCongestionWindow(), 40960 + 2 * 1280);
  // Only half the window in flight in slow start: not window-limited.
  inFlight = 0;
  sender->OnPacketAcked(++acked, 1280, 20480, now);
  EXPECT_EQ(sender->GetCongestionWindow(), 40960 + 2 * 1280);
  sender->OnPacketAcked(++acked, 1280, 20481 + 1280, now);
  EXPECT_EQ(sender->GetCongestionWindow(), 40960 + 3 * 1280);
}

TEST_F(SenderFixture, LossCutsOncePerWindowAndCountsEveryLoss) {
  make(1000);
  for (int i = 0; i < 68; i++) {
    sender->OnPacketSent(now, 0, ++sent, 1000, true);
    sender->OnPacketAcked(++acked, 1000, sender->GetCongestionWindow(), now);
  }
  ASSERT_EQ(sender->GetCongestionWindow(), 100000);
  sender->OnPacketSent(now, 0, ++sent, 1000, true);
  sender->OnCongestionEvent(sent, 1000, 100000);
  EXPECT_EQ(sender->GetCongestionWindow(), 70000);
  EXPECT_EQ(sender->SlowStartThreshold(), 70000);
  EXPECT_FALSE(sender->InSlowStart());
  // A packet sent before the reduction: counted, no second cut.
  sender->OnCongestionEvent(sent - 1, 1000, 100000);
  EXPECT_EQ(sender->GetCongestionWindow(), 70000);
  EXPECT_EQ(stats.PacketsLost.load(), 2u);
  EXPECT_EQ(stats.BytesLost.load(), 2000u);
  // Until a packet sent after the cut is acknowledged, nothing grows.
  sender->OnPacketAcked(sent - 2, 1000, 70000, now);
  EXPECT_TRUE(sender->InRecovery());
  EXPECT_EQ(sender->GetCongestionWindow(), 70000);

  // Reno congestion avoidance: one datagram per window acknowledged, here
  // 70000 / 1280 = 54 acknowledgements, counted from the one that ends
  // the recovery period.
  sender->SetMaxDatagramSize(1280);
  for (int i = 0; i < 53; i++) {
    sender->OnPacketSent(now, 0, ++sent, 1280, true);
    sender->OnPacketAcked(sent, 1280, 70000, now);
    EXPECT_FALSE(sender->InRecovery());
  }
  EXPECT_EQ(sender->GetCongestionWindow(), 70000);
  sender->OnPacketSent(now, 0, ++sent, 1280, true);
  sender->OnPacketAcked(sent, 1280, 70000, now);
  EXPECT_EQ(sender->GetCongestionWindow(), 71280);
}

TEST_F(SenderFixture, ApplicationLimitedAcksDoNotGrowTheWindow) {
  // Leave slow start through hybrid slow start: eight samples of 60 ms
  // against a 40 ms minimum.
  rtt.UpdateRTT(40ms, 0ms);
  rtt.UpdateRTT(60ms, 0ms);
  sender->OnPacketSent(now, 1280, ++sent, 1280, true);
  for (int i = 0; i < 8; i++) sender->MaybeExitSlowStart();
  ASSERT_FALSE(sender->InSlowStart());
  ASSERT_EQ(sender->GetCongestionWindow(), 40960);
  for (int i = 0; i < 100; i++) sender->OnPacketAcked(++acked, 1280, 10000, now);
  EXPECT_EQ(sender->GetCongestionWindow(), 40960);
  // With the window full, 32 acknowledgements add one datagram.
  for (int i = 0; i < 32; i++) sender->OnPacketAcked(++acked, 1280, 40960, now);
  EXPECT_EQ(sender->GetCongestionWindow(), 42240);
}

TEST(HybridSlowStart, DelayThresholds) {
  struct Case {
    Duration minRTT, threshold;
  };
  for (const Case& c : {Case{40ms, 5ms}, Case{20ms, 4ms}, Case{1ms, 4ms}, Case{200ms, 16ms}, Case{1s, 16ms}}) {
    EXPECT_EQ(HybridSlowStart::DelayThreshold(c.minRTT), c.threshold) << c.minRTT.count();
  }
}

TEST(HybridSlowStart, ExitsOnRisingRTTOnlyWithLargeWindow) {
  struct Case {
    const char* name;
    Duration latest;
    int64_t windowPackets;
    bool exits;
  };
  const Case cases[] = {
      {"above threshold", 45001us, 32, true},   // 40 ms + 5 ms
      {"at threshold", 45ms, 32, false},
      {"small window", 60ms, 15, false},
      {"window of 16", 60ms, 16, true},
  };
  for (const Case& c : cases) {
    HybridSlowStart h;
    h.OnPacketSent(10);
    bool exit = false;
    for (int i = 0; i < 8; i++) exit = h.ShouldExitSlowStart(c.latest, 40ms, c.windowPackets);
    EXPECT_EQ(exit, c.exits) << c.name;
    EXPECT_EQ(h.hystartFound, c.latest > 45ms) << c.name;
  }
}

TEST(HybridSlowStart, OneLowSampleInTheRoundKeepsSlowStart) {
  HybridSlowStart h;
  h.OnPacketSent(10);
  EXPECT_FALSE(h.ShouldExitSlowStart(41ms, 40ms, 32));
  for (int i = 0; i < 7; i++) EXPECT_FALSE(h.ShouldExitSlowStart(90ms, 40ms, 32));
  // The round ends with an acknowledgement above packet 10.
  h.OnPacketAcked(11);
  EXPECT_FALSE(h.started);
  for (int i = 0; i < 8; i++) h.ShouldExitSlowStart(90ms, 40ms, 32);
  EXPECT_TRUE(h.hystartFound);
}

TEST_F(SenderFixture, MaxDatagramSize) {
  for (int i = 0; i < 10; i++) {
    sender->OnPacketSent(now, 0, ++sent, 1280, true);
    sender->OnCongestionEvent(sent, 1280, 0);
  }
  ASSERT_EQ(sender->GetCongestionWindow(), 2560);
  sender->SetMaxDatagramSize(1400);
  EXPECT_EQ(sender->GetCongestionWindow(), 2800);
  EXPECT_DEATH(sender->SetMaxDatagramSize(1399), "congestion BUG: decreased max datagram size from 1400 to 1399");
}

TEST_F(SenderFixture, PacingAtOneAndAQuarterWindowPerRTT) {
  ASSERT_EQ(rtt.SmoothedRTT(), 100ms);
  EXPECT_EQ(sender->BandwidthEstimate(), 3276800u);
  EXPECT_EQ(sender->Pacer().adjustedBandwidth(), 512000u);
  EXPECT_EQ(sender->Pacer().maxBurstSize(), 12800);
  EXPECT_TRUE(sender->HasPacingBudget(now));
  // The burst goes out at once.
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(sender->TimeUntilSend(0), Time()) << i;
    sender->OnPacketSent(now, 0, ++sent, 1280, true);
  }
  EXPECT_FALSE(sender->HasPacingBudget(now));
  // 1280 bytes at 512000 bytes/s.
  EXPECT_EQ(sender->TimeUntilSend(0), now + 2500us);
  EXPECT_FALSE(sender->HasPacingBudget(now + 2499us));
  EXPECT_TRUE(sender->HasPacingBudget(now + 2500us));
}

TEST(Pacer, TimeUntilSendAfterTheBudgetIsUsedUp) {
  struct Case {
    const char* name;
    Bandwidth bitsPerSecond;  // the sender's estimate; paced at 5/4 of it
    Duration wait;
  };
  const Case cases[] = {
      {"slow rate", 8 * 100000, 10240us},  // 125000 B/s: 1280 B take 10.24 ms
      {"odd rate", 8 * 3, 426666666667ns},  // 3 B/s: rounded up to whole ns
      {"fast rate, 1 ms floor", 8 * 100000000, 1ms},
      {"collapsed estimate", 0, 1280s},    // floored at 1 byte/s
  };
  for (const Case& c : cases) {
    const Bandwidth bw = c.bitsPerSecond;
    pacer p([bw] { return bw; });
    const Time t0 = Time::FromNanos(int64_t{1} << 40);
    p.SentPacket(t0, p.Budget(t0));
    const Time next = p.TimeUntilSend();
    EXPECT_EQ(next - t0, c.wait) << c.name;
    EXPECT_GE(p.Budget(next), 1280) << c.name;
  }
}

TEST(Pacer, BudgetRefillsAndCaps) {
  pacer p([] { return Bandwidth{8 * 1000000}; });  // paced at 1.25 MB/s
  const Time t0 = Time::FromNanos(int64_t{1} << 40);
  EXPECT_EQ(p.Budget(t0), 12800);
  p.SentPacket(t0, 12800);
  EXPECT_EQ(p.Budget(t0), 0);
  EXPECT_EQ(p.Budget(t0 - 1ms), 0);
  EXPECT_EQ(p.Budget(t0 + 1ms), 1250);
  EXPECT_EQ(p.Budget(t0 + 1h), 12800);
  // A huge gap overflows the scaled rate: the budget is a full burst.
  EXPECT_EQ(p.Budget(Time::FromNanos(std::numeric_limits<int64_t>::max())), 12800);
}

// RFC 9438, section 4.2: W_cubic(t) = C * (t - K)^3 + W_max, with C = 0.4
// datagrams/s^3 and K = cbrt(W_max * (1 - beta) / C).
TEST(Cubic, FollowsTheCubicFunction) {
  Cubic c;
  const double wMax = 100;  // datagrams
  const ByteCount window = c.CongestionWindowAfterPacketLoss(static_cast<ByteCount>(wMax) * 1280);
  EXPECT_EQ(window, 89600);
  EXPECT_EQ(c.lastMaxCongestionWindow, 128000);
  const double k = std::cbrt(wMax * (1 - 0.7) / 0.4);
  const Time epoch = Time::FromNanos(int64_t{1} << 40);
  for (double t : {0.0, k / 2, k, k + 1, k + 3}) {
    const Duration d(static_cast<int64_t>(t * 1e9));
    // Acknowledged bytes large enough that the per-ACK growth cap is out of the way.
    if (t == 0.0) c.CongestionWindowAfterAck(1 << 30, window, 0ms, epoch);
    else c.CongestionWindowAfterAck(1 << 30, window, 0ms, epoch + d);
    const double want = (0.4 * std::pow(t - k, 3) + wMax) * 1280;
    EXPECT_NEAR(static_cast<double>(c.lastTargetCongestionWindow), want, 0.002 * want) << "t=" << t;
  }
}

TEST(Cubic, FastConvergenceAndTCPFriendlyBound) {
  Cubic c;
  c.lastMaxCongestionWindow = 200000;
  // A loss below the previous maximum lowers the remembered maximum.
  EXPECT_EQ(c.CongestionWindowAfterPacketLoss(100000), 70000);
  EXPECT_EQ(c.lastMaxCongestionWindow, 85000);
  // Right after the loss the cubic target lies below the window; the
  // TCP-friendly estimate (window + alpha datagrams per window) wins.
  const Time t0 = Time::FromNanos(int64_t{1} << 40);
  const ByteCount w = c.CongestionWindowAfterAck(70000, 70000, 0ms, t0);
  EXPECT_EQ(w, 70000 + static_cast<ByteCount>(70000.0f * c.alpha() * 1280.0f / 70000.0f));
  EXPECT_NEAR(c.alpha(), 0.5294, 0.0001);
  // Past the origin, growth per acknowledgement is capped at half the
  // acknowledged bytes.
  EXPECT_LE(c.CongestionWindowAfterAck(2000, 70000, 0ms, t0 + 100s), std::max<ByteCount>(71000, c.estimatedTCPcongestionWindow));
  EXPECT_EQ(c.lastTargetCongestionWindow, 71000);
}

TEST_F(SenderFixture, CubicModeGrowsInCongestionAvoidance) {
  make(1280, /*reno=*/false);
  rtt.UpdateRTT(50ms, 0ms);
  for (int i = 0; i < 10; i++) {
    sender->OnPacketSent(now, 0, ++sent, 1280, true);
  }
  sender->OnCongestionEvent(sent, 1280, 40960);
  const ByteCount afterLoss = sender->GetCongestionWindow();
  EXPECT_EQ(afterLoss, 28672);  // 40960 x 0.7
  ByteCount w = afterLoss;
  for (int i = 0; i < 2000; i++) {
    now += 5ms;
    sender->OnPacketSent(now, 0, ++sent, 1280, true);
    sender->OnPacketAcked(sent, 1280, sender->GetCongestionWindow(), now);
    EXPECT_GE(sender->GetCongestionWindow(), w);
    w = sender->GetCongestionWindow();
  }
  EXPECT_GT(w, 40960);
  EXPECT_LE(w, 12800000);
}

}  // namespace
}  // namespace quic::congestion
