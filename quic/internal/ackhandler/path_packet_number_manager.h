// The 0-RTT and 1-RTT packet numbers of a connection, for all its paths.
//
// Every path shares one 1-RTT key and IV, and the AEAD nonce is the IV XOR
// the packet number (RFC 9001, section 5.3), so a number must never be used
// twice on a connection, whichever path carries the packet. There is
// therefore ONE skipping generator for 0-RTT and 1-RTT, shared by every path
// (the default path included); 0-RTT and 1-RTT share it too. The per-path
// entries only remember the highest number taken and acknowledged on each
// path. Other levels get a sequential generator per path and level.
//
// Safe for concurrent use: every operation holds the lock throughout.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "quic/internal/ackhandler/packet_number_generator.h"
#include "quic/internal/protocol/protocol.h"

namespace quic::ackhandler {

using protocol::EncryptionLevel;
using protocol::PacketNumberLen;
using protocol::PathID;

class PathPacketNumberManager {
 public:
  PathPacketNumberManager();

  // The next number and its length against pathID's highest acknowledged
  // number at that level.
  std::pair<PacketNumber, PacketNumberLen> PeekPacketNumber(PathID pathID, EncryptionLevel level);
  poppedPacketNumber PopPacketNumberWithSkip(PathID pathID, EncryptionLevel level);
  PacketNumber PopPacketNumber(PathID pathID, EncryptionLevel level) {
    return PopPacketNumberWithSkip(pathID, level).pn;
  }
  // Raises (never lowers) the highest acknowledged number of the entry.
  void SetHighestAcked(PathID pathID, EncryptionLevel level, PacketNumber pn);
  // For tests: the entry's highest numbers taken and acknowledged.
  std::pair<PacketNumber, PacketNumber> Highest(PathID pathID, EncryptionLevel level);

 private:
  struct perPathPacketNumberGen {
    bool exists = false;
    PacketNumber highestAcked = protocol::InvalidPacketNumber;
    PacketNumber highestSent = protocol::InvalidPacketNumber;
    packetNumberGenerator* pns = nullptr;
    std::unique_ptr<packetNumberGenerator> owned;  // Initial and Handshake
  };
  using levelEntries = std::array<perPathPacketNumberGen, 4>;

  perPathPacketNumberGen& getOrCreateGenerator(PathID pathID, EncryptionLevel level);

  std::mutex mu_;
  skippingPacketNumberGenerator appData_;
  levelEntries defaultGenerator_;
  std::unordered_map<PathID, levelEntries> pathGenerators_;
};

}  // namespace quic::ackhandler
