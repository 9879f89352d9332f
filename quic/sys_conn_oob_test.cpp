/*
 * Tests the UDP connection at three levels. Loopback sockets show what the kernel delivers for ECN
 * marks, packet info, long datagrams and segmentation. Scripted sockets replace the system calls
 * through onRead and onWrite, which makes refused writes and malformed control data repeatable.
 * The parser is also fed hand-built control buffers from a table. Where buffers matter, an inner
 * block ends the life of sockets and packets before the leak check is verified.
 */
#include "quic/sys_conn_oob.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "quic/socket_test_util.h"
#include "quic/sys_conn.h"

namespace quic {
namespace {

using protocol::ECN;

// A failed wrap is recorded with EXPECT and yields null, so callers assert the pointer before
// using it.
std::shared_ptr<rawConn> wrapForTest(std::shared_ptr<PacketConn> pc) {
  auto c = wrapConn(std::move(pc));
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
  return c ? *c : nullptr;
}

// Reads the next datagram, failing the test on error.
receivedPacket readOne(rawConn& c) {
  readPacketResult r = c.ReadPacket();
  EXPECT_FALSE(r.err) << r.err;
  EXPECT_TRUE(r.packet.buffer);
  // The explicit move is needed because a member of a local variable is not moved implicitly on
  // return.
  return std::move(r.packet);
}

// Makes an owned copy, so the bytes can be compared after the span's storage is gone.
std::vector<uint8_t> bytesOf(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

// localInfo is empty where the receiver is bound to a specific address, because newConn requests
// packet info only for a wildcard bind.
struct roundTripCase {
  const char* name;
  const char* receiverAddr;
  const char* senderAddr;
  bool ipv6;              // the peers talk IPv6
  const char* localInfo;  // info.addr the receiver reports; "" for none
};

class OOBConnRoundTrip : public ::testing::TestWithParam<roundTripCase> {};

// For each mark, sends one datagram to the receiver and checks payload, mark, source and packet
// info. With a wildcard receiver it then answers with the reported packet info, which closes the
// loop from parseControlMessages back to WritePacket.
TEST_P(OOBConnRoundTrip, ECNMarksAndPacketInfo) {
  const roundTripCase& tc = GetParam();
  bufferLeakCheck leaks;
  {
    auto receiverSock = listenUDPForTest(tc.receiverAddr);
    auto senderSock = listenUDPForTest(tc.senderAddr);
    ASSERT_TRUE(receiverSock && senderSock);
    auto receiver = wrapForTest(receiverSock);
    auto sender = wrapForTest(senderSock);
    ASSERT_TRUE(receiver && sender);
    ASSERT_TRUE(sender->capabilities().ECN);
    // The receiver may be bound to a wildcard address, so the destination is built as a loopback
    // address instead of taken from LocalAddr.
    const utils::NetAddr to = loopbackAddrOf(*receiverSock, tc.ipv6);
    const uint32_t lo = if_nametoindex("lo");

    // ECNUnsupported sends no mark; the receiving socket reports Not-ECT.
    const struct {
      ECN sent, received;
    } marks[] = {{protocol::ECNNon, protocol::ECNNon},
                 {protocol::ECT1, protocol::ECT1},
                 {protocol::ECT0, protocol::ECT0},
                 {protocol::ECNCE, protocol::ECNCE},
                 {protocol::ECNUnsupported, protocol::ECNNon}};
    for (const auto& m : marks) {
      SCOPED_TRACE(protocol::ToString(m.sent));
      // The mark is part of the payload, so a datagram left over from an earlier round would not
      // match.
      const std::vector<uint8_t> payload = {0x40, static_cast<uint8_t>(m.sent), 3};
      WriteResult w = sender->WritePacket(payload, to, {}, 0, m.sent);
      ASSERT_FALSE(w.err) << w.err;
      EXPECT_EQ(w.n, payload.size());

      receivedPacket p = readOne(*receiver);
      EXPECT_EQ(bytesOf(p.data), payload);
      EXPECT_EQ(p.Size(), payload.size());
      // The data must view the buffer that travels with the packet, not storage that the
      // connection will use again.
      EXPECT_EQ(p.data.data(), p.buffer->Data().data());
      EXPECT_EQ(p.buffer->Cap(), protocol::MaxPacketBufferSize);
      EXPECT_EQ(p.ecn, m.received);
      EXPECT_EQ(p.remoteAddr, senderSock->LocalAddr());
      EXPECT_FALSE(p.rcvTime.IsZero());
      // Without packet info there is no address to answer from, so the reply half is skipped.
      if (*tc.localInfo == '\0') {
        EXPECT_FALSE(p.info.addr.IsSet()) << p.info.addr;
        continue;
      }
      EXPECT_EQ(p.info.addr.String(), tc.localInfo);
      // Loopback traffic arrives on lo, so the reported index has to be the one looked up above.
      EXPECT_EQ(p.info.ifIndex, lo);

      // The reply leaves from the address the peer used.
      const controlMessages oob = p.info.OOB();
      ASSERT_FALSE(oob.empty());
      w = receiver->WritePacket(payload, p.remoteAddr, oob.Bytes(), 0, protocol::ECT0);
      ASSERT_FALSE(w.err) << w.err;
      receivedPacket reply = readOne(*sender);
      // The source of the reply combines the address from the packet info with the receiver's own
      // port; a wildcard address here would mean the reported address was lost.
      EXPECT_EQ(reply.remoteAddr, utils::NetAddr::UDP(p.info.addr, receiverSock->LocalAddr().Port()));
      EXPECT_EQ(reply.ecn, protocol::ECT0);
    }
  }
  leaks.Verify();
}

INSTANTIATE_TEST_SUITE_P(
    Sockets, OOBConnRoundTrip,
    ::testing::Values(roundTripCase{"IPv4", "127.0.0.1:0", "127.0.0.1:0", false, ""},
                      roundTripCase{"IPv4Any", "0.0.0.0:0", "127.0.0.1:0", false, "127.0.0.1"},
                      roundTripCase{"IPv6", "[::1]:0", "[::1]:0", true, ""},
                      roundTripCase{"IPv6Any", "[::]:0", "[::1]:0", true, "::1"},
                      roundTripCase{"DualStackIPv4Peer", "[::]:0", "127.0.0.1:0", false, "127.0.0.1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OOBConn, PacketInfoPicksTheSourceAddress) {
  // The kernel honours the source address of the packet-info message: one
  // that is not local to the host is refused.
  auto sock = listenUDPForTest("0.0.0.0:0");
  ASSERT_TRUE(sock);
  auto c = wrapForTest(sock);
  ASSERT_TRUE(c);
  const packetInfo foreign{utils::IPAddr::V4(192, 0, 2, 7), 0};
  const std::vector<uint8_t> payload = {1, 2, 3};
  WriteResult w = c->WritePacket(payload, loopbackAddrOf(*sock), foreign.OOB().Bytes(), 0, protocol::ECNUnsupported);
  EXPECT_TRUE(w.err);
  readPacketResult none;
  // The deadline makes the following read end with a timeout instead of blocking, as no datagram
  // is due. These setters return an error object, so false means success.
  ASSERT_FALSE(sock->SetReadDeadline(std::chrono::system_clock::now()));
  none = c->ReadPacket();
  EXPECT_EQ(none.err, ErrIOTimeout());
}

// Decodes the generated bytes through the system's own structs, so a field at the wrong offset or
// in the wrong byte order shows up.
TEST(PacketInfo, OOBLayout) {
  EXPECT_TRUE(packetInfo{}.OOB().empty());

  const controlMessages v4 = packetInfo{utils::IPAddr::V4(192, 0, 2, 7), 3}.OOB();
  // The buffer size includes trailing padding while cmsg_len does not: for the 12-byte in_pktinfo
  // on 64-bit Linux that is 32 against 28.
  ASSERT_EQ(v4.size(), CMSG_SPACE(sizeof(in_pktinfo)));
  cmsghdr h;
  std::memcpy(&h, v4.Bytes().data(), sizeof(h));
  EXPECT_EQ(h.cmsg_len, CMSG_LEN(sizeof(in_pktinfo)));
  EXPECT_EQ(h.cmsg_level, IPPROTO_IP);
  EXPECT_EQ(h.cmsg_type, IP_PKTINFO);
  in_pktinfo pi;
  std::memcpy(&pi, v4.Bytes().data() + CMSG_LEN(0), sizeof(pi));
  EXPECT_EQ(pi.ipi_ifindex, 3);
  EXPECT_EQ(ntohl(pi.ipi_spec_dst.s_addr), 0xc0000207u);
  EXPECT_EQ(pi.ipi_addr.s_addr, 0u);

  const controlMessages v6 = packetInfo{*utils::IPAddr::Parse("2001:db8::1"), 9}.OOB();
  ASSERT_EQ(v6.size(), CMSG_SPACE(sizeof(in6_pktinfo)));
  std::memcpy(&h, v6.Bytes().data(), sizeof(h));
  EXPECT_EQ(h.cmsg_level, IPPROTO_IPV6);
  EXPECT_EQ(h.cmsg_type, IPV6_PKTINFO);
  in6_pktinfo pi6;
  std::memcpy(&pi6, v6.Bytes().data() + CMSG_LEN(0), sizeof(pi6));
  EXPECT_EQ(pi6.ipi6_ifindex, 9u);
  // The first and last bytes of 2001:db8::1 are enough to reveal a shifted or reversed address.
  EXPECT_EQ(pi6.ipi6_addr.s6_addr[0], 0x20);
  EXPECT_EQ(pi6.ipi6_addr.s6_addr[15], 0x01);
}

TEST(OOBConn, WriteWithoutPacketInfoCarriesOnlyTheECNMessage) {
  scriptedUDPSocket sock(nullptr, *utils::NetAddr::ParseUDP("127.0.0.1:4242"));
  std::vector<uint8_t> seen;
  sock.onWrite = [&](std::span<const uint8_t>, std::span<const uint8_t> oob, const utils::NetAddr&) {
    // WritePacket builds the control data in a local object, so the span is valid only during this
    // callback and must be copied.
    seen = bytesOf(oob);
    return WriteResult{1, {}};
  };
  // The socket lives on the stack, so the shared pointer gets a deleter that does nothing. The
  // capabilities are, in order, DF, GSO and ECN.
  oobConn c(std::shared_ptr<OOBCapablePacketConn>(&sock, [](auto*) {}), {true, false, true});
  const std::vector<uint8_t> payload = {1};
  for (const bool v4 : {true, false}) {
    const auto to = *utils::NetAddr::ParseUDP(v4 ? "192.0.2.1:443" : "[2001:db8::1]:443");
    ASSERT_FALSE(c.WritePacket(payload, to, packetInfo{}.OOB().Bytes(), 0, protocol::ECT1).err);
    controlMessages want;
    // ECT1 has the header bits 01. The message must hold a full int, so the whole buffer is
    // compared and not just the low byte.
    int bits = 1;
    want.Append(v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_TOS : IPV6_TCLASS,
                std::span(reinterpret_cast<const uint8_t*>(&bits), sizeof(bits)));
    EXPECT_EQ(seen, bytesOf(want.Bytes())) << v4;
  }
  // No mark, no packet info: no control data at all.
  ASSERT_FALSE(c.WritePacket(payload, *utils::NetAddr::ParseUDP("192.0.2.1:443"), {}, 0, protocol::ECNUnsupported).err);
  EXPECT_TRUE(seen.empty());
}

// Sends more datagrams than two batches hold and keeps each packet, so that slots are refilled
// while earlier packets are still in use.
TEST(OOBConn, ReadsInBatches) {
  bufferLeakCheck leaks;
  {
    auto sock = std::make_shared<scriptedBatchUDPSocket>(listenUDPForTest("127.0.0.1:0"));
    auto peer = listenUDPForTest("127.0.0.1:0");
    ASSERT_TRUE(peer);
    auto c = wrapForTest(sock);
    ASSERT_TRUE(c);
    constexpr int n = 20;
    for (int i = 0; i < n; ++i) {
      // Length and content both depend on i: datagram 0 has 10 bytes of 0, datagram 19 has 29
      // bytes of 19. A swap, a loss or a stale length is therefore visible.
      ASSERT_FALSE(peer->WriteTo(std::vector<uint8_t>(10 + i, static_cast<uint8_t>(i)), sock->LocalAddr()).err);
    }
    std::vector<receivedPacket> kept;
    for (int i = 0; i < n; ++i) {
      receivedPacket p = readOne(*c);
      ASSERT_EQ(p.Size(), size_t(10 + i));
      EXPECT_EQ(p.data[0], i);
      kept.push_back(std::move(p));  // records keep their buffers; the slots get new ones
    }
    // Full batches would need three reads (8 + 8 + 4), but a batch may come back short, so the
    // test asks only for fewer reads than datagrams.
    EXPECT_LT(sock->batchReads.load(), n);
    for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].data[0], i) << "a later batch overwrote a record";
  }
  leaks.Verify();  // records, slot buffers and the socket layer are gone
}

// With singleMessageReader just slot 0 is used, so each of the three reads must first replace the
// buffer that the previous packet took away.
TEST(OOBConn, ReadsOneAtATimeWithoutBatchSupport) {
  bufferLeakCheck leaks;
  {
    auto sock = std::make_shared<scriptedUDPSocket>(listenUDPForTest("127.0.0.1:0"));
    auto peer = listenUDPForTest("127.0.0.1:0");
    ASSERT_TRUE(peer);
    auto c = wrapForTest(sock);
    ASSERT_TRUE(c);
    for (uint8_t i = 0; i < 3; ++i) ASSERT_FALSE(peer->WriteTo(std::vector<uint8_t>{i}, sock->LocalAddr()).err);
    for (uint8_t i = 0; i < 3; ++i) {
      receivedPacket p = readOne(*c);
      ASSERT_EQ(p.Size(), 1u);
      EXPECT_EQ(p.data[0], i);
      // ECNNon, not ECNUnsupported, proves that a control message arrived and was parsed on this
      // path too: an unmarked datagram reports a TOS byte with zero ECN bits.
      EXPECT_EQ(p.ecn, protocol::ECNNon);
    }
  }
  leaks.Verify();
}

TEST(OOBConn, LongDatagramYieldsItsFirst1452Bytes) {
  auto sock = listenUDPForTest("127.0.0.1:0");
  ASSERT_TRUE(sock);
  auto c = wrapForTest(sock);
  ASSERT_TRUE(c);
  std::vector<uint8_t> big(2000);
  // As 7 is odd, the byte pattern repeats only after 256 bytes, so data taken from a slightly
  // wrong offset would not compare equal.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  ASSERT_FALSE(sock->WriteTo(big, sock->LocalAddr()).err);
  receivedPacket p = readOne(*c);
  ASSERT_EQ(p.Size(), 1452u);
  EXPECT_TRUE(std::equal(p.data.begin(), p.data.end(), big.begin()));
}

// A failed read must leave the batch empty: with stale indexes the next call would hand out a slot
// that holds no new datagram.
TEST(OOBConn, AfterAFailedReadTheNextReadGetsANewDatagram) {
  bufferLeakCheck leaks;
  {
    auto sock = listenUDPForTest("127.0.0.1:0");
    ASSERT_TRUE(sock);
    auto c = wrapForTest(sock);
    ASSERT_TRUE(c);
    ASSERT_FALSE(sock->WriteTo(std::vector<uint8_t>{'A'}, sock->LocalAddr()).err);
    EXPECT_EQ(readOne(*c).data[0], 'A');

    // A deadline that has already passed makes the read fail at once, right after a read that used
    // up slot 0.
    ASSERT_FALSE(c->SetReadDeadline(std::chrono::system_clock::now() - std::chrono::seconds(1)));
    readPacketResult failed = c->ReadPacket();
    EXPECT_EQ(failed.err, ErrIOTimeout());
    EXPECT_FALSE(failed.packet.buffer);
    EXPECT_EQ(failed.packet.Size(), 0u);

    // The zero time point removes the deadline; otherwise the read of 'B' would time out as well.
    ASSERT_FALSE(c->SetReadDeadline(std::chrono::system_clock::time_point{}));
    ASSERT_FALSE(sock->WriteTo(std::vector<uint8_t>{'B'}, sock->LocalAddr()).err);
    receivedPacket p = readOne(*c);
    ASSERT_EQ(p.Size(), 1u);
    EXPECT_EQ(p.data[0], 'B');
  }
  leaks.Verify();
}

TEST(OOBConn, ControlMessageErrorReleasesTheBuffer) {
  bufferLeakCheck leaks;
  {
    auto sock = std::make_shared<scriptedUDPSocket>(nullptr, *utils::NetAddr::ParseUDP("127.0.0.1:4242"));
    controlMessages bad;
    // The value 2 would be a valid ECT0 mark, so the size of the message is the one thing wrong
    // with it: a received IP_TOS must have 1 byte, not 4.
    const uint32_t fourBytes = 2;
    bad.Append(IPPROTO_IP, IP_TOS, std::span(reinterpret_cast<const uint8_t*>(&fourBytes), 4));
    int reads = 0;
    sock->onRead = [&](std::span<uint8_t> p, std::span<uint8_t> oob) {
      ++reads;
      p[0] = 0x40;
      // Only the first read delivers the bad message; later ones report zero control bytes, so the
      // second packet shows that the connection goes on working after the error.
      if (reads == 1) {
        std::memcpy(oob.data(), bad.Bytes().data(), bad.size());
        return ReadMsgResult{1, bad.size(), 0, *utils::NetAddr::ParseUDP("192.0.2.1:1"), {}};
      }
      return ReadMsgResult{1, 0, 0, *utils::NetAddr::ParseUDP("192.0.2.1:1"), {}};
    };
    oobConn c(sock, {true, false, true});
    readPacketResult r = c.ReadPacket();
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Text(), "invalid IPTOS size");
    // The error result carries no buffer; the leak check at the end confirms that it was given
    // back.
    EXPECT_FALSE(r.packet.buffer);
    // Without control messages: no mark, no packet info.
    receivedPacket p = readOne(c);
    // With no message to set it, the mark keeps its initial ECNUnsupported, which differs from the
    // ECNNon of a datagram that was reported as unmarked.
    EXPECT_EQ(p.ecn, protocol::ECNUnsupported);
    EXPECT_FALSE(p.info.addr.IsSet());
  }
  leaks.Verify();
}

// Asks the kernel for UDP_SEGMENT independently of newConn and compares the answers, then sends
// one large write over loopback and counts on the receiver seeing separate datagrams.
TEST(OOBConn, SegmentationOffload) {
  auto receiverSock = listenUDPForTest("127.0.0.1:0");
  auto senderSock = listenUDPForTest("127.0.0.1:0");
  ASSERT_TRUE(receiverSock && senderSock);
  auto receiver = wrapForTest(receiverSock);
  auto sender = wrapForTest(senderSock);
  ASSERT_TRUE(receiver && sender);
  int probe = 0;
  socklen_t len = sizeof(probe);
  bool kernelHasGSO = false;
  ASSERT_FALSE(senderSock->Control(
      [&](int fd) { kernelHasGSO = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &probe, &len) == 0; }));
  ASSERT_EQ(sender->capabilities().GSO, kernelHasGSO);
  if (!kernelHasGSO) GTEST_SKIP() << "the kernel offers no UDP_SEGMENT";

  // Three full segments and a short last one, in one write.
  std::vector<uint8_t> batch(3 * 1200 + 500);
  // Each byte holds the index of its segment: bytes 0 to 1199 are 0, and the last 500 of the 4100
  // are 3. The first byte of a datagram thus tells which segment it is.
  for (size_t i = 0; i < batch.size(); ++i) batch[i] = static_cast<uint8_t>(i / 1200);
  WriteResult w = sender->WritePacket(batch, receiverSock->LocalAddr(), {}, 1200, protocol::ECT0);
  ASSERT_FALSE(w.err) << w.err;
  // The count covers the whole payload, even though it arrives as four datagrams.
  EXPECT_EQ(w.n, batch.size());
  for (size_t i = 0; i < 4; ++i) {
    receivedPacket p = readOne(*receiver);
    ASSERT_EQ(p.Size(), i < 3 ? 1200u : 500u) << i;
    EXPECT_EQ(p.data[0], i);
    // The mark is given once for the write and must appear on each segment.
    EXPECT_EQ(p.ecn, protocol::ECT0);
  }
}

TEST(OOBConn, SegmentationRefusedByTheDeviceFallsBackToSingleDatagrams) {
  scriptedUDPSocket sock(nullptr, *utils::NetAddr::ParseUDP("127.0.0.1:4242"));
  std::vector<size_t> sizes;
  int refused = 0;
  sock.onWrite = [&](std::span<const uint8_t> p, std::span<const uint8_t> oob, const utils::NetAddr&) {
    // On 64-bit Linux the ECN message takes 24 bytes and the segment size adds another 24, so a
    // plain write has exactly 24 and a segmented one 48.
    if (oob.size() > CMSG_SPACE(sizeof(int))) {  // carries UDP_SEGMENT besides the ECN mark
      ++refused;
      return WriteResult{0, NewSyscallError("sendmsg", EIO)};
    }
    sizes.push_back(p.size());
    return WriteResult{p.size(), {}};
  };
  oobConn c(std::shared_ptr<OOBCapablePacketConn>(&sock, [](auto*) {}), {true, true, true});
  // 2500 bytes at a segment size of 1000 become 1000, 1000 and 500, which gives the six sizes
  // expected after two rounds.
  const std::vector<uint8_t> batch(2500);
  const auto to = *utils::NetAddr::ParseUDP("192.0.2.1:443");
  for (int round = 0; round < 2; ++round) {
    WriteResult w = c.WritePacket(batch, to, {}, 1000, protocol::ECT0);
    ASSERT_FALSE(w.err) << w.err;
    EXPECT_EQ(w.n, batch.size());
  }
  EXPECT_EQ(refused, 1);  // the second batch is split without asking again
  EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 500, 1000, 1000, 500}));
  // The refusal is remembered in a separate flag, so callers still see GSO and keep passing
  // batches, which the connection then splits itself.
  EXPECT_TRUE(c.capabilities().GSO);
}

TEST(OOBConnDeathTest, BrokenInvariantsOfWrites) {
  // This style runs the test binary again for each death check instead of continuing in a forked
  // copy, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  scriptedUDPSocket sock(nullptr, *utils::NetAddr::ParseUDP("127.0.0.1:4242"));
  sock.onWrite = [](std::span<const uint8_t> p, std::span<const uint8_t>, const utils::NetAddr&) {
    return WriteResult{p.size(), {}};
  };
  auto shared = std::shared_ptr<OOBCapablePacketConn>(&sock, [](auto*) {});
  // Only DF is on here, so asking for a segment size or a mark each breaks a precondition of
  // WritePacket.
  oobConn plain(shared, {true, false, false});
  const std::vector<uint8_t> b(3000);
  const auto to = *utils::NetAddr::ParseUDP("192.0.2.1:443");
  EXPECT_DEATH((void)plain.WritePacket(b, to, {}, 1200, protocol::ECNUnsupported), "GSO disabled");
  EXPECT_DEATH((void)plain.WritePacket(b, to, {}, 0, protocol::ECT0),
               "tried to send an ECN-marked packet although ECN is disabled");
  // Segment size 0 and ECNUnsupported pass the capability checks, so the kind of address is the
  // sole cause of this failure.
  EXPECT_DEATH((void)plain.WritePacket(b, utils::NetAddr::FromIP(to.IP()), {}, 0, protocol::ECNUnsupported),
               "not a UDP address");
  controlMessages m;
  EXPECT_DEATH(appendECNControlMessage(m, protocol::ECNUnsupported, true), "ECN unsupported");
}

// Control messages as the kernel delivers them, and what the parser makes
// of them.
struct cmsgSpec {
  int level, type;
  std::vector<uint8_t> data;
};

std::vector<uint8_t> u32(uint32_t v) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

// Follows the field order of in_pktinfo: index, local address, header destination. Tests can give
// the two addresses different values to see which one the parser picks.
std::vector<uint8_t> ipv4Info(uint32_t ifIndex, std::vector<uint8_t> local, std::vector<uint8_t> dst) {
  std::vector<uint8_t> b = u32(ifIndex);
  b.insert(b.end(), local.begin(), local.end());
  b.insert(b.end(), dst.begin(), dst.end());
  return b;
}

// Here the address comes first and the index last, the reverse of the IPv4 layout.
std::vector<uint8_t> ipv6Info(std::vector<uint8_t> addr, uint32_t ifIndex) {
  std::vector<uint8_t> b = std::move(addr);
  std::vector<uint8_t> idx = u32(ifIndex);
  b.insert(b.end(), idx.begin(), idx.end());
  return b;
}

// Append supplies header and padding, so a spec needs only the level, the type and the raw data.
std::vector<uint8_t> build(const std::vector<cmsgSpec>& msgs) {
  controlMessages m;
  for (const cmsgSpec& s : msgs) m.Append(s.level, s.type, s.data);
  return bytesOf(m.Bytes());
}

// When err is set, the test compares the error text alone, so ecn, info and ifIndex of such a case
// are not checked.
struct parseCase {
  const char* name;
  std::vector<uint8_t> oob;
  ECN ecn;
  const char* info;  // "" for none
  uint32_t ifIndex;
  const char* err;   // "" for none
};

std::vector<parseCase> parseCases() {
  const std::vector<uint8_t> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 51, 100, 9};
  const std::vector<uint8_t> v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
  // On 64-bit Linux this buffer has 24 bytes: a 16-byte header, one data byte and 7 of padding.
  // The four damaged variants below start from it.
  const std::vector<uint8_t> tos = build({{IPPROTO_IP, IP_TOS, {0xbe}}});
  std::vector<uint8_t> shortHeader = tos;
  // Eight bytes are less than a header, so the walk does not start and no error is expected.
  shortHeader.resize(8);
  std::vector<uint8_t> tooLong = tos;
  tooLong[0] = 200;  // cmsg_len beyond the buffer (little-endian size_t)
  std::vector<uint8_t> tooShort = tos;
  tooShort[0] = 4;
  std::vector<uint8_t> trailing = tos;
  // After the first message, 8 of the 32 bytes remain. That is too few for a header, so the mark
  // already taken (0xbe & 3 = 2, ECT0) stands.
  trailing.resize(tos.size() + 8);  // less than a header: ignored
  // Sizes are treated differently by kind: a wrong TOS or traffic-class size is an error, while
  // wrong packet info, such as 8 bytes instead of 12 or 16 instead of 20, leaves the result unset
  // without one. DualStackIPv4Datagram gives the address in both forms and expects them to agree
  // after unmapping.
  return {
      {"Empty", {}, protocol::ECNUnsupported, "", 0, ""},
      {"TOSNotECT", build({{IPPROTO_IP, IP_TOS, {0x00}}}), protocol::ECNNon, "", 0, ""},
      {"TOSECT1", build({{IPPROTO_IP, IP_TOS, {0x01}}}), protocol::ECT1, "", 0, ""},
      {"TOSECT0", build({{IPPROTO_IP, IP_TOS, {0xfe}}}), protocol::ECT0, "", 0, ""},
      {"TOSCE", build({{IPPROTO_IP, IP_TOS, {0x03}}}), protocol::ECNCE, "", 0, ""},
      {"TOSWrongSize", build({{IPPROTO_IP, IP_TOS, u32(2)}}), protocol::ECNUnsupported, "", 0, "invalid IPTOS size"},
      {"TClassECT0", build({{IPPROTO_IPV6, IPV6_TCLASS, u32(0xb2)}}), protocol::ECT0, "", 0, ""},
      {"TClassWrongSize", build({{IPPROTO_IPV6, IPV6_TCLASS, {3}}}), protocol::ECNUnsupported, "", 0,
       "invalid IPV6_TCLASS size"},
      {"IPv4Info", build({{IPPROTO_IP, IP_PKTINFO, ipv4Info(7, {10, 0, 0, 1}, {192, 0, 2, 7})}}),
       protocol::ECNUnsupported, "192.0.2.7", 7, ""},
      {"IPv4InfoWrongSize", build({{IPPROTO_IP, IP_PKTINFO, {1, 2, 3, 4, 5, 6, 7, 8}}}), protocol::ECNUnsupported, "",
       0, ""},
      {"IPv6Info", build({{IPPROTO_IPV6, IPV6_PKTINFO, ipv6Info(v6, 4)}}), protocol::ECNUnsupported, "2001:db8::5", 4,
       ""},
      {"IPv6InfoMapped", build({{IPPROTO_IPV6, IPV6_PKTINFO, ipv6Info(mapped, 2)}}), protocol::ECNUnsupported,
       "198.51.100.9", 2, ""},
      {"IPv6InfoWrongSize", build({{IPPROTO_IPV6, IPV6_PKTINFO, v6}}), protocol::ECNUnsupported, "", 0, ""},
      {"DualStackIPv4Datagram",
       build({{IPPROTO_IP, IP_TOS, {0x02}},
              {IPPROTO_IP, IP_PKTINFO, ipv4Info(1, {127, 0, 0, 1}, {127, 0, 0, 1})},
              {IPPROTO_IPV6, IPV6_PKTINFO, ipv6Info({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, 1)}}),
       protocol::ECT0, "127.0.0.1", 1, ""},
      {"OthersSkipped",
       build({{SOL_SOCKET, SO_TIMESTAMP, std::vector<uint8_t>(16, 9)},
              {IPPROTO_IP, IP_TTL, u32(64)},
              {IPPROTO_IPV6, IPV6_HOPLIMIT, u32(64)},
              {IPPROTO_IPV6, IPV6_TCLASS, u32(1)}}),
       protocol::ECT1, "", 0, ""},
      {"TruncatedHeader", shortHeader, protocol::ECNUnsupported, "", 0, ""},
      {"LengthBeyondBuffer", tooLong, protocol::ECNUnsupported, "", 0, "invalid control message length"},
      {"LengthBelowHeader", tooShort, protocol::ECNUnsupported, "", 0, "invalid control message length"},
      {"TrailingBytes", trailing, protocol::ECT0, "", 0, ""},
  };
}

class ParseControlMessages : public ::testing::TestWithParam<parseCase> {};

TEST_P(ParseControlMessages, Table) {
  const parseCase& tc = GetParam();
  // Starting from ECNUnsupported tells a mark that was never set apart from ECNNon, which a
  // message with zero bits produces.
  ECN ecn = protocol::ECNUnsupported;
  packetInfo info;
  utils::Error err = parseControlMessages(tc.oob, ecn, info);
  if (*tc.err != '\0') {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), tc.err);
    return;
  }
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(ecn, tc.ecn);
  if (*tc.info == '\0') {
    EXPECT_FALSE(info.addr.IsSet()) << info.addr;
  } else {
    EXPECT_EQ(info.addr.String(), tc.info);
    // The index is compared only along with an address, since a case without packet info expects
    // neither.
    EXPECT_EQ(info.ifIndex, tc.ifIndex);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseControlMessages, ::testing::ValuesIn(parseCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quic
