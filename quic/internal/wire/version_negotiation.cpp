/*
 * Builds and reads Version Negotiation packets: a first byte, a zero version, two length-prefixed
 * connection IDs, and then 4-byte versions up to the end of the packet, with no count, so the
 * list's size follows from what is left after the IDs.
 */
#include "quic/internal/wire/version_negotiation.h"

#include "quic/internal/utils/byte_reader.h"
#include "quic/internal/utils/byte_writer.h"
#include "quic/internal/utils/check.h"
#include "quic/internal/utils/rand.h"
#include "quic/internal/wire/header.h"

namespace quic::wire {

std::vector<uint8_t> ComposeVersionNegotiation(const protocol::ArbitraryLenConnectionID& destConnID,
                                               const protocol::ArbitraryLenConnectionID& srcConnID,
                                               std::span<const protocol::Version> versions) {
  // Each ID's length goes into one byte.
  PLEXORA_CHECK(destConnID.Len() <= 255 && srcConnID.Len() <= 255,
                "ComposeVersionNegotiation: connection ID longer than 255 bytes");
  const std::vector<protocol::Version> greased = protocol::GetGreasedVersions(versions);
  std::vector<uint8_t> out;
  // 7 is the first byte, four version bytes and two length bytes. Two 8-byte IDs and three
  // versions make 7 + 16 + 12 = 35.
  out.reserve(7 + destConnID.Len() + srcConnID.Len() + 4 * greased.size());
  uint8_t first = 0;
  PLEXORA_CHECK(!utils::SecureRandom(std::span<uint8_t>(&first, 1)), "ComposeVersionNegotiation: no random byte");
  utils::ByteWriter w(out);
  // Sets the two top bits and keeps the other six random: 0x05 becomes 0xc5.
  w.WriteUint8(first | 0xc0);
  w.WriteUint32(0);
  w.WriteUint8(static_cast<uint8_t>(destConnID.Len()));
  w.Write(destConnID.Bytes());
  w.WriteUint8(static_cast<uint8_t>(srcConnID.Len()));
  w.Write(srcConnID.Bytes());
  for (protocol::Version v : greased) w.WriteUint32(static_cast<uint32_t>(v));
  return out;
}

utils::Result<VersionNegotiationPacket> ParseVersionNegotiationPacket(std::span<const uint8_t> b) {
  auto ids = ParseArbitraryLenConnectionIDs(b);
  if (!ids) return utils::Failure(ids.error());
  std::span<const uint8_t> rest = b.subspan(ids->bytesParsed);
  if (rest.empty()) return utils::Failure(utils::NewError("Version Negotiation packet has empty version list"));
  // Must come before the read loop, which stops at a short remainder and would silently drop one
  // to three trailing bytes.
  if (rest.size() % 4 != 0) {
    return utils::Failure(utils::NewError("Version Negotiation packet has a version list with an invalid length"));
  }
  VersionNegotiationPacket p{std::move(ids->dest), std::move(ids->src), {}};
  p.versions.reserve(rest.size() / 4);
  utils::ByteReader r(rest);
  uint32_t v = 0;
  while (r.ReadUint32(v)) p.versions.push_back(static_cast<protocol::Version>(v));
  return p;
}

}  // namespace quic::wire
