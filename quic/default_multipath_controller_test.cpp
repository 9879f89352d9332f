/*
 * Checks the controller's path table, its attribution of datagrams to paths, its selection and its
 * duplication, mostly on a single thread with fixed addresses. Tests register paths, feed in state
 * updates, packet events or ADD_ADDRESS frames, and then read the table back through lookups that
 * return copies. A recording scheduler stands in where the data handed to the scheduler matters,
 * and real schedulers are used where their choice or their quotas matter. Path 0 usually has to
 * come first, because peer-advertised paths borrow its local address. Those paths receive
 * datagrams at once but carry data only after a validation report.
 */
#include "quic/default_multipath_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quic {
namespace {

using namespace std::chrono_literals;
using protocol::InvalidPathID;
using protocol::PathID;
using utils::IPAddr;
using utils::NetAddr;

// A string that does not parse fails the test but does not stop it; the caller goes on with an
// absent address.
NetAddr udp(std::string_view s) {
  auto a = NetAddr::ParseUDP(s);
  EXPECT_TRUE(a.has_value()) << s;
  return a ? *a : NetAddr();
}

// Builds an address without a port, which the matching rules treat as a different kind from UDP.
NetAddr plainIP(std::string_view s) {
  auto a = IPAddr::Parse(s);
  EXPECT_TRUE(a.has_value()) << s;
  return NetAddr::FromIP(a ? *a : IPAddr());
}

// An empty string leaves that address absent, which differs from a wildcard such as ":4433" that
// still has a port.
PathInfo path(PathID id, std::string_view local, std::string_view remote) {
  PathInfo p;
  p.ID = id;
  if (!local.empty()) p.LocalAddr = udp(local);
  if (!remote.empty()) p.RemoteAddr = udp(remote);
  return p;
}

std::vector<uint8_t> bytesOf(std::string_view ip) {
  auto a = IPAddr::Parse(ip);
  EXPECT_TRUE(a.has_value()) << ip;
  if (!a) return {};
  auto b = a->Bytes();
  return {b.begin(), b.end()};
}

// The 16-byte form, IPv4 as IPv4-mapped.
std::vector<uint8_t> bytes16(std::string_view ip) {
  auto a = IPAddr::Parse(ip);
  EXPECT_TRUE(a.has_value()) << ip;
  if (!a) return {};
  auto b = a->As16();
  return {b.begin(), b.end()};
}

// An ADD_ADDRESS frame; the IP version follows the length unless given.
wire::AddAddressFrame addAddress(std::vector<uint8_t> address, uint16_t port, uint8_t ipVersion = 0) {
  // Zero means "derive it": 4 bytes give version 4 and any other length gives 6. Tests of
  // mismatched lengths therefore pass the version themselves.
  if (ipVersion == 0) ipVersion = address.size() == 4 ? 4 : 6;
  return wire::AddAddressFrame(1, 1, ipVersion, std::move(address), port);
}

// Sorted, so that comparisons do not depend on the order in which the controller lists its paths.
std::vector<PathID> ids(const std::vector<PathInfo>& paths) {
  std::vector<PathID> out;
  for (const auto& p : paths) out.push_back(p.ID);
  std::sort(out.begin(), out.end());
  return out;
}

// Every path of the table, available or not.
std::vector<PathID> tableIDs(const DefaultMultipathController& c) {
  std::vector<PathID> out;
  for (const auto& s : c.PathStatuses()) out.push_back(s.Info.ID);
  std::sort(out.begin(), out.end());
  return out;
}

// Sets the Validated field alone; the absent fields leave the rest of the path's state as it was.
void reportValidated(DefaultMultipathController& c, PathID id) {
  PathStateUpdate u;
  u.Validated = true;
  c.UpdatePathState(id, u);
}

// Records what the controller hands over and answers with a chosen ID (or
// the first element).
class recordingScheduler final : public PathScheduler {
 public:
  void Reset() override {}
  // The result points into the caller's span, so it is usable only as long as that span is. Each
  // call replaces the previous snapshot, and recording happens before a refusal, so refused calls
  // are counted too.
  const SchedulerPathInfo* SelectPath(std::span<const SchedulerPathInfo> paths, bool hasRetransmission) override {
    calls++;
    lastRetransmission = hasRetransmission;
    snapshot.clear();
    // The values are copied out, with the address as text, because tests read the snapshot after
    // the call has returned.
    for (const auto& p : paths) snapshot.push_back({p.PathID, std::string(p.RemoteAddr), p.SmoothedRTT, p.PacketsSent});
    if (refuse || paths.empty()) return nullptr;
    for (const auto& p : paths) {
      if (p.PathID == choose) return &p;
    }
    return &paths[0];
  }
  void UpdateQuota(PathID id, protocol::ByteCount size) override { quotaUpdates.push_back({id, size}); }

  struct seen {
    PathID id;
    std::string remote;
    monotime::Duration rtt;
    uint64_t packetsSent;
  };
  int calls = 0;
  bool lastRetransmission = false;
  bool refuse = false;
  // InvalidPathID matches no path in the table, so by default the first element is answered.
  PathID choose = InvalidPathID;
  std::vector<seen> snapshot;
  std::vector<std::pair<PathID, protocol::ByteCount>> quotaUpdates;
};

class DefaultMultipathControllerTest : public ::testing::Test {
 protected:
  // Must stay declared before c: members are initialised in declaration order, and c is built from
  // this pointer. Sharing it lets a test steer and inspect the scheduler that the controller uses.
  std::shared_ptr<recordingScheduler> sched = std::make_shared<recordingScheduler>();
  DefaultMultipathController c{sched};

  // Gives path 0 both addresses. The local one is what a path made from an ADD_ADDRESS frame takes
  // over.
  void registerZero() { c.RegisterPath(path(0, "192.0.2.7:4433", "198.51.100.1:443")); }
};

TEST_F(DefaultMultipathControllerTest, IDsHandedOut) {
  registerZero();
  // InvalidPathID as the ID asks the controller to pick one. Registering path 0 has moved the
  // counter to 1, so this path gets 1 and the next gets 2.
  EXPECT_EQ(c.AddPath(path(InvalidPathID, "192.0.2.7:5000", "198.51.100.1:443")).ID, 1u);
  auto second = c.AddPath(path(InvalidPathID, "192.0.2.7:5001", "198.51.100.1:443"));
  EXPECT_EQ(second.ID, 2u);
  EXPECT_TRUE(second.Added);
  EXPECT_EQ(c.PathInfoForID(2)->LocalAddr, udp("192.0.2.7:5001"));

  // RegisterPath moves the counter past its ID; an explicit AddPath does not.
  c.RegisterPath(path(5, "", "198.51.100.5:1"));
  // The counter stands at 6 after path 5 was registered, and taking 7 explicitly leaves it there.
  // The next automatic ID is therefore 6.
  auto explicitSeven = c.AddPath(path(7, "", "198.51.100.7:1"));
  EXPECT_EQ(explicitSeven.ID, 7u);
  EXPECT_TRUE(explicitSeven.Added);
  EXPECT_EQ(c.AddPath(path(InvalidPathID, "", "198.51.100.6:1")).ID, 6u);
  // The counter has reached 7, which is taken: the next free ID, not (7, false).
  auto next = c.AddPath(path(InvalidPathID, "", "198.51.100.8:1"));
  EXPECT_EQ(next.ID, 8u);
  EXPECT_TRUE(next.Added);
  EXPECT_EQ(c.PathInfoForID(7)->RemoteAddr, udp("198.51.100.7:1"));
}

TEST_F(DefaultMultipathControllerTest, KnownIDChangesNothing) {
  registerZero();
  // Registering a known ID again is silently ignored, while AddPath reports the same situation
  // through Added being false.
  c.RegisterPath(path(0, "203.0.113.1:1", "203.0.113.2:2"));
  auto dup = c.AddPath(path(0, "203.0.113.1:1", "203.0.113.2:2"));
  EXPECT_EQ(dup.ID, 0u);
  EXPECT_FALSE(dup.Added);
  auto zero = c.PathInfoForID(0);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->LocalAddr, udp("192.0.2.7:4433"));
  EXPECT_EQ(zero->RemoteAddr, udp("198.51.100.1:443"));
  // Counters survive too.
  c.OnPacketSent(0, 1200);
  c.RegisterPath(path(0, "", ""));
  EXPECT_EQ(c.PathStatusForID(0)->PacketsSent, 1u);
}

TEST_F(DefaultMultipathControllerTest, RegisterInvalidPathIDIsIgnored) {
  registerZero();
  c.RegisterPath(path(InvalidPathID, "", "198.51.100.9:9"));
  EXPECT_FALSE(c.PathInfoForID(InvalidPathID));
  // The counter did not wrap to 0: the next path is 1 and path 0 is intact.
  auto r = c.AddPath(path(InvalidPathID, "", "198.51.100.2:2"));
  EXPECT_EQ(r.ID, 1u);
  EXPECT_TRUE(r.Added);
  EXPECT_EQ(ids(c.GetAvailablePaths()), (std::vector<PathID>{0, 1}));
}

TEST_F(DefaultMultipathControllerTest, CounterNeverHandsOutInvalidPathID) {
  // Registering the highest usable ID pushes the counter onto InvalidPathID, which marks "no ID"
  // and must be skipped. The search goes on at 0, which is free because this test registers no
  // path 0.
  c.RegisterPath(path(InvalidPathID - 1, "", "198.51.100.2:2"));
  auto r = c.AddPath(path(InvalidPathID, "", "198.51.100.3:3"));
  EXPECT_TRUE(r.Added);
  EXPECT_NE(r.ID, InvalidPathID);
  EXPECT_EQ(r.ID, 0u);
}

TEST_F(DefaultMultipathControllerTest, AddAddress) {
  auto addr = addAddress(bytesOf("203.0.113.9"), 4433);
  // Before path 0 exists, and while it has no local address: ignored.
  c.HandleAddAddressFrame(addr);
  EXPECT_TRUE(c.GetAvailablePaths().empty());
  // Path 0 now exists but has no local address to lend, so the frame still adds nothing.
  c.RegisterPath(path(0, "", "198.51.100.1:443"));
  c.HandleAddAddressFrame(addr);
  EXPECT_EQ(tableIDs(c), (std::vector<PathID>{0}));

  // Round robin makes the later checks meaningful: with equal treatment of paths, path 1 would
  // soon be chosen if it were on offer.
  DefaultMultipathController d(NewRoundRobinScheduler());
  d.RegisterPath(path(0, "192.0.2.7:4433", "198.51.100.1:443"));
  d.HandleAddAddressFrame(addr);
  auto p = d.PathStatusForID(1);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Info.LocalAddr, udp("192.0.2.7:4433"));
  EXPECT_EQ(p->Info.RemoteAddr, udp("203.0.113.9:4433"));
  EXPECT_EQ(p->Info.IfIndex, 0);
  // Sending is allowed from the start, so what keeps the path out of selection is being
  // peer-advertised and not yet validated.
  EXPECT_TRUE(p->SendingAllowed);
  EXPECT_TRUE(p->PeerAdvertised);
  EXPECT_FALSE(p->Validated);
  EXPECT_FALSE(d.PathStatusForID(0)->PeerAdvertised);
  // Anyone's address could be named: no data goes there, and no duplicate,
  // before the connection reports the path validated. Datagrams from it are
  // attributed to it all the same.
  EXPECT_EQ(ids(d.GetAvailablePaths()), (std::vector<PathID>{0}));
  EXPECT_EQ(d.PathIDForPacket(udp("203.0.113.9:4433"), udp("192.0.2.7:4433")), PathID{1});
  EXPECT_EQ(d.PathInfoForID(1)->RemoteAddr, udp("203.0.113.9:4433"));
  for (int i = 0; i < 10; i++) {
    auto sel = d.SelectPath({});
    ASSERT_TRUE(sel);
    EXPECT_EQ(sel->ID, 0u);
    // Sends are reported so that path 0's use grows. Even then the unvalidated path 1 must not be
    // picked.
    d.OnPacketSent(0, 1200);
  }
  reportValidated(d, 1);
  EXPECT_EQ(ids(d.GetAvailablePaths()), (std::vector<PathID>{0, 1}));
  bool chosen = false;
  // The starting point of the rotation is left open; path 1 only has to turn up within ten
  // selections.
  for (int i = 0; i < 10 && !chosen; i++) {
    auto sel = d.SelectPath({});
    ASSERT_TRUE(sel);
    chosen = sel->ID == 1;
    d.OnPacketSent(sel->ID, 1200);
  }
  EXPECT_TRUE(chosen);

  // The same address again, in IPv4-mapped form, or path 0's own address:
  // no new path.
  d.HandleAddAddressFrame(addr);
  d.HandleAddAddressFrame(addAddress(bytes16("203.0.113.9"), 4433));
  d.HandleAddAddressFrame(addAddress(bytesOf("198.51.100.1"), 443));
  EXPECT_EQ(tableIDs(d), (std::vector<PathID>{0, 1}));
  // Another port is another address.
  d.HandleAddAddressFrame(addAddress(bytesOf("203.0.113.9"), 4434));
  d.HandleAddAddressFrame(addAddress(bytesOf("2001:db8::9"), 4433));
  EXPECT_EQ(tableIDs(d), (std::vector<PathID>{0, 1, 2, 3}));
  // Paths 2 and 3 are in the table but await validation. Validating path 1 did not open up the
  // others.
  EXPECT_EQ(ids(d.GetAvailablePaths()), (std::vector<PathID>{0, 1}));
  EXPECT_EQ(d.PathInfoForID(3)->RemoteAddr, udp("[2001:db8::9]:4433"));
}

TEST_F(DefaultMultipathControllerTest, AddAddressIgnoresAddressesNoPeerHas) {
  registerZero();
  for (const char* ip : {"0.0.0.0", "::", "::ffff:0.0.0.0", "224.0.0.251", "239.1.2.3", "ff02::1", "ff0e::1",
                         "::ffff:224.0.0.1", "255.255.255.255", "::ffff:255.255.255.255"}) {
    c.HandleAddAddressFrame(addAddress(bytesOf(ip), 4433));
    c.HandleAddAddressFrame(addAddress(bytes16(ip), 4433));
    EXPECT_EQ(c.GetAvailablePaths().size(), 1u) << ip;
  }
  // Lengths that do not fit the IP version.
  c.HandleAddAddressFrame(addAddress({203, 0, 113, 9, 5}, 4433, 6));
  c.HandleAddAddressFrame(addAddress({}, 4433, 4));
  c.HandleAddAddressFrame(addAddress(bytesOf("203.0.113.9"), 4433, 6));
  c.HandleAddAddressFrame(addAddress(bytesOf("2001:db8::9"), 4433, 4));
  c.HandleAddAddressFrame(addAddress(bytesOf("203.0.113.9"), 4433, 5));
  EXPECT_EQ(c.GetAvailablePaths().size(), 1u);
}

TEST_F(DefaultMultipathControllerTest, AddAddressStopsAtSixteenPaths) {
  registerZero();
  // Path 0 counts towards the bound of 16, so only the first 15 of these 20 addresses get in, with
  // IDs 1 to 15.
  for (int i = 1; i <= 20; i++) {
    c.HandleAddAddressFrame(addAddress({203, 0, 113, static_cast<uint8_t>(i)}, 4433));
  }
  EXPECT_EQ(tableIDs(c).size(), DefaultMultipathController::MaxPathsForAddAddress);
  EXPECT_FALSE(c.PathInfoForID(16));
  // The bound is on what the peer can make us add; our own paths still go in.
  EXPECT_TRUE(c.AddPath(path(InvalidPathID, "", "198.51.100.2:2")).Added);
  EXPECT_EQ(tableIDs(c).size(), DefaultMultipathController::MaxPathsForAddAddress + 1);
}

TEST_F(DefaultMultipathControllerTest, AddAddressSkipsTakenID) {
  registerZero();
  // Path 1 comes in with an explicit ID, so the counter still points at it.
  ASSERT_TRUE(c.AddPath(path(1, "192.0.2.7:5000", "198.51.100.2:2")).Added);
  c.HandleAddAddressFrame(addAddress(bytesOf("203.0.113.9"), 4433));
  EXPECT_EQ(c.PathInfoForID(1)->RemoteAddr, udp("198.51.100.2:2"));
  // The counter still pointed at 1, so the new path had to move on to 2 instead of overwriting
  // path 1 or being dropped.
  EXPECT_EQ(c.PathInfoForID(2)->RemoteAddr, udp("203.0.113.9:4433"));
  EXPECT_EQ(tableIDs(c), (std::vector<PathID>{0, 1, 2}));
}

// Which stored local addresses accept a datagram's arrival address.
TEST(DefaultMultipathController, LocalAddressMatch) {
  // One stored local address against one arrival address. The name is printed on failure to
  // identify the row.
  struct Case {
    NetAddr stored;
    NetAddr actual;
    bool match;
    const char* name;
  };
  const Case cases[] = {
      {udp("192.0.2.7:4433"), udp("192.0.2.7:4433"), true, "equal"},
      {udp("192.0.2.7:4433"), udp("[::ffff:192.0.2.7]:4433"), true, "equal, IPv4-mapped"},
      {udp("192.0.2.7:4433"), udp("192.0.2.8:4433"), false, "other IP"},
      {udp("0.0.0.0:4433"), udp("192.0.2.7:4433"), true, "unspecified IPv4, same port"},
      {udp("0.0.0.0:4433"), udp("192.0.2.7:4434"), false, "unspecified IPv4, other port"},
      {udp("[::]:4433"), udp("192.0.2.7:4433"), true, "unspecified IPv6 takes IPv4"},
      {udp(":4433"), udp("[2001:db8::7]:4433"), true, "no IP, same port"},
      {udp(":4433"), udp("[2001:db8::7]:1"), false, "no IP, other port"},
      {udp("192.0.2.7:4433"), udp("0.0.0.0:4433"), false, "only the stored side is a wildcard"},
      {plainIP("0.0.0.0"), plainIP("192.0.2.7"), true, "plain IPs, unspecified"},
      {NetAddr::FromIP(IPAddr()), plainIP("192.0.2.7"), true, "plain IPs, no IP"},
      {plainIP("192.0.2.7"), plainIP("192.0.2.8"), false, "plain IPs, other IP"},
      {plainIP("0.0.0.0"), udp("192.0.2.7:4433"), false, "plain IP and UDP"},
      {udp("0.0.0.0:4433"), plainIP("192.0.2.7"), false, "UDP and plain IP"},
      {NetAddr(), NetAddr(), true, "both absent"},
      {NetAddr(), udp("192.0.2.7:4433"), false, "absent stored"},
      {udp("0.0.0.0:4433"), NetAddr(), false, "absent actual"},
      {udp("[fe80::1%eth0]:4433"), udp("[fe80::1%eth1]:4433"), false, "other zone"},
  };
  const NetAddr remote = udp("198.51.100.1:443");
  for (const auto& c : cases) {
    // A fresh controller for each row leaves exactly one path that can match, so no other entry
    // can hide a wrong result.
    DefaultMultipathController ctl(NewRoundRobinScheduler());
    PathInfo p;
    p.ID = 3;
    p.LocalAddr = c.stored;
    p.RemoteAddr = remote;
    ctl.RegisterPath(p);
    // Only the local side has wildcards. An unspecified or missing IP on the stored address
    // accepts any IP, yet the port and the kind of address must still agree.
    auto got = ctl.PathIDForPacket(remote, c.actual);
    EXPECT_EQ(got.has_value(), c.match) << c.name;
    if (got) {
      EXPECT_EQ(*got, 3u) << c.name;
    }
    // The remote address must be equal in every case.
    EXPECT_FALSE(ctl.PathIDForPacket(udp("198.51.100.1:444"), c.actual).has_value()) << c.name;
  }
}

TEST(DefaultMultipathController, AttributionPrefersExactLocalAddress) {
  const NetAddr remote = udp("198.51.100.1:443");
  // Both insertion orders and both ID orders: the exact path always wins.
  for (bool exactFirst : {true, false}) {
    for (PathID exactID : {PathID{1}, PathID{2}}) {
      // Yields the other ID of the pair: 2 when the exact path has 1, and 1 when it has 2.
      PathID wildID = 3 - exactID;
      DefaultMultipathController ctl(NewRoundRobinScheduler());
      PathInfo exact = path(exactID, "192.0.2.7:4433", "198.51.100.1:443");
      PathInfo wild = path(wildID, "0.0.0.0:4433", "198.51.100.1:443");
      // Swapping the order and the IDs rules out a result that comes from the first entry found or
      // from the lowest ID.
      ctl.RegisterPath(exactFirst ? exact : wild);
      ctl.RegisterPath(exactFirst ? wild : exact);
      EXPECT_EQ(ctl.PathIDForPacket(remote, udp("192.0.2.7:4433")), exactID);
      // A datagram on another local IP only fits the wildcard.
      EXPECT_EQ(ctl.PathIDForPacket(remote, udp("192.0.2.99:4433")), wildID);
    }
  }
  // Several wildcards: the lowest ID, whatever the table's order.
  DefaultMultipathController ctl(NewRoundRobinScheduler());
  // Registered out of order on purpose, so that neither the first nor the last entry is the
  // expected answer.
  for (PathID id : {9, 4, 12, 6}) ctl.RegisterPath(path(id, ":4433", "198.51.100.1:443"));
  EXPECT_EQ(ctl.PathIDForPacket(remote, udp("192.0.2.7:4433")), 4u);
}

TEST_F(DefaultMultipathControllerTest, AvailablePaths) {
  registerZero();
  // Paths we register ourselves need no validation to be listed, unlike those a peer advertises.
  c.RegisterPath(path(1, "192.0.2.7:1", "198.51.100.2:2"));  // never validated: listed
  c.RegisterPath(path(2, "192.0.2.7:2", ""));                // no remote address
  c.RegisterPath(path(3, "192.0.2.7:3", "198.51.100.3:3"));
  c.RegisterPath(path(4, "192.0.2.7:4", "198.51.100.4:4"));
  // Each update object sets a single field, so paths 3 and 4 each drop out for one reason only.
  PathStateUpdate failed;
  failed.PotentiallyFailed = true;
  c.UpdatePathState(3, failed);
  PathStateUpdate stop;
  stop.SendingAllowed = false;
  c.UpdatePathState(4, stop);
  EXPECT_EQ(ids(c.GetAvailablePaths()), (std::vector<PathID>{0, 1}));
  // Being unavailable does not remove a path; it can still be looked up by ID.
  EXPECT_TRUE(c.PathInfoForID(2));
  EXPECT_FALSE(c.PathInfoForID(9));
}

TEST_F(DefaultMultipathControllerTest, UpdatePathState) {
  registerZero();
  PathStateUpdate u;
  // Every field set here is checked below, so a field that is not carried over shows up.
  u.SendingAllowed = false;
  u.CongestionLimited = true;
  u.BytesInFlight = 3000;
  u.CongestionWindow = 12000;
  u.SmoothedRTT = 30ms;
  u.RTTVar = 5ms;
  u.PotentiallyFailed = true;
  u.Validated = true;
  c.UpdatePathState(0, u);
  auto s = *c.PathStatusForID(0);
  EXPECT_FALSE(s.SendingAllowed);
  EXPECT_TRUE(s.CongestionLimited);
  EXPECT_EQ(s.BytesInFlight, 3000);
  EXPECT_EQ(s.CongestionWindow, 12000);
  EXPECT_EQ(s.SmoothedRTT, 30ms);
  EXPECT_EQ(s.RTTVar, 5ms);
  EXPECT_TRUE(s.PotentiallyFailed);
  EXPECT_TRUE(s.Validated);

  // Absent fields keep their values.
  PathStateUpdate rtt;
  rtt.SmoothedRTT = 40ms;
  c.UpdatePathState(0, rtt);
  // Read again because s is a copy and does not follow later updates.
  s = *c.PathStatusForID(0);
  EXPECT_EQ(s.SmoothedRTT, 40ms);
  EXPECT_EQ(s.RTTVar, 5ms);
  EXPECT_TRUE(s.PotentiallyFailed);
  EXPECT_EQ(s.BytesInFlight, 3000);

  // Updating an unknown ID must not create a path for it.
  c.UpdatePathState(7, u);
  EXPECT_FALSE(c.PathStatusForID(7));
}

TEST_F(DefaultMultipathControllerTest, PacketCounters) {
  registerZero();
  c.OnPacketSent(0, 1200);
  c.OnPacketSent(0, 800);
  c.OnPacketSent(5, 1200);  // unknown: no counter, no quota
  c.OnPacketLost(0);
  c.OnPacketLost(5);
  c.OnPacketAcked(0);
  auto s = *c.PathStatusForID(0);
  EXPECT_EQ(s.PacketsSent, 2u);
  EXPECT_EQ(s.BytesSent, 2000);
  EXPECT_EQ(s.PacketsLost, 1u);
  // The scheduler hears of each send on a known path, in order and with its size. Losses and
  // acknowledgements do not reach its quotas.
  EXPECT_EQ(sched->quotaUpdates, (std::vector<std::pair<PathID, protocol::ByteCount>>{{0, 1200}, {0, 800}}));
  EXPECT_FALSE(c.PathStatusForID(5));
}

TEST_F(DefaultMultipathControllerTest, SelectPath) {
  PathSelectionContext ctx;
  EXPECT_FALSE(c.SelectPath(ctx));
  EXPECT_EQ(sched->calls, 0);  // an empty table never reaches the scheduler

  registerZero();
  // This path has no remote address, so GetAvailablePaths would leave it out, yet the scheduler is
  // still offered it.
  c.RegisterPath(path(1, "192.0.2.7:5000", ""));
  PathStateUpdate rtt;
  rtt.SmoothedRTT = 20ms;
  c.UpdatePathState(0, rtt);
  c.OnPacketSent(0, 1000);
  // Picking the second path shows that the controller follows the scheduler's answer and maps it
  // back to the full path, local address included.
  sched->choose = 1;
  ctx.HasRetransmission = true;
  auto got = c.SelectPath(ctx);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ID, 1u);
  EXPECT_EQ(got->LocalAddr, udp("192.0.2.7:5000"));
  EXPECT_TRUE(sched->lastRetransmission);
  ASSERT_EQ(sched->snapshot.size(), 2u);
  // Looks entries up by ID, since the order of the span is not part of what is checked.
  for (const auto& s : sched->snapshot) {
    if (s.id == 0) {
      EXPECT_EQ(s.remote, "198.51.100.1:443");
      EXPECT_EQ(s.rtt, 20ms);
      EXPECT_EQ(s.packetsSent, 1u);
    } else {
      // An absent address turns into an empty string.
      EXPECT_EQ(s.remote, "");
    }
  }
  // When the scheduler declines, the controller returns no path and does not fall back to one of
  // its own choice.
  sched->refuse = true;
  EXPECT_FALSE(c.SelectPath(ctx));
}

TEST(DefaultMultipathController, NullSchedulerMeansLowLatency) {
  DefaultMultipathController c(nullptr);
  c.RegisterPath(path(0, "192.0.2.7:1", "198.51.100.1:1"));
  c.RegisterPath(path(1, "192.0.2.7:2", "198.51.100.2:2"));
  // Path 0 is made eight times slower than path 1, 80 ms against 10 ms, so a latency-based choice
  // must settle on path 1 although path 0 was registered first.
  PathStateUpdate slow;
  slow.SmoothedRTT = 80ms;
  c.UpdatePathState(0, slow);
  PathStateUpdate fast;
  fast.SmoothedRTT = 10ms;
  c.UpdatePathState(1, fast);
  for (int i = 0; i < 5; i++) {
    auto p = c.SelectPath({});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->ID, 1u);
    // Reporting the sends lets path 1's use grow, and it must keep winning regardless.
    c.OnPacketSent(p->ID, 1200);
  }
}

TEST(DefaultMultipathController, DuplicationOffByDefault) {
  auto c = NewDefaultMultipathController(NewMinRTTScheduler());
  c->RegisterPath(path(0, "192.0.2.7:1", "198.51.100.1:1"));
  c->RegisterPath(path(1, "192.0.2.7:2", "198.51.100.2:2"));
  // Puts path 0 five packets ahead, the same lead that yields a duplicate in DuplicationByQuota.
  // Here only the missing setting prevents it.
  for (int i = 0; i < 5; i++) c->OnPacketSent(0, 1200);
  EXPECT_FALSE(c->ShouldDuplicatePacket(0));
  EXPECT_FALSE(c->ShouldDuplicatePacket(1));
  EXPECT_FALSE(c->ShouldDuplicatePacket(9));
}

TEST(DefaultMultipathController, DuplicationByQuota) {
  DefaultMultipathController::DuplicationSettings on;
  on.Enable = true;
  DefaultMultipathController c(NewMinRTTScheduler(), on);
  c.RegisterPath(path(0, "192.0.2.7:1", "198.51.100.1:1"));
  c.RegisterPath(path(1, "192.0.2.7:2", "198.51.100.2:2"));
  EXPECT_FALSE(c.ShouldDuplicatePacket(0));  // equal quotas
  for (int i = 0; i < 5; i++) c.OnPacketSent(0, 1200);
  // Quotas are now 5 and 0, and path 1 has no RTT sample, so a copy on it would probe it.
  EXPECT_EQ(c.ShouldDuplicatePacket(0), 1u);
  EXPECT_FALSE(c.ShouldDuplicatePacket(1));  // path 0's quota is not lower
  EXPECT_FALSE(c.ShouldDuplicatePacket(9));

  // A path with an RTT sample is probed already.
  PathStateUpdate rtt;
  rtt.SmoothedRTT = 10ms;
  c.UpdatePathState(1, rtt);
  EXPECT_FALSE(c.ShouldDuplicatePacket(0));
  // A zero RTT counts as no sample, which makes path 1 eligible again. The next check then depends
  // on the quota gap alone.
  rtt.SmoothedRTT = 0ms;
  c.UpdatePathState(1, rtt);
  // More than 10 packets apart: too far behind to help.
  for (int i = 0; i < 6; i++) c.OnPacketSent(0, 1200);
  EXPECT_FALSE(c.ShouldDuplicatePacket(0));

  // A path only the peer named gets no copy before it is validated.
  DefaultMultipathController adv(NewMinRTTScheduler(), on);
  adv.RegisterPath(path(0, "192.0.2.7:1", "198.51.100.1:1"));
  adv.HandleAddAddressFrame(addAddress(bytesOf("203.0.113.9"), 4433));
  ASSERT_TRUE(adv.PathStatusForID(1));
  // The same lead that made path 1 a target above, so the missing validation is the only thing
  // left to hold the copy back.
  for (int i = 0; i < 5; i++) adv.OnPacketSent(0, 1200);
  EXPECT_FALSE(adv.ShouldDuplicatePacket(0));
  reportValidated(adv, 1);
  // Validation alone turns the answer around; no further packet is sent in between.
  EXPECT_EQ(adv.ShouldDuplicatePacket(0), 1u);

  // Without scheduler statistics every quota is 0: never lower.
  DefaultMultipathController rr(NewRoundRobinScheduler(), on);
  rr.RegisterPath(path(0, "192.0.2.7:1", "198.51.100.1:1"));
  rr.RegisterPath(path(1, "192.0.2.7:2", "198.51.100.2:2"));
  // The controller's own packet counters do differ here, 5 against 0, which shows that duplication
  // goes by the scheduler's quotas and not by those counters.
  for (int i = 0; i < 5; i++) rr.OnPacketSent(0, 1200);
  EXPECT_FALSE(rr.ShouldDuplicatePacket(0));
}

// Looks each optional interface up through the base pointer, the way a caller holding only a
// MultipathController would. A null result means the capability is not offered.
TEST(DefaultMultipathController, Capabilities) {
  auto owner = NewDefaultMultipathController(nullptr);
  MultipathController* c = owner.get();
  EXPECT_NE(FindCapability<multipathPathRegistrar>(c), nullptr);
  EXPECT_NE(FindCapability<multipathPathCreator>(c), nullptr);
  EXPECT_NE(FindCapability<multipathPathValidator>(c), nullptr);
  EXPECT_NE(FindCapability<multipathPathLister>(c), nullptr);
  EXPECT_NE(FindCapability<multipathPathInfoProvider>(c), nullptr);
  EXPECT_NE(FindCapability<multipathAddAddressHandler>(c), nullptr);
  EXPECT_NE(FindCapability<multipathSentNotifier>(c), nullptr);
  EXPECT_NE(FindCapability<multipathAckedNotifier>(c), nullptr);
  EXPECT_NE(FindCapability<multipathLostNotifier>(c), nullptr);
  EXPECT_NE(FindCapability<multipathPathStateUpdater>(c), nullptr);
  EXPECT_NE(FindCapability<multipathDuplicateSelector>(c), nullptr);
  // From here on the interfaces must be absent. Implementing one of them later changes what
  // callers detect, so this list has to change with it.
  EXPECT_EQ(FindCapability<multipathEnabler>(c), nullptr);
  EXPECT_EQ(FindCapability<MultipathObserver>(c), nullptr);
  EXPECT_EQ(FindCapability<MultipathReinjectionTargetSelector>(c), nullptr);
  EXPECT_EQ(FindCapability<multipathPathsFrameHandler>(c), nullptr);
  EXPECT_EQ(FindCapability<multipathClosePathHandler>(c), nullptr);
}

}  // namespace
}  // namespace quic
