/*
 * Tests the address values from outside: text to value and back, refused input, equality, address
 * classes, wire bytes and socket addresses. The tests are mainly tables of text cases, turned into
 * values by the helpers udp and ip, so a parser fault also shows up in tests about other things.
 * The text form serves as the common yardstick: results are compared through String, and the
 * equality test checks operator== against kind and text. The socket tests need no open socket,
 * only the system's interface lookup.
 */
#include "quic/internal/utils/net_addr.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace quic::utils {
namespace {

// A parse failure is recorded without ending the test, and the absent address is returned so that
// the failed result is not dereferenced.
NetAddr udp(std::string_view s) {
  auto a = NetAddr::ParseUDP(s);
  EXPECT_TRUE(a.has_value()) << s;
  return a ? *a : NetAddr();
}

IPAddr ip(std::string_view s) {
  auto a = IPAddr::Parse(s);
  EXPECT_TRUE(a.has_value()) << s;
  return a ? *a : IPAddr();
}

TEST(NetAddr, TextForms) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The row "::ffff:c000:201%2" shows two rules at once: c000 and 0201 are the bytes 192, 0, 2, 1,
  // so the tail is written dotted, while the zone keeps the address IPv6 and in brackets. The last
  // row has no IP at all, which is different from 0.0.0.0.
  const Case cases[] = {
      {"192.0.2.1:4433", "192.0.2.1:4433"},
      {"[2001:db8::1]:443", "[2001:db8::1]:443"},
      // RFC 5952: lower case, no leading zeros, longest zero run shortened,
      // the first of equal runs, a single zero group kept.
      {"[2001:0DB8:0000:0000:0001:0000:0000:0001]:1", "[2001:db8::1:0:0:1]:1"},
      {"[2001:db8:0:1:1:1:1:1]:1", "[2001:db8:0:1:1:1:1:1]:1"},
      {"[2001:db8::]:1", "[2001:db8::]:1"},
      {"[::]:0", "[::]:0"},
      {"[::1]:65535", "[::1]:65535"},
      {"[fe80::1%eth0]:443", "[fe80::1%eth0]:443"},
      // IPv4-mapped without zone is IPv4; with a zone it stays IPv6.
      {"[::ffff:192.0.2.1]:80", "192.0.2.1:80"},
      {"[::ffff:c000:201%2]:80", "[::ffff:192.0.2.1%2]:80"},
      {":4433", ":4433"},
  };
  for (const auto& c : cases) EXPECT_EQ(udp(c.in).String(), c.out) << c.in;
  EXPECT_EQ(NetAddr().String(), "<nil>");
  EXPECT_EQ(NetAddr::FromIP(ip("192.0.2.7")).String(), "192.0.2.7");
  EXPECT_EQ(NetAddr::FromIP(ip("fe80::1%eth0")).String(), "fe80::1%eth0");
  EXPECT_EQ(IPAddr().String(), "<nil>");
  EXPECT_EQ(udp(":1").Network(), "udp");
  // The kind alone decides the network name, so an unset IP still gives "ip".
  EXPECT_EQ(NetAddr::FromIP(IPAddr()).Network(), "ip");
  EXPECT_EQ(NetAddr().Network(), "");
}

TEST(NetAddr, ParseRejects) {
  // The rows fail at different steps. "2001:db8::1:443" is split at its last colon and leaves a
  // host with colons but no brackets. "[2001:db8::1]" is split inside the brackets, so the host
  // does not end in ']'. "[fe80::1%a%b]" passes the split but has a '%' in its zone, and the last
  // zone has 16 characters, one more than allowed.
  for (const char* s : {"", "192.0.2.1", "192.0.2.1:", "192.0.2.1:65536", "192.0.2.1:-1", "192.0.2.1:x",
                        "2001:db8::1:443", "[2001:db8::1]", "[192.0.2.1]:1", "[2001:db8::1:1", "host:443",
                        "192.0.2.256:1", "[fe80::1%]:1", "[fe80::1%a%b]:1", "[fe80::1%0123456789abcdef]:1"}) {
    EXPECT_FALSE(NetAddr::ParseUDP(s).has_value()) << s;
  }
  for (const char* s : {"", "1.2.3", "192.0.2.1%eth0", "::1::2", "fe80::1%"}) {
    EXPECT_FALSE(IPAddr::Parse(s).has_value()) << s;
  }
}

// The one comparison that path attribution, peer-address checks and the path
// managers share.
TEST(NetAddr, Equality) {
  struct Case {
    NetAddr a;
    NetAddr b;
    bool equal;
    const char* name;
  };
  // Pairs that differ in one respect at a time. The zoned mapped address differs from plain IPv4
  // because it keeps family 6, and the unspecified addresses of the two families stay distinct
  // because :: does not have the mapped prefix.
  const Case cases[] = {
      {NetAddr(), NetAddr(), true, "both absent"},
      {NetAddr(), udp("192.0.2.1:1"), false, "absent and present"},
      {udp("192.0.2.1:1"), udp("192.0.2.1:1"), true, "same"},
      {udp("192.0.2.1:1"), udp("192.0.2.1:2"), false, "port"},
      {udp("192.0.2.1:1"), udp("192.0.2.2:1"), false, "address"},
      {udp("192.0.2.1:1"), udp("[::ffff:192.0.2.1]:1"), true, "IPv4 and IPv4-mapped"},
      {udp("[fe80::1%eth0]:1"), udp("[fe80::1%eth1]:1"), false, "zone"},
      {udp("[fe80::1%eth0]:1"), udp("[fe80::1]:1"), false, "zone and none"},
      {udp("[::ffff:192.0.2.1%eth0]:1"), udp("192.0.2.1:1"), false, "zoned mapped"},
      {udp("0.0.0.0:1"), udp("[::]:1"), false, "unspecified of both families"},
      {udp(":1"), udp("0.0.0.0:1"), false, "no IP and unspecified"},
      {udp("192.0.2.1:0"), NetAddr::FromIP(ip("192.0.2.1")), false, "network kind"},
      {NetAddr::FromIP(ip("192.0.2.1")), NetAddr::FromIP(ip("::ffff:192.0.2.1")), true, "plain IPs"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.name;
    // Compared both ways round, since operator== takes the byte count from its left operand only.
    EXPECT_EQ(c.b == c.a, c.equal) << c.name;
    // The comparison agrees with comparing network kinds and text forms.
    bool byText = c.a.Network() == c.b.Network() && c.a.String() == c.b.String();
    EXPECT_EQ(byText, c.equal) << c.name;
  }
}

TEST(NetAddr, Classes) {
  struct Case {
    const char* ip;
    bool unspecified, loopback, multicast, broadcast;
  };
  // The "::ffff:" rows are already IPv4 once parsed, so they exercise the IPv4 branches of the
  // class tests.
  const Case cases[] = {
      {"0.0.0.0", true, false, false, false},          {"::", true, false, false, false},
      {"::ffff:0.0.0.0", true, false, false, false},   {"127.0.0.53", false, true, false, false},
      {"::1", false, true, false, false},              {"224.0.0.1", false, false, true, false},
      {"239.255.255.250", false, false, true, false},  {"ff02::1", false, false, true, false},
      {"::ffff:224.0.0.1", false, false, true, false}, {"255.255.255.255", false, false, false, true},
      {"::ffff:255.255.255.255", false, false, false, true},
      {"192.0.2.1", false, false, false, false},       {"2001:db8::1", false, false, false, false},
  };
  for (const auto& c : cases) {
    IPAddr a = ip(c.ip);
    EXPECT_EQ(a.IsUnspecified(), c.unspecified) << c.ip;
    EXPECT_EQ(a.IsLoopback(), c.loopback) << c.ip;
    EXPECT_EQ(a.IsMulticast(), c.multicast) << c.ip;
    EXPECT_EQ(a.IsBroadcast(), c.broadcast) << c.ip;
  }
  // An unset address has no bytes to be zero and must not count as unspecified.
  EXPECT_FALSE(IPAddr().IsUnspecified());
}

TEST(NetAddr, FromBytes) {
  const uint8_t v4[] = {192, 0, 2, 1};
  const uint8_t mapped[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
  const uint8_t v6[] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(IPAddr::FromBytes(v4)->String(), "192.0.2.1");
  // The 16-byte mapped form is reduced to IPv4, so its family no longer matches the input length.
  EXPECT_TRUE(IPAddr::FromBytes(mapped)->Is4());
  EXPECT_EQ(IPAddr::FromBytes(v6)->String(), "2001:db8::1");
  EXPECT_EQ(IPAddr::FromBytes(v6)->Bytes().size(), 16u);
  // Only the lengths 4 and 16 are accepted; 5 and 0 stand for the rest.
  EXPECT_FALSE(IPAddr::FromBytes(std::span<const uint8_t>(v6, 5)).has_value());
  EXPECT_FALSE(IPAddr::FromBytes({}).has_value());
}

TEST(NetAddr, SockaddrRoundTrip) {
  struct Case {
    const char* addr;
    int family;
    int wantFamily;
    const char* back;  // text after the round trip
  };
  // The text may change on the way back. An address without IP returns as the unspecified address
  // of the chosen family, because a socket address cannot express a missing IP. A null text marks
  // the row whose zone depends on the interfaces of the machine.
  const Case cases[] = {
      {"192.0.2.1:4433", AF_UNSPEC, AF_INET, "192.0.2.1:4433"},
      {"192.0.2.1:4433", AF_INET6, AF_INET6, "192.0.2.1:4433"},  // IPv4-mapped on the wire
      {"[2001:db8::1]:443", AF_UNSPEC, AF_INET6, "[2001:db8::1]:443"},
      {"[fe80::1%7]:443", AF_INET6, AF_INET6, nullptr},  // index 7: name or number
      {":4433", AF_INET, AF_INET, "0.0.0.0:4433"},
      {":4433", AF_INET6, AF_INET6, "[::]:4433"},
  };
  for (const auto& c : cases) {
    sockaddr_storage ss;
    auto n = udp(c.addr).ToSockaddr(&ss, c.family);
    ASSERT_TRUE(n.has_value()) << c.addr;
    EXPECT_EQ(ss.ss_family, c.wantFamily) << c.addr;
    // Passing the returned length, not the size of the storage, also checks that ToSockaddr
    // reports enough bytes for FromSockaddr to accept.
    auto back = NetAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), *n);
    ASSERT_TRUE(back.has_value()) << c.addr;
    if (c.back != nullptr) {
      EXPECT_EQ(back->String(), c.back) << c.addr;
    }
    if (c.wantFamily == AF_INET6 && std::strchr(c.addr, '%') != nullptr) {
      // The zone names the same interface whichever form it takes.
      sockaddr_storage again;
      ASSERT_TRUE(back->ToSockaddr(&again, AF_INET6).has_value());
      EXPECT_EQ(reinterpret_cast<sockaddr_in6*>(&again)->sin6_scope_id, 7u);
    }
  }
  sockaddr_storage ss;
  // One refusal each: IPv6 on an IPv4 socket, no IP and no family to choose one, an absent
  // address, and an unknown interface. The name "no-such-if0" has 11 characters, so it parses as a
  // zone and fails only at the lookup.
  EXPECT_FALSE(udp("[2001:db8::1]:1").ToSockaddr(&ss, AF_INET).has_value());
  EXPECT_FALSE(udp(":1").ToSockaddr(&ss).has_value());
  EXPECT_FALSE(NetAddr().ToSockaddr(&ss).has_value());
  EXPECT_FALSE(udp("[fe80::1%no-such-if0]:1").ToSockaddr(&ss).has_value());
}

TEST(NetAddr, FromSockaddrChecks) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(443);
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:192.0.2.9", &in6.sin6_addr), 1);
  auto a = NetAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&in6), sizeof(in6));
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->IP().Is4());
  EXPECT_EQ(*a, udp("192.0.2.9:443"));

  // A loopback scope resolves to the interface's name.
  unsigned lo = if_nametoindex("lo");
  if (lo != 0) {
    // Only the address and the scope are replaced; the family and port set above remain, hence the
    // 443 in the expected text.
    ASSERT_EQ(inet_pton(AF_INET6, "fe80::1", &in6.sin6_addr), 1);
    in6.sin6_scope_id = lo;
    auto z = NetAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&in6), sizeof(in6));
    ASSERT_TRUE(z.has_value());
    EXPECT_EQ(z->String(), "[fe80::1%lo]:443");
  }

  // The family still says IPv6, but the length is only that of the smaller IPv4 structure, so the
  // structure must not be read.
  EXPECT_FALSE(NetAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&in6), sizeof(sockaddr_in)).has_value());
  EXPECT_FALSE(NetAddr::FromSockaddr(nullptr, 0).has_value());
  sockaddr_storage other{};
  other.ss_family = AF_UNIX;
  EXPECT_FALSE(NetAddr::FromSockaddr(other).has_value());
}

}  // namespace
}  // namespace quic::utils
