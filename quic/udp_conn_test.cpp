/*
 * Exercises one UDPConn at a time over loopback: binding per address family, deadlines, errors
 * after closing, truncation, failed sends and batched reads. Tests bind to port 0 and take the
 * real address from LocalAddr(), so they do not depend on a free fixed port. Several send before
 * they read, relying on loopback to have the datagram queued by then. A utils::Error is true when
 * it holds a failure, so ASSERT_FALSE on one asserts success.
 */
#include "quic/udp_conn.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "quic/socket_test_util.h"

namespace quic {
namespace {

using std::chrono::system_clock;

// One address to listen on and what the bound socket must report.
struct listenCase {
  const char* addr;
  int family;
  const char* localIP;  // the bound address's IP in text form
};

class UDPConnListen : public ::testing::TestWithParam<listenCase> {};

// Binds to the address, then sends five bytes from a second socket and compares the payload and
// the sender's address.
TEST_P(UDPConnListen, BindsAndRoundTrips) {
  const listenCase& tc = GetParam();
  auto server = listenUDPForTest(tc.addr);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->Family(), tc.family);
  EXPECT_EQ(server->LocalAddr().IP().String(), tc.localIP);
  EXPECT_NE(server->LocalAddr().Port(), 0);

  // Only the ::1 server gets an IPv6 client. The servers bound to :: are reached over IPv4, which
  // tests that they are dual-stack.
  const bool v6peer = std::string(tc.localIP) == "::1";
  auto client = listenUDPForTest(v6peer ? "[::1]:0" : "127.0.0.1:0");
  ASSERT_TRUE(client);
  const std::vector<uint8_t> msg = {1, 2, 3, 4, 5};
  WriteResult w = client->WriteTo(msg, loopbackAddrOf(*server, v6peer));
  ASSERT_FALSE(w.err) << w.err;
  EXPECT_EQ(w.n, msg.size());

  std::vector<uint8_t> buf(100);
  ReadFromResult r = server->ReadFrom(buf);
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + r.n), msg);
  // A dual-stack socket reports IPv4 peers in their IPv4 form.
  EXPECT_EQ(r.addr, client->LocalAddr());
}

// The last case expects IPv6 for an address without IP, so the suite needs a host that has IPv6.
// Test names may hold only letters, digits and underscores, hence the index instead of the
// address.
INSTANTIATE_TEST_SUITE_P(Families, UDPConnListen,
                         ::testing::Values(listenCase{"127.0.0.1:0", AF_INET, "127.0.0.1"},
                                           listenCase{"0.0.0.0:0", AF_INET, "0.0.0.0"},
                                           listenCase{"[::1]:0", AF_INET6, "::1"},
                                           listenCase{"[::]:0", AF_INET6, "::"},
                                           listenCase{":0", AF_INET6, "::"}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// An address made from an IP alone is refused. Binding a second socket to a port still held by the
// first must fail with EADDRINUSE, and the text must name the failing call.
TEST(UDPConn, ListenErrors) {
  EXPECT_FALSE(ListenUDP(utils::NetAddr::FromIP(utils::IPAddr::V4(127, 0, 0, 1))).has_value());
  auto a = listenUDPForTest("127.0.0.1:0");
  ASSERT_TRUE(a);
  auto b = ListenUDP(a->LocalAddr());
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(IsErrno(b.error(), EADDRINUSE)) << b.error();
  EXPECT_NE(b.error().Text().find("bind: "), std::string::npos) << b.error();
}

TEST(UDPConn, ReadDeadline) {
  auto c = listenUDPForTest("127.0.0.1:0");
  ASSERT_TRUE(c);
  auto peer = listenUDPForTest("127.0.0.1:0");
  ASSERT_TRUE(peer);
  // Sent first so that the socket has data when the expired deadline is tested; an implementation
  // that tried the receive before the deadline would return this byte.
  const std::vector<uint8_t> msg = {7};
  ASSERT_FALSE(peer->WriteTo(msg, c->LocalAddr()).err);

  // A passed deadline wins over a waiting datagram.
  ASSERT_FALSE(c->SetReadDeadline(system_clock::now() - std::chrono::seconds(1)));
  std::vector<uint8_t> buf(10);
  ReadFromResult r = c->ReadFrom(buf);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err, ErrIOTimeout());
  EXPECT_TRUE(r.err.Timeout());
  EXPECT_TRUE(r.err.Temporary());
  EXPECT_EQ(r.err.Text(), "i/o timeout");

  // The epoch clears it; the datagram is still there.
  ASSERT_FALSE(c->SetReadDeadline(system_clock::time_point{}));
  r = c->ReadFrom(buf);
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.n, 1u);

  // A deadline in the near future ends a read that finds nothing.
  const auto start = std::chrono::steady_clock::now();
  // The start time was taken before the deadline was computed, so at least 30 ms must have passed
  // when the read ends. SetDeadline must cover reads as well as writes.
  ASSERT_FALSE(c->SetDeadline(system_clock::now() + std::chrono::milliseconds(30)));
  r = c->ReadFrom(buf);
  EXPECT_EQ(r.err, ErrIOTimeout());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

// After the first Close, further calls must report the closed socket, including a second Close,
// which is not silently accepted.
TEST(UDPConn, ClosedSocket) {
  auto c = listenUDPForTest("127.0.0.1:0");
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Close());
  EXPECT_EQ(c->Close(), utils::ErrNetClosed());
  std::vector<uint8_t> buf(10);
  EXPECT_EQ(c->ReadFrom(buf).err, utils::ErrNetClosed());
  EXPECT_EQ(c->WriteTo(buf, c->LocalAddr()).err, utils::ErrNetClosed());
  EXPECT_EQ(c->SetReadDeadline(system_clock::now()), utils::ErrNetClosed());
  EXPECT_EQ(c->SetReadBuffer(1 << 20), utils::ErrNetClosed());
  // Control must not run its callback after closing, since the descriptor number could by then
  // belong to something else.
  bool called = false;
  EXPECT_EQ(c->Control([&](int) { called = true; }), utils::ErrNetClosed());
  EXPECT_FALSE(called);
  batchMessage m;
  m.buffer = buf;
  EXPECT_EQ(c->ReadBatch(std::span(&m, 1), 0).err, utils::ErrNetClosed());
  // The text the socket layer recognises a closed socket by.
  EXPECT_NE(utils::ErrNetClosed().Text().find("use of closed network connection"), std::string::npos);
}

// A 3000-byte datagram read into 1452 bytes gives n = 1452, the first 1452 bytes and MSG_TRUNC.
// The other 1548 bytes are lost, so the flag is the only sign that the packet is incomplete.
TEST(UDPConn, TruncatesLongDatagramsAndFlagsThem) {
  auto c = listenUDPForTest("127.0.0.1:0");
  ASSERT_TRUE(c);
  std::vector<uint8_t> big(3000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  ASSERT_FALSE(c->WriteTo(big, c->LocalAddr()).err);
  std::vector<uint8_t> buf(1452);
  ReadMsgResult r = c->ReadMsgUDP(buf, {});
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.n, 1452u);
  EXPECT_NE(r.flags & MSG_TRUNC, 0);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), big.begin()));
}

TEST(UDPConn, WriteErrors) {
  auto c = listenUDPForTest("127.0.0.1:0");
  ASSERT_TRUE(c);
  // Larger than any UDP datagram: the message-too-long error the send
  // queue skips.
  std::vector<uint8_t> huge(70000);
  WriteResult w = c->WriteTo(huge, c->LocalAddr());
  ASSERT_TRUE(w.err);
  EXPECT_TRUE(IsErrno(w.err, EMSGSIZE)) << w.err;
  EXPECT_FALSE(w.err.Temporary());
  EXPECT_NE(w.err.Text().find("sendmsg: "), std::string::npos);
  // An IPv6 peer cannot be reached from an IPv4 socket.
  w = c->WriteTo(huge, *utils::NetAddr::ParseUDP("[::1]:443"));
  EXPECT_TRUE(w.err);
  // The payload is still 70000 bytes long, so an error other than EMSGSIZE shows that the address
  // family, not the size, stopped the write.
  EXPECT_FALSE(IsErrno(w.err, EMSGSIZE));
}

TEST(UDPConn, BatchReadFillsSeveralMessages) {
  auto c = listenUDPForTest("127.0.0.1:0");
  ASSERT_TRUE(c);
  auto peer = listenUDPForTest("127.0.0.1:0");
  ASSERT_TRUE(peer);
  // Datagram i has i + 1 bytes of value i, so both its length and its content tell which one it
  // is.
  for (uint8_t i = 0; i < 5; ++i) ASSERT_FALSE(peer->WriteTo(std::vector<uint8_t>(i + 1u, i), c->LocalAddr()).err);
  std::vector<std::vector<uint8_t>> bufs(8, std::vector<uint8_t>(64));
  std::vector<batchMessage> msgs(8);
  for (size_t i = 0; i < msgs.size(); ++i) msgs[i].buffer = bufs[i];
  size_t got = 0;
  // One call may return fewer than the five datagrams. A successful read brings at least one, so
  // five rounds are enough.
  for (int round = 0; round < 5 && got < 5; ++round) {
    // Starts behind the messages already filled. If the first call returns 3, the next one gets
    // the 5 slots from msgs[3] on and leaves the earlier results alone.
    ReadBatchResult r = c->ReadBatch(std::span(msgs.data() + got, msgs.size() - got), 0);
    ASSERT_FALSE(r.err) << r.err;
    for (size_t i = got; i < got + r.n; ++i) {
      EXPECT_EQ(msgs[i].n, i + 1) << i;
      EXPECT_EQ(bufs[i][0], i);
      EXPECT_EQ(msgs[i].addr, peer->LocalAddr());
    }
    got += r.n;
  }
  EXPECT_EQ(got, 5u);
}

}  // namespace
}  // namespace quic
