#include "quic/internal/ackhandler/packet.h"

#include <mutex>

namespace quic::ackhandler {

namespace {

// Records keep their frame-list capacity, so a warm pool serves packets
// without allocating.
class packetPool {
 public:
  packet* get() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        packet* p = free_.back();
        free_.pop_back();
        return p;
      }
    }
    return new packet();
  }
  void put(packet* p) {
    std::lock_guard lock(mu_);
    free_.push_back(p);
  }

 private:
  std::mutex mu_;
  std::vector<packet*> free_;
};

packetPool& pool() {
  // Leaked on purpose: records may be returned during static destruction.
  static packetPool* p = new packetPool();
  return *p;
}

void reset(packet& p) {
  p.SendTime = Time();
  p.StreamFrames.clear();
  p.Frames.clear();
  p.LargestAcked = 0;
  p.Length = 0;
  p.EncryptionLevel = protocol::EncryptionLevel{};
  p.PathID = protocol::InvalidPathID;
  p.IsPathMTUProbePacket = false;
  p.includedInBytesInFlight = false;
  p.isPathProbePacket = false;
  p.sentNotified = false;
}

}  // namespace

PacketRef getPacket() {
  packet* p = pool().get();
  reset(*p);
  return PacketRef(p);
}

void putPacket(packet* p) {
  if (p == nullptr) return;
  // Drop the frame references now rather than when the record is reused.
  p->StreamFrames.clear();
  p->Frames.clear();
  p->PathID = protocol::InvalidPathID;
  p->sentNotified = false;
  pool().put(p);
}

}  // namespace quic::ackhandler
