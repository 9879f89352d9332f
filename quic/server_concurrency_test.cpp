// Threaded tests of the Transport and the server: a real handshake and
// stream over loopback UDP, and the table, routing, accepting and closing
// under concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "quic/connection.h"
#include "quic/server.h"
#include "quic/socket_test_util.h"
#include "quic/transport.h"
#include "quic/transport_test_util.h"
#include "testing/test_certs.h"
#include "testing/stream_io.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using testing::connIDOfLen;
using testing::clientTLS;
using testing::eventually;
using testing::loopbackClient;
using testing::serverTLS;
using testing::within;

// The server listens on port 0 so the system picks a free port, which the client then reads from
// Addr(). Each blocking step carries a ten-second limit, so a lost handshake fails the test
// instead of hanging it.
TEST(ServerLoopback, HandshakeAndStreamBetweenARealServerAndClient) {
  handshake::TLSConfig stls = serverTLS();
  Config sconf;
  sconf.MaxPaths = 4;
  auto l = ListenAddr("127.0.0.1:0", &stls, &sconf);
  ASSERT_TRUE(l) << l.error().Text();
  {
    loopbackClient client;
    ASSERT_FALSE(client.dial(l->Addr(), clientTLS()));
    auto sc = l->Accept(within(10s));
    ASSERT_TRUE(sc) << sc.error().Text();
    EXPECT_EQ((*sc)->RemoteAddr(), client.tr->rawConnection()->LocalAddr());

    std::vector<uint8_t> data(3000);
    // The pattern wraps at 256, so i = 20 gives 260 and is stored as 4. As 13 is odd, it repeats
    // only every 256 bytes, and lost or shifted data shows in the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
    auto cs = client.w->conn()->OpenStreamSync(within(10s));
    ASSERT_TRUE(cs) << cs.error().Text();
    (void)(*cs)->SetWriteDeadline(std::chrono::system_clock::now() + 10s);
    IOResult wr = (*cs)->Write(data);
    ASSERT_FALSE(wr.Err) << wr.Err.Text();
    // Closing the stream sends its end, without which ReadAll on the server's side would not
    // return.
    ASSERT_FALSE((*cs)->Close());

    auto ss = (*sc)->AcceptStream(within(10s));
    ASSERT_TRUE(ss) << ss.error().Text();
    utils::Error err;
    EXPECT_EQ(testing::ReadAll(**ss, err), data);
    EXPECT_FALSE(err) << err.Text();

    // The client goes away: the server's connection learns it.
    (void)client.w->conn()->CloseWithError(0, "");
    EXPECT_TRUE((*sc)->Context().WaitUntil(monotime::Now() + 10s));
  }
  EXPECT_FALSE(l->Close());
}

TEST(ServerLoopback, ConcurrentAcceptsShareTheQueue) {
  testing::fakeConnFactory factory;
  // The constructor hook is one static shared by the whole process, so the old value is kept and
  // put back at the end. Otherwise later tests would build fake connections.
  const newConnFunc saved = serverConnConstructor();
  serverConnConstructor() = factory.Func();
  auto conn = std::make_shared<testing::scriptedRawConn>();
  {
    Transport tr;
    tr.Conn = conn;
    handshake::TLSConfig tls;
    auto l = tr.Listen(&tls, nullptr);
    ASSERT_TRUE(l);
    constexpr int kConns = 24;
    std::atomic<int> accepted{0};
    std::vector<std::thread> acceptors;
    for (int i = 0; i < 4; ++i) {
      acceptors.emplace_back([&] {
        // An acceptor leaves its loop only when accept fails, normally because the listener was
        // closed.
        for (;;) {
          auto c = l->server()->accept(within(10s));
          if (!c) return;
          ++accepted;
        }
      });
    }
    // Connections are built on the server's own thread, so each index is waited for before it is
    // used. Completing the handshake is what makes a connection acceptable.
    std::thread completer([&] {
      for (int i = 0; i < kConns; ++i) {
        if (!eventually([&] { return factory.Count() > static_cast<size_t>(i); })) return;
        factory.Conns()[static_cast<size_t>(i)]->HandshakeComplete().Set();
      }
    });
    for (int i = 0; i < kConns; ++i) {
      // Seeds run from 0 to 23 * 9 = 207 and fit a byte without wrapping, so the 24 Initials carry
      // different destination IDs and open 24 connections.
      conn->Inject(testing::clientInitial(protocol::Version1, connIDOfLen(8, static_cast<uint8_t>(i * 9)),
                                          connIDOfLen(4)),
                   testing::addr("192.0.2.1:6000"));
    }
    completer.join();
    EXPECT_TRUE(eventually([&] { return accepted.load() == kConns; }));
    (void)l->Close();
    // Joining before Close would leave the acceptors blocked in accept until their own limit ran
    // out.
    for (auto& t : acceptors) t.join();
    // Checked again after the joins, when the count can no longer grow: a connection handed out
    // twice would push it above kConns.
    EXPECT_EQ(accepted.load(), kConns);
    factory.EndAll();
    (void)tr.Close();
  }
  serverConnConstructor() = saved;
}

TEST(TransportConcurrency, TableChangesWhileRoutingAndClosing) {
  auto conn = std::make_shared<testing::scriptedRawConn>();
  auto tr = std::make_unique<Transport>();
  tr->Conn = conn;
  ASSERT_FALSE(tr->init(false));
  std::vector<std::shared_ptr<testing::recordingHandler>> handlers;
  for (int i = 0; i < 4; ++i) handlers.push_back(std::make_shared<testing::recordingHandler>());
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300 && !stop; ++i) {
        // Each thread owns 50 seeds, so thread 2 cycles through 100 to 149. The threads contend
        // for the table but not for the same ID, and every ID comes back after 50 rounds.
        const auto id = connIDOfLen(4, static_cast<uint8_t>(t * 50 + i % 50));
        (void)tr->Add(id, handlers[static_cast<size_t>(t)]);
        (void)tr->Get(id);
        protocol::StatelessResetToken tok{};
        tok[0] = static_cast<uint8_t>(t);
        tr->AddResetToken(tok, handlers[static_cast<size_t>(t)]);
        if (i % 3 == 0) tr->Remove(id);
        // In rounds such as 0 and 21 the ID is removed and then replaced. The 1 ms lifetime lets
        // closed entries expire while the loops still run.
        if (i % 7 == 0) tr->ReplaceWithClosed({id}, {0x40, 1, 2}, 1ms);
        tr->RemoveResetToken(tok);
      }
    });
  }
  std::thread feeder([&] {
    for (int i = 0; i < 600 && !stop; ++i) {
      std::vector<uint8_t> b{0x41};
      // The 200 seeds cover the ranges of all four threads, so datagrams hit IDs that are being
      // added, removed or replaced. The first byte 0x41 has the long-header bit clear, which puts
      // the destination ID right behind it.
      const auto id = connIDOfLen(4, static_cast<uint8_t>(i % 200));
      b.insert(b.end(), id.Bytes().begin(), id.Bytes().end());
      b.resize(30, 0);
      conn->Inject(b, testing::addr("192.0.2.1:6000"));
    }
  });
  feeder.join();
  for (auto& t : threads) t.join();
  // Closing while connections may still be registered: each is destroyed.
  EXPECT_FALSE(tr->Close());
  tr.reset();
}

}  // namespace
}  // namespace quic
