/*
 * Checks the header code against published example packets, hand-written bytes and its own output.
 * Long headers go through ParsePacket and then ParseExtended, and are written back with Append to
 * compare bytes; short headers are written first and then parsed. Tables and loops cover type
 * codes, cut input and error texts, and the last tests cover the routing functions and the debug
 * lines. The tests share the constant packets and a few helpers but no changing state, so their
 * order doesn't matter.
 */
#include "quic/internal/wire/header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quic/internal/protocol/packet_number.h"
#include "quic/internal/utils/text.h"
#include "quic/internal/wire/wire_test_util.h"
#include "testing/hex.h"

namespace quic::wire {
namespace {

using protocol::ConnectionID;
using protocol::Version1;
using protocol::Version2;
using testing::FromHex;
using testing::ToHex;

// RFC 9001 appendix A.2/A.3 and RFC 9369 appendix A.2/A.3: the protected
// Initial packets of client and server.
constexpr const char* kClientInitialV1 =
    "c000000001088394c8f03e5157080000449e7b9aec34d1b1c98dd7689fb8ec11d242b123dc9bd8bab936b47d92ec356c"
    "0bab7df5976d27cd449f63300099f3991c260ec4c60d17b31f8429157bb35a1282a643a8d2262cad67500cadb8e7378c"
    "8eb7539ec4d4905fed1bee1fc8aafba17c750e2c7ace01e6005f80fcb7df621230c83711b39343fa028cea7f7fb5ff89"
    "eac2308249a02252155e2347b63d58c5457afd84d05dfffdb20392844ae812154682e9cf012f9021a6f0be17ddd0c208"
    "4dce25ff9b06cde535d0f920a2db1bf362c23e596d11a4f5a6cf3948838a3aec4e15daf8500a6ef69ec4e3feb6b1d98e"
    "610ac8b7ec3faf6ad760b7bad1db4ba3485e8a94dc250ae3fdb41ed15fb6a8e5eba0fc3dd60bc8e30c5c4287e53805db"
    "059ae0648db2f64264ed5e39be2e20d82df566da8dd5998ccabdae053060ae6c7b4378e846d29f37ed7b4ea9ec5d82e7"
    "961b7f25a9323851f681d582363aa5f89937f5a67258bf63ad6f1a0b1d96dbd4faddfcefc5266ba6611722395c906556"
    "be52afe3f565636ad1b17d508b73d8743eeb524be22b3dcbc2c7468d54119c7468449a13d8e3b95811a198f3491de3e7"
    "fe942b330407abf82a4ed7c1b311663ac69890f4157015853d91e923037c227a33cdd5ec281ca3f79c44546b9d90ca00"
    "f064c99e3dd97911d39fe9c5d0b23a229a234cb36186c4819e8b9c5927726632291d6a418211cc2962e20fe47feb3edf"
    "330f2c603a9d48c0fcb5699dbfe5896425c5bac4aee82e57a85aaf4e2513e4f05796b07ba2ee47d80506f8d2c25e50fd"
    "14de71e6c418559302f939b0e1abd576f279c4b2e0feb85c1f28ff18f58891ffef132eef2fa09346aee33c28eb130ff2"
    "8f5b766953334113211996d20011a198e3fc433f9f2541010ae17c1bf202580f6047472fb36857fe843b19f5984009dd"
    "c324044e847a4f4a0ab34f719595de37252d6235365e9b84392b061085349d73203a4a13e96f5432ec0fd4a1ee65accd"
    "d5e3904df54c1da510b0ff20dcc0c77fcb2c0e0eb605cb0504db87632cf3d8b4dae6e705769d1de354270123cb11450e"
    "fc60ac47683d7b8d0f811365565fd98c4c8eb936bcab8d069fc33bd801b03adea2e1fbc5aa463d08ca19896d2bf59a07"
    "1b851e6c239052172f296bfb5e72404790a2181014f3b94a4e97d117b438130368cc39dbb2d198065ae3986547926cd2"
    "162f40a29f0c3c8745c0f50fba3852e566d44575c29d39a03f0cda721984b6f440591f355e12d439ff150aab7613499d"
    "bd49adabc8676eef023b15b65bfc5ca06948109f23f350db82123535eb8a7433bdabcb909271a6ecbcb58b936a88cd4e"
    "8f2e6ff5800175f113253d8fa9ca8885c2f552e657dc603f252e1a8e308f76f0be79e2fb8f5d5fbbe2e30ecadd220723"
    "c8c0aea8078cdfcb3868263ff8f0940054da48781893a7e49ad5aff4af300cd804a6b6279ab3ff3afb64491c85194aab"
    "760d58a606654f9f4400e8b38591356fbf6425aca26dc85244259ff2b19c41b9f96f3ca9ec1dde434da7d2d392b905dd"
    "f3d1f9af93d1af5950bd493f5aa731b4056df31bd267b6b90a079831aaf579be0a39013137aac6d404f518cfd4684064"
    "7e78bfe706ca4cf5e9c5453e9f7cfd2b8b4c8d169a44e55c88d4a9a7f9474241e221af44860018ab0856972e194cd934";
constexpr const char* kClientInitialV2 =
    "d76b3343cf088394c8f03e5157080000449ea0c95e82ffe67b6abcdb4298b485dd04de806071bf03dceebfa162e75d6c"
    "96058bdbfb127cdfcbf903388e99ad049f9a3dd4425ae4d0992cfff18ecf0fdb5a842d09747052f17ac2053d21f57c5d"
    "250f2c4f0e0202b70785b7946e992e58a59ac52dea6774d4f03b55545243cf1a12834e3f249a78d395e0d18f4d766004"
    "f1a2674802a747eaa901c3f10cda5500cb9122faa9f1df66c392079a1b40f0de1c6054196a11cbea40afb6ef5253cd68"
    "18f6625efce3b6def6ba7e4b37a40f7732e093daa7d52190935b8da58976ff3312ae50b187c1433c0f028edcc4c2838b"
    "6a9bfc226ca4b4530e7a4ccee1bfa2a3d396ae5a3fb512384b2fdd851f784a65e03f2c4fbe11a53c7777c023462239dd"
    "6f7521a3f6c7d5dd3ec9b3f233773d4b46d23cc375eb198c63301c21801f6520bcfb7966fc49b393f0061d974a2706df"
    "8c4a9449f11d7f3d2dcbb90c6b877045636e7c0c0fe4eb0f697545460c806910d2c355f1d253bc9d2452aaa549e27a1f"
    "ac7cf4ed77f322e8fa894b6a83810a34b361901751a6f5eb65a0326e07de7c1216ccce2d0193f958bb3850a833f7ae43"
    "2b65bc5a53975c155aa4bcb4f7b2c4e54df16efaf6ddea94e2c50b4cd1dfe06017e0e9d02900cffe1935e0491d77ffb4"
    "fdf85290fdd893d577b1131a610ef6a5c32b2ee0293617a37cbb08b847741c3b8017c25ca9052ca1079d8b78aebd4787"
    "6d330a30f6a8c6d61dd1ab5589329de714d19d61370f8149748c72f132f0fc99f34d766c6938597040d8f9e2bb522ff9"
    "9c63a344d6a2ae8aa8e51b7b90a4a806105fcbca31506c446151adfeceb51b91abfe43960977c87471cf9ad4074d30e1"
    "0d6a7f03c63bd5d4317f68ff325ba3bd80bf4dc8b52a0ba031758022eb025cdd770b44d6d6cf0670f4e990b22347a7db"
    "848265e3e5eb72dfe8299ad7481a408322cac55786e52f633b2fb6b614eaed18d703dd84045a274ae8bfa73379661388"
    "d6991fe39b0d93debb41700b41f90a15c4d526250235ddcd6776fc77bc97e7a417ebcb31600d01e57f32162a8560cacc"
    "7e27a096d37a1a86952ec71bd89a3e9a30a2a26162984d7740f81193e8238e61f6b5b984d4d3dfa033c1bb7e4f0037fe"
    "bf406d91c0dccf32acf423cfa1e7071010d3f270121b493ce85054ef58bada42310138fe081adb04e2bd901f2f13458b"
    "3d6758158197107c14ebb193230cd1157380aa79cae1374a7c1e5bbcb80ee23e06ebfde206bfb0fcbc0edc4ebec30966"
    "1bdd908d532eb0c6adc38b7ca7331dce8dfce39ab71e7c32d318d136b6100671a1ae6a6600e3899f31f0eed19e3417d1"
    "34b90c9058f8632c798d4490da4987307cba922d61c39805d072b589bd52fdf1e86215c2d54e6670e07383a27bbffb5a"
    "ddf47d66aa85a0c6f9f32e59d85a44dd5d3b22dc2be80919b490437ae4f36a0ae55edf1d0b5cb4e9a3ecabee93dfc6e3"
    "8d209d0fa6536d27a5d6fbb17641cde27525d61093f1b28072d111b2b4ae5f89d5974ee12e5cf7d5da4d6a31123041f3"
    "3e61407e76cffcdcfd7e19ba58cf4b536f4c4938ae79324dc402894b44faf8afbab35282ab659d13c93f70412e85cb19"
    "9a37ddec600545473cfb5a05e08d0b209973b2172b4d21fb69745a262ccde96ba18b2faa745b6fe189cf772a9f84cbfc";
constexpr const char* kServerInitialV1 =
    "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a5816b6394100f37a1c69797554780bb3"
    "8cc5a99f5ede4cf73c3ec2493a1839b3dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3bded74b562bfb19fb84"
    "022f8ef4cdd93795d77d06edbb7aaf2f58891850abbdca3d20398c276456cbc42158407dd074ee";
constexpr const char* kServerInitialV2 =
    "dc6b3343cf0008f067a5502a4262b5004075d92faaf16f05d8a4398c47089698baeea26b91eb761d9b89237bbf872630"
    "17915358230035f7fd3945d88965cf17f9af6e16886c61bfc703106fbaf3cb4cfa52382dd16a393e42757507698075b2"
    "c984c707f0a0812d8cd5a6881eaf21ceda98f4bd23f6fe1a3e2c43edd9ce7ca84bed8521e2e140";

ConnectionID cid(const char* hex) { return protocol::ParseConnectionID(FromHex(hex)); }

// A null error becomes an empty string, so a table can compare error texts without a separate case
// for success.
std::string text(const utils::Error& e) { return e ? e.Text() : ""; }

// Also compares GetLength with the number of bytes Append wrote, so the tests that write through
// this helper check that the two agree. A failed check is recorded, but the bytes still go back to
// the caller.
std::vector<uint8_t> writeHeader(const ExtendedHeader& h, protocol::Version v) {
  std::vector<uint8_t> out;
  utils::ByteWriter w(out);
  utils::Error err = h.Append(w, v);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(h.GetLength(v), static_cast<protocol::ByteCount>(out.size()));
  return out;
}

// The first pass reads the still-protected packet up to the Length field;
// with protection removed, the second pass reads the packet number.
TEST(Header, RFCClientAndServerInitials) {
  // unprotectedHeader runs through the packet number. The client rows have 1 + 4 + 1 + 8 + 1 + 1 +
  // 2 + 4 = 22 bytes and the server rows 20, so in both cases the first pass should stop after 18.
  // The Length bytes 449e hold 0x49e = 1182, and 4075 hold 0x75 = 117.
  struct {
    const char* name;
    const char* packet;
    const char* unprotectedHeader;
    protocol::Version version;
    const char* dest;
    const char* src;
    protocol::ByteCount length;
    protocol::PacketNumber pn;
    protocol::PacketNumberLen pnLen;
  } cases[] = {
      {"ClientV1", kClientInitialV1, "c300000001088394c8f03e5157080000449e00000002", Version1, "8394c8f03e515708", "",
       1182, 2, 4},
      {"ClientV2", kClientInitialV2, "d36b3343cf088394c8f03e5157080000449e00000002", Version2, "8394c8f03e515708", "",
       1182, 2, 4},
      {"ServerV1", kServerInitialV1, "c1000000010008f067a5502a4262b50040750001", Version1, "", "f067a5502a4262b5", 117,
       1, 2},
      {"ServerV2", kServerInitialV2, "d16b3343cf0008f067a5502a4262b50040750001", Version2, "", "f067a5502a4262b5", 117,
       1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // first.packet is a view into this vector, so it has to stay alive, and it is changed in place
    // for the second pass.
    std::vector<uint8_t> packet = FromHex(c.packet);
    ParsePacketResult first = ParsePacket(packet);
    ASSERT_FALSE(first.err) << first.err.Text();
    const Header& h = first.hdr;
    // The first pass keeps the byte as it arrived: 0xc0 in ClientV1, where the unprotected header
    // has 0xc3.
    EXPECT_EQ(h.typeByte, packet[0]);
    EXPECT_EQ(h.Type, protocol::PacketTypeInitial);
    EXPECT_EQ(h.Version, c.version);
    EXPECT_EQ(h.DestConnectionID, cid(c.dest));
    EXPECT_EQ(h.SrcConnectionID, cid(c.src));
    EXPECT_TRUE(h.Token.empty());
    EXPECT_EQ(h.Length, c.length);
    const std::vector<uint8_t> unprotected = FromHex(c.unprotectedHeader);
    // The first pass leaves the packet number out: 22 - 4 = 18 for the client, 20 - 2 = 18 for the
    // server.
    EXPECT_EQ(h.ParsedLen(), static_cast<protocol::ByteCount>(unprotected.size()) - c.pnLen);
    // Header and Length together cover the whole input, 18 + 1182 = 1200 bytes for the client,
    // which leaves nothing in rest.
    EXPECT_EQ(first.packet.size(), packet.size());
    EXPECT_TRUE(first.rest.empty());
    // ClientV2 starts with 0xd7, type code 1. That would be 0-RTT in version 1, so the row fails
    // if the version is ignored.
    EXPECT_TRUE(Is0RTTPacket(packet) == false);

    // Header protection removed: the RFC's unprotected header in front.
    std::copy(unprotected.begin(), unprotected.end(), packet.begin());
    // Called on the header from the first pass, whose parsedLen still points at the packet number;
    // the overwritten bytes have the same layout, so that offset holds.
    ExtendedHeaderResult second = h.ParseExtended(packet);
    ASSERT_FALSE(second.err) << second.err.Text();
    EXPECT_EQ(second.hdr.typeByte, unprotected[0]);
    EXPECT_EQ(second.hdr.PacketNumberLen, c.pnLen);
    EXPECT_EQ(second.hdr.PacketNumber, c.pn);
    EXPECT_EQ(second.hdr.KeyPhase, protocol::KeyPhaseUndefined);
    // After the second pass the packet number is counted as well, so the length is that of the
    // whole unprotected header.
    EXPECT_EQ(second.hdr.ParsedLen(), static_cast<protocol::ByteCount>(unprotected.size()));

    // Writing the same header gives the RFC's bytes.
    EXPECT_EQ(ToHex(writeHeader(second.hdr, c.version)), ToHex(unprotected));
  }
}

// The type code of a Retry differs by version: 0xff has code 3, Retry in version 1, and 0xcf has
// code 0, Retry in version 2. Either packet has 1 + 4 + 1 + 1 + 8 = 15 bytes up to the source ID,
// then a 5-byte token and the 16-byte tag, 36 bytes in all.
TEST(Header, RFCRetryPackets) {
  struct {
    const char* name;
    const char* packet;
    protocol::Version version;
  } cases[] = {
      {"V1", "ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba", Version1},
      {"V2", "cf6b3343cf0008f067a5502a4262b5746f6b656ec8646ce8bfe33952d955543665dcc7b6", Version2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> packet = FromHex(c.packet);
    ParsePacketResult r = ParsePacket(packet);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.hdr.Type, protocol::PacketTypeRetry);
    EXPECT_EQ(r.hdr.Version, c.version);
    EXPECT_EQ(r.hdr.DestConnectionID.Len(), 0u);
    EXPECT_EQ(r.hdr.SrcConnectionID, cid("f067a5502a4262b5"));
    EXPECT_EQ(ToHex(r.hdr.Token), "746f6b656e");  // "token"
    // A Retry has no Length to split by, so its parsed length is the whole packet with the tag.
    EXPECT_EQ(r.hdr.ParsedLen(), static_cast<protocol::ByteCount>(packet.size()));
    EXPECT_EQ(r.packet.size(), packet.size());
    EXPECT_TRUE(r.rest.empty());

    // Written back: the header up to the token, the unused bits zero.
    ExtendedHeader h;
    // Copies the first-pass fields and leaves PacketNumberLen at 0. Append accepts that for a
    // Retry, while another type would get an error.
    static_cast<Header&>(h) = r.hdr;
    std::vector<uint8_t> out;
    utils::ByteWriter w(out);
    ASSERT_FALSE(h.Append(w, c.version));
    // Append stops after the token, so the tag has to come off before the comparison.
    std::vector<uint8_t> want(packet.begin(), packet.end() - 16);
    // The low four bits carry nothing in a Retry and Append writes them as zero, so 0xff is
    // expected back as 0xf0.
    want[0] &= 0xf0;
    EXPECT_EQ(ToHex(out), ToHex(want));
  }
}

// One header is changed step by step, and fields set earlier stay in force. Its Version field is
// left unset, which shows that the bytes follow the version passed to Append.
TEST(Header, WrittenBytes) {
  ExtendedHeader h;
  h.Type = protocol::PacketTypeHandshake;
  h.DestConnectionID = cid("0102");
  h.SrcConnectionID = cid("03");
  // 100 is 0x64, written as 40 64 with the 2-byte varint prefix.
  h.Length = 100;
  h.PacketNumber = 0x1234567;
  h.PacketNumberLen = 3;
  // Handshake type 2 in v1, 3 in v2; the Length always in 2 bytes; the low
  // 3 bytes of the packet number.
  EXPECT_EQ(ToHex(writeHeader(h, Version1)),
            "e200000001020102010340"
            "64234567");
  EXPECT_EQ(ToHex(writeHeader(h, Version2)),
            "f26b3343cf020102010340"
            "64234567");
  // 0-RTT has code 1 in version 1 and 2 in version 2. With a 3-byte number the first bytes are
  // 0xc0 | 0x10 | 0x02 = 0xd2 and 0xc0 | 0x20 | 0x02 = 0xe2.
  h.Type = protocol::PacketType0RTT;
  h.Length = 5;
  EXPECT_EQ(ToHex(writeHeader(h, Version1)),
            "d200000001020102010340"
            "05234567");
  EXPECT_EQ(ToHex(writeHeader(h, Version2)),
            "e26b3343cf020102010340"
            "05234567");
  // Other versions take the v1 codes.
  EXPECT_EQ(writeHeader(h, protocol::versionDraft29)[0], 0xd2);

  // An Initial puts the token and its length, 02 aa bb, between the source ID and Length. Length
  // is still 5, hence 40 05, and a 1-byte number keeps just 0x67 of 0x1234567.
  h.Type = protocol::PacketTypeInitial;
  h.Token = FromHex("aabb");
  h.PacketNumberLen = 1;
  EXPECT_EQ(ToHex(writeHeader(h, Version2)),
            "d06b3343cf0201020103"
            "02aabb"
            "4005"
            "67");

  // 8-byte IDs, no token, a 4-byte packet number: 30 bytes.
  ExtendedHeader g;
  g.Type = protocol::PacketTypeInitial;
  g.DestConnectionID = cid("0102030405060708");
  g.SrcConnectionID = cid("0807060504030201");
  g.PacketNumberLen = 4;
  // The fixed fields, IDs and number give 1 + 4 + 1 + 8 + 1 + 8 + 2 + 4 = 29, and the empty token
  // adds one length byte.
  EXPECT_EQ(g.GetLength(Version1), 30);
  EXPECT_EQ(writeHeader(g, Version1).size(), 30u);

  // 5 is just above the range of 1 to 4. The empty output afterwards shows that the length is
  // tested before the first byte is written.
  g.PacketNumberLen = 5;
  std::vector<uint8_t> out;
  utils::ByteWriter w(out);
  EXPECT_EQ(text(g.Append(w, Version1)), "invalid packet number length: 5");
  EXPECT_TRUE(out.empty());
}

// Round trips of every long-header type in both versions: the type bits of
// one version read back as the same type.
TEST(Header, LongHeaderRoundTrips) {
  for (protocol::Version v : {Version1, Version2}) {
    // Retry is left out because it has no Length or packet number and takes up the whole datagram;
    // RFCRetryPackets covers it.
    for (protocol::PacketType t :
         {protocol::PacketTypeInitial, protocol::PacketType0RTT, protocol::PacketTypeHandshake}) {
      for (protocol::PacketNumberLen pnLen = 1; pnLen <= 4; ++pnLen) {
        SCOPED_TRACE(::testing::Message()
                     << protocol::ToString(v) << " " << protocol::ToString(t) << " " << int(pnLen));
        ExtendedHeader h;
        h.Type = t;
        h.Version = v;
        // 20 bytes, the longest ID the parser accepts, next to an empty one.
        h.DestConnectionID = cid("00112233445566778899aabbccddeeff00112233");
        h.SrcConnectionID = cid("");
        // 70 bytes is past 63, the most a 1-byte varint holds, so the token length takes 2 bytes
        // and GetLength has to count them.
        if (t == protocol::PacketTypeInitial) h.Token = std::vector<uint8_t>(70, 0x5a);
        h.PacketNumberLen = pnLen;
        // The parser returns the number as truncated on the wire, so the value is cut to pnLen
        // bytes beforehand: with 2 bytes 0x0a0b0c0d becomes 0x0c0d. The 64-bit one keeps the shift
        // by 32 defined for pnLen 4.
        h.PacketNumber = 0x0a0b0c0d & ((int64_t{1} << (8 * pnLen)) - 1);
        // Length counts the packet number and the 3 payload bytes added below.
        h.Length = pnLen + 3;
        std::vector<uint8_t> b = writeHeader(h, v);
        b.insert(b.end(), {0xee, 0xee, 0xee});
        b.push_back(0x42);  // a second coalesced packet
        ParsePacketResult r = ParsePacket(b);
        ASSERT_FALSE(r.err) << r.err.Text();
        EXPECT_EQ(r.hdr.Type, t);
        EXPECT_EQ(r.hdr.Version, v);
        EXPECT_EQ(r.hdr.DestConnectionID, h.DestConnectionID);
        EXPECT_EQ(r.hdr.Token, h.Token);
        EXPECT_EQ(r.hdr.Length, h.Length);
        // The packet must end at its Length, leaving the extra byte for rest.
        EXPECT_EQ(r.packet.size(), b.size() - 1);
        ASSERT_EQ(r.rest.size(), 1u);
        EXPECT_EQ(r.rest[0], 0x42);
        // No header protection was applied to these bytes, so the second pass can follow the first
        // directly.
        ExtendedHeaderResult e = r.hdr.ParseExtended(r.packet);
        ASSERT_FALSE(e.err);
        EXPECT_EQ(e.hdr.PacketNumber, h.PacketNumber);
        EXPECT_EQ(e.hdr.PacketNumberLen, pnLen);
        EXPECT_EQ(e.hdr.ParsedLen(), h.GetLength(v));
        // Runs for both versions, so a code that means 0-RTT in one and another type in the other
        // must be told apart.
        EXPECT_EQ(Is0RTTPacket(b), t == protocol::PacketType0RTT);
      }
    }
  }
}

// In CutTokenLength the byte 40 announces a 2-byte varint with one byte present, and in CutLength
// 80 announces 4 bytes with three present, hence "unexpected EOF". RetryWithoutToken has exactly
// the 16 tag bytes left, which leaves no token. HugeLength holds 0x3fffffff = 1073741823 in its
// 4-byte varint.
TEST(Header, ParsePacketErrors) {
  struct {
    const char* name;
    std::string hex;
    std::string err;
  } cases[] = {
      {"Empty", "", "not a long header packet"},
      {"ShortHeader", "40 0102", "not a long header packet"},
      {"FixedBitClear", "80 00000001 00 00 00 00", "not a QUIC packet"},
      // Checked before the version is known to be unsupported.
      {"DestIDOf21Bytes", "c0 ff00001d 15 000102030405060708090a0b0c0d0e0f1011121314 00",
       "invalid Connection ID length"},
      {"SrcIDOf21Bytes", "c0 00000001 00 15", "invalid Connection ID length"},
      {"TokenBeyondInput", "c0 00000001 00 00 05 aabb", "EOF"},
      {"CutTokenLength", "c0 00000001 00 00 40", "unexpected EOF"},
      {"CutLength", "c0 00000001 00 00 00 80 0001", "unexpected EOF"},
      {"RetryWithoutToken", "f0 00000001 00 00 00112233445566778899aabbccddeeff", "EOF"},
      {"LengthBeyondInput", "e0 00000001 00 00 4005 01 0203",
       "packet length (3 bytes) is smaller than the expected length (5 bytes)"},
      {"HugeLength", "e0 00000001 00 00 bfffffff 01",
       "packet length (1 bytes) is smaller than the expected length (1073741823 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = FromHex(c.hex);
    ParsePacketResult r = ParsePacket(b);
    EXPECT_EQ(text(r.err), c.err);
    // Several rows fail after a nonzero version has been read, so a zero version here shows that
    // ParsePacket cleared the partly filled header.
    EXPECT_EQ(r.hdr.Version, protocol::Version{}) << "no header comes with this error";
  }
}

TEST(Header, VersionsWithoutTypes) {
  // Version negotiation: the IDs, no type, even with the fixed bit clear.
  ParsePacketResult vn = ParsePacket(FromHex("80 00000000 01 aa 02 bbcc 00000001"));
  // The datagram was a temporary that is gone by now, so the packet and rest views of the result
  // must not be read; the checks keep to err and hdr.
  ASSERT_FALSE(vn.err) << vn.err.Text();
  EXPECT_EQ(vn.hdr.Type, protocol::PacketType{});
  EXPECT_EQ(vn.hdr.DestConnectionID, cid("aa"));
  EXPECT_EQ(vn.hdr.SrcConnectionID, cid("bbcc"));
  // 1 + 4 bytes, then 1 + 1 for the first ID and 1 + 2 for the second. The version list behind
  // them isn't counted.
  EXPECT_EQ(vn.hdr.ParsedLen(), 10);

  // An unsupported version comes with its version and IDs.
  ParsePacketResult draft = ParsePacket(FromHex("c0 ff00001d 04 01020304 02 0506 00 00"));
  EXPECT_EQ(draft.err, ErrUnsupportedVersion());
  // Read before the version was refused, as were both IDs, so a caller has what it needs for an
  // answer.
  EXPECT_EQ(draft.hdr.Version, protocol::versionDraft29);
  EXPECT_EQ(draft.hdr.DestConnectionID, cid("01020304"));
  EXPECT_EQ(draft.hdr.SrcConnectionID, cid("0506"));
}

TEST(Header, RetryTokenRunsToTheTag) {
  // 17 bytes after the source ID: a 1-byte token and the tag.
  std::vector<uint8_t> b = FromHex("f0 00000001 00 01 aa 7e 00112233445566778899aabbccddeeff");
  ParsePacketResult r = ParsePacket(b);
  ASSERT_FALSE(r.err) << r.err.Text();
  // One byte above the tag is the shortest token that passes; with 16 bytes left, ParsePacket
  // reports EOF, as in RetryWithoutToken above.
  EXPECT_EQ(ToHex(r.hdr.Token), "7e");
  EXPECT_EQ(r.hdr.ParsedLen(), static_cast<protocol::ByteCount>(b.size()));
  // Length stays 0 because parsedLen already covers the whole datagram of 25 bytes.
  EXPECT_EQ(r.hdr.Length, 0);
  EXPECT_TRUE(r.rest.empty());
}

TEST(Header, SecondPass) {
  // Handshake, IDs 1 byte each, Length 3, then a 2-byte packet number.
  std::vector<uint8_t> b = FromHex("e1 00000001 01 aa 01 bb 03 1234 ff");
  // The first pass stops after 1 + 4 + 2 + 2 + 1 = 10 bytes. The 1-byte Length shows that parsing
  // accepts the short form, although Append writes 2 bytes.
  ParsePacketResult r = ParsePacket(b);
  ASSERT_FALSE(r.err);
  // Reserved bits 0x0c set once protection is off: the whole header still
  // comes back.
  b[0] = 0xed;
  // 0xed has both reserved bits set and 01 in the low two bits, so a 2-byte number is read before
  // the error is reported.
  ExtendedHeaderResult bad = r.hdr.ParseExtended(b);
  EXPECT_EQ(bad.err, ErrInvalidReservedBits());
  EXPECT_EQ(bad.hdr.PacketNumber, 0x1234);
  EXPECT_EQ(bad.hdr.PacketNumberLen, 2);
  EXPECT_EQ(bad.hdr.DestConnectionID, cid("aa"));
  // 10 bytes from the first pass and 2 of packet number.
  EXPECT_EQ(bad.hdr.ParsedLen(), 12);
  // The packet number length comes from the unprotected first byte.
  b[0] = 0xe2;
  // 0xe2 asks for a 3-byte number, which needs 10 + 3 = 13 bytes, the whole of b. So each shorter
  // prefix has to fail, whether it ends inside the header or inside the number.
  for (size_t n = 0; n < b.size(); ++n) {
    std::vector<uint8_t> cut(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(text(r.hdr.ParseExtended(cut).err), "EOF") << n;
  }
  // The same first-pass header serves again, since ParseExtended doesn't change it. With 3 bytes
  // the number now takes in ff, which was payload under the 2-byte reading.
  ExtendedHeaderResult full = r.hdr.ParseExtended(b);
  ASSERT_FALSE(full.err);
  EXPECT_EQ(full.hdr.PacketNumber, 0x1234ff);
}

// The first pass cut at every byte: each field reports its own error text.
TEST(Header, FirstPassTruncation) {
  auto parse = [](std::span<const uint8_t> b) { return text(ParsePacket(b).err); };
  // Length is 3 in this packet, so the text differs just in the payload bytes still present.
  auto tooShort = [](int have) {
    return utils::Sprintf("packet length (%d bytes) is smaller than the expected length (3 bytes)", have);
  };
  // The error beside a piece is the one for input that ends before that piece is complete. An
  // empty input has no first byte to show a long header, a Length cut before its first byte is
  // "EOF", and one cut between its two bytes is "unexpected EOF".
  testutil::CheckEveryPrefix(
      {
          {"c3", "not a long header packet"},
          {"00000001", "EOF"},
          {"04 01020304", "EOF"},
          {"02 0506", "EOF"},
          {"05", "EOF"},  // token length
          {"746f6b656e", "EOF"},
          {"40", "EOF"},
          {"03", "unexpected EOF"},  // inside the 2-byte Length
          {"aa", tooShort(0)},
          {"bb", tooShort(1)},
          {"cc", tooShort(2)},
      },
      parse);
}

// The first byte is 0x40, plus the packet number length minus one, plus 0x04 for KeyPhaseOne: a
// 4-byte number in phase one gives 0x40 | 0x03 | 0x04 = 0x47.
TEST(Header, ShortHeaders) {
  const ConnectionID id = cid("0102030405060708");
  struct {
    protocol::PacketNumber pn;
    protocol::PacketNumberLen pnLen;
    protocol::KeyPhaseBit kp;
    std::string hex;
  } cases[] = {
      {0x42, 1, protocol::KeyPhaseZero, "40 0102030405060708 42"},
      {0x1234, 2, protocol::KeyPhaseOne, "45 0102030405060708 1234"},
      {0xabcdef, 3, protocol::KeyPhaseZero, "42 0102030405060708 abcdef"},
      {0x12345678, 4, protocol::KeyPhaseOne, "47 0102030405060708 12345678"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    utils::ByteWriter w(out);
    ASSERT_FALSE(AppendShortHeader(w, id, c.pn, c.pnLen, c.kp));
    EXPECT_EQ(ToHex(out), ToHex(FromHex(c.hex)));
    EXPECT_EQ(ShortHeaderLen(id, c.pnLen), static_cast<protocol::ByteCount>(out.size()));
    // With a byte behind the header, hdrLen has to stop at the payload and not merely at the end
    // of the input.
    out.push_back(0x01);  // payload
    ShortHeaderResult r = ParseShortHeader(out, id.Len());
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.hdrLen, out.size() - 1);
    EXPECT_EQ(r.pn, c.pn);
    EXPECT_EQ(r.pnLen, c.pnLen);
    EXPECT_EQ(r.kp, c.kp);
    // The header ends at out.size() - 1, so these prefixes all lack at least one of its bytes,
    // from an empty input to one cut inside the packet number.
    for (size_t n = 0; n < out.size() - 1; ++n) {
      EXPECT_EQ(text(ParseShortHeader(std::span<const uint8_t>(out).first(n), id.Len()).err), "EOF") << n;
    }
  }
  // The RFC 9001 appendix A.5 header: empty ID, 3-byte packet number.
  ShortHeaderResult rfc = ParseShortHeader(FromHex("4200bff4 01"), 0);
  ASSERT_FALSE(rfc.err);
  // 654360564 is 0x2700bff4, and the wire holds its low three bytes 00 bf f4. Decoding against the
  // number just before it restores the upper byte.
  EXPECT_EQ(protocol::DecodePacketNumber(rfc.pnLen, 654360563, rfc.pn), 654360564);

  ShortHeaderResult reserved = ParseShortHeader(FromHex("5d 0102030405060708 1234"), 8);
  // 0x5d is 0x40 | 0x18 | 0x04 | 0x01: both reserved bits, key phase one and a 2-byte number. The
  // values are filled in spite of the error.
  EXPECT_EQ(reserved.err, ErrInvalidReservedBits());
  EXPECT_EQ(reserved.pn, 0x1234);
  EXPECT_EQ(reserved.pnLen, 2);
  EXPECT_EQ(reserved.kp, protocol::KeyPhaseOne);
  // 1 first byte, 8 of connection ID and 2 of packet number.
  EXPECT_EQ(reserved.hdrLen, 11u);

  // The long-header bit is tested before the fixed bit, so 0xc0 is refused as a long header; 0x00
  // has neither bit and fails the second test.
  EXPECT_EQ(text(ParseShortHeader(FromHex("c0 0102"), 0).err), "not a short header packet");
  EXPECT_EQ(text(ParseShortHeader(FromHex("00 0102"), 0).err), "not a QUIC packet");
  std::vector<uint8_t> out;
  utils::ByteWriter w(out);
  // 0 is just below the range, the counterpart of the 5 in WrittenBytes.
  EXPECT_EQ(text(AppendShortHeader(w, id, 1, 0, protocol::KeyPhaseZero)), "invalid packet number length: 0");
  EXPECT_TRUE(out.empty());
}

// RFC 9000 appendix A.2 and A.3 through the header codec: the sender picks
// the length from its largest acknowledged number and writes the truncated
// number; the receiver decodes it against its largest received number.
TEST(Header, RFC9000PacketNumberExamples) {
  struct {
    protocol::PacketNumber pn, largestAcked;
    protocol::PacketNumberLen wantLen;
    std::string wire;
  } sends[] = {
      {0xac5c02, 0xabe8b3, 2, "5c02"},
      {0xace8fe, 0xabe8b3, 3, "ace8fe"},
  };
  for (const auto& s : sends) {
    // The length must cover more than twice the distance to the largest acknowledged number.
    // 0xac5c02 - 0xabe8b3 = 29519, doubled 59038, fits 2 bytes; 0xace8fe - 0xabe8b3 = 65611
    // doesn't and takes 3.
    const protocol::PacketNumberLen l = protocol::PacketNumberLengthForHeader(s.pn, s.largestAcked);
    EXPECT_EQ(l, s.wantLen);
    std::vector<uint8_t> out;
    utils::ByteWriter w(out);
    ASSERT_FALSE(AppendShortHeader(w, ConnectionID(), s.pn, l, protocol::KeyPhaseZero));
    // The connection ID is empty, so the packet number starts right after the first byte.
    EXPECT_EQ(ToHex(std::span<const uint8_t>(out).subspan(1)), s.wire);
    ShortHeaderResult r = ParseShortHeader(out, 0);
    ASSERT_FALSE(r.err);
    // largestAcked also stands in for the receiver's largest number, the furthest back the
    // receiver can be once that packet has been acknowledged.
    EXPECT_EQ(protocol::DecodePacketNumber(r.pnLen, s.largestAcked, r.pn), s.pn);
  }
  // A.3: largest 0xa82f30ea, 16-bit field 0x9b32.
  ShortHeaderResult r = ParseShortHeader(FromHex("41 9b32"), 0);
  ASSERT_FALSE(r.err);
  // The next expected number is 0xa82f30eb. 0xa82f9b32 lies 0x6a47 above it, less than half of the
  // 16-bit window, so the upper bytes stay as they are.
  EXPECT_EQ(protocol::DecodePacketNumber(r.pnLen, 0xa82f30ea, r.pn), 0xa82f9b32);
}

TEST(Header, RoutingFunctions) {
  struct {
    const char* name;
    std::string hex;
    // Used by the short-header rows; a long header carries its own length.
    size_t shortLen;
    std::string err;
    std::string id;
  } cases[] = {
      {"Empty", "", 4, "EOF", ""},
      {"Short", "40 01020304 99", 4, "", "01020304"},
      {"ShortTooFew", "40 010203", 4, "EOF", ""},
      {"ShortEmptyID", "40", 0, "", ""},
      {"LongTooFewForLength", "c0 00000001", 4, "EOF", ""},
      {"Long", "c0 00000001 02 aabb 00", 4, "", "aabb"},
      {"LongIDCut", "c0 00000001 03 aabb", 4, "EOF", ""},
      {"LongIDTooLong", "c0 00000001 15", 4, "invalid Connection ID length", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ShortEmptyID shows that a single byte is enough when the length is 0. LongIDTooLong has no
    // ID bytes at all and still reports the length, 0x15 = 21, because that is tested before the
    // size.
    auto r = ParseConnectionID(FromHex(c.hex), c.shortLen);
    EXPECT_EQ(r ? "" : r.error().Text(), c.err);
    if (r) {
      // An empty ID prints as "(empty)", so the table's empty string has to be translated.
      EXPECT_EQ(r->String(), c.id.empty() ? "(empty)" : c.id);
    }
  }

  EXPECT_EQ(text(ParseVersion(FromHex("c0 000000")).error()), "EOF");
  EXPECT_EQ(*ParseVersion(FromHex("c0 6b3343cf")), Version2);
  // Five bytes are enough, and the clear fixed bit doesn't matter. The next two lines show that a
  // cut version and a short header give false, not an error.
  EXPECT_TRUE(IsVersionNegotiationPacket(FromHex("80 00000000")));
  EXPECT_FALSE(IsVersionNegotiationPacket(FromHex("80 000000")));
  EXPECT_FALSE(IsVersionNegotiationPacket(FromHex("40 00000000")));
  // Code 1 in version 1 and code 2 in version 2 are 0-RTT. The lines below use code 1 where it
  // must not count: in version 2, where it means Initial, in a draft version, and with the version
  // cut short.
  EXPECT_TRUE(Is0RTTPacket(FromHex("d0 00000001")));
  EXPECT_TRUE(Is0RTTPacket(FromHex("e0 6b3343cf")));
  EXPECT_FALSE(Is0RTTPacket(FromHex("d0 6b3343cf")));
  EXPECT_FALSE(Is0RTTPacket(FromHex("d0 ff00001d")));
  EXPECT_FALSE(Is0RTTPacket(FromHex("d0 000000")));
  // 0x80 and 0x7f are the values on either side of the top bit, so this pins down the mask.
  EXPECT_TRUE(IsLongHeaderPacket(0x80));
  EXPECT_FALSE(IsLongHeaderPacket(0x7f));
  EXPECT_TRUE(IsPotentialQUICPacket(0x40));
  EXPECT_FALSE(IsPotentialQUICPacket(0x80));
}

// The length byte 0x19 is 25, above the 20 bytes that ParseConnectionID accepts, and the version
// is 0, which this function doesn't look at.
TEST(Header, ArbitraryLengthConnectionIDs) {
  std::string dest(50, 'a');  // 25 bytes
  auto r = ParseArbitraryLenConnectionIDs(FromHex("80 00000000 19" + dest + "00 0102"));
  ASSERT_TRUE(r);
  // 5 bytes before the first length, two length bytes and 25 ID bytes. The two bytes that follow
  // aren't part of the count.
  EXPECT_EQ(r->bytesParsed, 7u + 25u);
  EXPECT_EQ(r->dest.Len(), 25u);
  EXPECT_EQ(r->src.Len(), 0u);
  // The input ends, in turn, inside the version, before the first length, inside the first ID,
  // before the second length and inside the second ID.
  for (std::string cut : {"80 000000", "80 00000000", "80 00000000 02 aa", "80 00000000 01 aa", "80 00000000 00 01"}) {
    auto e = ParseArbitraryLenConnectionIDs(FromHex(cut));
    ASSERT_FALSE(e) << cut;
    EXPECT_EQ(e.error().Text(), "EOF");
  }
}

TEST(Header, LogLines) {
  ExtendedHeader h;
  h.Type = protocol::PacketTypeInitial;
  h.Version = Version1;
  h.DestConnectionID = cid("0102");
  h.PacketNumber = 7;
  h.PacketNumberLen = 2;
  h.Length = 1182;
  EXPECT_EQ(h.LogLine(),
            "\tLong Header{Type: Initial, DestConnectionID: 0102, SrcConnectionID: (empty), Token: (empty), "
            "PacketNumber: 7, PacketNumberLen: 2, Length: 1182, Version: v1}");
  // An address-validation token is a secret: length and fingerprint only.
  h.Token = FromHex("deadbeefcafe");
  EXPECT_EQ(h.LogLine(), "\tLong Header{Type: Initial, DestConnectionID: 0102, SrcConnectionID: (empty), Token: " +
                             utils::SecretFingerprint(h.Token) +
                             ", PacketNumber: 7, PacketNumberLen: 2, Length: 1182, Version: v1}");
  // Guards against the token's bytes showing up in the log line in plain hex, whatever the
  // fingerprint looks like.
  EXPECT_EQ(h.LogLine().find("deadbeef"), std::string::npos);
  // A Retry line keeps the token but has no packet number or Length, although those fields are
  // still set in h.
  h.Type = protocol::PacketTypeRetry;
  h.Version = Version2;
  EXPECT_EQ(h.LogLine(), "\tLong Header{Type: Retry, DestConnectionID: 0102, SrcConnectionID: (empty), Token: " +
                             utils::SecretFingerprint(h.Token) + ", Version: v2}");
  // The token is still set here, yet the line must not show it, because a Handshake packet has no
  // token field.
  h.Type = protocol::PacketTypeHandshake;
  EXPECT_EQ(h.LogLine(),
            "\tLong Header{Type: Handshake, DestConnectionID: 0102, SrcConnectionID: (empty), PacketNumber: 7, "
            "PacketNumberLen: 2, Length: 1182, Version: v2}");

  // The logger takes a plain function and a context pointer, so the collected lines are reached
  // through ctx. Each line is copied into a string and doesn't depend on the view after the call.
  struct capture {
    std::vector<std::string> lines;
    static void sink(void* ctx, std::string_view line) { static_cast<capture*>(ctx)->lines.emplace_back(line); }
  } got;
  // Debug level is needed, because both log functions return early without it. got is declared
  // before the logger and so outlives it.
  auto logger = utils::NewLogger(utils::LogLevelDebug, "", &capture::sink, &got);
  LogShortHeader(*logger, cid("0a0b"), 1337, 2, protocol::KeyPhaseOne);
  h.Log(*logger);
  ASSERT_EQ(got.lines.size(), 2u);
  // Looks for the text inside the line, so whatever the logger may put around it doesn't matter.
  EXPECT_NE(got.lines[0].find("\tShort Header{DestConnectionID: 0a0b, PacketNumber: 1337, PacketNumberLen: 2, "
                              "KeyPhase: 1}"),
            std::string::npos)
      << got.lines[0];
  EXPECT_NE(got.lines[1].find(h.LogLine()), std::string::npos);
}

}  // namespace
}  // namespace quic::wire
