/*
 * Stores the latest send and acknowledgement times per path and compares them at each send.
 * evaluate alone sets the mark and onPacketAcked alone clears it; both report a change only in the
 * call that made it.
 */
#include "quic/path_failure_detector.h"

namespace quic {

namespace {

monotime::Duration failureTimeout(monotime::Duration smoothedRTT) {
  if (smoothedRTT > monotime::Duration::zero()) {
    // An RTT of 200 ms gives 800 ms; 100 ms would give 400, so the 500 ms minimum applies.
    const monotime::Duration t = pathFailureRTTMultiplier * smoothedRTT;
    if (t > minPathFailureTimeout) return t;
  }
  return minPathFailureTimeout;
}

}  // namespace

pathFailureUpdate pathFailureDetector::evaluate(pathFailureState& state, WallClockTime now) {
  const WallClockTime unset{};
  // A send no later than the last acknowledgement is no sign of silence, so the mark stays as it
  // is.
  if (state.lastAck == unset || state.lastSent == unset || state.lastSent <= state.lastAck || now == unset) {
    return {false, state.potentiallyFailed};
  }
  if (now - state.lastAck > failureTimeout(state.smoothedRTT)) {
    if (state.potentiallyFailed) return {false, true};
    state.potentiallyFailed = true;
    return {true, true};
  }
  return {false, state.potentiallyFailed};
}

pathFailureUpdate pathFailureDetector::onPacketSent(const PathEvent& ev) {
  if (ev.PathID == protocol::InvalidPathID) return {};
  std::lock_guard lock(mu_);
  pathFailureState& state = paths_[ev.PathID];
  const WallClockTime sendTime = ev.EventAt != WallClockTime{} ? ev.EventAt : ev.SentAt;
  // Without any time the stored one is kept, and evaluate leaves the mark alone.
  if (sendTime != WallClockTime{}) state.lastSent = sendTime;
  return evaluate(state, sendTime);
}

pathFailureUpdate pathFailureDetector::onPacketAcked(const PathEvent& ev) {
  if (ev.PathID == protocol::InvalidPathID) return {};
  std::lock_guard lock(mu_);
  pathFailureState& state = paths_[ev.PathID];
  if (ev.EventAt != WallClockTime{}) state.lastAck = ev.EventAt;
  if (ev.SmoothedRTT > monotime::Duration::zero()) state.smoothedRTT = ev.SmoothedRTT;
  if (state.potentiallyFailed) {
    state.potentiallyFailed = false;
    return {true, false};
  }
  return {};
}

}  // namespace quic
