// Drives a frame sorter with pieces at arbitrary offsets and lengths, reads
// and FINs. Every byte read must be the byte written at its offset, reads
// stay contiguous, the gap list stays sorted, disjoint and open-ended, and
// every piece's callback runs exactly once.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

#include "fuzz/require.h"
#include "quic/frame_sorter.h"

using namespace quic;

namespace {

constexpr ByteCount kSmallSpace = 1 << 16;

uint8_t ByteAt(ByteCount off) {
  const auto u = static_cast<uint64_t>(off);
  return static_cast<uint8_t>((u * 131 + (u >> 9)) & 0xff);
}

// Stops with the failing line, so that a crash names the broken property.
struct Piece {
  std::vector<uint8_t> bytes;
  int done = 0;
};

void CheckGaps(const frameSorter& s) {
  ByteCount prevEnd = -1;
  size_t n = 0;
  ByteCount lastEnd = 0;
  s.ForEachGap([&](const byteInterval& g) {
    Require(g.Start < g.End);
    Require(g.Start > prevEnd);  // sorted, disjoint, not adjacent
    if (n == 0) Require(s.ReadPos() < g.End);
    prevEnd = g.End;
    lastEnd = g.End;
    ++n;
  });
  Require(n >= 1 && n == s.NumGaps());
  Require(lastEnd == protocol::MaxByteCount);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::deque<Piece> pieces;
  std::vector<bool> written(kSmallSpace, false);
  ByteCount finalSize = -1;
  ByteCount highest = 0;
  {
    frameSorter s;
    ByteCount readPos = 0;
    bool failed = false;
    while (in.remaining_bytes() > 0 && !failed) {
      const uint8_t op = in.ConsumeIntegral<uint8_t>() % 8;
      if (op < 6) {
        ByteCount offset;
        if (in.ConsumeIntegral<uint8_t>() == 0xff) {
          // Far offsets exercise the arithmetic near the maximum.
          offset = protocol::MaxByteCount - 1 - in.ConsumeIntegralInRange<ByteCount>(0, 1 << 20);
        } else {
          offset = in.ConsumeIntegralInRange<ByteCount>(0, kSmallSpace - 1);
        }
        ByteCount len = in.ConsumeIntegralInRange<ByteCount>(0, protocol::MaxPacketBufferSize);
        if (offset + len >= protocol::MaxByteCount) len = protocol::MaxByteCount - 1 - offset;
        const bool fin = op == 5;
        // The stream's flow controller refuses data beyond a known final
        // size, a second, different final size, and a final size below data
        // already received, before the sorter sees it.
        if (finalSize >= 0 && (offset + len > finalSize || (fin && offset + len != finalSize))) continue;
        if (fin && offset + len < highest) continue;
        if (fin) finalSize = offset + len;
        highest = std::max(highest, offset + len);
        Piece& p = pieces.emplace_back();
        for (ByteCount i = 0; i < len; ++i) p.bytes.push_back(ByteAt(offset + i));
        utils::Error err = s.Push(p.bytes, offset, [&p] { ++p.done; });
        if (err) {
          Require(err.Text() == "too many gaps in received data");
          Require(p.done == 1);
          failed = true;  // the connection closes
          break;
        }
        for (ByteCount i = offset; i < offset + len && i < kSmallSpace; ++i) written[static_cast<size_t>(i)] = true;
      } else {
        int budget = in.ConsumeIntegralInRange<int>(1, 16);
        while (budget-- > 0) {
          frameSorter::Popped pop = s.Pop();
          Require(pop.Offset == readPos);
          if (pop.Piece.Data.empty()) {
            Require(!pop.Piece.DoneCb);
            break;
          }
          for (size_t i = 0; i < pop.Piece.Data.size(); ++i) {
            const ByteCount off = pop.Offset + static_cast<ByteCount>(i);
            Require(pop.Piece.Data[i] == ByteAt(off));
            if (off < kSmallSpace) Require(written[static_cast<size_t>(off)]);
          }
          readPos += static_cast<ByteCount>(pop.Piece.Data.size());
          Require(s.ReadPos() == readPos);
          if (finalSize >= 0) Require(readPos <= finalSize);
          pop.Piece.Done();
        }
      }
      CheckGaps(s);
    }
  }
  for (const Piece& p : pieces) Require(p.done == 1);
  return 0;
}
