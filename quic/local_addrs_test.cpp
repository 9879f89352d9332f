/*
 * Checks the address scan against a made-up host, so the expected lists do not depend on the
 * machine, and then once against the real interfaces. The made-up host pairs the reasons for
 * leaving something out with addresses that must stay, and results are compared as text, order
 * included. The normalizing, filtering and comparing helpers are tested directly with literal
 * addresses.
 */
#include "quic/local_addrs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quic {
namespace {

using utils::IPAddr;
using utils::NetAddr;

// A literal that does not parse fails the test but still yields an unset address, so the remaining
// checks run.
IPAddr ip(std::string_view s) {
  auto a = IPAddr::Parse(s);
  EXPECT_TRUE(a) << s;
  return a ? *a : IPAddr();
}

std::vector<std::string> texts(const std::vector<IPAddr>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.String());
  return out;
}

struct fakeLister final : interfaceLister {
  utils::Result<std::vector<netInterface>> Interfaces() override {
    // The error takes precedence over ifaces, so a test can set it on an already filled lister.
    if (err) return utils::Failure(err);
    return ifaces;
  }
  std::vector<netInterface> ifaces;
  utils::Error err;
};

fakeLister sampleHost() {
  fakeLister l;
  l.ifaces.push_back({"lo", true, true, {ip("127.0.0.1"), ip("::1")}, {}});
  l.ifaces.push_back({"eth0", false, false, {ip("192.0.2.30")}, {}});
  l.ifaces.push_back({"eth1",
                      true,
                      false,
                      {IPAddr(), ip("0.0.0.0"), ip("192.0.2.40"), ip("fe80::1%eth1"), ip("febf::2"), ip("2001:db8::40"), ip("::")},
                      {}});
  l.ifaces.push_back({"eth2", true, false, {ip("192.0.2.50")}, utils::NewError("no addresses")});
  l.ifaces.push_back({"eth3", true, false, {ip("198.51.100.60")}, {}});
  return l;
}

// Down interfaces, loopback (unless asked for), interfaces whose addresses
// cannot be listed, non-IP and unspecified addresses are never scanned in;
// IPv6 only when allowed, and never a link-local one (it would need its
// zone to be of use).
TEST(InterfaceAddrs, ScanRules) {
  fakeLister l = sampleHost();
  struct scanCase {
    bool loopback;
    bool v6;
    std::vector<std::string> want;
  };
  const scanCase cases[] = {
      {false, false, {"192.0.2.40", "198.51.100.60"}},
      {false, true, {"192.0.2.40", "2001:db8::40", "198.51.100.60"}},
      {true, false, {"127.0.0.1", "192.0.2.40", "198.51.100.60"}},
      {true, true, {"127.0.0.1", "::1", "192.0.2.40", "2001:db8::40", "198.51.100.60"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.loopback << tc.v6);
    auto got = interfaceAddrs(tc.loopback, tc.v6, l);
    ASSERT_TRUE(got);
    EXPECT_EQ(texts(*got), tc.want);
  }
  l.err = utils::NewError("netlink down");
  auto got = interfaceAddrs(false, true, l);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "netlink down");
}

TEST(InterfaceAddrs, NormalizeAndFilter) {
  EXPECT_FALSE(normalizeIP(IPAddr(), true));
  // The mapped form becomes IPv4, which is why it passes although IPv6 is not allowed.
  EXPECT_EQ(normalizeIP(ip("::ffff:192.0.2.1"), false)->String(), "192.0.2.1");
  EXPECT_FALSE(normalizeIP(ip("2001:db8::1"), false));
  EXPECT_EQ(normalizeIP(ip("fe80::1%eth0"), true)->String(), "fe80::1");

  EXPECT_FALSE(normalizeAutoIP(IPAddr()));
  EXPECT_FALSE(normalizeAutoIP(ip("0.0.0.0")));
  EXPECT_FALSE(normalizeAutoIP(ip("::")));
  EXPECT_EQ(normalizeAutoIP(ip("::ffff:192.0.2.1"))->Bytes().size(), 4u);
  EXPECT_EQ(normalizeAutoIP(ip("2001:db8::1"))->Bytes().size(), 16u);
  EXPECT_EQ(normalizeAutoIP(ip("fe80::1%7"))->Zone(), "");

  // Holds both families, an unset entry and a mapped address that must be filed under IPv4.
  const std::vector<IPAddr> mixed = {ip("192.0.2.1"), IPAddr(), ip("2001:db8::1"), ip("::ffff:192.0.2.2")};
  EXPECT_EQ(texts(filterIPFamily(mixed, *NetAddr::ParseUDP("198.51.100.1:443"))),
            (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(texts(filterIPFamily(mixed, *NetAddr::ParseUDP("[2001:db8::9]:443"))),
            (std::vector<std::string>{"2001:db8::1"}));
  // No UDP address with an IP to compare with: unchanged.
  EXPECT_EQ(filterIPFamily(mixed, NetAddr()).size(), 4u);
  // This UDP address has a port but no IP; the next one has an IP but is not UDP. Either way all 4
  // entries come back, the unset one included.
  EXPECT_EQ(filterIPFamily(mixed, *NetAddr::ParseUDP(":443")).size(), 4u);
  EXPECT_EQ(filterIPFamily(mixed, NetAddr::FromIP(ip("198.51.100.1"))).size(), 4u);

  EXPECT_TRUE(addrsEqual(NetAddr(), NetAddr()));
  EXPECT_FALSE(addrsEqual(NetAddr(), *NetAddr::ParseUDP("192.0.2.1:1")));
  // Both sides have the same text form once the mapped address is stored as IPv4.
  EXPECT_TRUE(addrsEqual(*NetAddr::ParseUDP("192.0.2.1:1"), *NetAddr::ParseUDP("[::ffff:192.0.2.1]:1")));
  // The same IP is not enough: the kinds differ, one being a bare IP address and the other UDP.
  EXPECT_FALSE(addrsEqual(NetAddr::FromIP(ip("192.0.2.1")), *NetAddr::ParseUDP("192.0.2.1:0")));
}

// The host's own list: the loopback interface is found and left out unless
// asked for.
TEST(InterfaceAddrs, SystemInterfaces) {
  auto ifaces = systemInterfaces().Interfaces();
  ASSERT_TRUE(ifaces) << ifaces.error().Text();
  bool haveLoopback = false;
  for (const auto& i : *ifaces) {
    for (const auto& a : i.Addrs) {
      if (i.Up && i.Loopback && a == ip("127.0.0.1")) haveLoopback = true;
    }
  }
  // Some environments have no such interface, which says nothing about the code under test.
  if (!haveLoopback) GTEST_SKIP() << "no loopback interface with 127.0.0.1 is up";
  auto with = interfaceAddrs(true, true);
  ASSERT_TRUE(with);
  EXPECT_NE(std::find(with->begin(), with->end(), ip("127.0.0.1")), with->end());
  auto without = interfaceAddrs(false, true);
  ASSERT_TRUE(without);
  // The host's addresses are unknown here, so only properties that hold for any result are
  // checked.
  for (const auto& a : *without) {
    EXPECT_FALSE(a.IsLoopback()) << a;
    EXPECT_FALSE(a.IsUnspecified()) << a;
    EXPECT_TRUE(a.Zone().empty()) << a;
  }
}

}  // namespace
}  // namespace quic
