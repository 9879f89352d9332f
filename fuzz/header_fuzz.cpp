// Long headers through both passes (with the packet taken as already
// unprotected), coalesced packets, short headers and the routing functions.
// Whatever parses is written back and must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "quic/internal/wire/header.h"
#include "quic/quicvarint/varint.h"

using namespace quic;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void roundTripLong(const wire::ExtendedHeader& h) {
  const bool retry = h.Type == protocol::PacketTypeRetry;
  if (!retry && h.Length > static_cast<protocol::ByteCount>(quicvarint::maxVarInt2)) return;
  // The second pass only succeeds when Length covers the packet number.
  if (!retry) check(h.Length >= h.PacketNumberLen);
  std::vector<uint8_t> b;
  utils::ByteWriter w(b);
  check(!h.Append(w, h.Version));
  if (!retry) check(static_cast<protocol::ByteCount>(b.size()) == h.GetLength(h.Version));
  // The rest of the packet: the payload after the packet number, or the
  // Retry integrity tag.
  b.resize(b.size() + (retry ? 16 : static_cast<size_t>(h.Length - h.PacketNumberLen)));
  wire::ParsePacketResult r = wire::ParsePacket(b);
  check(!r.err);
  check(r.packet.size() == b.size() && r.rest.empty());
  check(r.hdr.Type == h.Type && r.hdr.Version == h.Version);
  check(r.hdr.DestConnectionID == h.DestConnectionID && r.hdr.SrcConnectionID == h.SrcConnectionID);
  check(r.hdr.Token == h.Token && r.hdr.Length == h.Length);
  if (retry) return;
  wire::ExtendedHeaderResult e = r.hdr.ParseExtended(b);
  check(!e.err);
  check(e.hdr.PacketNumber == h.PacketNumber && e.hdr.PacketNumberLen == h.PacketNumberLen);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);

  // Routing functions: any bytes.
  (void)wire::ParseVersion(in);
  (void)wire::IsVersionNegotiationPacket(in);
  (void)wire::Is0RTTPacket(in);
  (void)wire::ParseArbitraryLenConnectionIDs(in);
  const size_t shortLen = size > 0 ? data[size - 1] % 21 : 0;
  auto id = wire::ParseConnectionID(in, shortLen);
  if (id && !in.empty() && !wire::IsLongHeaderPacket(in[0])) check(id->Len() == shortLen);

  // Short header.
  wire::ShortHeaderResult s = wire::ParseShortHeader(in, shortLen);
  if (!s.err || s.err == wire::ErrInvalidReservedBits()) {
    check(s.hdrLen == 1 + shortLen + s.pnLen && s.hdrLen <= size);
    std::vector<uint8_t> b;
    utils::ByteWriter w(b);
    check(!wire::AppendShortHeader(w, protocol::ParseConnectionID(in.subspan(1, shortLen)), s.pn, s.pnLen, s.kp));
    wire::ShortHeaderResult again = wire::ParseShortHeader(b, shortLen);
    check(!again.err && again.pn == s.pn && again.pnLen == s.pnLen && again.kp == s.kp);
  }

  // Long headers, one coalesced packet after the other.
  std::span<const uint8_t> rest = in;
  for (int i = 0; i < 16 && !rest.empty(); ++i) {
    wire::ParsePacketResult r = wire::ParsePacket(rest);
    if (r.err) break;
    check(r.packet.size() + r.rest.size() == rest.size());
    check(r.hdr.ParsedLen() <= static_cast<protocol::ByteCount>(r.packet.size()));
    if (r.hdr.Type == protocol::PacketTypeRetry) {
      check(r.rest.empty() && !r.hdr.Token.empty());
      wire::ExtendedHeader h;
      static_cast<wire::Header&>(h) = r.hdr;
      roundTripLong(h);
    } else if (r.hdr.Type != protocol::PacketType{}) {
      wire::ExtendedHeaderResult e = r.hdr.ParseExtended(r.packet);
      if (!e.err || e.err == wire::ErrInvalidReservedBits()) {
        check(e.hdr.ParsedLen() <= static_cast<protocol::ByteCount>(r.packet.size()));
        roundTripLong(e.hdr);
      }
    }
    rest = r.rest;
  }
  return 0;
}
