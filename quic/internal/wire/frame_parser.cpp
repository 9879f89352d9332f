/*
 * Splits reading a frame into a type step and a body step. ParseType does all the gating by
 * extension switch and encryption level; the body methods repeat none of it, so a caller has to go
 * through ParseType first and then pass on the bytes after its consumed count. The body methods
 * delegate to free parsers and wrap their plain errors. Parsing changes no state except the reused
 * ACK frame, while the switches and the ACK delay exponent must be set before the frames that
 * depend on them arrive.
 */
#include "quic/internal/wire/frame_parser.h"

#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/check.h"
#include "quic/internal/utils/text.h"
#include "quic/quicvarint/varint.h"

namespace quic::wire {

using protocol::EncryptionLevel;

namespace {

// Only the text of the cause is kept. A body cut short thus becomes a transport error that reads
// "EOF" and cannot be mistaken for the bare ErrEOF with which ParseType ends the payload.
utils::Error frameEncodingError(FrameType t, const utils::Error& cause) {
  return utils::MakeError<qerr::TransportError>(false, t, qerr::FrameEncodingError, cause.Text());
}

// The frame types each encryption level admits. These lists are the stack's
// own: unlike RFC 9000 table 3 they refuse a transport CONNECTION_CLOSE in
// 0-RTT packets and let HANDSHAKE_DONE through there (a server, the only
// receiver of 0-RTT, refuses it later with PROTOCOL_VIOLATION).
bool allowedAtLevel(FrameType t, EncryptionLevel level) {
  // Initial and Handshake list what they admit, 0-RTT lists what it refuses. A newly added frame
  // type is therefore refused at the first two and admitted in 0-RTT until someone lists it here.
  switch (level) {
    case protocol::EncryptionInitial:
    case protocol::EncryptionHandshake:
      return t == FrameTypePing || t == FrameTypeAck || t == FrameTypeAckECN || t == FrameTypeCrypto ||
             t == FrameTypeConnectionClose;
    case protocol::Encryption0RTT:
      return !(t == FrameTypeAck || t == FrameTypeAckECN || t == FrameTypeCrypto || t == FrameTypeNewToken ||
               t == FrameTypeRetireConnectionID || t == FrameTypePathResponse || t == FrameTypeConnectionClose);
    case protocol::Encryption1RTT:
      return true;
  }
  // Reached only with a value outside the four cases. No return follows, so this call must not
  // come back.
  utils::Fatal("unknown encryption level");
}

}  // namespace

FrameParser::FrameParser(bool supportsDatagrams_, bool supportsResetStreamAt_, bool supportsAckFrequency_)
    : supportsDatagrams(supportsDatagrams_),
      supportsResetStreamAt(supportsResetStreamAt_),
      supportsAckFrequency(supportsAckFrequency_) {}

bool FrameParser::IsKnownFrameType(FrameType t) const {
  // Covers the whole range up to 0x1e with one comparison. Extension types lie above it,
  // IMMEDIATE_ACK (0x1f) directly so.
  if (t <= FrameTypeHandshakeDone) return true;
  if (supportsDatagrams && IsDatagramFrameType(t)) return true;
  if (supportsResetStreamAt && t == FrameTypeResetStreamAt) return true;
  if (supportsAckFrequency && (t == FrameTypeAckFrequency || t == FrameTypeImmediateAck)) return true;
  if (supportsMultipath && (t == FrameTypeAddAddress || t == FrameTypePaths || t == FrameTypeClosePath)) {
    return true;
  }
  return false;
}

ParsedType FrameParser::ParseType(std::span<const uint8_t> b, EncryptionLevel encLevel) const {
  size_t consumed = 0;
  while (consumed < b.size()) {
    quicvarint::ParseResult p = quicvarint::Parse(b.subspan(consumed));
    // The length is not yet added here, so consumed counts only the padding before the broken
    // varint: 2 for the bytes 00 00 40.
    if (p.err)
      return {0, consumed, utils::MakeError<qerr::TransportError>(false, 0, qerr::FrameEncodingError, p.err.Text())};
    consumed += p.length;
    const FrameType t = p.value;
    // Runs of PADDING anywhere in the payload are consumed here.
    if (t == FrameTypePadding) continue;
    if (!IsKnownFrameType(t)) {
      // Returns before the level check, so an unknown type that is let through passes at every
      // encryption level.
      if (allowUnknownFrameTypes) return {t, consumed, {}};
      return {t, consumed,
              utils::MakeError<qerr::TransportError>(false, t, qerr::FrameEncodingError, "unknown frame type")};
    }
    if (!allowedAtLevel(t, encLevel)) {
      return {t, consumed,
              utils::MakeError<qerr::TransportError>(
                  false, t, qerr::FrameEncodingError,
                  utils::Sprintf("%llu not allowed at encryption level %s", static_cast<unsigned long long>(t),
                                 protocol::ToString(encLevel)))};
    }
    return {t, consumed, {}};
  }
  // Reached when the payload is empty or held nothing but PADDING.
  return {0, consumed, utils::ErrEOF()};
}

utils::Result<Parsed<StreamFrame*>> FrameParser::ParseStreamFrame(FrameType frameType, std::span<const uint8_t> data,
                                                                  protocol::Version v) const {
  // The qualifier is needed: inside the class the bare name finds this method instead of the free
  // function.
  auto r = wire::ParseStreamFrame(data, frameType, v);
  if (!r) return utils::Failure(frameEncodingError(frameType, r.error()));
  return r;
}

utils::Result<Parsed<AckFrame*>> FrameParser::ParseAckFrame(FrameType frameType, std::span<const uint8_t> data,
                                                            EncryptionLevel encLevel, protocol::Version v) {
  // The frame is reused, so ranges and ECN counts of the previous ACK have to go first. A parse
  // that fails has therefore already destroyed the previous ACK as well.
  ackFrame.Reset();
  // Initial and Handshake ACKs always use the default exponent (RFC 9000
  // section 18.2, ack_delay_exponent applies to 1-RTT only).
  const uint8_t exponent = encLevel == protocol::Encryption1RTT ? ackDelayExponent : protocol::DefaultAckDelayExponent;
  auto r = parseAckFrame(ackFrame, data, frameType, exponent, v);
  if (!r) return utils::Failure(frameEncodingError(frameType, r.error()));
  return Parsed<AckFrame*>{&ackFrame, *r};
}

utils::Result<Parsed<std::shared_ptr<DatagramFrame>>> FrameParser::ParseDatagramFrame(FrameType frameType,
                                                                                      std::span<const uint8_t> data,
                                                                                      protocol::Version v) const {
  auto r = parseDatagramFrame(data, frameType, v);
  if (!r) return utils::Failure(frameEncodingError(frameType, r.error()));
  return r;
}

utils::Result<Parsed<FramePtr>> FrameParser::ParseLessCommonFrame(FrameType frameType, std::span<const uint8_t> data,
                                                                  protocol::Version v) const {
  auto r = parseLessCommonFrame(data, frameType, v);
  if (!r) return utils::Failure(frameEncodingError(frameType, r.error()));
  return r;
}

}  // namespace quic::wire
