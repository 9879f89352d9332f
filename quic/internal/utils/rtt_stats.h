// Round-trip time estimation (RFC 9002, section 5).
//
// One per connection and one per additional path. The connection's event
// loop updates it; path schedulers read the durations from other threads,
// so those are atomics and a reader may see one update half applied.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "quic/internal/monotime/monotime.h"

namespace quic::utils {

using monotime::Duration;

inline constexpr Duration DefaultInitialRTT = std::chrono::milliseconds(100);

class RTTStats {
 public:
  RTTStats() = default;
  RTTStats(const RTTStats& o) { copyFrom(o); }
  RTTStats& operator=(const RTTStats& o) {
    if (this != &o) copyFrom(o);
    return *this;
  }

  Duration MinRTT() const { return load(minRTT_); }
  Duration LatestRTT() const { return load(latestRTT_); }
  Duration SmoothedRTT() const { return load(smoothedRTT_); }
  Duration MeanDeviation() const { return load(meanDeviation_); }
  Duration MaxAckDelay() const { return load(maxAckDelay_); }
  bool HasMeasurement() const { return hasMeasurement_.load(std::memory_order_acquire); }

  void SetMaxAckDelay(Duration d) { store(maxAckDelay_, d); }
  // An RTT remembered from an earlier connection; ignored once sampled.
  void SetInitialRTT(Duration t);
  // Takes one sample: sendDelta is the time from sending to the ACK,
  // ackDelay the peer's reported (already limited) delay.
  void UpdateRTT(Duration sendDelta, Duration ackDelay);
  // The probe timeout; 200 ms before the first sample.
  Duration PTO(bool includeMaxAckDelay) const;
  // Back to no measurement; the max ACK delay stays.
  void ResetForPathMigration();

 private:
  static Duration load(const std::atomic<int64_t>& a) { return Duration(a.load(std::memory_order_relaxed)); }
  static void store(std::atomic<int64_t>& a, Duration d) { a.store(d.count(), std::memory_order_relaxed); }
  void copyFrom(const RTTStats& o);

  // Written only by the owning connection's thread; atomic so that other
  // threads may ask whether a sample exists.
  std::atomic<bool> hasMeasurement_{false};
  std::atomic<int64_t> minRTT_{DefaultInitialRTT.count()};
  std::atomic<int64_t> latestRTT_{DefaultInitialRTT.count()};
  std::atomic<int64_t> smoothedRTT_{DefaultInitialRTT.count()};
  std::atomic<int64_t> meanDeviation_{0};
  std::atomic<int64_t> maxAckDelay_{0};
};

inline RTTStats NewRTTStats() { return RTTStats(); }

// Traffic counters of a connection.
struct ConnectionStats {
  std::atomic<uint64_t> BytesSent{0};
  std::atomic<uint64_t> PacketsSent{0};
  std::atomic<uint64_t> BytesReceived{0};
  std::atomic<uint64_t> PacketsReceived{0};
  std::atomic<uint64_t> BytesLost{0};
  std::atomic<uint64_t> PacketsLost{0};
};

}  // namespace quic::utils
