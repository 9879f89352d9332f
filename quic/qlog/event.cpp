/*
 * Writes each trace event as a single object on an Encoder. The Encode methods open the object,
 * emit their members through the field helpers and the shared functions for headers, sizes and
 * frames, then close it. Members come out in call order, and fields left unset are often skipped
 * by comparing with a sentinel, an empty value or an empty optional. No write is checked on its
 * own: enc.Err() is read once at the end and becomes the result. Only LossTimerUpdated uses the
 * event time passed in.
 */
#include "quic/qlog/event.h"

#include "quic/qlog/encoding.h"

namespace quic::qlog {

namespace {

// Opens the "header" member that the packet events share. The packet type decides which connection
// IDs appear; the other members depend only on whether their own field is set.
void encodeHeader(Encoder& enc, const PacketHeader& h) {
  enc.Key("header");
  enc.BeginObject();
  VocabularyField(enc, "packet_type", h.PacketType);
  if (h.KeyPhaseBit != protocol::KeyPhaseUndefined) StringField(enc, "key_phase_bit", protocol::ToString(h.KeyPhaseBit));
  // Packet number 0 is valid, so absence needs a sentinel of its own rather than a zero test.
  if (h.PacketNumber != protocol::InvalidPacketNumber) IntField(enc, "packet_number", h.PacketNumber);
  if (h.Version != protocol::Version{}) {
    enc.Key("version");
    VersionValue(enc, h.Version);
  }
  // Connection IDs are written only for packet types that carry them.
  const bool longHeader = h.PacketType == PacketTypeInitial || h.PacketType == PacketTypeHandshake ||
                          h.PacketType == PacketType0RTT || h.PacketType == PacketTypeRetry;
  if (longHeader) {
    // Lengths are written even when zero, so an empty source ID shows as scil 0 with an empty
    // scid.
    UintField(enc, "scil", h.SrcConnectionID.Len());
    ConnectionIDField(enc, "scid", h.SrcConnectionID);
  }
  // 1-RTT packets use the short header, which has a destination connection ID but no source ID.
  if (longHeader || h.PacketType == PacketType1RTT) {
    UintField(enc, "dcil", h.DestConnectionID.Len());
    ConnectionIDField(enc, "dcid", h.DestConnectionID);
  }
  if (h.Token) {
    // Address-validation tokens are credentials: never in the clear.
    enc.Key("token");
    enc.BeginObject();
    UintField(enc, "length", h.Token->Raw.size());
    SecretField(enc, "fingerprint", h.Token->Raw);
    enc.EndObject();
  }
  enc.EndObject();
}

// Writes the packet type as a constant and both connection IDs without a condition, because a
// Version Negotiation packet always carries the two.
void encodeVersionNegotiationHeader(Encoder& enc, const PacketHeaderVersionNegotiation& h) {
  enc.Key("header");
  enc.BeginObject();
  VocabularyField(enc, "packet_type", PacketTypeVersionNegotiation);
  UintField(enc, "scil", h.SrcConnectionID.Len());
  HexField(enc, "scid", h.SrcConnectionID.Bytes());
  UintField(enc, "dcil", h.DestConnectionID.Len());
  HexField(enc, "dcid", h.DestConnectionID.Bytes());
  enc.EndObject();
}

void encodeRaw(Encoder& enc, const RawInfo& r) {
  // With both sizes zero the key is left out as well; with one set, the object holds just that
  // one.
  if (r.Length == 0 && r.PayloadLength == 0) return;
  enc.Key("raw");
  enc.BeginObject();
  if (r.Length != 0) IntField(enc, "length", r.Length);
  if (r.PayloadLength != 0) IntField(enc, "payload_length", r.PayloadLength);
  enc.EndObject();
}

// Zero doubles as the mark for no identifier, matching the default of the events' DatagramID
// field.
void encodeDatagramID(Encoder& enc, DatagramID id) {
  if (id != 0) UintField(enc, "datagram_id", id);
}

void encodeFrames(Encoder& enc, const std::vector<Frame>& frames) {
  if (frames.empty()) return;
  enc.Key("frames");
  enc.BeginArray();
  for (const Frame& f : frames) EncodeFrame(enc, f);
  enc.EndArray();
}

// The object is written even when neither address family is set, so an unknown endpoint appears as
// an empty object.
void encodeEndpoint(Encoder& enc, std::string_view key, const PathEndpointInfo& p) {
  enc.Key(key);
  enc.BeginObject();
  AddressMembers(enc, p.IPv4, p.IPv6);
  enc.EndObject();
}

// Derives the one-bit phase from the running counter by its parity: phases 0, 2 and 4 give "0",
// phase 3 gives "1".
const char* keyPhaseText(protocol::KeyPhase p) { return p % 2 == 0 ? "0" : "1"; }

}  // namespace

utils::Error StartedConnection::Encode(Encoder& enc, EncodeTime) const {
  enc.BeginObject();
  encodeEndpoint(enc, "local", Local);
  encodeEndpoint(enc, "remote", Remote);
  enc.EndObject();
  return enc.Err();
}

utils::Error VersionInformation::Encode(Encoder& enc, EncodeTime) const {
  enc.BeginObject();
  // Empty lists are dropped together with their key, unlike supported_versions in the version
  // negotiation events.
  if (!ClientVersions.empty()) VersionsField(enc, "client_versions", ClientVersions);
  if (!ServerVersions.empty()) VersionsField(enc, "server_versions", ServerVersions);
  if (ChosenVersion != protocol::Version{}) {
    enc.Key("chosen_version");
    VersionValue(enc, ChosenVersion);
  }
  enc.EndObject();
  return enc.Err();
}

utils::Error ConnectionClosed::Encode(Encoder& enc, EncodeTime) const {
  enc.BeginObject();
  VocabularyField(enc, "owner", Initiator);
  // Both codes are optionals, so code 0 is still written when it is set. Transport codes go out by
  // name where they have one; application codes stay numbers, since their meaning belongs to the
  // application protocol.
  if (ConnectionError) TransportErrorCodeField(enc, "connection_code", *ConnectionError);
  if (ApplicationError) UintField(enc, "application_code", *ApplicationError);
  if (!Reason.empty()) StringField(enc, "reason", Reason);
  VocabularyField(enc, "trigger", Trigger);
  enc.EndObject();
  return enc.Err();
}

utils::Error PacketSent::Encode(Encoder& enc, EncodeTime) const {
  enc.BeginObject();
  encodeHeader(enc, Header);
  encodeRaw(enc, Raw);
  encodeDatagramID(enc, DatagramID);
  encodeFrames(enc, Frames);
  VocabularyField(enc, "ecn", ECN);
  // Written only when true; a missing member stands for false.
  if (IsCoalesced) BoolField(enc, "is_coalesced", true);
  if (!Trigger.empty()) StringField(enc, "trigger", Trigger);
  if (!SupportedVersions.empty()) VersionsField(enc, "supported_versions", SupportedVersions);
  enc.EndObject();
  return enc.Err();
}

utils::Error PacketReceived::Encode(Encoder& enc, EncodeTime) const {
  enc.BeginObject();
  encodeHeader(enc, Header);
  encodeRaw(enc, Raw);
  encodeDatagramID(enc, DatagramID);
  encodeFrames(enc, Frames);
  VocabularyField(enc, "ecn", ECN);
  if (IsCoalesced) BoolField(enc, "is_coalesced", true);
  if (!Trigger.empty()) StringField(enc, "trigger", Trigger);
  enc.EndObject();
  return enc.Err();
}

utils::Error VersionNegotiationReceived::Encode(Encoder& enc, EncodeTime) const {
  enc.BeginObject();
  encodeVersionNegotiationHeader(enc, Header);
  // No emptiness check here: an empty list is written as an empty array.
  VersionsField(enc, "supported_versions", SupportedVersions);
  enc.EndObject();
  return enc.Err();
}

utils::Error VersionNegotiationSent::Encode(Encoder& enc, EncodeTime) const {
  enc.BeginObject();
  encodeVersionNegotiationHeader(enc, Header);
  VersionsField(enc, "supported_versions", SupportedVersions);
  enc.EndObject();
  return enc.Err();
}

utils::Error PacketBuffered::Encode(Encoder& enc, EncodeTime) const {
  enc.BeginObject();
  encodeHeader(enc, Header);
  encodeRaw(enc, Raw);
  encodeDatagramID(enc, DatagramID);
  enc.EndObject();
  return enc.Err();
}

utils::Error PacketDropped::Encode(Encoder& enc, EncodeTime) const {
  enc.BeginObject();
  encodeHeader(enc, Header);
  encodeRaw(enc, Raw);
  encodeDatagramID(enc, DatagramID);
  VocabularyField(enc, "trigger", Trigger);
  enc.EndObject();
  return enc.Err();
}

utils::Error MTUUpdated::Encode(Encoder& enc, EncodeTime) const {
  enc.BeginObject();
  IntField(enc, "mtu", Value);
  // Both values are written, so false stays distinct from a missing member.
  BoolField(enc, "done", Done);
  enc.EndObject();
  return enc.Err();
}

utils::Error MetricsUpdated::Encode(Encoder& enc, EncodeTime) const {
  enc.BeginObject();
  // Presence is tested, not the value, so a metric that dropped to zero, such as bytes_in_flight,
  // is still reported.
  if (MinRTT) DurationField(enc, "min_rtt", *MinRTT);
  if (SmoothedRTT) DurationField(enc, "smoothed_rtt", *SmoothedRTT);
  if (LatestRTT) DurationField(enc, "latest_rtt", *LatestRTT);
  if (RTTVariance) DurationField(enc, "rtt_variance", *RTTVariance);
  if (CongestionWindow) IntField(enc, "congestion_window", *CongestionWindow);
  if (BytesInFlight) IntField(enc, "bytes_in_flight", *BytesInFlight);
  if (PacketsInFlight) IntField(enc, "packets_in_flight", *PacketsInFlight);
  enc.EndObject();
  return enc.Err();
}

utils::Error PTOCountUpdated::Encode(Encoder& enc, EncodeTime) const {
  enc.BeginObject();
  UintField(enc, "pto_count", PTOCount);
  enc.EndObject();
  return enc.Err();
}

utils::Error PacketLost::Encode(Encoder& enc, EncodeTime) const {
  enc.BeginObject();
  encodeHeader(enc, Header);
  VocabularyField(enc, "trigger", Trigger);
  enc.EndObject();
  return enc.Err();
}

utils::Error SpuriousLoss::Encode(Encoder& enc, EncodeTime) const {
  enc.BeginObject();
  // The packet number space is given as a packet type text. EncryptionLevelToPacketType ends the
  // process on a level it does not know, so EncryptionLevel must hold a valid one.
  VocabularyField(enc, "packet_number_space", EncryptionLevelToPacketType(EncryptionLevel));
  IntField(enc, "packet_number", PacketNumber);
  UintField(enc, "reordering_packets", PacketReordering);
  DurationField(enc, "reordering_time", TimeReordering);
  enc.EndObject();
  return enc.Err();
}

utils::Error KeyUpdated::Encode(Encoder& enc, EncodeTime) const {
  enc.BeginObject();
  VocabularyField(enc, "trigger", Trigger);
  VocabularyField(enc, "key_type", KeyType);
  // Only 1-RTT keys are updated in phases, so for other key types KeyPhase is ignored. Phase 3
  // gives key_phase 3 and key_phase_bit "1".
  if (KeyType == KeyTypeClient1RTT || KeyType == KeyTypeServer1RTT) {
    UintField(enc, "key_phase", KeyPhase);
    StringField(enc, "key_phase_bit", keyPhaseText(KeyPhase));
  }
  enc.EndObject();
  return enc.Err();
}

utils::Error KeyDiscarded::Encode(Encoder& enc, EncodeTime) const {
  enc.BeginObject();
  VocabularyField(enc, "key_type", KeyType);
  if (KeyType == KeyTypeClient1RTT || KeyType == KeyTypeServer1RTT) {
    UintField(enc, "key_phase", KeyPhase);
    StringField(enc, "key_phase_bit", keyPhaseText(KeyPhase));
  }
  enc.EndObject();
  return enc.Err();
}

utils::Error ParametersSet::Encode(Encoder& enc, EncodeTime) const {
  enc.BeginObject();
  // Restored parameters come from a session ticket, which holds only the
  // limits that 0-RTT relies on.
  if (!Restore) {
    VocabularyField(enc, "initiator", Initiator);
    ConnectionIDField(enc, "original_destination_connection_id", OriginalDestinationConnectionID);
    ConnectionIDField(enc, "initial_source_connection_id", InitialSourceConnectionID);
    // An optional tells an absent ID from an empty one, which would be written as an empty string.
    if (RetrySourceConnectionID) ConnectionIDField(enc, "retry_source_connection_id", *RetrySourceConnectionID);
    if (StatelessResetToken) SecretField(enc, "stateless_reset_token", *StatelessResetToken);
    BoolField(enc, "disable_active_migration", DisableActiveMigration);
    DurationField(enc, "max_idle_timeout", MaxIdleTimeout);
    IntField(enc, "max_udp_payload_size", MaxUDPPayloadSize);
    UintField(enc, "ack_delay_exponent", AckDelayExponent);
    DurationField(enc, "max_ack_delay", MaxAckDelay);
  }
  // From here on the limits are written for restored parameters as well, with zeros included.
  UintField(enc, "active_connection_id_limit", ActiveConnectionIDLimit);
  IntField(enc, "initial_max_data", InitialMaxData);
  IntField(enc, "initial_max_stream_data_bidi_local", InitialMaxStreamDataBidiLocal);
  IntField(enc, "initial_max_stream_data_bidi_remote", InitialMaxStreamDataBidiRemote);
  IntField(enc, "initial_max_stream_data_uni", InitialMaxStreamDataUni);
  IntField(enc, "initial_max_streams_bidi", InitialMaxStreamsBidi);
  IntField(enc, "initial_max_streams_uni", InitialMaxStreamsUni);
  // A preferred address is left out of restored parameters even if the field is set.
  if (!Restore && PreferredAddress) {
    enc.Key("preferred_address");
    enc.BeginObject();
    AddressMembers(enc, PreferredAddress->IPv4, PreferredAddress->IPv6);
    ConnectionIDField(enc, "connection_id", PreferredAddress->ConnectionID);
    SecretField(enc, "stateless_reset_token", PreferredAddress->StatelessResetToken);
    enc.EndObject();
  }
  // InvalidByteCount marks an absent parameter, so an explicit 0 is still written.
  if (MaxDatagramFrameSize != protocol::InvalidByteCount) IntField(enc, "max_datagram_frame_size", MaxDatagramFrameSize);
  if (EnableResetStreamAt) BoolField(enc, "reset_stream_at", true);
  enc.EndObject();
  return enc.Err();
}

utils::Error LossTimerUpdated::Encode(Encoder& enc, EncodeTime time) const {
  enc.BeginObject();
  VocabularyField(enc, "event_type", Type);
  VocabularyField(enc, "timer_type", TimerType);
  VocabularyField(enc, "packet_number_space", EncryptionLevelToPacketType(EncLevel));
  // The deadline becomes an offset from the event's own time: 1500 microseconds later gives 1.5.
  // It turns negative if the deadline has already passed. For other update types Time is not read.
  if (Type == LossTimerUpdateTypeSet) DurationField(enc, "delta", Time - time);
  enc.EndObject();
  return enc.Err();
}

utils::Error CongestionStateUpdated::Encode(Encoder& enc, EncodeTime) const {
  enc.BeginObject();
  VocabularyField(enc, "new", State);
  enc.EndObject();
  return enc.Err();
}

utils::Error ECNStateUpdated::Encode(Encoder& enc, EncodeTime) const {
  enc.BeginObject();
  VocabularyField(enc, "new", State);
  if (!Trigger.empty()) StringField(enc, "trigger", Trigger);
  enc.EndObject();
  return enc.Err();
}

utils::Error ALPNInformation::Encode(Encoder& enc, EncodeTime) const {
  enc.BeginObject();
  // Written without an emptiness check, so an unset protocol appears as an empty string.
  StringField(enc, "chosen_alpn", ChosenALPN);
  enc.EndObject();
  return enc.Err();
}

}  // namespace quic::qlog
