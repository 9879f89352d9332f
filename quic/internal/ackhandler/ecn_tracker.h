// ECN validation of a connection (RFC 9000, section 13.4.2).
//
// The first 1-RTT packets go out marked ECT(0) as a test; the ECN counts
// that come back in ACK frames decide whether marking continues (capable) or
// stops for good (failed). Once capable, a rising CE count is a congestion
// signal. One tracker per connection, used on its loop thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "quic/internal/ackhandler/packet.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/log.h"
#include "quic/qlogwriter/qlogwriter.h"

namespace quic::ackhandler {

using protocol::ECN;
using protocol::PacketNumber;

enum class ecnState : uint8_t { Initial = 0, Testing = 1, Unknown = 2, Capable = 3, Failed = 4 };
inline constexpr ecnState ecnStateInitial = ecnState::Initial;
inline constexpr ecnState ecnStateTesting = ecnState::Testing;
inline constexpr ecnState ecnStateUnknown = ecnState::Unknown;
inline constexpr ecnState ecnStateCapable = ecnState::Capable;
inline constexpr ecnState ecnStateFailed = ecnState::Failed;
const char* ToString(ecnState s);

inline constexpr int numECNTestingPackets = 10;

class ecnHandler {
 public:
  virtual ~ecnHandler() = default;
  // packets: the newly acknowledged 1-RTT packets, ascending; the counts are
  // the ACK frame's. Returns whether the ACK signals congestion.
  virtual bool HandleNewlyAcked(std::span<const packetWithPacketNumber> packets, int64_t ect0, int64_t ect1,
                                int64_t ecnce) = 0;
  virtual void LostPacket(PacketNumber pn) = 0;
  // The marking of the next 1-RTT packet.
  virtual ECN Mode() = 0;
  virtual void SentPacket(PacketNumber pn, ECN ecn) = 0;
};

class ecnTracker final : public ecnHandler {
 public:
  ecnTracker(std::shared_ptr<utils::Logger> logger, qlogwriter::Recorder* qlogger);

  bool HandleNewlyAcked(std::span<const packetWithPacketNumber> packets, int64_t ect0, int64_t ect1,
                        int64_t ecnce) override;
  void LostPacket(PacketNumber pn) override;
  ECN Mode() override;
  void SentPacket(PacketNumber pn, ECN ecn) override;

  ecnState State() const { return state_; }

 private:
  bool isTestingPacket(PacketNumber pn) const;
  // The marking that packet pn was sent with, as far as counting goes.
  ECN ecnMarking(PacketNumber pn) const;
  // Fails ECN when every ECT-marked packet came back CE-marked or was lost.
  bool failIfMangled();
  void setState(ecnState s, const char* trigger);

  ecnState state_ = ecnStateInitial;
  uint8_t numSentTesting_ = 0;
  uint8_t numLostTesting_ = 0;
  PacketNumber firstTestingPacket_ = protocol::InvalidPacketNumber;
  PacketNumber lastTestingPacket_ = protocol::InvalidPacketNumber;
  PacketNumber firstCapablePacket_ = protocol::InvalidPacketNumber;
  int64_t numSentECT0_ = 0;
  int64_t numSentECT1_ = 0;
  int64_t numAckedECT0_ = 0;
  int64_t numAckedECT1_ = 0;
  int64_t numAckedECNCE_ = 0;
  qlogwriter::Recorder* qlogger_;
  std::shared_ptr<utils::Logger> logger_;
};

std::unique_ptr<ecnTracker> newECNTracker(std::shared_ptr<utils::Logger> logger, qlogwriter::Recorder* qlogger);

}  // namespace quic::ackhandler
