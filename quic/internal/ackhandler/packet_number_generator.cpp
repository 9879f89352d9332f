#include "quic/internal/ackhandler/packet_number_generator.h"

#include <algorithm>

namespace quic::ackhandler {

skippingPacketNumberGenerator::skippingPacketNumberGenerator(PacketNumber initial, PacketNumber initialPeriod,
                                                             PacketNumber maxPeriod)
    : period_(initialPeriod), maxPeriod_(maxPeriod), next_(initial) {
  generateNewSkip();
}

poppedPacketNumber skippingPacketNumberGenerator::Pop() {
  if (next_ == nextToSkip_) {
    const PacketNumber pn = next_ + 1;
    next_ += 2;
    generateNewSkip();
    return {true, pn};
  }
  return {false, next_++};
}

void skippingPacketNumberGenerator::generateNewSkip() {
  // The next three numbers are never skipped, so at least four numbers are
  // handed out between two skips.
  nextToSkip_ = next_ + 3 + rng_.Int31n(static_cast<int32_t>(2 * period_));
  period_ = std::min(2 * period_, maxPeriod_);
}

}  // namespace quic::ackhandler
