#include "quic/frame_sorter.h"

#include <bit>

#include "quic/internal/utils/check.h"

namespace quic {

const std::shared_ptr<utils::ListElementPool<byteInterval>>& byteIntervalElementPool() {
  static const std::shared_ptr<utils::ListElementPool<byteInterval>> pool = utils::NewPool<byteInterval>();
  return pool;
}

void frameSorterEntry::OwnCopy() {
  copy_.assign(Data.begin(), Data.end());
  Data = std::span<const uint8_t>(copy_);
}

// ---- offsetMap

size_t frameSorter::offsetMap::indexOf(ByteCount key) const {
  // Fibonacci hashing spreads offsets that are multiples of a packet size.
  return static_cast<size_t>((static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> shift_);
}

frameSorterEntry* frameSorter::offsetMap::find(ByteCount key) {
  if (size_ == 0) return nullptr;
  const size_t mask = slots_.size() - 1;
  for (size_t i = indexOf(key);; i = (i + 1) & mask) {
    slot& s = slots_[i];
    if (s.key == key) return &s.entry;
    if (s.key == emptyKey) return nullptr;
  }
}

void frameSorter::offsetMap::grow() {
  std::vector<slot> old = std::move(slots_);
  const size_t capacity = old.empty() ? 8 : old.size() * 2;
  slots_ = std::vector<slot>(capacity);
  shift_ = 64 - std::countr_zero(capacity);
  size_ = 0;
  for (slot& s : old) {
    if (s.key != emptyKey) insert(s.key, std::move(s.entry));
  }
}

void frameSorter::offsetMap::insert(ByteCount key, frameSorterEntry&& e) {
  // At most half full, so probe runs stay short.
  if (2 * (size_ + 1) > slots_.size()) grow();
  const size_t mask = slots_.size() - 1;
  size_t i = indexOf(key);
  while (slots_[i].key != emptyKey) i = (i + 1) & mask;
  slots_[i].key = key;
  slots_[i].entry = std::move(e);
  ++size_;
}

frameSorterEntry frameSorter::offsetMap::take(ByteCount key) {
  const size_t mask = slots_.size() - 1;
  size_t i = indexOf(key);
  while (slots_[i].key != key) {
    PLEXORA_CHECK(slots_[i].key != emptyKey, "frame sorter: taking an offset that is not queued");
    i = (i + 1) & mask;
  }
  frameSorterEntry out = std::move(slots_[i].entry);
  // Backward-shift deletion: pull later members of the probe run into the
  // hole unless they already sit at or after their home slot.
  size_t hole = i;
  for (size_t j = (i + 1) & mask; slots_[j].key != emptyKey; j = (j + 1) & mask) {
    const size_t home = indexOf(slots_[j].key);
    // Whether home lies cyclically in (hole, j]: then the entry stays.
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    slots_[hole].key = slots_[j].key;
    slots_[hole].entry = std::move(slots_[j].entry);
    hole = j;
  }
  slots_[hole].key = emptyKey;
  slots_[hole].entry = frameSorterEntry();
  --size_;
  return out;
}

// ---- frameSorter

frameSorter::frameSorter() : gaps_(byteIntervalElementPool()) {
  gaps_.PushFront(byteInterval{0, protocol::MaxByteCount});
}

frameSorter::~frameSorter() {
  queue_.forEach([](frameSorterEntry& e) { e.Done(); });
}

utils::Error frameSorter::Push(std::span<const uint8_t> data, ByteCount offset, frameDoneCallback doneCb) {
  pushResult r = push(data, offset, doneCb);
  // A piece that is not stored no longer needs its buffer.
  if ((r.duplicate || r.err) && doneCb) doneCb();
  return r.err;
}

frameSorter::Popped frameSorter::Pop() {
  Popped out;
  out.Offset = readPos_;
  if (queue_.find(readPos_) == nullptr) return out;
  out.Piece = queue_.take(readPos_);
  readPos_ += static_cast<ByteCount>(out.Piece.Data.size());
  PLEXORA_CHECK(gaps_.Front()->Value.End > readPos_, "frame sorter BUG: read position higher than a gap");
  return out;
}

std::pair<frameSorter::gapElement*, bool> frameSorter::findStartGap(ByteCount offset) const {
  for (gapElement* gap = gaps_.Front(); gap != nullptr; gap = gap->Next()) {
    // The end is inclusive: a piece starting right at a gap's end is taken
    // as starting in that gap.
    if (offset >= gap->Value.Start && offset <= gap->Value.End) return {gap, true};
    if (offset < gap->Value.Start) return {gap, false};
  }
  utils::Fatal("no gap found");
}

std::pair<frameSorter::gapElement*, bool> frameSorter::findEndGap(gapElement* startGap, ByteCount offset) const {
  for (gapElement* gap = startGap; gap != nullptr; gap = gap->Next()) {
    if (offset >= gap->Value.Start && offset < gap->Value.End) return {gap, true};
    if (offset < gap->Value.Start) return {gap->Prev(), false};
  }
  utils::Fatal("no gap found");
}

void frameSorter::deleteConsecutive(ByteCount pos) {
  while (queue_.find(pos) != nullptr) {
    frameSorterEntry old = queue_.take(pos);
    pos += static_cast<ByteCount>(old.Data.size());
    old.Done();
  }
}

frameSorter::pushResult frameSorter::push(std::span<const uint8_t> data, ByteCount offset, frameDoneCallback& doneCb) {
  const pushResult duplicate{true, {}};
  if (data.empty()) return duplicate;

  ByteCount start = offset;
  ByteCount end = offset + static_cast<ByteCount>(data.size());
  if (end <= gaps_.Front()->Value.Start) return duplicate;

  auto [startGap, startsInGap] = findStartGap(start);
  auto [endGap, endsInGap] = findEndGap(startGap, end);
  // Data ending before the first gap was excluded above.
  PLEXORA_CHECK(endGap != nullptr, "no gap found");
  const bool startGapEqualsEndGap = startGap == endGap;

  if ((startGapEqualsEndGap && end <= startGap->Value.Start) ||
      (!startGapEqualsEndGap && startGap->Value.End >= endGap->Value.Start && end <= startGap->Value.Start)) {
    return duplicate;
  }

  gapElement* startGapNext = startGap->Next();
  const ByteCount startGapEnd = startGap->Value.End;
  const ByteCount endGapStart = endGap->Value.Start;
  const ByteCount endGapEnd = endGap->Value.End;
  bool adjustedStartGapEnd = false;
  bool wasCut = false;

  // Replace queued pieces that the new data covers completely.
  ByteCount pos = start;
  bool hasReplacedAtLeastOne = false;
  while (frameSorterEntry* old = queue_.find(pos)) {
    const auto oldLen = static_cast<ByteCount>(old->Data.size());
    if (end - pos > oldLen || (hasReplacedAtLeastOne && end - pos == oldLen)) {
      frameSorterEntry removed = queue_.take(pos);
      pos += oldLen;
      hasReplacedAtLeastOne = true;
      removed.Done();
    } else {
      if (!hasReplacedAtLeastOne) return duplicate;
      // A longer piece follows: end the new data where it begins.
      data = data.first(static_cast<size_t>(pos - start));
      end = pos;
      wasCut = true;
      break;
    }
  }

  if (!startsInGap && !hasReplacedAtLeastOne) {
    // Drop the front that is already queued before the gap.
    data = data.subspan(static_cast<size_t>(startGap->Value.Start - start));
    start = startGap->Value.Start;
    wasCut = true;
  }
  if (start <= startGap->Value.Start) {
    if (end >= startGap->Value.End) {
      gaps_.Remove(startGap);
      startGap = nullptr;
    } else {
      startGap->Value.Start = end;
    }
  } else if (!hasReplacedAtLeastOne) {
    startGap->Value.End = start;
    adjustedStartGapEnd = true;
  }

  if (!startGapEqualsEndGap) {
    // Everything received between the gaps that the new data spans is
    // replaced by it.
    deleteConsecutive(startGapEnd);
    gapElement* next = nullptr;
    for (gapElement* gap = startGapNext; gap->Value.End < endGapStart; gap = next) {
      next = gap->Next();
      deleteConsecutive(gap->Value.End);
      gaps_.Remove(gap);
    }
  }

  if (!endsInGap && start != endGapEnd && end > endGapEnd) {
    // Drop the tail that is already queued after the last gap it fills.
    data = data.first(static_cast<size_t>(endGapEnd - start));
    end = endGapEnd;
    wasCut = true;
  }
  if (end == endGapEnd) {
    if (!startGapEqualsEndGap) gaps_.Remove(endGap);
  } else if (startGapEqualsEndGap && adjustedStartGapEnd) {
    // The data split a gap in two.
    gaps_.InsertAfter(byteInterval{end, startGapEnd}, startGap);
  } else if (!startGapEqualsEndGap) {
    endGap->Value.Start = end;
  }

  frameSorterEntry entry(data, nullptr);
  if (wasCut && static_cast<ByteCount>(data.size()) < protocol::MinStreamFrameBufferSize) {
    // A small remnant should not pin a whole frame buffer.
    entry.OwnCopy();
    if (doneCb) std::exchange(doneCb, nullptr)();
  }

  if (gaps_.Len() > static_cast<size_t>(protocol::MaxStreamFrameSorterGaps)) {
    static const utils::Error tooManyGaps = utils::NewError("too many gaps in received data");
    return {false, tooManyGaps};
  }
  entry.DoneCb = std::move(doneCb);
  doneCb = nullptr;
  queue_.insert(start, std::move(entry));
  return {};
}

}  // namespace quic
