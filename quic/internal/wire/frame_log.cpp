/*
 * Renders frames as one-line debug text in the style of Go struct literals. LogFrame asks
 * FrameLogLine for the line; that formats the common frames itself, hands ACK frames to ackLine
 * and leaves the remaining kinds to goSyntax, whose text it prefixes with a tab and the direction
 * arrow. An empty line means that nothing is logged. Reason phrases are escaped on the way, and
 * tokens appear only as fingerprints.
 */
#include <string>

#include "quic/internal/utils/text.h"
#include "quic/internal/wire/frames.h"

namespace quic::wire {

namespace {

using ll = long long;
using ull = unsigned long long;

// Sent frames point right, received ones left.
const char* dir(bool sent) { return sent ? "->" : "<-"; }

// Go-style quoting for texts that came from the peer: printable ASCII as is,
// everything else escaped, so a reason phrase cannot forge log lines.
std::string quote(std::string_view s) {
  std::string out = "\"";
  // Iterating as unsigned char keeps bytes from 0x80 up out of the negative range, so they reach
  // the escape branch as two hex digits.
  for (unsigned char c : s) {
    // Escaping the quote and the backslash keeps the end of the text unambiguous.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      // A newline becomes \x0a, so the phrase stays on its line.
      out += utils::Sprintf("\\x%02x", c);
    }
  }
  out += '"';
  return out;
}

// "[]uint8{0x1, 0x2}" or "[8]uint8{...}", as Go's %#v prints byte slices.
std::string byteList(const char* typeName, std::span<const uint8_t> b) {
  // The caller supplies the type name, since a span does not tell whether it came from a fixed
  // array or a slice.
  std::string out = typeName;
  out += '{';
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out += ", ";
    // Hex drops leading zeros: the byte 0x0a prints as 0xa. An empty span leaves just the braces.
    out += utils::Hex(b[i]);
  }
  out += '}';
  return out;
}

std::string ackLine(const AckFrame& f, bool sent) {
  // Carries its own leading comma, so when the counts are zero the empty string disappears from
  // the formats below.
  std::string ecn;
  if (f.ECT0 != 0 || f.ECT1 != 0 || f.ECNCE != 0) {
    // The casts give the arguments the exact types the format names; variadic arguments are not
    // converted to match it.
    ecn = utils::Sprintf(", ECT0: %llu, ECT1: %llu, CE: %llu", static_cast<ull>(f.ECT0), static_cast<ull>(f.ECT1),
                         static_cast<ull>(f.ECNCE));
  }
  // Leaves before LargestAcked and LowestAcked are asked, as there is no range to take them from.
  if (f.AckRanges.empty()) return utils::Sprintf("\t%s &wire.AckFrame{}", dir(sent));
  const std::string delay = utils::FormatDuration(f.DelayTime);
  // With one range, the largest and lowest packet already describe it, so the list is omitted.
  if (f.AckRanges.size() == 1) {
    return utils::Sprintf("\t%s &wire.AckFrame{LargestAcked: %lld, LowestAcked: %lld, DelayTime: %s%s}", dir(sent),
                          static_cast<ll>(f.LargestAcked()), static_cast<ll>(f.LowestAcked()), delay.c_str(),
                          ecn.c_str());
  }
  std::string ranges;
  // Goes through the ranges the frame holds, highest first, without consulting MaxWrittenRanges.
  for (size_t i = 0; i < f.AckRanges.size(); ++i) {
    if (i > 0) ranges += ", ";
    ranges += utils::Sprintf("{Largest: %lld, Smallest: %lld}", static_cast<ll>(f.AckRanges[i].Largest),
                             static_cast<ll>(f.AckRanges[i].Smallest));
  }
  return utils::Sprintf("\t%s &wire.AckFrame{LargestAcked: %lld, LowestAcked: %lld, AckRanges: {%s}, DelayTime: %s%s}",
                        dir(sent), static_cast<ll>(f.LargestAcked()), static_cast<ll>(f.LowestAcked()), ranges.c_str(),
                        delay.c_str(), ecn.c_str());
}

// Returns null for a value that is neither type, and the callers then produce no line.
const char* streamTypeText(protocol::StreamType t) {
  if (t == protocol::StreamTypeUni) return "uni";
  if (t == protocol::StreamTypeBidi) return "bidi";
  return nullptr;
}

// The "%#v" form of the frames without a line of their own: type name,
// field names and values (unsigned values in hex, signed in decimal).
std::string goSyntax(const Frame& frame) {
  // Kind() selects the cast. static_cast does no check at run time, so each kind must belong to
  // exactly the class named in its case.
  switch (frame.Kind()) {
    case FrameKind::Ping:
      return "&wire.PingFrame{}";
    case FrameKind::HandshakeDone:
      return "&wire.HandshakeDoneFrame{}";
    case FrameKind::ImmediateAck:
      return "&wire.ImmediateAckFrame{}";
    case FrameKind::StopSending: {
      const auto& f = static_cast<const StopSendingFrame&>(frame);
      // The string behind c_str() is a temporary that lives until the end of the full expression,
      // by which time Sprintf has built its result.
      return utils::Sprintf("&wire.StopSendingFrame{StreamID:%lld, ErrorCode:%s}", static_cast<ll>(f.StreamID),
                            utils::Hex(f.ErrorCode).c_str());
    }
    case FrameKind::PathChallenge: {
      const auto& f = static_cast<const PathChallengeFrame&>(frame);
      return "&wire.PathChallengeFrame{Data:" + byteList("[8]uint8", f.Data) + "}";
    }
    case FrameKind::PathResponse: {
      const auto& f = static_cast<const PathResponseFrame&>(frame);
      return "&wire.PathResponseFrame{Data:" + byteList("[8]uint8", f.Data) + "}";
    }
    case FrameKind::ConnectionClose: {
      const auto& f = static_cast<const ConnectionCloseFrame&>(frame);
      // The phrase goes through quote because its content is free text. Both codes are in hex, and
      // the flag is spelled out as a word.
      return utils::Sprintf(
          "&wire.ConnectionCloseFrame{IsApplicationError:%s, ErrorCode:%s, FrameType:%s, "
          "ReasonPhrase:%s}",
          utils::FormatBool(f.IsApplicationError), utils::Hex(f.ErrorCode).c_str(), utils::Hex(f.FrameType).c_str(),
          quote(f.ReasonPhrase).c_str());
    }
    case FrameKind::Datagram: {
      const auto& f = static_cast<const DatagramFrame&>(frame);
      // The payload is written out byte by byte, so the line grows with the datagram, at up to six
      // characters a byte including the separator.
      return utils::Sprintf("&wire.DatagramFrame{DataLenPresent:%s, Data:%s}", utils::FormatBool(f.DataLenPresent),
                            byteList("[]uint8", f.Data).c_str());
    }
    case FrameKind::AddAddress: {
      const auto& f = static_cast<const AddAddressFrame&>(frame);
      // The integer fields are in hex, so port 443 reads 0x1bb. The address is listed as raw bytes
      // rather than in the usual address notation.
      return utils::Sprintf("&wire.AddAddressFrame{AddressID:%s, SequenceNumber:%s, IPVersion:%s, Address:%s, Port:%s}",
                            utils::Hex(f.AddressID).c_str(), utils::Hex(f.SequenceNumber).c_str(),
                            utils::Hex(f.IPVersion).c_str(), byteList("[]uint8", f.Address).c_str(),
                            utils::Hex(f.Port).c_str());
    }
    case FrameKind::Paths: {
      const auto& f = static_cast<const PathsFrame&>(frame);
      // Both fields are shown in hex: 10 appears as 0xa.
      return utils::Sprintf("&wire.PathsFrame{AvailablePaths:%s, ActivePaths:%s}", utils::Hex(f.AvailablePaths).c_str(),
                            utils::Hex(f.ActivePaths).c_str());
    }
    case FrameKind::ClosePath: {
      const auto& f = static_cast<const ClosePathFrame&>(frame);
      // Unlike the connection close above, this has no application flag or frame type, but its
      // phrase is quoted the same way.
      return utils::Sprintf("&wire.ClosePathFrame{PathID:%s, ErrorCode:%s, ReasonPhrase:%s}",
                            utils::Hex(f.PathID).c_str(), utils::Hex(f.ErrorCode).c_str(),
                            quote(f.ReasonPhrase).c_str());
    }
    case FrameKind::AckFrequency: {
      const auto& f = static_cast<const AckFrequencyFrame&>(frame);
      // The delay is printed as a bare tick count without a unit, unlike an ACK's DelayTime, which
      // goes through FormatDuration. It and the threshold after it are signed, hence decimal.
      return utils::Sprintf(
          "&wire.AckFrequencyFrame{SequenceNumber:%s, AckElicitingThreshold:%s, RequestMaxAckDelay:%lld, "
          "ReorderingThreshold:%lld}",
          utils::Hex(f.SequenceNumber).c_str(), utils::Hex(f.AckElicitingThreshold).c_str(),
          static_cast<ll>(f.RequestMaxAckDelay.count()), static_cast<ll>(f.ReorderingThreshold));
    }
    // Reached by kinds that neither this switch nor the one in FrameLogLine names; a new kind
    // shows up as this placeholder until it gets a case.
    default:
      return "&wire.Frame{}";
  }
}

}  // namespace

// Builds the line without logging it. The result is empty when a stream-count frame carries an
// unknown stream type, so callers must be ready for that.
std::string FrameLogLine(const Frame& frame, bool sent) {
  switch (frame.Kind()) {
    case FrameKind::Crypto: {
      const auto& f = static_cast<const CryptoFrame&>(frame);
      const auto n = static_cast<ll>(f.Data.size());
      // Prints the end offset too, so that gaps and overlaps between lines stand out: offset 100
      // with 20 bytes shows 120. The data itself is left out.
      return utils::Sprintf("\t%s &wire.CryptoFrame{Offset: %lld, Data length: %lld, Offset + Data length: %lld}",
                            dir(sent), static_cast<ll>(f.Offset), n, static_cast<ll>(f.Offset) + n);
    }
    case FrameKind::Stream: {
      const auto& f = static_cast<const StreamFrame&>(frame);
      const auto n = static_cast<ll>(f.DataLen());
      // As for crypto data, the payload is reduced to its length and end offset.
      return utils::Sprintf(
          "\t%s &wire.StreamFrame{StreamID: %lld, Fin: %s, Offset: %lld, Data length: %lld, Offset + Data length: "
          "%lld}",
          dir(sent), static_cast<ll>(f.StreamID), utils::FormatBool(f.Fin), static_cast<ll>(f.Offset), n,
          static_cast<ll>(f.Offset) + n);
    }
    case FrameKind::ResetStream: {
      const auto& f = static_cast<const ResetStreamFrame&>(frame);
      // The error code is in hex, while the stream ID and final size are decimal like the offsets
      // in stream lines.
      return utils::Sprintf("\t%s &wire.ResetStreamFrame{StreamID: %lld, ErrorCode: %s, FinalSize: %lld}", dir(sent),
                            static_cast<ll>(f.StreamID), utils::Hex(f.ErrorCode).c_str(), static_cast<ll>(f.FinalSize));
    }
    case FrameKind::Ack:
      return ackLine(static_cast<const AckFrame&>(frame), sent);
    case FrameKind::MaxData: {
      const auto& f = static_cast<const MaxDataFrame&>(frame);
      return utils::Sprintf("\t%s &wire.MaxDataFrame{MaximumData: %lld}", dir(sent), static_cast<ll>(f.MaximumData));
    }
    case FrameKind::MaxStreamData: {
      const auto& f = static_cast<const MaxStreamDataFrame&>(frame);
      return utils::Sprintf("\t%s &wire.MaxStreamDataFrame{StreamID: %lld, MaximumStreamData: %lld}", dir(sent),
                            static_cast<ll>(f.StreamID), static_cast<ll>(f.MaximumStreamData));
    }
    case FrameKind::DataBlocked: {
      const auto& f = static_cast<const DataBlockedFrame&>(frame);
      // The label matches the one in the MaxData line, so both can be found by one search.
      return utils::Sprintf("\t%s &wire.DataBlockedFrame{MaximumData: %lld}", dir(sent),
                            static_cast<ll>(f.MaximumData));
    }
    case FrameKind::StreamDataBlocked: {
      const auto& f = static_cast<const StreamDataBlockedFrame&>(frame);
      return utils::Sprintf("\t%s &wire.StreamDataBlockedFrame{StreamID: %lld, MaximumStreamData: %lld}", dir(sent),
                            static_cast<ll>(f.StreamID), static_cast<ll>(f.MaximumStreamData));
    }
    case FrameKind::MaxStreams: {
      const auto& f = static_cast<const MaxStreamsFrame&>(frame);
      const char* t = streamTypeText(f.Type);
      // The empty string makes LogFrame skip the frame.
      if (t == nullptr) return {};
      return utils::Sprintf("\t%s &wire.MaxStreamsFrame{Type: %s, MaxStreamNum: %lld}", dir(sent), t,
                            static_cast<ll>(f.MaxStreamNum));
    }
    case FrameKind::StreamsBlocked: {
      const auto& f = static_cast<const StreamsBlockedFrame&>(frame);
      const char* t = streamTypeText(f.Type);
      if (t == nullptr) return {};
      // The label differs from the member: the value printed as MaxStreams is StreamLimit.
      return utils::Sprintf("\t%s &wire.StreamsBlockedFrame{Type: %s, MaxStreams: %lld}", dir(sent), t,
                            static_cast<ll>(f.StreamLimit));
    }
    case FrameKind::NewConnectionID: {
      // The stateless-reset token is a secret: length and fingerprint only.
      const auto& f = static_cast<const NewConnectionIDFrame&>(frame);
      // Equal tokens give equal fingerprints, so a reset token can still be followed from line to
      // line. Sequence numbers are unsigned here, hence ull instead of ll.
      return utils::Sprintf(
          "\t%s &wire.NewConnectionIDFrame{SequenceNumber: %llu, RetirePriorTo: %llu, ConnectionID: %s, "
          "StatelessResetToken: %s}",
          dir(sent), static_cast<ull>(f.SequenceNumber), static_cast<ull>(f.RetirePriorTo),
          f.ConnectionID.String().c_str(), utils::SecretFingerprint(f.StatelessResetToken).c_str());
    }
    case FrameKind::RetireConnectionID: {
      const auto& f = static_cast<const RetireConnectionIDFrame&>(frame);
      return utils::Sprintf("\t%s &wire.RetireConnectionIDFrame{SequenceNumber: %llu}", dir(sent),
                            static_cast<ull>(f.SequenceNumber));
    }
    case FrameKind::NewToken: {
      // An address-validation token: length and fingerprint only.
      const auto& f = static_cast<const NewTokenFrame&>(frame);
      return utils::Sprintf("\t%s &wire.NewTokenFrame{Token: %s}", dir(sent),
                            utils::SecretFingerprint(f.Token).c_str());
    }
    // goSyntax supplies neither tab nor arrow, so they are added here to line up with the other
    // frames.
    default:
      return utils::Sprintf("\t%s %s", dir(sent), goSyntax(frame).c_str());
  }
}

void LogFrame(const utils::Logger& logger, const Frame& frame, bool sent) {
  // Tested first so that no text is built while debug logging is off.
  if (!logger.Debug()) return;
  const std::string line = FrameLogLine(frame, sent);
  // The line goes in as an argument, not as the format: quote leaves a percent sign from a reason
  // phrase as it is, and it would otherwise be read as a conversion.
  if (!line.empty()) logger.Debugf("%s", line.c_str());
}

}  // namespace quic::wire
