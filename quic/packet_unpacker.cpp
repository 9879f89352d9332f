/*
 * Both unpack methods take the same path: fetch the opener, check the length, unmask the header in
 * place, parse it, restore payload bytes that were unmasked along with it, widen the packet number
 * and open the body over itself. The order is forced, because the packet number's length can be
 * read only after unmasking, and the AEAD takes the full number and the unmasked header as input.
 * The opener is fetched before the first write, so a key error leaves the buffer as it arrived. A
 * reserved-bits error travels as a flag until the open has succeeded.
 */
#include "quic/packet_unpacker.h"

#include <algorithm>
#include <array>

#include "quic/internal/handshake/crypto_setup.h"
#include "quic/internal/qerr/errors.h"

namespace quic {

namespace {

// The packet-number field is at most 4 bytes, and the header-protection
// sample is the 16 bytes after it (RFC 9001 section 5.4.2).
constexpr size_t maxPNLen = 4;
constexpr size_t sampleLen = 16;

utils::Error tooSmall(std::span<const uint8_t> data, size_t hdrLen) {
  // Signed arithmetic, because data may be shorter than the header: 5 bytes with hdrLen 9 must
  // print as -4, not as a huge wrapped number.
  const auto after = static_cast<long long>(data.size()) - static_cast<long long>(hdrLen);
  return utils::MakeError<headerParseError>(
      utils::Errorf("packet too small, expected at least 20 bytes after the header, got %lld", after));
}

// Unmasks the first byte and the 4 bytes that may hold the packet number;
// returns a copy of those 4 bytes as received.
template <class Decryptor>
std::array<uint8_t, maxPNLen> removeHeaderProtection(Decryptor& hd, std::span<uint8_t> data, size_t hdrLen) {
  std::array<uint8_t, maxPNLen> orig{};
  std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(hdrLen), maxPNLen, orig.begin());
  // The sample starts 4 bytes after the packet number's start, whatever the number's real length;
  // with hdrLen 9 it covers bytes 13 to 28. Callers must have checked the length first, since
  // nothing here does.
  hd.DecryptHeader(data.subspan(hdrLen + maxPNLen, sampleLen), &data[0], data.subspan(hdrLen, maxPNLen));
  return orig;
}

// The bytes beyond a short packet number are payload, protected by the
// AEAD only: put them back as received.
void restorePayloadBytes(std::span<uint8_t> data, size_t hdrLen, protocol::PacketNumberLen pnLen,
                         const std::array<uint8_t, maxPNLen>& orig) {
  // With pnLen 2, bytes 2 and 3 of the field are put back; with pnLen 4 the loop does nothing.
  for (size_t i = pnLen; i < maxPNLen; ++i) data[hdrLen + i] = orig[i];
}

const utils::Error& emptyPacket() {
  static const utils::Error err = qerr::NewTransportError(qerr::ProtocolViolation, "empty packet");
  return err;
}

}  // namespace

wire::ExtendedHeaderResult unpackLongHeader(handshake::LongHeaderOpener& hd, const wire::Header& hdr,
                                            std::span<uint8_t> data) {
  const auto hdrLen = static_cast<size_t>(hdr.ParsedLen());
  wire::ExtendedHeaderResult r;
  if (data.size() < hdrLen + maxPNLen + sampleLen) {
    r.err = tooSmall(data, hdrLen);
    return r;
  }
  const std::array<uint8_t, maxPNLen> orig = removeHeaderProtection(hd, data, hdrLen);
  r = hdr.ParseExtended(data);
  // Reserved bits do not stop the work here: the header is complete, and the caller needs it to
  // open the packet before it may report them.
  if (r.err && r.err != wire::ErrInvalidReservedBits()) return r;
  restorePayloadBytes(data, hdrLen, r.hdr.PacketNumberLen, orig);
  return r;
}

utils::Result<unpackedPacket> packetUnpacker::UnpackLongHeader(const wire::Header& hdr, std::span<uint8_t> data) {
  // The initial failure is only a placeholder. Each case that leaves the switch assigns o, and the
  // default case returns.
  utils::Result<handshake::LongHeaderOpener*> o = utils::Failure(handshake::ErrKeysDropped());
  unpackedPacket p;
  switch (hdr.Type) {
    case protocol::PacketTypeInitial:
      p.encryptionLevel = protocol::EncryptionInitial;
      o = cs_.GetInitialOpener();
      break;
    case protocol::PacketTypeHandshake:
      p.encryptionLevel = protocol::EncryptionHandshake;
      o = cs_.GetHandshakeOpener();
      break;
    case protocol::PacketType0RTT:
      p.encryptionLevel = protocol::Encryption0RTT;
      o = cs_.Get0RTTOpener();
      break;
    default:
      return utils::Failure(utils::Errorf("unknown packet type: %s", protocol::ToString(hdr.Type).c_str()));
  }
  if (!o) return utils::Failure(o.error());
  handshake::LongHeaderOpener& opener = **o;

  wire::ExtendedHeaderResult r = unpackLongHeader(opener, hdr, data);
  const bool reservedBitsSet = r.err == wire::ErrInvalidReservedBits();
  if (r.err && !reservedBitsSet) {
    // A length error already has the type that callers test for; parser errors are wrapped so that
    // they match it too.
    if (r.err.As<headerParseError>() != nullptr) return utils::Failure(r.err);
    return utils::Failure(utils::MakeError<headerParseError>(r.err));
  }
  p.hdr = std::move(r.hdr);
  // The wire carries only the low bytes of the number. The opener rebuilds the rest, and Open
  // needs the full value.
  p.hdr.PacketNumber = opener.DecodePacketNumber(p.hdr.PacketNumber, p.hdr.PacketNumberLen);

  const auto extHdrLen = static_cast<size_t>(p.hdr.ParsedLen());
  std::span<uint8_t> body = data.subspan(extHdrLen);
  // body is both source and destination. The associated data is the header after unmasking, so it
  // must not be changed between parsing and this call.
  auto opened = opener.Open(body, body, p.hdr.PacketNumber, data.first(extHdrLen));
  if (!opened) return utils::Failure(opened.error());
  // Only now is it certain that the peer set the bits: before the open an
  // attacker could have flipped them (RFC 9000 section 17.2).
  if (reservedBitsSet) return utils::Failure(wire::ErrInvalidReservedBits());
  // Tested after the reserved bits, so an empty packet that also has them set reports the reserved
  // bits.
  if (opened->empty()) return utils::Failure(emptyPacket());
  p.data = *opened;
  return p;
}

utils::Result<unpackedShortHeaderPacket> packetUnpacker::UnpackShortHeader(monotime::Time rcvTime,
                                                                           std::span<uint8_t> data) {
  auto o = cs_.Get1RTTOpener();
  if (!o) return utils::Failure(o.error());
  handshake::ShortHeaderOpener& opener = **o;

  // A short header does not state its connection ID length, so the configured one is used: an
  // 8-byte ID gives 9, and the packet then needs at least 29 bytes.
  const size_t hdrLen = 1 + static_cast<size_t>(shortHdrConnIDLen_);
  if (data.size() < hdrLen + maxPNLen + sampleLen) return utils::Failure(tooSmall(data, hdrLen));
  const std::array<uint8_t, maxPNLen> orig = removeHeaderProtection(opener, data, hdrLen);
  const wire::ShortHeaderResult h = wire::ParseShortHeader(data, static_cast<size_t>(shortHdrConnIDLen_));
  const bool reservedBitsSet = h.err == wire::ErrInvalidReservedBits();
  if (h.err && !reservedBitsSet) return utils::Failure(utils::MakeError<headerParseError>(h.err));
  restorePayloadBytes(data, hdrLen, h.pnLen, orig);

  const protocol::PacketNumber pn = opener.DecodePacketNumber(h.pn, h.pnLen);
  // h.hdrLen counts the packet number and the local hdrLen does not: with an 8-byte ID and a
  // 2-byte number they are 11 and 9.
  std::span<uint8_t> body = data.subspan(h.hdrLen);
  auto opened = opener.Open(body, body, rcvTime, pn, h.kp, data.first(h.hdrLen));
  if (!opened) return utils::Failure(opened.error());
  if (reservedBitsSet) return utils::Failure(wire::ErrInvalidReservedBits());
  if (opened->empty()) return utils::Failure(emptyPacket());
  unpackedShortHeaderPacket p;
  p.pn = pn;
  p.pnLen = h.pnLen;
  p.kp = h.kp;
  p.data = *opened;
  return p;
}

std::unique_ptr<packetUnpacker> newPacketUnpacker(handshake::CryptoSetup& cs, int shortHdrConnIDLen) {
  return std::make_unique<packetUnpacker>(cs, shortHdrConnIDLen);
}

}  // namespace quic
