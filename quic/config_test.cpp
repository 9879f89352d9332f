/*
 * Checks how a Config is clamped and filled before a connection uses it. validateConfig changes
 * the record it is given, while populateConfig returns a separate copy, so the tests look at the
 * input as well as the result. Where both run, validation comes first, and the clamped value is
 * what the filling step sees.
 */
#include "quic/config.h"

#include <gtest/gtest.h>

namespace quic {
namespace {

using namespace std::chrono_literals;

TEST(Config, PopulateNullGivesEveryDefault) {
  std::shared_ptr<const Config> c = populateConfig(nullptr);
  EXPECT_EQ(c->Versions, (std::vector<protocol::Version>{protocol::Version1, protocol::Version2}));
  EXPECT_EQ(c->HandshakeIdleTimeout, 5s);
  EXPECT_EQ(c->MaxIdleTimeout, 30s);
  EXPECT_EQ(c->InitialStreamReceiveWindow, 512u * 1024);
  EXPECT_EQ(c->MaxStreamReceiveWindow, 6u * 1024 * 1024);
  EXPECT_EQ(c->InitialConnectionReceiveWindow, 768u * 1024);
  EXPECT_EQ(c->MaxConnectionReceiveWindow, 15u * 1024 * 1024);
  EXPECT_EQ(c->MaxIncomingStreams, 100);
  EXPECT_EQ(c->MaxIncomingUniStreams, 100);
  EXPECT_EQ(c->KeepAlivePeriod, 0s);
  EXPECT_EQ(c->InitialPacketSize, 1280);
  EXPECT_EQ(c->MaxPaths, 3);
  EXPECT_FALSE(c->Allow0RTT || c->EnableDatagrams || c->EnableStreamResetPartialDelivery ||
               c->DisablePathMTUDiscovery || c->MultipathAutoPaths || c->MultipathAutoAdvertise);
  EXPECT_FALSE(c->GetConfigForClient || c->AllowConnectionWindowIncrease || c->Tracer);
  EXPECT_FALSE(c->TokenStore || c->MultipathController || c->MultipathDuplicationPolicy ||
               c->MultipathReinjectionPolicy || c->ExtensionFrameHandler);
  // Absent differs from empty: only an absent list restricts discovery to the remote address's
  // family, so filling must not create one.
  EXPECT_FALSE(c->MultipathAutoAddrs.has_value());
}

TEST(Config, PopulateKeepsSetFieldsAndTheCallersRecord) {
  Config in{};  // {}: g++ 12 -O1 otherwise warns (falsely) of an uninitialised optional
  in.MaxIdleTimeout = 7s;
  in.MaxIncomingStreams = -5;
  in.MaxIncomingUniStreams = 3;
  // Only 0 counts as unset here, so a negative value passes through for the path validator to read
  // as 3.
  in.MaxPaths = -1;
  in.MultipathAutoAddrs.emplace();  // present but empty: not the same as absent
  std::shared_ptr<const Config> c = populateConfig(&in);
  EXPECT_EQ(c->MaxIdleTimeout, 7s);
  EXPECT_EQ(c->MaxIncomingStreams, 0);
  EXPECT_EQ(c->MaxIncomingUniStreams, 3);
  EXPECT_EQ(c->MaxPaths, -1);
  ASSERT_TRUE(c->MultipathAutoAddrs.has_value());
  EXPECT_TRUE(c->MultipathAutoAddrs->empty());
  // Filling in place would turn -5 into 0, which a second fill would take as unset and raise to
  // 100.
  EXPECT_EQ(in.MaxIncomingStreams, -5) << "the caller's record is not filled";
  EXPECT_TRUE(in.Versions.empty());
}

TEST(Config, ValidateClamps) {
  // Size 0 means unset, so validation leaves it for populateConfig to turn into 1280; 1 already
  // counts as set and rises to 1200.
  struct {
    uint16_t in, afterValidate, afterPopulate;
  } sizes[] = {{0, 0, 1280}, {1, 1200, 1200}, {1199, 1200, 1200}, {1200, 1200, 1200}, {1452, 1452, 1452}, {1453, 1452, 1452}};
  for (const auto& s : sizes) {
    Config c;
    c.InitialPacketSize = s.in;
    ASSERT_FALSE(validateConfig(&c));
    EXPECT_EQ(c.InitialPacketSize, s.afterValidate) << s.in;
    EXPECT_EQ(populateConfig(&c)->InitialPacketSize, s.afterPopulate) << s.in;
  }
  Config c;
  c.MaxIncomingStreams = int64_t{1} << 61;
  c.MaxIncomingUniStreams = -5;
  // Windows are capped at 2^62 - 1, the largest QUIC variable-length integer.
  c.MaxStreamReceiveWindow = ~uint64_t{0};
  c.MaxConnectionReceiveWindow = uint64_t{1} << 62;
  ASSERT_FALSE(validateConfig(&c));
  EXPECT_EQ(c.MaxIncomingStreams, int64_t{1} << 60);
  EXPECT_EQ(c.MaxIncomingUniStreams, -5);
  EXPECT_EQ(c.MaxStreamReceiveWindow, (uint64_t{1} << 62) - 1);
  EXPECT_EQ(c.MaxConnectionReceiveWindow, (uint64_t{1} << 62) - 1);
  EXPECT_FALSE(validateConfig(nullptr));
}

TEST(Config, ValidateRejectsUnknownVersionsAfterClamping) {
  Config c;
  c.Versions = {protocol::Version2, protocol::versionDraft29};
  // An out-of-range size shows that a rejected record has still been clamped.
  c.InitialPacketSize = 1;
  utils::Error err = validateConfig(&c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "invalid QUIC version: draft-29");
  EXPECT_EQ(c.InitialPacketSize, 1200);
}

}  // namespace
}  // namespace quic
