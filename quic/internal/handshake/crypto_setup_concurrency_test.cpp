// Connections of one server configuration share its ticket key, ticket
// data and anti-replay state; they run their handshakes on their own
// threads, and applications read a connection's state from others.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "quic/internal/handshake/crypto_setup.h"
#include "testing/test_certs.h"

namespace quic::handshake {
namespace {

// The client and server values differ only in OriginalDestinationConnectionID. Its eight bytes of
// 7 equal the id that handshakes() gives both constructors, so the client can match the two.
wire::TransportParameters params(bool server) {
  wire::TransportParameters tp;
  tp.InitialSourceConnectionID = protocol::ParseConnectionID(std::vector<uint8_t>{1, 2, 3, 4});
  tp.InitialMaxData = 1 << 20;
  if (server) tp.OriginalDestinationConnectionID = protocol::ParseConnectionID(std::vector<uint8_t>(8, 7));
  return tp;
}

// One handshake, then a ticket, then a resumed handshake with 0-RTT; returns
// whether every step worked.
bool handshakes(const std::shared_ptr<TLSConfig>& serverConf, const std::shared_ptr<TLSConfig>& clientConf,
                std::atomic<int>& zeroRTT) {
  utils::RTTStats rtt;
  auto logger = utils::NewLogger(utils::LogLevelNothing);
  const auto id = protocol::ParseConnectionID(std::vector<uint8_t>(8, 7));
  // Round 0 starts from the caller's empty session cache and does a full handshake. The ticket
  // stored at its end lets round 1 resume, so a good call adds one to zeroRTT.
  for (int round = 0; round < 2; ++round) {
    auto client = NewCryptoSetupClient(id, params(false), clientConf, true, rtt, nullptr, logger, protocol::Version1);
    auto server = NewCryptoSetupServer(id, utils::NetAddr(), utils::NetAddr(), params(true), serverConf, true, rtt,
                                       nullptr, logger, protocol::Version1);
    // The watcher holds references to done and server, so it must be joined before either goes out
    // of scope. Until the join, failures are gathered in ok instead of returning early, since
    // destroying a joinable thread ends the process.
    std::atomic<bool> done{false};
    // Another thread watches the server's state while the handshake runs.
    std::thread watcher([&] {
      for (int i = 0; i < 1000 && !done.load(); ++i) (void)server->ConnectionState();
    });
    bool ok = !client->StartHandshake(utils::Context::Background()) &&
              !server->StartHandshake(utils::Context::Background());
    for (int i = 0; ok && i < 20; ++i) {
      bool progressed = false;
      for (auto* pair : {&client, &server}) {
        auto& from = *pair;
        auto& to = pair == &client ? server : client;
        for (Event ev = from->NextEvent(); ev.Kind != EventNoEvent; ev = from->NextEvent()) {
          progressed = true;
          // Other event kinds are dropped here and merely count as progress. After a failure the
          // queues are still drained, but ok stops further delivery.
          if (ev.Kind == EventWriteInitialData || ev.Kind == EventWriteHandshakeData) {
            ok = ok && !to->HandleMessage(ev.Data, ev.Kind == EventWriteInitialData ? protocol::EncryptionInitial
                                                                                    : protocol::EncryptionHandshake);
          }
        }
      }
      if (!progressed) break;
    }
    done = true;
    watcher.join();
    if (!ok || !server->ConnectionState().ConnectionState.HandshakeComplete) return false;
    if (server->ConnectionState().Used0RTT) zeroRTT++;
    auto ticket = server->GetSessionTicket();
    if (!ticket || ticket->empty()) return false;
    // Taking the ticket puts the session into the client's cache, where the next round looks for
    // it.
    if (client->HandleMessage(*ticket, protocol::Encryption1RTT)) return false;
  }
  return true;
}

TEST(CryptoSetupConcurrency, ServersShareTicketsAndAntiReplay) {
  const testing::TestCertificate& cert = testing::LocalhostCert();
  auto serverConf = std::make_shared<TLSConfig>();
  // The configuration is filled in before the first thread starts. After that the threads share
  // this one object, and with it the ticket key and anti-replay state.
  serverConf->Certificates = {cert.Cert};
  serverConf->NextProtos = {"plexora-test"};
  constexpr int kThreads = 4;
  std::atomic<int> zeroRTT{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      auto clientConf = std::make_shared<TLSConfig>();
      clientConf->ServerName = "localhost";
      clientConf->RootCAs = cert.Pool;
      clientConf->NextProtos = {"plexora-test"};
      // Each thread has its own cache, so it resumes with its own ticket and not another thread's.
      // One slot is enough for one server name.
      clientConf->ClientSessionCache = NewLRUClientSessionCache(1);
      if (!handshakes(serverConf, clientConf, zeroRTT)) failures++;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Every client's second handshake resumed with 0-RTT.
  EXPECT_EQ(zeroRTT.load(), kThreads);
}

}  // namespace
}  // namespace quic::handshake
