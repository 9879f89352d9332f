/*
 * Runs the unpacker on packets that the helpers build, seal and mask by hand, once for each of
 * QUIC versions 1 and 2. A client-side crypto setup with fixed keys supplies the sealers and a
 * server-side one supplies the openers, so a packet passes from shortPacket or longPacket through
 * protect into the unpacker under test. Tests switch the server's key state to provoke key errors,
 * and flip ciphertext bits to make authentication fail. Unpacking rewrites its input, so a test
 * that needs the received bytes later copies them first.
 */
#include "quic/packet_unpacker.h"

#include <gtest/gtest.h>

#include <string>

#include "quic/internal/qerr/errors.h"
#include "testing/fixed_keys_crypto_setup.h"
#include "testing/hex.h"

namespace quic {
namespace {

using protocol::ConnectionID;
using protocol::EncryptionLevel;
using protocol::PacketNumber;
using protocol::PacketNumberLen;
using protocol::PacketType;
using protocol::Version;
using testing::FixedKeysCryptoSetup;
using testing::KeyState;

// Used as the destination ID of the packets and as the seed of both crypto setups. Its 8 bytes
// make the short header 9 bytes long before the packet number.
const ConnectionID kConnID = protocol::ParseConnectionID(testing::FromHex("0102030405060708"));
const ConnectionID kSrcConnID = protocol::ParseConnectionID(testing::FromHex("a1a2a3a4"));
const monotime::Time kNow = monotime::Time::FromNanos(1'000'000'000'000);

// A literal argument is converted up to its first zero byte, so payloads given this way cannot
// contain one.
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Packets protected by hand, so that tests choose what the packer never
// writes: 1-byte packet numbers, reserved bits, empty payloads.
template <class Sealer>
void protect(std::vector<uint8_t>& b, size_t pnOffset, PacketNumber pn, PacketNumberLen pnLen, Sealer& s) {
  const size_t payloadOffset = pnOffset + pnLen;
  // Room for the 16-byte AEAD tag. The resize may move the buffer, so spans are taken only after
  // it.
  b.resize(b.size() + 16);
  std::span<uint8_t> body = std::span(b).subspan(payloadOffset);
  // Sealing comes first for two reasons: the associated data is the header in the clear, and the
  // mask is computed from a sample of the finished ciphertext.
  s.Seal(body, body.first(body.size() - 16), pn, std::span(b).first(payloadOffset));
  // The sample must fit in the packet, so pnLen plus the payload must come to at least 4 bytes: a
  // 1-byte number needs 3 payload bytes, while a 4-byte number needs none.
  s.EncryptHeader(std::span(b).subspan(pnOffset + 4, 16), &b[0], std::span(b).subspan(pnOffset, pnLen));
}

std::vector<uint8_t> shortPacket(handshake::ShortHeaderSealer& s, PacketNumber pn, PacketNumberLen pnLen,
                                 const std::vector<uint8_t>& payload, uint8_t reservedBits = 0) {
  std::vector<uint8_t> b;
  utils::ByteWriter w(b);
  EXPECT_FALSE(wire::AppendShortHeader(w, kConnID, pn, pnLen, s.KeyPhase()));
  // Set before protect, so the bits are covered by the authentication and the packet still opens.
  b[0] |= reservedBits;
  // The packet number is the last field written, so its offset is counted back from the end,
  // before the payload is added.
  const size_t pnOffset = b.size() - pnLen;
  b.insert(b.end(), payload.begin(), payload.end());
  protect(b, pnOffset, pn, pnLen, s);
  return b;
}

std::vector<uint8_t> longPacket(handshake::LongHeaderSealer& s, PacketType type, Version v, PacketNumber pn,
                                PacketNumberLen pnLen, const std::vector<uint8_t>& payload, uint8_t reservedBits = 0) {
  wire::ExtendedHeader hdr;
  hdr.Type = type;
  hdr.Version = v;
  hdr.DestConnectionID = kConnID;
  hdr.SrcConnectionID = kSrcConnID;
  hdr.PacketNumber = pn;
  hdr.PacketNumberLen = pnLen;
  // Length counts the packet number, the payload and the tag: 2 + 9 + 16 = 27 for a 9-byte
  // payload.
  hdr.Length = static_cast<protocol::ByteCount>(pnLen + payload.size() + 16);
  std::vector<uint8_t> b;
  utils::ByteWriter w(b);
  EXPECT_FALSE(hdr.Append(w, v));
  b[0] |= reservedBits;
  const size_t pnOffset = b.size() - pnLen;
  b.insert(b.end(), payload.begin(), payload.end());
  protect(b, pnOffset, pn, pnLen, s);
  return b;
}

// client seals and server opens; both are built from the same connection ID and version, so their
// keys match. u keeps a reference to server and must stay declared after it, so that it is built
// later and destroyed earlier.
class UnpackerTest : public ::testing::TestWithParam<Version> {
 protected:
  UnpackerTest()
      : client(kConnID, protocol::PerspectiveClient, GetParam()),
        server(kConnID, protocol::PerspectiveServer, GetParam()),
        u(server, static_cast<int>(kConnID.Len())) {}

  handshake::ShortHeaderSealer& oneRTT() { return **client.Get1RTTSealer(); }
  // Any type other than Initial and Handshake gets the 0-RTT sealer.
  handshake::LongHeaderSealer& sealer(PacketType t) {
    if (t == protocol::PacketTypeInitial) return **client.GetInitialSealer();
    if (t == protocol::PacketTypeHandshake) return **client.GetHandshakeSealer();
    client.SetKeyState(protocol::Encryption1RTT, KeyState::Dropped);  // a client seals 0-RTT only before
    handshake::LongHeaderSealer& s = **client.Get0RTTSealer();
    // Put back at once, because the same test may go on to seal 1-RTT packets with this client.
    client.SetKeyState(protocol::Encryption1RTT, KeyState::Installed);
    return s;
  }
  // Plays the connection's part: it parses the unprotected header and passes on just this packet's
  // bytes. The payload in the result points into b, so b must outlive it.
  utils::Result<unpackedPacket> unpackLong(std::vector<uint8_t>& b) {
    wire::ParsePacketResult pr = wire::ParsePacket(b);
    EXPECT_FALSE(pr.err) << pr.err;
    return u.UnpackLongHeader(pr.hdr, std::span(b).first(pr.packet.size()));
  }

  FixedKeysCryptoSetup client;
  FixedKeysCryptoSetup server;
  packetUnpacker u;
};

INSTANTIATE_TEST_SUITE_P(Versions, UnpackerTest, ::testing::Values(protocol::Version1, protocol::Version2),
                         [](const ::testing::TestParamInfo<Version>& i) {
                           return i.param == protocol::Version1 ? std::string("v1") : std::string("v2");
                         });

TEST_P(UnpackerTest, OpensEveryLevelAndPacketNumberLength) {
  const std::vector<uint8_t> payload = bytes("\x01 ping and more");
  for (PacketNumberLen pnLen = 1; pnLen <= 4; ++pnLen) {
    SCOPED_TRACE(static_cast<int>(pnLen));
    // Each length gets its own number, 11 to 14, so no number repeats within a packet type.
    const PacketNumber pn = 10 + pnLen;
    for (PacketType t : {protocol::PacketTypeInitial, protocol::PacketTypeHandshake, protocol::PacketType0RTT}) {
      std::vector<uint8_t> b = longPacket(sealer(t), t, GetParam(), pn, pnLen, payload);
      auto r = unpackLong(b);
      ASSERT_TRUE(r.has_value()) << protocol::ToString(t) << ": " << r.error();
      EXPECT_EQ(r->hdr.PacketNumber, pn);
      EXPECT_EQ(r->hdr.PacketNumberLen, pnLen);
      EXPECT_EQ(r->hdr.Type, t);
      EXPECT_EQ(std::vector<uint8_t>(r->data.begin(), r->data.end()), payload);
      EXPECT_EQ(r->data.data(), b.data() + r->hdr.ParsedLen());  // opened in place
    }
    std::vector<uint8_t> b = shortPacket(oneRTT(), pn, pnLen, payload);
    auto r = u.UnpackShortHeader(kNow, b);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->pn, pn);
    EXPECT_EQ(r->pnLen, pnLen);
    EXPECT_EQ(r->kp, protocol::KeyPhaseZero);
    EXPECT_EQ(std::vector<uint8_t>(r->data.begin(), r->data.end()), payload);
  }
  // Matched by position with the packet types in the loop below; reordering one list means
  // reordering the other.
  const auto levels = {protocol::EncryptionInitial, protocol::EncryptionHandshake, protocol::Encryption0RTT};
  size_t i = 0;
  for (PacketType t : {protocol::PacketTypeInitial, protocol::PacketTypeHandshake, protocol::PacketType0RTT}) {
    // 100 is above the numbers 11 to 14 already opened at these levels.
    std::vector<uint8_t> b = longPacket(sealer(t), t, GetParam(), 100, 2, payload);
    auto r = unpackLong(b);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->encryptionLevel, *(levels.begin() + i++));
  }
}

TEST_P(UnpackerTest, ShortHeaderPacketNeedsTwentyBytesAfterTheHeader) {
  // 1 + 8 + 2 (packet number) + 2 (payload) + 16 = 1 + 8 + 20.
  std::vector<uint8_t> b = shortPacket(oneRTT(), 5, 2, bytes("\x01\x01"));
  // Exactly the minimum, so that taking away a single byte crosses the limit.
  ASSERT_EQ(b.size(), 29u);
  // 28 bytes less the 9 of the header leave the 19 in the expected text. The cut is a copy, which
  // keeps b whole for the successful attempt afterwards.
  std::vector<uint8_t> cut(b.begin(), b.end() - 1);
  auto tooShort = u.UnpackShortHeader(kNow, cut);
  ASSERT_FALSE(tooShort.has_value());
  EXPECT_EQ(tooShort.error().Text(), "packet too small, expected at least 20 bytes after the header, got 19");
  EXPECT_NE(tooShort.error().As<headerParseError>(), nullptr);
  auto r = u.UnpackShortHeader(kNow, b);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->pn, 5);

  // 1 + 3 + 16 gives 20 bytes after the header again, this time with the shortest packet number.
  std::vector<uint8_t> l = longPacket(sealer(protocol::PacketTypeHandshake), protocol::PacketTypeHandshake,
                                      GetParam(), 5, 1, bytes("\x01\x01\x01"));
  wire::ParsePacketResult pr = wire::ParsePacket(l);
  ASSERT_FALSE(pr.err);
  // The header was parsed from the whole packet and only the unpacker gets the shortened one, so
  // the error comes from its own length check.
  auto longShort = u.UnpackLongHeader(pr.hdr, std::span(l).first(l.size() - 1));
  ASSERT_FALSE(longShort.has_value());
  EXPECT_EQ(longShort.error().Text(), "packet too small, expected at least 20 bytes after the header, got 19");
  EXPECT_NE(longShort.error().As<headerParseError>(), nullptr);
}

// The reserved bits are under header protection: only a packet that
// authenticates proves the peer set them.
TEST_P(UnpackerTest, ReservedBitsCountOnlyAfterASuccessfulOpen) {
  struct tc {
    const char* name;
    bool tamper;
    utils::Error want;
  };
  for (const tc& c : {tc{"authentic", false, wire::ErrInvalidReservedBits()},
                      tc{"tampered", true, handshake::ErrDecryptionFailed()}}) {
    SCOPED_TRACE(c.name);
    // 0x18 covers the two reserved bits of a short header's first byte; the long header below has
    // them at 0x0c.
    std::vector<uint8_t> s = shortPacket(oneRTT(), c.tamper ? 21 : 20, 2, bytes("\x01 payload"), 0x18);
    // The last byte belongs to the tag and lies outside the header-protection sample. The header
    // therefore still unmasks with its reserved bits set, and only the open fails.
    if (c.tamper) s.back() ^= 1;
    auto sr = u.UnpackShortHeader(kNow, s);
    ASSERT_FALSE(sr.has_value());
    EXPECT_EQ(sr.error(), c.want) << sr.error();

    std::vector<uint8_t> l = longPacket(sealer(protocol::PacketTypeInitial), protocol::PacketTypeInitial, GetParam(),
                                        c.tamper ? 21 : 20, 2, bytes("\x01 payload"), 0x0c);
    if (c.tamper) l.back() ^= 1;
    auto lr = unpackLong(l);
    ASSERT_FALSE(lr.has_value());
    EXPECT_EQ(lr.error(), c.want) << lr.error();
  }
}

TEST_P(UnpackerTest, EmptyPayloadIsAProtocolViolation) {
  // A 4-byte number and the 16-byte tag make exactly 20 bytes after the header. With a shorter
  // number an empty packet would fail the length check and never reach the empty-payload one.
  std::vector<uint8_t> s = shortPacket(oneRTT(), 7, 4, {});
  auto sr = u.UnpackShortHeader(kNow, s);
  ASSERT_FALSE(sr.has_value());
  const auto* te = sr.error().As<qerr::TransportError>();
  ASSERT_NE(te, nullptr) << sr.error();
  EXPECT_EQ(te->ErrorCode, qerr::ProtocolViolation);
  EXPECT_EQ(te->ErrorMessage, "empty packet");

  std::vector<uint8_t> l =
      longPacket(sealer(protocol::PacketTypeHandshake), protocol::PacketTypeHandshake, GetParam(), 7, 4, {});
  auto lr = unpackLong(l);
  ASSERT_FALSE(lr.has_value());
  ASSERT_NE(lr.error().As<qerr::TransportError>(), nullptr) << lr.error();
  EXPECT_EQ(lr.error().As<qerr::TransportError>()->ErrorMessage, "empty packet");
}

TEST_P(UnpackerTest, OtherPacketTypesAreRefused) {
  // Zeros will do, because the type is refused before any byte of the packet is read.
  std::vector<uint8_t> b(100, 0);
  for (PacketType t : {protocol::PacketTypeRetry, PacketType{}}) {
    // Filled in by hand, so that the type reaches the unpacker without depending on the parser.
    wire::Header hdr;
    hdr.Type = t;
    hdr.parsedLen = 20;
    auto r = u.UnpackLongHeader(hdr, b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "unknown packet type: " + protocol::ToString(t));
  }
}

TEST_P(UnpackerTest, KeyErrorsLeaveThePacketUntouched) {
  struct tc {
    PacketType type;
    EncryptionLevel level;
  };
  for (const tc& c : {tc{protocol::PacketTypeInitial, protocol::EncryptionInitial},
                      tc{protocol::PacketTypeHandshake, protocol::EncryptionHandshake},
                      tc{protocol::PacketType0RTT, protocol::Encryption0RTT}}) {
    SCOPED_TRACE(protocol::ToString(c.type));
    std::vector<uint8_t> b = longPacket(sealer(c.type), c.type, GetParam(), 3, 2, bytes("\x01 data"));
    const std::vector<uint8_t> received = b;
    // Only the server's state changes. The client keeps its keys, and the same packet is used for
    // all three attempts.
    server.SetKeyState(c.level, KeyState::NotYetAvailable);
    auto r = unpackLong(b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), handshake::ErrKeysNotYetAvailable());
    EXPECT_EQ(b, received);  // so that it can be tried again once the keys arrive
    server.SetKeyState(c.level, KeyState::Dropped);
    r = unpackLong(b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), handshake::ErrKeysDropped());
    server.SetKeyState(c.level, KeyState::Installed);
    // Success here also shows that neither failed attempt had unmasked the header: a second
    // unmasking would have garbled it.
    r = unpackLong(b);
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  std::vector<uint8_t> s = shortPacket(oneRTT(), 3, 2, bytes("\x01 data"));
  const std::vector<uint8_t> received = s;
  server.SetKeyState(protocol::Encryption1RTT, KeyState::NotYetAvailable);
  auto r = u.UnpackShortHeader(kNow, s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), handshake::ErrKeysNotYetAvailable());
  EXPECT_EQ(s, received);
  server.SetKeyState(protocol::Encryption1RTT, KeyState::Installed);
  // The same buffer opens after the earlier key error, as in the long-header cases.
  EXPECT_TRUE(u.UnpackShortHeader(kNow, s).has_value());
}

TEST_P(UnpackerTest, FailedOpenChangesNothing) {
  std::vector<uint8_t> bad = shortPacket(oneRTT(), 1000, 2, bytes("\x01 data"));
  // The third byte from the end is inside the 16-byte tag and past the sample, so the header and
  // number 1000 are still read correctly before the open fails.
  bad[bad.size() - 3] ^= 0x40;
  auto r = u.UnpackShortHeader(kNow, bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), handshake::ErrDecryptionFailed());
  // The highest opened packet number did not move: a 2-byte number still
  // decodes against 0.
  std::vector<uint8_t> next = shortPacket(oneRTT(), 1001, 2, bytes("\x01 data"));
  auto ok = u.UnpackShortHeader(kNow, next);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->pn, 1001);
}

}  // namespace
}  // namespace quic
