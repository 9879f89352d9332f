// ACK frames: whatever parses must hold the frame's invariants, answer
// AcksPacket consistently, and survive a write and a second parse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "quic/internal/wire/frames.h"

using namespace quic;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // First byte: ECN variant (bit 0) and the delay exponent (the rest).
  const wire::FrameType typ = (data[0] & 1) ? wire::FrameTypeAckECN : wire::FrameTypeAck;
  // The shift leaves 0 to 127. A first byte of 0x07, for example, selects the ECN variant with
  // exponent 3.
  const uint8_t exponent = static_cast<uint8_t>(data[0] >> 1);
  // The frame type goes to the parser as an argument, so the body starts after it.
  std::span<const uint8_t> body(data + 1, size - 1);

  wire::AckFrame f;
  auto r = wire::parseAckFrame(f, body, typ, exponent, protocol::Version1);
  if (!r) return 0;
  check(*r <= body.size());
  check(!f.AckRanges.empty());
  check(f.DelayTime.count() >= 0);
  for (size_t i = 0; i < f.AckRanges.size(); ++i) {
    const wire::AckRange& a = f.AckRanges[i];
    check(a.Smallest >= 0 && a.Smallest <= a.Largest);
    check(f.AcksPacket(a.Smallest) && f.AcksPacket(a.Largest));
    if (i > 0) {
      // Ranges run from the highest down with at least one missing packet between neighbours.
      // After {8, 10} the next Largest can be 6 at most: 7 would touch 8 and belong to the same
      // range.
      check(a.Largest + 1 < f.AckRanges[i - 1].Smallest);
      check(!f.AcksPacket(a.Largest + 1));
    }
  }
  check(!f.AcksPacket(f.LargestAcked() + 1));
  check(f.HasMissingRanges() == (f.AckRanges.size() > 1));

  std::vector<uint8_t> b;
  utils::ByteWriter w(b);
  check(!f.Append(w, protocol::Version1));
  check(static_cast<protocol::ByteCount>(b.size()) == f.Length(protocol::Version1));
  // Even a limit of 0 must yield one range, and the frame's own length must admit every range up
  // to the cap of 64.
  for (protocol::ByteCount max : {protocol::ByteCount{0}, protocol::ByteCount{20}, protocol::ByteCount{100},
                                  static_cast<protocol::ByteCount>(b.size())}) {
    const size_t n = f.numEncodableAckRanges(max);
    check(n >= 1 && n <= 64 && n <= f.AckRanges.size());
    if (max == static_cast<protocol::ByteCount>(b.size())) check(n == std::min<size_t>(f.AckRanges.size(), 64));
  }

  wire::AckFrame g;
  // Append wrote the type as the first byte, so it is taken from b[0] and skipped in the body.
  auto again = wire::parseAckFrame(g, std::span<const uint8_t>(b).subspan(1), b[0], protocol::AckDelayExponent,
                                   protocol::Version1);
  check(again.has_value() && *again == b.size() - 1);
  // A frame with 70 ranges comes back with its first 64, those with the highest packet numbers.
  check(g.AckRanges.size() == std::min<size_t>(f.AckRanges.size(), 64));
  for (size_t i = 0; i < g.AckRanges.size(); ++i) check(g.AckRanges[i] == f.AckRanges[i]);
  check(g.ECT0 == f.ECT0 && g.ECT1 == f.ECT1 && g.ECNCE == f.ECNCE);
  return 0;
}
