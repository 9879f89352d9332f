#include "interop/h3_frames.h"

#include <string>

#include "quic/internal/utils/byte_reader.h"
#include "quic/quicvarint/varint.h"

namespace quic::interop::h3 {

namespace {

// Static table entries used here (RFC 9204 Appendix A).
constexpr uint8_t staticAuthority = 0;
constexpr uint8_t staticPathSlash = 1;
constexpr uint8_t staticMethodGet = 17;
constexpr uint8_t staticSchemeHttps = 23;
constexpr uint8_t staticStatus200 = 25;

struct staticStatus {
  uint64_t index;
  const char* value;
};
constexpr staticStatus staticStatuses[] = {
    {24, "103"}, {25, "200"}, {26, "304"}, {27, "404"}, {28, "503"}, {63, "100"}, {64, "204"},
    {65, "206"}, {66, "302"}, {67, "400"}, {68, "403"}, {69, "421"}, {70, "425"}, {71, "500"},
};

// The encoded field section prefix with no dynamic table reference:
// Required Insert Count 0, Delta Base 0 (RFC 9204 section 4.5.1).
void appendPrefix(std::vector<uint8_t>& out) {
  out.push_back(0x00);
  out.push_back(0x00);
}

// Indexed field line, static table (RFC 9204 section 4.5.2): 1 T=1 index.
// The indices used here fit the 6-bit prefix.
void appendIndexed(std::vector<uint8_t>& out, uint8_t index) { out.push_back(static_cast<uint8_t>(0xc0 | index)); }

// Literal field line with a static name reference (section 4.5.4): 01 N=0
// T=1 and a 4-bit index, then the value without Huffman coding. The values
// here are shorter than 127 bytes, so the length fits the 7-bit prefix.
void appendLiteralWithStaticName(std::vector<uint8_t>& out, uint8_t index, std::string_view value) {
  out.push_back(static_cast<uint8_t>(0x50 | index));
  out.push_back(static_cast<uint8_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
}

// A prefixed integer (RFC 7541 section 5.1) whose first byte's low `bits`
// bits are already masked into first.
bool readPrefixedInt(utils::ByteReader& r, uint8_t first, int bits, uint64_t& out) {
  const uint64_t max = (uint64_t{1} << bits) - 1;
  out = first;
  if (out < max) return true;
  for (int shift = 0; shift < 56; shift += 7) {
    uint8_t b = 0;
    if (!r.ReadUint8(b)) return false;
    out += static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

}  // namespace

void AppendFrame(std::vector<uint8_t>& out, uint64_t type, std::span<const uint8_t> payload) {
  quicvarint::Append(out, type);
  quicvarint::Append(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

std::optional<std::vector<Frame>> ParseFrames(std::span<const uint8_t> data) {
  utils::ByteReader r(data);
  std::vector<Frame> frames;
  while (!r.Empty()) {
    Frame f;
    uint64_t length = 0;
    std::span<const uint8_t> payload;
    if (!quicvarint::Read(r, f.Type) || !quicvarint::Read(r, length) || !r.ReadBytes(length, payload)) {
      return std::nullopt;
    }
    f.Payload.assign(payload.begin(), payload.end());
    frames.push_back(std::move(f));
  }
  return frames;
}

std::vector<uint8_t> JoinData(const std::vector<Frame>& frames) {
  std::vector<uint8_t> out;
  for (const Frame& f : frames) {
    if (f.Type == FrameData) out.insert(out.end(), f.Payload.begin(), f.Payload.end());
  }
  return out;
}

std::vector<uint8_t> ResponseOK() {
  std::vector<uint8_t> out;
  appendPrefix(out);
  appendIndexed(out, staticStatus200);
  return out;
}

std::vector<uint8_t> GetRequest(std::string_view authority, std::string_view path) {
  std::vector<uint8_t> out;
  appendPrefix(out);
  appendIndexed(out, staticMethodGet);
  appendIndexed(out, staticSchemeHttps);
  appendLiteralWithStaticName(out, staticAuthority, authority);
  appendLiteralWithStaticName(out, staticPathSlash, path);
  return out;
}

std::optional<std::string> StatusOf(std::span<const uint8_t> fieldSection) {
  utils::ByteReader r(fieldSection);
  uint8_t ric = 0;
  uint8_t base = 0;
  // A section that refers to the dynamic table cannot be read here.
  if (!r.ReadUint8(ric) || !r.ReadUint8(base) || ric != 0) return std::nullopt;
  uint8_t first = 0;
  while (r.ReadUint8(first)) {
    // Only indexed static lines are understood; anything else ends the
    // search, since its length is not known here.
    if ((first & 0xc0) != 0xc0) return std::nullopt;
    uint64_t index = 0;
    if (!readPrefixedInt(r, first & 0x3f, 6, index)) return std::nullopt;
    for (const staticStatus& s : staticStatuses) {
      if (s.index == index) return std::string(s.value);
    }
  }
  return std::nullopt;
}

}  // namespace quic::interop::h3
