/*
 * Checks the text helpers against literal results, with most weight on the limits: both ends of
 * the duration range, empty input, output larger than the stack buffer, and near-miss boolean
 * spellings. The switch test changes the process environment and removes its variable again.
 */
#include "quic/internal/utils/text.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quic::utils {
namespace {

using namespace std::chrono_literals;

TEST(Text, FormatDuration) {
  struct {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1500ns, "1.5µs"},
      {999999ns, "999.999µs"},
      {25ms, "25ms"},
      {25001us, "25.001ms"},
      {1500ms, "1.5s"},
      {1s, "1s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {-25ms, "-25ms"},
      {std::chrono::nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  // The raw nanosecond count is printed on failure, to tell the cases apart.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count();
}

TEST(Text, HexAndBytes) {
  EXPECT_EQ(Hex(0), "0x0");
  EXPECT_EQ(Hex(0x1e), "0x1e");
  EXPECT_EQ(Hex(UINT64_MAX), "0xffffffffffffffff");
  const uint8_t b[] = {0x00, 0x0a, 0xff};
  // The leading zero of each byte is kept, unlike in Hex.
  EXPECT_EQ(HexBytes(b), "000aff");
  EXPECT_EQ(HexBytes({}), "");
  EXPECT_STREQ(FormatBool(true), "true");
  EXPECT_STREQ(FormatBool(false), "false");
}

TEST(Text, SprintfGrowsPastItsStackBuffer) {
  std::string longer(1000, 'x');
  // 1002 characters exceed the 256-byte buffer, so this takes the second formatting pass.
  EXPECT_EQ(Sprintf("%s-%d", longer.c_str(), 7), longer + "-7");
}

TEST(Text, BooleansAndEnvironmentSwitches) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), BoolParse::kTrue) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(f), BoolParse::kFalse) << f;
  for (const char* x : {"", "yes", "tRUE", "2"}) EXPECT_EQ(ParseBool(x), BoolParse::kInvalid) << x;
  ::setenv("PLEXORA_TEST_SWITCH", "True", 1);
  EXPECT_TRUE(EnvSwitch("PLEXORA_TEST_SWITCH"));
  ::setenv("PLEXORA_TEST_SWITCH", "yes", 1);
  // "yes" is no recognised spelling, and an unparsable value counts as off.
  EXPECT_FALSE(EnvSwitch("PLEXORA_TEST_SWITCH"));
  ::unsetenv("PLEXORA_TEST_SWITCH");
  // With the variable gone, getenv returns null, which also reads as off.
  EXPECT_FALSE(EnvSwitch("PLEXORA_TEST_SWITCH"));
}

TEST(Text, SecretFingerprintHidesTheSecret) {
  const uint8_t token[16] = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  std::string fp = SecretFingerprint(token);
  EXPECT_EQ(fp.rfind("16 bytes, #", 0), 0u) << fp;
  // Four hash bytes make the 8 digits after the "#".
  EXPECT_EQ(fp.size(), std::string("16 bytes, #").size() + 8);
  EXPECT_EQ(fp.find(HexBytes(std::span<const uint8_t>(token, 4))), std::string::npos);
  // Equal secrets give equal fingerprints, so log lines can be matched.
  EXPECT_EQ(fp, SecretFingerprint(token));
}

}  // namespace
}  // namespace quic::utils
