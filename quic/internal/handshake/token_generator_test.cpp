/*
 * Checks that tokens survive sealing and opening, that damaged or foreign ones are refused, and
 * that the record inside them has one exact byte form. The first group goes through
 * TokenGenerator: it makes a token, decodes it and compares fields, time and address. The second
 * group calls marshalToken and unmarshalToken directly, without sealing, so that malformed records
 * reach the decoder instead of failing authentication first.
 */
#include "quic/internal/handshake/token_generator.h"

#include <gtest/gtest.h>

#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/check.h"
#include "testing/hex.h"

namespace quic::handshake {
namespace {

using namespace std::chrono_literals;
using testing::FromHex;

TokenProtectorKey testKey(uint8_t fill) {
  TokenProtectorKey k;
  k.fill(fill);
  return k;
}

// Also runs while the constants below are initialised, before any test starts, so a bad literal is
// caught by a process check and not by a gtest assertion.
utils::NetAddr udp(const char* text) {
  auto a = utils::NetAddr::ParseUDP(text);
  PLEXORA_CHECK(a.has_value(), "test address");
  return *a;
}
const utils::NetAddr kIPv4 = udp("192.0.2.1:443");
const utils::NetAddr kIPv6 = udp("[2001:db8::1]:443");

TEST(TokenGenerator, NewTokenRoundTrip) {
  TokenGenerator g = NewTokenGenerator(testKey(1));
  // The two clock readings bracket the call, so SentTime can be checked without knowing the exact
  // instant.
  const auto before = std::chrono::system_clock::now();
  auto tok = g.NewToken(kIPv4, 1337us + 999ns);
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(tok.has_value()) << tok.error();
  auto t = g.DecodeToken(*tok);
  ASSERT_TRUE(t.has_value()) << t.error();
  ASSERT_TRUE(t->has_value());
  const Token& d = **t;
  EXPECT_FALSE(d.IsRetryToken);
  EXPECT_EQ(d.RTT, 1337us);  // truncated to whole microseconds
  EXPECT_GE(d.SentTime, before);
  EXPECT_LE(d.SentTime, after);
  EXPECT_TRUE(d.ValidateRemoteAddr(kIPv4));
  EXPECT_EQ(d.OriginalDestConnectionID.Len(), 0u);
  EXPECT_EQ(d.RetrySrcConnectionID.Len(), 0u);
}

TEST(TokenGenerator, RetryTokenRoundTrip) {
  TokenGenerator g = NewTokenGenerator(testKey(2));
  // The two IDs differ in content and length, 8 bytes against 20, so swapped fields would show up
  // below. 20 bytes is the longest ID that QUIC version 1 allows.
  const auto odcid = protocol::ParseConnectionID(FromHex("8394c8f03e515708"));
  const auto rscid = protocol::ParseConnectionID(std::vector<uint8_t>(20, 0xee));
  auto tok = g.NewRetryToken(kIPv6, odcid, rscid);
  ASSERT_TRUE(tok.has_value());
  auto t = g.DecodeToken(*tok);
  ASSERT_TRUE(t.has_value() && t->has_value()) << (t ? "" : t.error().Text());
  EXPECT_TRUE((*t)->IsRetryToken);
  EXPECT_EQ((*t)->OriginalDestConnectionID, odcid);
  EXPECT_EQ((*t)->RetrySrcConnectionID, rscid);
  EXPECT_EQ((*t)->RTT, 0ns);
  EXPECT_TRUE((*t)->ValidateRemoteAddr(kIPv6));
  EXPECT_FALSE((*t)->ValidateRemoteAddr(kIPv4));
}

TEST(TokenGenerator, EveryTamperedByteFails) {
  TokenGenerator g = NewTokenGenerator(testKey(3));
  auto tok = g.NewToken(kIPv4, 10ms);
  ASSERT_TRUE(tok.has_value());
  for (size_t i = 0; i < tok->size(); ++i) {
    std::vector<uint8_t> bad = *tok;
    // A flipped bit in the first 32 bytes changes the nonce and with it the derived key; one
    // further on damages the ciphertext or the tag. Either way authentication fails.
    bad[i] ^= 0x80;
    EXPECT_FALSE(g.DecodeToken(bad).has_value()) << "byte " << i;
  }
  // Another key does not open it either.
  EXPECT_FALSE(NewTokenGenerator(testKey(4)).DecodeToken(*tok).has_value());
}

TEST(TokenGenerator, ShortAndEmptyInput) {
  TokenGenerator g = NewTokenGenerator(testKey(5));
  auto none = g.DecodeToken({});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto short31 = g.DecodeToken(std::vector<uint8_t>(31, 0));
  ASSERT_FALSE(short31.has_value());
  EXPECT_EQ(short31.error().Text(), "token too short: 31");
  // A nonce with nothing (or only part of a tag) after it.
  for (size_t n : {size_t{32}, size_t{40}, size_t{48}}) {
    // 32 bytes leave nothing after the nonce and 40 leave 8, both short of the 16-byte tag. 48
    // leave exactly a tag's length, so that input passes the size checks and is refused by the
    // decryption itself.
    EXPECT_FALSE(g.DecodeToken(std::vector<uint8_t>(n, 0)).has_value()) << n;
  }
}

TEST(TokenGenerator, TokensForTheSameInputDiffer) {
  TokenGenerator g = NewTokenGenerator(testKey(6));
  auto a = g.NewToken(kIPv4, 1ms);
  auto b = g.NewToken(kIPv4, 1ms);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(g.DecodeToken(*a).has_value());
  EXPECT_TRUE(g.DecodeToken(*b).has_value());
}

TEST(TokenGenerator, SentTimeLetsTheServerExpireTokens) {
  // A token sealed a day and a second ago, as a server with this key would
  // have made it; the admission compares SentTime with TokenValidity.
  const TokenProtectorKey key = testKey(8);
  // The extra second keeps the age strictly above TokenValidity.
  const auto made = std::chrono::system_clock::now() - protocol::TokenValidity - 1s;
  token t;
  t.RemoteAddr = encodeRemoteAddr(kIPv4);
  t.Timestamp = std::chrono::duration_cast<std::chrono::nanoseconds>(made.time_since_epoch()).count();
  t.RTT = 5000;
  // The generator's NewToken takes no time and stamps the current one, so an old token has to be
  // marshalled and sealed by hand, under the key the generator gets.
  auto sealed = tokenProtector(key).NewToken(marshalToken(t));
  ASSERT_TRUE(sealed.has_value());
  auto d = NewTokenGenerator(key).DecodeToken(*sealed);
  ASSERT_TRUE(d.has_value() && d->has_value());
  EXPECT_EQ((*d)->SentTime.time_since_epoch(), made.time_since_epoch());
  EXPECT_GT(std::chrono::system_clock::now() - (*d)->SentTime, protocol::TokenValidity);
  EXPECT_EQ((*d)->RTT, 5ms);
}

TEST(TokenGenerator, AddressForms) {
  TokenGenerator g = NewTokenGenerator(testKey(7));
  // A UDP address counts by its IP only; an address of another kind by its
  // text form.
  auto tok = g.NewToken(kIPv4, 0ns);
  auto t = g.DecodeToken(*tok);
  ASSERT_TRUE(t.has_value() && t->has_value());
  EXPECT_TRUE((*t)->ValidateRemoteAddr(udp("192.0.2.1:9999")));
  // The IPv4-mapped IPv6 form, in which a dual-stack socket reports an IPv4 peer, must reduce to
  // the same 4 bytes.
  EXPECT_TRUE((*t)->ValidateRemoteAddr(udp("[::ffff:192.0.2.1]:443")));
  EXPECT_FALSE((*t)->ValidateRemoteAddr(udp("192.0.2.2:443")));
  // The same IP without a port is not a UDP address, so it encodes under the other prefix and does
  // not match the UDP form in either direction.
  const utils::NetAddr plain = utils::NetAddr::FromIP(kIPv4.IP());
  EXPECT_FALSE((*t)->ValidateRemoteAddr(plain));

  auto other = g.NewToken(plain, 0ns);
  auto o = g.DecodeToken(*other);
  ASSERT_TRUE(o.has_value() && o->has_value());
  EXPECT_TRUE((*o)->ValidateRemoteAddr(plain));
  EXPECT_FALSE((*o)->ValidateRemoteAddr(kIPv4));
  EXPECT_FALSE((*o)->ValidateRemoteAddr(utils::NetAddr::FromIP(udp("192.0.2.3:1").IP())));
  EXPECT_EQ(encodeRemoteAddr(kIPv4), (std::vector<uint8_t>{0x00, 192, 0, 2, 1}));
  EXPECT_EQ(encodeRemoteAddr(kIPv6).size(), 17u);
  EXPECT_EQ(encodeRemoteAddr(plain), (std::vector<uint8_t>{0x01, '1', '9', '2', '.', '0', '.', '2', '.', '1'}));
}

TEST(TokenRecord, DEREncodingAndStrictDecoding) {
  token t;
  t.IsRetryToken = true;
  t.RemoteAddr = {0x00, 1, 2, 3, 4};
  t.Timestamp = 0x7f;
  t.RTT = 0x80;  // needs a leading zero byte
  t.OriginalDestConnectionID = {0xaa};
  const std::vector<uint8_t> der = marshalToken(t);
  // The SEQUENCE length 0x16 is 22, the sum of the members 3 + 7 + 3 + 4 + 3 + 2. The RTT 0x80
  // takes two bytes because a lone 80 would read as -128.
  EXPECT_EQ(testing::ToHex(der), "3016" "0101ff" "04050001020304" "02017f" "02020080" "0401aa" "0400");
  auto back = unmarshalToken(der);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, t);

  // Variations on the encoding above. The redundant zero, for example, adds one byte, so the outer
  // length rises from 0x16 to 0x17 and only the zero itself is left to object to.
  struct Case {
    const char* name;
    const char* hex;
  } bad[] = {
      {"boolean not 00 or ff", "3016" "010101" "04050001020304" "02017f" "02020080" "0401aa" "0400"},
      {"integer with a redundant leading zero", "3017" "0101ff" "04050001020304" "0202007f" "02020080" "0401aa" "0400"},
      {"long-form length below 128", "3017" "0101ff" "0481050001020304" "02017f" "02020080" "0401aa" "0400"},
      {"indefinite length", "3080" "0101ff" "04050001020304" "02017f" "02020080" "0401aa" "0400" "0000"},
      {"a member missing", "3014" "0101ff" "04050001020304" "02017f" "02020080" "0401aa"},
      {"wrong tag", "3016" "0201ff" "04050001020304" "02017f" "02020080" "0401aa" "0400"},
      {"truncated", "3016" "0101ff" "04050001020304" "02017f" "02020080" "0401aa" "04"},
      {"trailing member", "3018" "0101ff" "04050001020304" "02017f" "02020080" "0401aa" "0400" "0500"},
      {"integer of nine bytes", "301d" "0101ff" "04050001020304" "0209010000000000000000" "02020080" "0401aa" "0400"},
  };
  for (const Case& c : bad) {
    EXPECT_FALSE(unmarshalToken(FromHex(c.hex)).has_value()) << c.name;
  }
  std::vector<uint8_t> rest = der;
  // Appended outside the SEQUENCE, whose length still says 22, so the decoder reports two
  // left-over bytes and not a bad member.
  rest.push_back(0);
  rest.push_back(0);
  auto r = unmarshalToken(rest);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "rest when unpacking token: 2");
}

TEST(TokenRecord, IntegersRoundTripAtTheEdges) {
  // Several values sit where the encoded length changes: 127 fits in 7f but 128 needs 00 80, and
  // -128 fits in 80 but -129 needs ff 7f.
  for (int64_t v : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{127}, int64_t{128}, int64_t{-128}, int64_t{-129},
                    int64_t{255}, int64_t{256}, INT64_MAX, INT64_MIN, int64_t{1700000000000000000}}) {
    token t;
    t.Timestamp = v;
    // RTT gets the negated value. INT64_MIN has no positive counterpart in 64 bits, so negating it
    // would overflow.
    t.RTT = v == INT64_MIN ? 0 : -v;
    auto back = unmarshalToken(marshalToken(t));
    ASSERT_TRUE(back.has_value()) << v << ": " << back.error();
    EXPECT_EQ(back->Timestamp, t.Timestamp);
    EXPECT_EQ(back->RTT, t.RTT);
  }
  // A long address needs the long length form.
  token t;
  // 300 is 0x12c, written as 82 01 2c; lengths up to 127 take a single byte.
  t.RemoteAddr.assign(300, 0x01);
  auto back = unmarshalToken(marshalToken(t));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->RemoteAddr.size(), 300u);
}

}  // namespace
}  // namespace quic::handshake
