/*
 * Drives the outgoing path manager on one thread through probing, validation, switching and
 * removal. The fixture stands in for the connection: its callbacks lend predictable connection
 * IDs, count up the challenge bytes and record retired and enabled paths. Tests take a probe from
 * NextPathToProbe, read its challenge and feed it back as a PATH_RESPONSE, as a peer would.
 */
#include "quic/path_manager_outgoing.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace quic {
namespace {

protocol::ConnectionID cid(uint8_t fill) { return protocol::ParseConnectionID(std::vector<uint8_t>(4, fill)); }

// Distinct Transport handles for tests: the manager only carries them.
struct fakeTransports {
  // The handles point at single bytes of this block and share its ownership. They are compared by
  // address and must not be dereferenced; indexes run from 0 to 7.
  std::shared_ptr<char[]> storage{new char[8]};
  std::shared_ptr<Transport> get(int i) const {
    return std::shared_ptr<Transport>(storage, reinterpret_cast<Transport*>(storage.get() + i));
  }
};

class PathManagerOutgoingTest : public ::testing::Test {
 protected:
  PathManagerOutgoingTest()
      : m([this](pathID p) -> std::optional<protocol::ConnectionID> {
            // A path that was not added reads as false here, since operator[] inserts a default
            // entry.
            if (!available[p]) return std::nullopt;
            return cid(static_cast<uint8_t>(p + 1));
          },
          [this](pathID p) { retired.push_back(p); },
          [this](std::span<uint8_t> b) {
            // The counter runs on across calls, so the first challenge is 1 to 8, the second 9 to
            // 16, and tests can tell them apart.
            for (uint8_t& x : b) x = ++randomByte;
          }) {}

  std::shared_ptr<pathOutgoingSignals> add(pathID id) {
    available[id] = true;
    return m.AddPath(id, trs.get(static_cast<int>(id)), [this, id] { enabled.push_back(id); });
  }

  // A wrong frame type is recorded as a failure and yields zero bytes, so the test goes on without
  // dereferencing null.
  static std::array<uint8_t, 8> challengeOf(const outgoingPathProbe& p) {
    auto* c = wire::FrameAs<wire::PathChallengeFrame>(*p.frame.WireFrame);
    EXPECT_NE(c, nullptr);
    return c ? c->Data : std::array<uint8_t, 8>{};
  }

  std::map<pathID, bool> available;
  std::vector<pathID> retired;
  std::vector<pathID> enabled;
  uint8_t randomByte = 0;
  fakeTransports trs;
  // Declared last, so the members its callbacks use are built before it and destroyed after it.
  pathManagerOutgoing m;
};

TEST_F(PathManagerOutgoingTest, ProbeHandsOutChallengeTransportAndSignals) {
  EXPECT_FALSE(m.NextPathToProbe());
  auto sig = add(1);
  ASSERT_NE(sig, nullptr);
  EXPECT_EQ(add(1), nullptr);
  EXPECT_EQ(m.AddPath(invalidPathID, trs.get(0), nullptr), nullptr);
  EXPECT_FALSE(m.NextPathToProbe());  // added, not queued
  EXPECT_FALSE(m.ProbePath(7));
  ASSERT_TRUE(m.ProbePath(1));

  auto p = m.NextPathToProbe();
  ASSERT_TRUE(p);
  // The fixture lends path p an ID filled with p + 1, hence 2 for path 1.
  EXPECT_EQ(p->connID, cid(2));
  EXPECT_EQ(challengeOf(*p), (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_NE(p->frame.Handler, nullptr);
  EXPECT_EQ(p->tr, trs.get(1));
  EXPECT_EQ(enabled, std::vector<pathID>{1});
  EXPECT_TRUE(sig->probeSent.TryTake());
  // The signal holds a single notification, and the first TryTake used it up.
  EXPECT_FALSE(sig->probeSent.TryTake());
  EXPECT_FALSE(m.NextPathToProbe());  // one probe per ProbePath
  // Its fate changes nothing: a lost probe is not repeated.
  p->frame.Handler->OnLost(p->frame.WireFrame);
  EXPECT_FALSE(m.NextPathToProbe());
}

TEST_F(PathManagerOutgoingTest, QueueSkipsGonePathsAndWaitsForConnectionIDs) {
  (void)add(1);
  (void)add(2);
  (void)add(3);
  ASSERT_TRUE(m.ProbePath(1));
  ASSERT_TRUE(m.ProbePath(2));
  ASSERT_TRUE(m.ProbePath(3));
  m.RemovePath(1);
  EXPECT_EQ(retired, std::vector<pathID>{1});
  // Path 1 is gone, so path 2 is at the front. Without an ID it blocks the queue, and path 3 is
  // not served ahead of it.
  available[2] = false;
  EXPECT_FALSE(m.NextPathToProbe());
  EXPECT_FALSE(m.NextPathToProbe());
  available[2] = true;
  auto p = m.NextPathToProbe();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->tr, trs.get(2));
  p = m.NextPathToProbe();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->tr, trs.get(3));
  // The two failed attempts enabled nothing: enablePath runs only when a probe is handed out.
  EXPECT_EQ(enabled, (std::vector<pathID>{2, 3}));
}

// Any of a path's challenges validates it, once; responses matching nothing,
// or arriving after validation, change nothing.
TEST_F(PathManagerOutgoingTest, ResponsesValidateOnce) {
  auto one = add(1);
  auto two = add(2);
  int fired = 0;
  auto sub = one->validated.Subscribe([&] { ++fired; });
  ASSERT_TRUE(m.ProbePath(1));
  ASSERT_TRUE(m.ProbePath(1));
  ASSERT_TRUE(m.ProbePath(2));
  auto a = m.NextPathToProbe();
  auto b = m.NextPathToProbe();
  auto c = m.NextPathToProbe();
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(challengeOf(*a), challengeOf(*b));

  // The remaining seven bytes are zero, which matches none of the challenges 1 to 8, 9 to 16 and
  // 17 to 24.
  m.HandlePathResponseFrame(wire::PathResponseFrame(std::array<uint8_t, 8>{0xff}));
  EXPECT_FALSE(m.IsValidated(1));
  EXPECT_FALSE(m.IsValidated(2));
  EXPECT_FALSE(m.SwitchToPath(1));

  // Answers the second probe of path 1 while the first is still open; either one is enough.
  m.HandlePathResponseFrame(wire::PathResponseFrame(challengeOf(*b)));
  EXPECT_TRUE(m.IsValidated(1));
  EXPECT_TRUE(one->validated.IsSet());
  EXPECT_FALSE(two->validated.IsSet());
  // Validation cleared the path's challenges, so neither answer matches now and the latch callback
  // does not run again.
  m.HandlePathResponseFrame(wire::PathResponseFrame(challengeOf(*a)));
  m.HandlePathResponseFrame(wire::PathResponseFrame(challengeOf(*b)));
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(m.IsValidated(2));
}

TEST_F(PathManagerOutgoingTest, SwitchOncePerRequest) {
  EXPECT_FALSE(m.ShouldSwitchPath());
  (void)add(1);
  (void)add(2);
  ASSERT_TRUE(m.ProbePath(1));
  ASSERT_TRUE(m.ProbePath(2));
  auto p1 = m.NextPathToProbe();
  auto p2 = m.NextPathToProbe();
  m.HandlePathResponseFrame(wire::PathResponseFrame(challengeOf(*p1)));
  m.HandlePathResponseFrame(wire::PathResponseFrame(challengeOf(*p2)));
  // Path 5 was never added, so the request is refused and leaves no target behind.
  EXPECT_FALSE(m.SwitchToPath(5));
  ASSERT_TRUE(m.SwitchToPath(1));
  auto tr = m.ShouldSwitchPath();
  ASSERT_TRUE(tr);
  EXPECT_EQ(*tr, trs.get(1));
  // The previous call consumed the request, though path 1 is still validated.
  EXPECT_FALSE(m.ShouldSwitchPath());

  // Removing the target cancels the switch.
  ASSERT_TRUE(m.SwitchToPath(2));
  // Path 2 was accepted as the target but not yet collected, so removal has to clear the pending
  // request too.
  m.RemovePath(2);
  EXPECT_FALSE(m.ShouldSwitchPath());
}

}  // namespace
}  // namespace quic
