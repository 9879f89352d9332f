// Small value types shared by every layer of the stack, and its named
// constants.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "quic/internal/monotime/monotime.h"

namespace quic::protocol {

using monotime::Duration;
using namespace std::chrono_literals;

// Packet numbers and their encoded length.
using PacketNumber = int64_t;
// Being -1, it fits the arithmetic before any packet is known: DecodePacketNumber() then expects
// number 0, and PacketNumberLengthForHeader() sees a distance of pn + 1.
inline constexpr PacketNumber InvalidPacketNumber = -1;
using PacketNumberLen = uint8_t;
// PacketNumberLengthForHeader() never picks this length, but DecodePacketNumber() can handle it,
// with a window of 256 numbers.
inline constexpr PacketNumberLen PacketNumberLen1 = 1;
inline constexpr PacketNumberLen PacketNumberLen2 = 2;
inline constexpr PacketNumberLen PacketNumberLen3 = 3;
inline constexpr PacketNumberLen PacketNumberLen4 = 4;

// Byte counts (at most 2^62-1).
using ByteCount = int64_t;
// Also the largest value a QUIC variable-length integer can carry.
inline constexpr ByteCount MaxByteCount = 4611686018427387903ll;
inline constexpr ByteCount InvalidByteCount = -1;

// Paths. InvalidPathID is the default path, or no particular path.
using PathID = uint64_t;
// All bits set, which leaves 0 free as an ordinary path ID.
inline constexpr PathID InvalidPathID = ~PathID{0};

// Key phases: a counter of key updates and the bit carried in short headers.
using KeyPhase = uint64_t;
// The values are one above the bit on the wire, so convert explicitly and do not cast. Zero is
// taken by Undefined, which keeps a value-initialised field from passing for phase bit 0.
enum class KeyPhaseBit : uint8_t { Undefined = 0, Zero = 1, One = 2 };
inline constexpr KeyPhaseBit KeyPhaseUndefined = KeyPhaseBit::Undefined;
inline constexpr KeyPhaseBit KeyPhaseZero = KeyPhaseBit::Zero;
inline constexpr KeyPhaseBit KeyPhaseOne = KeyPhaseBit::One;
// Phases two apart share a bit: phases 0 and 2 both give KeyPhaseZero. The bit alone therefore
// cannot tell an old phase from the next one; a receiver also needs the packet number or its own
// state.
inline constexpr KeyPhaseBit Bit(KeyPhase p) { return p % 2 == 0 ? KeyPhaseZero : KeyPhaseOne; }
const char* ToString(KeyPhaseBit b);

// Counts from 1, so 0 is no level, and the order differs from the TLS numbering. Use the two
// conversion functions below instead of a cast.
enum class EncryptionLevel : uint8_t { Initial = 1, Handshake = 2, ZeroRTT = 3, OneRTT = 4 };
inline constexpr EncryptionLevel EncryptionInitial = EncryptionLevel::Initial;
inline constexpr EncryptionLevel EncryptionHandshake = EncryptionLevel::Handshake;
inline constexpr EncryptionLevel Encryption0RTT = EncryptionLevel::ZeroRTT;
inline constexpr EncryptionLevel Encryption1RTT = EncryptionLevel::OneRTT;
const char* ToString(EncryptionLevel e);
// The TLS engine's QUIC levels: initial 0, early data 1, handshake 2,
// application 3. Other values are broken invariants.
int ToTLSEncryptionLevel(EncryptionLevel e);
EncryptionLevel FromTLSEncryptionLevel(int tlsLevel);

enum class Perspective : int { Server = 1, Client = 2 };
inline constexpr Perspective PerspectiveServer = Perspective::Server;
inline constexpr Perspective PerspectiveClient = Perspective::Client;
const char* ToString(Perspective p);
// Works only while the two values are 1 and 2: 3 - 1 gives the client and 3 - 2 gives the server.
inline constexpr Perspective Opposite(Perspective p) { return static_cast<Perspective>(3 - static_cast<int>(p)); }

// These are not the type bits of a long header; in QUIC version 1 those are 0 for Initial and 3
// for Retry. A cast in either direction would give the wrong type.
enum class PacketType : uint8_t { Initial = 1, Retry = 2, Handshake = 3, ZeroRTT = 4 };
inline constexpr PacketType PacketTypeInitial = PacketType::Initial;
inline constexpr PacketType PacketTypeRetry = PacketType::Retry;
inline constexpr PacketType PacketTypeHandshake = PacketType::Handshake;
inline constexpr PacketType PacketType0RTT = PacketType::ZeroRTT;
std::string ToString(PacketType t);

// Each value from Non to CE is one above its IP header bits, for example ECT0 = 3 for bits 2.
// Unsupported has no header form, which is why ToHeaderBits() refuses it.
enum class ECN : uint8_t { Unsupported = 0, Non = 1, ECT1 = 2, ECT0 = 3, CE = 4 };
inline constexpr ECN ECNUnsupported = ECN::Unsupported;
inline constexpr ECN ECNNon = ECN::Non;
inline constexpr ECN ECT1 = ECN::ECT1;
inline constexpr ECN ECT0 = ECN::ECT0;
inline constexpr ECN ECNCE = ECN::CE;
std::string ToString(ECN e);
// The two ECN bits of the IP header; ECNUnsupported is a broken invariant.
uint8_t ToHeaderBits(ECN e);
ECN ParseECNHeaderBits(uint8_t bits);

using StatelessResetToken = std::array<uint8_t, 16>;

// Streams. Bit 0 of an ID: initiator (1 = server); bit 1: direction
// (1 = unidirectional); IDs of one kind step by 4.
using StreamID = int64_t;
inline constexpr StreamID InvalidStreamID = -1;
inline constexpr StreamID MaxStreamID = 4611686018427387903ll;
using StreamNum = int64_t;
inline constexpr StreamNum InvalidStreamNum = -1;
// The limit matches MaxStreamID: the last server-initiated unidirectional stream is 3 + 4 * (2^60
// - 1) = 2^62 - 1.
inline constexpr StreamNum MaxStreamCount = 1152921504606846976ll;  // 2^60
// The values run opposite to the direction bit in a stream ID, where 1 means unidirectional. Go
// through StreamTypeOf() and StreamIDOf() to translate.
enum class StreamType : uint8_t { Uni = 0, Bidi = 1 };
inline constexpr StreamType StreamTypeUni = StreamType::Uni;
inline constexpr StreamType StreamTypeBidi = StreamType::Bidi;

// Expects a real stream ID. InvalidStreamID is -1, whose lowest bit is set, so it would be
// reported as server-initiated.
inline constexpr Perspective InitiatedBy(StreamID id) { return (id & 1) != 0 ? PerspectiveServer : PerspectiveClient; }
// Takes IDs from 0 up; for InvalidStreamID the remainder is -1 and the answer would be
// bidirectional.
inline constexpr StreamType StreamTypeOf(StreamID id) { return id % 4 >= 2 ? StreamTypeUni : StreamTypeBidi; }
// The stream's number among the streams of its kind, from 1; 0 for
// InvalidStreamID.
inline constexpr StreamNum StreamNumOf(StreamID id) { return id == InvalidStreamID ? 0 : id / 4 + 1; }
// The ID of stream number `num` of a kind; InvalidStreamID for 0.
inline constexpr StreamID StreamIDOf(StreamNum num, StreamType t, Perspective p) {
  // The formula below would give a negative number that is not always -1, such as -4 for a
  // client's bidirectional stream, and comparisons with InvalidStreamID would miss it.
  if (num == 0) return InvalidStreamID;
  StreamID first = 0;
  if (t == StreamTypeBidi) {
    first = p == PerspectiveClient ? 0 : 1;
  } else {
    first = p == PerspectiveClient ? 2 : 3;
  }
  // The third unidirectional server stream is 3 + 4 * 2 = 11, and StreamNumOf(11) = 11 / 4 + 1
  // leads back to 3.
  return first + 4 * (num - 1);
}
inline constexpr StreamID FirstOutgoingBidiStreamClient = 0;
inline constexpr StreamID FirstOutgoingUniStreamClient = 2;
inline constexpr StreamID FirstOutgoingBidiStreamServer = 1;
inline constexpr StreamID FirstOutgoingUniStreamServer = 3;
// The suffix names the endpoint that holds the constant, so what is incoming for the server equals
// what is outgoing for the client. Each pair must stay equal.
inline constexpr StreamID FirstIncomingBidiStreamServer = 0;
inline constexpr StreamID FirstIncomingUniStreamServer = 2;
inline constexpr StreamID FirstIncomingBidiStreamClient = 1;
inline constexpr StreamID FirstIncomingUniStreamClient = 3;

// Sizes and buffers.
inline constexpr ByteCount InitialPacketSize = 1280;
inline constexpr ByteCount MinInitialPacketSize = 1200;
inline constexpr ByteCount MinUnknownVersionPacketSize = 1200;
inline constexpr ByteCount MaxPacketBufferSize = 1452;
inline constexpr ByteCount MaxLargePacketBufferSize = 20480;
inline constexpr ByteCount MinCoalescedPacketSize = 128;
inline constexpr ByteCount MinStatelessResetSize = 42;
inline constexpr ByteCount MinReceivedStatelessResetSize = 21;
inline constexpr int DesiredReceiveBufferSize = 7340032;
inline constexpr int DesiredSendBufferSize = 7340032;
inline constexpr ByteCount MinStreamFrameSize = 128;
inline constexpr ByteCount MinStreamFrameBufferSize = 128;
inline constexpr ByteCount MaxPostHandshakeCryptoFrameSize = 1000;
inline constexpr ByteCount MaxCryptoStreamOffset = 16384;

// Connection IDs.
inline constexpr int MaxConnIDLen = 20;
// Follows MaxConnIDLen, but the array inside ConnectionID is declared with a literal 20. Raising
// the limit without enlarging that array would let ParseConnectionID() write past it.
inline constexpr int maxConnectionIDLen = MaxConnIDLen;
inline constexpr int DefaultConnectionIDLength = 4;
inline constexpr int MinConnectionIDLenInitial = 8;
inline constexpr int MaxActiveConnectionIDs = 4;
inline constexpr int MaxIssuedConnectionIDs = 6;
inline constexpr int PacketsPerConnectionID = 10000;
inline constexpr uint64_t DefaultActiveConnectionIDLimit = 2;

// Streams and flow control.
inline constexpr ByteCount DefaultInitialMaxStreamData = 524288;
inline constexpr ByteCount DefaultMaxReceiveStreamFlowControlWindow = 6291456;
inline constexpr ByteCount DefaultInitialMaxData = 786432;  // 768 KiB
// Larger than the per-stream maximum, 2.5 times at these defaults, so a single stream at its
// maximum does not account for the whole connection window.
inline constexpr ByteCount DefaultMaxReceiveConnectionFlowControlWindow = 15728640;
inline constexpr int64_t DefaultMaxIncomingStreams = 100;
inline constexpr int64_t DefaultMaxIncomingUniStreams = 100;
inline constexpr int MaxStreamFrameSorterGaps = 1000;

// Paths.
inline constexpr int DefaultMaxPaths = 3;

// Loss recovery, ACKs and timing.
inline constexpr ByteCount MaxCongestionWindowPackets = 10000;
inline constexpr int MaxOutstandingSentPackets = 20000;
inline constexpr int MaxTrackedSentPackets = 25000;
inline constexpr int MaxNonAckElicitingAcks = 19;
inline constexpr int MaxNumAckRanges = 64;
// ACK delays are sent in units of 2^3 = 8 microseconds, so 25 ms travels as 3125.
inline constexpr uint8_t AckDelayExponent = 3;
inline constexpr uint8_t DefaultAckDelayExponent = 3;
inline constexpr uint8_t MaxAckDelayExponent = 20;
// Whole-number literals widen to nanoseconds without loss. A fractional one such as 2.5ms would
// not compile here, because its count is floating point.
inline constexpr Duration MaxAckDelay = 25ms;
inline constexpr Duration DefaultMaxAckDelay = 25ms;
// The transport parameter must be below 2^14 milliseconds, which makes 16383 the largest legal
// value.
inline constexpr Duration MaxMaxAckDelay = 16383ms;
inline constexpr Duration TimerGranularity = 1ms;
// Comes to 26 ms and follows either term if it changes.
inline constexpr Duration MaxAckDelayInclGranularity = MaxAckDelay + TimerGranularity;
inline constexpr Duration MinPacingDelay = 1ms;
inline constexpr PacketNumber SkipPacketInitialPeriod = 256;
inline constexpr PacketNumber SkipPacketMaxPeriod = 131072;
// Counted in packets. The first update is not bound by it, as it comes after 100 packets, and
// tests can override it through SetKeyUpdateInterval().
inline constexpr uint64_t KeyUpdateInterval = 100000;
// Counts packets that fail authentication. Reaching the number, not passing it, is what closes the
// connection.
inline constexpr uint64_t InvalidPacketLimitAES = 4503599627370496ull;   // 2^52
inline constexpr uint64_t InvalidPacketLimitChaCha = 68719476736ull;     // 2^36

// Queues, lifetimes and timeouts.
inline constexpr int MaxUndecryptablePackets = 32;
inline constexpr int MaxServerUnprocessedPackets = 1024;
inline constexpr int MaxConnUnprocessedPackets = 256;
inline constexpr int MaxAcceptQueueSize = 32;
// A day is 86,400,000,000,000 nanoseconds, far within the signed 64-bit range of Duration.
inline constexpr Duration TokenValidity = 24h;
inline constexpr Duration MinRemoteIdleTimeout = 5s;
inline constexpr Duration DefaultIdleTimeout = 30s;
inline constexpr Duration DefaultHandshakeIdleTimeout = 5s;
inline constexpr Duration Max0RTTQueueingDuration = 100ms;
inline constexpr int Max0RTTQueues = 32;
inline constexpr int Max0RTTQueueLen = 31;

}  // namespace quic::protocol
