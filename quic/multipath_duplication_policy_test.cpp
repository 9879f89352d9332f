/*
 * Checks the policy's answers when it is unset, disabled, enabled and changed through its setters.
 * Most tests start from one filled-in settings object or an empty policy, and flip single values
 * to see that just the matching answer moves.
 */
#include "quic/multipath_duplication_policy.h"

#include <gtest/gtest.h>

namespace quic {
namespace {

// Every switch is on except the one passed in, so a "no" from a disabled policy can come only from
// Enabled. Stream 4 is listed with false to tell it apart from an unlisted one.
MultipathDuplicationPolicy::Settings everything(bool enabled) {
  MultipathDuplicationPolicy::Settings s;
  s.Enabled = enabled;
  s.DuplicateStreams = {{0, true}, {4, false}};
  s.DuplicateCryptoFrames = true;
  s.DuplicateResets = true;
  s.MaxDuplicates = 7;
  s.DuplicatePathCount = 3;
  return s;
}

TEST(MultipathDuplicationPolicy, AnUnsetPolicyIsDisabled) {
  MultipathDuplicationPolicy p;
  EXPECT_FALSE(p.IsEnabled());
  EXPECT_FALSE(p.ShouldDuplicateStream(0));
  EXPECT_FALSE(p.ShouldDuplicateCrypto());
  EXPECT_FALSE(p.ShouldDuplicateReset());
  EXPECT_EQ(p.GetDuplicatePathCount(), 0);
  EXPECT_EQ(p.GetMaxDuplicates(), 0);
}

TEST(MultipathDuplicationPolicy, DisabledAnswersNoButKeepsThePathCount) {
  MultipathDuplicationPolicy p(everything(false));
  EXPECT_FALSE(p.IsEnabled());
  EXPECT_FALSE(p.ShouldDuplicateStream(0));
  EXPECT_FALSE(p.ShouldDuplicateCrypto());
  EXPECT_FALSE(p.ShouldDuplicateReset());
  EXPECT_EQ(p.GetDuplicatePathCount(), 3);

  // Enabling alone brings the answers back, so the settings were kept while the policy was
  // disabled.
  p.SetEnabled(true);
  EXPECT_TRUE(p.ShouldDuplicateStream(0));
  EXPECT_TRUE(p.ShouldDuplicateCrypto());
  EXPECT_TRUE(p.ShouldDuplicateReset());
}

TEST(MultipathDuplicationPolicy, OnlyStreamsListedWithTrue) {
  MultipathDuplicationPolicy p(everything(true));
  EXPECT_TRUE(p.ShouldDuplicateStream(0));
  EXPECT_FALSE(p.ShouldDuplicateStream(4));
  // Stream 8 is not in the table at all, and answers like stream 4, which is listed with false.
  EXPECT_FALSE(p.ShouldDuplicateStream(8));

  p.SetStreamDuplication(4, true);
  p.SetStreamDuplication(0, false);
  EXPECT_TRUE(p.ShouldDuplicateStream(4));
  EXPECT_FALSE(p.ShouldDuplicateStream(0));
}

TEST(MultipathDuplicationPolicy, SettersChangeEachAnswer) {
  MultipathDuplicationPolicy p;
  p.SetEnabled(true);
  // Enabled alone is not enough: the frame switches start out false.
  EXPECT_FALSE(p.ShouldDuplicateCrypto());
  p.SetDuplicateCryptoFrames(true);
  EXPECT_TRUE(p.ShouldDuplicateCrypto());
  EXPECT_FALSE(p.ShouldDuplicateReset());
  p.SetDuplicateResets(true);
  EXPECT_TRUE(p.ShouldDuplicateReset());
  p.SetDuplicatePathCount(2);
  p.SetMaxDuplicates(5);
  EXPECT_EQ(p.GetDuplicatePathCount(), 2);
  EXPECT_EQ(p.GetMaxDuplicates(), 5);
}

}  // namespace
}  // namespace quic
