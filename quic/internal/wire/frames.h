// The frames of the wire format: RFC 9000 section 19, DATAGRAM (RFC 9221),
// RESET_STREAM_AT, the ACK-frequency pair, and the multipath frames
// ADD_ADDRESS, PATHS and CLOSE_PATH.
//
// Every frame record implements `Frame`: `Append` writes its wire form and
// `Length` gives the exact number of bytes `Append` writes. `Kind()` tells
// the record's type without a virtual call or dynamic_cast, so hot paths can
// switch on it and static_cast (or use FrameAs<T>).
//
// Ownership, by kind:
// - Control frames (everything except ACK and STREAM) are plain records with
//   public fields. They travel as FramePtr (std::shared_ptr<Frame>): the
//   framer's queue, a sent packet's frame list, the retransmission queue and
//   reinjection may all hold the same frame; the last holder frees it. Treat
//   a queued frame as immutable, except a CRYPTO frame that its one holder
//   (the retransmission queue) splits with MaybeSplitOffFrame.
// - STREAM frames are handled by raw pointer. GetStreamFrame() takes one from
//   the process-wide pool (1452-byte data buffer, FromPool() true); the
//   parser and NewStreamFrame() make unpooled ones. Whoever holds the pointer
//   last releases it with PutBack(), exactly once: a pooled frame returns to
//   the pool, an unpooled one made here is freed. Sent-packet records and
//   handler callbacks only borrow the pointer; the stream half that made or
//   received the frame is its owner (the send half releases it on
//   acknowledgement, the receive half once its data is read). A StreamFrame
//   constructed by the caller (on the stack, as a member) is the caller's:
//   PutBack leaves such a record alone, so make heap frames with
//   NewStreamFrame(), never with `new`.
// - ACK frames: FrameParser owns the one frame that every parsed ACK is
//   written into; it is valid until the next ParseAckFrame. Builders of ACKs
//   (the received-packet tracker) own theirs by value.
//
// Threads: a frame is owned by one thread at a time. The STREAM frame pool
// is process-wide and safe for concurrent use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "quic/internal/monotime/monotime.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/byte_writer.h"
#include "quic/internal/utils/error.h"
#include "quic/internal/utils/log.h"

namespace quic::wire {

using FrameType = uint64_t;

inline constexpr FrameType FrameTypePadding = 0x00;
inline constexpr FrameType FrameTypePing = 0x01;
inline constexpr FrameType FrameTypeAck = 0x02;
inline constexpr FrameType FrameTypeAckECN = 0x03;
inline constexpr FrameType FrameTypeResetStream = 0x04;
inline constexpr FrameType FrameTypeStopSending = 0x05;
inline constexpr FrameType FrameTypeCrypto = 0x06;
inline constexpr FrameType FrameTypeNewToken = 0x07;
// STREAM frames use 0x08 to 0x0f: 0x08 | OFF 0x04 | LEN 0x02 | FIN 0x01.
inline constexpr FrameType FrameTypeStream = 0x08;
inline constexpr FrameType FrameTypeMaxData = 0x10;
inline constexpr FrameType FrameTypeMaxStreamData = 0x11;
inline constexpr FrameType FrameTypeBidiMaxStreams = 0x12;
inline constexpr FrameType FrameTypeUniMaxStreams = 0x13;
inline constexpr FrameType FrameTypeDataBlocked = 0x14;
inline constexpr FrameType FrameTypeStreamDataBlocked = 0x15;
inline constexpr FrameType FrameTypeBidiStreamBlocked = 0x16;
inline constexpr FrameType FrameTypeUniStreamBlocked = 0x17;
inline constexpr FrameType FrameTypeNewConnectionID = 0x18;
inline constexpr FrameType FrameTypeRetireConnectionID = 0x19;
inline constexpr FrameType FrameTypePathChallenge = 0x1a;
inline constexpr FrameType FrameTypePathResponse = 0x1b;
inline constexpr FrameType FrameTypeConnectionClose = 0x1c;
inline constexpr FrameType FrameTypeApplicationClose = 0x1d;
inline constexpr FrameType FrameTypeHandshakeDone = 0x1e;
inline constexpr FrameType FrameTypeImmediateAck = 0x1f;
inline constexpr FrameType FrameTypeResetStreamAt = 0x24;
inline constexpr FrameType FrameTypeDatagramNoLength = 0x30;
inline constexpr FrameType FrameTypeDatagramWithLength = 0x31;
inline constexpr FrameType FrameTypeAddAddress = 0x40;
inline constexpr FrameType FrameTypePaths = 0x41;
inline constexpr FrameType FrameTypeClosePath = 0x42;
inline constexpr FrameType FrameTypeAckFrequency = 0xaf;

inline constexpr bool IsStreamFrameType(FrameType t) { return t >= 0x08 && t <= 0x0f; }
inline constexpr bool IsAckFrameType(FrameType t) { return t == FrameTypeAck || t == FrameTypeAckECN; }
inline constexpr bool IsDatagramFrameType(FrameType t) {
  return t == FrameTypeDatagramNoLength || t == FrameTypeDatagramWithLength;
}
// Frames that only probe a path (RFC 9000 section 9.1); PADDING is skipped
// before this is asked.
inline constexpr bool IsProbingFrameType(FrameType t) {
  return t == FrameTypeNewConnectionID || t == FrameTypePathChallenge || t == FrameTypePathResponse;
}

// The max_datagram_frame_size the stack announces, and the bound it applies
// to received DATAGRAM frames.
inline constexpr protocol::ByteCount MaxDatagramSize = 16383;

// The record type of a Frame. One kind may cover several frame types (ACK
// and ACK_ECN, the two MAX_STREAMS, the two CONNECTION_CLOSE, ...).
enum class FrameKind : uint8_t {
  Ping,
  Ack,
  ResetStream,  // RESET_STREAM and RESET_STREAM_AT
  StopSending,
  Crypto,
  NewToken,
  Stream,
  MaxData,
  MaxStreamData,
  MaxStreams,
  DataBlocked,
  StreamDataBlocked,
  StreamsBlocked,
  NewConnectionID,
  RetireConnectionID,
  PathChallenge,
  PathResponse,
  ConnectionClose,
  HandshakeDone,
  ImmediateAck,
  Datagram,
  AddAddress,
  Paths,
  ClosePath,
  AckFrequency,
};

class Frame {
 public:
  virtual ~Frame() = default;

  FrameKind Kind() const { return kind_; }
  // Appends the wire form to b. On error nothing is appended. The only
  // errors: STREAM without data and FIN, a NEW_CONNECTION_ID with an ID above
  // 20 bytes, an ADD_ADDRESS whose address does not match its IP version.
  [[nodiscard]] virtual utils::Error Append(utils::ByteWriter& b, protocol::Version v) const = 0;
  // The exact number of bytes Append writes.
  virtual protocol::ByteCount Length(protocol::Version v) const = 0;

 protected:
  explicit Frame(FrameKind k) : kind_(k) {}
  Frame(const Frame&) = default;
  Frame& operator=(const Frame&) = default;

 private:
  FrameKind kind_;
};

using FramePtr = std::shared_ptr<Frame>;

// The frame as a T when it is one, else null.
template <class T>
const T* FrameAs(const Frame& f) {
  return f.Kind() == T::kKind ? static_cast<const T*>(&f) : nullptr;
}
template <class T>
T* FrameAs(Frame& f) {
  return f.Kind() == T::kKind ? static_cast<T*>(&f) : nullptr;
}

// A frame parsed from the bytes after its type, with the bytes consumed.
template <class T>
struct Parsed {
  T frame;
  size_t consumed = 0;
};

// ---------------------------------------------------------------------------
// ACK (0x02) and ACK_ECN (0x03).

struct AckRange {
  protocol::PacketNumber Smallest = 0;
  protocol::PacketNumber Largest = 0;
  friend bool operator==(const AckRange&, const AckRange&) = default;
};

// Ranges in descending order (index 0 holds the largest packet numbers),
// each with Smallest <= Largest and at least one missing packet number
// between neighbours. A frame without ranges is never written.
class AckFrame final : public Frame {
 public:
  static constexpr FrameKind kKind = FrameKind::Ack;
  AckFrame() : Frame(kKind) {}
  AckFrame(const AckFrame&) = default;
  AckFrame& operator=(const AckFrame&) = default;

  // Writes type 0x03 when any ECN count is non-zero, else 0x02, and at most
  // the first protocol::MaxNumAckRanges ranges. The delay is always encoded
  // with the exponent protocol::AckDelayExponent. Never fails; a frame
  // without ranges is a broken invariant.
  [[nodiscard]] utils::Error Append(utils::ByteWriter& b, protocol::Version v) const override;
  protocol::ByteCount Length(protocol::Version v) const override;

  // How many of the first ranges (at most 64, at least 1) fit into maxSize
  // bytes. The packer then calls Truncate.
  size_t numEncodableAckRanges(protocol::ByteCount maxSize) const;
  // Keeps the first n ranges.
  void Truncate(size_t n);
  bool AcksPacket(protocol::PacketNumber p) const;
  protocol::PacketNumber LargestAcked() const { return AckRanges.front().Largest; }
  protocol::PacketNumber LowestAcked() const { return AckRanges.back().Smallest; }
  bool HasMissingRanges() const { return AckRanges.size() > 1; }
  // Clears delay, ECN counts and ranges; the range storage stays allocated.
  void Reset();

  std::vector<AckRange> AckRanges;
  // Ranges written at most (the first, highest ones). A multipath
  // connection's own ACKs raise it: cross-path reordering leaves more gaps.
  size_t MaxWrittenRanges = protocol::MaxNumAckRanges;
  monotime::Duration DelayTime{0};
  uint64_t ECT0 = 0;
  uint64_t ECT1 = 0;
  uint64_t ECNCE = 0;
};

// Fills `frame` from b (the bytes after the type; the caller resets the frame
// first) and returns the bytes consumed. The delay is decoded with
// ackDelayExponent and saturates at the largest duration. Errors: "EOF" for
// any truncation, "invalid first ACK range", "AckFrame: ACK frame contains
// invalid ACK ranges".
[[nodiscard]] utils::Result<size_t> parseAckFrame(AckFrame& frame, std::span<const uint8_t> b, FrameType typ,
                                                  uint8_t ackDelayExponent, protocol::Version v);

// ---------------------------------------------------------------------------
// STREAM (0x08 to 0x0f).

class StreamFrame final : public Frame {
 public:
  static constexpr FrameKind kKind = FrameKind::Stream;
  // A caller-owned frame (never pooled).
  StreamFrame() : Frame(kKind) {}
  StreamFrame(protocol::StreamID id, protocol::ByteCount offset, std::vector<uint8_t> data, bool fin,
              bool dataLenPresent)
      : Frame(kKind), StreamID(id), Offset(offset), Data(std::move(data)), Fin(fin), DataLenPresent(dataLenPresent) {}
  // Pooled frames must not be duplicated: copy the fields instead.
  StreamFrame(const StreamFrame&) = delete;
  StreamFrame& operator=(const StreamFrame&) = delete;

  // Type 0x08 | FIN | LEN (DataLenPresent) | OFF (Offset != 0). Error:
  // "StreamFrame: attempting to write empty frame without FIN".
  [[nodiscard]] utils::Error Append(utils::ByteWriter& b, protocol::Version v) const override;
  protocol::ByteCount Length(protocol::Version v) const override;

  protocol::ByteCount DataLen() const { return static_cast<protocol::ByteCount>(Data.size()); }
  // The most data a frame of at most maxSize bytes can carry.
  protocol::ByteCount MaxDataLen(protocol::ByteCount maxSize, protocol::Version v) const;

  struct Split {
    StreamFrame* frame = nullptr;  // the split-off front part (pooled), or null
    bool needed = false;           // the frame did not fit as it is
  };
  // When the frame exceeds maxSize, splits off a pooled frame with as much of
  // the front data as fits; this frame keeps the rest, with Offset advanced
  // (the split-off part takes over this frame's buffer, this frame gets the
  // pool buffer, and the two exchange their pool flags). {null, true} when
  // not one byte fits. The rest must fit a pool buffer (1452 bytes).
  Split MaybeSplitOffFrame(protocol::ByteCount maxSize, protocol::Version v);

  // Whether the data buffer is a 1452-byte pool buffer.
  bool FromPool() const { return fromPool_; }
  // Releases the frame (see the ownership notes above): a pooled one goes
  // back to the pool ("wire.PutStreamFrame called with packet of wrong
  // size!" if its buffer was replaced), an unpooled one made by this package
  // is freed, a caller-owned one is left alone. The pointer is invalid
  // afterwards. Putting back one frame twice is a broken invariant.
  void PutBack();

  protocol::StreamID StreamID = 0;
  protocol::ByteCount Offset = 0;
  // Fill a pooled frame's data in place (assign, insert, resize): moving or
  // swapping another vector in replaces the pool buffer.
  std::vector<uint8_t> Data;
  bool Fin = false;
  bool DataLenPresent = false;

 private:
  friend class streamFramePool;
  bool fromPool_ = false;
  bool allocated_ = false;  // made by this package (pool or NewStreamFrame)
  bool inPool_ = false;     // waiting in a free list
};

// A pooled frame with every field cleared and an empty 1452-byte buffer.
StreamFrame* GetStreamFrame();
// An unpooled frame with every field cleared, released by PutBack.
StreamFrame* NewStreamFrame();

// Reads a STREAM frame after its type `typ`. Data of at least
// protocol::MinStreamFrameBufferSize bytes lands in a pooled frame, shorter
// data in an unpooled copy; the frame belongs to the caller (PutBack).
// Errors: "EOF" (truncated, or data beyond a pool buffer), "stream data
// overflows maximum offset".
[[nodiscard]] utils::Result<Parsed<StreamFrame*>> ParseStreamFrame(std::span<const uint8_t> b, FrameType typ,
                                                                   protocol::Version v);

// ---------------------------------------------------------------------------
// The other frames.

struct PingFrame final : Frame {
  static constexpr FrameKind kKind = FrameKind::Ping;
  PingFrame() : Frame(kKind) {}
  [[nodiscard]] utils::Error Append(utils::ByteWriter& b, protocol::Version v) const override;
  protocol::ByteCount Length(protocol::Version v) const override;
};

// RESET_STREAM, or RESET_STREAM_AT (0x24) when ReliableSize is not 0.
struct ResetStreamFrame final : Frame {
  static constexpr FrameKind kKind = FrameKind::ResetStream;
  ResetStreamFrame(protocol::StreamID id = 0, qerr::StreamErrorCode code = 0, protocol::ByteCount finalSize = 0,
                   protocol::ByteCount reliableSize = 0)
      : Frame(kKind), StreamID(id), ErrorCode(code), FinalSize(finalSize), ReliableSize(reliableSize) {}
  [[nodiscard]] utils::Error Append(utils::ByteWriter& b, protocol::Version v) const override;
  protocol::ByteCount Length(protocol::Version v) const override;

  protocol::StreamID StreamID;
  qerr::StreamErrorCode ErrorCode;
  protocol::ByteCount FinalSize;
  protocol::ByteCount ReliableSize;
};

struct StopSendingFrame final : Frame {
  static constexpr FrameKind kKind = FrameKind::StopSending;
  StopSendingFrame(protocol::StreamID id = 0, qerr::StreamErrorCode code = 0)
      : Frame(kKind), StreamID(id), ErrorCode(code) {}
  [[nodiscard]] utils::Error Append(utils::ByteWriter& b, protocol::Version v) const override;
  protocol::ByteCount Length(protocol::Version v) const override;

  protocol::StreamID StreamID;
  qerr::StreamErrorCode ErrorCode;
};

class CryptoFrame final : public Frame {
 public:
  static constexpr FrameKind kKind = FrameKind::Crypto;
  CryptoFrame(protocol::ByteCount offset = 0, std::vector<uint8_t> data = {})
      : Frame(kKind), Offset(offset), Data(std::move(data)) {}
  [[nodiscard]] utils::Error Append(utils::ByteWriter& b, protocol::Version v) const override;
  protocol::ByteCount Length(protocol::Version v) const override;

  // The most data a frame of at most maxSize bytes can carry.
  protocol::ByteCount MaxDataLen(protocol::ByteCount maxSize) const;

  struct Split {
    std::shared_ptr<CryptoFrame> frame;  // the split-off front part, or null
    bool needed = false;                 // the frame did not fit as it is
  };
  // When the frame exceeds maxSize, splits off a new frame with as much of
  // the front data as fits; this frame keeps the rest with Offset advanced.
  // {null, true} when not one byte fits.
  Split MaybeSplitOffFrame(protocol::ByteCount maxSize, protocol::Version v);

  protocol::ByteCount Offset;
  std::vector<uint8_t> Data;
};

// The token is an address-validation token: a secret, never logged.
struct NewTokenFrame final : Frame {
  static constexpr FrameKind kKind = FrameKind::NewToken;
  explicit NewTokenFrame(std::vector<uint8_t> token = {}) : Frame(kKind), Token(std::move(token)) {}
  [[nodiscard]] utils::Error Append(utils::ByteWriter& b, protocol::Version v) const override;
  protocol::ByteCount Length(protocol::Version v) const override;

  std::vector<uint8_t> Token;
};

struct MaxDataFrame final : Frame {
  static constexpr FrameKind kKind = FrameKind::MaxData;
  explicit MaxDataFrame(protocol::ByteCount maximumData = 0) : Frame(kKind), MaximumData(maximumData) {}
  [[nodiscard]] utils::Error Append(utils::ByteWriter& b, protocol::Version v) const override;
  protocol::ByteCount Length(protocol::Version v) const override;

  protocol::ByteCount MaximumData;
};

struct MaxStreamDataFrame final : Frame {
  static constexpr FrameKind kKind = FrameKind::MaxStreamData;
  MaxStreamDataFrame(protocol::StreamID id = 0, protocol::ByteCount maximumStreamData = 0)
      : Frame(kKind), StreamID(id), MaximumStreamData(maximumStreamData) {}
  [[nodiscard]] utils::Error Append(utils::ByteWriter& b, protocol::Version v) const override;
  protocol::ByteCount Length(protocol::Version v) const override;

  protocol::StreamID StreamID;
  protocol::ByteCount MaximumStreamData;
};

// 0x12 for bidirectional, 0x13 for unidirectional streams.
struct MaxStreamsFrame final : Frame {
  static constexpr FrameKind kKind = FrameKind::MaxStreams;
  MaxStreamsFrame(protocol::StreamType type = protocol::StreamTypeBidi, protocol::StreamNum maxStreamNum = 0)
      : Frame(kKind), Type(type), MaxStreamNum(maxStreamNum) {}
  [[nodiscard]] utils::Error Append(utils::ByteWriter& b, protocol::Version v) const override;
  protocol::ByteCount Length(protocol::Version v) const override;

  protocol::StreamType Type;
  protocol::StreamNum MaxStreamNum;
};

struct DataBlockedFrame final : Frame {
  static constexpr FrameKind kKind = FrameKind::DataBlocked;
  explicit DataBlockedFrame(protocol::ByteCount maximumData = 0) : Frame(kKind), MaximumData(maximumData) {}
  [[nodiscard]] utils::Error Append(utils::ByteWriter& b, protocol::Version v) const override;
  protocol::ByteCount Length(protocol::Version v) const override;

  protocol::ByteCount MaximumData;
};

struct StreamDataBlockedFrame final : Frame {
  static constexpr FrameKind kKind = FrameKind::StreamDataBlocked;
  StreamDataBlockedFrame(protocol::StreamID id = 0, protocol::ByteCount maximumStreamData = 0)
      : Frame(kKind), StreamID(id), MaximumStreamData(maximumStreamData) {}
  [[nodiscard]] utils::Error Append(utils::ByteWriter& b, protocol::Version v) const override;
  protocol::ByteCount Length(protocol::Version v) const override;

  protocol::StreamID StreamID;
  protocol::ByteCount MaximumStreamData;
};

// 0x16 for bidirectional, 0x17 for unidirectional streams.
struct StreamsBlockedFrame final : Frame {
  static constexpr FrameKind kKind = FrameKind::StreamsBlocked;
  StreamsBlockedFrame(protocol::StreamType type = protocol::StreamTypeBidi, protocol::StreamNum streamLimit = 0)
      : Frame(kKind), Type(type), StreamLimit(streamLimit) {}
  [[nodiscard]] utils::Error Append(utils::ByteWriter& b, protocol::Version v) const override;
  protocol::ByteCount Length(protocol::Version v) const override;

  protocol::StreamType Type;
  protocol::StreamNum StreamLimit;
};

// The stateless-reset token is a secret, never logged.
struct NewConnectionIDFrame final : Frame {
  static constexpr FrameKind kKind = FrameKind::NewConnectionID;
  NewConnectionIDFrame(uint64_t sequenceNumber = 0, uint64_t retirePriorTo = 0, protocol::ConnectionID connID = {},
                       protocol::StatelessResetToken token = {})
      : Frame(kKind),
        SequenceNumber(sequenceNumber),
        RetirePriorTo(retirePriorTo),
        ConnectionID(connID),
        StatelessResetToken(token) {}
  [[nodiscard]] utils::Error Append(utils::ByteWriter& b, protocol::Version v) const override;
  protocol::ByteCount Length(protocol::Version v) const override;

  uint64_t SequenceNumber;
  uint64_t RetirePriorTo;
  protocol::ConnectionID ConnectionID;
  protocol::StatelessResetToken StatelessResetToken;
};

struct RetireConnectionIDFrame final : Frame {
  static constexpr FrameKind kKind = FrameKind::RetireConnectionID;
  explicit RetireConnectionIDFrame(uint64_t sequenceNumber = 0) : Frame(kKind), SequenceNumber(sequenceNumber) {}
  [[nodiscard]] utils::Error Append(utils::ByteWriter& b, protocol::Version v) const override;
  protocol::ByteCount Length(protocol::Version v) const override;

  uint64_t SequenceNumber;
};

struct PathChallengeFrame final : Frame {
  static constexpr FrameKind kKind = FrameKind::PathChallenge;
  explicit PathChallengeFrame(std::array<uint8_t, 8> data = {}) : Frame(kKind), Data(data) {}
  [[nodiscard]] utils::Error Append(utils::ByteWriter& b, protocol::Version v) const override;
  protocol::ByteCount Length(protocol::Version v) const override;

  std::array<uint8_t, 8> Data;
};

struct PathResponseFrame final : Frame {
  static constexpr FrameKind kKind = FrameKind::PathResponse;
  explicit PathResponseFrame(std::array<uint8_t, 8> data = {}) : Frame(kKind), Data(data) {}
  [[nodiscard]] utils::Error Append(utils::ByteWriter& b, protocol::Version v) const override;
  protocol::ByteCount Length(protocol::Version v) const override;

  std::array<uint8_t, 8> Data;
};

// 0x1c (transport, with the frame type) or 0x1d (application).
struct ConnectionCloseFrame final : Frame {
  static constexpr FrameKind kKind = FrameKind::ConnectionClose;
  ConnectionCloseFrame(bool isApplicationError = false, uint64_t errorCode = 0, uint64_t frameType = 0,
                       std::string reasonPhrase = {})
      : Frame(kKind),
        IsApplicationError(isApplicationError),
        ErrorCode(errorCode),
        FrameType(frameType),
        ReasonPhrase(std::move(reasonPhrase)) {}
  [[nodiscard]] utils::Error Append(utils::ByteWriter& b, protocol::Version v) const override;
  protocol::ByteCount Length(protocol::Version v) const override;

  bool IsApplicationError;
  uint64_t ErrorCode;
  uint64_t FrameType;
  std::string ReasonPhrase;
};

struct HandshakeDoneFrame final : Frame {
  static constexpr FrameKind kKind = FrameKind::HandshakeDone;
  HandshakeDoneFrame() : Frame(kKind) {}
  [[nodiscard]] utils::Error Append(utils::ByteWriter& b, protocol::Version v) const override;
  protocol::ByteCount Length(protocol::Version v) const override;
};

struct ImmediateAckFrame final : Frame {
  static constexpr FrameKind kKind = FrameKind::ImmediateAck;
  ImmediateAckFrame() : Frame(kKind) {}
  [[nodiscard]] utils::Error Append(utils::ByteWriter& b, protocol::Version v) const override;
  protocol::ByteCount Length(protocol::Version v) const override;
};

// 0x31 with a length field, 0x30 without (the data then runs to the end of
// the packet, so the frame must be the packet's last).
struct DatagramFrame final : Frame {
  static constexpr FrameKind kKind = FrameKind::Datagram;
  DatagramFrame(bool dataLenPresent = false, std::vector<uint8_t> data = {})
      : Frame(kKind), DataLenPresent(dataLenPresent), Data(std::move(data)) {}
  [[nodiscard]] utils::Error Append(utils::ByteWriter& b, protocol::Version v) const override;
  protocol::ByteCount Length(protocol::Version v) const override;

  bool DataLenPresent;
  std::vector<uint8_t> Data;
};

// Multipath: an address the peer may use to open a path. Address holds 4
// bytes for IPVersion 4 and 16 for 6; the port is in host order.
struct AddAddressFrame final : Frame {
  static constexpr FrameKind kKind = FrameKind::AddAddress;
  AddAddressFrame(uint64_t addressID = 0, uint64_t sequenceNumber = 0, uint8_t ipVersion = 4,
                  std::vector<uint8_t> address = {}, uint16_t port = 0)
      : Frame(kKind),
        AddressID(addressID),
        SequenceNumber(sequenceNumber),
        IPVersion(ipVersion),
        Address(std::move(address)),
        Port(port) {}
  // Errors: "IPv4 address must be 4 bytes", "IPv6 address must be 16 bytes".
  [[nodiscard]] utils::Error Append(utils::ByteWriter& b, protocol::Version v) const override;
  protocol::ByteCount Length(protocol::Version v) const override;

  uint64_t AddressID;
  uint64_t SequenceNumber;
  uint8_t IPVersion;
  std::vector<uint8_t> Address;
  uint16_t Port;
};

// Multipath: how many paths the sender has available and active.
struct PathsFrame final : Frame {
  static constexpr FrameKind kKind = FrameKind::Paths;
  PathsFrame(uint64_t availablePaths = 0, uint64_t activePaths = 0)
      : Frame(kKind), AvailablePaths(availablePaths), ActivePaths(activePaths) {}
  [[nodiscard]] utils::Error Append(utils::ByteWriter& b, protocol::Version v) const override;
  protocol::ByteCount Length(protocol::Version v) const override;

  uint64_t AvailablePaths;
  uint64_t ActivePaths;
};

// Multipath: the sender closes a path.
struct ClosePathFrame final : Frame {
  static constexpr FrameKind kKind = FrameKind::ClosePath;
  ClosePathFrame(protocol::PathID pathID = 0, uint64_t errorCode = 0, std::string reasonPhrase = {})
      : Frame(kKind), PathID(pathID), ErrorCode(errorCode), ReasonPhrase(std::move(reasonPhrase)) {}
  [[nodiscard]] utils::Error Append(utils::ByteWriter& b, protocol::Version v) const override;
  protocol::ByteCount Length(protocol::Version v) const override;

  protocol::PathID PathID;
  uint64_t ErrorCode;
  std::string ReasonPhrase;
};

// Parsed only when the parser's ACK-frequency switch is on; never sent.
struct AckFrequencyFrame final : Frame {
  static constexpr FrameKind kKind = FrameKind::AckFrequency;
  AckFrequencyFrame(uint64_t sequenceNumber = 0, uint64_t ackElicitingThreshold = 0,
                    monotime::Duration requestMaxAckDelay = monotime::Duration{0},
                    protocol::PacketNumber reorderingThreshold = 0)
      : Frame(kKind),
        SequenceNumber(sequenceNumber),
        AckElicitingThreshold(ackElicitingThreshold),
        RequestMaxAckDelay(requestMaxAckDelay),
        ReorderingThreshold(reorderingThreshold) {}
  // The delay is written in whole microseconds.
  [[nodiscard]] utils::Error Append(utils::ByteWriter& b, protocol::Version v) const override;
  protocol::ByteCount Length(protocol::Version v) const override;

  uint64_t SequenceNumber;
  uint64_t AckElicitingThreshold;
  monotime::Duration RequestMaxAckDelay;
  protocol::PacketNumber ReorderingThreshold;
};

// Reads any frame other than PADDING, ACK, STREAM and DATAGRAM after its type
// `typ`. Truncated input and length fields beyond b give "EOF"; the other
// error texts are each frame's own; an unhandled type gives "unknown frame
// type". The caller (FrameParser) wraps errors into FRAME_ENCODING_ERROR.
[[nodiscard]] utils::Result<Parsed<FramePtr>> parseLessCommonFrame(std::span<const uint8_t> b, FrameType typ,
                                                                   protocol::Version v);
// Reads a DATAGRAM frame (0x30 or 0x31) after its type; the data is copied.
[[nodiscard]] utils::Result<Parsed<std::shared_ptr<DatagramFrame>>> parseDatagramFrame(std::span<const uint8_t> b,
                                                                                       FrameType typ,
                                                                                       protocol::Version v);

// Writes one debug line describing the frame, "->" for sent and "<-" for
// received frames, when the logger has debug on. Tokens are shown only by
// length and fingerprint.
void LogFrame(const utils::Logger& logger, const Frame& frame, bool sent);
// The text of that line (without the check of the logger's level).
std::string FrameLogLine(const Frame& frame, bool sent);

}  // namespace quic::wire
