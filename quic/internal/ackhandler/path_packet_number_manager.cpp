/*
 * Hands out packet numbers per path and level, and remembers for each pair the highest number
 * taken and acknowledged. Every public operation locks, finds or creates its entry through
 * getOrCreateGenerator, and works on that entry. 1-RTT entries point at the one shared generator,
 * while the others own theirs.
 */
#include "quic/internal/ackhandler/path_packet_number_manager.h"

#include "quic/internal/protocol/packet_number.h"
#include "quic/internal/utils/check.h"

namespace quic::ackhandler {

PathPacketNumberManager::PathPacketNumberManager()
    : appData_(0, protocol::SkipPacketInitialPeriod, protocol::SkipPacketMaxPeriod) {}

// The caller must hold mu_, as this may insert into the map. The returned reference outlives later
// insertions, since unordered_map does not move its elements when it rehashes.
PathPacketNumberManager::perPathPacketNumberGen& PathPacketNumberManager::getOrCreateGenerator(
    PathID pathID, EncryptionLevel level) {
  if (level == protocol::Encryption0RTT) level = protocol::Encryption1RTT;
  // Levels count from 1 and array slots from 0, so a zero level gives -1 and fails the check.
  const int idx = static_cast<int>(level) - 1;
  PLEXORA_CHECK(idx >= 0 && idx < 4, "invalid packet number space");
  levelEntries& entries = pathID == protocol::InvalidPathID ? defaultGenerator_ : pathGenerators_[pathID];
  perPathPacketNumberGen& e = entries[static_cast<size_t>(idx)];
  if (!e.exists) {
    e.exists = true;
    if (level == protocol::Encryption1RTT) {
      e.pns = &appData_;
    } else {
      e.owned = std::make_unique<sequentialPacketNumberGenerator>(0);
      e.pns = e.owned.get();
    }
  }
  return e;
}

// Reserves nothing: another thread may take the number before this caller pops.
std::pair<PacketNumber, PacketNumberLen> PathPacketNumberManager::PeekPacketNumber(PathID pathID,
                                                                                     EncryptionLevel level) {
  std::lock_guard lock(mu_);
  perPathPacketNumberGen& e = getOrCreateGenerator(pathID, level);
  const PacketNumber pn = e.pns->Peek();
  return {pn, protocol::PacketNumberLengthForHeader(pn, e.highestAcked)};
}

poppedPacketNumber PathPacketNumberManager::PopPacketNumberWithSkip(PathID pathID, EncryptionLevel level) {
  std::lock_guard lock(mu_);
  perPathPacketNumberGen& e = getOrCreateGenerator(pathID, level);
  const poppedPacketNumber r = e.pns->Pop();
  // Needs no comparison with the old value, because a generator's numbers only rise.
  e.highestSent = r.pn;
  return r;
}

void PathPacketNumberManager::SetHighestAcked(PathID pathID, EncryptionLevel level, PacketNumber pn) {
  std::lock_guard lock(mu_);
  perPathPacketNumberGen& e = getOrCreateGenerator(pathID, level);
  if (pn > e.highestAcked) e.highestAcked = pn;
}

std::pair<PacketNumber, PacketNumber> PathPacketNumberManager::Highest(PathID pathID, EncryptionLevel level) {
  std::lock_guard lock(mu_);
  perPathPacketNumberGen& e = getOrCreateGenerator(pathID, level);
  return {e.highestSent, e.highestAcked};
}

}  // namespace quic::ackhandler
