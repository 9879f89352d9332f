// QUIC packet headers of versions 1 (RFC 9000 section 17) and 2 (RFC 9369),
// and the routing functions that read raw datagrams.
//
// A long header is read in two passes: ParsePacket stops at the Length field,
// while the first byte is still under header protection; once protection
// is removed, Header::ParseExtended re-reads the first byte and reads the
// packet number. Short headers are read and written in place, without
// allocation. No parser stops the process on any input: each returns an
// error value, sometimes together with the parsed header (a small struct).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/utils/byte_writer.h"
#include "quic/internal/utils/error.h"
#include "quic/internal/utils/log.h"

namespace quic::wire {

// "unsupported version": comes with a header whose version and connection
// IDs are filled.
const utils::Error& ErrUnsupportedVersion();
// "invalid reserved bits": comes with a complete header, so that the caller
// can close the connection with PROTOCOL_VIOLATION.
const utils::Error& ErrInvalidReservedBits();

// Routing functions on raw datagrams.
inline constexpr bool IsLongHeaderPacket(uint8_t firstByte) { return (firstByte & 0x80) != 0; }
inline constexpr bool IsPotentialQUICPacket(uint8_t firstByte) { return (firstByte & 0x40) != 0; }
// The version at bytes 1 to 4; "EOF" for fewer than 5 bytes.
[[nodiscard]] utils::Result<protocol::Version> ParseVersion(std::span<const uint8_t> b);
bool IsVersionNegotiationPacket(std::span<const uint8_t> b);
bool Is0RTTPacket(std::span<const uint8_t> b);
// The destination connection ID of a datagram. A short header's ID has the
// receiver's own length shortHeaderConnIDLen (at most 20). Errors: "EOF",
// protocol::ErrInvalidConnectionIDLen.
[[nodiscard]] utils::Result<protocol::ConnectionID> ParseConnectionID(std::span<const uint8_t> data,
                                                                      size_t shortHeaderConnIDLen);

struct ArbitraryLenConnectionIDs {
  size_t bytesParsed = 0;  // 7 + both lengths
  protocol::ArbitraryLenConnectionID dest;
  protocol::ArbitraryLenConnectionID src;
};
// The connection IDs of a long header of any version (up to 255 bytes each).
// Error: "EOF".
[[nodiscard]] utils::Result<ArbitraryLenConnectionIDs> ParseArbitraryLenConnectionIDs(std::span<const uint8_t> data);

struct ExtendedHeaderResult;

// A long header read up to its Length field.
struct Header {
  uint8_t typeByte = 0;         // the first byte, still under header protection
  protocol::PacketType Type{};  // unset (0) for version negotiation packets
  protocol::Version Version{};
  protocol::ConnectionID SrcConnectionID;
  protocol::ConnectionID DestConnectionID;
  protocol::ByteCount Length = 0;     // bytes of packet number and payload after the header
  std::vector<uint8_t> Token;         // Initial: the token; Retry: the retry token
  protocol::ByteCount parsedLen = 0;  // first byte included, packet number excluded

  protocol::ByteCount ParsedLen() const { return parsedLen; }
  // The second pass over the whole packet, header protection removed. Errors:
  // "EOF"; ErrInvalidReservedBits together with the complete header.
  ExtendedHeaderResult ParseExtended(std::span<const uint8_t> data) const;
};

// A long header with its packet number; also what the packer writes.
struct ExtendedHeader : Header {
  protocol::KeyPhaseBit KeyPhase = protocol::KeyPhaseUndefined;  // stays undefined in long headers
  protocol::PacketNumberLen PacketNumberLen = 0;
  // As read from the wire (truncated), or the full number when writing.
  protocol::PacketNumber PacketNumber = 0;

  // Appends the header: the Length field always in 2 bytes (a Length above
  // 16383 is a broken invariant), the low PacketNumberLen bytes of the
  // packet number. A Retry header ends after the token (the caller appends
  // the integrity tag). Errors, with nothing appended: "invalid connection
  // ID length: %d bytes", "invalid packet number length: %d".
  [[nodiscard]] utils::Error Append(utils::ByteWriter& b, protocol::Version v) const;
  // The bytes Append writes, counting the fixed 2-byte Length field.
  protocol::ByteCount GetLength(protocol::Version v) const;
  // One debug line; the token is shown only by length and fingerprint.
  void Log(const utils::Logger& logger) const;
  std::string LogLine() const;
};

struct ExtendedHeaderResult {
  ExtendedHeader hdr;  // complete when err is null or ErrInvalidReservedBits
  utils::Error err;
};

struct ParsePacketResult {
  Header hdr;                       // filled on success, and with ErrUnsupportedVersion
  std::span<const uint8_t> packet;  // this packet: ParsedLen() + Length bytes
  std::span<const uint8_t> rest;    // the rest of the datagram (coalesced packets)
  utils::Error err;
};
// Splits the first long-header packet off a datagram. Errors: "not a long
// header packet", "not a QUIC packet", "EOF", "unexpected EOF" (a cut
// varint), protocol::ErrInvalidConnectionIDLen, ErrUnsupportedVersion (with
// the header), "packet length (%d bytes) is smaller than the expected length
// (%d bytes)".
ParsePacketResult ParsePacket(std::span<const uint8_t> data);

struct ShortHeaderResult {
  size_t hdrLen = 0;
  protocol::PacketNumber pn = 0;  // as read (truncated)
  protocol::PacketNumberLen pnLen = 0;
  protocol::KeyPhaseBit kp = protocol::KeyPhaseUndefined;
  utils::Error err;  // the values are complete when null or ErrInvalidReservedBits
};
// Errors: "EOF", "not a short header packet", "not a QUIC packet",
// ErrInvalidReservedBits (with all values).
ShortHeaderResult ParseShortHeader(std::span<const uint8_t> data, size_t connIDLen);
// Error: "invalid packet number length: %d", nothing appended.
[[nodiscard]] utils::Error AppendShortHeader(utils::ByteWriter& b, const protocol::ConnectionID& connID,
                                             protocol::PacketNumber pn, protocol::PacketNumberLen pnLen,
                                             protocol::KeyPhaseBit kp);
inline protocol::ByteCount ShortHeaderLen(const protocol::ConnectionID& connID, protocol::PacketNumberLen pnLen) {
  return 1 + static_cast<protocol::ByteCount>(connID.Len()) + pnLen;
}
void LogShortHeader(const utils::Logger& logger, const protocol::ConnectionID& connID, protocol::PacketNumber pn,
                    protocol::PacketNumberLen pnLen, protocol::KeyPhaseBit kp);

// The low pnLen bytes of pn, big-endian. Error: "invalid packet number
// length: %d".
[[nodiscard]] utils::Error appendPacketNumber(utils::ByteWriter& b, protocol::PacketNumber pn,
                                              protocol::PacketNumberLen pnLen);

}  // namespace quic::wire
