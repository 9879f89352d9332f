// Multipath between a real server and a real client over loopback UDP
// sockets. Linux routes all of 127.0.0.0/8 to the loopback interface, so
// 127.0.0.2 is a second local address without any set-up: the client opens
// an extra path from it, advertises it, and both sides send on both paths,
// each datagram from the local address of its path.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quic/client.h"
#include "quic/default_multipath_controller.h"
#include "quic/internal/qerr/errors.h"
#include "quic/path_scheduler.h"
#include "quic/server.h"
#include "quic/sys_conn.h"
#include "quic/transport.h"
#include "quic/udp_conn.h"
#include "testing/test_certs.h"
#include "testing/stream_io.h"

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

// A client that opens an automatic path from extraIP and advertises it.
Config autoPathClientConfig(std::shared_ptr<MultipathController> ctl) {
  Config c;
  c.MaxPaths = 4;
  c.MultipathController = std::move(ctl);
  c.MultipathAutoPaths = true;
  c.MultipathAutoAdvertise = true;
  c.MultipathAutoAddrs = std::vector<IPAddr>{extraIP};
  return c;
}

// Writes all of data to s and closes it.
utils::Error writeAll(Stream& s, const std::vector<uint8_t>& data) {
  (void)s.SetWriteDeadline(in(60s));
  IOResult r = s.Write(data);
  if (r.Err) return r.Err;
  return s.Close();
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
      serverGot = testing::ReadAll(**ss, serverErr, 60s);
    } else {
      serverErr = ss.error();
    }
    writer.join();
  });

  Config cconf = autoPathClientConfig(clientCtl);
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
  if (!cs) {
    (void)(*c)->CloseWithError(0, "");
    server.join();
    FAIL() << cs.error();
  }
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
  if (fromServer) clientGot = testing::ReadAll(*fromServer, clientReadErr, 60s);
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
  std::optional<DefaultMultipathController::PathStatus> cExtra;
  for (const auto& s : clientCtl->PathStatuses()) {
    if (s.Info.LocalAddr.IP() == extraIP) cExtra = s;
  }
  ASSERT_TRUE(cExtra) << "the client has no path from " << extraIP;
  EXPECT_EQ(cExtra->Info.RemoteAddr, serverAddr);
  EXPECT_GT(cExtra->PacketsSent, 50u);
  EXPECT_TRUE(cExtra->Validated);
  EXPECT_GT(cExtra->SmoothedRTT, monotime::Duration::zero());

  // The server's path towards the extra address carried data and was
  // acknowledged, and so was its first path.
  auto sExtra = pathTowards(*serverCtl, clientExtra);
  ASSERT_TRUE(sExtra);
  EXPECT_GT(sExtra->PacketsSent, 50u);
  EXPECT_GT(sExtra->SmoothedRTT, monotime::Duration::zero());
  auto sPrimary = pathTowards(*serverCtl, clientPrimary);
  ASSERT_TRUE(sPrimary);
  EXPECT_GT(sPrimary->PacketsSent, 50u);
  EXPECT_GT(sPrimary->SmoothedRTT, monotime::Duration::zero());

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

// The socket layer of a real UDP socket, with a tap between it and the
// Transport: it counts datagrams by the peer's address (reads) and by the
// source address asked for (writes), and can silence one local or peer IP
// in both directions, as a path that went dead.
class tapConn final : public rawConn, public PacketConn {
 public:
  tapConn(std::shared_ptr<rawConn> inner, std::shared_ptr<PacketConn> sock)
      : inner_(std::move(inner)), sock_(std::move(sock)) {}

  void Silence(const IPAddr& ip) {
    std::lock_guard lock(mu_);
    silenced_ = ip;
  }
  // Datagrams read from peers with this IP.
  uint64_t ReadFrom(const IPAddr& ip) {
    std::lock_guard lock(mu_);
    return readFrom_[ip.String()];
  }
  // Datagrams written with this source IP.
  uint64_t WrittenFrom(const IPAddr& ip) {
    std::lock_guard lock(mu_);
    return writtenFrom_[ip.String()];
  }

  utils::Error Close() override { return inner_->Close(); }
  utils::NetAddr LocalAddr() const override { return inner_->LocalAddr(); }
  readPacketResult ReadPacket() override {
    for (;;) {
      readPacketResult r = inner_->ReadPacket();
      if (r.err || r.packet.Size() == 0) return r;
      std::lock_guard lock(mu_);
      readFrom_[r.packet.remoteAddr.IP().String()]++;
      // Dropping the record gives its buffer back.
      if (silenced_.IsSet() && (r.packet.info.addr == silenced_ || r.packet.remoteAddr.IP() == silenced_)) continue;
      return r;
    }
  }
  utils::Error SetReadDeadline(std::chrono::system_clock::time_point t) override {
    return inner_->SetReadDeadline(t);
  }
  WriteResult WritePacket(std::span<const uint8_t> b, const NetAddr& addr, std::span<const uint8_t> packetInfoOOB,
                          uint16_t gsoSize, protocol::ECN ecn) override {
    {
      std::lock_guard lock(mu_);
      const IPAddr from = sourceOf(packetInfoOOB);
      // A segmented write carries several datagrams.
      const uint64_t datagrams = gsoSize == 0 ? 1 : (b.size() + gsoSize - 1) / gsoSize;
      writtenFrom_[from.IsSet() ? from.String() : "default"] += datagrams;
      if (silenced_.IsSet() && (addr.IP() == silenced_ || from == silenced_)) return {b.size(), {}};
    }
    return inner_->WritePacket(b, addr, packetInfoOOB, gsoSize, ecn);
  }
  connCapabilities capabilities() const override { return inner_->capabilities(); }

  ReadFromResult ReadFrom(std::span<uint8_t> p) override { return sock_->ReadFrom(p); }
  WriteResult WriteTo(std::span<const uint8_t> p, const NetAddr& addr) override { return sock_->WriteTo(p, addr); }
  utils::Error SetDeadline(std::chrono::system_clock::time_point t) override { return sock_->SetDeadline(t); }
  utils::Error SetWriteDeadline(std::chrono::system_clock::time_point t) override {
    return sock_->SetWriteDeadline(t);
  }

 private:
  // The IPv4 source address of a packet-info control message of the two
  // loopback addresses, else unset.
  static IPAddr sourceOf(std::span<const uint8_t> oob) {
    for (const IPAddr& ip : {IPAddr::V4(127, 0, 0, 1), extraIP}) {
      const controlMessages m = packetInfo{ip, 0}.OOB();
      if (std::ranges::equal(m.Bytes(), oob)) return ip;
    }
    return {};
  }

  const std::shared_ptr<rawConn> inner_;
  const std::shared_ptr<PacketConn> sock_;
  std::mutex mu_;
  IPAddr silenced_;
  std::map<std::string, uint64_t> readFrom_, writtenFrom_;
};

std::shared_ptr<tapConn> tappedSocket(const NetAddr& laddr) {
  auto sock = ListenUDP(laddr);
  if (!sock) {
    ADD_FAILURE() << sock.error();
    return nullptr;
  }
  auto raw = wrapConn(*sock);
  if (!raw) {
    ADD_FAILURE() << raw.error();
    return nullptr;
  }
  return std::make_shared<tapConn>(*raw, *sock);
}

// The byte at offset i of a stream of the endless test pattern.
uint8_t patternByte(uint64_t i, uint8_t seed) { return static_cast<uint8_t>(seed + i * 13 + i / 509); }

// Writes the pattern to s in 32 KiB steps until stop (or 64 MiB), then
// closes s; the count of bytes written goes to written.
utils::Error writeUntil(Stream& s, uint8_t seed, const std::atomic<bool>& stop, std::atomic<uint64_t>& written) {
  std::vector<uint8_t> chunk(32768);
  (void)s.SetWriteDeadline(in(60s));
  while (!stop && written < (64u << 20)) {
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = patternByte(written + i, seed);
    IOResult r = s.Write(chunk);
    written += r.N;
    if (r.Err) return r.Err;
    std::this_thread::sleep_for(2ms);
  }
  return s.Close();
}

// Reads s to its end, checking every byte against the pattern; returns the
// count of bytes read, or sets err at the first wrong byte.
uint64_t readChecked(Stream& s, uint8_t seed, utils::Error& err) {
  (void)s.SetReadDeadline(in(90s));
  std::vector<uint8_t> buf(16384);
  uint64_t got = 0;
  for (;;) {
    IOResult r = s.Read(buf);
    for (size_t i = 0; i < r.N; ++i) {
      if (buf[i] != patternByte(got + i, seed)) {
        err = utils::Errorf("wrong byte at offset %llu", static_cast<unsigned long long>(got + i));
        return got;
      }
    }
    got += r.N;
    if (r.Err) {
      if (!utils::Is(r.Err, utils::ErrEOF())) err = r.Err;
      return got;
    }
  }
}

// The extra path goes dead in both directions in the middle of a transfer:
// both sides notice, move their traffic to the first path, and every byte
// still arrives. Each datagram's source address is checked on the wire: the
// server's socket sees the client's packets coming from 127.0.0.2.
TEST(MultipathSocketsFailure, DeadExtraPathLosesNoData) {
  auto serverCtl = NewDefaultMultipathController(NewRoundRobinScheduler());
  auto clientCtl = NewDefaultMultipathController(NewRoundRobinScheduler());

  std::shared_ptr<tapConn> serverSock = tappedSocket(NetAddr::UDP(IPAddr::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(serverSock);
  auto serverTr = std::make_shared<Transport>();
  serverTr->Conn = serverSock;
  Config sconf;
  sconf.MaxPaths = 4;
  sconf.MultipathController = serverCtl;
  handshake::TLSConfig stls = serverTLS();
  auto ln = serverTr->Listen(&stls, &sconf);
  ASSERT_TRUE(ln) << ln.error();
  const NetAddr serverAddr = serverSock->LocalAddr();

  std::shared_ptr<tapConn> clientSock = tappedSocket(NetAddr::UDP(IPAddr::V4(0, 0, 0, 0), 0));
  ASSERT_TRUE(clientSock);
  auto clientTr = std::make_shared<Transport>();
  clientTr->Conn = clientSock;
  clientTr->setSingleUse();
  Config cconf = autoPathClientConfig(clientCtl);
  handshake::TLSConfig ctls = clientTLS();
  auto c = dial(clientTr, within(20s), serverAddr, serverAddr.String(), &ctls, &cconf, false);
  ASSERT_TRUE(c) << c.error();
  auto sc = ln->Accept(within(20s));
  ASSERT_TRUE(sc) << sc.error();
  const NetAddr clientExtra = NetAddr::UDP(extraIP, (*c)->LocalAddr().Port());
  ASSERT_TRUE(eventually(
      [&] {
        auto p = pathTowards(*serverCtl, clientExtra);
        return p && p->Validated;
      },
      20s));

  auto cs = (*c)->OpenStreamSync(within(20s));
  ASSERT_TRUE(cs) << cs.error();
  auto ss = (*sc)->OpenStreamSync(within(20s));
  ASSERT_TRUE(ss) << ss.error();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> upWritten{0}, downWritten{0};
  uint64_t upRead = 0, downRead = 0;
  utils::Error upWriteErr, downWriteErr, upReadErr, downReadErr, acceptErr;
  std::thread upWriter([&] { upWriteErr = writeUntil(**cs, 1, stop, upWritten); });
  std::thread downWriter([&] { downWriteErr = writeUntil(**ss, 2, stop, downWritten); });
  std::thread upReader([&] {
    auto s = (*sc)->AcceptStream(within(30s));
    if (!s) {
      acceptErr = s.error();
      return;
    }
    upRead = readChecked(**s, 1, upReadErr);
  });
  std::thread downReader([&] {
    auto s = (*c)->AcceptStream(within(30s));
    if (!s) {
      acceptErr = s.error();
      return;
    }
    downRead = readChecked(**s, 2, downReadErr);
  });

  // Both paths carry the transfer for a while: the client writes from both
  // of its addresses and the server's socket sees datagrams arrive from both.
  const bool bothUsed = eventually(
      [&] {
        auto p = pathTowards(*serverCtl, clientExtra);
        return serverSock->ReadFrom(extraIP) > 100 && serverSock->ReadFrom(IPAddr::V4(127, 0, 0, 1)) > 100 &&
               clientSock->WrittenFrom(extraIP) > 100 && p && p->PacketsSent > 100;
      },
      20s);
  EXPECT_TRUE(bothUsed) << "from 127.0.0.2: " << serverSock->ReadFrom(extraIP)
                        << ", from 127.0.0.1: " << serverSock->ReadFrom(IPAddr::V4(127, 0, 0, 1))
                        << ", written from 127.0.0.2: " << clientSock->WrittenFrom(extraIP);

  clientSock->Silence(extraIP);
  const bool noticed = eventually(
      [&] {
        auto cp = clientCtl->PathStatusForID(1);
        auto sp = pathTowards(*serverCtl, clientExtra);
        return cp && cp->PotentiallyFailed && sp && sp->PotentiallyFailed;
      },
      30s);
  EXPECT_TRUE(noticed) << "the dead path was not noticed by both sides";
  // Some more data after the failure was noticed.
  const uint64_t mark = upWritten + downWritten;
  (void)eventually([&] { return upWritten + downWritten > mark + (1u << 20); }, 10s);
  stop = true;
  upWriter.join();
  downWriter.join();
  upReader.join();
  downReader.join();

  ASSERT_FALSE(acceptErr) << acceptErr;
  EXPECT_FALSE(upWriteErr) << upWriteErr;
  EXPECT_FALSE(downWriteErr) << downWriteErr;
  EXPECT_FALSE(upReadErr) << upReadErr;
  EXPECT_FALSE(downReadErr) << downReadErr;
  EXPECT_EQ(upRead, upWritten);
  EXPECT_EQ(downRead, downWritten);
  EXPECT_FALSE(clientCtl->PathStatusForID(0)->PotentiallyFailed);

  EXPECT_FALSE((*c)->CloseWithError(0, ""));
  EXPECT_TRUE((*sc)->Context().WaitUntil(monotime::Now() + 10s));
  (void)ln->Close();
  (void)serverTr->Close();
  (void)serverSock->Close();
}

INSTANTIATE_TEST_SUITE_P(Listen, MultipathSockets,
                         ::testing::Values(serverCase{"OnLoopbackAddress", "127.0.0.1"},
                                           serverCase{"OnAnyAddress", "0.0.0.0"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quic
