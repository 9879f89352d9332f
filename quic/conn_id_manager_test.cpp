#include "quic/conn_id_manager.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "quic/internal/qerr/errors.h"

namespace quic {
namespace {

protocol::ConnectionID cid(uint8_t fill, size_t len = 4) {
  return protocol::ParseConnectionID(std::vector<uint8_t>(len, fill));
}

protocol::StatelessResetToken token(uint8_t fill) {
  protocol::StatelessResetToken t;
  t.fill(fill);
  return t;
}

// Sequence number n comes with ID n n n n and token n n ... n.
wire::NewConnectionIDFrame ncid(uint64_t seq, uint64_t retirePriorTo = 0) {
  const auto b = static_cast<uint8_t>(seq);
  return wire::NewConnectionIDFrame(seq, retirePriorTo, cid(b), token(b));
}

class ConnIDManagerTest : public ::testing::Test {
 protected:
  ConnIDManagerTest() { make(initial); }

  void make(const protocol::ConnectionID& first) {
    m = std::make_unique<connIDManager>(
        first, [this](const protocol::StatelessResetToken& t) { ++tokens[t]; },
        [this](const protocol::StatelessResetToken& t) {
          ASSERT_GT(tokens[t], 0) << "removed a token never added";
          if (--tokens[t] == 0) tokens.erase(t);
        },
        [this](wire::FramePtr f) {
          auto* r = wire::FrameAs<wire::RetireConnectionIDFrame>(*f);
          ASSERT_NE(r, nullptr);
          retired.push_back(r->SequenceNumber);
        });
  }

  // Takes the retired sequence numbers seen so far.
  std::vector<uint64_t> takeRetired() { return std::exchange(retired, {}); }

  std::vector<uint64_t> queuedSeqs() const {
    std::vector<uint64_t> s;
    for (const auto& e : m->queue()) s.push_back(e.SequenceNumber);
    return s;
  }

  // The transport's table holds exactly the given tokens.
  void expectRegistered(std::vector<uint8_t> fills) {
    std::map<protocol::StatelessResetToken, int> want;
    for (uint8_t f : fills) ++want[token(f)];
    EXPECT_EQ(tokens, want);
  }

  void sendPackets(int n) {
    for (int i = 0; i < n; ++i) m->SentPacket();
  }

  const protocol::ConnectionID initial = cid(0xaa);
  std::unique_ptr<connIDManager> m;
  std::map<protocol::StatelessResetToken, int> tokens;
  std::vector<uint64_t> retired;
};

TEST_F(ConnIDManagerTest, SwitchesToTheFirstSpareOnlyOnceTheHandshakeIsComplete) {
  ASSERT_FALSE(m->Add(ncid(1)));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(m->Get(), initial);
    m->SentPacket();
  }
  EXPECT_TRUE(retired.empty());
  expectRegistered({});
  m->SetHandshakeComplete();
  EXPECT_EQ(m->Get(), cid(1));
  EXPECT_EQ(takeRetired(), (std::vector<uint64_t>{0}));
  expectRegistered({1});
  EXPECT_TRUE(m->IsActiveStatelessResetToken(token(1)));
  EXPECT_FALSE(m->IsActiveStatelessResetToken(token(2)));
  // No further spare: no further switch however many packets go out.
  sendPackets(20000);
  EXPECT_EQ(m->Get(), cid(1));
  EXPECT_TRUE(retired.empty());
}

TEST_F(ConnIDManagerTest, HandshakeTokenIsReplacedAtTheFirstSwitch) {
  m->SetStatelessResetToken(token(0xee));
  expectRegistered({0xee});
  EXPECT_TRUE(m->IsActiveStatelessResetToken(token(0xee)));
  ASSERT_FALSE(m->Add(ncid(1)));
  m->SetHandshakeComplete();
  EXPECT_EQ(m->Get(), cid(1));
  expectRegistered({1});
  EXPECT_FALSE(m->IsActiveStatelessResetToken(token(0xee)));
}

TEST_F(ConnIDManagerTest, AtMostThreeSpareIDs) {
  for (uint64_t seq = 1; seq <= 3; ++seq) ASSERT_FALSE(m->Add(ncid(seq)));
  utils::Error err = m->Add(ncid(4));
  ASSERT_TRUE(err);
  const auto* te = err.As<qerr::TransportError>();
  ASSERT_NE(te, nullptr) << err.Text();
  EXPECT_EQ(te->ErrorCode, qerr::ConnectionIDLimitError);
  EXPECT_EQ(te->ErrorMessage, "");
  EXPECT_EQ(err.Text(), "CONNECTION_ID_LIMIT_ERROR (local)");
}

TEST_F(ConnIDManagerTest, RetirePriorToPassingTheActiveIDSwitchesAtOnce) {
  ASSERT_FALSE(m->Add(ncid(1)));
  ASSERT_FALSE(m->Add(ncid(2)));
  m->SetHandshakeComplete();
  EXPECT_EQ(m->Get(), cid(1));
  // Spares 2, 3 and 4 and active 1; a Retire Prior To of 2 retires 1.
  ASSERT_FALSE(m->Add(ncid(3)));
  ASSERT_FALSE(m->Add(ncid(4, 2)));
  EXPECT_EQ(m->activeSequenceNumber(), 2u);
  EXPECT_EQ(takeRetired(), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(queuedSeqs(), (std::vector<uint64_t>{3, 4}));
  // Sequence 5 retiring everything before it while 2 is active.
  ASSERT_FALSE(m->Add(ncid(5, 5)));
  EXPECT_EQ(takeRetired(), (std::vector<uint64_t>{3, 4, 2}));
  EXPECT_EQ(m->activeSequenceNumber(), 5u);
  EXPECT_TRUE(m->queue().empty());
  EXPECT_EQ(m->Get(), cid(5));
  expectRegistered({5});
}

TEST_F(ConnIDManagerTest, OldAndRepeatedFrames) {
  ASSERT_FALSE(m->Add(ncid(3)));
  ASSERT_FALSE(m->Add(ncid(5, 4)));  // retires 3 (and the watermark covers 0 to 3)
  EXPECT_EQ(takeRetired(), (std::vector<uint64_t>{3, 0}));
  EXPECT_EQ(m->activeSequenceNumber(), 5u);
  ASSERT_FALSE(m->Add(ncid(6)));

  struct Case {
    const char* name;
    wire::NewConnectionIDFrame f;
    std::vector<uint64_t> retiredNow;
  };
  const Case cases[] = {
      {"below the watermark", ncid(2), {2}},
      {"below the active ID", ncid(4), {4}},
      {"the active ID again", ncid(5, 4), {}},
      {"a spare again", ncid(6), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(m->Add(c.f));
    EXPECT_EQ(takeRetired(), c.retiredNow);
    EXPECT_EQ(queuedSeqs(), (std::vector<uint64_t>{6}));
    EXPECT_EQ(m->activeSequenceNumber(), 5u);
  }
}

TEST_F(ConnIDManagerTest, ConflictingRepetitions) {
  ASSERT_FALSE(m->Add(ncid(1)));
  ASSERT_FALSE(m->Add(ncid(3)));
  struct Case {
    const char* name;
    wire::NewConnectionIDFrame f;
    std::string text;
  };
  const Case cases[] = {
      {"other ID", wire::NewConnectionIDFrame(3, 0, cid(0x33), token(3)),
       "received conflicting connection IDs for sequence number 3"},
      {"other token", wire::NewConnectionIDFrame(1, 0, cid(1), token(0x11)),
       "received conflicting stateless reset tokens for sequence number 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    utils::Error err = m->Add(c.f);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.As<qerr::TransportError>(), nullptr);
    EXPECT_EQ(err.Text(), c.text);
  }
  // A gap is filled in order.
  ASSERT_FALSE(m->Add(ncid(2)));
  EXPECT_EQ(queuedSeqs(), (std::vector<uint64_t>{1, 2, 3}));
}

TEST_F(ConnIDManagerTest, ZeroLengthIDsTakeNoNewConnectionID) {
  make(protocol::ConnectionID());
  utils::Error err = m->Add(ncid(1));
  const auto* te = err.As<qerr::TransportError>();
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->ErrorCode, qerr::ProtocolViolation);
  EXPECT_EQ(te->ErrorMessage, "received NEW_CONNECTION_ID frame but zero-length connection IDs are in use");
  // Every path shares the empty ID; nothing is ever retired.
  auto p = m->GetConnIDForPath(1);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Len(), 0u);
  m->RetireConnIDForPath(1);
  EXPECT_TRUE(retired.empty());
}

TEST_F(ConnIDManagerTest, RotationFollowsThePacketBudget) {
  ASSERT_FALSE(m->Add(ncid(1)));
  m->SetHandshakeComplete();
  ASSERT_EQ(m->Get(), cid(1));
  ASSERT_FALSE(m->Add(ncid(2)));
  ASSERT_FALSE(m->Add(ncid(3)));
  takeRetired();
  // The budget drawn at the switch is at least 5000 and below 15000 packets.
  int sent = 0;
  while (m->Get() == cid(1) && sent < 15000) {
    m->SentPacket();
    ++sent;
  }
  EXPECT_GE(sent, protocol::PacketsPerConnectionID / 2);
  EXPECT_LT(sent, protocol::PacketsPerConnectionID * 3 / 2);
  EXPECT_EQ(m->activeSequenceNumber(), 2u);
  EXPECT_EQ(takeRetired(), (std::vector<uint64_t>{1}));
  expectRegistered({2});

  // Only one spare left: the used-up budget does not switch...
  sendPackets(15000);
  EXPECT_EQ(m->Get(), cid(2));
  // ... until a second spare arrives.
  ASSERT_FALSE(m->Add(ncid(4)));
  EXPECT_EQ(m->Get(), cid(3));
  EXPECT_EQ(takeRetired(), (std::vector<uint64_t>{2}));
}

TEST_F(ConnIDManagerTest, PathsBorrowSpareIDs) {
  ASSERT_FALSE(m->Add(ncid(1)));
  ASSERT_FALSE(m->Add(ncid(2)));
  EXPECT_EQ(m->GetConnIDForPath(7), cid(1));
  EXPECT_EQ(m->GetConnIDForPath(7), cid(1));
  EXPECT_EQ(m->GetConnIDForPath(8), cid(2));
  EXPECT_EQ(m->GetConnIDForPath(9), std::nullopt);
  expectRegistered({1, 2});
  EXPECT_TRUE(m->IsActiveStatelessResetToken(token(1)));
  EXPECT_TRUE(m->IsActiveStatelessResetToken(token(2)));

  m->RetireConnIDForPath(7);
  m->RetireConnIDForPath(9);  // nothing lent
  EXPECT_EQ(takeRetired(), (std::vector<uint64_t>{1}));
  expectRegistered({2});
  EXPECT_FALSE(m->IsActiveStatelessResetToken(token(1)));

  // A spare older than the last lent ID arrived late: retired at once.
  ASSERT_FALSE(m->Add(ncid(1)));
  EXPECT_EQ(takeRetired(), (std::vector<uint64_t>{1}));
  // Retire Prior To takes lent IDs back too.
  ASSERT_FALSE(m->Add(ncid(3, 3)));
  EXPECT_EQ(takeRetired(), (std::vector<uint64_t>{2, 0}));
  EXPECT_EQ(m->activeSequenceNumber(), 3u);
  expectRegistered({3});
  EXPECT_EQ(m->GetConnIDForPath(8), std::nullopt);
}

TEST_F(ConnIDManagerTest, RepeatedFramesOfIDsInUseChangeNothing) {
  for (uint64_t seq = 1; seq <= 3; ++seq) ASSERT_FALSE(m->Add(ncid(seq)));
  m->SetHandshakeComplete();
  ASSERT_EQ(m->Get(), cid(1));
  EXPECT_EQ(m->GetConnIDForPath(7), cid(2));
  EXPECT_EQ(m->GetConnIDForPath(8), cid(3));
  takeRetired();
  // The peer sends its frames again (our ACKs were lost): the active ID and
  // the lent ones are neither retired nor stored again as spares.
  for (uint64_t seq : {1, 2, 3}) {
    SCOPED_TRACE(seq);
    ASSERT_FALSE(m->Add(ncid(seq)));
    EXPECT_TRUE(retired.empty());
    EXPECT_TRUE(m->queue().empty());
  }
  expectRegistered({1, 2, 3});
  EXPECT_EQ(m->Get(), cid(1));

  // Once its path gave it back, a repeated ID is retired again.
  m->RetireConnIDForPath(8);
  ASSERT_FALSE(m->Add(ncid(3)));
  EXPECT_EQ(takeRetired(), (std::vector<uint64_t>{3, 3}));
  EXPECT_TRUE(m->queue().empty());
  expectRegistered({1, 2});

  // A repetition that raises Retire Prior To past the active ID when no
  // spare is left: the lent ID below it is retired, the active one stays.
  ASSERT_FALSE(m->Add(wire::NewConnectionIDFrame(4, 0, cid(4), token(4))));
  EXPECT_EQ(m->GetConnIDForPath(9), cid(4));
  ASSERT_FALSE(m->Add(ncid(4, 4)));
  EXPECT_EQ(takeRetired(), (std::vector<uint64_t>{2}));
  EXPECT_EQ(m->Get(), cid(1));
  expectRegistered({1, 4});
  // The next spare replaces it at once.
  ASSERT_FALSE(m->Add(ncid(5, 4)));
  EXPECT_EQ(m->activeSequenceNumber(), 5u);
  EXPECT_EQ(takeRetired(), (std::vector<uint64_t>{1}));
  expectRegistered({5, 4});
}

TEST_F(ConnIDManagerTest, PreferredAddressBringsSequenceNumberOne) {
  ASSERT_FALSE(m->AddFromPreferredAddress(cid(1), token(1)));
  // The same ID again in a frame is a repetition.
  ASSERT_FALSE(m->Add(ncid(1)));
  EXPECT_EQ(queuedSeqs(), (std::vector<uint64_t>{1}));
  utils::Error err = m->AddFromPreferredAddress(cid(9), token(1));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "received conflicting connection IDs for sequence number 1");
}

TEST_F(ConnIDManagerTest, ChangeInitialConnID) {
  m->ChangeInitialConnID(cid(0xbb));
  EXPECT_EQ(m->Get(), cid(0xbb));
  ASSERT_FALSE(m->Add(ncid(1)));
  m->SetHandshakeComplete();
  EXPECT_EQ(m->Get(), cid(1));
  EXPECT_DEATH(m->ChangeInitialConnID(cid(0xcc)), "expected first connection ID to have sequence number 0");
  EXPECT_DEATH(m->SetStatelessResetToken(token(0xcc)), "expected first connection ID to have sequence number 0");
}

TEST_F(ConnIDManagerTest, CloseUnregistersEveryToken) {
  m->SetStatelessResetToken(token(0xee));
  ASSERT_FALSE(m->Add(ncid(1)));
  ASSERT_FALSE(m->Add(ncid(2)));
  EXPECT_EQ(m->GetConnIDForPath(3), cid(1));
  expectRegistered({0xee, 1});
  m->Close();
  expectRegistered({});
  EXPECT_DEATH(m->Get(), "connection ID manager is closed");
  EXPECT_DEATH(m->GetConnIDForPath(4), "connection ID manager is closed");
  EXPECT_DEATH(m->RetireConnIDForPath(3), "connection ID manager is closed");
  EXPECT_DEATH(m->SetStatelessResetToken(token(1)), "connection ID manager is closed");
}

}  // namespace
}  // namespace quic
