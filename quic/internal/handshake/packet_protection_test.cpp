/*
 * Checks packet protection against the published QUIC vectors for versions 1 and 2, then against
 * its own sealed packets. The parameterized tests go from secrets and keys to whole packets:
 * protect seals and masks a packet, and unprotect reverses those steps in the opposite order. The
 * remaining tests cover mismatched versions, tampering, packet number decoding, header masks and
 * the inputs that stop the process. Client and server objects are built from the same connection
 * ID, so one side's sealer feeds the other side's opener.
 */
#include "quic/internal/handshake/initial_aead.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "quic/internal/handshake/aead.h"
#include "quic/internal/handshake/cipher_suite.h"
#include "quic/internal/handshake/header_protector.h"
#include "quic/internal/handshake/retry.h"
#include "testing/hex.h"

namespace quic::handshake {
namespace {

using protocol::ConnectionID;
using protocol::PerspectiveClient;
using protocol::PerspectiveServer;
using protocol::Version;
using testing::FromHex;
using testing::ToHex;

// RFC 9001 appendix A (version 1) and RFC 9369 appendix A (version 2).
struct RFCVector {
  // Also the suffix of the test's name, so it must be unique among the vectors and hold only
  // characters that GoogleTest accepts in names.
  const char* name;
  Version version;
  const char* clientSecret;
  const char* clientKey;
  const char* clientIV;
  const char* clientHP;
  const char* serverSecret;
  const char* serverKey;
  const char* serverIV;
  const char* serverHP;
  const char* clientHeader;     // unprotected, packet number 2
  const char* serverHeader;     // unprotected, packet number 1
  const char* serverProtected;  // the whole protected server Initial
  const char* clientProtectedPrefix;  // first bytes of the protected client Initial
  const char* clientProtectedSuffix;  // its last bytes (tag included)
  // A.5: a ChaCha20-Poly1305 short-header packet.
  const char* chachaKey;
  const char* chachaIV;
  const char* chachaHP;
  // The secret of the next key phase, expanded from the current one with keyUpdateLabel.
  const char* chachaKU;
  const char* chachaPacket;
  // A.4: a Retry packet (its last 16 bytes are the integrity tag).
  const char* retryPacket;
};

// GoogleTest finds this by argument-dependent lookup and prints the short name for a parameter
// instead of dumping the struct's bytes.
void PrintTo(const RFCVector& v, std::ostream* os) { *os << v.name; }

const RFCVector kVectors[] = {
    {"v1", protocol::Version1,
     "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea", "1f369613dd76d5467730efcbe3b1a22d",
     "fa044b2f42a3fd3b46fb255c", "9f50449e04a0e810283a1e9933adedd2",
     "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b", "cf3a5331653c364c88f0f379b6067e37",
     "0ac1493ca1905853b0bba03e", "c206b8d9b9f0f37644430b490eeaa314",
     "c300000001088394c8f03e5157080000449e00000002", "c1000000010008f067a5502a4262b50040750001",
     "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a5816b6394100f37a1c69797554780bb38cc5a99f5ede"
     "4cf73c3ec2493a1839b3dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3bded74b562bfb19fb84022f8ef4cdd93795d77d06ed"
     "bb7aaf2f58891850abbdca3d20398c276456cbc42158407dd074ee",
     "c000000001088394c8f03e5157080000449e7b9aec34d1b1c98dd7689fb8ec11d242b123dc9bd8bab936b47d92ec356c",
     "e221af44860018ab0856972e194cd934",
     "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8", "e0459b3474bdd0e44a41c144",
     "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4",
     "1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9",
     "4cfe4189655e5cd55c41f69080575d7999c25a5bfb",
     "ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba"},
    {"v2", protocol::Version2,
     "14ec9d6eb9fd7af83bf5a668bc17a7e283766aade7ecd0891f70f9ff7f4bf47b", "8b1a0bc121284290a29e0971b5cd045d",
     "91f73e2351d8fa91660e909f", "45b95e15235d6f45a6b19cbcb0294ba9",
     "0263db1782731bf4588e7e4d93b7463907cb8cd8200b5da55a8bd488eafc37c1", "82db637861d55e1d011f19ea71d5d2a7",
     "dd13c276499c0249d3310652", "edf6d05c83121201b436e16877593c3a",
     "d36b3343cf088394c8f03e5157080000449e00000002", "d16b3343cf0008f067a5502a4262b50040750001",
     "dc6b3343cf0008f067a5502a4262b5004075d92faaf16f05d8a4398c47089698baeea26b91eb761d9b89237bbf87263017915358230035"
     "f7fd3945d88965cf17f9af6e16886c61bfc703106fbaf3cb4cfa52382dd16a393e42757507698075b2c984c707f0a0812d8cd5a6881e"
     "af21ceda98f4bd23f6fe1a3e2c43edd9ce7ca84bed8521e2e140",
     "d76b3343cf088394c8f03e5157080000449ea0c95e82ffe67b6abcdb4298b485dd04de806071bf03dceebfa162e75d6c96058bdbfb12",
     "9a37ddec600545473cfb5a05e08d0b209973b2172b4d21fb69745a262ccde96ba18b2faa745b6fe189cf772a9f84cbfc",
     "3bfcddd72bcf02541d7fa0dd1f5f9eeea817e09a6963a0e6c7df0f9a1bab90f2", "a6b5bc6ab7dafce30ffff5dd",
     "d659760d2ba434a226fd37b35c69e2da8211d10c4f12538787d65645d5d1b8e2",
     "c69374c49e3d2a9466fa689e49d476db5d0dfbc87d32ceeaa6343fd0ae4c7d88",
     "5558b1c60ae7b6b932bc27d786f4bc2bb20f2162ba",
     "cf6b3343cf0008f067a5502a4262b5746f6b656ec8646ce8bfe33952d955543665dcc7b6"},
};

const char kClientCryptoFrame[] =
    "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e86804fe3a47f06a2b69484c00000413011302010000c00000"
    "0010000e00000b6578616d706c652e636f6dff01000100000a00080006001d0017001800100007000504616c706e00050005010000000000"
    "3300260024001d00209370b2c9caa47fbabaf4559fedba753de171fa71f50f1ce15d43e994ec74d748002b0003020304000d0010000e04"
    "03050306030203080408050806002d00020101001c00024001003900320408ffffffffffffffff05048000ffff07048000ffff08011001"
    "04800075300901100f088394c8f03e51570806048000ffff";

const char kServerPayload[] =
    "02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc5430b9a045a1200130100002e0033"
    "0024001d00209d3c940d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da1a002b00020304";

// The destination connection ID of the client's first Initial. It also appears inside
// clientHeader, after the length byte 08, and both directions' secrets come from it.
ConnectionID rfcConnID() { return protocol::ParseConnectionID(FromHex("8394c8f03e515708")); }

// Seals payload behind header in place and adds header protection, as the
// packer does; pnOffset is where the packet number starts in the header.
std::vector<uint8_t> protect(LongHeaderSealer& sealer, const std::vector<uint8_t>& header,
                             const std::vector<uint8_t>& payload, protocol::PacketNumber pn, size_t pnLen) {
  std::vector<uint8_t> packet(header);
  packet.insert(packet.end(), payload.begin(), payload.end());
  packet.resize(header.size() + payload.size() + static_cast<size_t>(sealer.Overhead()));
  std::span<uint8_t> buf(packet);
  // Sealing has to come before header protection: the header is authenticated in its unmasked
  // form, and the sample is taken from the ciphertext that this call writes.
  sealer.Seal(buf.subspan(header.size()), buf.subspan(header.size(), payload.size()), pn, buf.first(header.size()));
  const size_t pnOffset = header.size() - pnLen;
  // The sample starts 4 bytes after the packet number's start whatever pnLen is, because a
  // receiver does not know the length yet. With 4 bytes it begins at the first ciphertext byte;
  // with 2 bytes it skips two of them. The packet must reach at least pnOffset + 20 bytes.
  sealer.EncryptHeader(buf.subspan(pnOffset + 4, 16), &packet[0], buf.subspan(pnOffset, pnLen));
  return packet;
}

class RFCVectors : public ::testing::TestWithParam<RFCVector> {};

// Checks each derivation step separately, so a wrong salt or label shows up here before it shows
// up as a wrong packet.
TEST_P(RFCVectors, SecretsKeysIVsAndHeaderProtectionKeys) {
  const RFCVector& v = GetParam();
  const initialSecrets s = computeSecrets(rfcConnID(), v.version);
  EXPECT_EQ(ToHex(s.client), v.clientSecret);
  EXPECT_EQ(ToHex(s.server), v.serverSecret);
  const cipherSuite& suite = initialSuite();
  // The secret member is a reference into s, so s must stay alive and unchanged while the loop
  // runs.
  struct {
    const std::vector<uint8_t>& secret;
    const char *key, *iv, *hp;
  } sides[] = {{s.client, v.clientKey, v.clientIV, v.clientHP}, {s.server, v.serverKey, v.serverIV, v.serverHP}};
  for (const auto& side : sides) {
    // The labels depend on the version, while the lengths do not: the Initial suite takes a
    // 16-byte key, a 12-byte IV and a 16-byte header protection key.
    EXPECT_EQ(ToHex(hkdfExpandLabel(suite.Hash, side.secret, {}, keyLabel(v.version), 16)), side.key);
    EXPECT_EQ(ToHex(hkdfExpandLabel(suite.Hash, side.secret, {}, ivLabel(v.version), 12)), side.iv);
    EXPECT_EQ(ToHex(hkdfExpandLabel(suite.Hash, side.secret, {}, hpLabel(v.version), 16)), side.hp);
  }
}

TEST_P(RFCVectors, SealsTheClientInitialByteForByte) {
  const RFCVector& v = GetParam();
  InitialAEAD client = NewInitialAEAD(rfcConnID(), PerspectiveClient, v.version);
  std::vector<uint8_t> payload = FromHex(kClientCryptoFrame);
  // The header has 22 bytes and the tag 16, so a payload of 1162 bytes makes a packet of 1200.
  // Padding frames are zero bytes, hence the fill value.
  payload.resize(1162, 0);  // PADDING
  const std::vector<uint8_t> packet = protect(*client.sealer, FromHex(v.clientHeader), payload, 2, 4);
  ASSERT_EQ(packet.size(), 1200u);
  const std::string hex = ToHex(packet);
  const std::string prefix = v.clientProtectedPrefix;
  const std::string suffix = v.clientProtectedSuffix;
  // Just the two ends are compared. The suffix includes the tag, which is computed over the header
  // and all of the ciphertext, so a difference in the middle would change it too.
  EXPECT_EQ(hex.substr(0, prefix.size()), prefix);
  EXPECT_EQ(hex.substr(hex.size() - suffix.size()), suffix);
}

TEST_P(RFCVectors, SealsTheServerInitialByteForByte) {
  const RFCVector& v = GetParam();
  InitialAEAD server = NewInitialAEAD(rfcConnID(), PerspectiveServer, v.version);
  // The header ends in 0001, a 2-byte packet number, which matches the low bits of its first byte:
  // (0xc1 & 0x03) + 1 = 2.
  const std::vector<uint8_t> packet = protect(*server.sealer, FromHex(v.serverHeader), FromHex(kServerPayload), 1, 2);
  EXPECT_EQ(ToHex(packet), v.serverProtected);
}

// Opens a protected packet the way the unpacker does: remove header
// protection with the sample 4 bytes after the packet-number offset, decode
// the packet number, open the payload in place.
struct Opened {
  protocol::PacketNumber pn = 0;
  std::vector<uint8_t> header;
  std::vector<uint8_t> payload;
};
// Takes the packet by value because it unmasks and decrypts in place; the caller's bytes stay
// protected. A failed open comes back as the opener's error.
utils::Result<Opened> unprotect(LongHeaderOpener& opener, std::vector<uint8_t> packet, size_t pnOffset) {
  std::span<uint8_t> buf(packet);
  // The packet number length is itself masked, so four bytes are unmasked in a copy. Unmasking
  // them in the packet would damage ciphertext whenever the number is shorter than 4 bytes.
  std::array<uint8_t, 4> pnBytes;
  std::memcpy(pnBytes.data(), &packet[pnOffset], 4);
  opener.DecryptHeader(buf.subspan(pnOffset + 4, 16), &packet[0], pnBytes);
  // Readable only after DecryptHeader has restored the first byte: 0xc3 gives 4 bytes and 0xc1
  // gives 2.
  const size_t pnLen = (packet[0] & 0x03) + 1;
  uint64_t wire = 0;
  for (size_t i = 0; i < pnLen; ++i) {
    // Writes back just the bytes that belong to the packet number, which completes the header that
    // Open authenticates. The number is big-endian, so 00 01 becomes 1.
    packet[pnOffset + i] = pnBytes[i];
    wire = wire << 8 | pnBytes[i];
  }
  Opened o;
  o.pn = opener.DecodePacketNumber(static_cast<protocol::PacketNumber>(wire), static_cast<protocol::PacketNumberLen>(pnLen));
  const size_t hdrLen = pnOffset + pnLen;
  auto pt = opener.Open(buf.subspan(hdrLen), buf.subspan(hdrLen), o.pn, buf.first(hdrLen));
  if (!pt) return utils::Failure(pt.error());
  o.header.assign(packet.begin(), packet.begin() + static_cast<ptrdiff_t>(hdrLen));
  // The plaintext is a view into a buffer, so it is copied out before the local packet is
  // destroyed.
  o.payload.assign(pt->begin(), pt->end());
  return o;
}

// Crosses the roles: the server opens what the client sealed, and the client opens the published
// server packet.
TEST_P(RFCVectors, OpensBothPublishedPackets) {
  const RFCVector& v = GetParam();
  InitialAEAD client = NewInitialAEAD(rfcConnID(), PerspectiveClient, v.version);
  InitialAEAD server = NewInitialAEAD(rfcConnID(), PerspectiveServer, v.version);

  std::vector<uint8_t> payload = FromHex(kClientCryptoFrame);
  payload.resize(1162, 0);
  const std::vector<uint8_t> clientPacket = protect(*client.sealer, FromHex(v.clientHeader), payload, 2, 4);
  // The packet number starts at byte 18 in both packets: first byte 1, version 4, two connection
  // ID length bytes, 8 bytes of ID, token length 1 and packet length 2. The 8-byte ID is the
  // destination in one packet and the source in the other.
  auto c = unprotect(*server.opener, clientPacket, 18);
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->pn, 2);
  EXPECT_EQ(ToHex(c->header), v.clientHeader);
  EXPECT_EQ(c->payload, payload);

  auto s = unprotect(*client.opener, FromHex(v.serverProtected), 18);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->pn, 1);
  EXPECT_EQ(ToHex(s->header), v.serverHeader);
  EXPECT_EQ(ToHex(s->payload), kServerPayload);
}

// Runs the derivation and one packet through the ChaCha20 suite with the AEAD and header protector
// used directly, since InitialAEAD covers only the Initial suite.
TEST_P(RFCVectors, ChaChaShortHeaderPacket) {
  const RFCVector& v = GetParam();
  const std::vector<uint8_t> secret = FromHex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");
  const cipherSuite& suite = getCipherSuite(TLS_CHACHA20_POLY1305_SHA256);
  EXPECT_EQ(ToHex(hkdfExpandLabel(suite.Hash, secret, {}, keyLabel(v.version), 32)), v.chachaKey);
  EXPECT_EQ(ToHex(hkdfExpandLabel(suite.Hash, secret, {}, ivLabel(v.version), 12)), v.chachaIV);
  EXPECT_EQ(ToHex(hkdfExpandLabel(suite.Hash, secret, {}, hpLabel(v.version), 32)), v.chachaHP);
  EXPECT_EQ(ToHex(hkdfExpandLabel(suite.Hash, secret, {}, keyUpdateLabel(v.version), 32)), v.chachaKU);

  xorNonceAEAD aead = createAEAD(suite, secret, v.version);
  auto hp = newHeaderProtector(suite, secret, false, v.version);
  // Equal to 0x2700bff4. The header carries its low three bytes, 00bff4, and 0x42 announces that
  // length: (0x42 & 0x03) + 1 = 3. The nonce below is made from the full number.
  const protocol::PacketNumber pn = 654360564;
  std::vector<uint8_t> packet = FromHex("4200bff4");
  packet.push_back(0x01);  // PING
  // Header 4, payload 1 and tag 16 make 21 bytes, the shortest packet that fits here: the sample
  // at 1 + 4 = 5 ends exactly at the last byte.
  packet.resize(4 + 1 + 16);
  std::array<uint8_t, 8> nonce;
  putPacketNumberNonce(nonce, pn);
  std::span<uint8_t> buf(packet);
  aead.Seal(buf.subspan(4), nonce, buf.subspan(4, 1), buf.first(4));
  hp->EncryptHeader(buf.subspan(5, 16), &packet[0], buf.subspan(1, 3));
  EXPECT_EQ(ToHex(packet), v.chachaPacket);

  // The header must be unmasked before Open, because it is the associated data and was
  // authenticated in clear form. The sample bytes are ciphertext and have not changed, so the same
  // mask results.
  hp->DecryptHeader(buf.subspan(5, 16), &packet[0], buf.subspan(1, 3));
  EXPECT_EQ(ToHex(buf.first(4)), "4200bff4");
  std::span<uint8_t> pt;
  ASSERT_TRUE(aead.Open(buf.subspan(4), nonce, buf.subspan(4), buf.first(4), pt));
  EXPECT_EQ(ToHex(pt), "01");
}

TEST_P(RFCVectors, RetryIntegrityTag) {
  const RFCVector& v = GetParam();
  const std::vector<uint8_t> retry = FromHex(v.retryPacket);
  // The tag is computed over the packet up to the tag itself, so the last 16 bytes are cut off
  // before recomputing it.
  const std::span<const uint8_t> withoutTag = std::span(retry).first(retry.size() - 16);
  const std::array<uint8_t, 16> tag = GetRetryIntegrityTag(withoutTag, rfcConnID(), v.version);
  EXPECT_EQ(ToHex(tag), ToHex(std::span(retry).last(16)));
  // The tag covers the original destination connection ID and the version.
  const ConnectionID other = protocol::ParseConnectionID(FromHex("8394c8f03e515709"));
  // The other ID differs only in its last byte, 09 instead of 08. It is not a field of the Retry
  // packet, so the tag alone ties the packet to it.
  EXPECT_NE(GetRetryIntegrityTag(withoutTag, other, v.version), tag);
  const Version otherVersion = v.version == protocol::Version2 ? protocol::Version1 : protocol::Version2;
  EXPECT_NE(GetRetryIntegrityTag(withoutTag, rfcConnID(), otherVersion), tag);
}

// Instantiates each RFCVectors test once per vector and names it by version, as in
// RFC/RFCVectors.RetryIntegrityTag/v1.
INSTANTIATE_TEST_SUITE_P(RFC, RFCVectors, ::testing::ValuesIn(kVectors),
                         [](const ::testing::TestParamInfo<RFCVector>& i) { return std::string(i.param.name); });

// Tries the four pairs of versions. Different salts and labels give different keys, so a mixed
// pair must fail authentication and not return garbled plaintext.
TEST(InitialAEAD, SealerAndOpenerAgreeOnlyForTheSameVersion) {
  const ConnectionID id = protocol::ParseConnectionID(FromHex("0102030405060708"));
  for (Version sealV : {protocol::Version1, protocol::Version2}) {
    for (Version openV : {protocol::Version1, protocol::Version2}) {
      InitialAEAD client = NewInitialAEAD(id, PerspectiveClient, sealV);
      InitialAEAD server = NewInitialAEAD(id, PerspectiveServer, openV);
      const std::vector<uint8_t> ad = FromHex("c0ffee");
      const std::vector<uint8_t> msg = FromHex("0102030405060708090a0b0c0d0e0f10111213");
      // Room for the 19 message bytes and the 16-byte tag.
      std::vector<uint8_t> out(msg.size() + 16);
      client.sealer->Seal(out, msg, 7, ad);
      std::vector<uint8_t> back(msg.size());
      auto pt = server.opener->Open(back, out, 7, ad);
      if (sealV == openV) {
        ASSERT_TRUE(pt.has_value());
        EXPECT_EQ(std::vector<uint8_t>(pt->begin(), pt->end()), msg);
      } else {
        ASSERT_FALSE(pt.has_value());
        EXPECT_EQ(pt.error(), ErrDecryptionFailed());
        EXPECT_EQ(pt.error().Text(), "decryption failed");
      }
    }
  }
}

TEST(InitialAEAD, TamperedOrTruncatedPacketsFailToOpen) {
  const ConnectionID id = protocol::ParseConnectionID(FromHex("0102030405060708"));
  InitialAEAD client = NewInitialAEAD(id, PerspectiveClient, protocol::Version1);
  InitialAEAD server = NewInitialAEAD(id, PerspectiveServer, protocol::Version1);
  const std::vector<uint8_t> ad = FromHex("c0ffee");
  std::vector<uint8_t> sealed(20 + 16);
  client.sealer->Seal(sealed, std::vector<uint8_t>(20, 0xab), 3, ad);
  std::vector<uint8_t> out(sealed.size());
  // Flips one bit in each position in turn: bytes 0 to 19 are ciphertext and 20 to 35 are the tag,
  // and both must be covered.
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::vector<uint8_t> bad = sealed;
    bad[i] ^= 0x01;
    EXPECT_FALSE(server.opener->Open(out, bad, 3, ad).has_value()) << "byte " << i;
  }
  // The packet number goes into the nonce, so an intact packet opened under another number fails
  // as well.
  EXPECT_FALSE(server.opener->Open(out, sealed, 4, ad).has_value()) << "wrong packet number";
  // Lengths 0 and 15 are too short to hold a tag. Length 16 would be a tag over an empty
  // plaintext, but these bytes are ciphertext and do not authenticate.
  for (size_t n : {size_t{0}, size_t{15}, size_t{16}}) {
    EXPECT_FALSE(server.opener->Open(out, std::span(sealed).first(n), 3, ad).has_value()) << n << " bytes";
  }
  // A failed open leaves the highest packet number alone.
  EXPECT_EQ(server.opener->DecodePacketNumber(0, 2), 0);
}

TEST(InitialAEAD, OpenerDecodesPacketNumbersAgainstTheHighestOpened) {
  const ConnectionID id = protocol::ParseConnectionID(FromHex("0102030405060708"));
  struct Case {
    protocol::PacketNumber highest, wire;
    protocol::PacketNumberLen len;
    protocol::PacketNumber want;
  } cases[] = {
      {0, 0x0000, 2, 0},  // fresh opener (nothing opened yet)
      {0xa82f30ea, 0x9b32, 2, 0xa82f9b32},  // RFC 9000 appendix A.3
      {0xfffe, 0x0001, 2, 0x10001},
  };
  // Builds new endpoints for each case, since a successful Open raises the opener's highest number
  // and would influence the next case. The decoder picks the candidate nearest to highest + 1:
  // after 0xfffe it expects 0xffff, so wire value 0x0001 lies too far below and moves up by
  // 0x10000 to 0x10001.
  for (const Case& c : cases) {
    InitialAEAD client = NewInitialAEAD(id, PerspectiveClient, protocol::Version1);
    InitialAEAD server = NewInitialAEAD(id, PerspectiveServer, protocol::Version1);
    if (c.highest > 0) {
      // An empty payload seals to the tag alone, which is enough to advance the opener. The output
      // buffer has one byte although the plaintext is empty.
      std::vector<uint8_t> sealed(16);
      client.sealer->Seal(sealed, {}, c.highest, {});
      std::vector<uint8_t> out(1);
      ASSERT_TRUE(server.opener->Open(out, sealed, c.highest, {}).has_value());
    }
    EXPECT_EQ(server.opener->DecodePacketNumber(c.wire, c.len), c.want) << std::hex << c.highest;
  }
}

TEST(HeaderProtection, AppliedTwiceRestoresTheHeader) {
  const std::vector<uint8_t> secret(32, 0x42);
  for (uint16_t id : {TLS_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384, TLS_CHACHA20_POLY1305_SHA256}) {
    for (bool isLong : {true, false}) {
      const cipherSuite& suite = getCipherSuite(id);
      // The secret is as long as the suite's hash output, so its size follows the suite in the
      // loop.
      auto hp = newHeaderProtector(suite, std::vector<uint8_t>(HashSize(suite.Hash), 0x42), isLong, protocol::Version1);
      const std::vector<uint8_t> sample = FromHex("00112233445566778899aabbccddeeff");
      uint8_t first = 0xc3;
      std::vector<uint8_t> pn = {1, 2, 3, 4};
      hp->EncryptHeader(sample, &first, pn);
      // Either part changing is enough, because a mask may happen to leave one of them as it was.
      EXPECT_TRUE(first != 0xc3 || pn != (std::vector<uint8_t>{1, 2, 3, 4}));
      // Only the low 4 (long) or 5 (short) bits of the first byte change.
      EXPECT_EQ(first & (isLong ? 0xf0 : 0xe0), 0xc3 & (isLong ? 0xf0 : 0xe0));
      hp->DecryptHeader(sample, &first, pn);
      EXPECT_EQ(first, 0xc3);
      EXPECT_EQ(pn, (std::vector<uint8_t>{1, 2, 3, 4}));
    }
  }
}

// The 2-byte packet number is within its limit, so the 15-byte sample is the only broken
// precondition. EXPECT_DEATH runs the call in a child process, which lets the test program
// continue.
TEST(HeaderProtectionDeathTest, SampleMustBeSixteenBytes) {
  auto hp = newHeaderProtector(initialSuite(), std::vector<uint8_t>(32, 1), true, protocol::Version1);
  uint8_t first = 0;
  std::vector<uint8_t> pn(2);
  std::vector<uint8_t> sample(15);
  EXPECT_DEATH(hp->EncryptHeader(sample, &first, pn), "invalid sample size");
}

TEST(CipherSuiteDeathTest, UnknownSuiteStops) {
  // 0x1304 is 4868 in decimal, the form in which the message prints the ID.
  EXPECT_DEATH(getCipherSuite(0x1304), "unknown cypher suite: 4868");
}

}  // namespace
}  // namespace quic::handshake
