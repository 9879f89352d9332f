// QUIC variable-length integers (RFC 9000, section 16).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quic/internal/utils/byte_reader.h"
#include "quic/internal/utils/byte_writer.h"
#include "quic/internal/utils/error.h"

namespace quic::quicvarint {

inline constexpr uint64_t Min = 0;
inline constexpr uint64_t Max = 4611686018427387903ull;  // 2^62-1
inline constexpr uint64_t maxVarInt1 = 63;
inline constexpr uint64_t maxVarInt2 = 16383;
inline constexpr uint64_t maxVarInt4 = 1073741823;
inline constexpr uint64_t maxVarInt8 = 4611686018427387903ull;

// A value that does not fit: "value doesn't fit into 62 bits: %d".
class varintLengthError final : public utils::ErrorBase {
 public:
  explicit varintLengthError(uint64_t num) : Num(num) {}
  std::string Text() const override;
  uint64_t Num;
};

struct ParseResult {
  uint64_t value = 0;
  size_t length = 0;  // bytes consumed; 0 on error
  utils::Error err;   // utils::ErrEOF() or utils::ErrUnexpectedEOF()
};

// Reads one varint from the start of b. Non-minimal encodings are accepted.
// An empty b gives "EOF"; a first byte announcing more bytes than b holds
// gives "unexpected EOF".
inline ParseResult Parse(std::span<const uint8_t> b) {
  if (b.empty()) return {0, 0, utils::ErrEOF()};
  const size_t len = size_t{1} << (b[0] >> 6);
  if (b.size() < len) return {0, 0, utils::ErrUnexpectedEOF()};
  uint64_t v = b[0] & 0x3f;
  for (size_t i = 1; i < len; ++i) v = (v << 8) | b[i];
  return {v, len, utils::Error()};
}

// Reads one varint from r; on error r is unchanged.
inline utils::Result<uint64_t> Read(utils::ByteReader& r) {
  ParseResult p = Parse(r.Rest());
  if (p.err) return utils::Failure(std::move(p.err));
  (void)r.Skip(p.length);
  return p.value;
}

// Reads one varint from r, reporting only whether it was there; on failure r
// is unchanged. For parsers that map any truncation to one error text.
[[nodiscard]] inline bool Read(utils::ByteReader& r, uint64_t& out) {
  std::span<const uint8_t> rest = r.Rest();
  if (rest.empty()) return false;
  const size_t len = size_t{1} << (rest[0] >> 6);
  if (rest.size() < len) return false;
  uint64_t v = rest[0] & 0x3f;
  for (size_t i = 1; i < len; ++i) v = (v << 8) | rest[i];
  (void)r.Skip(len);
  out = v;
  return true;
}

[[noreturn]] void failTooLarge(uint64_t i);

// Size of the minimal encoding: 1, 2, 4 or 8. Above 2^62-1 stops the process.
inline constexpr size_t Len(uint64_t i) {
  if (i <= maxVarInt1) return 1;
  if (i <= maxVarInt2) return 2;
  if (i <= maxVarInt4) return 4;
  if (i <= maxVarInt8) return 8;
  failTooLarge(i);
}

// Appends the minimal encoding of i. Above 2^62-1 stops the process.
inline void Append(utils::ByteWriter& w, uint64_t i) {
  if (i <= maxVarInt1) {
    w.WriteUint8(static_cast<uint8_t>(i));
  } else if (i <= maxVarInt2) {
    w.WriteUint16(static_cast<uint16_t>(i | 0x4000));
  } else if (i <= maxVarInt4) {
    w.WriteUint32(static_cast<uint32_t>(i | 0x80000000u));
  } else if (i <= maxVarInt8) {
    w.WriteUint64(i | 0xc000000000000000ull);
  } else {
    failTooLarge(i);
  }
}

// Appends i encoded in exactly `length` bytes (1, 2, 4 or 8), which must be
// at least its minimal length; anything else stops the process.
void AppendWithLen(utils::ByteWriter& w, uint64_t i, size_t length);

inline void Append(std::vector<uint8_t>& b, uint64_t i) {
  utils::ByteWriter w(b);
  Append(w, i);
}
inline void AppendWithLen(std::vector<uint8_t>& b, uint64_t i, size_t length) {
  utils::ByteWriter w(b);
  AppendWithLen(w, i, length);
}

}  // namespace quic::quicvarint
