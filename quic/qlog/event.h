// The stack's trace events. Each is a value that owns all its data (copies
// of connection IDs, tokens, frame summaries), built by the producing thread
// only when a recorder is configured and handed to it whole.
//
// Fields follow the qlog QUIC event schemas; optional fields that a producer
// leaves unset are not encoded.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quic/internal/monotime/monotime.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/qerr/errors.h"
#include "quic/qlog/frame.h"
#include "quic/qlog/types.h"
#include "quic/qlogwriter/qlogwriter.h"

namespace quic::qlog {

using qlogwriter::Encoder;
using EncodeTime = std::chrono::system_clock::time_point;

// Reports the two endpoints of a new connection. Each may hold an IPv4 address, an IPv6 address or
// both; a missing family is left out and an endpoint with neither encodes as an empty object.
struct StartedConnection final : qlogwriter::Event {
  PathEndpointInfo Local;
  PathEndpointInfo Remote;

  std::string_view Name() const override { return "transport:connection_started"; }
  utils::Error Encode(Encoder& enc, EncodeTime time) const override;
};

struct VersionInformation final : qlogwriter::Event {
  std::vector<protocol::Version> ClientVersions;
  std::vector<protocol::Version> ServerVersions;
  protocol::Version ChosenVersion{};

  std::string_view Name() const override { return "transport:version_information"; }
  utils::Error Encode(Encoder& enc, EncodeTime time) const override;
};

// Says who closed the connection and why. The two error codes are independent optionals, and a
// close with neither, such as an idle timeout, can be described by Trigger alone.
struct ConnectionClosed final : qlogwriter::Event {
  // The type needs its qlog:: prefix because the member has the same name; without it the name
  // would change meaning within the class, which compilers may reject.
  qlog::Initiator Initiator;
  std::optional<qerr::TransportErrorCode> ConnectionError;
  std::optional<qerr::ApplicationErrorCode> ApplicationError;
  std::string Reason;
  ConnectionCloseTrigger Trigger;

  std::string_view Name() const override { return "transport:connection_closed"; }
  utils::Error Encode(Encoder& enc, EncodeTime time) const override;
};

// One packet that was sent, with its frames. IsCoalesced is encoded only when true, and Trigger is
// free text here, so an empty string means unset.
struct PacketSent final : qlogwriter::Event {
  PacketHeader Header;
  RawInfo Raw;
  // Value from CalculateDatagramID over the UDP datagram's bytes, so packets coalesced into one
  // datagram share it. 0 means unset.
  qlog::DatagramID DatagramID = 0;
  std::vector<Frame> Frames;
  qlog::ECN ECN;
  bool IsCoalesced = false;
  std::string Trigger;
  std::vector<protocol::Version> SupportedVersions;

  std::string_view Name() const override { return "transport:packet_sent"; }
  utils::Error Encode(Encoder& enc, EncodeTime time) const override;
};

struct PacketReceived final : qlogwriter::Event {
  PacketHeader Header;
  RawInfo Raw;
  qlog::DatagramID DatagramID = 0;
  std::vector<Frame> Frames;
  qlog::ECN ECN;
  bool IsCoalesced = false;
  std::string Trigger;

  std::string_view Name() const override { return "transport:packet_received"; }
  utils::Error Encode(Encoder& enc, EncodeTime time) const override;
};

// Shares its name with PacketReceived; a trace reader tells them apart by the header's
// packet_type. It has a header type of its own, since such packets have no packet number, frames
// or token.
struct VersionNegotiationReceived final : qlogwriter::Event {
  PacketHeaderVersionNegotiation Header;
  std::vector<protocol::Version> SupportedVersions;

  std::string_view Name() const override { return "transport:packet_received"; }
  utils::Error Encode(Encoder& enc, EncodeTime time) const override;
};

// Counterpart of VersionNegotiationReceived, sharing its name with PacketSent in the same way.
struct VersionNegotiationSent final : qlogwriter::Event {
  PacketHeaderVersionNegotiation Header;
  std::vector<protocol::Version> SupportedVersions;

  std::string_view Name() const override { return "transport:packet_sent"; }
  utils::Error Encode(Encoder& enc, EncodeTime time) const override;
};

struct PacketBuffered final : qlogwriter::Event {
  PacketHeader Header;
  RawInfo Raw;
  qlog::DatagramID DatagramID = 0;

  std::string_view Name() const override { return "transport:packet_buffered"; }
  utils::Error Encode(Encoder& enc, EncodeTime time) const override;
};

struct PacketDropped final : qlogwriter::Event {
  PacketHeader Header;
  RawInfo Raw;
  qlog::DatagramID DatagramID = 0;
  // One of a fixed set of reasons, not free text as in PacketSent; a default value is empty and is
  // not encoded.
  PacketDropReason Trigger;

  std::string_view Name() const override { return "transport:packet_dropped"; }
  utils::Error Encode(Encoder& enc, EncodeTime time) const override;
};

struct MTUUpdated final : qlogwriter::Event {
  // Both fields are always encoded, so a producer must set Value; left alone it would report an
  // MTU of 0.
  int64_t Value = 0;
  bool Done = false;

  std::string_view Name() const override { return "recovery:mtu_updated"; }
  utils::Error Encode(Encoder& enc, EncodeTime time) const override;
};

// Carries only the metrics that changed since the last such event.
struct MetricsUpdated final : qlogwriter::Event {
  // Durations are encoded in milliseconds. Empty optionals are skipped, whereas a metric set to
  // zero is written.
  std::optional<monotime::Duration> MinRTT;
  std::optional<monotime::Duration> SmoothedRTT;
  std::optional<monotime::Duration> LatestRTT;
  std::optional<monotime::Duration> RTTVariance;
  std::optional<int64_t> CongestionWindow;
  std::optional<int64_t> BytesInFlight;
  std::optional<int64_t> PacketsInFlight;

  std::string_view Name() const override { return "recovery:metrics_updated"; }
  utils::Error Encode(Encoder& enc, EncodeTime time) const override;
};

// Uses the name of MetricsUpdated, so in the trace it reads as a metrics update whose only member
// is pto_count.
struct PTOCountUpdated final : qlogwriter::Event {
  uint32_t PTOCount = 0;

  std::string_view Name() const override { return "recovery:metrics_updated"; }
  utils::Error Encode(Encoder& enc, EncodeTime time) const override;
};

struct PacketLost final : qlogwriter::Event {
  PacketHeader Header;
  PacketLossReason Trigger;

  std::string_view Name() const override { return "recovery:packet_lost"; }
  utils::Error Encode(Encoder& enc, EncodeTime time) const override;
};

// A packet declared lost that was received after all, with how far it was reordered in packets and
// in time.
struct SpuriousLoss final : qlogwriter::Event {
  protocol::EncryptionLevel EncryptionLevel = protocol::EncryptionInitial;
  // Encoded without a check against InvalidPacketNumber, unlike the number in a packet header, so
  // producers must set it.
  protocol::PacketNumber PacketNumber = protocol::InvalidPacketNumber;
  uint64_t PacketReordering = 0;
  monotime::Duration TimeReordering{0};

  std::string_view Name() const override { return "recovery:spurious_loss"; }
  utils::Error Encode(Encoder& enc, EncodeTime time) const override;
};

struct KeyUpdated final : qlogwriter::Event {
  KeyUpdateTrigger Trigger;
  qlog::KeyType KeyType;
  // Running count of key updates, not the single wire bit; Encode derives that bit from its
  // parity. Ignored unless KeyType is a 1-RTT key.
  protocol::KeyPhase KeyPhase = 0;

  std::string_view Name() const override { return "security:key_updated"; }
  utils::Error Encode(Encoder& enc, EncodeTime time) const override;
};

struct KeyDiscarded final : qlogwriter::Event {
  qlog::KeyType KeyType;
  protocol::KeyPhase KeyPhase = 0;

  std::string_view Name() const override { return "security:key_discarded"; }
  utils::Error Encode(Encoder& enc, EncodeTime time) const override;
};

// Transport parameters sent or received ("transport:parameters_set"), or
// remembered ones restored for 0-RTT ("transport:parameters_restored").
// The stateless-reset tokens are encoded only as fingerprints.
struct ParametersSet final : qlogwriter::Event {
  // Selects the event name and the members written: when true, the connection IDs, tokens,
  // timeouts and preferred address are skipped whatever they hold.
  bool Restore = false;
  qlog::Initiator Initiator;
  std::optional<protocol::Perspective> SentBy;
  protocol::ConnectionID OriginalDestinationConnectionID;
  protocol::ConnectionID InitialSourceConnectionID;
  std::optional<protocol::ConnectionID> RetrySourceConnectionID;
  std::optional<protocol::StatelessResetToken> StatelessResetToken;
  bool DisableActiveMigration = false;
  monotime::Duration MaxIdleTimeout{0};
  protocol::ByteCount MaxUDPPayloadSize = 0;
  uint8_t AckDelayExponent = 0;
  monotime::Duration MaxAckDelay{0};
  uint64_t ActiveConnectionIDLimit = 0;
  protocol::ByteCount InitialMaxData = 0;
  protocol::ByteCount InitialMaxStreamDataBidiLocal = 0;
  protocol::ByteCount InitialMaxStreamDataBidiRemote = 0;
  protocol::ByteCount InitialMaxStreamDataUni = 0;
  int64_t InitialMaxStreamsBidi = 0;
  int64_t InitialMaxStreamsUni = 0;
  std::optional<qlog::PreferredAddress> PreferredAddress;
  // Defaults to the sentinel because 0 is a value that a peer can send; only the sentinel
  // suppresses the member.
  protocol::ByteCount MaxDatagramFrameSize = protocol::InvalidByteCount;
  bool EnableResetStreamAt = false;

  std::string_view Name() const override {
    // Both texts are literals, so the returned view does not depend on the lifetime of the event.
    return Restore ? "transport:parameters_restored" : "transport:parameters_set";
  }
  utils::Error Encode(Encoder& enc, EncodeTime time) const override;
};

struct LossTimerUpdated final : qlogwriter::Event {
  // Time is encoded only for LossTimerUpdateTypeSet; other update types may leave it unset.
  LossTimerUpdateType Type;
  qlog::TimerType TimerType;
  protocol::EncryptionLevel EncLevel = protocol::EncryptionInitial;
  // Wall-clock deadline; encoded relative to the event's time.
  std::chrono::system_clock::time_point Time;

  std::string_view Name() const override { return "recovery:loss_timer_updated"; }
  utils::Error Encode(Encoder& enc, EncodeTime time) const override;
};

// Holds only the new state; the previous one has to be read from the preceding event.
struct CongestionStateUpdated final : qlogwriter::Event {
  CongestionState State;

  std::string_view Name() const override { return "recovery:congestion_state_updated"; }
  utils::Error Encode(Encoder& enc, EncodeTime time) const override;
};

struct ECNStateUpdated final : qlogwriter::Event {
  ECNState State;
  std::string Trigger;

  std::string_view Name() const override { return "recovery:ecn_state_updated"; }
  utils::Error Encode(Encoder& enc, EncodeTime time) const override;
};

struct ALPNInformation final : qlogwriter::Event {
  std::string ChosenALPN;

  std::string_view Name() const override { return "transport:alpn_information"; }
  utils::Error Encode(Encoder& enc, EncodeTime time) const override;
};

}  // namespace quic::qlog
