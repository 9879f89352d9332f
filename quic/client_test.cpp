// Dialing without a peer: server names, the first destination connection
// ID, and the dials that fail before any packet is sent.
#include "quic/client.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <set>

#include "testing/test_certs.h"

namespace quic {
namespace {

// Descriptors open in this process.
int openDescriptors() {
  // The directory stream opened here appears in its own listing, hence the subtraction at the end.
  // A result of -1 means that /proc/self/fd could not be opened.
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the directory stream's own
}

TEST(SetTLSConfigServerName, TakesTheNameFromTheDialedTextOrTheAddress) {
  const utils::NetAddr v4 = *utils::NetAddr::ParseUDP("127.0.0.1:4242");
  const utils::NetAddr v6 = *utils::NetAddr::ParseUDP("[::1]:4242");
  const utils::NetAddr zoned = *utils::NetAddr::ParseUDP("[fe80::1%1]:4242");
  // The cases follow the order of precedence: a preset name wins, then the host part of the dialed
  // text, then the IP address of addr. With none of these the name stays empty.
  struct Case {
    const char* name;
    const char* preset;
    utils::NetAddr addr;
    const char* host;
    const char* want;
  } cases[] = {
      {"ipv4 host", "", v4, "127.0.0.1:4242", "127.0.0.1"},
      {"ipv6 host in brackets", "", v6, "[::1]:4242", "::1"},
      {"dns host", "", v4, "localhost:4242", "localhost"},
      {"preset name kept", "example.com", v4, "127.0.0.1:4242", "example.com"},
      {"host without port", "", v4, "example.com", "example.com"},
      {"ipv6 host without port", "", v6, "::1", "::1"},
      {"no host: the address", "", v4, "", "127.0.0.1"},
      {"no host: ipv6 address", "", v6, "", "::1"},
      {"no host: the zone is dropped", "", zoned, "", "fe80::1"},
      {"no host, not a UDP address", "", utils::NetAddr(), "", ""},
  };
  for (const Case& c : cases) {
    handshake::TLSConfig conf;
    conf.ServerName = c.preset;
    setTLSConfigServerName(conf, c.addr, c.host);
    EXPECT_EQ(conf.ServerName, c.want) << c.name;
  }
}

TEST(GenerateConnectionIDForInitial, LengthsFromEightToTwenty) {
  // The two values on either side of the wrap: 12 mod 13 is 12, which gives 20, and 13 mod 13 is
  // 0, which gives 8.
  EXPECT_EQ(connectionIDLenForInitial(12), 20);
  EXPECT_EQ(connectionIDLenForInitial(13), 8);
  std::set<int> lens;
  // Goes through all 256 values of the random byte. 13 different lengths with a minimum of 8 and a
  // maximum of 20 mean that no length in between is missing.
  for (int r = 0; r < 256; ++r) lens.insert(connectionIDLenForInitial(static_cast<uint8_t>(r)));
  EXPECT_EQ(lens.size(), 13u);
  EXPECT_EQ(*lens.begin(), 8);
  EXPECT_EQ(*lens.rbegin(), 20);

  std::set<std::string> seen;
  // With at least 8 random bytes in each ID, a repeat among 64 is practically impossible, so a
  // duplicate would point to bytes that are not random.
  for (int i = 0; i < 64; ++i) {
    auto id = GenerateConnectionIDForInitial();
    ASSERT_TRUE(id) << id.error();
    EXPECT_GE(id->Len(), 8u);
    EXPECT_LE(id->Len(), 20u);
    seen.insert(id->String());
  }
  EXPECT_EQ(seen.size(), 64u);
}

// Dials that fail before the connection exists return the error and leave
// no socket behind.
TEST(DialAddr, FailuresBeforeTheConnectionLeaveNoSocket) {
  handshake::TLSConfig tls;
  tls.RootCAs = testing::LocalhostCert().Pool;
  tls.NextProtos = {"braidtrail"};
  Config badVersions;
  // The valid version comes first, so the check has to look past it to find the bad one. The low
  // byte 0x1d is 29, hence draft-29 in the expected text.
  badVersions.Versions = {protocol::Version2, static_cast<protocol::Version>(0xff00001d)};
  struct Case {
    const char* name;
    const char* addr;
    const handshake::TLSConfig* tls;
    const Config* conf;
    // Null where only the failure matters and the wording of the address error is left open.
    const char* wantText;
  } cases[] = {
      {"no TLS configuration", "127.0.0.1:4242", nullptr, nullptr, "quic: tls.Config not set"},
      {"invalid version", "127.0.0.1:4242", &tls, &badVersions, "invalid QUIC version: draft-29"},
      {"missing port", "127.0.0.1", &tls, nullptr, nullptr},
      {"invalid port", "127.0.0.1:http2x", &tls, nullptr, nullptr},
  };
  const int before = openDescriptors();
  for (const Case& c : cases) {
    auto conn = DialAddr(utils::Context::Background(), c.addr, c.tls, c.conf);
    ASSERT_FALSE(conn) << c.name;
    if (c.wantText != nullptr) {
      EXPECT_EQ(conn.error().Text(), c.wantText) << c.name;
    }
    // Compared at once, without polling: these dials fail before a connection exists, so no
    // connection thread is left to close a socket later.
    EXPECT_EQ(openDescriptors(), before) << c.name;
  }
}

}  // namespace
}  // namespace quic
