#include "quic/quicvarint/varint.h"

#include "quic/internal/utils/check.h"
#include "quic/internal/utils/text.h"

namespace quic::quicvarint {

std::string varintLengthError::Text() const {
  return utils::Sprintf("value doesn't fit into 62 bits: %llu", static_cast<unsigned long long>(Num));
}

void failTooLarge(uint64_t i) { utils::Fatal(varintLengthError(i).Text()); }

void AppendWithLen(utils::ByteWriter& w, uint64_t i, size_t length) {
  if (length != 1 && length != 2 && length != 4 && length != 8) utils::Fatal("invalid varint length");
  const size_t l = Len(i);
  if (l == length) {
    Append(w, i);
    return;
  }
  if (length < l) {
    utils::Fatalf("cannot encode %llu in %zu bytes", static_cast<unsigned long long>(i), length);
  }
  // The length prefix alone, zero padding, then the minimal bytes of i; the
  // result is the standard length-byte encoding of i.
  uint8_t* p = w.Extend(length);
  const uint8_t prefix = length == 2 ? 0x40 : length == 4 ? 0x80 : 0xc0;
  for (size_t k = 0; k < length; ++k) p[k] = 0;
  for (size_t k = 0; k < l; ++k) p[length - 1 - k] = static_cast<uint8_t>(i >> (8 * k));
  // With i below 2^62 the top byte is free for the prefix (never set by i
  // when length > l).
  p[0] |= prefix;
}

}  // namespace quic::quicvarint
