// Parses varints until the input ends; every value that parses must encode
// back to its minimal form and re-parse to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "quic/quicvarint/varint.h"

using namespace quic;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  utils::ByteReader r(std::span<const uint8_t>(data, size));
  while (!r.Empty()) {
    quicvarint::ParseResult p = quicvarint::Parse(r.Rest());
    if (p.err) {
      if (!utils::Is(p.err, utils::ErrUnexpectedEOF()) || p.length != 0) std::abort();
      break;
    }
    if (p.length != 1 && p.length != 2 && p.length != 4 && p.length != 8) std::abort();
    if (p.value > quicvarint::Max) std::abort();
    std::vector<uint8_t> again;
    quicvarint::Append(again, p.value);
    if (again.size() != quicvarint::Len(p.value) || again.size() > p.length) std::abort();
    quicvarint::ParseResult q = quicvarint::Parse(again);
    if (q.err || q.value != p.value) std::abort();
    (void)r.Skip(p.length);
  }
  return 0;
}
