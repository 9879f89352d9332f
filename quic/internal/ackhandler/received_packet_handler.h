// The receiving half of loss recovery of a connection: which packets have
// arrived, which are duplicates, when an ACK is due, and the ACK frames.
//
// The 0-RTT and 1-RTT packet numbers are one connection-wide sequence
// shared by every path, so there is one application-data tracker for the
// whole connection: a packet's copy arriving on a second path is a
// duplicate, and ACK frames acknowledge connection-wide numbers. The pathID
// arguments are accepted for the callers' convenience and select nothing.
// Used on the connection's loop thread only.
#pragma once

#include <memory>
#include <optional>

#include "quic/internal/ackhandler/received_packet_tracker.h"

namespace quic::ackhandler {

using protocol::EncryptionLevel;
using protocol::PathID;

// Application-data ranges kept while multipath is on.
inline constexpr size_t maxNumAckRangesMultipath = 256;

class ReceivedPacketHandler {
 public:
  explicit ReceivedPacketHandler(std::shared_ptr<utils::Logger> logger);

  // For a packet that the connection processed (IsPotentiallyDuplicate said
  // no). Error: "received packet number %d on a 0-RTT packet after
  // receiving %d on a 1-RTT packet"; a duplicate is a bug.
  [[nodiscard]] utils::Error ReceivedPacket(PacketNumber pn, ECN ecn, EncryptionLevel level, Time rcvTime,
                                            bool ackEliciting, PathID pathID);
  void DropPackets(EncryptionLevel level);
  // The ACK frame for the level (1-RTT only for application data; none for
  // 0-RTT), or null. See receivedPacketTracker::GetAckFrame for its life.
  wire::AckFrame* GetAckFrame(EncryptionLevel level, Time now, bool onlyIfQueued, PathID pathID);
  bool IsPotentiallyDuplicate(PacketNumber pn, EncryptionLevel level, PathID pathID) const;
  // The sent-packet handler's ignorePacketsBelow callback.
  void IgnorePacketsBelow(PacketNumber pn) { appDataPackets_.IgnoreBelow(pn); }
  Time GetAlarmTimeout() const { return appDataPackets_.GetAlarmTimeout(); }
  // Multipath is on: keep up to 256 application-data ranges, and keep
  // numbers that have not arrived acceptable until the range limit drops
  // them (see appDataReceivedPacketTracker::EnableMultipath).
  void EnableMultipath() { appDataPackets_.EnableMultipath(maxNumAckRangesMultipath); }

 private:
  std::optional<receivedPacketTracker> initialPackets_;
  std::optional<receivedPacketTracker> handshakePackets_;
  appDataReceivedPacketTracker appDataPackets_;
  PacketNumber lowest1RTTPacket_ = protocol::InvalidPacketNumber;
  std::shared_ptr<utils::Logger> logger_;
};

}  // namespace quic::ackhandler
