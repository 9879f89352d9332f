/*
 * Feeds hand-picked round-trip samples to the estimator and compares the results with values
 * worked out by hand. Sample order matters within a test: the first sample sets the smoothed value
 * and deviation outright, and later ones are averaged in. The probe timeout is checked before any
 * sample, after samples, at its floor and after a path migration.
 */
#include "quic/internal/utils/rtt_stats.h"

#include <gtest/gtest.h>

namespace quic::utils {
namespace {

using namespace std::chrono_literals;

TEST(RTTStats, Defaults) {
  RTTStats r;
  EXPECT_FALSE(r.HasMeasurement());
  EXPECT_EQ(r.MinRTT(), 100ms);
  EXPECT_EQ(r.SmoothedRTT(), 100ms);
  EXPECT_EQ(r.LatestRTT(), 100ms);
  EXPECT_EQ(r.MeanDeviation(), 0ms);
  EXPECT_EQ(r.PTO(true), 200ms);
  EXPECT_EQ(r.PTO(false), 200ms);
}

// The minimum is set to 100 ms before the delay is considered, so 100 - 100 is below 10 and the
// sample stays whole. The deviation starts at half the sample.
TEST(RTTStats, FirstSampleIgnoresAckDelayBelowMinimum) {
  RTTStats r;
  r.UpdateRTT(100ms, 10ms);
  EXPECT_TRUE(r.HasMeasurement());
  EXPECT_EQ(r.MinRTT(), 100ms);
  EXPECT_EQ(r.LatestRTT(), 100ms);
  EXPECT_EQ(r.SmoothedRTT(), 100ms);
  EXPECT_EQ(r.MeanDeviation(), 50ms);
}

TEST(RTTStats, AckDelaySubtractedOnlyAboveMinimum) {
  RTTStats r;
  r.UpdateRTT(20ms, 0ms);
  r.UpdateRTT(30ms, 25ms);  // 30 - 20 < 25: kept whole
  EXPECT_EQ(r.LatestRTT(), 30ms);
  r.UpdateRTT(60ms, 25ms);  // 60 - 20 >= 25: subtracted
  EXPECT_EQ(r.LatestRTT(), 35ms);
  EXPECT_EQ(r.MinRTT(), 20ms);
}

TEST(RTTStats, SmoothingInWholeMicroseconds) {
  RTTStats r;
  r.UpdateRTT(100ms, 0ms);  // smoothed 100ms, deviation 50ms
  // The odd 999 ns are cut off by the division to microseconds, leaving 60000 us for the averages.
  r.UpdateRTT(Duration(60'000'999), 0ms);
  // deviation = 0.75*50000 + 0.25*|100000-60000| = 47500us
  // smoothed  = 0.875*100000 + 0.125*60000 = 95000us
  EXPECT_EQ(r.MeanDeviation(), 47500us);
  EXPECT_EQ(r.SmoothedRTT(), 95000us);
  EXPECT_EQ(r.MinRTT(), Duration(60'000'999)) << "the minimum keeps the raw sample";
}

TEST(RTTStats, NonPositiveSamplesChangeNothing) {
  RTTStats r;
  r.UpdateRTT(0ms, 0ms);
  r.UpdateRTT(-5ms, 0ms);
  EXPECT_FALSE(r.HasMeasurement());
  EXPECT_EQ(r.SmoothedRTT(), 100ms);
}

TEST(RTTStats, PTOAndPathMigration) {
  RTTStats r;
  r.SetMaxAckDelay(25ms);
  r.UpdateRTT(50ms, 0ms);  // deviation 25ms
  EXPECT_EQ(r.PTO(false), 50ms + 100ms);
  r.UpdateRTT(50ms, 0ms);  // deviation 0.75*25000 = 18750us
  EXPECT_EQ(r.PTO(true), 50ms + 4 * 18750us + 25ms);
  r.ResetForPathMigration();
  EXPECT_FALSE(r.HasMeasurement());
  EXPECT_EQ(r.PTO(true), 200ms);
  EXPECT_EQ(r.MaxAckDelay(), 25ms);
}

TEST(RTTStats, PTOFloorIsTimerGranularity) {
  RTTStats r;
  r.SetMaxAckDelay(25ms);
  r.UpdateRTT(50ms, 0ms);
  for (int i = 0; i < 40; ++i) r.UpdateRTT(50ms, 0ms);  // deviation decays towards 0
  // Below 250 us, four deviations come to less than the 1 ms floor, so the floor decides the
  // timeout.
  EXPECT_LT(r.MeanDeviation(), 250us);
  EXPECT_EQ(r.PTO(true), 50ms + 1ms + 25ms);
}

TEST(RTTStats, InitialRTTOnlyBeforeSamples) {
  RTTStats r;
  r.SetInitialRTT(30ms);
  EXPECT_EQ(r.SmoothedRTT(), 30ms);
  EXPECT_EQ(r.LatestRTT(), 30ms);
  // The first real sample replaces the remembered 30 ms instead of being averaged with it.
  r.UpdateRTT(80ms, 0ms);
  r.SetInitialRTT(10ms);
  EXPECT_EQ(r.SmoothedRTT(), 80ms);
}

}  // namespace
}  // namespace quic::utils
