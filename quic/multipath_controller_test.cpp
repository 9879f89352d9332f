/*
 * Drives controllers through a fake connection and checks which of their operations the connection
 * calls, and what it does when a controller lacks one. The controllers range from one with just
 * the two required operations, through an observer and a reinjection selector, to the default
 * controller with round robin. Each test makes its controller first, hands the connection a raw
 * pointer to it, turns multipath on, then sends, receives, acknowledges or loses packets. Results
 * are read from the connection's return values and from what the controller recorded. Tests share
 * no state.
 */
#include "quic/multipath_controller.h"

#include <gtest/gtest.h>

#include "quic/default_multipath_controller.h"
#include "testing/fake_multipath_conn.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using protocol::InvalidPathID;
using protocol::PathID;
using testing::FakeMultipathConn;
using utils::NetAddr;

// EXPECT rather than ASSERT, because ASSERT can be used only in functions returning void. A bad
// literal fails the test with its text, and the default address lets the run go on.
NetAddr udp(std::string_view s) {
  auto a = NetAddr::ParseUDP(s);
  EXPECT_TRUE(a.has_value()) << s;
  return a ? *a : NetAddr();
}

// An empty remote leaves RemoteAddr at its default, which is how the tests make a path that can't
// be sent on. LocalAddr is never set here.
PathInfo path(PathID id, std::string_view remote) {
  PathInfo p;
  p.ID = id;
  if (!remote.empty()) p.RemoteAddr = udp(remote);
  return p;
}

// Offers only the two required operations.
class minimalController final : public MultipathController {
 public:
  // Matches on the remote address alone, and the first match in `known` wins. An unknown sender
  // gives nullopt, which the test sees as InvalidPathID.
  std::optional<PathID> PathIDForPacket(const NetAddr& remote, const NetAddr&) override {
    pathIDCalls++;
    for (const auto& p : known) {
      if (p.RemoteAddr == remote) return p.ID;
    }
    return std::nullopt;
  }
  // Hands back `answer` unchanged, so a test can feed the connection a usable path, a malformed
  // one or none at all.
  std::optional<PathInfo> SelectPath(const PathSelectionContext&) override {
    selectCalls++;
    return answer;
  }

  std::vector<PathInfo> known;
  std::optional<PathInfo> answer;
  // The two counters let the test prove that the controller was not consulted, which the returned
  // IDs alone could not show.
  int pathIDCalls = 0;
  int selectCalls = 0;
};

TEST(MultipathContract, RequiredOperationsOnly) {
  minimalController c;
  c.known = {path(3, "198.51.100.3:3"), path(4, "198.51.100.4:4")};
  c.answer = path(4, "198.51.100.4:4");
  FakeMultipathConn conn(&c, udp("192.0.2.7:4433"), udp("198.51.100.1:443"));

  // Before multipath is on the controller is never asked.
  EXPECT_EQ(conn.ReceiveDatagram(udp("198.51.100.3:3")), InvalidPathID);
  auto early = conn.SendPacket(1200);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->Path.ID, InvalidPathID);
  // Neither counter ever goes down, so a sum of 0 means both are 0.
  EXPECT_EQ(c.pathIDCalls + c.selectCalls, 0);

  conn.EnableMultipath();
  EXPECT_EQ(conn.ReceiveDatagram(udp("198.51.100.3:3")), 3u);
  EXPECT_EQ(conn.ReceiveDatagram(udp("198.51.100.9:9")), InvalidPathID);

  // Data goes out on the paths SelectPath gives; the packet events reach no
  // one, and nothing else can be looked up or chosen.
  auto sent = conn.SendPacket(1200);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->Path.ID, 4u);
  EXPECT_EQ(sent->Path.RemoteAddr, udp("198.51.100.4:4"));
  conn.AckPacket(*sent, 20ms);
  conn.LosePacket(*sent);
  EXPECT_FALSE(conn.LookupPath(0));
  // Path 4 was just used for sending, yet it can't be looked up: being returned by SelectPath does
  // not register a path with the connection.
  EXPECT_FALSE(conn.LookupPath(4));
  PacketReinjectionInfo lost;
  lost.OriginalPathID = 3;
  // Path 4 would be a free alternative to path 3, but this controller neither lists paths nor
  // selects targets, so there is no candidate to offer.
  EXPECT_FALSE(conn.ReinjectionTarget(lost));
  EXPECT_FALSE(conn.DuplicateTarget(4));
  // Multipath frames without a handler are dropped quietly.
  conn.ReceiveAddAddress(wire::AddAddressFrame(1, 1, 4, {203, 0, 113, 9}, 4433));
  conn.ReceivePaths(wire::PathsFrame(2, 1));
  conn.ReceiveClosePath(wire::ClosePathFrame(3, 0, "bye"));

  // Answers that name no usable path: nothing is sent.
  c.answer = path(5, "");
  // Path 5 has a proper ID but no remote address; the next case is the reverse, an address without
  // a valid ID. Either one alone is enough to stop the send.
  EXPECT_FALSE(conn.SendPacket(1200));
  c.answer = path(InvalidPathID, "198.51.100.4:4");
  EXPECT_FALSE(conn.SendPacket(1200));
  c.answer.reset();
  EXPECT_FALSE(conn.SendPacket(1200));
  // The two are the packet sent before multipath was on and the one on path 4; the three refused
  // sends left no entry.
  EXPECT_EQ(conn.Sent().size(), 2u);
}

// An observer sees every event itself; the per-path notifiers and the state
// updater are then never driven.
class observingController final : public MultipathController,
                                  public MultipathObserver,
                                  public multipathSentNotifier,
                                  public multipathPathStateUpdater {
 public:
  std::optional<PathID> PathIDForPacket(const NetAddr&, const NetAddr&) override { return std::nullopt; }
  std::optional<PathInfo> SelectPath(const PathSelectionContext&) override { return path(1, "198.51.100.2:2"); }
  void OnPacketAcked(const PathEvent& ev) override { events.push_back({'a', ev}); }
  void OnPacketLost(const PathEvent& ev) override { events.push_back({'l', ev}); }
  void OnPacketSent(const PathEvent& ev) override { events.push_back({'s', ev}); }
  // Counts this overload apart from the PathEvent one above, so the test can tell which of the two
  // the connection called.
  void OnPacketSent(PathID, protocol::ByteCount) override { notified++; }
  void UpdatePathState(PathID, const PathStateUpdate&) override { updates++; }

  // Events in arrival order, tagged 's' for sent, 'a' for acknowledged and 'l' for lost.
  std::vector<std::pair<char, PathEvent>> events;
  int notified = 0;
  int updates = 0;
};

TEST(MultipathContract, ObserverTakesEveryEvent) {
  observingController c;
  FakeMultipathConn conn(&c, udp("192.0.2.7:4433"), udp("198.51.100.1:443"));
  conn.EnableMultipath();
  auto data = conn.SendPacket(1200);
  // The false argument makes this packet not ack-eliciting, as the second event shows. It must
  // still reach the observer.
  auto ackOnly = conn.SendPacket(50, false);
  ASSERT_TRUE(data && ackOnly);
  conn.AckPacket(*data, 30ms, 5ms);
  conn.LosePacket(*ackOnly);
  // ASSERT, because the lines below index the vector and would read past its end if an event were
  // missing. Two sends, one acknowledgement and one loss make four.
  ASSERT_EQ(c.events.size(), 4u);
  EXPECT_EQ(c.events[0].first, 's');
  EXPECT_EQ(c.events[1].first, 's');
  EXPECT_FALSE(c.events[1].second.AckEliciting);  // unfiltered
  EXPECT_EQ(c.events[2].first, 'a');
  EXPECT_EQ(c.events[2].second.PathID, 1u);
  EXPECT_EQ(c.events[2].second.SmoothedRTT, 30ms);
  EXPECT_EQ(c.events[3].first, 'l');
  // The controller implements both of these interfaces, so zero shows that the observer displaces
  // them rather than that they were unavailable.
  EXPECT_EQ(c.notified, 0);
  EXPECT_EQ(c.updates, 0);
}

// A selector decides reinjection targets from the listed paths; the lost
// packet is lent to it with its frames.
class reinjectingController final : public MultipathController,
                                    public multipathPathLister,
                                    public MultipathReinjectionTargetSelector {
 public:
  std::optional<PathID> PathIDForPacket(const NetAddr&, const NetAddr&) override { return std::nullopt; }
  std::optional<PathInfo> SelectPath(const PathSelectionContext&) override { return std::nullopt; }
  // The order is deliberately not by ID, and the list holds both the lost packet's path (1) and
  // one without an address (3), so filtering and ordering each show in the result.
  std::vector<PathInfo> GetAvailablePaths() override {
    return {path(2, "198.51.100.2:2"), path(1, "198.51.100.1:1"), path(3, ""), path(4, "198.51.100.4:4")};
  }
  std::optional<PathID> SelectReinjectionTarget(const ReinjectionTargetContext& ctx) override {
    seen = ctx;
    // back() needs at least one candidate; the list above leaves paths 2 and 4 for a packet lost
    // on path 1.
    return ctx.Candidates.back().ID;
  }
  ReinjectionTargetContext seen;
};

TEST(MultipathContract, ReinjectionTargetSelector) {
  reinjectingController c;
  FakeMultipathConn conn(&c, udp("192.0.2.7:4433"), udp("198.51.100.1:443"));
  conn.EnableMultipath();
  PacketReinjectionInfo lost;
  lost.OriginalPathID = 1;
  lost.PacketNumber = 77;
  lost.Frames.push_back({std::make_shared<wire::PingFrame>(), nullptr});
  // From 2, 1, 3, 4 the connection drops 1 and 3, and the selector takes the last of 2, 4.
  EXPECT_EQ(conn.ReinjectionTarget(lost), 4u);
  EXPECT_EQ(c.seen.Packet, &lost);
  EXPECT_EQ(c.seen.OriginalPathID, 1u);
  // Listing order kept; the original path and a path without a remote
  // address are no candidates.
  std::vector<PathID> candidates;
  for (const auto& p : c.seen.Candidates) candidates.push_back(p.ID);
  EXPECT_EQ(candidates, (std::vector<PathID>{2, 4}));
  ASSERT_EQ(c.seen.Packet->Frames.size(), 1u);
}

TEST(MultipathContract, DefaultControllerThroughConnection) {
  // Declared before the connection, which holds only a raw pointer: locals are destroyed in
  // reverse order, so the controller outlives it.
  auto c = NewDefaultMultipathController(NewRoundRobinScheduler());
  FakeMultipathConn conn(c.get(), udp("192.0.2.7:4433"), udp("198.51.100.1:443"));
  conn.EnableMultipath();

  // Path 0 is the connection's own addresses.
  auto zero = conn.LookupPath(0);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->LocalAddr, udp("192.0.2.7:4433"));
  EXPECT_EQ(zero->RemoteAddr, udp("198.51.100.1:443"));
  EXPECT_EQ(conn.ReceiveDatagram(udp("198.51.100.1:443")), 0u);
  // The same remote address but another local one is not path 0, so the default controller
  // compares both ends.
  EXPECT_EQ(conn.ReceiveDatagram(udp("198.51.100.1:443"), udp("192.0.2.8:4433")), InvalidPathID);

  auto sent = conn.SendPacket(1200);
  auto ackOnly = conn.SendPacket(40, false);
  ASSERT_TRUE(sent && ackOnly);
  EXPECT_EQ(sent->Path.ID, 0u);
  conn.AckPacket(*sent, 25ms, 4ms);
  conn.AckPacket(*ackOnly);
  auto s = c->PathStatusForID(0);
  EXPECT_EQ(s->PacketsSent, 1u);  // ACK-only packets are not counted
  EXPECT_TRUE(s->Validated);
  // The later acknowledgement of the ACK-only packet leaves the 25ms and 4ms of the first in
  // place.
  EXPECT_EQ(s->SmoothedRTT, 25ms);
  EXPECT_EQ(s->RTTVar, 4ms);

  // A second path from the controller; round robin moves to it.
  auto added = c->AddPath(path(InvalidPathID, "198.51.100.2:2"));
  ASSERT_TRUE(added.Added);
  // The path was passed in with InvalidPathID, and the controller assigned 1, the next number
  // after path 0.
  EXPECT_EQ(added.ID, 1u);
  auto next = conn.SendPacket(1200);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Path.ID, 1u);
  conn.LosePacket(*next);
  EXPECT_EQ(c->PathStatusForID(1)->PacketsLost, 1u);

  PacketReinjectionInfo lost;
  lost.OriginalPathID = 1;
  // The packet was lost on path 1, so path 0 is the only other path left to carry it.
  EXPECT_EQ(conn.ReinjectionTarget(lost), 0u);

  // The peer's ADD_ADDRESS opens a path from path 0's local address.
  conn.ReceiveAddAddress(wire::AddAddressFrame(1, 1, 4, {203, 0, 113, 9}, 4433));
  // Paths 0 and 1 are taken, so the advertised address becomes path 2.
  auto advertised = conn.LookupPath(2);
  ASSERT_TRUE(advertised);
  EXPECT_EQ(advertised->LocalAddr, udp("192.0.2.7:4433"));
  EXPECT_EQ(advertised->RemoteAddr, udp("203.0.113.9:4433"));
  EXPECT_EQ(conn.ReceiveDatagram(udp("203.0.113.9:4433")), 2u);
}

}  // namespace
}  // namespace quic
