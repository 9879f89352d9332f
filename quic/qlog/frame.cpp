/*
 * Turns a wire frame into a self-contained trace value and later writes that value as one
 * structured object. ToQlogFrame picks the concrete type from the frame's kind and yields a short
 * summary or a full copy. EncodeFrame then visits the variant and writes the fields of the type it
 * holds, leaving the longer encodings to helpers that add to the object it has opened. The two
 * steps share no state. A new kind needs a case in the switch, an alternative in the variant and a
 * branch in the visitor.
 */
#include "quic/qlog/frame.h"

#include <type_traits>

#include "quic/internal/utils/check.h"
#include "quic/internal/utils/net_addr.h"
#include "quic/qlog/encoding.h"

namespace quic::qlog {

namespace {

// T must be the concrete type that belongs to f.Kind() and one of the alternatives of Frame: the
// cast result is dereferenced without a check, and the return converts a copied T into the
// variant.
template <class T>
Frame copyOf(const wire::Frame& f) {
  return *wire::FrameAs<T>(f);
}

}  // namespace

// Each case casts on the strength of the kind tag, so the tag must agree with the object's
// concrete type. For the payload kinds only the size of the data is taken, so tracing a large
// STREAM frame copies four small values.
Frame ToQlogFrame(const wire::Frame& f) {
  using K = wire::FrameKind;
  switch (f.Kind()) {
    case K::Stream: {
      const auto& s = *wire::FrameAs<wire::StreamFrame>(f);
      return StreamFrame{s.StreamID, s.Offset, s.DataLen(), s.Fin};
    }
    case K::Crypto: {
      const auto& c = *wire::FrameAs<wire::CryptoFrame>(f);
      // The cast is required: size() is unsigned, and brace initialisation of an int64_t field
      // rejects it as a narrowing conversion.
      return CryptoFrame{c.Offset, static_cast<int64_t>(c.Data.size())};
    }
    case K::Datagram:
      return DatagramFrame{static_cast<int64_t>(wire::FrameAs<wire::DatagramFrame>(f)->Data.size())};
    case K::Ack:
      // The parser reuses its ACK frame: the copy takes its own ranges.
      return copyOf<wire::AckFrame>(f);
    case K::Ping:
      return copyOf<wire::PingFrame>(f);
    case K::ResetStream:
      return copyOf<wire::ResetStreamFrame>(f);
    case K::StopSending:
      return copyOf<wire::StopSendingFrame>(f);
    case K::NewToken:
      return copyOf<wire::NewTokenFrame>(f);
    case K::MaxData:
      return copyOf<wire::MaxDataFrame>(f);
    case K::MaxStreamData:
      return copyOf<wire::MaxStreamDataFrame>(f);
    case K::MaxStreams:
      return copyOf<wire::MaxStreamsFrame>(f);
    case K::DataBlocked:
      return copyOf<wire::DataBlockedFrame>(f);
    case K::StreamDataBlocked:
      return copyOf<wire::StreamDataBlockedFrame>(f);
    case K::StreamsBlocked:
      return copyOf<wire::StreamsBlockedFrame>(f);
    case K::NewConnectionID:
      return copyOf<wire::NewConnectionIDFrame>(f);
    case K::RetireConnectionID:
      return copyOf<wire::RetireConnectionIDFrame>(f);
    case K::PathChallenge:
      return copyOf<wire::PathChallengeFrame>(f);
    case K::PathResponse:
      return copyOf<wire::PathResponseFrame>(f);
    case K::ConnectionClose:
      return copyOf<wire::ConnectionCloseFrame>(f);
    case K::HandshakeDone:
      return copyOf<wire::HandshakeDoneFrame>(f);
    case K::ImmediateAck:
      return copyOf<wire::ImmediateAckFrame>(f);
    case K::AddAddress:
      return copyOf<wire::AddAddressFrame>(f);
    case K::Paths:
      return copyOf<wire::PathsFrame>(f);
    case K::ClosePath:
      return copyOf<wire::ClosePathFrame>(f);
    case K::AckFrequency:
      return copyOf<wire::AckFrequencyFrame>(f);
  }
  // Reached when the kind matches none of the cases. There is no value to return here, so the call
  // must not come back.
  utils::Fatal("qlog: unknown frame kind");
}

namespace {

// Any value other than StreamTypeUni reads as bidirectional; there is no third text for an
// unexpected type.
const char* streamTypeText(protocol::StreamType t) {
  return t == protocol::StreamTypeUni ? "unidirectional" : "bidirectional";
}

// Expects the object to be open already. AckRanges holds the highest packets first, hence the
// reverse walk: ranges 9-10 and 4-6 come out as [[4,6],[9,10]], and a range 3-3 as [3].
void encodeAck(Encoder& enc, const wire::AckFrame& f) {
  StringField(enc, "frame_type", "ack");
  DurationField(enc, "ack_delay", f.DelayTime);
  enc.Key("acked_ranges");
  enc.BeginArray();
  // Ascending, as the schema writes them; a single packet is one number.
  for (auto it = f.AckRanges.rbegin(); it != f.AckRanges.rend(); ++it) {
    enc.BeginArray();
    enc.Int(it->Smallest);
    if (it->Largest != it->Smallest) enc.Int(it->Largest);
    enc.EndArray();
  }
  enc.EndArray();
  // The three counts go out together or not at all. ECT0 = 2 alone writes 2, 0 and 0; with all
  // three at zero the keys are left out.
  if (f.ECT0 != 0 || f.ECT1 != 0 || f.ECNCE != 0) {
    UintField(enc, "ect0", f.ECT0);
    UintField(enc, "ect1", f.ECT1);
    UintField(enc, "ce", f.ECNCE);
  }
}

// Writes the error code twice, once in the form that suits its space and once as the plain number.
// A transport close with code 0x0a gives protocol_violation and 10; an application close with 0x42
// gives 66 and 66.
void encodeConnectionClose(Encoder& enc, const wire::ConnectionCloseFrame& f) {
  StringField(enc, "frame_type", "connection_close");
  StringField(enc, "error_space", f.IsApplicationError ? "application" : "transport");
  if (f.IsApplicationError) {
    UintField(enc, "error_code", f.ErrorCode);
  } else {
    TransportErrorCodeField(enc, "error_code", f.ErrorCode);
  }
  UintField(enc, "raw_error_code", f.ErrorCode);
  StringField(enc, "reason", f.ReasonPhrase);
  // Type 0 counts as no known trigger and leaves the key out. For an application close the field
  // is ignored even when set.
  if (!f.IsApplicationError && f.FrameType != 0) UintField(enc, "trigger_frame_type", f.FrameType);
}

// The text form of the address comes from its bytes alone, while ip_version is written as the
// frame states it. The bytes 192, 0, 2, 1 become 192.0.2.1.
void encodeAddAddress(Encoder& enc, const wire::AddAddressFrame& f) {
  StringField(enc, "frame_type", "add_address");
  UintField(enc, "address_id", f.AddressID);
  UintField(enc, "sequence_number", f.SequenceNumber);
  UintField(enc, "ip_version", f.IPVersion);
  // Well-formed frames carry 4 or 16 address bytes; others are shown raw.
  utils::Result<utils::IPAddr> ip = utils::IPAddr::FromBytes(f.Address);
  if (ip) {
    StringField(enc, "ip", ip->String());
  } else {
    HexField(enc, "ip", f.Address);
  }
  UintField(enc, "port", f.Port);
}

}  // namespace

// Owns the begin and end of the object, so a branch or helper only adds keys and values between
// them. Each one writes "frame_type" first.
void EncodeFrame(Encoder& enc, const Frame& frame) {
  enc.BeginObject();
  // The generic lambda is instantiated once per alternative, and the if constexpr chain keeps a
  // single branch in each. decay_t strips the const reference from decltype(f); without it no
  // comparison would match.
  std::visit(
      [&enc](const auto& f) {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, StreamFrame>) {
          StringField(enc, "frame_type", "stream");
          IntField(enc, "stream_id", f.StreamID);
          IntField(enc, "offset", f.Offset);
          IntField(enc, "length", f.Length);
          // Written only when set, so a missing key means false.
          if (f.Fin) BoolField(enc, "fin", true);
        } else if constexpr (std::is_same_v<T, CryptoFrame>) {
          StringField(enc, "frame_type", "crypto");
          IntField(enc, "offset", f.Offset);
          IntField(enc, "length", f.Length);
        } else if constexpr (std::is_same_v<T, DatagramFrame>) {
          StringField(enc, "frame_type", "datagram");
          IntField(enc, "length", f.Length);
        } else if constexpr (std::is_same_v<T, wire::AckFrame>) {
          encodeAck(enc, f);
        } else if constexpr (std::is_same_v<T, wire::PingFrame>) {
          StringField(enc, "frame_type", "ping");
        } else if constexpr (std::is_same_v<T, wire::ResetStreamFrame>) {
          // A non-zero ReliableSize changes the name as well as adding a field: 50 gives
          // reset_stream_at with reliable_size 50, while 0 gives a plain reset_stream without that
          // key.
          StringField(enc, "frame_type", f.ReliableSize != 0 ? "reset_stream_at" : "reset_stream");
          IntField(enc, "stream_id", f.StreamID);
          UintField(enc, "error_code", f.ErrorCode);
          IntField(enc, "final_size", f.FinalSize);
          if (f.ReliableSize != 0) IntField(enc, "reliable_size", f.ReliableSize);
        } else if constexpr (std::is_same_v<T, wire::StopSendingFrame>) {
          StringField(enc, "frame_type", "stop_sending");
          IntField(enc, "stream_id", f.StreamID);
          UintField(enc, "error_code", f.ErrorCode);
        } else if constexpr (std::is_same_v<T, wire::NewTokenFrame>) {
          StringField(enc, "frame_type", "new_token");
          // The token becomes a nested object, so its key is written by hand before BeginObject.
          // An 8-byte token shows a length of 8 beside its fingerprint.
          enc.Key("token");
          enc.BeginObject();
          UintField(enc, "length", f.Token.size());
          SecretField(enc, "fingerprint", f.Token);
          enc.EndObject();
        } else if constexpr (std::is_same_v<T, wire::MaxDataFrame>) {
          StringField(enc, "frame_type", "max_data");
          IntField(enc, "maximum", f.MaximumData);
        } else if constexpr (std::is_same_v<T, wire::MaxStreamDataFrame>) {
          StringField(enc, "frame_type", "max_stream_data");
          IntField(enc, "stream_id", f.StreamID);
          IntField(enc, "maximum", f.MaximumStreamData);
        } else if constexpr (std::is_same_v<T, wire::MaxStreamsFrame>) {
          StringField(enc, "frame_type", "max_streams");
          StringField(enc, "stream_type", streamTypeText(f.Type));
          IntField(enc, "maximum", f.MaxStreamNum);
        } else if constexpr (std::is_same_v<T, wire::DataBlockedFrame>) {
          StringField(enc, "frame_type", "data_blocked");
          // The blocked frames use the key "limit" where the MAX_ frames use "maximum", though the
          // member read here is also called MaximumData.
          IntField(enc, "limit", f.MaximumData);
        } else if constexpr (std::is_same_v<T, wire::StreamDataBlockedFrame>) {
          StringField(enc, "frame_type", "stream_data_blocked");
          IntField(enc, "stream_id", f.StreamID);
          IntField(enc, "limit", f.MaximumStreamData);
        } else if constexpr (std::is_same_v<T, wire::StreamsBlockedFrame>) {
          StringField(enc, "frame_type", "streams_blocked");
          StringField(enc, "stream_type", streamTypeText(f.Type));
          IntField(enc, "limit", f.StreamLimit);
        } else if constexpr (std::is_same_v<T, wire::NewConnectionIDFrame>) {
          StringField(enc, "frame_type", "new_connection_id");
          UintField(enc, "sequence_number", f.SequenceNumber);
          UintField(enc, "retire_prior_to", f.RetirePriorTo);
          UintField(enc, "connection_id_length", f.ConnectionID.Len());
          ConnectionIDField(enc, "connection_id", f.ConnectionID);
          // Whoever knows this token can end the connection with a stateless reset, so the raw
          // bytes must stay out of the trace.
          SecretField(enc, "stateless_reset_token", f.StatelessResetToken);
        } else if constexpr (std::is_same_v<T, wire::RetireConnectionIDFrame>) {
          StringField(enc, "frame_type", "retire_connection_id");
          UintField(enc, "sequence_number", f.SequenceNumber);
        } else if constexpr (std::is_same_v<T, wire::PathChallengeFrame>) {
          StringField(enc, "frame_type", "path_challenge");
          HexField(enc, "data", f.Data);
        } else if constexpr (std::is_same_v<T, wire::PathResponseFrame>) {
          StringField(enc, "frame_type", "path_response");
          HexField(enc, "data", f.Data);
        } else if constexpr (std::is_same_v<T, wire::ConnectionCloseFrame>) {
          encodeConnectionClose(enc, f);
        } else if constexpr (std::is_same_v<T, wire::HandshakeDoneFrame>) {
          StringField(enc, "frame_type", "handshake_done");
        } else if constexpr (std::is_same_v<T, wire::ImmediateAckFrame>) {
          StringField(enc, "frame_type", "immediate_ack");
        } else if constexpr (std::is_same_v<T, wire::AddAddressFrame>) {
          encodeAddAddress(enc, f);
        } else if constexpr (std::is_same_v<T, wire::PathsFrame>) {
          StringField(enc, "frame_type", "paths");
          UintField(enc, "available_paths", f.AvailablePaths);
          UintField(enc, "active_paths", f.ActivePaths);
        } else if constexpr (std::is_same_v<T, wire::ClosePathFrame>) {
          StringField(enc, "frame_type", "close_path");
          UintField(enc, "path_id", f.PathID);
          UintField(enc, "error_code", f.ErrorCode);
          StringField(enc, "reason", f.ReasonPhrase);
        } else if constexpr (std::is_same_v<T, wire::AckFrequencyFrame>) {
          StringField(enc, "frame_type", "ack_frequency");
          UintField(enc, "sequence_number", f.SequenceNumber);
          UintField(enc, "ack_eliciting_threshold", f.AckElicitingThreshold);
          DurationField(enc, "request_max_ack_delay", f.RequestMaxAckDelay);
          IntField(enc, "reordering_threshold", f.ReorderingThreshold);
        } else {
          // The condition depends on T, so it fires only when this branch is instantiated, that
          // is, for an alternative with no branch above. Adding a type to the variant without an
          // encoding then fails to build instead of writing an empty object.
          static_assert(sizeof(T) == 0, "frame without an encoding");
        }
      },
      frame);
  enc.EndObject();
}

}  // namespace quic::qlog
