/*
 * Searches for the largest working packet size by bisection between min_, the largest size that
 * worked, and the failed sizes in lost_. The caller asks ShouldSendProbe, sends what GetPing
 * returns, and the frame's handler later reports to onAcked or onLost, which move the bounds. A
 * single probe is in flight at a time, so inFlight_ alone tells which size a report is about. The
 * generation ties reports to the search that sent the probe.
 */
#include "quic/mtu_discoverer.h"

#include <algorithm>

#include "quic/internal/utils/check.h"
#include "quic/internal/wire/frames.h"
#include "quic/qlog/event.h"

namespace quic {

using protocol::ByteCount;

// The ceiling enters lost_ as if it had failed, so it bounds the search without being probed
// itself.
mtuFinder::mtuFinder(const utils::RTTStats* rttStats, ByteCount start, ByteCount max, qlogwriter::Recorder* qlogger)
    : rttStats_(rttStats), min_(start), lost_{max, empty, empty}, qlogger_(qlogger) {}

ByteCount mtuFinder::max() const {
  for (size_t i = 1; i < lost_.size(); i++) {
    if (lost_[i] == empty) return lost_[i - 1];
  }
  return lost_.back();
}

bool mtuFinder::ShouldSendProbe(monotime::Time now) const {
  // lastProbeTime_ is zero until Start or Reset. With a smoothed RTT of 10 ms the next probe is
  // due 50 ms after the last.
  if (lastProbeTime_.IsZero() || inFlight_ != empty || done()) return false;
  return !now.Before(lastProbeTime_ + mtuProbeDelay * rttStats_->SmoothedRTT());
}

mtuProbe mtuFinder::GetPing(monotime::Time now) {
  // After a loss, aim below the smallest failed size; else below the largest
  // one still remembered.
  const ByteCount size = lastProbeWasLost_ ? (min_ + lost_[0]) / 2 : (min_ + max()) / 2;
  lastProbeTime_ = now;
  inFlight_ = size;
  std::unique_ptr<mtuFinderAckHandler>& h = handlers_[generation_];
  if (h == nullptr) h = std::make_unique<mtuFinderAckHandler>(this, generation_);
  return mtuProbe{ackhandler::Frame{std::make_shared<wire::PingFrame>(), h.get()}, size};
}

void mtuFinder::Reset(monotime::Time now, ByteCount start, ByteCount max) {
  // Makes outstanding reports stale, so inFlight_ has to be cleared here: no report will do it.
  // The counter wraps from 255 to 0, which stays within the 256 slots of handlers_.
  generation_++;
  lastProbeTime_ = now;
  lastProbeWasLost_ = false;
  inFlight_ = empty;
  min_ = start;
  lost_ = {max, empty, empty};
}

void mtuFinder::onAcked(uint8_t generation) {
  // Must precede the check below, since a late report of an earlier search may arrive with nothing
  // in flight.
  if (generation != generation_) return;
  PLEXORA_CHECK(inFlight_ != empty, "OnAcked callback called although there's no MTU probe packet in flight");
  const ByteCount size = inFlight_;
  min_ = size;
  inFlight_ = empty;
  lastProbeWasLost_ = false;
  // Sizes up to the one that just worked are no longer failed ones.
  const auto firstLarger =
      std::find_if(lost_.begin(), lost_.end(), [size](ByteCount l) { return l != empty && l > size; });
  // With [1366, 1387, 1398] and 1376 acknowledged, the larger sizes move to the front and the
  // freed slot is emptied: [1387, 1398, empty].
  if (firstLarger != lost_.end() && firstLarger != lost_.begin()) {
    const auto end = std::move(firstLarger, lost_.end(), lost_.begin());
    std::fill(end, lost_.end(), empty);
  }
  if (qlogger_ != nullptr) {
    auto ev = std::make_unique<qlog::MTUUpdated>();
    ev->Value = size;
    // Computed after min_ and lost_ have changed, so it tells whether this very acknowledgement
    // ended the search.
    ev->Done = done();
    qlogger_->RecordEvent(std::move(ev));
  }
}

void mtuFinder::onLost(uint8_t generation) {
  if (generation != generation_) return;
  PLEXORA_CHECK(inFlight_ != empty, "OnLost callback called although there's no MTU probe packet in flight");
  const ByteCount size = inFlight_;
  lastProbeWasLost_ = true;
  inFlight_ = empty;
  // Keep the smallest failed sizes: the largest falls out.
  const auto firstLarger =
      std::find_if(lost_.begin(), lost_.end(), [size](ByteCount l) { return l != empty && l > size; });
  if (firstLarger != lost_.end()) {
    // Losing 1398 with [1366, 1387, 1452] gives [1366, 1387, 1398]. The move runs backward because
    // source and target overlap.
    std::move_backward(firstLarger, lost_.end() - 1, lost_.end());
    *firstLarger = size;
  }
}

void mtuFinderAckHandler::OnAcked(const std::shared_ptr<wire::Frame>&) { finder_->onAcked(generation_); }
void mtuFinderAckHandler::OnLost(const std::shared_ptr<wire::Frame>&) { finder_->onLost(generation_); }

// These calls pass straight to the finder without comparing generations, so even a handler of an
// earlier search acts on the current one.
ByteCount mtuFinderAckHandler::CurrentSize() const { return finder_->CurrentSize(); }
mtuProbe mtuFinderAckHandler::GetPing(monotime::Time now) { return finder_->GetPing(now); }
void mtuFinderAckHandler::Reset(monotime::Time now, ByteCount start, ByteCount max) {
  finder_->Reset(now, start, max);
}
bool mtuFinderAckHandler::ShouldSendProbe(monotime::Time now) const { return finder_->ShouldSendProbe(now); }
void mtuFinderAckHandler::Start(monotime::Time now) { finder_->Start(now); }

std::unique_ptr<mtuDiscoverer> newMTUDiscoverer(const utils::RTTStats* rttStats, ByteCount start, ByteCount max,
                                                qlogwriter::Recorder* qlogger) {
  return std::make_unique<mtuFinder>(rttStats, start, max, qlogger);
}

}  // namespace quic
