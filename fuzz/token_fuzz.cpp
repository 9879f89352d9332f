// Address-validation tokens. The first byte picks what the rest is:
//   0: a token record in DER; whatever decodes must re-encode to the same
//      bytes (the decoder accepts only canonical DER);
//   1: a sealed token from a peer, opened with a fixed key;
//   2: the fields of a token, which must survive sealing and opening.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "quic/internal/handshake/token_generator.h"
#include "quic/internal/utils/byte_reader.h"

using namespace quic;

namespace {

const handshake::TokenGenerator& generator() {
  static const handshake::TokenGenerator g = [] {
    handshake::TokenProtectorKey key;
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
    return handshake::NewTokenGenerator(key);
  }();
  return g;
}

void fieldsRoundTrip(utils::ByteReader& r) {
  uint8_t flags = 0, addrLen = 0, odLen = 0, rsLen = 0;
  uint32_t rttMicros = 0;
  if (!r.ReadUint8(flags) || !r.ReadUint8(addrLen) || !r.ReadUint8(odLen) || !r.ReadUint8(rsLen) ||
      !r.ReadUint32(rttMicros)) {
    return;
  }
  odLen %= 21;
  rsLen %= 21;
  std::span<const uint8_t> addr, od, rs;
  if (!r.ReadBytes(addrLen, addr) || !r.ReadBytes(odLen, od) || !r.ReadBytes(rsLen, rs)) return;
  // Any 4 or 16 bytes make an IP address; other lengths a plain IP from
  // the first bytes, or the absent address.
  utils::NetAddr ra;
  std::array<uint8_t, 16> ip16{};
  std::copy_n(addr.begin(), std::min<size_t>(addr.size(), 16), ip16.begin());
  auto ip = utils::IPAddr::FromBytes(addr.size() == 4 || addr.size() == 16 ? addr : std::span<const uint8_t>(ip16));
  if (ip) ra = (flags & 2) ? utils::NetAddr::FromIP(*ip) : utils::NetAddr::UDP(*ip, static_cast<uint16_t>(rttMicros));
  const bool retry = flags & 1;
  auto sealed = retry ? generator().NewRetryToken(ra, protocol::ParseConnectionID(od), protocol::ParseConnectionID(rs))
                      : generator().NewToken(ra, std::chrono::microseconds(rttMicros));
  if (!sealed) std::abort();
  auto t = generator().DecodeToken(*sealed);
  if (!t || !t->has_value()) std::abort();
  const handshake::Token& tok = **t;
  if (tok.IsRetryToken != retry || !tok.ValidateRemoteAddr(ra)) std::abort();
  if (retry) {
    if (tok.OriginalDestConnectionID != protocol::ParseConnectionID(od) ||
        tok.RetrySrcConnectionID != protocol::ParseConnectionID(rs)) {
      std::abort();
    }
  } else if (tok.RTT != std::chrono::microseconds(rttMicros)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto t = handshake::unmarshalToken(rest);
      if (t && handshake::marshalToken(*t) != std::vector<uint8_t>(rest.begin(), rest.end())) std::abort();
      break;
    }
    case 1: {
      auto t = generator().DecodeToken(rest);
      if (t && rest.empty() && t->has_value()) std::abort();
      break;
    }
    default: {
      utils::ByteReader r(rest);
      fieldsRoundTrip(r);
      break;
    }
  }
  return 0;
}
