// Multipath between a real server and a real client over loopback UDP
// sockets. Linux routes all of 127.0.0.0/8 to the loopback interface, so
// 127.0.0.2 is a second local address without any set-up: the client opens
// an extra path from it, advertises it, and both sides send on both paths,
// each datagram from the local address of its path.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quic/client.h"
#include "quic/default_multipath_controller.h"
#include "quic/internal/qerr/errors.h"
#include "quic/path_scheduler.h"
#include "quic/server.h"
#include "testing/test_certs.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using utils::IPAddr;
using utils::NetAddr;

const char* const kALPN = "braidtrail";
const IPAddr extraIP = IPAddr::V4(127, 0, 0, 2);

utils::Context within(monotime::Duration d) { return utils::WithTimeout(utils::Context::Background(), d).Ctx; }

std::chrono::system_clock::time_point in(std::chrono::seconds d) { return std::chrono::system_clock::now() + d; }

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13 + i / 509);
  return v;
}

handshake::TLSConfig serverTLS() {
  handshake::TLSConfig t;
  t.Certificates = {testing::LocalhostCert().Cert};
  t.NextProtos = {kALPN};
  return t;
}

handshake::TLSConfig clientTLS() {
  handshake::TLSConfig t;
  t.RootCAs = testing::LocalhostCert().Pool;
  t.NextProtos = {kALPN};
  return t;
}

// Polls cond every millisecond for at most limit.
template <class F>
bool eventually(F cond, monotime::Duration limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Writes all of data to s and closes it.
utils::Error writeAll(Stream& s, const std::vector<uint8_t>& data) {
  (void)s.SetWriteDeadline(in(60s));
  IOResult r = s.Write(data);
  if (r.Err) return r.Err;
  return s.Close();
}

// Reads s to its end.
std::vector<uint8_t> readAll(Stream& s, utils::Error& err) {
  (void)s.SetReadDeadline(in(60s));
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(16384);
  for (;;) {
    IOResult r = s.Read(buf);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.N));
    if (r.Err) {
      if (!utils::Is(r.Err, utils::ErrEOF())) err = r.Err;
      return got;
    }
  }
}

// The path of ctl whose remote address is remote, if any.
std::optional<DefaultMultipathController::PathStatus> pathTowards(const DefaultMultipathController& ctl,
                                                                   const NetAddr& remote) {
  for (const auto& s : ctl.PathStatuses()) {
    if (s.Info.RemoteAddr == remote) return s;
  }
  return std::nullopt;
}

struct serverCase {
  const char* name;
  const char* listen;  // the server's bound address
};

class MultipathSockets : public ::testing::TestWithParam<serverCase> {};

// One stream each way at once, 2 MB in each direction, while the round-robin
// schedulers of both sides spread the packets over both paths.
TEST_P(MultipathSockets, SecondPathIsValidatedAndCarriesDataBothWays) {
  auto serverCtl = NewDefaultMultipathController(NewRoundRobinScheduler());
  auto clientCtl = NewDefaultMultipathController(NewRoundRobinScheduler());

  Config sconf;
  sconf.MaxPaths = 4;
  sconf.MultipathController = serverCtl;
  handshake::TLSConfig stls = serverTLS();
  auto ln = ListenAddr(std::string(GetParam().listen) + ":0", &stls, &sconf);
  ASSERT_TRUE(ln) << ln.error();
  const uint16_t port = ln->Addr().Port();
  const NetAddr serverAddr = NetAddr::UDP(IPAddr::V4(127, 0, 0, 1), port);

  const std::vector<uint8_t> up = pattern(2'000'000, 1);
  const std::vector<uint8_t> down = pattern(2'000'000, 2);

  // The server reads the client's stream while it writes its own.
  std::shared_ptr<Conn> serverConn;
  std::atomic<bool> serverAccepted{false};
  std::vector<uint8_t> serverGot;
  utils::Error serverErr, serverWriteErr;
  std::thread server([&] {
    auto sc = ln->Accept(within(20s));
    if (!sc) {
      serverErr = sc.error();
      return;
    }
    serverConn = *sc;
    serverAccepted = true;
    std::thread writer([&] {
      auto s = serverConn->OpenStreamSync(within(20s));
      if (!s) {
        serverWriteErr = s.error();
        return;
      }
      serverWriteErr = writeAll(**s, down);
    });
    auto ss = serverConn->AcceptStream(within(20s));
    if (ss) {
      serverGot = readAll(**ss, serverErr);
    } else {
      serverErr = ss.error();
    }
    writer.join();
  });

  Config cconf;
  cconf.MaxPaths = 4;
  cconf.MultipathController = clientCtl;
  cconf.MultipathAutoPaths = true;
  cconf.MultipathAutoAdvertise = true;
  cconf.MultipathAutoAddrs = std::vector<IPAddr>{extraIP};
  handshake::TLSConfig ctls = clientTLS();
  auto c = DialAddr(within(20s), serverAddr.String(), &ctls, &cconf);
  if (!c) server.join();
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE((*c)->ConnectionState().SupportsMultipath);
  const NetAddr clientPrimary = NetAddr::UDP(IPAddr::V4(127, 0, 0, 1), (*c)->LocalAddr().Port());
  const NetAddr clientExtra = NetAddr::UDP(extraIP, (*c)->LocalAddr().Port());

  // The server learns the extra address from the client's ADD_ADDRESS and
  // validates it with a PATH_CHALLENGE before it sends data there.
  const bool validated = eventually(
      [&] {
        auto p = pathTowards(*serverCtl, clientExtra);
        return p && p->Validated;
      },
      20s);
  EXPECT_TRUE(validated) << "the server never validated " << clientExtra;

  auto cs = (*c)->OpenStreamSync(within(20s));
  ASSERT_TRUE(cs) << cs.error();
  utils::Error clientWriteErr;
  std::thread writer([&] { clientWriteErr = writeAll(**cs, up); });
  std::shared_ptr<Stream> fromServer;
  {
    auto as = (*c)->AcceptStream(within(30s));
    if (as) fromServer = *as;
    EXPECT_TRUE(as) << as.error();
  }
  utils::Error clientReadErr;
  std::vector<uint8_t> clientGot;
  if (fromServer) clientGot = readAll(*fromServer, clientReadErr);
  writer.join();
  server.join();

  ASSERT_FALSE(serverErr) << serverErr;
  ASSERT_FALSE(serverWriteErr) << serverWriteErr;
  ASSERT_FALSE(clientWriteErr) << clientWriteErr;
  ASSERT_FALSE(clientReadErr) << clientReadErr;
  EXPECT_EQ(serverGot.size(), up.size());
  EXPECT_TRUE(serverGot == up) << "upload corrupted";
  EXPECT_EQ(clientGot.size(), down.size());
  EXPECT_TRUE(clientGot == down) << "download corrupted";

  ASSERT_TRUE(serverConn);
  EXPECT_TRUE(serverConn->ConnectionState().SupportsMultipath);
  // Packets of the extra path are multipath traffic, not a migration.
  EXPECT_EQ(serverConn->RemoteAddr(), clientPrimary);

  // The client's extra path: sent from 127.0.0.2, and its packets were
  // acknowledged (an RTT sample exists only then).
  auto cp = pathTowards(*clientCtl, serverAddr);
  std::optional<DefaultMultipathController::PathStatus> cExtra;
  for (const auto& s : clientCtl->PathStatuses()) {
    if (s.Info.LocalAddr.IP() == extraIP) cExtra = s;
  }
  ASSERT_TRUE(cExtra) << "the client has no path from " << extraIP;
  EXPECT_EQ(cExtra->Info.RemoteAddr, serverAddr);
  EXPECT_GT(cExtra->PacketsSent, 200u);
  EXPECT_TRUE(cExtra->Validated);
  EXPECT_GT(cExtra->SmoothedRTT, monotime::Duration::zero());

  // The server's path towards the extra address carried data and was
  // acknowledged, and so was its first path.
  auto sExtra = pathTowards(*serverCtl, clientExtra);
  ASSERT_TRUE(sExtra);
  EXPECT_GT(sExtra->PacketsSent, 200u);
  EXPECT_GT(sExtra->SmoothedRTT, monotime::Duration::zero());
  auto sPrimary = pathTowards(*serverCtl, clientPrimary);
  ASSERT_TRUE(sPrimary);
  EXPECT_GT(sPrimary->PacketsSent, 200u);
  EXPECT_GT(sPrimary->SmoothedRTT, monotime::Duration::zero());
  (void)cp;

  // A clean close: the server sees the client's application close, code 0.
  EXPECT_FALSE((*c)->CloseWithError(0, ""));
  EXPECT_TRUE(serverConn->Context().WaitUntil(monotime::Now() + 10s));
  const utils::Error cause = serverConn->Context().Cause();
  const auto* ae = cause.As<qerr::ApplicationError>();
  ASSERT_NE(ae, nullptr) << cause;
  EXPECT_TRUE(ae->Remote);
  EXPECT_EQ(ae->ErrorCode, 0u);
  (void)ln->Close();
}

INSTANTIATE_TEST_SUITE_P(Listen, MultipathSockets,
                         ::testing::Values(serverCase{"OnLoopbackAddress", "127.0.0.1"},
                                           serverCase{"OnAnyAddress", "0.0.0.0"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quic
