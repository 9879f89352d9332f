/*
 * Converts between Time values and the platform clocks through one pair of readings, each set back
 * an hour. Now() and ToSteady() use the steady half, ToTime() and FromTime() the wall half, so
 * later changes to the system clock do not shift the mapping.
 */
#include "quic/internal/monotime/monotime.h"

namespace quic::monotime {

namespace {

struct reference {
  std::chrono::steady_clock::time_point steady;
  std::chrono::system_clock::time_point wall;
};

const reference& start() {
  static const reference r = [] {
    const auto hour = std::chrono::hours(1);
    return reference{std::chrono::steady_clock::now() - hour, std::chrono::system_clock::now() - hour};
  }();
  return r;
}

// Take the reference point at start-up, before any thread reads the clock.
[[maybe_unused]] const reference& startAtLoad = start();

}  // namespace

Time Now() {
  return Time::FromNanos(
      std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start().steady).count());
}

std::chrono::steady_clock::time_point ToSteady(Time t) {
  return start().steady + std::chrono::duration_cast<std::chrono::steady_clock::duration>(Duration(t.Nanos()));
}

std::chrono::system_clock::time_point ToTime(Time t) {
  return start().wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(Duration(t.Nanos()));
}

Time FromTime(std::chrono::system_clock::time_point w) {
  // Without this case the epoch would become a large negative Time, and IsZero() would not
  // recognise a deadline that was never set.
  if (w == std::chrono::system_clock::time_point{}) return Time();
  return Time::FromNanos(std::chrono::duration_cast<Duration>(w - start().wall).count());
}

}  // namespace quic::monotime
