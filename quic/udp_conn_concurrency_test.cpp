/*
 * Checks what a socket does when several threads use it at once. The fixture starts a read on an
 * idle socket in a background task and gives it time to block; its tests then stop that read from
 * the main thread, by deadline or by closing, and take its error from Result(). The last test
 * sends numbered datagrams from four writer threads to one reader, with two atomic counters
 * limiting how many are in flight.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "quic/internal/utils/latch.h"
#include "quic/socket_test_util.h"
#include "quic/sys_conn.h"
#include "quic/udp_conn.h"

namespace quic {
namespace {

using namespace std::chrono_literals;

// A reader blocked on an idle socket, and how it is stopped.
class BlockedReader : public ::testing::Test {
 protected:
  void SetUp() override {
    sock_ = listenUDPForTest("127.0.0.1:0");
    ASSERT_TRUE(sock_);
    auto c = wrapConn(sock_);
    ASSERT_TRUE(c.has_value());
    conn_ = *c;
    result_ = std::async(std::launch::async, [this] {
      started_.Set();
      readPacketResult r = conn_->ReadPacket();
      returned_ = true;
      return r.err;
    });
    // The latch shows only that the task runs, not that it has reached the system call. The pause
    // gives it time to block there, and returned_ then shows that the read did not end by itself.
    started_.Wait();
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(returned_.load()) << "the read returned before it was stopped";
  }

  // Call once per test: get() takes the error out of the future.
  utils::Error Result() {
    EXPECT_EQ(result_.wait_for(10s), std::future_status::ready);
    return result_.get();
  }

  std::shared_ptr<UDPConn> sock_;
  std::shared_ptr<rawConn> conn_;
  utils::Latch started_;
  std::atomic<bool> returned_{false};
  // Declared last and so destroyed first: the destructor of a future from std::async waits for its
  // task, which still uses the members above.
  std::future<utils::Error> result_;
};

TEST_F(BlockedReader, ReadDeadlineMovedToNow) {
  ASSERT_FALSE(conn_->SetReadDeadline(std::chrono::system_clock::now()));
  utils::Error err = Result();
  EXPECT_EQ(err, ErrIOTimeout());
  EXPECT_TRUE(err.Temporary());
  // Cleared again, the socket reads as before.
  ASSERT_FALSE(conn_->SetReadDeadline(std::chrono::system_clock::time_point{}));
  // The socket sends to its own address, so no second socket is needed to make it readable.
  ASSERT_FALSE(sock_->WriteTo(std::vector<uint8_t>{1}, sock_->LocalAddr()).err);
  readPacketResult r = conn_->ReadPacket();
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.packet.Size(), 1u);
}

TEST_F(BlockedReader, Close) {
  ASSERT_FALSE(conn_->Close());
  EXPECT_EQ(Result(), utils::ErrNetClosed());
  EXPECT_EQ(conn_->ReadPacket().err, utils::ErrNetClosed());
}

// Several threads write to one socket that another thread reads in batches;
// every datagram arrives exactly once and every buffer comes back.
TEST(UDPConnConcurrency, WritersAndABatchReader) {
  // Outlives the inner block, so the sockets and connections are destroyed before Verify counts
  // the buffers.
  bufferLeakCheck leaks;
  {
    auto serverSock = listenUDPForTest("127.0.0.1:0");
    ASSERT_TRUE(serverSock);
    auto server = wrapConn(serverSock);
    ASSERT_TRUE(server.has_value());
    constexpr int writers = 4;
    constexpr int perWriter = 250;
    constexpr int window = 64;  // datagrams in flight, so that small socket buffers overflow nowhere
    std::atomic<int> sent{0};
    std::atomic<int> received{0};
    // Only the reader task writes to this; the main thread looks at it after reader.get(), which
    // orders the two.
    std::vector<std::vector<int>> seen(writers, std::vector<int>(perWriter, 0));

    ASSERT_FALSE((*server)->SetReadDeadline(std::chrono::system_clock::now() + 20s));
    auto reader = std::async(std::launch::async, [&] {
      while (received.load() < writers * perWriter) {
        readPacketResult r = (*server)->ReadPacket();
        if (r.err) return r.err;
        if (r.packet.Size() != 8) return utils::NewError("unexpected datagram");
        uint32_t w, i;
        std::memcpy(&w, r.packet.data.data(), 4);
        std::memcpy(&i, r.packet.data.data() + 4, 4);
        // Both numbers index seen, so they are checked before use.
        if (w >= writers || i >= perWriter) return utils::NewError("unexpected datagram");
        ++seen[w][i];
        ++received;
      }
      return utils::Error();
    });
    std::vector<std::thread> threads;
    for (uint32_t w = 0; w < writers; ++w) {
      threads.emplace_back([&, w] {
        auto sock = ListenUDP(*utils::NetAddr::ParseUDP("127.0.0.1:0"));
        // A writer that gives up reports nothing itself. The reader then misses datagrams, runs
        // into its 20 s deadline and fails the test with that error.
        if (!sock) return;
        auto c = wrapConn(*sock);
        if (!c) return;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        for (uint32_t i = 0; i < perWriter; ++i) {
          // Check and increment are separate steps, so several writers may pass at once and exceed
          // the window slightly. After the deadline nobody waits here, which lets the joins finish
          // even if the reader has stopped.
          while (sent.load() - received.load() >= window && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
          }
          uint8_t b[8];
          std::memcpy(b, &w, 4);
          std::memcpy(b + 4, &i, 4);
          // Counted before sending, so the reader cannot count a datagram that sent does not
          // include yet.
          ++sent;
          if ((*c)->WritePacket(b, serverSock->LocalAddr(), {}, 0, protocol::ECT0).err) return;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
    utils::Error err = reader.get();
    ASSERT_FALSE(err) << err << " after " << received.load() << " datagrams";
    for (int w = 0; w < writers; ++w) {
      for (int i = 0; i < perWriter; ++i) EXPECT_EQ(seen[w][i], 1) << w << "/" << i;
    }
  }
  leaks.Verify();
}

}  // namespace
}  // namespace quic
