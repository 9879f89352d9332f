/*
 * Converts a record of QUIC transport parameters to and from two byte encodings and compares two
 * records for 0-RTT use. Both encodings are a run of ID, length and value entries, with IDs and
 * lengths as varints; the session-ticket form puts a version varint in front and writes fewer
 * entries. The small append helpers build both outputs, and one private parser reads both inputs,
 * with a flag that turns off the handshake's presence checks. That parser fills a temporary record
 * and assigns it to the object as its last step. Entries left out when writing rely on the parser
 * starting from the same default values, so a changed default affects both directions.
 */
#include "quic/internal/wire/transport_parameters.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/check.h"
#include "quic/internal/utils/rand.h"
#include "quic/internal/utils/text.h"
#include "quic/quicvarint/varint.h"

namespace quic::wire {

namespace {

using monotime::Duration;
using protocol::Perspective;

// IPv4 address and port, IPv6 address and port, then the one-byte connection ID length: 25 bytes.
// The connection ID and the reset token follow, so an 8-byte ID gives a parameter of 25 + 8 + 16 =
// 49 bytes.
constexpr size_t preferredAddressFixedLen = 4 + 2 + 16 + 2 + 1;  // before the connection ID
constexpr size_t statelessResetTokenLen = 16;

// v units of `unit` as a duration, saturating instead of overflowing.
Duration saturatingDuration(uint64_t v, Duration unit) {
  const uint64_t max = static_cast<uint64_t>(std::numeric_limits<Duration::rep>::max());
  // Dividing the limit avoids the multiplication that could overflow. With a unit count of 1000,
  // the largest v that is still multiplied is max / 1000 rounded down; one more returns
  // Duration::max(). The unit must have a positive count, as zero would divide by zero.
  if (v > max / static_cast<uint64_t>(unit.count())) return Duration::max();
  return Duration(static_cast<Duration::rep>(v * static_cast<uint64_t>(unit.count())));
}

// The length field holds the encoded size of v, not v itself, so it has to come from
// quicvarint::Len. For ID 3 and v = 1200 the bytes are 03, 02, 44 b0: 1200 needs a two-byte
// varint.
void marshalVarintParam(utils::ByteWriter& w, transportParameterID id, uint64_t v) {
  quicvarint::Append(w, id);
  quicvarint::Append(w, quicvarint::Len(v));
  quicvarint::Append(w, v);
}

// For flags whose presence is the whole message: a zero length and no value bytes. The parser
// rejects these parameters when their length is not zero.
void marshalEmptyParam(utils::ByteWriter& w, transportParameterID id) {
  quicvarint::Append(w, id);
  quicvarint::Append(w, 0);
}

// An empty b is valid and still produces an entry with length 0, which lets a zero-length
// connection ID be told apart from a missing one.
void marshalBytesParam(utils::ByteWriter& w, transportParameterID id, std::span<const uint8_t> b) {
  quicvarint::Append(w, id);
  quicvarint::Append(w, b.size());
  w.Write(b);
}

// Our own limits are never negative; a negative one is a bug, not a value
// to wrap around into a huge varint.
uint64_t nonNegative(int64_t v) {
  PLEXORA_CHECK(v >= 0, "negative transport parameter value");
  return static_cast<uint64_t>(v);
}

// The declared length is computed before anything is written, so it must match the writes below
// byte for byte. Both address families take their full space even when unset, which keeps the
// offsets fixed for readPreferredAddress.
void marshalPreferredAddress(utils::ByteWriter& w, const PreferredAddress& pa) {
  quicvarint::Append(w, preferredAddressParameterID);
  quicvarint::Append(w, preferredAddressFixedLen + pa.ConnectionID.Len() + statelessResetTokenLen);
  if (pa.IPv4) {
    w.Write(pa.IPv4->Addr);
    w.WriteUint16(pa.IPv4->Port);
  } else {
    // Four address bytes and two port bytes. readPreferredAddress turns an all-zero address or a
    // zero port back into an unset optional.
    w.WriteZeros(6);
  }
  if (pa.IPv6) {
    w.Write(pa.IPv6->Addr);
    w.WriteUint16(pa.IPv6->Port);
  } else {
    // Sixteen address bytes and two port bytes, the IPv6 counterpart of the filler above.
    w.WriteZeros(18);
  }
  // The reader finds the token through this length byte, and it refuses a length of 0, so a
  // preferred address needs a non-empty connection ID to be readable by the parser here.
  w.WriteUint8(static_cast<uint8_t>(pa.ConnectionID.Len()));
  w.Write(pa.ConnectionID.Bytes());
  w.Write(pa.StatelessResetToken);
}

// Reads a numeric parameter's varint. The varint is read from the
// parameter's start within the rest of the input, so an encoding longer than
// the declared length is reported as inconsistent, not as truncated.
utils::Result<uint64_t> readNumericTransportParameter(std::span<const uint8_t> rest, transportParameterID id,
                                                      uint64_t paramLen) {
  quicvarint::ParseResult p = quicvarint::Parse(rest);
  if (p.err) {
    return utils::Failure(utils::Errorf("error while reading transport parameter %llu: %s",
                                        static_cast<unsigned long long>(id), p.err.Text().c_str()));
  }
  // A declared length of 1 followed by the bytes 40 19 fails here: the varint is 25 but takes two
  // bytes. Requiring equality also catches a declared length longer than the varint, which would
  // otherwise leave unread bytes inside the parameter.
  if (p.length != paramLen) {
    return utils::Failure(
        utils::NewError("inconsistent transport parameter length for transport parameter " + utils::Hex(id)));
  }
  return p.value;
}

bool allZero(std::span<const uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

// RFC 9000 section 18.2; like numeric parameters it reads from the
// parameter's start within the rest of the input and compares lengths last.
utils::Result<PreferredAddress> readPreferredAddress(std::span<const uint8_t> rest, uint64_t paramLen) {
  utils::ByteReader r(rest);
  std::span<const uint8_t> ipv4, ipv6;
  uint16_t port4 = 0, port6 = 0;
  uint8_t cidLen = 0;
  // One check covers the five reads that follow, which together take exactly this many bytes. That
  // is why their results are discarded; a field added to the fixed part must be counted in
  // preferredAddressFixedLen too.
  if (r.Len() < preferredAddressFixedLen) return utils::Failure(utils::ErrEOF());
  (void)r.ReadBytes(4, ipv4);
  (void)r.ReadUint16(port4);
  (void)r.ReadBytes(16, ipv6);
  (void)r.ReadUint16(port6);
  (void)r.ReadUint8(cidLen);
  // Checked before cidLen is used to size the next reads and before the bytes reach
  // ParseConnectionID. Zero is refused here, although the plain connection ID parameters accept an
  // empty ID.
  if (cidLen == 0 || cidLen > protocol::MaxConnIDLen) {
    return utils::Failure(utils::Errorf("invalid connection ID length: %d", cidLen));
  }
  std::span<const uint8_t> cid, token;
  // Same pattern as above: the ID and the token are covered together, so neither of the next two
  // reads can run short.
  if (r.Len() < size_t{cidLen} + statelessResetTokenLen) return utils::Failure(utils::ErrEOF());
  (void)r.ReadBytes(cidLen, cid);
  (void)r.ReadBytes(statelessResetTokenLen, token);
  const uint64_t want = preferredAddressFixedLen + cidLen + statelessResetTokenLen;
  // The bytes read so far may extend past the declared parameter, because r covers the rest of the
  // input. This comparison rejects that case, and also a parameter with surplus bytes: with an
  // 8-byte ID, any paramLen other than 49 fails.
  if (paramLen != want) {
    return utils::Failure(utils::Errorf("expected preferred_address to be %llu long, read %llu bytes",
                                        static_cast<unsigned long long>(paramLen),
                                        static_cast<unsigned long long>(want)));
  }
  PreferredAddress pa;
  // Either a zero port or an all-zero address is enough to treat the family as not offered. The
  // parameter remains valid, even when both families end up unset.
  if (port4 != 0 && !allZero(ipv4)) {
    IPv4AddrPort a;
    std::copy(ipv4.begin(), ipv4.end(), a.Addr.begin());
    a.Port = port4;
    pa.IPv4 = a;
  }
  if (port6 != 0 && !allZero(ipv6)) {
    IPv6AddrPort a;
    std::copy(ipv6.begin(), ipv6.end(), a.Addr.begin());
    a.Port = port6;
    pa.IPv6 = a;
  }
  pa.ConnectionID = protocol::ParseConnectionID(cid);
  std::copy(token.begin(), token.end(), pa.StatelessResetToken.begin());
  return pa;
}

// Builds the shared message for the flag parameters; name is the parameter's wire name as it
// should appear in the error text.
utils::Error wrongLengthForEmpty(const char* name, uint64_t len) {
  return utils::Errorf("wrong length for %s: %llu (expected empty)", name, static_cast<unsigned long long>(len));
}

}  // namespace

// Limits are written in a fixed order after the random entry, but the parser does not depend on
// order. Several entries are skipped when they hold the default, since a record parsed without
// them gets that same value.
std::vector<uint8_t> TransportParameters::Marshal(Perspective perspective) const {
  std::vector<uint8_t> b;
  b.reserve(256);
  utils::ByteWriter w(b);

  // A reserved parameter of random ID and contents (RFC 9000 section 18.1),
  // so that peers keep ignoring unknown parameters.
  uint8_t r[18];
  // The buffer is the source of the reserved entry's ID, its length and its contents. Failure to
  // fill it ends in utils::Fatal instead of sending predictable bytes.
  if (utils::Error err = utils::SecureRandom(r)) utils::Fatal("transport parameters: secure random source failed");
  // r[0] from 0 to 255 gives IDs 27, 58, 89 and so on up to 7932. They all have the form 31 * N +
  // 27, which the parser's default case skips.
  quicvarint::Append(w, 31 * uint64_t{r[0]} + 27);
  // The mask limits the length to 0 through 15. The contents start at r + 2, so the last byte used
  // is at most r[16], inside the 18-byte buffer; a wider mask would need a larger buffer.
  const size_t greaseLen = r[1] & 0x0f;
  quicvarint::Append(w, greaseLen);
  w.Write(std::span<const uint8_t>(r + 2, greaseLen));

  marshalVarintParam(w, initialMaxStreamDataBidiLocalParameterID, nonNegative(InitialMaxStreamDataBidiLocal));
  marshalVarintParam(w, initialMaxStreamDataBidiRemoteParameterID, nonNegative(InitialMaxStreamDataBidiRemote));
  marshalVarintParam(w, initialMaxStreamDataUniParameterID, nonNegative(InitialMaxStreamDataUni));
  marshalVarintParam(w, initialMaxDataParameterID, nonNegative(InitialMaxData));
  marshalVarintParam(w, initialMaxStreamsBidiParameterID, nonNegative(MaxBidiStreamNum));
  marshalVarintParam(w, initialMaxStreamsUniParameterID, nonNegative(MaxUniStreamNum));
  // Sent in whole milliseconds, with any fraction cut off: 2500 microseconds goes out as 2. It is
  // written even when zero, which the parser reads as no idle timeout.
  marshalVarintParam(w, maxIdleTimeoutParameterID,
                     nonNegative(std::chrono::duration_cast<std::chrono::milliseconds>(MaxIdleTimeout).count()));
  // Zero is the field's unset value, and sending it would break the 1200 minimum that the parser
  // enforces. When the entry is absent from a handshake, the parser substitutes
  // protocol::MaxByteCount.
  if (MaxUDPPayloadSize > 0) marshalVarintParam(w, maxUDPPayloadSizeParameterID, nonNegative(MaxUDPPayloadSize));
  if (MaxAckDelay != protocol::DefaultMaxAckDelay) {
    marshalVarintParam(w, maxAckDelayParameterID,
                       nonNegative(std::chrono::duration_cast<std::chrono::milliseconds>(MaxAckDelay).count()));
  }
  if (AckDelayExponent != protocol::DefaultAckDelayExponent) {
    marshalVarintParam(w, ackDelayExponentParameterID, AckDelayExponent);
  }
  if (DisableActiveMigration) marshalEmptyParam(w, disableActiveMigrationParameterID);

  // The parser returns an error when a client sends one of these, so the condition has to stay in
  // step with the fromClient checks in unmarshal.
  if (perspective == protocol::PerspectiveServer) {
    if (StatelessResetToken) marshalBytesParam(w, statelessResetTokenParameterID, *StatelessResetToken);
    // Written without testing for an empty ID, because the parser requires the entry from a server
    // and judges by presence, not by content.
    marshalBytesParam(w, originalDestinationConnectionIDParameterID, OriginalDestinationConnectionID.Bytes());
    if (PreferredAddress) marshalPreferredAddress(w, *PreferredAddress);
  }

  if (ActiveConnectionIDLimit != protocol::DefaultActiveConnectionIDLimit) {
    marshalVarintParam(w, activeConnectionIDLimitParameterID, ActiveConnectionIDLimit);
  }
  // Required from both sides, so it is written for either perspective, with length 0 if the ID is
  // empty.
  marshalBytesParam(w, initialSourceConnectionIDParameterID, InitialSourceConnectionID.Bytes());
  if (perspective == protocol::PerspectiveServer && RetrySourceConnectionID) {
    marshalBytesParam(w, retrySourceConnectionIDParameterID, RetrySourceConnectionID->Bytes());
  }
  // Leaving the entry out is how missing DATAGRAM support is expressed; the sentinel is negative
  // and would trip the check in nonNegative.
  if (MaxDatagramFrameSize != protocol::InvalidByteCount) {
    marshalVarintParam(w, maxDatagramFrameSizeParameterID, nonNegative(MaxDatagramFrameSize));
  }
  if (EnableMultipath) marshalEmptyParam(w, enableMultipathParameterID);
  if (EnableResetStreamAt) marshalEmptyParam(w, resetStreamAtParameterID);
  // Sent in microseconds, unlike the millisecond unit of max_ack_delay and max_idle_timeout. The
  // parser applies the same unit when it reads the value back.
  if (MinAckDelay) {
    marshalVarintParam(w, minAckDelayParameterID,
                       nonNegative(std::chrono::duration_cast<std::chrono::microseconds>(*MinAckDelay).count()));
  }
  return b;
}

// Wraps whatever the shared parser reports, keeping its text as the message and passing the
// original error along. An empty error means success.
utils::Error TransportParameters::Unmarshal(std::span<const uint8_t> data, Perspective sentBy) {
  utils::Error err = unmarshal(data, sentBy, false);
  if (!err) return {};
  return utils::MakeError<qerr::TransportError>(false, 0, qerr::TransportParameterError, err.Text(), err);
}

// Each entry is bounds-checked, validated and stored in p; rules that involve several entries wait
// until the loop ends, because entries may come in any order. On success the whole record is
// replaced, so values held earlier do not survive, even for parameters missing from data.
utils::Error TransportParameters::unmarshal(std::span<const uint8_t> data, Perspective sentBy,
                                            bool fromSessionTicket) {
  // Parse into a fresh record so that a failure leaves *this untouched.
  TransportParameters p;
  const bool fromClient = sentBy == protocol::PerspectiveClient;
  // Separate flags are needed because an empty connection ID is an acceptable value, so the parsed
  // field alone cannot show whether the entry was present.
  bool readOriginalDestinationConnectionID = false;
  bool readInitialSourceConnectionID = false;
  // Collects every ID whose length fits, known or not, for the duplicate test after the loop.
  std::vector<transportParameterID> seen;

  utils::ByteReader r(data);
  // Empty data skips the loop. The session-ticket form then succeeds with default values, while
  // the handshake form fails below on a missing connection ID.
  while (!r.Empty()) {
    utils::Result<uint64_t> id = quicvarint::Read(r);
    if (!id) return id.error();
    utils::Result<uint64_t> len = quicvarint::Read(r);
    if (!len) return len.error();
    const uint64_t paramLen = *len;
    // Must come before rest.first and before paramLen is narrowed to size_t: once it passes, the
    // length is no larger than the bytes in memory, so neither step can go out of range.
    if (r.Len() < paramLen) {
      return utils::Errorf("remaining length (%zu) smaller than parameter length (%llu)", r.Len(),
                           static_cast<unsigned long long>(paramLen));
    }
    seen.push_back(*id);
    // Two views of the same position: rest runs to the end of the input for the readers that
    // compare lengths themselves, value is cut to the declared length. Neither moves r; the Skip
    // at the end of the loop advances it by exactly paramLen.
    const std::span<const uint8_t> rest = r.Rest();
    const std::span<const uint8_t> value = rest.first(static_cast<size_t>(paramLen));

    switch (*id) {
      case maxIdleTimeoutParameterID:
      case maxUDPPayloadSizeParameterID:
      case initialMaxDataParameterID:
      case initialMaxStreamDataBidiLocalParameterID:
      case initialMaxStreamDataBidiRemoteParameterID:
      case initialMaxStreamDataUniParameterID:
      case initialMaxStreamsBidiParameterID:
      case initialMaxStreamsUniParameterID:
      case ackDelayExponentParameterID:
      case maxAckDelayParameterID:
      case activeConnectionIDLimitParameterID:
      case maxDatagramFrameSizeParameterID:
      case minAckDelayParameterID: {
        // These IDs share one read and length check, then the inner switch applies the limits of
        // each. A new numeric parameter needs a case in both switches, or its value is read and
        // then dropped.
        utils::Result<uint64_t> v = readNumericTransportParameter(rest, *id, paramLen);
        if (!v) return v.error();
        const uint64_t val = *v;  // at most 2^62-1, so it fits every signed field
        switch (*id) {
          case maxIdleTimeoutParameterID:
            // RFC 9000 section 10.1: 0 means no idle timeout from this side.
            // A tiny non-zero value would close the connection almost at
            // once, so it is raised to a floor.
            p.MaxIdleTimeout =
                val == 0 ? Duration(0) : std::max(saturatingDuration(val, std::chrono::milliseconds(1)),
                                                  Duration(protocol::MinRemoteIdleTimeout));
            break;
          case maxUDPPayloadSizeParameterID:
            if (val < 1200) {
              return utils::Errorf("invalid value for max_udp_payload_size: %llu (minimum 1200)",
                                   static_cast<unsigned long long>(val));
            }
            p.MaxUDPPayloadSize = static_cast<protocol::ByteCount>(val);
            break;
          case initialMaxDataParameterID:
            p.InitialMaxData = static_cast<protocol::ByteCount>(val);
            break;
          case initialMaxStreamDataBidiLocalParameterID:
            p.InitialMaxStreamDataBidiLocal = static_cast<protocol::ByteCount>(val);
            break;
          case initialMaxStreamDataBidiRemoteParameterID:
            p.InitialMaxStreamDataBidiRemote = static_cast<protocol::ByteCount>(val);
            break;
          case initialMaxStreamDataUniParameterID:
            p.InitialMaxStreamDataUni = static_cast<protocol::ByteCount>(val);
            break;
          case initialMaxStreamsBidiParameterID:
            // The comparison is made on the unsigned wire value, before the cast to StreamNum. A
            // value equal to MaxStreamCount is accepted.
            if (val > static_cast<uint64_t>(protocol::MaxStreamCount)) {
              return utils::Errorf("initial_max_streams_bidi too large: %llu (maximum %lld)",
                                   static_cast<unsigned long long>(val),
                                   static_cast<long long>(protocol::MaxStreamCount));
            }
            p.MaxBidiStreamNum = static_cast<protocol::StreamNum>(val);
            break;
          case initialMaxStreamsUniParameterID:
            if (val > static_cast<uint64_t>(protocol::MaxStreamCount)) {
              return utils::Errorf("initial_max_streams_uni too large: %llu (maximum %lld)",
                                   static_cast<unsigned long long>(val),
                                   static_cast<long long>(protocol::MaxStreamCount));
            }
            p.MaxUniStreamNum = static_cast<protocol::StreamNum>(val);
            break;
          case ackDelayExponentParameterID:
            // Has to precede the cast to uint8_t, which would turn 259 into 3 and let an
            // out-of-range value pass as a normal one.
            if (val > protocol::MaxAckDelayExponent) {
              return utils::Errorf("invalid value for ack_delay_exponent: %llu (maximum %d)",
                                   static_cast<unsigned long long>(val), protocol::MaxAckDelayExponent);
            }
            p.AckDelayExponent = static_cast<uint8_t>(val);
            break;
          case maxAckDelayParameterID: {
            // The limit is converted to the wire's millisecond unit, so the test works on the raw
            // number. After it, val is small enough to build the duration directly, without
            // saturatingDuration.
            const uint64_t maxMs = static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(protocol::MaxMaxAckDelay).count());
            if (val > maxMs) {
              return utils::Errorf("invalid value for max_ack_delay: %llums (maximum %llums)",
                                   static_cast<unsigned long long>(val), static_cast<unsigned long long>(maxMs));
            }
            p.MaxAckDelay = std::chrono::milliseconds(val);
            break;
          }
          case activeConnectionIDLimitParameterID:
            if (val < 2) {
              return utils::Errorf("invalid value for active_connection_id_limit: %llu (minimum 2)",
                                   static_cast<unsigned long long>(val));
            }
            p.ActiveConnectionIDLimit = val;
            break;
          case maxDatagramFrameSizeParameterID:
            p.MaxDatagramFrameSize = static_cast<protocol::ByteCount>(val);
            break;
          case minAckDelayParameterID:
            // A huge value saturates here instead of wrapping to a small or negative one, so the
            // comparison with MaxAckDelay after the loop still sees it as large.
            p.MinAckDelay = saturatingDuration(val, std::chrono::microseconds(1));
            break;
        }
        break;
      }
      case originalDestinationConnectionIDParameterID:
        if (fromClient) return utils::NewError("client sent an original_destination_connection_id");
        // Length is tested before the bytes are parsed as a connection ID. Zero passes and gives
        // an empty ID.
        if (paramLen > protocol::MaxConnIDLen) return protocol::ErrInvalidConnectionIDLen();
        p.OriginalDestinationConnectionID = protocol::ParseConnectionID(value);
        readOriginalDestinationConnectionID = true;
        break;
      case initialSourceConnectionIDParameterID:
        if (paramLen > protocol::MaxConnIDLen) return protocol::ErrInvalidConnectionIDLen();
        p.InitialSourceConnectionID = protocol::ParseConnectionID(value);
        readInitialSourceConnectionID = true;
        break;
      case retrySourceConnectionIDParameterID:
        if (fromClient) return utils::NewError("client sent a retry_source_connection_id");
        if (paramLen > protocol::MaxConnIDLen) return protocol::ErrInvalidConnectionIDLen();
        p.RetrySourceConnectionID = protocol::ParseConnectionID(value);
        break;
      case statelessResetTokenParameterID: {
        if (fromClient) return utils::NewError("client sent a stateless_reset_token");
        // The copy below takes its length from value, so it must be exactly the 16 bytes that the
        // token array holds.
        if (paramLen != statelessResetTokenLen) {
          return utils::Errorf("wrong length for stateless_reset_token: %llu (expected 16)",
                               static_cast<unsigned long long>(paramLen));
        }
        protocol::StatelessResetToken t{};
        std::copy(value.begin(), value.end(), t.begin());
        p.StatelessResetToken = t;
        break;
      }
      case preferredAddressParameterID: {
        if (fromClient) return utils::NewError("client sent a preferred_address");
        utils::Result<wire::PreferredAddress> pa = readPreferredAddress(rest, paramLen);
        if (!pa) return pa.error();
        p.PreferredAddress = *pa;
        break;
      }
      case disableActiveMigrationParameterID:
        if (paramLen != 0) return wrongLengthForEmpty("disable_active_migration", paramLen);
        p.DisableActiveMigration = true;
        break;
      case enableMultipathParameterID:
        if (paramLen != 0) return wrongLengthForEmpty("enable_multipath", paramLen);
        p.EnableMultipath = true;
        break;
      case resetStreamAtParameterID:
        if (paramLen != 0) return wrongLengthForEmpty("reset_stream_at", paramLen);
        p.EnableResetStreamAt = true;
        break;
      default:
        // Unknown and reserved (31 * N + 27) parameters are skipped
        // (RFC 9000 section 7.4.2).
        break;
    }
    (void)r.Skip(static_cast<size_t>(paramLen));
  }

  // Done after the loop because either entry may come first. If max_ack_delay is absent, its
  // default counts: with 25 ms, a min_ack_delay of 26000 microseconds is refused. Equal values are
  // allowed.
  if (p.MinAckDelay && *p.MinAckDelay > p.MaxAckDelay) {
    return utils::Errorf("min_ack_delay (%s) is greater than max_ack_delay (%s)",
                         utils::FormatDuration(*p.MinAckDelay).c_str(), utils::FormatDuration(p.MaxAckDelay).c_str());
  }
  // Tickets carry no connection IDs, so requiring them would reject every ticket that
  // MarshalForSessionTicket writes.
  if (!fromSessionTicket) {
    if (sentBy == protocol::PerspectiveServer && !readOriginalDestinationConnectionID) {
      return utils::NewError("missing original_destination_connection_id");
    }
    // Zero can mean just one thing here, an absent entry, since received values below 1200 were
    // refused. Records read from a ticket keep the zero.
    if (p.MaxUDPPayloadSize == 0) p.MaxUDPPayloadSize = protocol::MaxByteCount;
    if (!readInitialSourceConnectionID) return utils::NewError("missing initial_source_connection_id");
  }

  // RFC 9000 section 7.4: a repeated parameter is a TRANSPORT_PARAMETER_ERROR,
  // reserved ones included.
  std::sort(seen.begin(), seen.end());
  // Sorting puts equal IDs next to each other: 4, 1, 4 becomes 1, 4, 4 and the error names 4. As
  // this runs last, an entry that is both repeated and invalid is reported for its invalid value.
  auto dup = std::adjacent_find(seen.begin(), seen.end());
  if (dup != seen.end()) return utils::NewError("received duplicate transport parameter " + utils::Hex(*dup));

  *this = std::move(p);
  return {};
}

// Appends after whatever b already holds, starting with the version, which
// UnmarshalFromSessionTicket must find as the first varint of its input. Timeouts, ack settings
// and connection IDs are left out, so they come back as defaults.
void TransportParameters::MarshalForSessionTicket(std::vector<uint8_t>& b) const {
  utils::ByteWriter w(b);
  quicvarint::Append(w, transportParameterMarshalingVersion);
  marshalVarintParam(w, initialMaxStreamDataBidiLocalParameterID, nonNegative(InitialMaxStreamDataBidiLocal));
  marshalVarintParam(w, initialMaxStreamDataBidiRemoteParameterID, nonNegative(InitialMaxStreamDataBidiRemote));
  marshalVarintParam(w, initialMaxStreamDataUniParameterID, nonNegative(InitialMaxStreamDataUni));
  marshalVarintParam(w, initialMaxDataParameterID, nonNegative(InitialMaxData));
  marshalVarintParam(w, initialMaxStreamsBidiParameterID, nonNegative(MaxBidiStreamNum));
  marshalVarintParam(w, initialMaxStreamsUniParameterID, nonNegative(MaxUniStreamNum));
  // Written even when it is the default: 0-RTT compares it for equality.
  marshalVarintParam(w, activeConnectionIDLimitParameterID, ActiveConnectionIDLimit);
  if (MaxDatagramFrameSize != protocol::InvalidByteCount) {
    marshalVarintParam(w, maxDatagramFrameSizeParameterID, nonNegative(MaxDatagramFrameSize));
  }
  if (EnableMultipath) marshalEmptyParam(w, enableMultipathParameterID);
  if (EnableResetStreamAt) marshalEmptyParam(w, resetStreamAtParameterID);
}

// Reads the version and hands the remaining bytes to the shared parser. A change to the meaning of
// the stored entries needs a new version number, so that older tickets fail here instead of being
// misread.
utils::Error TransportParameters::UnmarshalFromSessionTicket(std::span<const uint8_t> data) {
  utils::ByteReader r(data);
  utils::Result<uint64_t> version = quicvarint::Read(r);
  if (!version) return version.error();
  if (*version != transportParameterMarshalingVersion) {
    return utils::Errorf("unknown transport parameter marshaling version: %llu",
                         static_cast<unsigned long long>(*version));
  }
  // The server perspective lets the server-only entries through, and the flag drops the checks for
  // required ones. Value limits and the duplicate test still apply.
  return unmarshal(r.Rest(), protocol::PerspectiveServer, true);
}

bool TransportParameters::ValidFor0RTT(const TransportParameters& current) const {
  // A saved record without DATAGRAM support asks for nothing, so any current value passes.
  // Otherwise support must still exist with at least the saved size: saved 1200 against current
  // 1000 is refused.
  if (MaxDatagramFrameSize != protocol::InvalidByteCount &&
      (current.MaxDatagramFrameSize == protocol::InvalidByteCount ||
       current.MaxDatagramFrameSize < MaxDatagramFrameSize)) {
    return false;
  }
  if (EnableMultipath && !current.EnableMultipath) return false;
  // Flow-control and stream limits may grow but not shrink, as early data may already use all of
  // the saved allowance. The connection ID limit must match exactly: saved 4 and current 5 gives
  // false here, while ValidForUpdate accepts that increase.
  return current.InitialMaxStreamDataBidiLocal >= InitialMaxStreamDataBidiLocal &&
         current.InitialMaxStreamDataBidiRemote >= InitialMaxStreamDataBidiRemote &&
         current.InitialMaxStreamDataUni >= InitialMaxStreamDataUni && current.InitialMaxData >= InitialMaxData &&
         current.MaxBidiStreamNum >= MaxBidiStreamNum && current.MaxUniStreamNum >= MaxUniStreamNum &&
         current.ActiveConnectionIDLimit == ActiveConnectionIDLimit;
}

// The object is the older record and next the newer one; swapping them would accept reduced
// limits. Unlike ValidFor0RTT, every number here, the connection ID limit included, may stay equal
// or rise.
bool TransportParameters::ValidForUpdate(const TransportParameters& next) const {
  if (MaxDatagramFrameSize != protocol::InvalidByteCount &&
      (next.MaxDatagramFrameSize == protocol::InvalidByteCount || next.MaxDatagramFrameSize < MaxDatagramFrameSize)) {
    return false;
  }
  if (EnableMultipath && !next.EnableMultipath) return false;
  return next.ActiveConnectionIDLimit >= ActiveConnectionIDLimit && next.InitialMaxData >= InitialMaxData &&
         next.InitialMaxStreamDataBidiLocal >= InitialMaxStreamDataBidiLocal &&
         next.InitialMaxStreamDataBidiRemote >= InitialMaxStreamDataBidiRemote &&
         next.InitialMaxStreamDataUni >= InitialMaxStreamDataUni && next.MaxBidiStreamNum >= MaxBidiStreamNum &&
         next.MaxUniStreamNum >= MaxUniStreamNum;
}

// Optional values appear only when they are set. DisableActiveMigration, MaxUDPPayloadSize and
// PreferredAddress are not printed, so two records with the same text can still differ.
std::string TransportParameters::String() const {
  std::string s = "&wire.TransportParameters{OriginalDestinationConnectionID: " +
                  OriginalDestinationConnectionID.String() +
                  ", InitialSourceConnectionID: " + InitialSourceConnectionID.String() + ", ";
  if (RetrySourceConnectionID) s += "RetrySourceConnectionID: " + RetrySourceConnectionID->String() + ", ";
  // The casts match each argument to its format specifier; a field whose type changes needs both
  // updated together.
  s += utils::Sprintf(
      "InitialMaxStreamDataBidiLocal: %lld, InitialMaxStreamDataBidiRemote: %lld, InitialMaxStreamDataUni: %lld, "
      "InitialMaxData: %lld, MaxBidiStreamNum: %lld, MaxUniStreamNum: %lld, MaxIdleTimeout: %s, "
      "AckDelayExponent: %d, MaxAckDelay: %s, ActiveConnectionIDLimit: %llu",
      static_cast<long long>(InitialMaxStreamDataBidiLocal), static_cast<long long>(InitialMaxStreamDataBidiRemote),
      static_cast<long long>(InitialMaxStreamDataUni), static_cast<long long>(InitialMaxData),
      static_cast<long long>(MaxBidiStreamNum), static_cast<long long>(MaxUniStreamNum),
      utils::FormatDuration(MaxIdleTimeout).c_str(), AckDelayExponent, utils::FormatDuration(MaxAckDelay).c_str(),
      static_cast<unsigned long long>(ActiveConnectionIDLimit));
  // This text goes to debug logs: the token itself would let anyone who reads
  // them reset the connection, so only a fingerprint is shown.
  if (StatelessResetToken) s += ", StatelessResetToken: (" + utils::SecretFingerprint(*StatelessResetToken) + ")";
  if (MaxDatagramFrameSize != protocol::InvalidByteCount) {
    s += utils::Sprintf(", MaxDatagramFrameSize: %lld", static_cast<long long>(MaxDatagramFrameSize));
  }
  s += utils::Sprintf(", EnableMultipath: %s", utils::FormatBool(EnableMultipath));
  s += utils::Sprintf(", EnableResetStreamAt: %s", utils::FormatBool(EnableResetStreamAt));
  if (MinAckDelay) s += ", MinAckDelay: " + utils::FormatDuration(*MinAckDelay);
  s += "}";
  return s;
}

}  // namespace quic::wire
