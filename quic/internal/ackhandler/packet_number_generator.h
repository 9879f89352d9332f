// Sources of packet numbers.
//
// Initial and Handshake spaces count up without gaps. 0-RTT and 1-RTT
// packets leave out one number at random intervals: a peer that
// acknowledges a number that was never sent is acknowledging packets it did
// not receive (an optimistic ACK), and the connection ends.
#pragma once

#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/rand.h"

namespace quic::ackhandler {

using protocol::PacketNumber;

struct poppedPacketNumber {
  bool skipped = false;  // the number just before pn was left out
  PacketNumber pn = 0;
};

class packetNumberGenerator {
 public:
  virtual ~packetNumberGenerator() = default;
  // The number that the next Pop returns.
  virtual PacketNumber Peek() const = 0;
  virtual poppedPacketNumber Pop() = 0;
};

class sequentialPacketNumberGenerator final : public packetNumberGenerator {
 public:
  explicit sequentialPacketNumberGenerator(PacketNumber initial) : next_(initial) {}
  PacketNumber Peek() const override { return next_; }
  poppedPacketNumber Pop() override { return {false, next_++}; }

 private:
  PacketNumber next_;
};

// Skips one number, drawn uniformly from a window that doubles after every
// skip (512, 1024, ... up to 262144 numbers), starting at 0.
class skippingPacketNumberGenerator final : public packetNumberGenerator {
 public:
  skippingPacketNumberGenerator(PacketNumber initial, PacketNumber initialPeriod, PacketNumber maxPeriod);
  PacketNumber Peek() const override { return next_ == nextToSkip_ ? next_ + 1 : next_; }
  poppedPacketNumber Pop() override;

  PacketNumber Period() const { return period_; }
  PacketNumber NextToSkip() const { return nextToSkip_; }

 private:
  void generateNewSkip();

  PacketNumber period_;
  PacketNumber maxPeriod_;
  PacketNumber next_;
  PacketNumber nextToSkip_ = 0;
  utils::Rand rng_;
};

}  // namespace quic::ackhandler
