/*
 * Checks that separately made errors differ unless their type supplies its own Is rule, that
 * wrapping replaces the text yet leaves the inner error reachable for Is and As, and that a Result
 * holds either a value or an error. A small error type carrying an int code shows two distinct
 * objects matching by content.
 */
#include "quic/internal/utils/error.h"

#include <gtest/gtest.h>

namespace quic::utils {
namespace {

class codeError final : public ErrorBase {
 public:
  explicit codeError(int c) : code(c) {}
  std::string Text() const override { return "code " + std::to_string(code); }
  bool Is(const Error& target) const override {
    // A target that holds no codeError gives null, so the null test has to come before the code is
    // read.
    const auto* t = target.As<codeError>();
    return t != nullptr && t->code == code;
  }
  int code;
};

TEST(Error, EmptyMeansNoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "<nil>");
  EXPECT_TRUE(Is(none, Error()));
  EXPECT_FALSE(Is(ErrEOF(), Error()));
}

TEST(Error, SentinelsCompareByIdentity) {
  EXPECT_TRUE(Is(ErrEOF(), ErrEOF()));
  EXPECT_FALSE(Is(NewError("EOF"), ErrEOF())) << "same text is not the same error";
  EXPECT_FALSE(Is(ErrUnexpectedEOF(), ErrEOF()));
  EXPECT_EQ(ErrEOF().Text(), "EOF");
  EXPECT_EQ(ErrUnexpectedEOF().Text(), "unexpected EOF");
}

TEST(Error, WrapKeepsTheChainForIsAndAs) {
  Error inner = MakeError<codeError>(7);
  // Wrap takes the complete new text, not a prefix: the outer text is exactly "outer: middle",
  // without "code 7".
  Error outer = Wrap(Wrap(inner, "middle"), "outer: middle");
  EXPECT_EQ(outer.Text(), "outer: middle");
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_TRUE(Is(outer, MakeError<codeError>(7))) << "the error's own Is rule applies along the chain";
  EXPECT_FALSE(Is(outer, MakeError<codeError>(8)));
  const codeError* found = As<codeError>(outer);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, 7);
  EXPECT_EQ(As<codeError>(NewError("x")), nullptr);
}

TEST(Error, Errorf) { EXPECT_EQ(Errorf("%s %d", "n", 3).Text(), "n 3"); }

Result<int> half(int x) {
  // For a negative odd x the remainder is -1, so the test is against 0, not 1.
  if (x % 2 != 0) return Failure(Errorf("%d is odd", x));
  return x / 2;
}

TEST(Error, ResultCarriesValueOrError) {
  auto ok = half(8);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 4);
  auto bad = half(3);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "3 is odd");
}

}  // namespace
}  // namespace quic::utils
