#include "quic/multipath_auto_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quic/default_multipath_controller.h"
#include "quic/internal/utils/byte_writer.h"
#include "quic/internal/utils/text.h"

namespace quic {
namespace {

using protocol::InvalidPathID;
using protocol::PathID;
using utils::IPAddr;
using utils::NetAddr;

IPAddr ip(std::string_view s) {
  auto a = IPAddr::Parse(s);
  EXPECT_TRUE(a) << s;
  return a ? *a : IPAddr();
}

NetAddr udp(std::string_view s) {
  auto a = NetAddr::ParseUDP(s);
  EXPECT_TRUE(a) << s;
  return a ? *a : NetAddr();
}

class minimalController : public MultipathController {
 public:
  std::optional<PathID> PathIDForPacket(const NetAddr&, const NetAddr&) override { return std::nullopt; }
  std::optional<PathInfo> SelectPath(const PathSelectionContext&) override { return std::nullopt; }
};

// Offers AddPath (IDs 10, 11, ... unless refusing) and ValidatePath.
class creatingController final : public minimalController,
                                 public multipathPathCreator,
                                 public multipathPathValidator,
                                 public multipathPathRegistrar {
 public:
  AddPathResult AddPath(const PathInfo& info) override {
    added.push_back(info);
    if (refuse) return {InvalidPathID, false};
    return {nextID++, true};
  }
  void ValidatePath(PathID id) override { validated.push_back(id); }
  void RegisterPath(const PathInfo& info) override { registered.push_back(info); }

  bool refuse = false;
  PathID nextID = 10;
  std::vector<PathInfo> added;
  std::vector<PathID> validated;
  std::vector<PathInfo> registered;
};

class registeringController final : public minimalController, public multipathPathRegistrar {
 public:
  void RegisterPath(const PathInfo& info) override { registered.push_back(info); }
  std::vector<PathInfo> registered;
};

struct fakeLister final : interfaceLister {
  utils::Result<std::vector<netInterface>> Interfaces() override {
    ++calls;
    if (err) return utils::Failure(err);
    return ifaces;
  }
  std::vector<netInterface> ifaces;
  utils::Error err;
  int calls = 0;
};

struct fakeSocketAddrs final : localAddrsProvider {
  std::vector<IPAddr> LocalAddrs() override { return addrs; }
  std::vector<IPAddr> addrs;
};

class fakeConn final : public autoPathsConn {
 public:
  MultipathController* multipathController() override { return controller; }
  bool multipathEnabled() const override { return enabled; }
  NetAddr localAddr() const override { return local; }
  NetAddr remoteAddr() const override { return remote; }
  localAddrsProvider* socketLocalAddrs() override { return socket; }
  void queueControlFrame(wire::FramePtr f) override { frames.push_back(std::move(f)); }

  MultipathController* controller = nullptr;
  bool enabled = true;
  NetAddr local = udp("0.0.0.0:4433");
  NetAddr remote = udp("198.51.100.1:443");
  localAddrsProvider* socket = nullptr;
  std::vector<wire::FramePtr> frames;
};

class AutoPathsTest : public ::testing::Test {
 protected:
  AutoPathsTest() {
    conn.controller = &controller;
    config.MultipathAutoPaths = true;
    config.MultipathAutoAdvertise = true;
    lister.ifaces.push_back({"lo", true, true, {ip("127.0.0.1")}, {}});
    lister.ifaces.push_back({"eth0", true, false, {ip("192.0.2.10"), ip("2001:db8::10")}, {}});
  }

  void run() {
    autoPaths a(config, conn, lister);
    a.maybeStartAutoPaths();
  }

  // The ADD_ADDRESS frames queued, as "id addr:port v4|v6".
  std::vector<std::string> advertised() const {
    std::vector<std::string> out;
    for (const auto& f : conn.frames) {
      auto* a = wire::FrameAs<wire::AddAddressFrame>(*f);
      EXPECT_NE(a, nullptr);
      if (a == nullptr) continue;
      EXPECT_EQ(a->AddressID, a->SequenceNumber);
      auto addr = IPAddr::FromBytes(a->Address);
      out.push_back(utils::Sprintf("%llu %s:%u v%u", static_cast<unsigned long long>(a->AddressID),
                                   addr ? addr->String().c_str() : "?", a->Port, a->IPVersion));
    }
    return out;
  }

  std::vector<std::string> pathLocals() const {
    std::vector<std::string> out;
    for (const auto& p : controller.added) {
      EXPECT_EQ(p.ID, InvalidPathID);
      EXPECT_EQ(p.RemoteAddr, conn.remote);
      EXPECT_EQ(p.IfIndex, 0);
      out.push_back(p.LocalAddr.String());
    }
    return out;
  }

  Config config;
  creatingController controller;
  fakeConn conn;
  fakeLister lister;
};

// A wildcard IPv4 socket talking to an IPv4 peer on a host with an IPv4 and
// an IPv6 address: IPv6 is not scanned, the wildcard is no primary address,
// so the IPv4 address alone is advertised and gets a path.
TEST_F(AutoPathsTest, WildcardSocketUsesTheHostsOtherAddress) {
  run();
  EXPECT_EQ(advertised(), std::vector<std::string>{"1 192.0.2.10:4433 v4"});
  EXPECT_EQ(pathLocals(), std::vector<std::string>{"192.0.2.10:4433"});
  EXPECT_EQ(controller.validated, std::vector<PathID>{10});
  EXPECT_TRUE(controller.registered.empty());
}

TEST_F(AutoPathsTest, OwnLocalAddressIsNeverUsed) {
  conn.local = udp("192.0.2.10:4433");
  lister.ifaces[1].Addrs.push_back(ip("192.0.2.11"));
  run();
  EXPECT_EQ(advertised(), std::vector<std::string>{"1 192.0.2.11:4433 v4"});
  EXPECT_EQ(pathLocals(), std::vector<std::string>{"192.0.2.11:4433"});
}

// A configured list is used as it stands (no family filter, no scan); the
// same address twice, in either form, gives one frame and one path.
TEST_F(AutoPathsTest, ConfiguredListUsedUnchanged) {
  config.MultipathAutoAddrs = std::vector<IPAddr>{ip("2001:db8::5"), ip("192.0.2.20"), ip("::ffff:192.0.2.20"),
                                                  ip("0.0.0.0"), ip("2001:db8::5")};
  run();
  EXPECT_EQ(lister.calls, 0);
  EXPECT_EQ(advertised(), (std::vector<std::string>{"1 2001:db8::5:4433 v6", "2 192.0.2.20:4433 v4"}));
  EXPECT_EQ(pathLocals(), (std::vector<std::string>{"[2001:db8::5]:4433", "192.0.2.20:4433"}));
  EXPECT_EQ(controller.validated, (std::vector<PathID>{10, 11}));
}

// Only an absent list restricts discovered addresses to the peer's family;
// an empty one discovers without that filter.
TEST_F(AutoPathsTest, AbsentAndEmptyListDiffer) {
  struct listCase {
    const char* name;
    std::optional<std::vector<IPAddr>> addrs;
    std::vector<std::string> want;
  };
  const listCase cases[] = {
      {"absent", std::nullopt, {"192.0.2.10:4433"}},
      {"empty", std::vector<IPAddr>{}, {"192.0.2.10:4433", "[2001:db8::10]:4433"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    controller.added.clear();
    conn.frames.clear();
    conn.local = udp("[::]:4433");  // dual-stack socket, IPv4 peer
    config.MultipathAutoAddrs = tc.addrs;
    run();
    EXPECT_EQ(pathLocals(), tc.want);
    EXPECT_EQ(conn.frames.size(), tc.want.size());
  }
}

TEST_F(AutoPathsTest, SocketNamesItsAddresses) {
  fakeSocketAddrs socket;
  socket.addrs = {ip("203.0.113.5")};
  conn.socket = &socket;
  run();
  EXPECT_EQ(lister.calls, 0);
  EXPECT_EQ(pathLocals(), std::vector<std::string>{"203.0.113.5:4433"});
  // A non-empty configured list still comes first.
  controller.added.clear();
  config.MultipathAutoAddrs = std::vector<IPAddr>{ip("203.0.113.6")};
  run();
  EXPECT_EQ(pathLocals(), std::vector<std::string>{"203.0.113.6:4433"});
}

// Without AddPath the paths are registered under IDs the connection counts
// from 1, whatever path 0 is; a controller with neither gets no path.
TEST_F(AutoPathsTest, RegisterPathRouteAndNoRoute) {
  config.MultipathAutoAddrs = std::vector<IPAddr>{ip("192.0.2.20"), ip("192.0.2.21")};
  registeringController reg;
  conn.controller = &reg;
  autoPaths a(config, conn, lister);
  a.maybeStartAutoPaths();
  ASSERT_EQ(reg.registered.size(), 2u);
  EXPECT_EQ(reg.registered[0].ID, 1u);
  EXPECT_EQ(reg.registered[1].ID, 2u);
  EXPECT_EQ(reg.registered[1].LocalAddr, udp("192.0.2.21:4433"));
  EXPECT_EQ(a.addedPaths().size(), 2u);

  minimalController minimal;
  conn.controller = &minimal;
  conn.frames.clear();
  autoPaths b(config, conn, lister);
  b.maybeStartAutoPaths();
  EXPECT_TRUE(b.addedPaths().empty());
  EXPECT_EQ(conn.frames.size(), 2u);  // advertisement needs no controller capability
}

TEST_F(AutoPathsTest, RefusedPathIsNotRemembered) {
  controller.refuse = true;
  autoPaths a(config, conn, lister);
  a.maybeStartAutoPaths();
  EXPECT_EQ(controller.added.size(), 1u);
  EXPECT_TRUE(controller.validated.empty());
  EXPECT_TRUE(a.addedPaths().empty());
  EXPECT_EQ(a.advertisedAddrs(), std::set<std::string>{"192.0.2.10"});
}

// Local or remote addresses that cannot carry extra paths end the work before
// any frame or path, but the work still counts as done.
TEST_F(AutoPathsTest, UnusableSocketAddressesEndTheWork) {
  struct addrCase {
    const char* name;
    NetAddr local;
    NetAddr remote;
  };
  const addrCase cases[] = {
      {"port 0", udp("0.0.0.0:0"), udp("198.51.100.1:443")},
      {"no port", NetAddr::FromIP(ip("192.0.2.1")), udp("198.51.100.1:443")},
      {"no local address", NetAddr(), udp("198.51.100.1:443")},
      {"no remote address", udp("0.0.0.0:4433"), NetAddr()},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    conn.local = tc.local;
    conn.remote = tc.remote;
    config.MultipathAutoAddrs = std::vector<IPAddr>{ip("192.0.2.20")};
    autoPaths a(config, conn, lister);
    a.maybeStartAutoPaths();
    EXPECT_TRUE(a.started());
    EXPECT_TRUE(conn.frames.empty());
    EXPECT_TRUE(controller.added.empty());
  }
  // A failed interface scan finds nothing.
  conn.local = udp("0.0.0.0:4433");
  conn.remote = udp("198.51.100.1:443");
  config.MultipathAutoAddrs.reset();
  lister.err = utils::NewError("no interfaces");
  autoPaths a(config, conn, lister);
  a.maybeStartAutoPaths();
  EXPECT_TRUE(a.started());
  EXPECT_TRUE(conn.frames.empty());
}

// The work runs once, and only once multipath is on with a controller and a
// switch set; each switch works alone.
TEST_F(AutoPathsTest, RunsOnceWhenEnabled) {
  config.MultipathAutoAdvertise = false;
  config.MultipathAutoPaths = false;
  {
    autoPaths a(config, conn, lister);
    a.maybeStartAutoPaths();
    EXPECT_FALSE(a.started());
  }
  config.MultipathAutoPaths = true;
  autoPaths a(config, conn, lister);
  conn.enabled = false;
  a.maybeStartAutoPaths();
  EXPECT_FALSE(a.started());
  conn.enabled = true;
  conn.controller = nullptr;
  a.maybeStartAutoPaths();
  EXPECT_FALSE(a.started());
  conn.controller = &controller;
  a.maybeStartAutoPaths();
  EXPECT_TRUE(a.started());
  EXPECT_EQ(pathLocals(), std::vector<std::string>{"192.0.2.10:4433"});
  EXPECT_TRUE(conn.frames.empty());  // not advertising
  // Addresses that appear later are not picked up.
  lister.ifaces[1].Addrs.push_back(ip("192.0.2.99"));
  a.maybeStartAutoPaths();
  EXPECT_EQ(controller.added.size(), 1u);

  config.MultipathAutoPaths = false;
  config.MultipathAutoAdvertise = true;
  autoPaths b(config, conn, lister);
  b.maybeStartAutoPaths();
  EXPECT_EQ(advertised(), (std::vector<std::string>{"1 192.0.2.10:4433 v4", "2 192.0.2.99:4433 v4"}));
  EXPECT_EQ(controller.added.size(), 1u);
}

// With the ready-made controller: the automatic path takes the next ID after
// path 0, and a peer that hears the advertisement adds a path towards it that
// is marked as advertised and not validated.
TEST_F(AutoPathsTest, WithDefaultController) {
  DefaultMultipathController ours(nullptr);
  ours.RegisterPath({0, conn.local, conn.remote, 0});
  conn.controller = &ours;
  run();
  auto p = ours.PathStatusForID(1);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Info.LocalAddr, udp("192.0.2.10:4433"));
  EXPECT_EQ(p->Info.RemoteAddr, conn.remote);
  EXPECT_FALSE(p->PeerAdvertised);

  DefaultMultipathController peer(nullptr);
  peer.RegisterPath({0, udp("198.51.100.1:443"), udp("203.0.113.1:4433"), 0});
  ASSERT_EQ(conn.frames.size(), 1u);
  peer.HandleAddAddressFrame(*wire::FrameAs<wire::AddAddressFrame>(*conn.frames[0]));
  auto q = peer.PathStatusForID(1);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Info.RemoteAddr, udp("192.0.2.10:4433"));
  EXPECT_TRUE(q->PeerAdvertised);
  EXPECT_FALSE(q->Validated);
}

TEST(NewAddAddressFrame, Forms) {
  struct frameCase {
    IPAddr ip;
    uint8_t version;
    size_t len;
  };
  const frameCase cases[] = {
      {ip("192.0.2.1"), 4, 4},
      {ip("::ffff:192.0.2.1"), 4, 4},
      {ip("2001:db8::1"), 6, 16},
      {IPAddr(), 6, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.ip.String());
    auto f = newAddAddressFrame(tc.ip, 65535, 7);
    EXPECT_EQ(f->AddressID, 7u);
    EXPECT_EQ(f->SequenceNumber, 7u);
    EXPECT_EQ(f->IPVersion, tc.version);
    EXPECT_EQ(f->Address.size(), tc.len);
    EXPECT_EQ(f->Port, 65535);
    std::vector<uint8_t> out;
    utils::ByteWriter w(out);
    EXPECT_EQ(static_cast<bool>(f->Append(w, protocol::Version1)), tc.len == 0);
  }
}

}  // namespace
}  // namespace quic
