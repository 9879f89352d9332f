// Monotonic instants of the stack.
//
// A Time counts nanoseconds since a process-wide reference point taken one
// hour before start-up, so every instant read from the clock is at least an
// hour and never 0; 0 means "unset". Protocol objects receive `now` as an
// argument; only event loops, timers and programs call Now().
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>

namespace quic::monotime {

// Signed 64-bit count of nanoseconds.
using Duration = std::chrono::nanoseconds;

class Time {
 public:
  constexpr Time() = default;
  static constexpr Time FromNanos(int64_t ns) { return Time(ns); }

  constexpr int64_t Nanos() const { return ns_; }
  constexpr bool IsZero() const { return ns_ == 0; }

  constexpr Time Add(Duration d) const { return Time(ns_ + d.count()); }
  constexpr Duration Sub(Time u) const { return Duration(ns_ - u.ns_); }
  constexpr bool Before(Time u) const { return ns_ < u.ns_; }
  constexpr bool After(Time u) const { return ns_ > u.ns_; }
  constexpr bool Equal(Time u) const { return ns_ == u.ns_; }

  constexpr Time operator+(Duration d) const { return Add(d); }
  constexpr Time operator-(Duration d) const { return Time(ns_ - d.count()); }
  constexpr Duration operator-(Time u) const { return Sub(u); }
  constexpr Time& operator+=(Duration d) {
    ns_ += d.count();
    return *this;
  }
  constexpr auto operator<=>(const Time&) const = default;

 private:
  constexpr explicit Time(int64_t ns) : ns_(ns) {}
  int64_t ns_ = 0;
};

// The current instant.
Time Now();
inline Duration Since(Time t) { return Now() - t; }
inline Duration Until(Time t) { return t - Now(); }

// Conversions to the platform's clocks, for waits and wall-clock deadlines.
std::chrono::steady_clock::time_point ToSteady(Time t);
std::chrono::system_clock::time_point ToTime(Time t);
// The zero wall-clock instant (the epoch) gives the unset Time.
Time FromTime(std::chrono::system_clock::time_point w);

inline constexpr Time Min(Time a, Time b) { return a < b ? a : b; }
inline constexpr Time Max(Time a, Time b) { return a < b ? b : a; }

}  // namespace quic::monotime
