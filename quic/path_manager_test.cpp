#include "quic/path_manager.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "quic/internal/utils/text.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using utils::NetAddr;

NetAddr udp(std::string_view s) {
  auto a = NetAddr::ParseUDP(s);
  EXPECT_TRUE(a) << s;
  return a ? *a : NetAddr();
}

protocol::ConnectionID cid(uint8_t fill) { return protocol::ParseConnectionID(std::vector<uint8_t>(4, fill)); }

void capture(void* ctx, std::string_view line) { static_cast<std::vector<std::string>*>(ctx)->emplace_back(line); }

const monotime::Time kT0 = monotime::Time::FromNanos(int64_t{3600} * 1000 * 1000 * 1000);

// The peer's spare connection IDs: a fixed number, lent per path and given
// back by retirement, as the connection-ID manager does.
struct idPool {
  int spare = 10;
  uint8_t next = 1;
  std::map<pathID, protocol::ConnectionID> lent;
  std::vector<pathID> retired;

  std::optional<protocol::ConnectionID> get(pathID p) {
    if (auto it = lent.find(p); it != lent.end()) return it->second;
    if (spare == 0) return std::nullopt;
    --spare;
    return lent[p] = cid(next++);
  }
  void retire(pathID p) {
    retired.push_back(p);
    if (lent.erase(p) != 0) ++spare;
  }
};

class PathManagerTest : public ::testing::Test {
 protected:
  explicit PathManagerTest(int maxPaths = 3) { make(maxPaths); }

  void make(int maxPaths) {
    m = std::make_unique<pathManager>(
        [this](pathID p) { return ids.get(p); }, [this](pathID p) { ids.retire(p); }, maxPaths,
        utils::NewLogger(utils::LogLevelDebug, "", capture, &lines), [this](std::span<uint8_t> b) {
          for (uint8_t& x : b) x = ++randomByte;
        });
  }

  pathManagerResult packet(std::string_view addr, monotime::Time t, bool nonProbing = false,
                           std::optional<std::array<uint8_t, 8>> challenge = std::nullopt) {
    wire::PathChallengeFrame f(challenge.value_or(std::array<uint8_t, 8>{}));
    return m->HandlePacket(udp(addr), t, challenge ? &f : nullptr, nonProbing);
  }

  // The challenge bytes of the frames' PATH_CHALLENGE, which must be first.
  static std::array<uint8_t, 8> challengeOf(const pathManagerResult& r) {
    EXPECT_FALSE(r.frames.empty());
    if (r.frames.empty()) return {};
    auto* c = wire::FrameAs<wire::PathChallengeFrame>(*r.frames[0].WireFrame);
    EXPECT_NE(c, nullptr);
    return c ? c->Data : std::array<uint8_t, 8>{};
  }

  void respond(const std::array<uint8_t, 8>& data) { m->HandlePathResponseFrame(wire::PathResponseFrame(data)); }

  std::vector<std::string> addrs() const {
    std::vector<std::string> out;
    for (const auto& p : m->Paths()) out.push_back(p.addr.String());
    return out;
  }

  bool logged(std::string_view text) const {
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  idPool ids;
  std::vector<std::string> lines;
  uint8_t randomByte = 0;
  std::unique_ptr<pathManager> m;
};

TEST_F(PathManagerTest, NewAddressIsChallengedAndChallengesAreAnswered) {
  auto r = packet("192.0.2.1:443", kT0, true);
  ASSERT_TRUE(r.connID);
  EXPECT_EQ(*r.connID, cid(1));
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(challengeOf(r), (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_NE(r.frames[0].Handler, nullptr);
  EXPECT_FALSE(r.shouldSwitch);
  EXPECT_TRUE(logged("enqueueing PATH_CHALLENGE for new path 192.0.2.1:443"));

  // From the same address again: nothing to send without a challenge.
  r = packet("192.0.2.1:443", kT0 + 1ms);
  EXPECT_FALSE(r.connID);
  EXPECT_TRUE(r.frames.empty());
  EXPECT_TRUE(logged("received packet for path 192.0.2.1:443 that was already probed, validated: false"));

  // Its challenge gets only a response, with the path's connection ID.
  r = packet("192.0.2.1:443", kT0 + 2ms, false, std::array<uint8_t, 8>{9, 9, 9, 9, 9, 9, 9, 42});
  ASSERT_TRUE(r.connID);
  EXPECT_EQ(*r.connID, cid(1));
  ASSERT_EQ(r.frames.size(), 1u);
  auto* resp = wire::FrameAs<wire::PathResponseFrame>(*r.frames[0].WireFrame);
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->Data, (std::array<uint8_t, 8>{9, 9, 9, 9, 9, 9, 9, 42}));
  EXPECT_EQ(m->Paths().size(), 1u);
}

TEST_F(PathManagerTest, NewAddressWithChallengeGetsChallengeFirstThenResponse) {
  auto r = packet("[2001:db8::1]:443", kT0, false, std::array<uint8_t, 8>{7, 7, 7, 7, 7, 7, 7, 7});
  ASSERT_EQ(r.frames.size(), 2u);
  EXPECT_NE(wire::FrameAs<wire::PathChallengeFrame>(*r.frames[0].WireFrame), nullptr);
  auto* resp = wire::FrameAs<wire::PathResponseFrame>(*r.frames[1].WireFrame);
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->Data[0], 7);
}

TEST(PathManager, ChallengesAreFreshSecureRandomBytes) {
  idPool ids;
  pathManager m([&](pathID p) { return ids.get(p); }, [&](pathID p) { ids.retire(p); }, 0, nullptr);
  std::vector<std::array<uint8_t, 8>> seen;
  for (int i = 0; i < 3; ++i) {
    auto r = m.HandlePacket(udp(utils::Sprintf("192.0.2.%d:443", i + 1)), kT0, nullptr, false);
    ASSERT_EQ(r.frames.size(), 1u);
    seen.push_back(wire::FrameAs<wire::PathChallengeFrame>(*r.frames[0].WireFrame)->Data);
  }
  // Three 64-bit draws collide, or come out all zero, with negligible odds.
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_NE(seen[1], seen[2]);
  EXPECT_NE(seen[0], seen[2]);
  EXPECT_NE(seen[0], (std::array<uint8_t, 8>{}));
}

// One comparison for every address: IPv4 and its IPv4-mapped form are one
// peer address, another port or another zone is another one.
TEST_F(PathManagerTest, AddressMatching) {
  struct addrCase {
    const char* second;
    bool sameAsFirst;
  };
  const addrCase cases[] = {
      {"192.0.2.1:443", true},
      {"[::ffff:192.0.2.1]:443", true},
      {"192.0.2.1:444", false},
      {"192.0.2.2:443", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.second);
    make(3);
    (void)packet("192.0.2.1:443", kT0);
    auto r = packet(tc.second, kT0 + 1ms);
    EXPECT_EQ(r.frames.empty(), tc.sameAsFirst);
    EXPECT_EQ(m->Paths().size(), tc.sameAsFirst ? 1u : 2u);
  }
  make(3);
  (void)packet("[fe80::1%1]:443", kT0);
  EXPECT_FALSE(packet("[fe80::1%2]:443", kT0).frames.empty());
  EXPECT_TRUE(packet("[fe80::1%1]:443", kT0).frames.empty());
}

// The table's limit comes from Config.MaxPaths, values below 1 counting as
// 3. A full table turns a new address away while its least recently active
// path was active within 5 s, and otherwise pushes that path out.
TEST_F(PathManagerTest, PathLimit) {
  struct limitCase {
    int configured;
    size_t limit;
  };
  for (const limitCase tc : {limitCase{-1, 3}, limitCase{0, 3}, limitCase{1, 1}, limitCase{3, 3}, limitCase{5, 5}}) {
    SCOPED_TRACE(tc.configured);
    ids = idPool{};
    lines.clear();
    make(tc.configured);
    for (size_t i = 0; i < tc.limit; ++i) {
      ASSERT_FALSE(packet(utils::Sprintf("192.0.2.%zu:443", i + 1), kT0 + std::chrono::seconds(i)).frames.empty());
    }
    const monotime::Time last = kT0 + std::chrono::seconds(tc.limit - 1);
    // The oldest path's latest packet was 4 s ago (at least).
    auto r = packet("198.51.100.1:443", kT0 + 4s);
    EXPECT_FALSE(r.connID);
    EXPECT_TRUE(r.frames.empty());
    EXPECT_FALSE(r.shouldSwitch);
    EXPECT_TRUE(logged(utils::Sprintf(
        "received packet for previously unseen path 198.51.100.1:443, but already have %zu paths", tc.limit)));
    EXPECT_EQ(m->Paths().size(), tc.limit);
    EXPECT_TRUE(ids.retired.empty());

    // Exactly 5 s after the oldest path's packet it may go.
    r = packet("198.51.100.1:443", std::max(last, kT0 + 5s));
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(ids.retired, std::vector<pathID>{0});
    EXPECT_EQ(m->Paths().back().addr, udp("198.51.100.1:443"));
    EXPECT_EQ(m->Paths().back().id, static_cast<pathID>(tc.limit));
    EXPECT_EQ(m->Paths().size(), tc.limit);
  }
}

TEST_F(PathManagerTest, RecentActivityKeepsAPathAndFullTableStillAnswersKnownAddresses) {
  (void)packet("192.0.2.1:443", kT0);
  (void)packet("192.0.2.2:443", kT0);
  (void)packet("192.0.2.3:443", kT0);
  // A packet moves its path to the end: 192.0.2.2 is now the least
  // recently active one.
  (void)packet("192.0.2.1:443", kT0 + 6s);
  EXPECT_EQ(addrs(), (std::vector<std::string>{"192.0.2.2:443", "192.0.2.3:443", "192.0.2.1:443"}));

  // A known address's challenge is answered although the table is full.
  auto r = packet("192.0.2.3:443", kT0 + 6s, false, std::array<uint8_t, 8>{5});
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_NE(wire::FrameAs<wire::PathResponseFrame>(*r.frames[0].WireFrame), nullptr);

  r = packet("198.51.100.7:443", kT0 + 6s);
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(ids.retired, std::vector<pathID>{1});
  EXPECT_EQ(addrs(), (std::vector<std::string>{"192.0.2.1:443", "192.0.2.3:443", "198.51.100.7:443"}));
}

// A validated address becomes the switch target only once a non-probing
// packet came from it; responses that match no challenge change nothing.
TEST_F(PathManagerTest, SwitchNeedsValidationAndNonProbingPacket) {
  auto first = packet("192.0.2.1:443", kT0);
  respond(std::array<uint8_t, 8>{0xde, 0xad});
  EXPECT_FALSE(m->Paths()[0].validated);
  EXPECT_FALSE(packet("192.0.2.1:443", kT0, true).shouldSwitch);  // not validated yet

  auto second = packet("192.0.2.2:443", kT0);
  respond(challengeOf(second));
  EXPECT_TRUE(logged("path 192.0.2.2:443 validated"));
  EXPECT_FALSE(packet("192.0.2.2:443", kT0 + 1ms).shouldSwitch);  // probing only
  EXPECT_TRUE(packet("192.0.2.2:443", kT0 + 2ms, true).shouldSwitch);
  EXPECT_TRUE(packet("192.0.2.2:443", kT0 + 3ms).shouldSwitch);  // it stays non-probing

  respond(challengeOf(first));
  EXPECT_TRUE(packet("192.0.2.1:443", kT0 + 4ms).shouldSwitch);  // its earlier packet was non-probing
}

TEST_F(PathManagerTest, SwitchEmptiesTheTableAndGivesEveryIDBack) {
  (void)packet("192.0.2.1:443", kT0);
  auto r = packet("192.0.2.2:443", kT0, true);
  respond(challengeOf(r));
  (void)packet("192.0.2.3:443", kT0);
  ASSERT_TRUE(packet("192.0.2.2:443", kT0, true).shouldSwitch);
  m->SwitchToPath(udp("192.0.2.2:443"));
  EXPECT_TRUE(logged("switching to path 1 (192.0.2.2:443)"));
  EXPECT_TRUE(m->Paths().empty());
  EXPECT_EQ(ids.retired, (std::vector<pathID>{0, 2, 1}));  // table order
  EXPECT_TRUE(ids.lent.empty());

  // Path IDs keep counting.
  (void)packet("192.0.2.1:443", kT0 + 1s);
  EXPECT_EQ(m->Paths()[0].id, 3);
}

// Every migration gives back the connection ID lent to the new path, so with
// a peer that replaces retired IDs the spare IDs never run out.
TEST(PathManager, MigrationsDoNotUseUpThePeersConnectionIDs) {
  std::vector<uint64_t> retiredSeqs;
  connIDManager ids(
      cid(0), [](const protocol::StatelessResetToken&) {}, [](const protocol::StatelessResetToken&) {},
      [&](wire::FramePtr f) {
        if (auto* r = wire::FrameAs<wire::RetireConnectionIDFrame>(*f)) retiredSeqs.push_back(r->SequenceNumber);
      });
  uint64_t nextSeq = 1;
  auto issue = [&] {
    protocol::StatelessResetToken tok;
    tok.fill(static_cast<uint8_t>(nextSeq));
    ASSERT_FALSE(ids.Add(wire::NewConnectionIDFrame(nextSeq, 0, cid(static_cast<uint8_t>(nextSeq)), tok)));
    ++nextSeq;
  };
  issue();
  issue();
  pathManager m([&](pathID p) { return ids.GetConnIDForPath(p); }, [&](pathID p) { ids.RetireConnIDForPath(p); }, 3,
                nullptr);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const NetAddr addr = udp(utils::Sprintf("192.0.2.%d:443", i + 1));
    auto r = m.HandlePacket(addr, kT0, nullptr, true);
    ASSERT_EQ(r.frames.size(), 1u) << "no connection ID left for the new path";
    m.HandlePathResponseFrame(
        wire::PathResponseFrame(wire::FrameAs<wire::PathChallengeFrame>(*r.frames[0].WireFrame)->Data));
    ASSERT_TRUE(m.HandlePacket(addr, kT0, nullptr, true).shouldSwitch);
    m.SwitchToPath(addr);
    // The peer answers each retirement with a new ID.
    for (; retiredSeqs.size() + 2 >= nextSeq;) issue();
  }
  EXPECT_EQ(retiredSeqs.size(), 10u);
  EXPECT_TRUE(ids.pathProbing().empty());
}

// A lost PATH_CHALLENGE forgets its path and its connection ID; the next
// packet from the address starts over. Lost responses change nothing.
TEST_F(PathManagerTest, LostFrames) {
  (void)packet("192.0.2.1:443", kT0);
  auto r = packet("192.0.2.2:443", kT0, false, std::array<uint8_t, 8>{3});
  (void)packet("192.0.2.3:443", kT0);
  ASSERT_EQ(r.frames.size(), 2u);
  r.frames[1].Handler->OnLost(r.frames[1].WireFrame);
  EXPECT_EQ(m->Paths().size(), 3u);
  r.frames[0].Handler->OnAcked(r.frames[0].WireFrame);
  EXPECT_EQ(m->Paths().size(), 3u);

  r.frames[0].Handler->OnLost(r.frames[0].WireFrame);
  EXPECT_EQ(addrs(), (std::vector<std::string>{"192.0.2.1:443", "192.0.2.3:443"}));
  EXPECT_EQ(ids.retired, std::vector<pathID>{1});
  // Its response can no longer validate anything.
  respond(challengeOf(r));
  for (const auto& p : m->Paths()) EXPECT_FALSE(p.validated);

  auto again = packet("192.0.2.2:443", kT0 + 1ms);
  ASSERT_EQ(again.frames.size(), 1u);
  EXPECT_NE(challengeOf(again), challengeOf(r));
  EXPECT_EQ(m->Paths().back().id, 3);
  // A challenge lost after its path was forgotten changes nothing.
  r.frames[0].Handler->OnLost(r.frames[0].WireFrame);
  EXPECT_EQ(m->Paths().size(), 3u);
}

TEST_F(PathManagerTest, NoConnectionIDAvailable) {
  ids.spare = 0;
  auto r = packet("192.0.2.1:443", kT0, true, std::array<uint8_t, 8>{1});
  EXPECT_FALSE(r.connID);
  EXPECT_TRUE(r.frames.empty());
  EXPECT_TRUE(m->Paths().empty());  // not recorded
  EXPECT_TRUE(logged("skipping validation of new path 192.0.2.1:443 since no connection ID is available"));

  ids.spare = 1;
  r = packet("192.0.2.1:443", kT0 + 1ms, true);
  ASSERT_EQ(r.frames.size(), 1u);
  respond(challengeOf(r));
  // The path's ID is gone (retired elsewhere): its challenge goes
  // unanswered, but the switch decision still stands.
  ids.lent.clear();
  r = packet("192.0.2.1:443", kT0 + 2ms, true, std::array<uint8_t, 8>{2});
  EXPECT_FALSE(r.connID);
  EXPECT_TRUE(r.frames.empty());
  EXPECT_TRUE(r.shouldSwitch);
}

}  // namespace
}  // namespace quic
