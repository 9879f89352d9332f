// Multipath between two connections over the simulated link: negotiation,
// automatic extra paths, path choice, failure detection, reinjection and
// duplication, and the validation of paths the peer advertised.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <vector>

#include "quic/connection.h"
#include "quic/default_multipath_controller.h"
#include "quic/multipath_duplication_policy.h"
#include "quic/multipath_reinjection.h"
#include "quic/path_scheduler.h"
#include "quic/qlog/event.h"
#include "testing/conn_sim.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using testing::ConnPair;
using testing::SimOptions;
using testing::SimRoute;
using utils::IPAddr;
using utils::NetAddr;

const NetAddr clientAddr = NetAddr::UDP(IPAddr::V4(10, 0, 0, 1), 50000);
const NetAddr clientExtra = NetAddr::UDP(IPAddr::V4(10, 0, 0, 3), 50000);
const NetAddr serverAddr = NetAddr::UDP(IPAddr::V4(10, 0, 0, 2), 4433);

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13 + i / 509);
  return v;
}

std::shared_ptr<Stream> tryAccept(Conn& c) {
  auto cc = utils::WithTimeout(utils::Context::Background(), 1ms);
  utils::Result<std::shared_ptr<Stream>> s = c.AcceptStream(cc.Ctx);
  return s ? *s : nullptr;
}

std::shared_ptr<Stream> open(Conn& c) {
  auto cc = utils::WithTimeout(utils::Context::Background(), 1ms);
  utils::Result<std::shared_ptr<Stream>> s = c.OpenStreamSync(cc.Ctx);
  return s ? *s : nullptr;
}

// One stream: `up` from the client, then `down` back from the server. Each
// step of the pair moves what the streams take at once.
struct exchangeState {
  std::vector<uint8_t> up, down;
  std::shared_ptr<Stream> client, server;
  size_t upWritten = 0, downWritten = 0;
  bool upClosed = false, downClosed = false;
  std::vector<uint8_t> serverGot, clientGot;
  bool serverEOF = false, clientEOF = false;
  utils::Error err;

  static bool write(Stream& s, const std::vector<uint8_t>& data, size_t& written, bool& closed) {
    while (written < data.size()) {
      const size_t n = testing::WriteSome(s, std::span<const uint8_t>(data).subspan(written));
      if (n == 0) return false;
      written += n;
    }
    if (!closed) {
      closed = true;
      (void)s.Close();
    }
    return true;
  }
  bool read(Stream& s, std::vector<uint8_t>& got, bool& eof) {
    std::vector<uint8_t> buf(8192);
    for (int i = 0; i < 1000 && !eof && !err; ++i) {
      const IOResult r = testing::ReadAvailable(s, buf);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.N));
      if (utils::Is(r.Err, utils::ErrEOF())) {
        eof = true;
      } else if (r.Err) {
        err = r.Err;
      } else if (r.N == 0) {
        break;
      }
    }
    return eof;
  }
  // True once both directions arrived (or a stream failed).
  bool step(ConnPair& pair) {
    write(*client, up, upWritten, upClosed);
    if (!server) server = tryAccept(*pair.Server().conn);
    if (server && read(*server, serverGot, serverEOF)) write(*server, down, downWritten, downClosed);
    read(*client, clientGot, clientEOF);
    return (serverEOF && clientEOF) || err;
  }
};

::testing::AssertionResult exchange(ConnPair& pair, size_t upLen, size_t downLen, monotime::Duration limit,
                                    const std::function<void()>& each = {}) {
  exchangeState x;
  x.up = pattern(upLen, 1);
  x.down = pattern(downLen, 2);
  x.client = open(*pair.Client().conn);
  if (!x.client) return ::testing::AssertionFailure() << "no stream";
  const bool done = pair.RunUntil(
      [&] {
        if (each) each();
        return x.step(pair);
      },
      limit);
  if (x.err) return ::testing::AssertionFailure() << x.err.Text();
  if (!done) {
    return ::testing::AssertionFailure() << "server read " << x.serverGot.size() << " of " << upLen
                                         << ", client read " << x.clientGot.size() << " of " << downLen;
  }
  if (x.serverGot != x.up) return ::testing::AssertionFailure() << "upload corrupted";
  if (x.clientGot != x.down) return ::testing::AssertionFailure() << "download corrupted";
  return ::testing::AssertionSuccess();
}

std::shared_ptr<DefaultMultipathController> roundRobin() {
  return std::make_shared<DefaultMultipathController>(NewRoundRobinScheduler());
}

// Both sides with a controller; the client opens a path from its second
// address and advertises it, so that the server can send there too.
SimOptions twoPaths(std::shared_ptr<MultipathController> clientCtl, std::shared_ptr<MultipathController> serverCtl) {
  SimOptions o;
  o.ClientExtraAddrs = {clientExtra};
  o.ClientConfig.MultipathController = std::move(clientCtl);
  o.ClientConfig.MultipathAutoPaths = true;
  o.ClientConfig.MultipathAutoAdvertise = true;
  o.ClientConfig.MultipathAutoAddrs = std::vector<IPAddr>{clientExtra.IP()};
  o.ServerConfig.MultipathController = std::move(serverCtl);
  return o;
}

// The default controller seen through a wrapper that also chooses
// reinjection targets (by falling back to the connection's rule) and
// records what it was asked.
class recordingController final : public MultipathController,
                                  public multipathPathRegistrar,
                                  public multipathPathCreator,
                                  public multipathPathValidator,
                                  public multipathPathLister,
                                  public multipathPathInfoProvider,
                                  public multipathAddAddressHandler,
                                  public multipathSentNotifier,
                                  public multipathAckedNotifier,
                                  public multipathLostNotifier,
                                  public multipathPathStateUpdater,
                                  public MultipathReinjectionTargetSelector {
 public:
  std::shared_ptr<DefaultMultipathController> inner = roundRobin();
  struct reinjection {
    protocol::PathID original;
    std::vector<protocol::PathID> candidates;
    size_t streamFrames;
  };
  std::vector<reinjection> reinjections;
  std::map<protocol::PathID, uint64_t> sent, lost;

  std::optional<protocol::PathID> PathIDForPacket(const NetAddr& remote, const NetAddr& local) override {
    return inner->PathIDForPacket(remote, local);
  }
  std::optional<PathInfo> SelectPath(const PathSelectionContext& ctx) override { return inner->SelectPath(ctx); }
  void RegisterPath(const PathInfo& info) override { inner->RegisterPath(info); }
  AddPathResult AddPath(const PathInfo& info) override { return inner->AddPath(info); }
  void ValidatePath(protocol::PathID id) override { inner->ValidatePath(id); }
  std::vector<PathInfo> GetAvailablePaths() override { return inner->GetAvailablePaths(); }
  std::optional<PathInfo> PathInfoForID(protocol::PathID id) override { return inner->PathInfoForID(id); }
  void HandleAddAddressFrame(const wire::AddAddressFrame& f) override { inner->HandleAddAddressFrame(f); }
  void OnPacketSent(protocol::PathID id, protocol::ByteCount size) override {
    sent[id]++;
    inner->OnPacketSent(id, size);
  }
  void OnPacketAcked(protocol::PathID id) override { inner->OnPacketAcked(id); }
  void OnPacketLost(protocol::PathID id) override {
    lost[id]++;
    inner->OnPacketLost(id);
  }
  void UpdatePathState(protocol::PathID id, const PathStateUpdate& u) override { inner->UpdatePathState(id, u); }
  std::optional<protocol::PathID> SelectReinjectionTarget(const ReinjectionTargetContext& ctx) override {
    reinjection r{ctx.OriginalPathID, {}, ctx.Packet->StreamFrames.size()};
    for (const PathInfo& p : ctx.Candidates) r.candidates.push_back(p.ID);
    reinjections.push_back(std::move(r));
    return std::nullopt;
  }
};

bool onExtraPath(const SimRoute& r) { return r.from == clientExtra || r.to == clientExtra; }

TEST(ConnectionMultipath, DataCrossesTwoPathsIntact) {
  auto cc = roundRobin();
  auto sc = roundRobin();
  ConnPair pair(twoPaths(cc, sc));
  ASSERT_TRUE(pair.RunUntil([&] { return pair.HandshakeComplete(); }, 5s));
  ASSERT_TRUE(exchange(pair, 300'000, 300'000, 30s));
  EXPECT_TRUE(pair.Client().conn->ConnectionState().SupportsMultipath);
  // Both paths carried data in both directions.
  EXPECT_GT(pair.RouteDelivered(clientAddr, serverAddr), 50u);
  EXPECT_GT(pair.RouteDelivered(clientExtra, serverAddr), 50u);
  EXPECT_GT(pair.RouteDelivered(serverAddr, clientAddr), 50u);
  EXPECT_GT(pair.RouteDelivered(serverAddr, clientExtra), 50u);
  ASSERT_TRUE(cc->PathStatusForID(1));
  ASSERT_TRUE(sc->PathStatusForID(1));
  EXPECT_TRUE(sc->PathStatusForID(1)->Validated);
  // Packets of the second path are multipath traffic, not a migration.
  EXPECT_EQ(pair.Server().conn->RemoteAddr(), clientAddr);
}

TEST(ConnectionMultipath, FailedPathIsDetectedAndTrafficMovesWithoutLoss) {
  auto cc = roundRobin();
  auto sc = roundRobin();
  bool extraDead = false;
  SimOptions o = twoPaths(cc, sc);
  o.DropRoute = [&](const SimRoute& r, uint64_t) { return extraDead && onExtraPath(r); };
  ConnPair pair(std::move(o));
  ASSERT_TRUE(pair.RunUntil([&] { return pair.HandshakeComplete(); }, 5s));
  ASSERT_TRUE(exchange(pair, 100'000, 100'000, 30s));
  ASSERT_GT(pair.RouteDelivered(clientExtra, serverAddr), 20u);

  extraDead = true;
  const uint64_t deadBefore = pair.RouteSent(clientExtra, serverAddr) + pair.RouteSent(serverAddr, clientExtra);
  const uint64_t liveBefore = pair.RouteSent(clientAddr, serverAddr) + pair.RouteSent(serverAddr, clientAddr);
  ASSERT_TRUE(exchange(pair, 400'000, 400'000, 60s));
  ASSERT_TRUE(cc->PathStatusForID(1));
  ASSERT_TRUE(sc->PathStatusForID(1));
  EXPECT_TRUE(cc->PathStatusForID(1)->PotentiallyFailed);
  EXPECT_TRUE(sc->PathStatusForID(1)->PotentiallyFailed);
  EXPECT_FALSE(cc->PathStatusForID(0)->PotentiallyFailed);
  // The live path carries the transfer (some 1800 datagrams both ways); the
  // dead one only what left before the failure was noticed (half a second
  // without acknowledgements, some 300 datagrams with the windows of both
  // paths open) and the odd packet while every path was suspected.
  const uint64_t dead = pair.RouteSent(clientExtra, serverAddr) + pair.RouteSent(serverAddr, clientExtra) - deadBefore;
  const uint64_t live = pair.RouteSent(clientAddr, serverAddr) + pair.RouteSent(serverAddr, clientAddr) - liveBefore;
  EXPECT_GT(live, 1000u);
  EXPECT_LT(dead * 4, live);
}

TEST(ConnectionMultipath, LostPacketsAreReinjectedOnTheOtherPathOnce) {
  auto cc = std::make_shared<recordingController>();
  auto sc = roundRobin();
  SimOptions o = twoPaths(cc, sc);
  // A burst of losses on the second path, client to server.
  o.DropRoute = [](const SimRoute& r, uint64_t index) {
    return r.from == clientExtra && index >= 40 && index < 60;
  };
  MultipathReinjectionPolicy::Settings rs;
  rs.Enabled = true;
  rs.MaxReinjections = 1;
  o.ClientConfig.MultipathReinjectionPolicy = std::make_shared<MultipathReinjectionPolicy>(rs);
  ConnPair pair(std::move(o));
  ASSERT_TRUE(pair.RunUntil([&] { return pair.HandshakeComplete(); }, 5s));
  // The stream halves stop the process on a frame handed back twice, so an
  // intact transfer also shows that every lost frame went back once.
  ASSERT_TRUE(exchange(pair, 300'000, 1000, 30s));
  EXPECT_GE(cc->lost[1], 10u);
  ASSERT_FALSE(cc->reinjections.empty());
  size_t withData = 0;
  for (const auto& r : cc->reinjections) {
    EXPECT_EQ(r.original, 1u);
    EXPECT_EQ(r.candidates, std::vector<protocol::PathID>{0});
    if (r.streamFrames > 0) ++withData;
  }
  EXPECT_GE(withData, 10u);
  EXPECT_FALSE(cc->inner->PathStatusForID(1)->PotentiallyFailed);
}

TEST(ConnectionMultipath, DuplicatedStreamTravelsOnBothPaths) {
  auto cc = roundRobin();
  auto sc = roundRobin();
  SimOptions o = twoPaths(cc, sc);
  MultipathDuplicationPolicy::Settings ds;
  ds.Enabled = true;
  ds.DuplicateStreams[0] = true;  // the client's first stream
  ds.DuplicatePathCount = 2;
  o.ClientConfig.MultipathDuplicationPolicy = std::make_shared<MultipathDuplicationPolicy>(ds);
  // The second path loses a third of its datagrams: the copies on the
  // first one carry the data through.
  o.DropRoute = [](const SimRoute& r, uint64_t index) { return r.from == clientExtra && index > 20 && index % 3 == 0; };
  ConnPair pair(std::move(o));
  ASSERT_TRUE(pair.RunUntil([&] { return pair.HandshakeComplete(); }, 5s));
  const uint64_t before0 = pair.RouteSent(clientAddr, serverAddr);
  const uint64_t before1 = pair.RouteSent(clientExtra, serverAddr);
  ASSERT_TRUE(exchange(pair, 300'000, 1000, 30s));
  // About 215 datagrams of stream data, each on both paths.
  EXPECT_GT(pair.RouteSent(clientAddr, serverAddr) - before0, 200u);
  EXPECT_GT(pair.RouteSent(clientExtra, serverAddr) - before1, 200u);
}

TEST(ConnectionMultipath, AdvertisedPathCarriesNoDataBeforeValidation) {
  auto cc = roundRobin();
  auto sc = roundRobin();
  SimOptions o;
  o.ClientConfig.MultipathController = cc;
  o.ServerConfig.MultipathController = sc;
  // The client advertises an address that is not its own.
  const NetAddr stranger = NetAddr::UDP(IPAddr::V4(10, 0, 0, 9), 50000);
  o.ClientConfig.MultipathAutoAdvertise = true;
  o.ClientConfig.MultipathAutoAddrs = std::vector<IPAddr>{stranger.IP()};
  ConnPair pair(std::move(o));
  ASSERT_TRUE(pair.RunUntil([&] { return pair.HandshakeComplete(); }, 5s));
  ASSERT_TRUE(pair.RunUntil([&] { return sc->PathStatuses().size() == 2; }, 5s));
  ASSERT_TRUE(exchange(pair, 100'000, 200'000, 30s));
  std::optional<protocol::PathID> id = sc->PathIDForPacket(stranger, serverAddr);
  ASSERT_TRUE(id);
  EXPECT_FALSE(sc->PathStatusForID(*id)->Validated);
  // Only the challenges went there, each a lone path probe.
  EXPECT_GE(pair.SentTo(stranger), 1u);
  EXPECT_LE(pair.SentTo(stranger), 3u);
}

// RFC 9000 section 8.2.2: a challenge is answered whichever address it
// comes from, the current peer address included.
TEST(ConnectionPaths, ServerAnswersAChallengeFromTheCurrentPeerAddress) {
  ConnPair pair(SimOptions{});
  ASSERT_TRUE(pair.RunUntil([&] { return pair.HandshakeComplete(); }, 5s));
  const std::array<uint8_t, 8> data = {1, 2, 3, 4, 5, 6, 7, 8};
  testing::connLoopAccess::QueueControlFrame(*pair.Client().conn, std::make_shared<wire::PathChallengeFrame>(data));
  auto answered = [&] {
    for (const qlog::PacketSent* e : pair.Server().recorder->Events<qlog::PacketSent>()) {
      for (const qlog::Frame& f : e->Frames) {
        if (const auto* r = std::get_if<wire::PathResponseFrame>(&f); r && r->Data == data) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(pair.RunUntil(answered, 2s));
}

// A NAT rebinding: the server validates the client's new address and moves
// there once a non-probing packet came from it (RFC 9000 section 9).
TEST(ConnectionPaths, ServerFollowsAClientThatWasRebound) {
  ConnPair pair(SimOptions{});
  ASSERT_TRUE(pair.RunUntil([&] { return pair.HandshakeComplete(); }, 5s));
  ASSERT_TRUE(exchange(pair, 50'000, 50'000, 10s));
  const NetAddr rebound = NetAddr::UDP(IPAddr::V4(10, 0, 0, 5), 61000);
  pair.SetClientNAT(rebound);
  ASSERT_TRUE(exchange(pair, 200'000, 200'000, 20s));
  EXPECT_EQ(pair.Server().conn->RemoteAddr(), rebound);
  EXPECT_GT(pair.RouteDelivered(serverAddr, rebound), 50u);
}

struct singleSideCase {
  const char* name;
  bool clientController;
  bool serverController;
};

class ConnectionMultipathOneSide : public ::testing::TestWithParam<singleSideCase> {};

TEST_P(ConnectionMultipathOneSide, StaysOnOnePath) {
  auto cc = roundRobin();
  auto sc = roundRobin();
  SimOptions o = twoPaths(GetParam().clientController ? cc : nullptr, GetParam().serverController ? sc : nullptr);
  ConnPair pair(std::move(o));
  ASSERT_TRUE(pair.RunUntil([&] { return pair.HandshakeComplete(); }, 5s));
  ASSERT_TRUE(exchange(pair, 100'000, 100'000, 30s));
  EXPECT_FALSE(pair.Client().conn->ConnectionState().SupportsMultipath);
  EXPECT_FALSE(pair.Server().conn->ConnectionState().SupportsMultipath);
  EXPECT_EQ(pair.RouteSent(clientExtra, serverAddr), 0u);
  EXPECT_EQ(pair.RouteSent(serverAddr, clientExtra), 0u);
  // The controller that was configured was never called.
  EXPECT_TRUE(cc->PathStatuses().empty());
  EXPECT_TRUE(sc->PathStatuses().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectionMultipathOneSide,
                         ::testing::Values(singleSideCase{"ClientOnly", true, false},
                                           singleSideCase{"ServerOnly", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quic
