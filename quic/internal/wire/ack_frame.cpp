/*
 * Writes, measures, parses and queries ACK frames. Ranges are held in descending order, and on the
 * wire each range after the first is given as a gap and a length relative to the one before it.
 * Append, Length and numEncodableAckRanges share the same small helpers, so the size computed for
 * a frame matches the bytes written; a change to the layout must reach all three and
 * parseAckFrame.
 */
#include <algorithm>
#include <limits>

#include "quic/internal/utils/byte_reader.h"
#include "quic/internal/utils/check.h"
#include "quic/internal/wire/frames.h"
#include "quic/quicvarint/varint.h"

namespace quic::wire {

using protocol::ByteCount;
using protocol::PacketNumber;
using quicvarint::Len;

namespace {

// The delay field: the delay in microseconds divided by 2^AckDelayExponent,
// i.e. nanoseconds / 8000.
uint64_t encodeAckDelay(monotime::Duration d) {
  const int64_t ns = d.count();
  if (ns <= 0) return 0;
  // Rounds down: 7999 ns gives 0, and 8 ms gives 1000.
  return static_cast<uint64_t>(ns) / (uint64_t{1000} << protocol::AckDelayExponent);
}

bool hasECN(const AckFrame& f) { return f.ECT0 != 0 || f.ECT1 != 0 || f.ECNCE != 0; }

// Ranges past the limit are left out; being last in the list, they hold the lowest packet numbers.
size_t writtenRanges(const AckFrame& f) {
  return std::min(f.AckRanges.size(), f.MaxWrittenRanges);
}

// The gap is the number of missing packets minus one. Between {20, 25} and {10, 15} the packets 16
// to 19 are missing, and 20 - 15 - 2 = 3. Ranges that touch or overlap would make the difference
// negative and the cast huge.
uint64_t gapBefore(const AckFrame& f, size_t i) {
  return static_cast<uint64_t>(f.AckRanges[i - 1].Smallest - f.AckRanges[i].Largest - 2);
}
uint64_t rangeLen(const AckRange& r) { return static_cast<uint64_t>(r.Largest - r.Smallest); }

}  // namespace

utils::Error AckFrame::Append(utils::ByteWriter& b, protocol::Version) const {
  PLEXORA_CHECK(!AckRanges.empty(), "AckFrame: no ACK ranges");
  const bool ecn = hasECN(*this);
  b.WriteUint8(ecn ? FrameTypeAckECN : FrameTypeAck);
  quicvarint::Append(b, static_cast<uint64_t>(LargestAcked()));
  quicvarint::Append(b, encodeAckDelay(DelayTime));
  const size_t n = writtenRanges(*this);
  // The first range is not counted, so a single range writes 0.
  quicvarint::Append(b, static_cast<uint64_t>(n - 1));
  quicvarint::Append(b, rangeLen(AckRanges[0]));
  for (size_t i = 1; i < n; ++i) {
    quicvarint::Append(b, gapBefore(*this, i));
    quicvarint::Append(b, rangeLen(AckRanges[i]));
  }
  // The counts follow only under the ECN frame type, since that type is what tells the parser to
  // read them.
  if (ecn) {
    quicvarint::Append(b, ECT0);
    quicvarint::Append(b, ECT1);
    quicvarint::Append(b, ECNCE);
  }
  return {};
}

// Adds up the fields in the order Append writes them, with 1 for the type byte.
ByteCount AckFrame::Length(protocol::Version) const {
  PLEXORA_CHECK(!AckRanges.empty(), "AckFrame: no ACK ranges");
  const size_t n = writtenRanges(*this);
  size_t l = 1 + Len(static_cast<uint64_t>(LargestAcked())) + Len(encodeAckDelay(DelayTime)) +
             Len(static_cast<uint64_t>(n - 1)) + Len(rangeLen(AckRanges[0]));
  for (size_t i = 1; i < n; ++i) l += Len(gapBefore(*this, i)) + Len(rangeLen(AckRanges[i]));
  if (hasECN(*this)) l += Len(ECT0) + Len(ECT1) + Len(ECNCE);
  return static_cast<ByteCount>(l);
}

size_t AckFrame::numEncodableAckRanges(ByteCount maxSize) const {
  const size_t count = writtenRanges(*this);
  if (count == 0) return 0;
  // Constant-time bound first: every field at its largest size.
  const ByteCount countLen = static_cast<ByteCount>(Len(static_cast<uint64_t>(count - 1)));
  // 25 is the type byte plus three 8-byte varints: largest, delay and first range length. Three
  // ECN counts add 24, which makes 49. Each further range takes at most 16, for its gap and its
  // length.
  const ByteCount fixedBound = (hasECN(*this) ? 49 : 25) + countLen;
  if (maxSize >= static_cast<ByteCount>(count - 1) * 16 + fixedBound) return count;
  ByteCount total = 1 + countLen +
                    static_cast<ByteCount>(Len(static_cast<uint64_t>(LargestAcked())) +
                                           Len(encodeAckDelay(DelayTime)) + Len(rangeLen(AckRanges[0])));
  if (hasECN(*this)) total += static_cast<ByteCount>(Len(ECT0) + Len(ECT1) + Len(ECNCE));
  for (size_t j = 1; j < count; ++j) {
    total += static_cast<ByteCount>(Len(gapBefore(*this, j)) + Len(rangeLen(AckRanges[j])));
    // Range j no longer fits, so j ranges do. The first range is not checked against maxSize,
    // hence the result is at least 1 for a frame with ranges to write. With one-byte fields, three
    // ranges cost 5, 7 and 9 bytes, so a maxSize of 7 gives 2.
    if (total > maxSize) return j;
  }
  return count;
}

void AckFrame::Truncate(size_t n) {
  // Cuts from the end, which keeps the ranges with the highest packet numbers.
  if (n < AckRanges.size()) AckRanges.resize(n);
}

bool AckFrame::AcksPacket(PacketNumber p) const {
  if (AckRanges.empty() || p < LowestAcked() || p > LargestAcked()) return false;
  // The first range (descending order) whose Smallest is at most p.
  size_t lo = 0, hi = AckRanges.size();
  // For p = 12 in {20, 25}, {10, 15}, {1, 5} the search ends at index 1, and 12 <= 15 confirms it.
  // For p = 17 it ends there too, but 17 > 15 shows that p lies in a gap.
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (p < AckRanges[mid].Smallest) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < AckRanges.size() && p <= AckRanges[lo].Largest;
}

// clear() keeps the vector's capacity for the next use. MaxWrittenRanges is left as it was.
void AckFrame::Reset() {
  DelayTime = monotime::Duration{0};
  ECT0 = ECT1 = ECNCE = 0;
  AckRanges.clear();
}

namespace {

const utils::Error& errInvalidRanges() {
  static const utils::Error e = utils::NewError("AckFrame: ACK frame contains invalid ACK ranges");
  return e;
}

// (d << exponent) microseconds. Saturates at the largest duration instead of
// wrapping: a peer's huge delay must not turn into a small or negative one.
monotime::Duration decodeAckDelay(uint64_t d, uint8_t exponent) {
  // Shifting a 64-bit value by 64 or more is undefined, so such exponents give no delay.
  if (exponent >= 64 || d == 0) return monotime::Duration{0};
  constexpr uint64_t maxUs = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 1000;
  // Comparing before the shift means that neither the shift nor the multiplication can overflow. A
  // d of 125 with exponent 3 passes and becomes 1000 us.
  if (d > (maxUs >> exponent)) return monotime::Duration::max();
  return monotime::Duration(static_cast<int64_t>((d << exponent) * 1000));
}

bool validRanges(const std::vector<AckRange>& ranges) {
  if (ranges.empty()) return false;
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (ranges[i].Smallest > ranges[i].Largest) return false;
    if (i == 0) continue;
    if (ranges[i].Smallest >= ranges[i - 1].Smallest) return false;
    // At least one packet must be missing between neighbours: after a range starting at 8, the
    // next may end at 6 but not at 7.
    if (ranges[i].Largest + 1 >= ranges[i - 1].Smallest) return false;
  }
  return true;
}

}  // namespace

// Expects b to start after the type byte, and returns the number of bytes read from b. Ranges are
// appended, so the frame must come in without any, as Reset leaves it. On failure the frame may be
// partly filled.
utils::Result<size_t> parseAckFrame(AckFrame& frame, std::span<const uint8_t> b, FrameType typ,
                                    uint8_t ackDelayExponent, protocol::Version) {
  utils::ByteReader r(b);
  uint64_t la = 0, delay = 0, count = 0, first = 0;
  if (!quicvarint::Read(r, la) || !quicvarint::Read(r, delay)) return utils::Failure(utils::ErrEOF());
  frame.DelayTime = decodeAckDelay(delay, ackDelayExponent);
  if (!quicvarint::Read(r, count) || !quicvarint::Read(r, first)) return utils::Failure(utils::ErrEOF());
  if (first > la) return utils::Failure(utils::NewError("invalid first ACK range"));
  uint64_t smallest = la - first;
  frame.AckRanges.push_back({static_cast<PacketNumber>(smallest), static_cast<PacketNumber>(la)});
  // Every further range takes at least 2 bytes, so `count` cannot make this
  // loop run longer than the input allows.
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t gap = 0, len = 0;
    if (!quicvarint::Read(r, gap)) return utils::Failure(utils::ErrEOF());
    // Tested before the subtraction because the values are unsigned and would wrap. A varint is
    // below 2^62, so gap + 2 cannot overflow.
    if (smallest < gap + 2) return utils::Failure(errInvalidRanges());
    const uint64_t largest = smallest - gap - 2;
    if (!quicvarint::Read(r, len)) return utils::Failure(utils::ErrEOF());
    if (len > largest) return utils::Failure(errInvalidRanges());
    smallest = largest - len;
    frame.AckRanges.push_back({static_cast<PacketNumber>(smallest), static_cast<PacketNumber>(largest)});
  }
  if (!validRanges(frame.AckRanges)) return utils::Failure(errInvalidRanges());
  // For a plain ACK the three counts keep the values the frame came in with.
  if (typ == FrameTypeAckECN) {
    if (!quicvarint::Read(r, frame.ECT0) || !quicvarint::Read(r, frame.ECT1) || !quicvarint::Read(r, frame.ECNCE)) {
      return utils::Failure(utils::ErrEOF());
    }
  }
  return r.Pos();
}

}  // namespace quic::wire
