/*
 * Encodes frames to bytes and decodes them again. For each frame type, Append writes the type and
 * fields while Length computes the same size without writing, so the two must change together. In
 * the other direction parseLessCommonFrame picks a body parser by type; each one reads its fields
 * in the order Append wrote them and returns the frame with the number of bytes read. Parsed
 * frames own copies of their data, so they do not depend on the packet buffer. Input that ends too
 * early is reported as "EOF".
 */
#include "quic/internal/wire/frames.h"

#include <limits>

#include "quic/internal/utils/byte_reader.h"
#include "quic/internal/utils/check.h"
#include "quic/internal/utils/text.h"
#include "quic/quicvarint/varint.h"

namespace quic::wire {

using protocol::ByteCount;
using protocol::Version;
using quicvarint::Len;

namespace {

// Encoded size of a varint: 1 byte up to 63, 2 up to 16383, 4 up to 2^30 - 1, then 8. The two
// overloads let signed and unsigned fields be passed without a cast at each call.
ByteCount L(uint64_t v) { return static_cast<ByteCount>(Len(v)); }
ByteCount L(int64_t v) { return static_cast<ByteCount>(Len(static_cast<uint64_t>(v))); }

void putVarint(utils::ByteWriter& b, uint64_t v) { quicvarint::Append(b, v); }
// A negative value would turn into one of at least 2^63, more than the 62 bits a varint can hold,
// so signed fields must be zero or more.
void putVarint(utils::ByteWriter& b, int64_t v) { quicvarint::Append(b, static_cast<uint64_t>(v)); }

utils::Error eof() { return utils::ErrEOF(); }

// A varint field; any truncation reads as "EOF".
bool readVarint(utils::ByteReader& r, uint64_t& out) { return quicvarint::Read(r, out); }

// A length-prefixed byte string; a length beyond the input reads as "EOF".
bool readLengthPrefixed(utils::ByteReader& r, std::span<const uint8_t>& out) {
  uint64_t n = 0;
  // A copy of the reader remembers the position, so a failure leaves r where it was, even if the
  // length itself had been read.
  utils::ByteReader save = r;
  // The length is compared as a 64-bit value before the cast to size_t, which could otherwise cut
  // a huge length down to a small one. The result is a view into the input; callers copy it.
  if (!readVarint(r, n) || n > r.Len() || !r.ReadBytes(static_cast<size_t>(n), out)) {
    r = save;
    return false;
  }
  return true;
}

}  // namespace

// PING, HANDSHAKE_DONE, IMMEDIATE_ACK: the type alone.

utils::Error PingFrame::Append(utils::ByteWriter& b, Version) const {
  // Types below 64 are written as a plain byte, which is identical to their varint encoding.
  b.WriteUint8(FrameTypePing);
  return {};
}
ByteCount PingFrame::Length(Version) const { return 1; }

utils::Error HandshakeDoneFrame::Append(utils::ByteWriter& b, Version) const {
  b.WriteUint8(FrameTypeHandshakeDone);
  return {};
}
ByteCount HandshakeDoneFrame::Length(Version) const { return 1; }

utils::Error ImmediateAckFrame::Append(utils::ByteWriter& b, Version) const {
  b.WriteUint8(FrameTypeImmediateAck);
  return {};
}
ByteCount ImmediateAckFrame::Length(Version) const { return 1; }

// RESET_STREAM / RESET_STREAM_AT

utils::Error ResetStreamFrame::Append(utils::ByteWriter& b, Version) const {
  // A reset with reliable size 0 is a plain RESET_STREAM.
  putVarint(b, ReliableSize != 0 ? FrameTypeResetStreamAt : FrameTypeResetStream);
  putVarint(b, StreamID);
  putVarint(b, ErrorCode);
  putVarint(b, FinalSize);
  if (ReliableSize != 0) putVarint(b, ReliableSize);
  return {};
}

// Both possible types are below 64 and take one byte. Stream 4, code 0 and final size 7 need 1 + 1
// + 1 + 1 = 4 bytes; a reliable size of 5 makes it 5.
ByteCount ResetStreamFrame::Length(Version) const {
  ByteCount n = 1 + L(StreamID) + L(ErrorCode) + L(FinalSize);
  if (ReliableSize > 0) n += L(ReliableSize);
  return n;
}

// STOP_SENDING

utils::Error StopSendingFrame::Append(utils::ByteWriter& b, Version) const {
  b.WriteUint8(FrameTypeStopSending);
  putVarint(b, StreamID);
  putVarint(b, ErrorCode);
  return {};
}
ByteCount StopSendingFrame::Length(Version) const { return 1 + L(StreamID) + L(ErrorCode); }

// CRYPTO

utils::Error CryptoFrame::Append(utils::ByteWriter& b, Version) const {
  b.WriteUint8(FrameTypeCrypto);
  putVarint(b, Offset);
  putVarint(b, static_cast<uint64_t>(Data.size()));
  b.Write(Data);
  return {};
}

// Offset 5 with 10 bytes of data takes 1 + 1 + 1 + 10 = 13.
ByteCount CryptoFrame::Length(Version) const {
  const auto n = static_cast<uint64_t>(Data.size());
  return 1 + L(Offset) + L(n) + static_cast<ByteCount>(n);
}

// The largest number of data bytes for which a frame at this Offset still fits into maxSize. A
// result of 0 means that no data fits.
ByteCount CryptoFrame::MaxDataLen(ByteCount maxSize) const {
  // Type, offset, and a length field of at least 1 byte.
  const ByteCount header = 1 + L(Offset) + 1;
  if (maxSize < header) return 0;
  // With Offset 5 and maxSize 100 the header is 3 and room 97, which becomes 96: 1 + 1 + 2 + 96 =
  // 100. With maxSize 67 room goes from 64 to 63, whose length field is back to one byte, so the
  // frame takes 66 and one byte stays unused.
  ByteCount room = maxSize - header;
  // From 64 bytes on the length field takes 2 bytes.
  if (room >= 64) room--;
  return room;
}

// Three outcomes: {nullptr, false} when the frame fits as it is, {nullptr, true} when it is too
// long but no data would fit, and {front, true} after a split. In the last case this object has
// become the remainder, and the returned frame holds the earlier bytes. In the first two it is
// unchanged.
CryptoFrame::Split CryptoFrame::MaybeSplitOffFrame(ByteCount maxSize, Version v) {
  if (Length(v) <= maxSize) return {nullptr, false};
  const ByteCount n = MaxDataLen(maxSize);
  if (n == 0) return {nullptr, true};
  const auto cut = static_cast<size_t>(n);
  // The remainder has to keep at least one byte. A cut at the end would leave an empty frame
  // behind, and one past the end would make the iterators below invalid.
  PLEXORA_CHECK(cut < Data.size(), "CryptoFrame: split point beyond the data");
  // The split-off part takes the old buffer; only the rest is copied.
  auto front = std::make_shared<CryptoFrame>(Offset, std::move(Data));
  // The tail must be copied out before the resize below destroys it. Data was moved from, so it
  // gets its whole content here.
  Data.assign(front->Data.begin() + static_cast<std::ptrdiff_t>(cut), front->Data.end());
  front->Data.resize(cut);
  // Changed last, because front was built with the old value. With Offset 5 and a cut of 96, front
  // covers 5 to 100 and this frame continues at 101.
  Offset += n;
  return {std::move(front), true};
}

// NEW_TOKEN

utils::Error NewTokenFrame::Append(utils::ByteWriter& b, Version) const {
  b.WriteUint8(FrameTypeNewToken);
  // parseNewToken refuses a length of 0, so a token needs at least one byte to be read back.
  putVarint(b, static_cast<uint64_t>(Token.size()));
  b.Write(Token);
  return {};
}
ByteCount NewTokenFrame::Length(Version) const {
  const auto n = static_cast<uint64_t>(Token.size());
  return 1 + L(n) + static_cast<ByteCount>(n);
}

// MAX_DATA, MAX_STREAM_DATA, MAX_STREAMS

utils::Error MaxDataFrame::Append(utils::ByteWriter& b, Version) const {
  b.WriteUint8(FrameTypeMaxData);
  putVarint(b, MaximumData);
  return {};
}
ByteCount MaxDataFrame::Length(Version) const { return 1 + L(MaximumData); }

utils::Error MaxStreamDataFrame::Append(utils::ByteWriter& b, Version) const {
  b.WriteUint8(FrameTypeMaxStreamData);
  putVarint(b, StreamID);
  putVarint(b, MaximumStreamData);
  return {};
}
ByteCount MaxStreamDataFrame::Length(Version) const { return 1 + L(StreamID) + L(MaximumStreamData); }

utils::Error MaxStreamsFrame::Append(utils::ByteWriter& b, Version) const {
  // The direction is carried by the type alone; the body is the same for both. Any value other
  // than bidi is written as uni.
  b.WriteUint8(Type == protocol::StreamTypeBidi ? FrameTypeBidiMaxStreams : FrameTypeUniMaxStreams);
  putVarint(b, MaxStreamNum);
  return {};
}
ByteCount MaxStreamsFrame::Length(Version) const { return 1 + L(MaxStreamNum); }

// DATA_BLOCKED, STREAM_DATA_BLOCKED, STREAMS_BLOCKED

utils::Error DataBlockedFrame::Append(utils::ByteWriter& b, Version) const {
  b.WriteUint8(FrameTypeDataBlocked);
  putVarint(b, MaximumData);
  return {};
}
ByteCount DataBlockedFrame::Length(Version) const { return 1 + L(MaximumData); }

utils::Error StreamDataBlockedFrame::Append(utils::ByteWriter& b, Version) const {
  b.WriteUint8(FrameTypeStreamDataBlocked);
  putVarint(b, StreamID);
  putVarint(b, MaximumStreamData);
  return {};
}
ByteCount StreamDataBlockedFrame::Length(Version) const { return 1 + L(StreamID) + L(MaximumStreamData); }

utils::Error StreamsBlockedFrame::Append(utils::ByteWriter& b, Version) const {
  b.WriteUint8(Type == protocol::StreamTypeBidi ? FrameTypeBidiStreamBlocked : FrameTypeUniStreamBlocked);
  putVarint(b, StreamLimit);
  return {};
}
ByteCount StreamsBlockedFrame::Length(Version) const { return 1 + L(StreamLimit); }

// NEW_CONNECTION_ID, RETIRE_CONNECTION_ID

utils::Error NewConnectionIDFrame::Append(utils::ByteWriter& b, Version) const {
  // Checked before the first write, so a refused frame leaves the buffer untouched.
  if (ConnectionID.Len() > protocol::MaxConnIDLen) {
    return utils::Errorf("invalid connection ID length: %zu", ConnectionID.Len());
  }
  b.WriteUint8(FrameTypeNewConnectionID);
  putVarint(b, SequenceNumber);
  putVarint(b, RetirePriorTo);
  // The ID length is a single plain byte, not a varint, and the parser reads it as such.
  b.WriteUint8(static_cast<uint8_t>(ConnectionID.Len()));
  b.Write(ConnectionID.Bytes());
  // No length precedes the token; the reader takes a fixed 16 bytes.
  b.Write(StatelessResetToken);
  return {};
}
// The second 1 is the ID length byte and 16 the token. Sequence 3, retire 1 and a two-byte ID take
// 1 + 1 + 1 + 1 + 2 + 16 = 22.
ByteCount NewConnectionIDFrame::Length(Version) const {
  return 1 + L(SequenceNumber) + L(RetirePriorTo) + 1 + static_cast<ByteCount>(ConnectionID.Len()) + 16;
}

utils::Error RetireConnectionIDFrame::Append(utils::ByteWriter& b, Version) const {
  b.WriteUint8(FrameTypeRetireConnectionID);
  putVarint(b, SequenceNumber);
  return {};
}
ByteCount RetireConnectionIDFrame::Length(Version) const { return 1 + L(SequenceNumber); }

// PATH_CHALLENGE, PATH_RESPONSE

utils::Error PathChallengeFrame::Append(utils::ByteWriter& b, Version) const {
  b.WriteUint8(FrameTypePathChallenge);
  b.Write(Data);
  return {};
}
// One type byte and the eight data bytes, which have no length field.
ByteCount PathChallengeFrame::Length(Version) const { return 9; }

utils::Error PathResponseFrame::Append(utils::ByteWriter& b, Version) const {
  b.WriteUint8(FrameTypePathResponse);
  b.Write(Data);
  return {};
}
ByteCount PathResponseFrame::Length(Version) const { return 9; }

// CONNECTION_CLOSE

utils::Error ConnectionCloseFrame::Append(utils::ByteWriter& b, Version) const {
  b.WriteUint8(IsApplicationError ? FrameTypeApplicationClose : FrameTypeConnectionClose);
  putVarint(b, ErrorCode);
  // An application close has no frame type field. The parser decides by the type in the same way;
  // a mismatch would make it read this value as the reason length.
  if (!IsApplicationError) putVarint(b, FrameType);
  putVarint(b, static_cast<uint64_t>(ReasonPhrase.size()));
  b.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ReasonPhrase.data()), ReasonPhrase.size()));
  return {};
}
// Code 10, frame type 8 and a reason of 7 bytes take 1 + 1 + 1 + 1 + 7 = 11 as a transport close,
// and 10 as an application close, where the frame type falls away.
ByteCount ConnectionCloseFrame::Length(Version) const {
  const auto n = static_cast<uint64_t>(ReasonPhrase.size());
  ByteCount l = 1 + L(ErrorCode) + L(n) + static_cast<ByteCount>(n);
  if (!IsApplicationError) l += L(FrameType);
  return l;
}

// DATAGRAM

utils::Error DatagramFrame::Append(utils::ByteWriter& b, Version) const {
  b.WriteUint8(DataLenPresent ? FrameTypeDatagramWithLength : FrameTypeDatagramNoLength);
  // Without a length the data runs to the end of the packet, and the parser takes all that
  // remains. Such a frame must therefore be the last one in its packet.
  if (DataLenPresent) putVarint(b, static_cast<uint64_t>(Data.size()));
  b.Write(Data);
  return {};
}
// 64 bytes of data take 1 + 64 + 2 = 67 with a length field and 65 without.
ByteCount DatagramFrame::Length(Version) const {
  const auto n = static_cast<uint64_t>(Data.size());
  ByteCount l = 1 + static_cast<ByteCount>(n);
  if (DataLenPresent) l += L(n);
  return l;
}

// ADD_ADDRESS, PATHS, CLOSE_PATH (two-byte types)

utils::Error AddAddressFrame::Append(utils::ByteWriter& b, Version) const {
  // The address goes out without a length, and the reader derives its size from the IP version. A
  // mismatch would shift the port and everything after it. Both checks precede the first write, so
  // an error leaves the buffer untouched.
  if (IPVersion == 4 && Address.size() != 4) return utils::NewError("IPv4 address must be 4 bytes");
  if (IPVersion == 6 && Address.size() != 16) return utils::NewError("IPv6 address must be 16 bytes");
  // Types from 64 up need the two-byte varint form, 40 40 for 0x40. WriteUint8 would produce a
  // broken type.
  putVarint(b, FrameTypeAddAddress);
  putVarint(b, AddressID);
  putVarint(b, SequenceNumber);
  b.WriteUint8(IPVersion);
  b.Write(Address);
  b.WriteUint16(Port);
  return {};
}
// The leading 2 is the type, the 1 the IP version and the last 2 the fixed-width port. An IPv4
// address with one-byte ID and sequence number takes 2 + 1 + 1 + 1 + 4 + 2 = 11.
ByteCount AddAddressFrame::Length(Version) const {
  return 2 + L(AddressID) + L(SequenceNumber) + 1 + static_cast<ByteCount>(Address.size()) + 2;
}

utils::Error PathsFrame::Append(utils::ByteWriter& b, Version) const {
  putVarint(b, FrameTypePaths);
  putVarint(b, AvailablePaths);
  putVarint(b, ActivePaths);
  return {};
}
ByteCount PathsFrame::Length(Version) const { return 2 + L(AvailablePaths) + L(ActivePaths); }

utils::Error ClosePathFrame::Append(utils::ByteWriter& b, Version) const {
  putVarint(b, FrameTypeClosePath);
  putVarint(b, PathID);
  putVarint(b, ErrorCode);
  putVarint(b, static_cast<uint64_t>(ReasonPhrase.size()));
  b.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ReasonPhrase.data()), ReasonPhrase.size()));
  return {};
}
// The type takes two bytes here, and unlike a transport CONNECTION_CLOSE there is no frame type
// field to count.
ByteCount ClosePathFrame::Length(Version) const {
  const auto n = static_cast<uint64_t>(ReasonPhrase.size());
  return 2 + L(PathID) + L(ErrorCode) + L(n) + static_cast<ByteCount>(n);
}

// ACK_FREQUENCY

namespace {
// Fractions of a microsecond are dropped, so 1500ns gives 1, and a negative delay gives 0. Append
// and Length both go through here and thus agree on the size of the field.
uint64_t delayMicros(monotime::Duration d) {
  const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us < 0 ? 0 : static_cast<uint64_t>(us);
}
}  // namespace

utils::Error AckFrequencyFrame::Append(utils::ByteWriter& b, Version) const {
  putVarint(b, FrameTypeAckFrequency);
  putVarint(b, SequenceNumber);
  putVarint(b, AckElicitingThreshold);
  putVarint(b, delayMicros(RequestMaxAckDelay));
  putVarint(b, ReorderingThreshold);
  return {};
}
ByteCount AckFrequencyFrame::Length(Version) const {
  return 2 + L(SequenceNumber) + L(AckElicitingThreshold) + L(delayMicros(RequestMaxAckDelay)) + L(ReorderingThreshold);
}

// ---------------------------------------------------------------------------
// Body parsers. Each reads from the first byte after the type.

namespace {

using Result = utils::Result<Parsed<FramePtr>>;

// The reader's position becomes the consumed count, so this may be called only after the last
// field has been read. The count starts after the type; a frame without a body reports 0.
Result done(FramePtr f, const utils::ByteReader& r) { return Parsed<FramePtr>{std::move(f), r.Pos()}; }

// A plain RESET_STREAM leaves reliableSize at 0. A RESET_STREAM_AT that carries 0 gives the same
// frame, which Append would write as a plain RESET_STREAM.
Result parseResetStream(utils::ByteReader& r, FrameType typ) {
  uint64_t id = 0, code = 0, finalSize = 0, reliableSize = 0;
  if (!readVarint(r, id) || !readVarint(r, code) || !readVarint(r, finalSize)) return utils::Failure(eof());
  if (typ == FrameTypeResetStreamAt) {
    if (!readVarint(r, reliableSize)) return utils::Failure(eof());
    // Equality is allowed: with final size 7 a reliable size of 7 passes and 8 fails.
    if (reliableSize > finalSize) {
      return utils::Failure(
          utils::Errorf("RESET_STREAM_AT: reliable size can't be larger than final size (%llu vs %llu)",
                        static_cast<unsigned long long>(reliableSize), static_cast<unsigned long long>(finalSize)));
    }
  }
  // A varint holds at most 2^62 - 1, so the casts to signed types here and in the parsers below
  // cannot turn negative.
  return done(
      std::make_shared<ResetStreamFrame>(static_cast<protocol::StreamID>(id), code, static_cast<ByteCount>(finalSize),
                                         static_cast<ByteCount>(reliableSize)),
      r);
}

Result parseStopSending(utils::ByteReader& r) {
  uint64_t id = 0, code = 0;
  if (!readVarint(r, id) || !readVarint(r, code)) return utils::Failure(eof());
  return done(std::make_shared<StopSendingFrame>(static_cast<protocol::StreamID>(id), code), r);
}

Result parseCrypto(utils::ByteReader& r) {
  uint64_t offset = 0;
  std::span<const uint8_t> data;
  if (!readVarint(r, offset) || !readLengthPrefixed(r, data)) return utils::Failure(eof());
  // The bytes are copied because data is just a view into the packet.
  return done(
      std::make_shared<CryptoFrame>(static_cast<ByteCount>(offset), std::vector<uint8_t>(data.begin(), data.end())), r);
}

Result parseNewToken(utils::ByteReader& r) {
  uint64_t n = 0;
  if (!readVarint(r, n)) return utils::Failure(eof());
  // This is why readLengthPrefixed is not used here: an empty token gets its own error, apart from
  // the "EOF" of a truncated one.
  if (n == 0) return utils::Failure(utils::NewError("token must not be empty"));
  std::span<const uint8_t> token;
  // The bound is checked at full width before the cast, as in readLengthPrefixed.
  if (n > r.Len() || !r.ReadBytes(static_cast<size_t>(n), token)) return utils::Failure(eof());
  return done(std::make_shared<NewTokenFrame>(std::vector<uint8_t>(token.begin(), token.end())), r);
}

Result parseMaxData(utils::ByteReader& r) {
  uint64_t v = 0;
  if (!readVarint(r, v)) return utils::Failure(eof());
  return done(std::make_shared<MaxDataFrame>(static_cast<ByteCount>(v)), r);
}

Result parseMaxStreamData(utils::ByteReader& r) {
  uint64_t id = 0, v = 0;
  if (!readVarint(r, id) || !readVarint(r, v)) return utils::Failure(eof());
  return done(std::make_shared<MaxStreamDataFrame>(static_cast<protocol::StreamID>(id), static_cast<ByteCount>(v)), r);
}

// The stream count of MAX_STREAMS and STREAMS_BLOCKED (RFC 9000 section
// 19.11: above 2^60 is an encoding error).
bool readStreamCount(utils::ByteReader& r, uint64_t& n, utils::Error& err) {
  // Both ways of failing set err and return false; on success err stays as it was. The caller
  // moves err into its result only after a false.
  if (!readVarint(r, n)) {
    err = eof();
    return false;
  }
  // The maximum itself is accepted.
  if (n > static_cast<uint64_t>(protocol::MaxStreamCount)) {
    err = utils::Errorf("%llu exceeds the maximum stream count", static_cast<unsigned long long>(n));
    return false;
  }
  return true;
}

Result parseMaxStreams(utils::ByteReader& r, FrameType typ) {
  uint64_t n = 0;
  utils::Error err;
  if (!readStreamCount(r, n, err)) return utils::Failure(std::move(err));
  // The dispatcher sends two types here, so anything but the bidi one is uni.
  const auto t = typ == FrameTypeBidiMaxStreams ? protocol::StreamTypeBidi : protocol::StreamTypeUni;
  return done(std::make_shared<MaxStreamsFrame>(t, static_cast<protocol::StreamNum>(n)), r);
}

Result parseDataBlocked(utils::ByteReader& r) {
  uint64_t v = 0;
  if (!readVarint(r, v)) return utils::Failure(eof());
  return done(std::make_shared<DataBlockedFrame>(static_cast<ByteCount>(v)), r);
}

Result parseStreamDataBlocked(utils::ByteReader& r) {
  uint64_t id = 0, v = 0;
  if (!readVarint(r, id) || !readVarint(r, v)) return utils::Failure(eof());
  return done(std::make_shared<StreamDataBlockedFrame>(static_cast<protocol::StreamID>(id), static_cast<ByteCount>(v)),
              r);
}

Result parseStreamsBlocked(utils::ByteReader& r, FrameType typ) {
  uint64_t n = 0;
  utils::Error err;
  if (!readStreamCount(r, n, err)) return utils::Failure(std::move(err));
  const auto t = typ == FrameTypeBidiStreamBlocked ? protocol::StreamTypeBidi : protocol::StreamTypeUni;
  return done(std::make_shared<StreamsBlockedFrame>(t, static_cast<protocol::StreamNum>(n)), r);
}

Result parseNewConnectionID(utils::ByteReader& r) {
  uint64_t seq = 0, retirePriorTo = 0;
  if (!readVarint(r, seq) || !readVarint(r, retirePriorTo)) return utils::Failure(eof());
  // Both may be equal, which retires every ID before this one. Sequence 3 with retire 3 passes,
  // with retire 4 it fails.
  if (retirePriorTo > seq) {
    return utils::Failure(utils::Errorf("Retire Prior To value (%llu) larger than Sequence Number (%llu)",
                                        static_cast<unsigned long long>(retirePriorTo),
                                        static_cast<unsigned long long>(seq)));
  }
  uint8_t l = 0;
  if (!r.ReadUint8(l)) return utils::Failure(eof());
  // Zero and oversized lengths are refused before any byte of the ID is read, so ParseConnectionID
  // below gets an ID of valid size, and a bad length is not reported as "EOF".
  if (l == 0) return utils::Failure(utils::NewError("invalid zero-length connection ID"));
  if (l > protocol::MaxConnIDLen) return utils::Failure(protocol::ErrInvalidConnectionIDLen());
  std::span<const uint8_t> id, token;
  if (!r.ReadBytes(l, id) || !r.ReadBytes(16, token)) return utils::Failure(eof());
  auto f = std::make_shared<NewConnectionIDFrame>(seq, retirePriorTo, protocol::ParseConnectionID(id));
  // The frame was built without a token, and all 16 bytes are filled in here.
  std::copy(token.begin(), token.end(), f->StatelessResetToken.begin());
  return done(std::move(f), r);
}

Result parseRetireConnectionID(utils::ByteReader& r) {
  uint64_t seq = 0;
  if (!readVarint(r, seq)) return utils::Failure(eof());
  return done(std::make_shared<RetireConnectionIDFrame>(seq), r);
}

// Leaves out unchanged when fewer than 8 bytes remain, as the copy comes after the read.
bool read8(utils::ByteReader& r, std::array<uint8_t, 8>& out) {
  std::span<const uint8_t> b;
  if (!r.ReadBytes(8, b)) return false;
  std::copy(b.begin(), b.end(), out.begin());
  return true;
}

Result parsePathChallenge(utils::ByteReader& r) {
  // The frame is created first so the bytes can go directly into its Data. If the read fails, the
  // frame is released on return.
  auto f = std::make_shared<PathChallengeFrame>();
  if (!read8(r, f->Data)) return utils::Failure(eof());
  return done(std::move(f), r);
}

Result parsePathResponse(utils::ByteReader& r) {
  auto f = std::make_shared<PathResponseFrame>();
  if (!read8(r, f->Data)) return utils::Failure(eof());
  return done(std::move(f), r);
}

Result parseConnectionClose(utils::ByteReader& r, FrameType typ) {
  const bool app = typ == FrameTypeApplicationClose;
  uint64_t code = 0, frameType = 0;
  if (!readVarint(r, code)) return utils::Failure(eof());
  // For an application close the && stops before the read, so nothing is consumed and frameType
  // stays 0.
  if (!app && !readVarint(r, frameType)) return utils::Failure(eof());
  std::span<const uint8_t> reason;
  if (!readLengthPrefixed(r, reason)) return utils::Failure(eof());
  // Built from iterators, so zero bytes inside the reason are kept. The bytes are not checked to
  // be readable text.
  return done(std::make_shared<ConnectionCloseFrame>(app, code, frameType, std::string(reason.begin(), reason.end())),
              r);
}

Result parseAddAddress(utils::ByteReader& r) {
  uint64_t addressID = 0, seq = 0;
  if (!readVarint(r, addressID) || !readVarint(r, seq)) return utils::Failure(eof());
  uint8_t ipVersion = 0;
  if (!r.ReadUint8(ipVersion)) return utils::Failure(eof());
  // Must come before the address is read, since the version selects whether 4 or 16 bytes follow.
  if (ipVersion != 4 && ipVersion != 6) return utils::Failure(utils::Errorf("invalid IP version: %u", ipVersion));
  std::span<const uint8_t> addr;
  uint16_t port = 0;
  if (!r.ReadBytes(ipVersion == 4 ? 4 : 16, addr) || !r.ReadUint16(port)) return utils::Failure(eof());
  return done(std::make_shared<AddAddressFrame>(addressID, seq, ipVersion,
                                                std::vector<uint8_t>(addr.begin(), addr.end()), port),
              r);
}

Result parsePaths(utils::ByteReader& r) {
  uint64_t available = 0, active = 0;
  if (!readVarint(r, available) || !readVarint(r, active)) return utils::Failure(eof());
  return done(std::make_shared<PathsFrame>(available, active), r);
}

Result parseClosePath(utils::ByteReader& r) {
  uint64_t pathID = 0, code = 0;
  std::span<const uint8_t> reason;
  if (!readVarint(r, pathID) || !readVarint(r, code) || !readLengthPrefixed(r, reason)) {
    return utils::Failure(eof());
  }
  // The reason may be empty: a length of 0 gives an empty string, not an error.
  return done(std::make_shared<ClosePathFrame>(pathID, code, std::string(reason.begin(), reason.end())), r);
}

Result parseAckFrequency(utils::ByteReader& r) {
  uint64_t seq = 0, threshold = 0, delayUs = 0, reordering = 0;
  // The four fields come in the order Append writes them, and the delay is in microseconds on the
  // wire.
  if (!readVarint(r, seq) || !readVarint(r, threshold) || !readVarint(r, delayUs) || !readVarint(r, reordering)) {
    return utils::Failure(eof());
  }
  // Microseconds to nanoseconds, saturating rather than wrapping.
  constexpr uint64_t maxUs = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 1000;
  // The limit is 9223372036854775 microseconds. One more, times 1000, would exceed the signed
  // 64-bit range, so such values become the longest duration. A field of 25000 gives 25000000ns,
  // or 25ms.
  const monotime::Duration delay =
      delayUs > maxUs ? monotime::Duration::max() : monotime::Duration(static_cast<int64_t>(delayUs) * 1000);
  return done(
      std::make_shared<AckFrequencyFrame>(seq, threshold, delay, static_cast<protocol::PacketNumber>(reordering)), r);
}

}  // namespace

// Knows nothing of extension switches or encryption levels: an extension type is parsed here even
// when its switch is off. FrameParser::ParseType makes that decision beforehand. The version is
// not used.
utils::Result<Parsed<FramePtr>> parseLessCommonFrame(std::span<const uint8_t> b, FrameType typ, Version) {
  utils::ByteReader r(b);
  switch (typ) {
    case FrameTypePing:
      return done(std::make_shared<PingFrame>(), r);
    case FrameTypeHandshakeDone:
      return done(std::make_shared<HandshakeDoneFrame>(), r);
    case FrameTypeImmediateAck:
      return done(std::make_shared<ImmediateAckFrame>(), r);
    // Paired types share a parser, which gets the type because the body alone does not tell them
    // apart.
    case FrameTypeResetStream:
    case FrameTypeResetStreamAt:
      return parseResetStream(r, typ);
    case FrameTypeStopSending:
      return parseStopSending(r);
    case FrameTypeCrypto:
      return parseCrypto(r);
    case FrameTypeNewToken:
      return parseNewToken(r);
    case FrameTypeMaxData:
      return parseMaxData(r);
    case FrameTypeMaxStreamData:
      return parseMaxStreamData(r);
    case FrameTypeBidiMaxStreams:
    case FrameTypeUniMaxStreams:
      return parseMaxStreams(r, typ);
    case FrameTypeDataBlocked:
      return parseDataBlocked(r);
    case FrameTypeStreamDataBlocked:
      return parseStreamDataBlocked(r);
    case FrameTypeBidiStreamBlocked:
    case FrameTypeUniStreamBlocked:
      return parseStreamsBlocked(r, typ);
    case FrameTypeNewConnectionID:
      return parseNewConnectionID(r);
    case FrameTypeRetireConnectionID:
      return parseRetireConnectionID(r);
    case FrameTypePathChallenge:
      return parsePathChallenge(r);
    case FrameTypePathResponse:
      return parsePathResponse(r);
    case FrameTypeConnectionClose:
    case FrameTypeApplicationClose:
      return parseConnectionClose(r, typ);
    case FrameTypeAddAddress:
      return parseAddAddress(r);
    case FrameTypePaths:
      return parsePaths(r);
    case FrameTypeClosePath:
      return parseClosePath(r);
    case FrameTypeAckFrequency:
      return parseAckFrequency(r);
    // STREAM, ACK and DATAGRAM types end here too, as they have parsers of their own.
    default:
      return utils::Failure(utils::NewError("unknown frame type"));
  }
}

utils::Result<Parsed<std::shared_ptr<DatagramFrame>>> parseDatagramFrame(std::span<const uint8_t> b, FrameType typ,
                                                                         Version) {
  utils::ByteReader r(b);
  std::span<const uint8_t> data;
  // Any type other than the one with a length is read as running to the end of the input.
  const bool withLength = typ == FrameTypeDatagramWithLength;
  if (withLength) {
    // A length of 0 is accepted and gives an empty datagram.
    if (!readLengthPrefixed(r, data)) return utils::Failure(eof());
  } else {
    // Rest hands out the bytes, and the Skip after it moves the position past them. Otherwise the
    // consumed count below would be 0 and the caller would go on to read the datagram's data as
    // frames.
    data = r.Rest();
    (void)r.Skip(data.size());
  }
  auto f = std::make_shared<DatagramFrame>(withLength, std::vector<uint8_t>(data.begin(), data.end()));
  return Parsed<std::shared_ptr<DatagramFrame>>{std::move(f), r.Pos()};
}

}  // namespace quic::wire
