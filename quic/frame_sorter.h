// Reassembly of a byte stream from pieces that arrive out of order, overlap
// or repeat (STREAM and CRYPTO data).
//
// The sorter keeps the pieces received and not yet read, keyed by their
// start offset, and the sorted list of the gaps still missing; it hands the
// data out strictly in order. Pieces are kept by reference to the received
// frame's buffer; a piece's done-callback releases that buffer once the
// sorter (or whoever popped the piece) no longer needs it.
//
// Not thread-safe and never blocking: a receiving stream calls it under its
// own mutex, a crypto stream from the connection's event loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/error.h"
#include "quic/internal/utils/list.h"

namespace quic {

using protocol::ByteCount;

// Releases a received piece's bytes; may be empty.
using frameDoneCallback = std::function<void()>;

// A half-open range [Start, End) of stream offsets.
struct byteInterval {
  ByteCount Start = 0;
  ByteCount End = 0;
};

// The process-wide pool of gap-list elements, shared by every sorter.
const std::shared_ptr<utils::ListElementPool<byteInterval>>& byteIntervalElementPool();

// One received piece: its bytes and what releases them. After a small
// remnant was copied, the entry owns its bytes and has no callback.
struct frameSorterEntry {
  frameSorterEntry() = default;
  frameSorterEntry(std::span<const uint8_t> data, frameDoneCallback doneCb) : Data(data), DoneCb(std::move(doneCb)) {}
  frameSorterEntry(frameSorterEntry&&) noexcept = default;
  frameSorterEntry& operator=(frameSorterEntry&&) noexcept = default;
  frameSorterEntry(const frameSorterEntry&) = delete;
  frameSorterEntry& operator=(const frameSorterEntry&) = delete;

  // Runs the callback, at most once.
  void Done() {
    if (DoneCb) std::exchange(DoneCb, nullptr)();
  }
  // Replaces the view by an owned copy of it (the callback is not run).
  void OwnCopy();

  std::span<const uint8_t> Data;
  frameDoneCallback DoneCb;

 private:
  std::vector<uint8_t> copy_;  // backs Data after OwnCopy; its buffer survives moves
};

class frameSorter {
 public:
  frameSorter();
  frameSorter(const frameSorter&) = delete;
  frameSorter& operator=(const frameSorter&) = delete;
  // Runs the callbacks of the pieces still queued.
  ~frameSorter();

  // Inserts a piece. A piece that brings no new byte is accepted: its
  // callback runs at once. Fails with "too many gaps in received data" when
  // the piece would leave more than MaxStreamFrameSorterGaps gaps; the
  // piece's callback has then run as well. Offsets are below 2^62 (the
  // frame parser guarantees it).
  [[nodiscard]] utils::Error Push(std::span<const uint8_t> data, ByteCount offset, frameDoneCallback doneCb);

  struct Popped {
    ByteCount Offset = 0;
    // Empty when no piece starts at the read position. The caller runs
    // Piece.Done() once it has consumed the bytes.
    frameSorterEntry Piece;
  };
  // Takes the piece at the read position, if any, and moves past it.
  Popped Pop();

  bool HasMoreData() const { return queue_.size() != 0; }

  // For tests and invariant checks.
  ByteCount ReadPos() const { return readPos_; }
  size_t NumGaps() const { return gaps_.Len(); }
  template <class F>
  void ForEachGap(F&& f) const {
    for (auto* g = gaps_.Front(); g != nullptr; g = g->Next()) f(g->Value);
  }

 private:
  using gapElement = utils::Element<byteInterval>;

  // Open addressing with linear probing and backward-shift deletion, so
  // that steady-state pushing and popping allocates nothing.
  class offsetMap {
   public:
    offsetMap() = default;
    offsetMap(const offsetMap&) = delete;
    offsetMap& operator=(const offsetMap&) = delete;

    size_t size() const { return size_; }
    frameSorterEntry* find(ByteCount key);
    // key must not be present.
    void insert(ByteCount key, frameSorterEntry&& e);
    // Removes and returns the entry of key, which must be present.
    frameSorterEntry take(ByteCount key);
    template <class F>
    void forEach(F&& f) {
      for (slot& s : slots_)
        if (s.key != emptyKey) f(s.entry);
    }

   private:
    static constexpr ByteCount emptyKey = -1;
    struct slot {
      ByteCount key = emptyKey;
      frameSorterEntry entry;
    };
    size_t indexOf(ByteCount key) const;
    void grow();

    std::vector<slot> slots_;  // size is 0 or a power of two
    size_t size_ = 0;
    int shift_ = 64;
  };

  // The work behind Push; duplicate: the piece brings no new byte.
  struct pushResult {
    bool duplicate = false;
    utils::Error err;
  };
  pushResult push(std::span<const uint8_t> data, ByteCount offset, frameDoneCallback& doneCb);
  std::pair<gapElement*, bool> findStartGap(ByteCount offset) const;
  std::pair<gapElement*, bool> findEndGap(gapElement* startGap, ByteCount offset) const;
  void deleteConsecutive(ByteCount pos);

  offsetMap queue_;
  ByteCount readPos_ = 0;
  utils::List<byteInterval> gaps_;
};

}  // namespace quic
