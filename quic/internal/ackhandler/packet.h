// The record of one sent packet, and the process-wide pool of records.
//
// Records are taken with getPacket() and come back to the pool when their
// PacketRef goes; the pool is safe for use from several connections' loops.
// A record itself belongs to one connection's loop thread.
#pragma once

#include <memory>
#include <vector>

#include "quic/internal/ackhandler/frame.h"
#include "quic/internal/monotime/monotime.h"
#include "quic/internal/protocol/protocol.h"

namespace quic::ackhandler {

using monotime::Time;
using protocol::ByteCount;
using protocol::PacketNumber;

struct packet {
  Time SendTime;  // zero in a path-probe placeholder
  std::vector<StreamFrame> StreamFrames;
  std::vector<Frame> Frames;  // never an ACK frame
  PacketNumber LargestAcked = 0;  // of the ACK frame it carried; -1 for none
  ByteCount Length = 0;
  protocol::EncryptionLevel EncryptionLevel{};
  protocol::PathID PathID = protocol::InvalidPathID;
  bool IsPathMTUProbePacket = false;
  bool includedInBytesInFlight = false;
  bool isPathProbePacket = false;
  bool sentNotified = false;

  bool ackEliciting() const { return !StreamFrames.empty() || !Frames.empty(); }
  // Counted as outstanding: probes of either kind are not.
  bool outstanding() const { return ackEliciting() && !IsPathMTUProbePacket && !isPathProbePacket; }
};

// Returns a record to the pool (frame lists emptied, capacity kept).
void putPacket(packet* p);
struct packetReturner {
  void operator()(packet* p) const { putPacket(p); }
};
using PacketRef = std::unique_ptr<packet, packetReturner>;

// A record with both frame lists empty, LargestAcked 0, Length 0, level 0,
// the default path, no send time and every flag false.
PacketRef getPacket();

struct packetWithPacketNumber {
  protocol::PacketNumber PacketNumber = 0;
  packet* Packet = nullptr;
};

}  // namespace quic::ackhandler
