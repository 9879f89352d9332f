/*
 * Checks the queue step by step against a fake send connection that records writes, fails chosen
 * ones and can hold them back. Many tests queue entries before Run starts, which makes the
 * contents of the queue certain, and then let Close wait until Run has drained them. Others hold a
 * write inside the fake to fix the moment at which the queue is full. The fixture counts packet
 * buffers around each of its tests, so an entry that is dropped or left behind must still give its
 * buffer back.
 */
#include "quic/send_queue.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quic/send_queue_test_util.h"
#include "quic/socket_test_util.h"

namespace quic {
namespace {

using namespace std::chrono_literals;

class SendQueueTest : public ::testing::Test {
 protected:
  // Runs after the test body, when its local queue and connection are gone, so a buffer still
  // missing here is a leak.
  void TearDown() override { leaks_.Verify(); }

  bufferLeakCheck leaks_;
};

// Run may not have begun when Close is called. It still writes everything, because it leaves its
// loop only when the queue is empty and Close was called.
TEST_F(SendQueueTest, WritesInOrderAndCloseDrainsTheQueue) {
  auto conn = std::make_shared<fakeSendConn>();
  auto q = newSendQueue(conn);
  for (uint8_t i = 0; i < 3; ++i) q->Send(bufferWith({i, i}), 0, protocol::ECNNon);
  auto run = runInThread(*q);
  q->Close();  // returns only after the three writes
  const auto w = conn->Writes();
  ASSERT_EQ(w.size(), 3u);
  for (uint8_t i = 0; i < 3; ++i) {
    EXPECT_EQ(w[i].data, (std::vector<uint8_t>{i, i}));
    EXPECT_EQ(w[i].kind, fakeSendConn::kWrite);
    EXPECT_EQ(w[i].ecn, protocol::ECNNon);
  }
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(run.get());
  // A stopped queue drops what it is given.
  q->Send(bufferWith({9}), 0, protocol::ECNNon);
  q->SendPath(bufferWith({9}), 0, protocol::ECNNon, *utils::NetAddr::ParseUDP("192.0.2.1:1"), {});
  EXPECT_FALSE(q->WouldBlock());
  EXPECT_EQ(conn->Writes().size(), 3u);
  q->Close();  // again: returns at once
}

TEST_F(SendQueueTest, AvailableOnlyAfterAWriteFreedASlot) {
  auto conn = std::make_shared<fakeSendConn>();
  auto q = newSendQueue(conn);
  auto run = runInThread(*q);

  // A token from an earlier write is pending when the queue fills up.
  q->Send(bufferWith({0}), 0, protocol::ECNNon);
  // Write 0 must finish before Block, or it would be held back as well.
  ASSERT_TRUE(conn->WaitForWrites(1));
  conn->Block();
  q->Send(bufferWith({1}), 0, protocol::ECNNon);
  // Entering the second write also proves that Run has passed the Notify that followed entry 0, so
  // the old token exists before the queue fills.
  ASSERT_TRUE(conn->WaitForEntered(2));  // Run holds entry 1, the queue is empty
  // Entries 2 to 9 take the eight slots. WouldBlock() stays false before each of them and turns
  // true only after entry 9.
  for (uint8_t i = 2; i < 2 + sendQueueCapacity; ++i) {
    EXPECT_FALSE(q->WouldBlock());
    q->Send(bufferWith({i}), 0, protocol::ECNNon);
  }
  EXPECT_TRUE(q->WouldBlock());
  EXPECT_FALSE(q->Available().TryTake());  // filling the queue took the old token

  conn->Allow(1);  // entry 1 finishes; Run takes entry 2 and blocks again
  ASSERT_TRUE(q->Available().WaitUntil(monotime::Now() + 10s));
  // Run signals after write 1 but before it takes entry 2, so the queue may still be full when the
  // token arrives. Once the third write has been entered, the slot is certainly free.
  ASSERT_TRUE(conn->WaitForEntered(3));
  EXPECT_FALSE(q->WouldBlock());

  conn->Unblock();
  q->Close();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(run.get());
  const auto w = conn->Writes();
  // Entries 0 and 1 plus the eight that filled the queue: ten writes, numbered 0 to 9.
  ASSERT_EQ(w.size(), 2 + sendQueueCapacity);
  for (size_t i = 0; i < w.size(); ++i) EXPECT_EQ(w[i].data[0], i);
}

TEST_F(SendQueueTest, AvailableCanBeABitOfTheLoopsWakeSet) {
  auto conn = std::make_shared<fakeSendConn>();
  utils::WakeSet wakes;
  constexpr uint64_t bit = 1 << 3;
  auto q = newSendQueue(conn, wakes, bit);
  auto run = runInThread(*q);
  q->Send(bufferWith({1}), 0, protocol::ECNNon);
  // Waiting on the wake set itself shows that Run's signal reaches the bit given to newSendQueue.
  EXPECT_EQ(wakes.Wait(monotime::Now() + 10s, bit), bit);
  q->Close();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
}

TEST_F(SendQueueTest, MessageTooLongLosesOneDatagram) {
  auto conn = std::make_shared<fakeSendConn>();
  conn->fail = [](size_t i) { return i == 1 ? NewSyscallError("sendmsg", EMSGSIZE) : utils::Error(); };
  auto q = newSendQueue(conn);
  for (uint8_t i = 0; i < 3; ++i) q->Send(bufferWith({i}), 0, protocol::ECNNon);
  auto run = runInThread(*q);
  q->Close();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  // Run clears an EMSGSIZE error before it goes on, so the result after Close is no error.
  EXPECT_FALSE(run.get());
  // The fake records the failed write too, so three writes mean that entry 2 followed the failed
  // entry 1.
  EXPECT_EQ(conn->Writes().size(), 3u);
}

TEST_F(SendQueueTest, WriteErrorStopsRun) {
  auto conn = std::make_shared<fakeSendConn>();
  conn->fail = [](size_t i) { return i == 1 ? NewSyscallError("sendmsg", EPERM) : utils::Error(); };
  auto q = newSendQueue(conn);
  for (uint8_t i = 0; i < 4; ++i) q->Send(bufferWith({i}), 0, protocol::ECNNon);
  auto run = runInThread(*q);
  // Nobody has called Close: the write error alone ends Run.
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  utils::Error err = run.get();
  EXPECT_TRUE(IsErrno(err, EPERM)) << err;
  EXPECT_EQ(conn->Writes().size(), 2u);  // the entries behind the failed one are dropped
  // Ten sends exceed the capacity of eight, yet none stops the process, because a stopped queue
  // drops an entry before it looks at the length.
  for (int i = 0; i < 10; ++i) q->Send(bufferWith({9}), 0, protocol::ECT0);
  EXPECT_FALSE(q->WouldBlock());
  q->Close();
  EXPECT_EQ(conn->Writes().size(), 2u);
}

// One SendPath call and the send connection method it should end in.
struct pathCase {
  // Becomes part of the test's name, so it must be unique and made of letters and digits.
  const char* name;
  bool pathSender;  // the send connection offers WritePath
  // False passes an unset address, which means the connection's current peer.
  bool withAddr;
  uint16_t gsoSize;
  protocol::ECN ecn;
  fakeSendConn::writeKind want;  // kNone: Run fails with "sendQueue: path send unsupported"
};

class SendQueuePath : public SendQueueTest, public ::testing::WithParamInterface<pathCase> {};

TEST_P(SendQueuePath, Entry) {
  const pathCase& tc = GetParam();
  // The queue finds WritePath through a dynamic_cast in its constructor, so the fake's type alone
  // selects the route.
  std::shared_ptr<fakeSendConn> conn =
      tc.pathSender ? std::make_shared<fakePathSendConn>() : std::make_shared<fakeSendConn>();
  auto q = newSendQueue(conn);
  const utils::NetAddr addr = tc.withAddr ? *utils::NetAddr::ParseUDP("203.0.113.9:9000") : utils::NetAddr();
  const packetInfo info{utils::IPAddr::V4(192, 0, 2, 7), 4};
  q->SendPath(bufferWith({1, 2}), tc.gsoSize, tc.ecn, addr, info);
  auto run = runInThread(*q);
  q->Close();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  utils::Error err = run.get();
  const auto w = conn->Writes();
  // The queue refuses the entry before it calls the connection, so nothing is recorded.
  if (tc.want == fakeSendConn::kNone) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "sendQueue: path send unsupported");
    EXPECT_TRUE(w.empty());
    return;
  }
  ASSERT_FALSE(err) << err;
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].kind, tc.want);
  EXPECT_EQ(w[0].data, (std::vector<uint8_t>{1, 2}));
  if (tc.want == fakeSendConn::kWritePath) {
    EXPECT_EQ(w[0].addr, addr);
    EXPECT_EQ(w[0].info, info);
  }
  // WriteTo takes neither a segment size nor an ECN mark, so for that route only the address is
  // left to compare.
  if (tc.want != fakeSendConn::kWriteTo) {
    EXPECT_EQ(w[0].gsoSize, tc.gsoSize);
    EXPECT_EQ(w[0].ecn, tc.ecn);
  } else {
    EXPECT_EQ(w[0].addr, addr);
  }
}

// An unset address goes to Write before anything else is looked at, so marks and segments are fine
// there. With an address and no WritePath, only an unmarked single datagram can go out; dropping
// the mark or the segment size silently would change what is sent.
INSTANTIATE_TEST_SUITE_P(
    Entries, SendQueuePath,
    ::testing::Values(
        pathCase{"NoAddrIsAPlainWrite", false, false, 1200, protocol::ECT0, fakeSendConn::kWrite},
        pathCase{"PathSender", true, true, 1200, protocol::ECT0, fakeSendConn::kWritePath},
        pathCase{"NotECTGoesOutThroughWriteTo", false, true, 0, protocol::ECNNon, fakeSendConn::kWriteTo},
        pathCase{"UnmarkedGoesOutThroughWriteTo", false, true, 0, protocol::ECNUnsupported, fakeSendConn::kWriteTo},
        pathCase{"ECT0NeedsAPathSender", false, true, 0, protocol::ECT0, fakeSendConn::kNone},
        pathCase{"ECT1NeedsAPathSender", false, true, 0, protocol::ECT1, fakeSendConn::kNone},
        pathCase{"CENeedsAPathSender", false, true, 0, protocol::ECNCE, fakeSendConn::kNone},
        pathCase{"SegmentsNeedAPathSender", false, true, 1200, protocol::ECNNon, fakeSendConn::kNone}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SendQueueTest, SendProbeWritesAtOnceAndIgnoresErrors) {
  auto conn = std::make_shared<fakeSendConn>();
  conn->fail = [](size_t) { return utils::NewError("unreachable"); };
  auto q = newSendQueue(conn);  // Run never starts: probes bypass the queue
  const auto addr = *utils::NetAddr::ParseUDP("203.0.113.9:9000");
  // The write happens on this thread, so it is recorded when SendProbe returns and no wait is
  // needed.
  q->SendProbe(bufferWith({7}), addr);
  const auto w = conn->Writes();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].kind, fakeSendConn::kWriteTo);
  EXPECT_EQ(w[0].addr, addr);
  EXPECT_FALSE(q->WouldBlock());
}

TEST(SendQueueDeathTest, SendIntoAFullQueue) {
  // The child process starts the test binary afresh instead of continuing from a fork, which
  // matters once other tests have used threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto q = newSendQueue(std::make_shared<fakeSendConn>());
  // Run never starts, so the eight entries stay and the ninth Send meets a full queue.
  for (size_t i = 0; i < sendQueueCapacity; ++i) q->Send(bufferWith({1}), 0, protocol::ECNNon);
  EXPECT_TRUE(q->WouldBlock());
  // The Send runs in the child process only; this process keeps its eight entries.
  EXPECT_DEATH(q->Send(bufferWith({1}), 0, protocol::ECNNon), "sendQueue.Send would have blocked");
}

TEST_F(SendQueueTest, DestroyedWithQueuedEntriesReleasesThem) {
  auto q = newSendQueue(std::make_shared<fakeSendConn>());
  for (size_t i = 0; i < 5; ++i) q->Send(bufferWith({1}), 0, protocol::ECNNon);
  // A buffer from NewLarge is queued beside the ordinary ones, so both kinds have to find their
  // way back.
  q->Send(PacketBufferRef::NewLarge(), 1200, protocol::ECNNon);
  q.reset();  // TearDown checks the pools
}

}  // namespace
}  // namespace quic
