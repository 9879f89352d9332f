/*
 * Drives a connIDGenerator with a predictable ID source and records what it tells the outside: the
 * frames it queues and the IDs it asks the transport to add, remove or replace. The fixture's make
 * builds a new generator whose callbacks append to the fixture's vectors. It does not empty those
 * vectors, so a test that calls it in a loop first clears the ones it checks. The n-th generated
 * ID is filled with the byte n, so cid(n) is the ID with sequence number n as long as no
 * generation has failed. Times are passed in as values, so no test waits for a clock.
 */
#include "quic/conn_id_generator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "quic/internal/qerr/errors.h"

namespace quic {
namespace {

using namespace std::chrono_literals;

// IDs 0x01.., 0x02.., ... of a fixed length; fails when asked for the
// failAt-th ID (counting from 1).
class countingGenerator final : public protocol::ConnectionIDGenerator {
 public:
  explicit countingGenerator(int len) : len_(len) {}
  int ConnectionIDLen() const override { return len_; }
  utils::Result<protocol::ConnectionID> GenerateConnectionID() override {
    // Counted before the check, so a failing call uses up its number and the next call succeeds.
    ++calls;
    if (calls == failAt) return utils::Failure(utils::NewError("out of IDs"));
    std::vector<uint8_t> b(static_cast<size_t>(len_), static_cast<uint8_t>(calls));
    return protocol::ParseConnectionID(b);
  }
  int calls = 0;
  // The count starts at 1, so -1 is never reached and the generator does not fail by default.
  int failAt = -1;

 private:
  int len_;
};

// The default length matches that of make, so cid(n) equals a generated ID. The client's
// destination ID is 8 bytes long and cannot be mistaken for one of those.
protocol::ConnectionID cid(uint8_t fill, size_t len = 4) {
  return protocol::ParseConnectionID(std::vector<uint8_t>(len, fill));
}

// A millisecond offset from a fixed base of 3600 seconds, given in nanoseconds.
monotime::Time at(int ms) { return monotime::Time::FromNanos(3600'000'000'000 + ms * 1'000'000LL); }

struct replaced {
  std::vector<protocol::ConnectionID> ids;
  std::vector<uint8_t> connClose;
  monotime::Duration expiry;
};

class ConnIDGeneratorTest : public ::testing::Test {
 protected:
  void make(int len = 4, bool server = true) {
    gen = std::make_shared<countingGenerator>(len);
    StatelessResetKey key;
    key.fill(7);
    // Shared with the generator under test, so a test can compute the token that a frame has to
    // carry.
    resetter = std::make_shared<statelessResetter>(key);
    connRunnerCallbacks cb;
    cb.AddConnectionID = [this](const protocol::ConnectionID& c) { added.push_back(c); };
    cb.RemoveConnectionID = [this](const protocol::ConnectionID& c) { removed.push_back(c); };
    cb.ReplaceWithClosed = [this](std::vector<protocol::ConnectionID> ids, std::vector<uint8_t> cc,
                                  monotime::Duration e) { replacedWith.push_back({std::move(ids), std::move(cc), e}); };
    // The runner pointer is only stored, and all work goes through the callbacks, so null is
    // enough here.
    g = std::make_unique<connIDGenerator>(gen, initial, server ? std::optional(clientDest) : std::nullopt, resetter,
                                          nullptr, std::move(cb), [this](wire::FramePtr f) {
                                            auto* ncid = wire::FrameAs<wire::NewConnectionIDFrame>(*f);
                                            // A failed ASSERT returns from the lambda alone, which
                                            // still keeps the null pointer from being dereferenced
                                            // below.
                                            ASSERT_NE(ncid, nullptr);
                                            frames.push_back(*ncid);
                                          });
  }

  std::vector<uint64_t> issuedSeqs() const {
    std::vector<uint64_t> s;
    for (const auto& f : frames) s.push_back(f.SequenceNumber);
    return s;
  }

  // The transport's view: registered minus removed.
  std::multiset<std::string> routable() const {
    // Starts with the two IDs that are registered before the generator exists, so it fits the
    // server form of make only. A multiset lets an ID registered twice but removed once show up as
    // left over.
    std::multiset<std::string> r = {initial.String(), clientDest.String()};
    for (const auto& c : added) r.insert(c.String());
    for (const auto& c : removed) {
      auto it = r.find(c.String());
      EXPECT_NE(it, r.end()) << "removed twice: " << c.String();
      // Erasing by iterator takes out one entry; erasing by value would drop all equal ones and
      // hide a double registration.
      if (it != r.end()) r.erase(it);
    }
    return r;
  }

  const protocol::ConnectionID initial = cid(0xaa);
  const protocol::ConnectionID clientDest = cid(0xcc, 8);
  std::shared_ptr<countingGenerator> gen;
  std::shared_ptr<statelessResetter> resetter;
  std::unique_ptr<connIDGenerator> g;
  std::vector<wire::NewConnectionIDFrame> frames;
  std::vector<protocol::ConnectionID> added, removed;
  std::vector<replaced> replacedWith;
};

TEST_F(ConnIDGeneratorTest, IssuesUpToThePeerLimitAndAtMostSix) {
  struct Case {
    uint64_t limit;
    std::vector<uint64_t> seqs;
  };
  // The handshake ID takes one place, so limits 0 and 1 issue nothing and the cap of six leaves
  // room for five.
  const Case cases[] = {
      {0, {}}, {1, {}}, {2, {1}}, {4, {1, 2, 3}}, {6, {1, 2, 3, 4, 5}}, {100, {1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    frames.clear();
    added.clear();
    make();
    ASSERT_FALSE(g->SetMaxActiveConnIDs(c.limit));
    EXPECT_EQ(issuedSeqs(), c.seqs);
    // Has to stop the test on a mismatch, because the loop indexes both vectors with one counter.
    ASSERT_EQ(added.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].RetirePriorTo, 0u);
      EXPECT_EQ(frames[i].ConnectionID, added[i]);
      EXPECT_EQ(frames[i].StatelessResetToken, resetter->GetStatelessResetToken(added[i]));
    }
    // Applying the limit again (restored parameters) issues nothing more.
    ASSERT_FALSE(g->SetMaxActiveConnIDs(c.limit));
    EXPECT_EQ(frames.size(), c.seqs.size());
  }
}

TEST_F(ConnIDGeneratorTest, ZeroLengthIDsAreNeverIssued) {
  make(0);
  ASSERT_FALSE(g->SetMaxActiveConnIDs(100));
  EXPECT_TRUE(frames.empty());
  EXPECT_TRUE(added.empty());
  // Zero calls show that the length is checked before the generator is asked for an ID.
  EXPECT_EQ(gen->calls, 0);
}

TEST_F(ConnIDGeneratorTest, GeneratorErrorStopsIssuingAndKeepsEarlierIDs) {
  make();
  gen->failAt = 3;
  utils::Error err = g->SetMaxActiveConnIDs(6);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "out of IDs");
  EXPECT_EQ(issuedSeqs(), (std::vector<uint64_t>{1, 2}));
  // The handshake ID together with 1 and 2.
  EXPECT_EQ(g->activeConnIDs().size(), 3u);
  // A later attempt continues without a gap in the sequence numbers.
  ASSERT_FALSE(g->SetMaxActiveConnIDs(6));
  // Sequence number 3 goes to the ID filled with 4, since the failed call used up the third value.
  EXPECT_EQ(issuedSeqs(), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
}

TEST_F(ConnIDGeneratorTest, RetireErrors) {
  make();
  ASSERT_FALSE(g->SetMaxActiveConnIDs(3));  // issues 1 and 2
  struct Case {
    const char* name;
    uint64_t seq;
    protocol::ConnectionID sentTo;
    std::string message;
  };
  // The first two cases name a destination that matches no held ID, so only the sequence number
  // can cause the error: 3 is the first value above the highest issued, and 2^62 is far beyond it.
  // The last two name an active ID together with its own value.
  const Case cases[] = {
      {"never issued", 3, cid(0x99), "retired connection ID 3 (highest issued: 2)"},
      {"far beyond", 1ull << 62, cid(0x99), "retired connection ID 4611686018427387904 (highest issued: 2)"},
      {"own destination ID", 1, cid(0x01),
       "retired connection ID 1 (01010101), which was used as the Destination Connection ID on this packet"},
      {"handshake ID as destination", 0, cid(0xaa),
       "retired connection ID 0 (aaaaaaaa), which was used as the Destination Connection ID on this packet"},
  };
  // The cases share one generator, so each relies on the earlier errors having left its state
  // alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    utils::Error err = g->Retire(c.seq, c.sentTo, at(100));
    ASSERT_TRUE(err);
    const auto* te = err.As<qerr::TransportError>();
    ASSERT_NE(te, nullptr) << err.Text();
    EXPECT_EQ(te->ErrorCode, qerr::ProtocolViolation);
    EXPECT_FALSE(te->Remote);
    EXPECT_EQ(te->ErrorMessage, c.message);
  }
  // Nothing changed.
  EXPECT_EQ(g->activeConnIDs().size(), 3u);
  EXPECT_TRUE(g->connIDsToRetire().empty());
  EXPECT_EQ(frames.size(), 2u);
}

TEST_F(ConnIDGeneratorTest, RetiringReplacesAllButTheHandshakeID) {
  make();
  ASSERT_FALSE(g->SetMaxActiveConnIDs(4));  // 1, 2, 3
  // The packet is said to have arrived on ID 2, so that retiring 0 and then 1 does not hit the
  // check on the packet's own destination.
  ASSERT_FALSE(g->Retire(0, cid(0x02), at(10)));
  EXPECT_EQ(frames.size(), 3u);
  ASSERT_FALSE(g->Retire(1, cid(0x02), at(10)));
  EXPECT_EQ(issuedSeqs(), (std::vector<uint64_t>{1, 2, 3, 4}));
  // A repeated frame changes nothing, even one naming the packet's own ID.
  ASSERT_FALSE(g->Retire(1, cid(0x01), at(20)));
  ASSERT_FALSE(g->Retire(0, cid(0xaa), at(20)));
  EXPECT_EQ(frames.size(), 4u);
  // Of 0 to 3, the first two are gone and 4 has been added, which leaves 2, 3 and 4.
  EXPECT_EQ(g->activeConnIDs().size(), 3u);
  // One entry each for 0 and 1; the repeated frames with the later expiry added none.
  EXPECT_EQ(g->connIDsToRetire().size(), 2u);
  // Applying the limit again fills the place the handshake ID left, and no
  // more.
  ASSERT_FALSE(g->SetMaxActiveConnIDs(4));
  EXPECT_EQ(issuedSeqs(), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(g->activeConnIDs().size(), 4u);
}

TEST_F(ConnIDGeneratorTest, RetiredIDsStayRoutableUntilTheirExpiryInTimeOrder) {
  make();
  ASSERT_FALSE(g->SetMaxActiveConnIDs(6));  // 01.. to 05..
  ASSERT_FALSE(g->Retire(1, initial, at(300)));
  ASSERT_FALSE(g->Retire(2, initial, at(200)));
  ASSERT_FALSE(g->Retire(3, initial, at(300)));  // same time as 1: leaves after it
  g->SetHandshakeComplete(at(250));
  ASSERT_FALSE(g->Retire(4, initial, at(100)));

  struct Step {
    int now;
    std::vector<protocol::ConnectionID> removedNow;
  };
  // The queue now holds 4 at 100, 2 at 200, the client's ID at 250, then 1 and 3 at 300. The pairs
  // 99/100 and 249/250 show that an entry leaves exactly at its time and not before, and 1000
  // takes two entries in one call.
  const Step steps[] = {
      {99, {}},
      {100, {cid(4)}},
      {249, {cid(2)}},
      {250, {clientDest}},
      {299, {}},
      {1000, {cid(1), cid(3)}},
      {2000, {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.now);
    // Each step must see only its own removals.
    removed.clear();
    g->RemoveRetiredConnIDs(at(s.now));
    EXPECT_EQ(removed, s.removedNow);
  }
  EXPECT_TRUE(g->connIDsToRetire().empty());
}

TEST_F(ConnIDGeneratorTest, ClientHasNoOriginalDestinationIDToRetire) {
  make(4, false);
  g->SetHandshakeComplete(at(10));
  EXPECT_TRUE(g->connIDsToRetire().empty());
  g->RemoveAll();
  // No limit was applied and there is no client destination ID, so the handshake ID is the only
  // one left to remove.
  EXPECT_EQ(removed, (std::vector<protocol::ConnectionID>{initial}));
}

TEST_F(ConnIDGeneratorTest, RemoveAllUnregistersEveryID) {
  make();
  ASSERT_FALSE(g->SetMaxActiveConnIDs(3));
  ASSERT_FALSE(g->Retire(1, initial, at(100)));  // replaced by 3
  g->RemoveAll();
  // Empty only if the client's ID, the active 0, 2 and 3 and the retired 1 were each removed.
  EXPECT_TRUE(routable().empty());
  // The generator's own lists are unchanged, as only the transport is told.
  EXPECT_EQ(g->activeConnIDs().size(), 3u);
  EXPECT_EQ(g->connIDsToRetire().size(), 1u);
}

TEST_F(ConnIDGeneratorTest, ReplaceWithClosedHandsOverEveryID) {
  for (const std::vector<uint8_t>& connClose : {std::vector<uint8_t>{}, std::vector<uint8_t>{0x40, 1, 2, 3}}) {
    SCOPED_TRACE(connClose.size());
    replacedWith.clear();
    make();
    ASSERT_FALSE(g->SetMaxActiveConnIDs(3));
    // Retired first but with the later expiry, so finding 1 before 2 in the result proves an order
    // by time and not by arrival.
    ASSERT_FALSE(g->Retire(2, initial, at(200)));
    ASSERT_FALSE(g->Retire(1, initial, at(100)));
    g->ReplaceWithClosed(connClose, 600ms);
    ASSERT_EQ(replacedWith.size(), 1u);
    const auto& r = replacedWith[0];
    EXPECT_EQ(r.connClose, connClose);
    EXPECT_EQ(r.expiry, 600ms);
    // The client's first destination ID, the active ones, then the retired
    // ones by time.
    ASSERT_EQ(r.ids.size(), 6u);
    EXPECT_EQ(r.ids[0], clientDest);
    // Compared as a set, so the order among the active IDs is left open.
    EXPECT_EQ(std::set<std::string>({r.ids[1].String(), r.ids[2].String(), r.ids[3].String()}),
              std::set<std::string>({initial.String(), cid(3).String(), cid(4).String()}));
    EXPECT_EQ(r.ids[4], cid(1));
    EXPECT_EQ(r.ids[5], cid(2));
    // The handover takes the place of removal, so no ID may be unregistered as well.
    EXPECT_TRUE(removed.empty());
  }
}

}  // namespace
}  // namespace quic
