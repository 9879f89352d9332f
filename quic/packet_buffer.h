// Pooled datagram buffers.
//
// Every datagram read from a socket or built for sending lives in a
// packetBuffer of fixed capacity (1452 bytes, or 20480 for batched sends)
// taken from a process-wide pool. A received datagram may carry several
// coalesced packets handled one after the other, some kept for later, so the
// buffer counts its holders.
//
// The count is a plain integer: all references to one received datagram are
// taken and dropped on the one event loop that handles it, and a buffer being
// sent has a single holder. The pools themselves are thread-safe.
//
// Two ways to hold a buffer:
//  - the raw operations (Split, Decrement, MaybeRelease, Release), for code
//    that walks coalesced packets: Decrement never frees, so the walker can
//    keep reading until it calls MaybeRelease at the end;
//  - PacketBufferRef, a move-only handle owning one reference, which drops it
//    (Decrement, then MaybeRelease) when destroyed. Prefer it wherever a
//    buffer travels, so that no drop path forgets to let go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "quic/internal/protocol/protocol.h"

namespace quic {

class packetBuffer {
 public:
  packetBuffer(const packetBuffer&) = delete;
  packetBuffer& operator=(const packetBuffer&) = delete;

  // The datagram bytes: the first Len() bytes of the storage.
  std::span<uint8_t> Data() { return {storage_.get(), len_}; }
  std::span<const uint8_t> Data() const { return {storage_.get(), len_}; }
  // The whole storage, for writers that fill it and then SetLen.
  std::span<uint8_t> Storage() { return {storage_.get(), cap_}; }
  size_t Len() const { return len_; }
  size_t Cap() const { return cap_; }
  // Sets the datagram length; above the capacity is a broken invariant.
  void SetLen(size_t n);

  // One more holder.
  void Split() { ++refCount_; }
  // One holder fewer; the buffer stays out of the pool.
  void Decrement();
  // Back to the pool if no holder is left.
  void MaybeRelease();
  // The sole holder lets go; the count must reach exactly 0.
  void Release();

  int RefCount() const { return refCount_; }

 private:
  friend class packetBufferPool;
  explicit packetBuffer(size_t cap) : storage_(new uint8_t[cap]), cap_(cap) {}
  void putBack();

  std::unique_ptr<uint8_t[]> storage_;
  size_t cap_;
  size_t len_ = 0;
  int refCount_ = 0;
};

// A buffer from the 1452-byte pool (refCount 1, length 0).
packetBuffer* getPacketBuffer();
// A buffer from the 20480-byte pool (refCount 1, length 0).
packetBuffer* getLargePacketBuffer();

// Owns one reference to a packetBuffer.
class PacketBufferRef {
 public:
  PacketBufferRef() = default;
  // Adopts a reference the caller already holds (e.g. from getPacketBuffer).
  explicit PacketBufferRef(packetBuffer* b) : b_(b) {}
  PacketBufferRef(PacketBufferRef&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  PacketBufferRef& operator=(PacketBufferRef&& o) noexcept {
    if (this != &o) {
      reset();
      b_ = std::exchange(o.b_, nullptr);
    }
    return *this;
  }
  PacketBufferRef(const PacketBufferRef&) = delete;
  PacketBufferRef& operator=(const PacketBufferRef&) = delete;
  ~PacketBufferRef() { reset(); }

  static PacketBufferRef New() { return PacketBufferRef(getPacketBuffer()); }
  static PacketBufferRef NewLarge() { return PacketBufferRef(getLargePacketBuffer()); }

  // Another reference to the same buffer (Split).
  PacketBufferRef Share() const {
    b_->Split();
    return PacketBufferRef(b_);
  }
  // Gives up ownership without dropping the reference.
  packetBuffer* Detach() { return std::exchange(b_, nullptr); }
  // Drops the reference now.
  void reset() {
    if (b_ != nullptr) {
      packetBuffer* b = std::exchange(b_, nullptr);
      b->Decrement();
      b->MaybeRelease();
    }
  }

  packetBuffer* get() const { return b_; }
  packetBuffer* operator->() const { return b_; }
  packetBuffer& operator*() const { return *b_; }
  explicit operator bool() const { return b_ != nullptr; }

 private:
  packetBuffer* b_ = nullptr;
};

// Pool statistics, for tests that check every buffer comes back.
struct PacketBufferPoolStats {
  int64_t outstanding = 0;       // 1452-byte buffers taken and not returned
  int64_t largeOutstanding = 0;  // 20480-byte buffers taken and not returned
};
PacketBufferPoolStats GetPacketBufferPoolStats();

}  // namespace quic
