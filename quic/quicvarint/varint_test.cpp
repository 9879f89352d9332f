/*
 * Checks the varint codec against literal wire bytes written as hex, so that a mistake shared by
 * encoder and decoder can't cancel out. Decoding goes through Parse and through Read on a
 * ByteReader, which must agree on the value and the bytes consumed. Encoding covers the minimal
 * form, forced longer forms and a fixed-size buffer. Truncated input comes back as an error value,
 * while a value or length the encoders can't represent stops the process, so those cases are death
 * tests.
 */
#include "quic/quicvarint/varint.h"

#include <gtest/gtest.h>

#include "testing/hex.h"

namespace quic::quicvarint {
namespace {

using testing::FromHex;

struct DecodeCase {
  const char* name;
  const char* hex;
  uint64_t value;
  size_t length;
};

// RFC 9000, appendix A.1, plus the boundaries of each form.
const DecodeCase kDecodeCases[] = {
    {"rfc_8_byte", "c2197c5eff14e88c", 151288809941952652ull, 8},
    {"rfc_4_byte", "9d7f3e7d", 494878333, 4},
    {"rfc_2_byte", "7bbd", 15293, 2},
    {"rfc_1_byte", "25", 37, 1},
    {"rfc_non_minimal_2_byte", "4025", 37, 2},
    {"max_1_byte", "3f", 63, 1},
    {"max_2_byte", "7fff", 16383, 2},
    {"max_4_byte", "bfffffff", 1073741823, 4},
    {"max_8_byte", "ffffffffffffffff", Max, 8},
    {"trailing_bytes_ignored", "2599", 37, 1},
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

// The top two bits of the first byte give the size: 0x7b is 01 111011, so two bytes, and (0x3b <<
// 8) | 0xbd = 15293.
TEST_P(DecodeTest, DecodesValueAndLength) {
  const DecodeCase& c = GetParam();
  std::vector<uint8_t> b = FromHex(c.hex);
  ParseResult r = Parse(b);
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.value, c.value);
  EXPECT_EQ(r.length, c.length);

  // The reader has to stop right behind the varint: for "2599" its position is 1, with 0x99 left
  // unread.
  utils::ByteReader reader(b);
  auto v = Read(reader);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, c.value);
  EXPECT_EQ(reader.Pos(), c.length);
}

INSTANTIATE_TEST_SUITE_P(Varint, DecodeTest, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VarintParse, EmptyInputIsEOF) {
  ParseResult r = Parse({});
  EXPECT_TRUE(utils::Is(r.err, utils::ErrEOF()));
  EXPECT_EQ(r.length, 0u);
}

TEST(VarintParse, TruncatedInputIsUnexpectedEOFAndConsumesNothing) {
  // Each first byte announces more than the input holds: 0x80 calls for four bytes, and "80ffff"
  // has three.
  for (const char* hex : {"40", "80", "80ffff", "c0", "c0ffffffffffff"}) {
    std::vector<uint8_t> b = FromHex(hex);
    ParseResult r = Parse(b);
    EXPECT_TRUE(utils::Is(r.err, utils::ErrUnexpectedEOF())) << hex;
    EXPECT_EQ(r.length, 0u) << hex;
    utils::ByteReader reader(b);
    EXPECT_FALSE(Read(reader).has_value());
    EXPECT_EQ(reader.Pos(), 0u);
  }
}

struct EncodeCase {
  uint64_t value;
  const char* hex;
};

// Pairs such as 63 and 64 sit on both sides of a length boundary; 64 is 0x40, and 0x40 | 0x4000
// gives 4040.
const EncodeCase kEncodeCases[] = {
    {0, "00"},
    {37, "25"},
    {63, "3f"},
    {64, "4040"},
    {15293, "7bbd"},
    {16383, "7fff"},
    {16384, "80004000"},
    {494878333, "9d7f3e7d"},
    {1073741823, "bfffffff"},
    {1073741824, "c000000040000000"},
    {151288809941952652ull, "c2197c5eff14e88c"},
    {Max, "ffffffffffffffff"},
};

TEST(VarintAppend, MinimalEncodingAndLen) {
  for (const EncodeCase& c : kEncodeCases) {
    std::vector<uint8_t> b = {0xaa};  // existing bytes are kept
    Append(b, c.value);
    std::vector<uint8_t> want = FromHex(std::string("aa") + c.hex);
    EXPECT_EQ(b, want) << c.value;
    // want also holds the leading 0xaa, hence the minus one.
    EXPECT_EQ(Len(c.value), want.size() - 1) << c.value;
  }
}

// 300 is 0x012c: two bytes are its minimal size, so Append writes 412c, while four bytes take the
// padding path and give 8000012c.
TEST(VarintAppendWithLen, ForcedLengths) {
  struct Case {
    uint64_t value;
    size_t length;
    const char* hex;
  } cases[] = {
      {5, 1, "05"},
      {5, 2, "4005"},
      {5, 4, "80000005"},
      {5, 8, "c000000000000005"},
      {37, 2, "4025"},
      {300, 2, "412c"},
      {300, 4, "8000012c"},
      {16384, 8, "c000000000004000"},
      {494878333, 8, "c00000001d7f3e7d"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b;
    AppendWithLen(b, c.value, c.length);
    EXPECT_EQ(testing::ToHex(b), c.hex) << c.value << " in " << c.length;
    ParseResult r = Parse(b);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.length, c.length);
  }
}

TEST(VarintDeathTest, EncodersStopOnImpossibleValues) {
  std::vector<uint8_t> b;
  EXPECT_DEATH(Append(b, Max + 1), "value doesn't fit into 62 bits: 4611686018427387904");
  EXPECT_DEATH((void)Len(Max + 1), "value doesn't fit into 62 bits: 4611686018427387904");
  EXPECT_DEATH(AppendWithLen(b, 5, 3), "invalid varint length");
  EXPECT_DEATH(AppendWithLen(b, 300, 1), "cannot encode 300 in 1 bytes");
  // 8 is a valid length, so the value gets as far as Len, which stops the process.
  EXPECT_DEATH(AppendWithLen(b, Max + 1, 8), "value doesn't fit into 62 bits");
}

TEST(VarintAppend, IntoFixedBuffer) {
  // Four bytes are exactly what 16384 takes, so the next one-byte write finds no room.
  uint8_t buf[4] = {};
  utils::ByteWriter w(buf);
  Append(w, 16384);
  EXPECT_EQ(testing::ToHex(w.Bytes()), "80004000");
  EXPECT_DEATH(Append(w, 1), "write beyond the end of a fixed buffer");
}

}  // namespace
}  // namespace quic::quicvarint
