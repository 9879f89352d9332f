/*
 * Runs the ECN tracker through its states by sending numbered packets and feeding back
 * acknowledgements with chosen counts, or losses. Most tests begin with ten packets, which
 * completes the testing phase and leaves the tracker in the unknown state. A table covers the
 * verdict on a single first ACK; the other tests cover sequences where earlier counts or losses
 * matter.
 */
#include "quic/internal/ackhandler/ecn_tracker.h"

#include <gtest/gtest.h>

#include <vector>

namespace quic::ackhandler {
namespace {

using protocol::ECNNon;
using protocol::ECT0;

// Sends packets 0, 1, 2, ... with the marking the tracker asks for.
class ECNFixture : public ::testing::Test {
 protected:
  ECNFixture() : t(utils::NewLogger(utils::LogLevelNothing), nullptr) {}

  // Mode comes first because it starts the test, and SentPacket must be told the same marking.
  ECN send() {
    const ECN e = t.Mode();
    t.SentPacket(next++, e);
    return e;
  }
  void sendN(int n) {
    for (int i = 0; i < n; i++) send();
  }
  bool ack(std::vector<PacketNumber> pns, int64_t ect0, int64_t ect1, int64_t ce) {
    std::vector<packetWithPacketNumber> list;
    // The packet pointer can stay null, as the tracker reads only the number.
    for (PacketNumber pn : pns) list.push_back({pn, nullptr});
    return t.HandleNewlyAcked(list, ect0, ect1, ce);
  }

  ecnTracker t;
  PacketNumber next = 0;
};

TEST_F(ECNFixture, TestingThenUnknownThenCapable) {
  EXPECT_EQ(t.State(), ecnStateInitial);
  for (int i = 0; i < 10; i++) EXPECT_EQ(send(), ECT0) << i;
  EXPECT_EQ(t.State(), ecnStateUnknown);
  for (int i = 0; i < 5; i++) EXPECT_EQ(send(), ECNNon) << i;
  EXPECT_FALSE(ack({0}, 1, 0, 0));
  EXPECT_EQ(t.State(), ecnStateCapable);
  EXPECT_EQ(send(), ECT0);
}

// Each row: the packets acknowledged (after 10 testing packets) with the
// ACK's counts, and the state afterwards.
struct AckCase {
  const char* name;
  std::vector<PacketNumber> acked;
  int64_t ect0, ect1, ce;
  ecnState want;
  bool signal = false;  // congestion signalled
};

class ECNAckTable : public ECNFixture, public ::testing::WithParamInterface<AckCase> {};

TEST_P(ECNAckTable, Validation) {
  const AckCase& c = GetParam();
  sendN(10);
  EXPECT_EQ(ack(c.acked, c.ect0, c.ect1, c.ce), c.signal);
  EXPECT_EQ(t.State(), c.want);
}

// Some rows pass several checks before they fail. The -1 is not above the number sent and is
// caught as a decrease from 0. The huge CE count passes the comparison with the acknowledged
// packets and fails as mangling, since it is not below the 10 marks sent.
INSTANTIATE_TEST_SUITE_P(
    Rows, ECNAckTable,
    ::testing::Values(AckCase{"confirmed", {0}, 1, 0, 0, ecnStateCapable},
                      AckCase{"no_marks", {0}, 0, 0, 0, ecnStateFailed},
                      AckCase{"more_ect0_than_sent", {0}, 11, 0, 0, ecnStateFailed},
                      AckCase{"ect1_never_sent", {0}, 1, 1, 0, ecnStateFailed},
                      AckCase{"fewer_marks_than_marked_packets", {0, 1, 2}, 2, 0, 0, ecnStateFailed},
                      AckCase{"ce_counts_as_a_mark", {0, 1, 2}, 2, 0, 1, ecnStateCapable, true},
                      // The last testing packet does not count as ECT(0) here.
                      AckCase{"last_testing_packet", {9}, 0, 0, 0, ecnStateUnknown},
                      AckCase{"all_ce_is_mangling", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, 0, 10, ecnStateFailed},
                      AckCase{"huge_ce_count", {0}, 1, 0, INT64_MAX, ecnStateFailed},
                      AckCase{"negative_after_conversion", {0}, -1, 0, 0, ecnStateFailed}),
    [](const ::testing::TestParamInfo<AckCase>& i) { return std::string(i.param.name); });

TEST_F(ECNFixture, CountsMustNotDecrease) {
  sendN(10);
  EXPECT_FALSE(ack({0, 1}, 2, 0, 0));
  ASSERT_EQ(t.State(), ecnStateCapable);
  // The ECT(0) total goes from 2 back to 1, a difference of -1.
  EXPECT_FALSE(ack({2}, 1, 0, 0));
  EXPECT_EQ(t.State(), ecnStateFailed);
  // Failed is final.
  EXPECT_EQ(send(), ECNNon);
  // These counts would be plausible, but a failed tracker returns before looking at them.
  EXPECT_FALSE(ack({3}, 4, 0, 0));
  EXPECT_EQ(t.State(), ecnStateFailed);
}

TEST_F(ECNFixture, CongestionSignalOnlyWhenCapable) {
  sendN(10);
  // Unknown: a CE increase is no signal.
  EXPECT_FALSE(ack({0}, 0, 0, 1));
  EXPECT_EQ(t.State(), ecnStateUnknown);
  // ECT(0) rises by 1 and confirms ECN, but CE stays at 1, so there is nothing to signal.
  EXPECT_FALSE(ack({1}, 1, 0, 1));
  ASSERT_EQ(t.State(), ecnStateCapable);
  sendN(3);  // 10..12, ECT(0) again
  // Both totals rise by 1, which together covers the two newly acknowledged marked packets.
  EXPECT_TRUE(ack({10, 11}, 2, 0, 2));
  EXPECT_FALSE(ack({12}, 3, 0, 2));  // no new CE
  // Both counts rise although only one packet is newly acknowledged. Too few new marks fail
  // validation, surplus ones do not.
  EXPECT_TRUE(ack({2}, 4, 0, 3));
}

TEST_F(ECNFixture, LostTestingPackets) {
  sendN(10);
  // After nine losses one testing packet is still open, so there is no verdict yet (0 < 10 - 9).
  for (PacketNumber pn = 0; pn < 9; pn++) t.LostPacket(pn);
  EXPECT_EQ(t.State(), ecnStateUnknown);
  t.LostPacket(9);
  EXPECT_EQ(t.State(), ecnStateFailed);
}

TEST_F(ECNFixture, LostAndCEIsMangling) {
  sendN(10);
  for (PacketNumber pn = 0; pn < 9; pn++) t.LostPacket(pn);
  ASSERT_EQ(t.State(), ecnStateUnknown);
  // The only packet that was not lost came back CE-marked: 1 is not below 10 - 9.
  EXPECT_FALSE(ack({9}, 0, 0, 1));
  EXPECT_EQ(t.State(), ecnStateFailed);
}

TEST_F(ECNFixture, LossesOutsideTheTestAreIgnored) {
  sendN(15);
  // Packets 10 to 14 went out unmarked. Were these two losses counted, the total would reach 11
  // and ECN would fail.
  t.LostPacket(12);
  t.LostPacket(14);
  for (PacketNumber pn = 0; pn < 9; pn++) t.LostPacket(pn);
  EXPECT_EQ(t.State(), ecnStateUnknown);
}

TEST_F(ECNFixture, BrokenInvariants) {
  // The tracker is still in its initial state here, and an unsupported marking is allowed only
  // after failure.
  EXPECT_DEATH(t.SentPacket(0, protocol::ECNUnsupported), "didn't expect ECN to be unsupported");
  EXPECT_DEATH(t.SentPacket(0, protocol::ECNCE), "sent packet with unexpected ECN marking: CE");
}

}  // namespace
}  // namespace quic::ackhandler
