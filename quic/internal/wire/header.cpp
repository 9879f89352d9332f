/*
 * Reads and writes QUIC packet headers and answers routing questions from the first bytes of a
 * datagram. A received long header goes through parseLongHeader, which tells ParsePacket where the
 * header ends; Header::ParseExtended then uses the recorded parsedLen to find the packet number,
 * so it needs the result of the first pass and the same packet with header protection removed.
 * ExtendedHeader::Append and AppendShortHeader go the other way and share appendPacketNumber.
 * Nothing is kept between calls apart from the constant error objects.
 */
#include "quic/internal/wire/header.h"

#include "quic/internal/utils/byte_reader.h"
#include "quic/internal/utils/check.h"
#include "quic/internal/utils/text.h"
#include "quic/quicvarint/varint.h"

namespace quic::wire {

using protocol::ByteCount;
using protocol::PacketType;
using protocol::Version;

const utils::Error& ErrUnsupportedVersion() {
  static const utils::Error e = utils::NewError("unsupported version");
  return e;
}

const utils::Error& ErrInvalidReservedBits() {
  static const utils::Error e = utils::NewError("invalid reserved bits");
  return e;
}

namespace {

const utils::Error& errNotQUIC() {
  static const utils::Error e = utils::NewError("not a QUIC packet");
  return e;
}

// Reads the big-endian version behind the first byte without a size check, so callers make sure of
// 5 bytes first. The bytes c0 6b 33 43 cf give 0x6b3343cf.
uint32_t versionAt(std::span<const uint8_t> b) {
  return (uint32_t{b[1]} << 24) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 8) | uint32_t{b[4]};
}

// The long-header type bits (RFC 9000 section 17.2, RFC 9369 section 3.2).
uint8_t typeBits(PacketType t, Version v) {
  // Version 2 moves the version 1 codes up by one modulo 4: Initial 0 to 1, 0-RTT 1 to 2,
  // Handshake 2 to 3, Retry 3 to 0. Other versions take the version 1 codes.
  const bool v2 = v == protocol::Version2;
  switch (t) {
    case protocol::PacketTypeInitial:
      return v2 ? 1 : 0;
    case protocol::PacketType0RTT:
      return v2 ? 2 : 1;
    case protocol::PacketTypeHandshake:
      return v2 ? 3 : 2;
    case protocol::PacketTypeRetry:
      return v2 ? 0 : 3;
  }
  return 0;
}

// The inverse of typeBits, so the two must change together. The caller masks bits to 0 to 3, which
// leaves code 3 for default.
PacketType typeFromBits(uint8_t bits, Version v) {
  if (v == protocol::Version2) {
    switch (bits) {
      case 0:
        return protocol::PacketTypeRetry;
      case 1:
        return protocol::PacketTypeInitial;
      case 2:
        return protocol::PacketType0RTT;
      default:
        return protocol::PacketTypeHandshake;
    }
  }
  switch (bits) {
    case 0:
      return protocol::PacketTypeInitial;
    case 1:
      return protocol::PacketType0RTT;
    case 2:
      return protocol::PacketTypeHandshake;
    default:
      return protocol::PacketTypeRetry;
  }
}

// A connection ID of at most 20 bytes behind its length byte.
utils::Error readConnID(utils::ByteReader& r, protocol::ConnectionID& out) {
  uint8_t l = 0;
  if (!r.ReadUint8(l)) return utils::ErrEOF();
  // Tested before the ID is read, so a length byte of 21 gives the length error even when the
  // bytes behind it are missing.
  if (l > protocol::MaxConnIDLen) return protocol::ErrInvalidConnectionIDLen();
  std::span<const uint8_t> id;
  if (!r.ReadBytes(l, id)) return utils::ErrEOF();
  out = protocol::ParseConnectionID(id);
  return {};
}

// A varint of the header; its error goes back as it comes ("EOF" or
// "unexpected EOF").
utils::Error readVarint(utils::ByteReader& r, uint64_t& out) {
  auto v = quicvarint::Read(r);
  if (!v) return v.error();
  out = *v;
  return {};
}

// The first pass over a long header. On ErrUnsupportedVersion, h holds the
// version and both connection IDs.
utils::Error parseLongHeader(std::span<const uint8_t> data, Header& h) {
  utils::ByteReader r(data);
  uint8_t first = 0;
  if (!r.ReadUint8(first)) return utils::ErrEOF();
  h.typeByte = first;
  uint32_t v = 0;
  if (!r.ReadUint32(v)) return utils::ErrEOF();
  h.Version = static_cast<Version>(v);
  // Version 0 is version negotiation, where the fixed bit 0x40 may be clear, so this test has to
  // wait for the version.
  if (v != 0 && (first & 0x40) == 0) return errNotQUIC();
  // Both IDs are read before the version is checked, which is what fills them for
  // ErrUnsupportedVersion. It also means that a 21-byte ID in an unknown version reports the ID
  // length, not the version.
  if (utils::Error err = readConnID(r, h.DestConnectionID)) return err;
  if (utils::Error err = readConnID(r, h.SrcConnectionID)) return err;
  // Final for version negotiation and unsupported versions; the paths below overwrite it once they
  // know where the header ends.
  h.parsedLen = static_cast<ByteCount>(r.Pos());
  // A version negotiation packet has no type.
  if (v == 0) return {};
  if (!protocol::IsSupportedVersion(protocol::SupportedVersions, h.Version)) return ErrUnsupportedVersion();
  // Byte 0xd0 gives (0xd0 >> 4) & 3 = 1, which is 0-RTT in version 1 and Initial in version 2.
  h.Type = typeFromBits((first >> 4) & 3, h.Version);
  if (h.Type == protocol::PacketTypeRetry) {
    // The token runs up to the 16-byte integrity tag at the datagram's end,
    // so a Retry packet is always the whole datagram.
    if (r.Len() <= 16) return utils::ErrEOF();
    // More than 16 bytes remain here, so the subtraction can't wrap and the read can't run short.
    std::span<const uint8_t> token;
    (void)r.ReadBytes(r.Len() - 16, token);
    h.Token.assign(token.begin(), token.end());
    // Counting the tag into parsedLen, with Length 0, makes ParsePacket return the whole datagram
    // as this packet and leave rest empty.
    h.parsedLen = static_cast<ByteCount>(data.size());
    h.Length = 0;
    return {};
  }
  if (h.Type == protocol::PacketTypeInitial) {
    uint64_t tokenLen = 0;
    if (utils::Error err = readVarint(r, tokenLen)) return err;
    std::span<const uint8_t> token;
    // The length is compared as 64 bits before the cast, so a huge value can't be narrowed to a
    // small one where size_t has 32 bits.
    if (tokenLen > r.Len() || !r.ReadBytes(static_cast<size_t>(tokenLen), token)) return utils::ErrEOF();
    h.Token.assign(token.begin(), token.end());
  }
  uint64_t length = 0;
  if (utils::Error err = readVarint(r, length)) return err;
  h.Length = static_cast<ByteCount>(length);
  h.parsedLen = static_cast<ByteCount>(r.Pos());
  return {};
}

utils::Error invalidPNLen(protocol::PacketNumberLen l) {
  return utils::Errorf("invalid packet number length: %d", static_cast<int>(l));
}

std::string tokenText(const std::vector<uint8_t>& token) {
  // Address-validation tokens are secrets: length and fingerprint only.
  if (token.empty()) return "Token: (empty), ";
  return "Token: " + utils::SecretFingerprint(token) + ", ";
}

}  // namespace

utils::Result<Version> ParseVersion(std::span<const uint8_t> b) {
  if (b.size() < 5) return utils::Failure(utils::ErrEOF());
  return static_cast<Version>(versionAt(b));
}

// Leaves the fixed bit alone, as parseLongHeader does for version 0: 80 00000000 counts as version
// negotiation.
bool IsVersionNegotiationPacket(std::span<const uint8_t> b) {
  return b.size() >= 5 && IsLongHeaderPacket(b[0]) && versionAt(b) == 0;
}

bool Is0RTTPacket(std::span<const uint8_t> b) {
  if (b.size() < 5 || !IsLongHeaderPacket(b[0])) return false;
  const auto v = static_cast<Version>(versionAt(b));
  const uint8_t bits = (b[0] >> 4) & 3;
  // Code 1 is 0-RTT in version 1 but Initial in version 2, so the version has to be known.
  // Versions other than these two give false, even with code 1.
  if (v == protocol::Version1) return bits == 1;
  if (v == protocol::Version2) return bits == 2;
  return false;
}

// Takes the ID from fixed offsets without looking at the version or the fixed bit. A short header
// carries no ID length, so the caller's length applies from byte 1; a long header has the length
// at byte 5 and the ID from byte 6.
utils::Result<protocol::ConnectionID> ParseConnectionID(std::span<const uint8_t> data, size_t shortHeaderConnIDLen) {
  if (data.empty()) return utils::Failure(utils::ErrEOF());
  if (!IsLongHeaderPacket(data[0])) {
    // Our own connection ID length; more than 20 would be a broken setup.
    PLEXORA_CHECK(shortHeaderConnIDLen <= static_cast<size_t>(protocol::MaxConnIDLen),
                  "ParseConnectionID: connection ID length above 20");
    if (data.size() < 1 + shortHeaderConnIDLen) return utils::Failure(utils::ErrEOF());
    return protocol::ParseConnectionID(data.subspan(1, shortHeaderConnIDLen));
  }
  if (data.size() < 6) return utils::Failure(utils::ErrEOF());
  const size_t l = data[5];
  if (l > static_cast<size_t>(protocol::MaxConnIDLen)) return utils::Failure(protocol::ErrInvalidConnectionIDLen());
  if (data.size() < 6 + l) return utils::Failure(utils::ErrEOF());
  return protocol::ParseConnectionID(data.subspan(6, l));
}

utils::Result<ArbitraryLenConnectionIDs> ParseArbitraryLenConnectionIDs(std::span<const uint8_t> data) {
  utils::ByteReader r(data);
  std::span<const uint8_t> dest, src;
  uint8_t destLen = 0, srcLen = 0;
  // The chain stops at the first read that falls short. Its order is the wire order, since a
  // length must be read before the bytes it counts.
  if (!r.Skip(5) || !r.ReadUint8(destLen) || !r.ReadBytes(destLen, dest) || !r.ReadUint8(srcLen) ||
      !r.ReadBytes(srcLen, src)) {
    return utils::Failure(utils::ErrEOF());
  }
  return ArbitraryLenConnectionIDs{r.Pos(), protocol::ArbitraryLenConnectionID(dest),
                                   protocol::ArbitraryLenConnectionID(src)};
}

// packet and rest are views into data, so data must outlive them; on an error,
// ErrUnsupportedVersion included, both stay empty. Version negotiation leaves Length at 0, so
// packet ends after the connection IDs and the version list comes back in rest.
ParsePacketResult ParsePacket(std::span<const uint8_t> data) {
  ParsePacketResult res;
  if (data.empty() || !IsLongHeaderPacket(data[0])) {
    res.err = utils::NewError("not a long header packet");
    return res;
  }
  if (utils::Error err = parseLongHeader(data, res.hdr)) {
    // The caller answers an unsupported version from the header's IDs.
    if (err == ErrUnsupportedVersion()) {
      res.err = err;
    } else {
      // Clears the fields filled before the failure, so that a half-read header doesn't reach the
      // caller.
      res.hdr = Header{};
      res.err = err;
    }
    return res;
  }
  // parsedLen is a reader position or the data size, so it is at most data.size() and the
  // subtraction below can't wrap.
  const auto hdrLen = static_cast<uint64_t>(res.hdr.parsedLen);
  // Length is a varint, at most 2^62-1: compare without overflowing.
  const uint64_t rest = data.size() - hdrLen;
  if (static_cast<uint64_t>(res.hdr.Length) > rest) {
    res.err = utils::Errorf("packet length (%llu bytes) is smaller than the expected length (%lld bytes)",
                            static_cast<unsigned long long>(rest), static_cast<long long>(res.hdr.Length));
    res.hdr = Header{};
    return res;
  }
  const size_t end = static_cast<size_t>(hdrLen + static_cast<uint64_t>(res.hdr.Length));
  res.packet = data.first(end);
  res.rest = data.subspan(end);
  return res;
}

// Finds the packet number at this header's parsedLen, so data must start at the same first byte
// that ParsePacket saw. The first-pass fields are copied, not parsed again, and this header stays
// unchanged.
ExtendedHeaderResult Header::ParseExtended(std::span<const uint8_t> data) const {
  ExtendedHeaderResult res;
  static_cast<Header&>(res.hdr) = *this;
  if (data.empty() || static_cast<ByteCount>(data.size()) < parsedLen) {
    res.err = utils::ErrEOF();
    return res;
  }
  const uint8_t first = data[0];
  res.hdr.typeByte = first;
  // The low two bits hold the length minus one: 0xe2 gives 3 bytes.
  res.hdr.PacketNumberLen = static_cast<protocol::PacketNumberLen>((first & 3) + 1);
  utils::ByteReader r(data);
  uint64_t pn = 0;
  if (!r.Skip(static_cast<size_t>(parsedLen)) || !r.ReadUintN(res.hdr.PacketNumberLen, pn)) {
    res.err = utils::ErrEOF();
    return res;
  }
  res.hdr.PacketNumber = static_cast<protocol::PacketNumber>(pn);
  // In the result parsedLen counts the packet number too: 10 bytes from the first pass and a
  // 2-byte number give 12.
  res.hdr.parsedLen = parsedLen + res.hdr.PacketNumberLen;
  if ((first & 0x0c) != 0) res.err = ErrInvalidReservedBits();
  return res;
}

utils::Error appendPacketNumber(utils::ByteWriter& b, protocol::PacketNumber pn, protocol::PacketNumberLen pnLen) {
  if (pnLen < 1 || pnLen > 4) return invalidPNLen(pnLen);
  b.WriteUintN(static_cast<uint64_t>(pn), pnLen);
  return {};
}

// Returns its errors before the first write, which keeps b untouched on failure. The version and
// the type code follow the argument v; the Version field isn't read.
utils::Error ExtendedHeader::Append(utils::ByteWriter& b, protocol::Version v) const {
  if (DestConnectionID.Len() > static_cast<size_t>(protocol::MaxConnIDLen)) {
    return utils::Errorf("invalid connection ID length: %zu bytes", DestConnectionID.Len());
  }
  if (SrcConnectionID.Len() > static_cast<size_t>(protocol::MaxConnIDLen)) {
    return utils::Errorf("invalid connection ID length: %zu bytes", SrcConnectionID.Len());
  }
  const bool retry = Type == protocol::PacketTypeRetry;
  // appendPacketNumber makes the same test, but by then the rest of the header would be in b.
  if (!retry && (PacketNumberLen < 1 || PacketNumberLen > 4)) return invalidPNLen(PacketNumberLen);
  // 16383 is the most the fixed 2-byte Length field holds; the packer never
  // builds a longer packet.
  PLEXORA_CHECK(retry || (Length >= 0 && Length <= static_cast<ByteCount>(quicvarint::maxVarInt2)),
                "ExtendedHeader: Length does not fit 2 bytes");
  // 0xc0 is the long-header bit and the fixed bit. A version 1 Handshake with a 3-byte number
  // gives 0xc0 | 0x20 | 0x02 = 0xe2.
  uint8_t first = static_cast<uint8_t>(0xc0 | (typeBits(Type, v) << 4));
  if (!retry) first |= static_cast<uint8_t>(PacketNumberLen - 1);
  b.WriteUint8(first);
  b.WriteUint32(static_cast<uint32_t>(v));
  b.WriteUint8(static_cast<uint8_t>(DestConnectionID.Len()));
  b.Write(DestConnectionID.Bytes());
  b.WriteUint8(static_cast<uint8_t>(SrcConnectionID.Len()));
  b.Write(SrcConnectionID.Bytes());
  if (retry) {
    // No length goes before a Retry token; parseLongHeader finds its end from the datagram size.
    b.Write(Token);
    return {};
  }
  if (Type == protocol::PacketTypeInitial) {
    quicvarint::Append(b, static_cast<uint64_t>(Token.size()));
    b.Write(Token);
  }
  // A Length of 5 is written as 40 05 although one byte could hold it. The fixed width lets
  // GetLength count the field without knowing the value.
  quicvarint::AppendWithLen(b, static_cast<uint64_t>(Length), 2);
  return appendPacketNumber(b, PacketNumber, PacketNumberLen);
}

// Follows the writes in Append for packets with a packet number, so a change to one needs the
// other. An Initial with two 8-byte IDs, no token and a 4-byte number gives 1 + 4 + 1 + 8 + 1 + 8
// + 2 + 4 = 29, plus 1 for the token length: 30.
ByteCount ExtendedHeader::GetLength(protocol::Version) const {
  ByteCount l = 1 + 4 + 1 + static_cast<ByteCount>(DestConnectionID.Len()) + 1 +
                static_cast<ByteCount>(SrcConnectionID.Len()) + 2 + PacketNumberLen;
  if (Type == protocol::PacketTypeInitial) {
    l += static_cast<ByteCount>(quicvarint::Len(Token.size()) + Token.size());
  }
  return l;
}

std::string ExtendedHeader::LogLine() const {
  const std::string type = protocol::ToString(Type);
  const std::string dest = DestConnectionID.String();
  const std::string src = SrcConnectionID.String();
  const std::string version = protocol::ToString(Version);
  if (Type == protocol::PacketTypeRetry) {
    return utils::Sprintf("\tLong Header{Type: %s, DestConnectionID: %s, SrcConnectionID: %s, %sVersion: %s}",
                          type.c_str(), dest.c_str(), src.c_str(), tokenText(Token).c_str(), version.c_str());
  }
  // Token text ends in a comma and a space, so an empty string here drops the whole field from the
  // line.
  const std::string token = Type == protocol::PacketTypeInitial ? tokenText(Token) : std::string();
  return utils::Sprintf(
      "\tLong Header{Type: %s, DestConnectionID: %s, SrcConnectionID: %s, %sPacketNumber: %lld, PacketNumberLen: %d, "
      "Length: %lld, Version: %s}",
      type.c_str(), dest.c_str(), src.c_str(), token.c_str(), static_cast<long long>(PacketNumber),
      static_cast<int>(PacketNumberLen), static_cast<long long>(Length), version.c_str());
}

void ExtendedHeader::Log(const utils::Logger& logger) const {
  if (!logger.Debug()) return;
  logger.Debugf("%s", LogLine().c_str());
}

// Header protection must be off already, since the packet number length, key phase and reserved
// bits come from the first byte. The caller supplies connIDLen because a short header doesn't
// carry it.
ShortHeaderResult ParseShortHeader(std::span<const uint8_t> data, size_t connIDLen) {
  ShortHeaderResult res;
  if (data.empty()) {
    res.err = utils::ErrEOF();
    return res;
  }
  const uint8_t first = data[0];
  if ((first & 0x80) != 0) {
    res.err = utils::NewError("not a short header packet");
    return res;
  }
  if ((first & 0x40) == 0) {
    res.err = errNotQUIC();
    return res;
  }
  const auto pnLen = static_cast<protocol::PacketNumberLen>((first & 3) + 1);
  if (data.size() < 1 + connIDLen + pnLen) {
    res.err = utils::ErrEOF();
    return res;
  }
  uint64_t pn = 0;
  // Big-endian: the bytes 9b 32 give 0x9b, then 0x9b32. The size check above covers the last index
  // read.
  for (size_t i = 0; i < pnLen; ++i) pn = (pn << 8) | data[1 + connIDLen + i];
  res.hdrLen = 1 + connIDLen + pnLen;
  res.pn = static_cast<protocol::PacketNumber>(pn);
  res.pnLen = pnLen;
  res.kp = (first & 0x04) != 0 ? protocol::KeyPhaseOne : protocol::KeyPhaseZero;
  // The reserved bits are 0x18 here and 0x0c in a long header, because 0x04 is the key phase. The
  // test comes last, so the values are already set when this error goes back.
  if ((first & 0x18) != 0) res.err = ErrInvalidReservedBits();
  return res;
}

// A 2-byte number with KeyPhaseOne gives the first byte 0x40 | 0x01 | 0x04 = 0x45. The length is
// checked before the first write, and the ID goes without a length byte.
utils::Error AppendShortHeader(utils::ByteWriter& b, const protocol::ConnectionID& connID, protocol::PacketNumber pn,
                               protocol::PacketNumberLen pnLen, protocol::KeyPhaseBit kp) {
  if (pnLen < 1 || pnLen > 4) return invalidPNLen(pnLen);
  uint8_t first = static_cast<uint8_t>(0x40 | (pnLen - 1));
  if (kp == protocol::KeyPhaseOne) first |= 0x04;
  b.WriteUint8(first);
  b.Write(connID.Bytes());
  return appendPacketNumber(b, pn, pnLen);
}

void LogShortHeader(const utils::Logger& logger, const protocol::ConnectionID& connID, protocol::PacketNumber pn,
                    protocol::PacketNumberLen pnLen, protocol::KeyPhaseBit kp) {
  if (!logger.Debug()) return;
  logger.Debugf("\tShort Header{DestConnectionID: %s, PacketNumber: %lld, PacketNumberLen: %d, KeyPhase: %s}",
                connID.String().c_str(), static_cast<long long>(pn), static_cast<int>(pnLen), protocol::ToString(kp));
}

}  // namespace quic::wire
