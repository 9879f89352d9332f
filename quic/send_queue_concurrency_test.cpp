/*
 * Runs the queue and the send connection with real threads on both sides. A producer task plays
 * the event loop: it sends only while WouldBlock() is false and otherwise waits on Available(),
 * while Run writes on its own thread. Each datagram carries its sequence number, so the recorded
 * or received numbers show loss and reordering. The tests cover a full drain, a write error in
 * mid-stream, a change of peer address during writes, and a trip over real loopback sockets. Waits
 * have time limits, so that a missed wake-up shows as a failed check.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "quic/send_conn.h"
#include "quic/send_queue.h"
#include "quic/send_queue_test_util.h"
#include "quic/socket_test_util.h"
#include "quic/sys_conn.h"

namespace quic {
namespace {

using namespace std::chrono_literals;

// The number is copied in the machine's own byte order. numberOf reads it back the same way, which
// works because sender and receiver are one process.
PacketBufferRef numbered(uint32_t i) {
  PacketBufferRef b = PacketBufferRef::New();
  std::memcpy(b->Storage().data(), &i, 4);
  b->SetLen(4);
  return b;
}

// Data shorter than four bytes yields 0, the same as a real first datagram, so a caller that must
// tell them apart checks the size itself.
uint32_t numberOf(std::span<const uint8_t> b) {
  uint32_t i = 0;
  if (b.size() >= 4) std::memcpy(&i, b.data(), 4);
  return i;
}

// The event loop's side: send when the queue has room, otherwise wait for
// Available(). False when a wait took longer than 10 s.
bool sendAll(sender& q, uint32_t n, protocol::ECN ecn) {
  for (uint32_t i = 0; i < n; ++i) {
    // A token is only a hint: it may come before a slot is free, so the queue is asked again after
    // every wake-up.
    while (q.WouldBlock()) {
      if (!q.Available().WaitUntil(monotime::Now() + 10s)) return false;
    }
    q.Send(numbered(i), 0, ecn);
  }
  return true;
}

TEST(SendQueueConcurrency, LoopAndRunKeepTheOrder) {
  // The inner block ends the Run thread and destroys queue and connection before Verify counts
  // buffers.
  bufferLeakCheck leaks;
  {
    auto conn = std::make_shared<fakeSendConn>();
    // Writes 3, 10, 17 and so on fail. The fake records a write before it asks for the error, so
    // these still appear in Writes() and the count stays n.
    conn->fail = [](size_t i) { return i % 7 == 3 ? NewSyscallError("sendmsg", EMSGSIZE) : utils::Error(); };
    auto q = newSendQueue(conn);
    runInThread run(*q);
    constexpr uint32_t n = 2000;
    auto loop = std::async(std::launch::async, [&] {
      const bool ok = sendAll(*q, n, protocol::ECNNon);
      // Closing from the producer's thread keeps the rule that Send and Close come from the same
      // thread.
      q->Close();
      return ok;
    });
    ASSERT_EQ(loop.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(loop.get()) << "Available() never came";
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    utils::Error err = run.get();
    EXPECT_FALSE(err) << err;
    const auto w = conn->Writes();
    ASSERT_EQ(w.size(), n);  // Close returned after every entry was written
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(numberOf(w[i].data), i);
  }
  leaks.Verify();
}

TEST(SendQueueConcurrency, WriteErrorWhileTheLoopSends) {
  bufferLeakCheck leaks;
  {
    auto conn = std::make_shared<fakeSendConn>();
    conn->fail = [](size_t i) { return i == 500 ? NewSyscallError("sendmsg", ENETUNREACH) : utils::Error(); };
    auto q = newSendQueue(conn);
    runInThread run(*q);
    // After Run has stopped, Send drops: the loop never blocks for good.
    auto loop = std::async(std::launch::async, [&] { return sendAll(*q, 2000, protocol::ECNNon); });
    ASSERT_EQ(loop.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(loop.get());
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(IsErrno(run.get(), ENETUNREACH));
    // Writes 0 to 500 are recorded, the failing one included; what was queued behind it is
    // dropped.
    EXPECT_EQ(conn->Writes().size(), 501u);
    // Run has already returned, so this does not wait.
    q->Close();
  }
  leaks.Verify();
}

// The address and the control data of one write always belong together,
// while the event loop replaces them.
TEST(SendConnConcurrency, ChangeRemoteAddrWhileWriting) {
  auto raw = std::make_shared<recordingRawConn>(*utils::NetAddr::ParseUDP("0.0.0.0:4242"));
  const utils::NetAddr a = *utils::NetAddr::ParseUDP("192.0.2.1:443");
  const utils::NetAddr b = *utils::NetAddr::ParseUDP("[2001:db8::1]:443");
  // The two infos differ in address family and interface index, so an address paired with the
  // other's control data cannot compare equal.
  const packetInfo infoA{utils::IPAddr::V4(192, 0, 2, 7), 1};
  const packetInfo infoB{*utils::IPAddr::Parse("2001:db8::7"), 2};
  auto c = newSendConn(raw, a, infoA, nullptr);
  std::atomic<bool> done{false};
  auto writer = std::async(std::launch::async, [&] {
    const std::vector<uint8_t> p = {1};
    for (int i = 0; i < 2000; ++i) {
      // An error converts to true and ends the writer early.
      if (c->Write(p, 0, protocol::ECT0)) return false;
      (void)c->RemoteAddr();
    }
    done = true;
    return true;
  });
  // Stops early once the writer is done, since further changes would test nothing.
  for (int i = 0; i < 500 && !done.load(); ++i) {
    if (i % 2 == 0) {
      c->ChangeRemoteAddr(b, infoB);
    } else {
      c->ChangeRemoteAddr(a, infoA);
    }
  }
  ASSERT_EQ(writer.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(writer.get());
  const controlMessages oobA = infoA.OOB();
  const controlMessages oobB = infoB.OOB();
  const std::vector<uint8_t> wantA(oobA.Bytes().begin(), oobA.Bytes().end());
  const std::vector<uint8_t> wantB(oobB.Bytes().begin(), oobB.Bytes().end());
  // How many writes went to each address depends on scheduling, so only the pairing is checked.
  for (const auto& w : raw->Writes()) {
    if (w.addr == a) {
      ASSERT_EQ(w.oob, wantA);
    } else {
      ASSERT_EQ(w.addr, b);
      ASSERT_EQ(w.oob, wantB);
    }
  }
}

// The whole send path over loopback: loop, queue, send connection, socket.
TEST(SendQueueConcurrency, LoopbackEndToEnd) {
  bufferLeakCheck leaks;
  {
    auto serverSock = listenUDPForTest("127.0.0.1:0");
    auto clientSock = listenUDPForTest("0.0.0.0:0");
    ASSERT_TRUE(serverSock && clientSock);
    auto server = wrapConn(serverSock);
    auto client = wrapConn(clientSock);
    ASSERT_TRUE(server.has_value() && client.has_value());
    // The client socket is bound to the wildcard address; this names the local side, and the
    // reader compares each source with conn->LocalAddr().
    const packetInfo from{utils::IPAddr::V4(127, 0, 0, 1), 0};
    auto conn = newSendConn(*client, serverSock->LocalAddr(), from, nullptr);
    auto q = newSendQueue(conn);
    runInThread run(*q);

    const protocol::ECN mark = conn->capabilities().ECN ? protocol::ECT0 : protocol::ECNUnsupported;
    // Without ECN support nothing is marked, and the receiver then reports ECNNon rather than
    // ECNUnsupported.
    const protocol::ECN seenMark = conn->capabilities().ECN ? protocol::ECT0 : protocol::ECNNon;
    constexpr uint32_t n = 300;
    std::atomic<uint32_t> received{0};
    std::vector<int> seen(n, 0);
    // Ends the reader with an error if a datagram is lost, as it would otherwise wait for number n
    // for good.
    ASSERT_FALSE((*server)->SetReadDeadline(std::chrono::system_clock::now() + 20s));
    auto reader = std::async(std::launch::async, [&] {
      while (received.load() < n) {
        readPacketResult r = (*server)->ReadPacket();
        if (r.err) return r.err;
        const uint32_t i = numberOf(r.packet.data);
        if (r.packet.Size() != 4 || i >= n) return utils::NewError("unexpected datagram");
        if (r.packet.ecn != seenMark) return utils::NewError("lost the ECN mark");
        if (r.packet.remoteAddr != conn->LocalAddr()) return utils::NewError("unexpected source");
        // Only the reader touches seen until its future is ready, so the vector needs no lock. A
        // duplicate raises received too, and then shows as a count other than 1.
        ++seen[i];
        ++received;
      }
      return utils::Error();
    });
    // A window keeps small socket buffers from overflowing.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // At most 64 datagrams are unread at a time: with none received, number 64 waits until the
    // first arrives, when 64 - 1 = 63 lets it go.
    for (uint32_t i = 0; i < n && std::chrono::steady_clock::now() < deadline; ++i) {
      while (i - received.load() >= 64 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      while (q->WouldBlock()) ASSERT_TRUE(q->Available().WaitUntil(monotime::Now() + 10s));
      q->Send(numbered(i), 0, mark);
    }
    q->Close();
    // Longer than the 20 s read deadline, so a stuck reader reports its own error first.
    ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
    utils::Error err = reader.get();
    ASSERT_FALSE(err) << err << " after " << received.load();
    for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(seen[i], 1) << i;
  }
  leaks.Verify();
}

}  // namespace
}  // namespace quic
