// The value vocabulary of the stack's trace events (the qlog event schemas
// for QUIC): the fixed string values, the auxiliary records that events
// carry, and the datagram identifier.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/packet_number.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/wire/transport_parameters.h"

namespace quic::qlog {

// A text from one of the fixed vocabularies below (Tag keeps the
// vocabularies apart). It holds a view of a compile-time string, which has
// static storage: copying an event never copies text and never dangles. The
// default value is the empty text ("not set").
template <class Tag>
class Vocabulary {
 public:
  constexpr Vocabulary() = default;
  consteval Vocabulary(const char* text) : text_(text) {}  // NOLINT: implicit from literals

  constexpr std::string_view String() const { return text_; }
  constexpr bool Empty() const { return text_.empty(); }
  friend constexpr bool operator==(Vocabulary a, Vocabulary b) { return a.text_ == b.text_; }

 private:
  std::string_view text_;
};

using PacketType = Vocabulary<struct PacketTypeTag>;
inline constexpr PacketType PacketTypeInitial = "initial";
inline constexpr PacketType PacketTypeHandshake = "handshake";
inline constexpr PacketType PacketType0RTT = "0RTT";
inline constexpr PacketType PacketType1RTT = "1RTT";
inline constexpr PacketType PacketTypeRetry = "retry";
inline constexpr PacketType PacketTypeVersionNegotiation = "version_negotiation";

using Initiator = Vocabulary<struct InitiatorTag>;
inline constexpr Initiator InitiatorLocal = "local";
inline constexpr Initiator InitiatorRemote = "remote";

using ConnectionCloseTrigger = Vocabulary<struct ConnectionCloseTriggerTag>;
inline constexpr ConnectionCloseTrigger ConnectionCloseTriggerIdleTimeout = "idle_timeout";
inline constexpr ConnectionCloseTrigger ConnectionCloseTriggerStatelessReset = "stateless_reset";
inline constexpr ConnectionCloseTrigger ConnectionCloseTriggerVersionMismatch = "version_mismatch";

// The ECN mark of a packet; empty for Not-ECT and unknown marks.
using ECN = Vocabulary<struct ECNTag>;
inline constexpr ECN ECT0 = "ECT(0)";
inline constexpr ECN ECT1 = "ECT(1)";
inline constexpr ECN ECNCE = "CE";

// The trace names of a long-header packet type and of an ECN mark.
PacketType PacketTypeOf(protocol::PacketType t);
ECN ECNOf(protocol::ECN e);

using PacketDropReason = Vocabulary<struct PacketDropReasonTag>;
inline constexpr PacketDropReason PacketDropDOSPrevention = "dos_prevention";
inline constexpr PacketDropReason PacketDropDuplicate = "duplicate";
inline constexpr PacketDropReason PacketDropHeaderParseError = "header_parse_error";
inline constexpr PacketDropReason PacketDropKeyUnavailable = "key_unavailable";
inline constexpr PacketDropReason PacketDropPayloadDecryptError = "payload_decrypt_error";
inline constexpr PacketDropReason PacketDropUnexpectedPacket = "unexpected_packet";
inline constexpr PacketDropReason PacketDropUnexpectedVersion = "unexpected_version";
inline constexpr PacketDropReason PacketDropUnknownConnectionID = "unknown_connection_id";
inline constexpr PacketDropReason PacketDropUnsupportedVersion = "unsupported_version";

using PacketLossReason = Vocabulary<struct PacketLossReasonTag>;
inline constexpr PacketLossReason PacketLossReorderingThreshold = "reordering_threshold";
inline constexpr PacketLossReason PacketLossTimeThreshold = "time_threshold";

using KeyUpdateTrigger = Vocabulary<struct KeyUpdateTriggerTag>;
inline constexpr KeyUpdateTrigger KeyUpdateTLS = "tls";
inline constexpr KeyUpdateTrigger KeyUpdateLocal = "local_update";
inline constexpr KeyUpdateTrigger KeyUpdateRemote = "remote_update";

using KeyType = Vocabulary<struct KeyTypeTag>;
inline constexpr KeyType KeyTypeClientInitial = "client_initial_secret";
inline constexpr KeyType KeyTypeServerInitial = "server_initial_secret";
inline constexpr KeyType KeyTypeClientHandshake = "client_handshake_secret";
inline constexpr KeyType KeyTypeServerHandshake = "server_handshake_secret";
inline constexpr KeyType KeyTypeClient0RTT = "client_0rtt_secret";
inline constexpr KeyType KeyTypeServer0RTT = "server_0rtt_secret";
inline constexpr KeyType KeyTypeClient1RTT = "client_1rtt_secret";
inline constexpr KeyType KeyTypeServer1RTT = "server_1rtt_secret";

using LossTimerUpdateType = Vocabulary<struct LossTimerUpdateTypeTag>;
inline constexpr LossTimerUpdateType LossTimerUpdateTypeSet = "set";
inline constexpr LossTimerUpdateType LossTimerUpdateTypeExpired = "expired";
inline constexpr LossTimerUpdateType LossTimerUpdateTypeCancelled = "cancelled";

using TimerType = Vocabulary<struct TimerTypeTag>;
inline constexpr TimerType TimerTypeACK = "ack";
inline constexpr TimerType TimerTypePTO = "pto";
inline constexpr TimerType TimerTypePathProbe = "path_probe";

using CongestionState = Vocabulary<struct CongestionStateTag>;
inline constexpr CongestionState CongestionStateSlowStart = "slow_start";
inline constexpr CongestionState CongestionStateCongestionAvoidance = "congestion_avoidance";
inline constexpr CongestionState CongestionStateRecovery = "recovery";
inline constexpr CongestionState CongestionStateApplicationLimited = "application_limited";

using ECNState = Vocabulary<struct ECNStateTag>;
inline constexpr ECNState ECNStateTesting = "testing";
inline constexpr ECNState ECNStateUnknown = "unknown";
inline constexpr ECNState ECNStateFailed = "failed";
inline constexpr ECNState ECNStateCapable = "capable";

// Identifies a datagram, so that the coalesced packets of one datagram can
// be matched: the CRC-32 of its bytes.
using DatagramID = uint32_t;

inline constexpr protocol::KeyPhaseBit KeyPhaseZero = protocol::KeyPhaseZero;
inline constexpr protocol::KeyPhaseBit KeyPhaseOne = protocol::KeyPhaseOne;

// The packet type of packets sent at `level`; a level outside the four is a
// broken invariant.
PacketType EncryptionLevelToPacketType(protocol::EncryptionLevel level);

// CRC-32 with the IEEE polynomial (as in Ethernet and zlib) of the datagram.
DatagramID CalculateDatagramID(std::span<const uint8_t> datagram);

// A local or remote endpoint of a path; a family the endpoint does not use is
// unset.
struct PathEndpointInfo {
  std::optional<wire::IPv4AddrPort> IPv4;
  std::optional<wire::IPv6AddrPort> IPv6;
  friend bool operator==(const PathEndpointInfo&, const PathEndpointInfo&) = default;
};

// An address-validation token, copied out of the packet.
struct Token {
  std::vector<uint8_t> Raw;
  friend bool operator==(const Token&, const Token&) = default;
};

// What is known of a packet's header; fields a producer does not know keep
// their defaults (no packet number, version 0, empty IDs).
struct PacketHeader {
  qlog::PacketType PacketType;
  protocol::KeyPhaseBit KeyPhaseBit = protocol::KeyPhaseUndefined;
  protocol::PacketNumber PacketNumber = protocol::InvalidPacketNumber;
  protocol::Version Version{};
  protocol::ConnectionID SrcConnectionID;
  protocol::ConnectionID DestConnectionID;
  std::optional<qlog::Token> Token;
  friend bool operator==(const PacketHeader&, const PacketHeader&) = default;
};

struct PacketHeaderVersionNegotiation {
  protocol::ArbitraryLenConnectionID SrcConnectionID;
  protocol::ArbitraryLenConnectionID DestConnectionID;
  friend bool operator==(const PacketHeaderVersionNegotiation&, const PacketHeaderVersionNegotiation&) = default;
};

// Sizes in bytes; 0 means not known.
struct RawInfo {
  int64_t Length = 0;         // of the datagram or packet
  int64_t PayloadLength = 0;  // of the packet's payload
  friend bool operator==(const RawInfo&, const RawInfo&) = default;
};

struct PreferredAddress {
  std::optional<wire::IPv4AddrPort> IPv4;
  std::optional<wire::IPv6AddrPort> IPv6;
  protocol::ConnectionID ConnectionID;
  protocol::StatelessResetToken StatelessResetToken{};
  friend bool operator==(const PreferredAddress&, const PreferredAddress&) = default;
};

}  // namespace quic::qlog
