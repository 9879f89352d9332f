// The connection's event loops on threads of their own, with the real send
// queues, and application threads on the streams: the thread-safety of the
// receive queue, the wake-ups, closing and destroying.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "quic/connection.h"
#include "quic/internal/qerr/errors.h"
#include "quic/stream_error.h"
#include "testing/conn_sim.h"
#include "testing/stream_io.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using testing::ConnPair;
using testing::SimOptions;

// Real time lets the loops and the application threads interleave as the system schedules them, so
// the tests check outcomes and not an exact order of events.
SimOptions realTime() {
  SimOptions o;
  o.RealTime = true;
  o.Trace = false;
  return o;
}

// Waits for the latch with a bound.
bool waitFor(utils::Latch& l, std::chrono::seconds d = 20s) { return l.WaitUntil(monotime::Now() + d); }

// The i / 509 term breaks the 256-byte period that i * 13 alone would have. With seed 0, byte 0 is
// 0 and byte 512 is 6656 + 1, which wraps to 1, so data displaced by 512 bytes does not compare
// equal.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13 + i / 509);
  return v;
}

// Gives a blocking call an upper bound, so that a lost wake-up shows as a failed check and not as
// a hang.
utils::Context timeout(std::chrono::seconds d) { return utils::WithTimeout(utils::Context::Background(), d).Ctx; }

// Four streams carry 200,000, 250,000, 300,000 and 350,000 bytes, each with its own seed, so data
// that strays to another stream is noticed. The client reverses the echo once more before
// comparing it with what it wrote.
TEST(ConnectionConcurrency, StreamsBothWaysFromApplicationThreads) {
  ConnPair pair(realTime());
  pair.StartThreads();
  ASSERT_TRUE(waitFor(pair.Client().conn->HandshakeComplete()));
  ASSERT_TRUE(waitFor(pair.Server().conn->HandshakeComplete()));

  constexpr int kStreams = 4;
  std::vector<std::thread> threads;
  // The threads report through these counters and return quietly on failure; a failed stream shows
  // as a count below kStreams after the joins.
  std::atomic<int> serverOK{0};
  std::atomic<int> clientOK{0};
  // The server echoes every stream's data back, reversed in order of bytes.
  threads.emplace_back([&] {
    std::vector<std::thread> echo;
    for (int i = 0; i < kStreams; ++i) {
      utils::Result<std::shared_ptr<Stream>> s = pair.Server().conn->AcceptStream(timeout(20s));
      // On a failed accept the echo threads already started are still joined below.
      if (!s) break;
      // The stream is captured by value, since s ends with this loop iteration while the thread
      // goes on.
      echo.emplace_back([&serverOK, str = *s] {
        utils::Error err;
        std::vector<uint8_t> got = testing::ReadAll(*str, err, 30s);
        if (err) return;
        std::reverse(got.begin(), got.end());
        (void)str->SetWriteDeadline(std::chrono::system_clock::now() + 30s);
        // Close ends the sending side, which is what lets the client's ReadAll come to an end.
        if (str->Write(got).N == got.size() && !str->Close()) ++serverOK;
      });
    }
    for (std::thread& t : echo) t.join();
  });
  for (int i = 0; i < kStreams; ++i) {
    // i is copied because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      utils::Result<std::shared_ptr<Stream>> s = pair.Client().conn->OpenStreamSync(timeout(20s));
      if (!s) return;
      std::shared_ptr<Stream> str = *s;
      const std::vector<uint8_t> data = pattern(200'000 + static_cast<size_t>(i) * 50'000, static_cast<uint8_t>(i));
      // Writing and reading the same stream overlap here, on two threads. The writer borrows data
      // and str by reference, so it is joined before this function returns.
      std::thread writer([&] {
        (void)str->SetWriteDeadline(std::chrono::system_clock::now() + 30s);
        if (str->Write(data).N == data.size()) (void)str->Close();
      });
      utils::Error err;
      std::vector<uint8_t> got = testing::ReadAll(*str, err, 30s);
      writer.join();
      std::reverse(got.begin(), got.end());
      if (!err && got == data) ++clientOK;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(serverOK.load(), kStreams);
  EXPECT_EQ(clientOK.load(), kStreams);
}

// Either close may win the race; what matters is that both ends report the same code and message,
// never the code of one and the text of the other. Several rounds give the threads several chances
// to interleave differently.
TEST(ConnectionConcurrency, ConcurrentClosesAgreeOnOneReason) {
  for (int round = 0; round < 5; ++round) {
    ConnPair pair(realTime());
    pair.StartThreads();
    // An application's close code travels only in 0-RTT or 1-RTT packets, so the handshake has to
    // be done before the server can be expected to see it.
    ASSERT_TRUE(waitFor(pair.Server().conn->HandshakeComplete()));
    std::thread a([&] { (void)pair.Client().conn->CloseWithError(0xa, "from a"); });
    std::thread b([&] { (void)pair.Client().conn->CloseWithError(0xb, "from b"); });
    a.join();
    b.join();
    // Both calls returned: the loop has ended.
    EXPECT_TRUE(pair.Client().conn->Context().Done().IsSet());
    // Nobody closes the server here: it has to end through the client's CONNECTION_CLOSE.
    ASSERT_TRUE(pair.Server().conn->Context().WaitUntil(monotime::Now() + 10s));
    // The results are read after Join, once the loop threads are finished.
    pair.Join();
    const auto* local = pair.Client().result.As<qerr::ApplicationError>();
    const auto* remote = pair.Server().result.As<qerr::ApplicationError>();
    ASSERT_NE(local, nullptr) << pair.Client().result.Text();
    ASSERT_NE(remote, nullptr) << pair.Server().result.Text();
    EXPECT_EQ(local->ErrorCode, remote->ErrorCode);
    EXPECT_EQ(local->ErrorMessage, remote->ErrorMessage);
    EXPECT_TRUE(remote->Remote);
  }
}

// One thread blocks in AcceptStream and one in Read while a third destroys the connection. Both
// must come back with an error other than their own deadline.
TEST(ConnectionConcurrency, DestroyWakesEveryWaiter) {
  ConnPair pair(realTime());
  pair.StartThreads();
  ASSERT_TRUE(waitFor(pair.Client().conn->HandshakeComplete()));
  utils::Result<std::shared_ptr<Stream>> s = pair.Client().conn->OpenStreamSync(timeout(10s));
  ASSERT_TRUE(s);
  std::shared_ptr<Stream> str = *s;
  std::atomic<int> woken{0};
  // Each waits far longer than the test takes; an error before that is
  // the connection's.
  std::thread acceptor([&] {
    utils::Result<std::shared_ptr<Stream>> r = pair.Client().conn->AcceptStream(timeout(30s));
    if (!r && !utils::Is(r.error(), utils::ErrDeadlineExceeded())) ++woken;
  });
  std::thread readerThread([&] {
    std::vector<uint8_t> buf(100);
    (void)str->SetReadDeadline(std::chrono::system_clock::now() + 30s);
    // Nothing is written to this stream by either side, so Read has no data to return.
    const IOResult r = str->Read(buf);
    if (r.Err && !utils::Is(r.Err, errDeadline())) ++woken;
  });
  // Gives both threads time to reach their blocking calls before the connection goes away.
  std::this_thread::sleep_for(20ms);
  const utils::Error cause = utils::NewError("transport closed");
  // destroy takes the immediate path of handleCloseError, which keeps an error of unknown type
  // unchanged. Through closeLocal the same cause would become an InternalError and the checks for
  // it would fail.
  pair.Client().conn->destroy(cause);
  EXPECT_TRUE(pair.Client().conn->Context().Done().IsSet());
  EXPECT_TRUE(utils::Is(pair.Client().conn->Context().Cause(), cause));
  acceptor.join();
  readerThread.join();
  EXPECT_EQ(woken.load(), 2);
  // The peer heard nothing: end it too instead of waiting for its idle
  // timeout.
  pair.Server().conn->destroy(cause);
  pair.Join();
  EXPECT_TRUE(utils::Is(pair.Client().result, cause));
}

TEST(ConnectionConcurrency, DatagramsFromAnotherThreadWhileTheLoopRuns) {
  ConnPair pair(realTime());
  pair.StartThreads();
  ASSERT_TRUE(waitFor(pair.Server().conn->HandshakeComplete()));
  // Junk for the server's ID from a thread of its own, beside the client's
  // real traffic: dropped or queued, never in the way.
  std::atomic<bool> stop{false};
  const protocol::ConnectionID id = pair.ServerConnID();
  std::thread junk([&] {
    for (int i = 0; i < 2000 && !stop.load(); ++i) {
      receivedPacket p;
      p.buffer = PacketBufferRef::New();
      p.buffer->SetLen(80);
      std::fill(p.buffer->Storage().begin(), p.buffer->Storage().begin() + 80, static_cast<uint8_t>(i));
      // 0x41 has the long-header bit clear and the fixed bit set, so this looks like a
      // short-header packet, whose connection ID starts at byte 1. The rest stays filler.
      p.buffer->Storage()[0] = 0x41;
      std::copy(id.Bytes().begin(), id.Bytes().end(), p.buffer->Storage().begin() + 1);
      p.data = p.buffer->Data();
      p.rcvTime = monotime::Now();
      pair.Server().conn->handlePacket(std::move(p));
    }
  });
  utils::Result<std::shared_ptr<Stream>> s = pair.Client().conn->OpenStreamSync(timeout(10s));
  ASSERT_TRUE(s);
  const std::vector<uint8_t> data = pattern(300'000, 9);
  (void)(*s)->SetWriteDeadline(std::chrono::system_clock::now() + 30s);
  // The server accepts the stream only after this returns, so all 300,000 bytes must be taken
  // before any application reads them.
  ASSERT_EQ((*s)->Write(data).N, data.size());
  ASSERT_FALSE((*s)->Close());
  utils::Result<std::shared_ptr<Stream>> in = pair.Server().conn->AcceptStream(timeout(10s));
  ASSERT_TRUE(in);
  utils::Error err;
  EXPECT_TRUE(testing::ReadAll(**in, err, 30s) == data);
  EXPECT_FALSE(err) << err.Text();
  // Ends the junk early if packets are left; the thread refers to pair and stop, so it is joined
  // before they go out of scope.
  stop = true;
  junk.join();
}

}  // namespace
}  // namespace quic
