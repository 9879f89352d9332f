/*
 * Exercises the encoding and decoding of QUIC transport parameters, both in the form exchanged
 * during the handshake and in the shorter form kept in session tickets. Small byte helpers build
 * raw lists of ID, length and value, so that malformed input can be spelled out as easily as valid
 * input. The lists go through the parser, and the tests compare either the exact error or the
 * resulting record. Other tests marshal a record, inspect the raw bytes with a reader independent
 * of the parser, and then parse them back. The last ones cover the comparison of remembered with
 * new limits and the printed form.
 */
#include "quic/internal/wire/transport_parameters.h"

#include <gtest/gtest.h>

#include <functional>

#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/text.h"
#include "quic/quicvarint/varint.h"
#include "testing/hex.h"

namespace quic::wire {
namespace {

using namespace std::chrono_literals;
using protocol::PerspectiveClient;
using protocol::PerspectiveServer;
using Bytes = std::vector<uint8_t>;

// The left operand is taken by value, so a chain that starts with a shared constant such as
// clientBase works on a copy and leaves the constant unchanged for the next case.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One parameter with an arbitrary value.
Bytes param(uint64_t id, const Bytes& value) {
  // Nothing here checks the value against the ID, which lets the error cases build wrong lengths.
  // For example, param(27, {2, 3}) gives the bytes 0x1b 0x02 0x02 0x03.
  Bytes b;
  quicvarint::Append(b, id);
  quicvarint::Append(b, value.size());
  return b + value;
}

// A numeric parameter in its minimal form.
Bytes num(uint64_t id, uint64_t v) {
  // The number is encoded first because its byte count becomes the parameter length. For
  // initial_max_data (ID 4), the value 1 gives 04 01 01. Cases that need a non-minimal or
  // truncated number write their bytes by hand instead.
  Bytes value;
  quicvarint::Append(value, v);
  return param(id, value);
}

// The parentheses choose the constructor that makes n copies of v. Braces would ask for a list
// holding the two values themselves, which is what Bytes{8} relies on elsewhere to make a single
// byte.
Bytes filled(size_t n, uint8_t v = 0xab) { return Bytes(n, v); }

protocol::ConnectionID cid(const Bytes& b) { return protocol::ParseConnectionID(b); }

// The smallest valid parameter lists of each side.
const Bytes clientBase = param(initialSourceConnectionIDParameterID, {1, 2, 3, 4});
// Built from clientBase, so it must stay below it: namespace-scope objects in one source file are
// initialized in the order of their definitions.
const Bytes serverBase = param(originalDestinationConnectionIDParameterID, {9, 9, 9, 9, 9, 9, 9, 9}) + clientBase;

// A preferred_address value with an 8-byte connection ID.
Bytes preferredAddressValue() {
  // The layout is 4 + 2 bytes of IPv4 address and port, 16 + 2 of IPv6, one length byte, 8 bytes
  // of connection ID and a 16-byte token, 49 in total. The ports are big-endian, 0x115c = 4444 and
  // 0x115d = 4445. Distinct filler bytes make a read at the wrong offset visible.
  return Bytes{127, 0, 0, 1, 0x11, 0x5c} + filled(16, 0xfe) + Bytes{0x11, 0x5d} + Bytes{8} + filled(8, 0x42) +
         filled(16, 0x77);
}

// The value of parameter `id` in a handshake-form list, or nullopt.
std::optional<Bytes> findParam(std::span<const uint8_t> data, uint64_t id) {
  // Walks the list without using Unmarshal, so the tests of Marshal don't depend on the parser
  // being right. The first match wins, and a malformed list gives nullopt just as an absent ID
  // does. A session ticket begins with a version, which callers must strip before passing the
  // rest.
  utils::ByteReader r(data);
  while (!r.Empty()) {
    uint64_t got = 0, len = 0;
    std::span<const uint8_t> value;
    if (!quicvarint::Read(r, got) || !quicvarint::Read(r, len) || !r.ReadBytes(len, value)) return std::nullopt;
    if (got == id) return Bytes(value.begin(), value.end());
  }
  return std::nullopt;
}

// Looks at the decoded number only, not at how many bytes it took: 0x47 0xcf gives 1999.
uint64_t varintValue(const Bytes& b) { return quicvarint::Parse(b).value; }

// A record with every field away from its default.
TransportParameters fullServerParameters() {
  // Each value must also survive a round trip unchanged, which limits the choice: delays are whole
  // multiples of their wire unit, the idle timeout lies above the 5s floor, and the numbers stay
  // within the ranges that Unmarshal accepts.
  TransportParameters p;
  // The flow control and stream limits all differ from one another, so writing or reading one in
  // place of another breaks the equality check in the round-trip tests.
  p.InitialMaxStreamDataBidiLocal = 0x1234;
  p.InitialMaxStreamDataBidiRemote = 0x2345;
  p.InitialMaxStreamDataUni = 0x3456;
  p.InitialMaxData = 0x4567;
  p.MaxAckDelay = 42ms;
  p.AckDelayExponent = 14;
  p.DisableActiveMigration = true;
  p.MaxUDPPayloadSize = 1452;
  p.MaxUniStreamNum = 0x5678;
  p.MaxBidiStreamNum = 0x6789;
  p.MaxIdleTimeout = 90s;
  PreferredAddress pa;
  // Both families need a nonzero address and a nonzero port, or parsing would leave them unset and
  // the round trip would not compare equal.
  pa.IPv4 = IPv4AddrPort{{127, 0, 0, 1}, 4444};
  pa.IPv6 = IPv6AddrPort{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 6666};
  pa.ConnectionID = cid({0xde, 0xad, 0xbe, 0xef});
  pa.StatelessResetToken = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  p.PreferredAddress = pa;
  p.OriginalDestinationConnectionID = cid({0xde, 0xca, 0xfb, 0xad});
  p.InitialSourceConnectionID = cid({0xc0, 0xff, 0xee});
  p.RetrySourceConnectionID = cid({0xba, 0xd0});
  p.StatelessResetToken = protocol::StatelessResetToken{16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  p.ActiveConnectionIDLimit = 7;
  p.MaxDatagramFrameSize = 1200;
  p.EnableMultipath = true;
  p.EnableResetStreamAt = true;
  // Sent in microseconds, so the half millisecond is kept. It must not exceed MaxAckDelay, 42ms
  // above, or the parser rejects the list.
  p.MinAckDelay = 1500us;
  return p;
}

// One rejected handshake list. `sentBy` is the side that produced the list, not the one reading
// it, and `message` must match the whole error text rather than a part of it.
struct ErrorCase {
  const char* name;
  protocol::Perspective sentBy;
  Bytes data;
  std::string message;
};

TEST(TransportParameters, UnmarshalErrors) {
  // One above the largest permitted stream count. It still fits in a varint, whose maximum is 2^62
  // - 1, so the rejection has to come from the range check and not from decoding.
  const uint64_t streamsTooMany = (uint64_t{1} << 60) + 1;
  const Bytes pa = preferredAddressValue();
  // Most rows add one defect to a valid base list, so no missing parameter can cause the error
  // instead. The bytes 04 01 40 25 declare length 1, but the varint takes two bytes, hence
  // "inconsistent"; with nothing after 04 01 40 the same number is cut off, hence "unexpected
  // EOF". The row with min_ack_delay 10001us ahead of max_ack_delay 10ms shows that the two are
  // compared after the whole list is read: an immediate check would use the 25ms default and pass.
  // Duplicates are refused for unknown IDs such as 27 too.
  const ErrorCase cases[] = {
      {"empty from a client", PerspectiveClient, {}, "missing initial_source_connection_id"},
      {"empty from a server", PerspectiveServer, {}, "missing original_destination_connection_id"},
      {"server without initial_source_connection_id", PerspectiveServer,
       param(originalDestinationConnectionIDParameterID, {1}), "missing initial_source_connection_id"},
      {"truncated ID", PerspectiveClient, {0x40}, "unexpected EOF"},
      {"missing length", PerspectiveClient, {0x04}, "EOF"},
      {"truncated length", PerspectiveClient, {0x04, 0x80, 0x00}, "unexpected EOF"},
      {"value beyond the end", PerspectiveClient, clientBase + Bytes{0x04, 0x05, 0x01},
       "remaining length (1) smaller than parameter length (5)"},
      {"numeric value missing", PerspectiveClient, clientBase + Bytes{0x04, 0x00},
       "error while reading transport parameter 4: EOF"},
      {"numeric value truncated", PerspectiveClient, clientBase + Bytes{0x04, 0x01, 0x40},
       "error while reading transport parameter 4: unexpected EOF"},
      {"numeric longer than its length", PerspectiveClient, Bytes{0x04, 0x01, 0x40, 0x25} + clientBase,
       "inconsistent transport parameter length for transport parameter 0x4"},
      {"numeric shorter than its length", PerspectiveClient, Bytes{0x04, 0x02, 0x25, 0x00} + clientBase,
       "inconsistent transport parameter length for transport parameter 0x4"},
      {"client sends original_destination_connection_id", PerspectiveClient,
       clientBase + param(originalDestinationConnectionIDParameterID, {1}),
       "client sent an original_destination_connection_id"},
      // The perspective check comes before the length check.
      {"client sends an oversized original_destination_connection_id", PerspectiveClient,
       clientBase + param(originalDestinationConnectionIDParameterID, filled(21)),
       "client sent an original_destination_connection_id"},
      {"original_destination_connection_id of 21 bytes", PerspectiveServer,
       param(originalDestinationConnectionIDParameterID, filled(21)) + clientBase, "invalid Connection ID length"},
      {"initial_source_connection_id of 21 bytes", PerspectiveClient,
       param(initialSourceConnectionIDParameterID, filled(21)), "invalid Connection ID length"},
      {"client sends retry_source_connection_id", PerspectiveClient,
       clientBase + param(retrySourceConnectionIDParameterID, {1}), "client sent a retry_source_connection_id"},
      {"retry_source_connection_id of 21 bytes", PerspectiveServer,
       serverBase + param(retrySourceConnectionIDParameterID, filled(21)), "invalid Connection ID length"},
      {"client sends stateless_reset_token", PerspectiveClient,
       clientBase + param(statelessResetTokenParameterID, filled(16)), "client sent a stateless_reset_token"},
      {"stateless_reset_token of 15 bytes", PerspectiveServer,
       serverBase + param(statelessResetTokenParameterID, filled(15)),
       "wrong length for stateless_reset_token: 15 (expected 16)"},
      {"max_udp_payload_size 1199", PerspectiveClient, clientBase + num(maxUDPPayloadSizeParameterID, 1199),
       "invalid value for max_udp_payload_size: 1199 (minimum 1200)"},
      {"initial_max_streams_bidi 2^60+1", PerspectiveClient,
       clientBase + num(initialMaxStreamsBidiParameterID, streamsTooMany),
       "initial_max_streams_bidi too large: 1152921504606846977 (maximum 1152921504606846976)"},
      {"initial_max_streams_uni 2^60+1", PerspectiveClient,
       clientBase + num(initialMaxStreamsUniParameterID, streamsTooMany),
       "initial_max_streams_uni too large: 1152921504606846977 (maximum 1152921504606846976)"},
      {"ack_delay_exponent 21", PerspectiveClient, clientBase + num(ackDelayExponentParameterID, 21),
       "invalid value for ack_delay_exponent: 21 (maximum 20)"},
      {"max_ack_delay 16384", PerspectiveClient, clientBase + num(maxAckDelayParameterID, 16384),
       "invalid value for max_ack_delay: 16384ms (maximum 16383ms)"},
      {"disable_active_migration with a value", PerspectiveClient,
       clientBase + param(disableActiveMigrationParameterID, {0}),
       "wrong length for disable_active_migration: 1 (expected empty)"},
      {"enable_multipath with a value", PerspectiveClient, clientBase + param(enableMultipathParameterID, {0, 0}),
       "wrong length for enable_multipath: 2 (expected empty)"},
      {"reset_stream_at with a value", PerspectiveClient, clientBase + param(resetStreamAtParameterID, {1}),
       "wrong length for reset_stream_at: 1 (expected empty)"},
      {"active_connection_id_limit 1", PerspectiveClient, clientBase + num(activeConnectionIDLimitParameterID, 1),
       "invalid value for active_connection_id_limit: 1 (minimum 2)"},
      {"min_ack_delay above the default max_ack_delay", PerspectiveClient,
       clientBase + num(minAckDelayParameterID, 25001),
       "min_ack_delay (25.001ms) is greater than max_ack_delay (25ms)"},
      {"min_ack_delay above a sent max_ack_delay", PerspectiveClient,
       clientBase + num(minAckDelayParameterID, 10001) + num(maxAckDelayParameterID, 10),
       "min_ack_delay (10.001ms) is greater than max_ack_delay (10ms)"},
      {"client sends preferred_address", PerspectiveClient, clientBase + param(preferredAddressParameterID, pa),
       "client sent a preferred_address"},
      {"preferred_address shorter than its fixed part", PerspectiveServer,
       serverBase + param(preferredAddressParameterID, filled(24)), "EOF"},
      {"preferred_address with an empty connection ID", PerspectiveServer,
       serverBase + param(preferredAddressParameterID, filled(24) + Bytes{0} + filled(16)),
       "invalid connection ID length: 0"},
      {"preferred_address with a 21-byte connection ID", PerspectiveServer,
       serverBase + param(preferredAddressParameterID, filled(24) + Bytes{21} + filled(37)),
       "invalid connection ID length: 21"},
      {"preferred_address without its token", PerspectiveServer,
       serverBase + param(preferredAddressParameterID, Bytes(pa.begin(), pa.end() - 1)), "EOF"},
      {"preferred_address longer than its contents", PerspectiveServer,
       param(preferredAddressParameterID, pa + Bytes{0}) + serverBase,
       "expected preferred_address to be 50 long, read 49 bytes"},
      {"repeated parameter", PerspectiveClient,
       clientBase + num(initialMaxDataParameterID, 1) + num(initialMaxDataParameterID, 1),
       "received duplicate transport parameter 0x4"},
      {"repeated connection ID", PerspectiveClient, clientBase + clientBase,
       "received duplicate transport parameter 0xf"},
      {"repeated reserved parameter", PerspectiveClient, clientBase + param(27, {1}) + param(27, {2, 3}),
       "received duplicate transport parameter 0x1b"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    TransportParameters p;
    p.InitialMaxData = 777;  // must survive the failed parse
    utils::Error err = p.Unmarshal(c.data, c.sentBy);
    ASSERT_TRUE(err);
    // The typed pointer is null for any other kind of error, so it is asserted before the fields
    // are read. The plain text is printed in that case to show what came back.
    const auto* te = err.As<qerr::TransportError>();
    ASSERT_NE(te, nullptr) << err.Text();
    EXPECT_EQ(te->ErrorCode, qerr::TransportParameterError);
    EXPECT_EQ(te->FrameType, 0u);
    EXPECT_FALSE(te->Remote);
    EXPECT_EQ(te->ErrorMessage, c.message);
    // In the repeated-parameter row, initial_max_data 1 has already been decoded when the
    // duplicate is found. The old value can therefore survive only if a failed parse leaves the
    // caller's record as it was.
    EXPECT_EQ(p.InitialMaxData, 777);
  }
}

TEST(TransportParameters, UnmarshalFromSessionTicketErrors) {
  // The ticket form is a varint version, 1 here, followed by parameters. No connection IDs are
  // required, so the rows after the version check need no base list. The byte 0x40 announces a
  // two-byte varint and then ends, which gives "unexpected EOF" rather than "EOF".
  struct {
    const char* name;
    Bytes data;
    std::string text;
  } cases[] = {
      {"empty", {}, "EOF"},
      {"truncated version", {0x40}, "unexpected EOF"},
      {"unknown version", {0x02}, "unknown transport parameter marshaling version: 2"},
      {"bad parameter", Bytes{0x01} + num(activeConnectionIDLimitParameterID, 1),
       "invalid value for active_connection_id_limit: 1 (minimum 2)"},
      {"repeated parameter", Bytes{0x01} + num(initialMaxDataParameterID, 1) + num(initialMaxDataParameterID, 2),
       "received duplicate transport parameter 0x4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportParameters p;
    utils::Error err = p.UnmarshalFromSessionTicket(c.data);
    ASSERT_TRUE(err);
    // The texts for a bad value and for a duplicate are the same as in the handshake form; only
    // the error type differs. Callers can't count on finding a TransportError here.
    EXPECT_EQ(err.As<qerr::TransportError>(), nullptr) << "ticket errors are not wrapped";
    EXPECT_EQ(err.Text(), c.text);
  }
}

// One record is parsed into again and again, and each step after the first looks only at values
// that its own list sent. The limits used are the last accepted ones next to those rejected in
// UnmarshalErrors.
TEST(TransportParameters, AcceptedBoundariesAndDefaults) {
  TransportParameters p;
  ASSERT_FALSE(p.Unmarshal(clientBase, PerspectiveClient));
  EXPECT_EQ(p.AckDelayExponent, 3);
  EXPECT_EQ(p.MaxAckDelay, 25ms);
  EXPECT_EQ(p.ActiveConnectionIDLimit, 2u);
  // -1 stands for a parameter that was not sent, which keeps it distinct from a frame size of
  // zero.
  EXPECT_EQ(p.MaxDatagramFrameSize, -1);
  // A handshake list without this parameter means no limit. The ticket form behaves differently
  // and leaves the field at 0.
  EXPECT_EQ(p.MaxUDPPayloadSize, protocol::MaxByteCount);
  // An absent timeout stays 0 and is not raised to the 5s floor.
  EXPECT_EQ(p.MaxIdleTimeout, 0s);
  EXPECT_FALSE(p.MinAckDelay);
  EXPECT_EQ(p.InitialSourceConnectionID, cid({1, 2, 3, 4}));

  ASSERT_FALSE(p.Unmarshal(clientBase + num(maxUDPPayloadSizeParameterID, 1200), PerspectiveClient));
  EXPECT_EQ(p.MaxUDPPayloadSize, 1200);
  ASSERT_FALSE(p.Unmarshal(clientBase + num(initialMaxStreamsBidiParameterID, uint64_t{1} << 60) +
                               num(initialMaxStreamsUniParameterID, uint64_t{1} << 60),
                           PerspectiveClient));
  EXPECT_EQ(p.MaxBidiStreamNum, protocol::MaxStreamCount);
  EXPECT_EQ(p.MaxUniStreamNum, protocol::MaxStreamCount);
  ASSERT_FALSE(p.Unmarshal(clientBase + num(ackDelayExponentParameterID, 20) + num(maxAckDelayParameterID, 16383),
                           PerspectiveClient));
  EXPECT_EQ(p.AckDelayExponent, 20);
  EXPECT_EQ(p.MaxAckDelay, 16383ms);
  ASSERT_FALSE(p.Unmarshal(clientBase + num(minAckDelayParameterID, 25000), PerspectiveClient));
  // 25000us equals the default max_ack_delay of 25ms, and equality is allowed. One microsecond
  // more is refused.
  EXPECT_EQ(p.MinAckDelay, 25ms);

  // A non-minimal varint whose length matches the parameter length is fine,
  // and unknown parameters are skipped.
  ASSERT_FALSE(p.Unmarshal(clientBase + Bytes{0x04, 0x02, 0x40, 0x25} + param(0x4242, {1, 2, 3}), PerspectiveClient));
  // In 0x40 0x25 the two top bits select a two-byte varint, and the remaining bits give 0x25 = 37.
  // The declared length of 2 matches the bytes consumed, so the longer form is accepted.
  EXPECT_EQ(p.InitialMaxData, 37);

  // A zero-length connection ID is a valid one.
  ASSERT_FALSE(p.Unmarshal(param(originalDestinationConnectionIDParameterID, {}) +
                               param(initialSourceConnectionIDParameterID, {}),
                           PerspectiveServer));
  // An ID that is present but empty differs from one that is missing: the parse above succeeds,
  // while leaving the parameter out gives a "missing" error.
  EXPECT_EQ(p.OriginalDestinationConnectionID.Len(), 0u);
}

TEST(TransportParameters, IdleTimeoutFloorAppliesToReceivedValuesOnly) {
  // Zero is kept as zero, since it means that no timeout is asked for. Other values under 5s are
  // raised to 5s, and larger ones such as 60000 pass through.
  struct {
    uint64_t ms;
    monotime::Duration want;
  } cases[] = {
      {0, 0s},
      {1, 5s},
      {1000, 5s},
      {5000, 5s},
      {60000, 60s},
      {quicvarint::Max, monotime::Duration::max()},  // saturates instead of overflowing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    TransportParameters p;
    ASSERT_FALSE(p.Unmarshal(clientBase + num(maxIdleTimeoutParameterID, c.ms), PerspectiveClient));
    EXPECT_EQ(p.MaxIdleTimeout, c.want);
  }

  // Our own short timeout goes out unchanged, in whole milliseconds.
  TransportParameters ours;
  // The fraction sits just below the next millisecond, so truncation gives 1999 while rounding
  // would give 2000.
  ours.MaxIdleTimeout = 1999us * 1000 + 999us;  // 1.999999 s
  const Bytes b = ours.Marshal(PerspectiveClient);
  auto v = findParam(b, maxIdleTimeoutParameterID);
  ASSERT_TRUE(v);
  EXPECT_EQ(varintValue(*v), 1999u);
  TransportParameters received;
  // No connection ID was set on `ours`, yet the mandatory-parameter check passes, because Marshal
  // writes the initial source connection ID even when it is empty.
  ASSERT_FALSE(received.Unmarshal(b, PerspectiveClient));
  // The sender's 1999ms is raised on arrival, so the two ends hold different values for the same
  // parameter.
  EXPECT_EQ(received.MaxIdleTimeout, 5s);
}

TEST(TransportParameters, RoundTripServer) {
  const TransportParameters sent = fullServerParameters();
  const Bytes b = sent.Marshal(PerspectiveServer);
  TransportParameters got;
  ASSERT_FALSE(got.Unmarshal(b, PerspectiveServer));
  // Compares whole records, so a field that Marshal or Unmarshal misses shows up as its default.
  // Both records are printed on a mismatch.
  EXPECT_EQ(got, sent) << got.String() << "\n" << sent.String();
}

TEST(TransportParameters, RoundTripClientDropsServerOnlyParameters) {
  const TransportParameters full = fullServerParameters();
  const Bytes b = full.Marshal(PerspectiveClient);
  // Sending any of these four as a client would make the peer reject the entire list, so Marshal
  // must leave them out even when the record holds them.
  EXPECT_FALSE(findParam(b, originalDestinationConnectionIDParameterID));
  EXPECT_FALSE(findParam(b, statelessResetTokenParameterID));
  EXPECT_FALSE(findParam(b, preferredAddressParameterID));
  EXPECT_FALSE(findParam(b, retrySourceConnectionIDParameterID));
  TransportParameters got;
  ASSERT_FALSE(got.Unmarshal(b, PerspectiveClient));
  TransportParameters want = full;
  // This ID is a plain value, not an optional, so "not sent" looks the same as an empty ID. The
  // three fields below can be truly unset.
  want.OriginalDestinationConnectionID = {};
  want.StatelessResetToken.reset();
  want.PreferredAddress.reset();
  want.RetrySourceConnectionID.reset();
  EXPECT_EQ(got, want);
}

TEST(TransportParameters, DefaultsAreNotWritten) {
  TransportParameters p;
  p.InitialSourceConnectionID = cid({1});
  // Marshalled as a server on purpose: a client would omit the token, the retry ID and the
  // preferred address in any case, and their absence would say nothing about defaults.
  const Bytes b = p.Marshal(PerspectiveServer);
  for (uint64_t id : {maxUDPPayloadSizeParameterID, maxAckDelayParameterID, ackDelayExponentParameterID,
                      disableActiveMigrationParameterID, activeConnectionIDLimitParameterID,
                      maxDatagramFrameSizeParameterID, enableMultipathParameterID, resetStreamAtParameterID,
                      minAckDelayParameterID, statelessResetTokenParameterID, retrySourceConnectionIDParameterID,
                      preferredAddressParameterID}) {
    EXPECT_FALSE(findParam(b, id)) << utils::Hex(id);
  }
  // Always written, zero or not.
  for (uint64_t id : {initialMaxDataParameterID, initialMaxStreamsBidiParameterID, maxIdleTimeoutParameterID,
                      originalDestinationConnectionIDParameterID, initialSourceConnectionIDParameterID}) {
    // The original destination connection ID was never set in this record, so it goes out with
    // length zero instead of being left out.
    EXPECT_TRUE(findParam(b, id)) << utils::Hex(id);
  }
}

TEST(TransportParameters, MarshalStartsWithAFreshReservedParameter) {
  const TransportParameters p = fullServerParameters();
  // Cuts a list into the ID of its first parameter and everything after that parameter. Results
  // come back through references because the ASSERT macros need a function returning void. A
  // failed ASSERT leaves only this lambda, not the test around it.
  auto split = [](const Bytes& b, uint64_t& id, Bytes& rest) {
    utils::ByteReader r(b);
    uint64_t len = 0;
    ASSERT_TRUE(quicvarint::Read(r, id));
    ASSERT_TRUE(quicvarint::Read(r, len));
    EXPECT_LE(len, 15u);
    ASSERT_TRUE(r.Skip(len));
    rest.assign(r.Rest().begin(), r.Rest().end());
  };
  Bytes first, rest1, rest2;
  uint64_t id1 = 0, id2 = 0;
  bool differ = false;
  // The reserved parameter is random; a few tries make a collision of all
  // 18 random bytes impossible in practice.
  for (int i = 0; i < 4 && !differ; ++i) {
    const Bytes a = p.Marshal(PerspectiveServer), b = p.Marshal(PerspectiveServer);
    split(a, id1, rest1);
    split(b, id2, rest2);
    // QUIC reserves IDs of the form 31 * N + 27 for parameters that receivers must ignore, for
    // example 27, 58 and 89.
    EXPECT_EQ(id1 % 31, 27u);
    EXPECT_EQ(id2 % 31, 27u);
    // Everything after the first parameter must be identical between two calls. A difference
    // between `a` and `b` can then come only from the reserved parameter.
    EXPECT_EQ(rest1, rest2);
    differ = a != b;
  }
  EXPECT_TRUE(differ);
}

TEST(TransportParameters, PreferredAddressFamiliesStayUnsetWhenZero) {
  // The part after the two addresses: a length byte, a 4-byte connection ID and the 16-byte token.
  const Bytes tail = Bytes{4} + filled(4, 0x42) + filled(16, 0x77);
  // A family counts as set only if both its address and its port are nonzero. Ports are two
  // big-endian bytes: {0, 80} is 80 and {1, 0xbb} is 443.
  struct {
    const char* name;
    Bytes v4, v6;
    bool hasV4, hasV6;
  } cases[] = {
      {"both", {10, 0, 0, 1, 0, 80}, filled(16, 1) + Bytes{1, 0xbb}, true, true},
      {"v4 port 0", {10, 0, 0, 1, 0, 0}, filled(16, 1) + Bytes{1, 0xbb}, false, true},
      {"v4 address 0", {0, 0, 0, 0, 0, 80}, filled(16, 1) + Bytes{1, 0xbb}, false, true},
      {"v6 port 0", {10, 0, 0, 1, 0, 80}, filled(16, 1) + Bytes{0, 0}, true, false},
      {"v6 address 0", {10, 0, 0, 1, 0, 80}, filled(16, 0) + Bytes{1, 0xbb}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportParameters p;
    ASSERT_FALSE(p.Unmarshal(serverBase + param(preferredAddressParameterID, c.v4 + c.v6 + tail), PerspectiveServer));
    ASSERT_TRUE(p.PreferredAddress);
    EXPECT_EQ(p.PreferredAddress->IPv4.has_value(), c.hasV4);
    EXPECT_EQ(p.PreferredAddress->IPv6.has_value(), c.hasV6);
    // Holds in each row, which shows that an unset family still takes up its full width: the
    // connection ID is read from the same offset whether or not the addresses before it are kept.
    EXPECT_EQ(p.PreferredAddress->ConnectionID, cid({0x42, 0x42, 0x42, 0x42}));
    // Unset families are written back as zeros: the encoding is stable.
    const Bytes again = p.Marshal(PerspectiveServer);
    TransportParameters q;
    ASSERT_FALSE(q.Unmarshal(again, PerspectiveServer));
    EXPECT_EQ(q.PreferredAddress, p.PreferredAddress);
  }
  TransportParameters p;
  ASSERT_FALSE(p.Unmarshal(serverBase + param(preferredAddressParameterID, preferredAddressValue()), PerspectiveServer));
  // The optionals are asserted before they are dereferenced.
  ASSERT_TRUE(p.PreferredAddress && p.PreferredAddress->IPv4);
  EXPECT_EQ(p.PreferredAddress->IPv4->Port, 0x115c);
  EXPECT_EQ(p.PreferredAddress->IPv6->Port, 0x115d);
  // The connection ID just before the token is filled with 0x42, so 0x77 here shows that the token
  // starts at the right byte.
  EXPECT_EQ(p.PreferredAddress->StatelessResetToken[0], 0x77);
}

TEST(TransportParameters, SessionTicketRoundTrip) {
  TransportParameters p = fullServerParameters();
  Bytes b = {0xaa, 0xbb};  // the form is appended to what the buffer holds
  p.MarshalForSessionTicket(b);
  ASSERT_EQ(b[0], 0xaa);
  ASSERT_EQ(b[1], 0xbb);
  TransportParameters got;
  // Skips the two bytes that were in the buffer beforehand. Parsing from the start would take 0xaa
  // for the beginning of the version.
  ASSERT_FALSE(got.UnmarshalFromSessionTicket(std::span<const uint8_t>(b).subspan(2)));
  // Starts from the defaults and copies only what a ticket carries. Equality therefore also shows
  // that the idle timeout, ack delays, connection IDs, token and preferred address are not
  // restored from a ticket.
  TransportParameters want;
  want.InitialMaxStreamDataBidiLocal = p.InitialMaxStreamDataBidiLocal;
  want.InitialMaxStreamDataBidiRemote = p.InitialMaxStreamDataBidiRemote;
  want.InitialMaxStreamDataUni = p.InitialMaxStreamDataUni;
  want.InitialMaxData = p.InitialMaxData;
  want.MaxBidiStreamNum = p.MaxBidiStreamNum;
  want.MaxUniStreamNum = p.MaxUniStreamNum;
  want.ActiveConnectionIDLimit = p.ActiveConnectionIDLimit;
  want.MaxDatagramFrameSize = p.MaxDatagramFrameSize;
  want.EnableMultipath = true;
  want.EnableResetStreamAt = true;
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.MaxUDPPayloadSize, 0);
}

TEST(TransportParameters, SessionTicketCarriesDefaultConnectionIDLimit) {
  TransportParameters p;
  p.InitialMaxData = 1000;
  Bytes b;
  p.MarshalForSessionTicket(b);
  ASSERT_EQ(b[0], 0x01);
  // Skips the version byte, which findParam would otherwise read as a parameter ID. The limit is
  // written even at its default of 2, whereas the handshake form omits it then.
  auto limit = findParam(std::span<const uint8_t>(b).subspan(1), activeConnectionIDLimitParameterID);
  ASSERT_TRUE(limit);
  EXPECT_EQ(varintValue(*limit), 2u);
  // At -1 the datagram size is left out, and parsing the ticket yields -1 again.
  EXPECT_FALSE(findParam(std::span<const uint8_t>(b).subspan(1), maxDatagramFrameSizeParameterID));
  TransportParameters got;
  ASSERT_FALSE(got.UnmarshalFromSessionTicket(b));
  EXPECT_EQ(got.ActiveConnectionIDLimit, 2u);
  EXPECT_EQ(got.MaxDatagramFrameSize, -1);
  EXPECT_EQ(got.InitialMaxData, 1000);
  EXPECT_EQ(got.MaxUDPPayloadSize, 0);
}

// A common starting point for both records in the comparison cases. With 100 everywhere, 99 is the
// smallest possible reduction, and a connection ID limit of 4 leaves room for 3 and 5 on either
// side.
TransportParameters limits() {
  TransportParameters p;
  p.InitialMaxStreamDataBidiLocal = 100;
  p.InitialMaxStreamDataBidiRemote = 100;
  p.InitialMaxStreamDataUni = 100;
  p.InitialMaxData = 100;
  p.MaxBidiStreamNum = 100;
  p.MaxUniStreamNum = 100;
  p.ActiveConnectionIDLimit = 4;
  p.MaxDatagramFrameSize = 1000;
  return p;
}

// `change` edits the two records before they are compared. The first is the one the checks are
// called on, the second is passed as their argument; swapping them would reverse the meaning of
// "smaller".
struct ComparisonCase {
  const char* name;
  std::function<void(TransportParameters& remembered, TransportParameters& other)> change;
  bool validFor0RTT;
  bool validForUpdate;
};

TEST(TransportParameters, ValidFor0RTTAndValidForUpdate) {
  using TP = TransportParameters;
  // The two checks disagree in one row: a connection ID limit raised from 4 to 5 is fine for an
  // update but not for 0-RTT, which wants it unchanged. Elsewhere a limit may grow but not shrink.
  // A datagram size of -1 orders below any real size, so going from 1000 to -1 fails and from -1
  // to 1 passes. Multipath may be added but not withdrawn.
  const ComparisonCase cases[] = {
      {"equal", [](TP&, TP&) {}, true, true},
      {"every limit larger", [](TP&, TP& o) {
         o.InitialMaxStreamDataBidiLocal = o.InitialMaxStreamDataBidiRemote = o.InitialMaxStreamDataUni = 200;
         o.InitialMaxData = 200;
         o.MaxBidiStreamNum = o.MaxUniStreamNum = 200;
         o.MaxDatagramFrameSize = 2000;
       }, true, true},
      {"bidi local smaller", [](TP&, TP& o) { o.InitialMaxStreamDataBidiLocal = 99; }, false, false},
      {"bidi remote smaller", [](TP&, TP& o) { o.InitialMaxStreamDataBidiRemote = 99; }, false, false},
      {"uni smaller", [](TP&, TP& o) { o.InitialMaxStreamDataUni = 99; }, false, false},
      {"max data smaller", [](TP&, TP& o) { o.InitialMaxData = 99; }, false, false},
      {"bidi streams smaller", [](TP&, TP& o) { o.MaxBidiStreamNum = 99; }, false, false},
      {"uni streams smaller", [](TP&, TP& o) { o.MaxUniStreamNum = 99; }, false, false},
      {"connection ID limit larger", [](TP&, TP& o) { o.ActiveConnectionIDLimit = 5; }, false, true},
      {"connection ID limit smaller", [](TP&, TP& o) { o.ActiveConnectionIDLimit = 3; }, false, false},
      {"datagrams dropped", [](TP&, TP& o) { o.MaxDatagramFrameSize = -1; }, false, false},
      {"datagram size smaller", [](TP&, TP& o) { o.MaxDatagramFrameSize = 999; }, false, false},
      {"datagrams never remembered", [](TP& r, TP& o) {
         r.MaxDatagramFrameSize = -1;
         o.MaxDatagramFrameSize = -1;
       }, true, true},
      {"datagrams newly offered", [](TP& r, TP& o) {
         r.MaxDatagramFrameSize = -1;
         o.MaxDatagramFrameSize = 1;
       }, true, true},
      {"multipath dropped", [](TP& r, TP&) { r.EnableMultipath = true; }, false, false},
      {"multipath kept", [](TP& r, TP& o) { r.EnableMultipath = o.EnableMultipath = true; }, true, true},
      {"multipath newly offered", [](TP&, TP& o) { o.EnableMultipath = true; }, true, true},
      // Parameters that 0-RTT does not depend on.
      {"others differ", [](TP&, TP& o) {
         o.MaxIdleTimeout = 1s;
         o.MaxUDPPayloadSize = 1200;
         o.EnableResetStreamAt = true;
         o.DisableActiveMigration = true;
       }, true, true},
  };
  for (const ComparisonCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both records are rebuilt for each case, so an edit can't carry over into the next one.
    TransportParameters remembered = limits(), other = limits();
    c.change(remembered, other);
    EXPECT_EQ(remembered.ValidFor0RTT(other), c.validFor0RTT);
    EXPECT_EQ(remembered.ValidForUpdate(other), c.validForUpdate);
  }
}

TEST(TransportParameters, String) {
  TransportParameters p;
  p.OriginalDestinationConnectionID = cid({0xde, 0xad});
  p.InitialSourceConnectionID = cid({0xbe, 0xef});
  p.InitialMaxStreamDataBidiLocal = 1;
  p.InitialMaxStreamDataBidiRemote = 2;
  p.InitialMaxStreamDataUni = 3;
  p.InitialMaxData = 4;
  p.MaxBidiStreamNum = 5;
  p.MaxUniStreamNum = 6;
  p.MaxIdleTimeout = 30s;
  // The full text is compared, which fixes the order of the fields and the units. The retry ID,
  // token, datagram size and min_ack_delay are still unset here and must not be printed at all.
  EXPECT_EQ(p.String(),
            "&wire.TransportParameters{OriginalDestinationConnectionID: dead, InitialSourceConnectionID: beef, "
            "InitialMaxStreamDataBidiLocal: 1, InitialMaxStreamDataBidiRemote: 2, InitialMaxStreamDataUni: 3, "
            "InitialMaxData: 4, MaxBidiStreamNum: 5, MaxUniStreamNum: 6, MaxIdleTimeout: 30s, AckDelayExponent: 3, "
            "MaxAckDelay: 25ms, ActiveConnectionIDLimit: 2, EnableMultipath: false, EnableResetStreamAt: false}");

  // Set but empty, which prints as "(empty)"; an unset optional is left out of the text instead.
  p.RetrySourceConnectionID = protocol::ConnectionID();
  const protocol::StatelessResetToken token = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                               0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00};
  p.StatelessResetToken = token;
  p.MaxDatagramFrameSize = 1200;
  p.EnableMultipath = true;
  p.MinAckDelay = 1500us;
  const std::string s = p.String();
  EXPECT_EQ(s,
            "&wire.TransportParameters{OriginalDestinationConnectionID: dead, InitialSourceConnectionID: beef, "
            "RetrySourceConnectionID: (empty), "
            "InitialMaxStreamDataBidiLocal: 1, InitialMaxStreamDataBidiRemote: 2, InitialMaxStreamDataUni: 3, "
            "InitialMaxData: 4, MaxBidiStreamNum: 5, MaxUniStreamNum: 6, MaxIdleTimeout: 30s, AckDelayExponent: 3, "
            "MaxAckDelay: 25ms, ActiveConnectionIDLimit: 2, StatelessResetToken: (" +
                utils::SecretFingerprint(token) +
                "), MaxDatagramFrameSize: 1200, EnableMultipath: true, EnableResetStreamAt: false, "
                "MinAckDelay: 1.5ms}");
  // The token never appears in the clear.
  EXPECT_EQ(s.find(utils::HexBytes(token)), std::string::npos);
  // Looking for the first four bytes as well catches a shortened token, which the search for the
  // full value would miss.
  EXPECT_EQ(s.find(utils::HexBytes(std::span<const uint8_t>(token).first(4))), std::string::npos);
}

}  // namespace
}  // namespace quic::wire
