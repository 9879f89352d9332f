// QUIC transport parameters (RFC 9000 section 18, RFC 9221 for
// max_datagram_frame_size) with the stack's extension parameters
// enable_multipath, reset_stream_at and min_ack_delay.
//
// Two encodings exist: the handshake form carried in the TLS quic_transport_parameters
// extension, and a shorter form kept in session tickets and in a client's
// saved session state (only the limits that 0-RTT relies on).
//
// A TransportParameters is a plain value; it is not shared between threads
// while being filled.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quic/internal/monotime/monotime.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/error.h"

namespace quic::wire {

// An IPv4 address with a port.
struct IPv4AddrPort {
  std::array<uint8_t, 4> Addr{};
  uint16_t Port = 0;
  friend bool operator==(const IPv4AddrPort&, const IPv4AddrPort&) = default;
};

// An IPv6 address with a port.
struct IPv6AddrPort {
  std::array<uint8_t, 16> Addr{};
  uint16_t Port = 0;
  friend bool operator==(const IPv6AddrPort&, const IPv6AddrPort&) = default;
};

// The server's preferred_address (RFC 9000 section 18.2). An address family
// that the server does not offer is unset.
struct PreferredAddress {
  std::optional<IPv4AddrPort> IPv4;
  std::optional<IPv6AddrPort> IPv6;
  protocol::ConnectionID ConnectionID;
  protocol::StatelessResetToken StatelessResetToken{};
  friend bool operator==(const PreferredAddress&, const PreferredAddress&) = default;
};

using transportParameterID = uint64_t;

inline constexpr transportParameterID originalDestinationConnectionIDParameterID = 0x00;
inline constexpr transportParameterID maxIdleTimeoutParameterID = 0x01;
inline constexpr transportParameterID statelessResetTokenParameterID = 0x02;
inline constexpr transportParameterID maxUDPPayloadSizeParameterID = 0x03;
inline constexpr transportParameterID initialMaxDataParameterID = 0x04;
inline constexpr transportParameterID initialMaxStreamDataBidiLocalParameterID = 0x05;
inline constexpr transportParameterID initialMaxStreamDataBidiRemoteParameterID = 0x06;
inline constexpr transportParameterID initialMaxStreamDataUniParameterID = 0x07;
inline constexpr transportParameterID initialMaxStreamsBidiParameterID = 0x08;
inline constexpr transportParameterID initialMaxStreamsUniParameterID = 0x09;
inline constexpr transportParameterID ackDelayExponentParameterID = 0x0a;
inline constexpr transportParameterID maxAckDelayParameterID = 0x0b;
inline constexpr transportParameterID disableActiveMigrationParameterID = 0x0c;
inline constexpr transportParameterID preferredAddressParameterID = 0x0d;
inline constexpr transportParameterID activeConnectionIDLimitParameterID = 0x0e;
inline constexpr transportParameterID initialSourceConnectionIDParameterID = 0x0f;
inline constexpr transportParameterID retrySourceConnectionIDParameterID = 0x10;
// RFC 9221
inline constexpr transportParameterID maxDatagramFrameSizeParameterID = 0x20;
inline constexpr transportParameterID enableMultipathParameterID = 0x1f0f9c0d2a;
inline constexpr transportParameterID resetStreamAtParameterID = 0x17f7586d2cb571;
// Read and checked, never sent by this stack.
inline constexpr transportParameterID minAckDelayParameterID = 0xff04de1b;

// First varint of the session-ticket form.
inline constexpr uint64_t transportParameterMarshalingVersion = 1;

class TransportParameters {
 public:
  // A default record holds the values that absent parameters stand for
  // (ack_delay_exponent 3, max_ack_delay 25 ms, active_connection_id_limit 2,
  // no DATAGRAM support) and zero or unset elsewhere.

  protocol::ByteCount InitialMaxStreamDataBidiLocal = 0;
  protocol::ByteCount InitialMaxStreamDataBidiRemote = 0;
  protocol::ByteCount InitialMaxStreamDataUni = 0;
  protocol::ByteCount InitialMaxData = 0;
  monotime::Duration MaxAckDelay = protocol::DefaultMaxAckDelay;
  uint8_t AckDelayExponent = protocol::DefaultAckDelayExponent;
  bool DisableActiveMigration = false;
  protocol::ByteCount MaxUDPPayloadSize = 0;
  protocol::StreamNum MaxUniStreamNum = 0;
  protocol::StreamNum MaxBidiStreamNum = 0;
  // 0: this side sets no idle timeout.
  monotime::Duration MaxIdleTimeout{0};
  // Server only.
  std::optional<wire::PreferredAddress> PreferredAddress;
  // Server only.
  protocol::ConnectionID OriginalDestinationConnectionID;
  protocol::ConnectionID InitialSourceConnectionID;
  // Server only.
  std::optional<protocol::ConnectionID> RetrySourceConnectionID;
  // Server only.
  std::optional<protocol::StatelessResetToken> StatelessResetToken;
  uint64_t ActiveConnectionIDLimit = protocol::DefaultActiveConnectionIDLimit;
  // -1: DATAGRAM frames are not supported.
  protocol::ByteCount MaxDatagramFrameSize = protocol::InvalidByteCount;
  bool EnableMultipath = false;
  bool EnableResetStreamAt = false;
  std::optional<monotime::Duration> MinAckDelay;

  // The handshake form of our parameters as `perspective` sends them; the
  // server-only parameters are written only for PerspectiveServer. Starts
  // with a reserved parameter of random ID and contents, so two calls differ.
  // Values that no valid configuration holds (above 2^62-1, negative limits)
  // are broken invariants.
  [[nodiscard]] std::vector<uint8_t> Marshal(protocol::Perspective perspective) const;

  // Fills the record from the handshake form sent by `sentBy`. Every failure
  // is a qerr::TransportError with code TRANSPORT_PARAMETER_ERROR, frame
  // type 0 and the failure's text as message; on failure the record is left
  // unchanged. A non-zero max_idle_timeout is raised to at least
  // protocol::MinRemoteIdleTimeout.
  [[nodiscard]] utils::Error Unmarshal(std::span<const uint8_t> data, protocol::Perspective sentBy);

  // Appends the session-ticket form to b.
  void MarshalForSessionTicket(std::vector<uint8_t>& b) const;
  // Fills the record from the session-ticket form. Errors are returned as
  // they are (not wrapped); on failure the record is left unchanged.
  [[nodiscard]] utils::Error UnmarshalFromSessionTicket(std::span<const uint8_t> data);

  // On the saved parameters: whether 0-RTT data sent under them may be
  // accepted under `current`.
  [[nodiscard]] bool ValidFor0RTT(const TransportParameters& current) const;
  // On the remembered parameters: whether the server's parameters `next`,
  // received in a handshake that used 0-RTT, keep every limit the client
  // relied on.
  [[nodiscard]] bool ValidForUpdate(const TransportParameters& next) const;

  // Debug text. The stateless-reset token appears only as a fingerprint.
  std::string String() const;

  friend bool operator==(const TransportParameters&, const TransportParameters&) = default;

 private:
  // The shared parser; checks for required parameters are skipped for the
  // session-ticket form. Returns the unwrapped failure.
  utils::Error unmarshal(std::span<const uint8_t> data, protocol::Perspective sentBy, bool fromSessionTicket);
};

}  // namespace quic::wire
