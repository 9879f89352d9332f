// What the sent-packet handler reports about single packets (for the
// multipath glue and the reinjection manager), and the small views through
// which the connection finds the handler's multipath operations.
#pragma once

#include <span>

#include "quic/internal/ackhandler/packet.h"
#include "quic/internal/utils/rtt_stats.h"

namespace quic::ackhandler {

// Built from a packet record at the moment of the event. The frame lists
// borrow the record's: they are valid during the call only.
struct PacketEvent {
  protocol::PacketNumber PacketNumber = 0;
  ByteCount Length = 0;
  protocol::EncryptionLevel EncryptionLevel{};
  protocol::PathID PathID = protocol::InvalidPathID;
  bool IsAckEliciting = false;
  bool IsPathProbePacket = false;
  bool IsPathMTUProbePacket = false;
  Time SendTime;
  // The send time for a sent event, the ACK's receive time for an
  // acknowledged one, the current time for a lost one.
  Time EventTime;
  std::span<const Frame> Frames;
  std::span<const StreamFrame> StreamFrames;
};

// Called on the connection's loop thread, from inside the handler: an
// observer must not call back into the sent-packet handler.
class PacketObserver {
 public:
  virtual ~PacketObserver() = default;
  virtual void OnPacketAcked(const PacketEvent& ev) = 0;
  virtual void OnPacketLost(const PacketEvent& ev) = 0;
  virtual void OnPacketSent(const PacketEvent& ev) = 0;
};

class packetObserverSetter {
 public:
  virtual ~packetObserverSetter() = default;
  // Installs or replaces the observer (not owned; null removes it).
  virtual void SetPacketObserver(PacketObserver* observer) = 0;
};

class packetPathSetter {
 public:
  virtual ~packetPathSetter() = default;
  // Moves a sent packet to the path that finally carried it and reports it
  // sent to the observer, once.
  virtual void SetPacketPathID(protocol::EncryptionLevel level, protocol::PacketNumber pn,
                               protocol::PathID pathID) = 0;
};

class pathRTTProvider {
 public:
  virtual ~pathRTTProvider() = default;
  // The path's estimate, valid as long as the handler; other threads may
  // read it.
  virtual const utils::RTTStats* GetPathRTTStats(protocol::PathID pathID) = 0;
};

class bytesInFlightProvider {
 public:
  virtual ~bytesInFlightProvider() = default;
  virtual ByteCount BytesInFlight() const = 0;
};

}  // namespace quic::ackhandler
