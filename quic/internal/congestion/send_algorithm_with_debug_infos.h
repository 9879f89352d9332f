// The congestion controller of one path, as the sent-packet handler sees it.
//
// Implementations live on the connection's loop thread. Packet numbers are
// the connection's; byte counts are whole datagrams.
#pragma once

#include "quic/internal/monotime/monotime.h"
#include "quic/internal/protocol/protocol.h"

namespace quic::congestion {

using monotime::Time;
using protocol::ByteCount;
using protocol::PacketNumber;

class SendAlgorithmWithDebugInfos {
 public:
  virtual ~SendAlgorithmWithDebugInfos() = default;

  // Whether the window leaves room beyond bytesInFlight.
  virtual bool CanSend(ByteCount bytesInFlight) const = 0;
  virtual ByteCount GetCongestionWindow() const = 0;
  // Whether the pacer allows a full datagram at `now`.
  virtual bool HasPacingBudget(Time now) const = 0;
  virtual bool InRecovery() const = 0;
  virtual bool InSlowStart() const = 0;
  // Called for an ACK whose largest acknowledged packet was newly
  // acknowledged: hybrid slow start may end slow start here.
  virtual void MaybeExitSlowStart() = 0;
  // A packet was lost (lostBytes its size) or the peer signalled congestion
  // through ECN (lostBytes 0).
  virtual void OnCongestionEvent(PacketNumber pn, ByteCount lostBytes, ByteCount priorInFlight) = 0;
  virtual void OnPacketAcked(PacketNumber pn, ByteCount ackedBytes, ByteCount priorInFlight, Time eventTime) = 0;
  // bytesInFlight includes this packet when it is ack-eliciting.
  virtual void OnPacketSent(Time sentTime, ByteCount bytesInFlight, PacketNumber pn, ByteCount bytes,
                            bool isRetransmittable) = 0;
  virtual void OnRetransmissionTimeout(bool packetsRetransmitted) = 0;
  // The path MTU grew; a smaller size is a broken invariant.
  virtual void SetMaxDatagramSize(ByteCount size) = 0;
  // When the pacer lets the next packet go; zero means now.
  virtual Time TimeUntilSend(ByteCount bytesInFlight) const = 0;
};

}  // namespace quic::congestion
