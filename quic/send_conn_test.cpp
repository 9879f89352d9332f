/*
 * Checks what a send connection hands to its socket. Most tests put a recording socket underneath
 * and compare the address, control message, segment size and ECN mark of each recorded write, in
 * the order the writes were made. The last test uses real loopback sockets instead, to see that a
 * reply really leaves from the address the peer had written to.
 */
#include "quic/send_conn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quic/socket_test_util.h"
#include "quic/sys_conn_oob.h"

namespace quic {
namespace {

// Both helpers dereference the parse result unchecked, so they are for well-formed literals only.
utils::NetAddr udp(const char* s) { return *utils::NetAddr::ParseUDP(s); }
utils::IPAddr ip(const char* s) { return *utils::IPAddr::Parse(s); }

std::vector<uint8_t> oobOf(const packetInfo& info) {
  const controlMessages m = info.OOB();
  // Copies the bytes out, since m ends with this function.
  return {m.Bytes().begin(), m.Bytes().end()};
}

// Each row gives the bound address, the packet info and the expected local address. The port comes
// from the bound socket in every row; the IP comes from the packet info when it has one, and may
// then be of another family than the socket.
TEST(SendConn, LocalAddrIsTheAddressThePeerUsed) {
  const struct {
    const char* bound;
    packetInfo info;
    const char* local;
  } cases[] = {
      {"0.0.0.0:4242", {utils::IPAddr::V4(192, 0, 2, 7), 2}, "192.0.2.7:4242"},
      {"0.0.0.0:4242", {}, "0.0.0.0:4242"},
      {"[::]:4242", {ip("2001:db8::1"), 2}, "[2001:db8::1]:4242"},
      {"[::]:4242", {utils::IPAddr::V4(192, 0, 2, 7), 2}, "192.0.2.7:4242"},  // dual-stack, IPv4 peer
  };
  for (const auto& tc : cases) {
    auto raw = std::make_shared<recordingRawConn>(udp(tc.bound));
    // The null logger makes the constructor take the default one.
    auto c = newSendConn(raw, udp("192.0.2.1:443"), tc.info, nullptr);
    EXPECT_EQ(c->LocalAddr().String(), tc.local) << tc.bound;
  }
}

TEST(SendConn, WritesGoToTheCurrentPeer) {
  auto raw = std::make_shared<recordingRawConn>(udp("0.0.0.0:4242"), connCapabilities{true, true, true});
  const packetInfo first{utils::IPAddr::V4(192, 0, 2, 7), 2};
  auto c = newSendConn(raw, udp("192.0.2.1:443"), first, nullptr);
  EXPECT_EQ(c->RemoteAddr(), udp("192.0.2.1:443"));
  EXPECT_TRUE(c->capabilities().GSO);
  const std::vector<uint8_t> p = {1, 2, 3};

  // An error tests true when set, so ASSERT_FALSE means the write succeeded.
  ASSERT_FALSE(c->Write(p, 1200, protocol::ECT0));
  const packetInfo second{utils::IPAddr::V4(198, 51, 100, 4), 3};
  // Both halves of the pair change here, so the second write would expose a stale address or a
  // stale control message.
  c->ChangeRemoteAddr(udp("203.0.113.9:9000"), second);
  EXPECT_EQ(c->RemoteAddr(), udp("203.0.113.9:9000"));
  ASSERT_FALSE(c->Write(p, 0, protocol::ECNNon));
  ASSERT_FALSE(c->WriteTo(p, udp("192.0.2.99:1")));

  const auto w = raw->Writes();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].data, p);
  EXPECT_EQ(w[0].addr, udp("192.0.2.1:443"));
  EXPECT_EQ(w[0].oob, oobOf(first));
  EXPECT_EQ(w[0].gsoSize, 1200);
  EXPECT_EQ(w[0].ecn, protocol::ECT0);
  EXPECT_EQ(w[1].addr, udp("203.0.113.9:9000"));
  EXPECT_EQ(w[1].oob, oobOf(second));
  EXPECT_EQ(w[1].ecn, protocol::ECNNon);
  // WriteTo: no packet info, no segmentation, no mark.
  EXPECT_EQ(w[2].addr, udp("192.0.2.99:1"));
  EXPECT_TRUE(w[2].oob.empty());
  EXPECT_EQ(w[2].gsoSize, 0);
  EXPECT_EQ(w[2].ecn, protocol::ECNUnsupported);

  // The local address was fixed at construction.
  EXPECT_EQ(c->LocalAddr(), udp("192.0.2.7:4242"));

  ASSERT_FALSE(c->Close());
  // Close goes through to the socket, and just once.
  EXPECT_EQ(raw->closed.load(), 1);
}

// Covers the fallbacks separately: both address and packet info given, then only the address, then
// only the packet info. Each missing part is filled from the stored pair without touching the part
// that was given.
TEST(SendConn, WritePath) {
  auto raw = std::make_shared<recordingRawConn>(udp("0.0.0.0:4242"));
  const packetInfo stored{utils::IPAddr::V4(192, 0, 2, 7), 2};
  auto c = newSendConn(raw, udp("192.0.2.1:443"), stored, nullptr);
  const packetInfo other{utils::IPAddr::V4(198, 51, 100, 4), 5};
  const std::vector<uint8_t> p = {9};

  ASSERT_FALSE(c->WritePath(p, 0, protocol::ECT1, udp("203.0.113.9:9000"), other));
  ASSERT_FALSE(c->WritePath(p, 0, protocol::ECT1, udp("203.0.113.9:9000"), packetInfo{}));
  ASSERT_FALSE(c->WritePath(p, 1000, protocol::ECNCE, utils::NetAddr(), other));
  const auto w = raw->Writes();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].addr, udp("203.0.113.9:9000"));
  EXPECT_EQ(w[0].oob, oobOf(other));
  EXPECT_EQ(w[1].oob, oobOf(stored));  // no packet info of its own: the stored one
  EXPECT_EQ(w[2].addr, udp("192.0.2.1:443"));  // no address: the current peer
  EXPECT_EQ(w[2].oob, oobOf(other));
  EXPECT_EQ(w[2].gsoSize, 1000);
  EXPECT_EQ(w[2].ecn, protocol::ECNCE);
}

// A socket that builds its packet-info control messages itself.
class infoWritingRawConn final : public recordingRawConn, public packetInfoWriter {
 public:
  using recordingRawConn::recordingRawConn;
  // Kept apart from the base class's record, so a test can tell which of the two write calls was
  // used.
  std::vector<std::pair<utils::NetAddr, packetInfo>> withInfo;
  WriteResult WritePacketWithInfo(std::span<const uint8_t> p, const utils::NetAddr& addr, const packetInfo& info,
                                  uint16_t, protocol::ECN) override {
    withInfo.emplace_back(addr, info);
    return {p.size(), {}};
  }
};

// The constructor finds the capability by a dynamic cast from rawConn to packetInfoWriter, which
// works because this socket derives from both. WritePath must then pass the packet info on as it
// is.
TEST(SendConn, WritePathThroughAPacketInfoWriter) {
  auto raw = std::make_shared<infoWritingRawConn>(udp("0.0.0.0:4242"));
  auto c = newSendConn(raw, udp("192.0.2.1:443"), packetInfo{}, nullptr);
  const packetInfo info{utils::IPAddr::V4(198, 51, 100, 4), 5};
  const std::vector<uint8_t> p = {9};
  ASSERT_FALSE(c->WritePath(p, 0, protocol::ECT0, utils::NetAddr(), info));
  ASSERT_EQ(raw->withInfo.size(), 1u);
  // The unset address is replaced by the current peer before the writer is called.
  EXPECT_EQ(raw->withInfo[0].first, udp("192.0.2.1:443"));
  EXPECT_EQ(raw->withInfo[0].second, info);
  // The ordinary write must not happen as well, or the datagram would go out twice.
  EXPECT_TRUE(raw->Writes().empty());
}

TEST(SendConn, WriteErrorsAreReturned) {
  auto raw = std::make_shared<recordingRawConn>(udp("127.0.0.1:4242"));
  // Set before any write, so all three write paths meet the same failure and must return it with
  // its errno intact.
  raw->writeErr = NewSyscallError("sendmsg", EMSGSIZE);
  auto c = newSendConn(raw, udp("127.0.0.1:443"), packetInfo{}, nullptr);
  const std::vector<uint8_t> p = {1};
  EXPECT_TRUE(IsErrno(c->Write(p, 0, protocol::ECNNon), EMSGSIZE));
  EXPECT_TRUE(IsErrno(c->WriteTo(p, udp("127.0.0.1:1")), EMSGSIZE));
  EXPECT_TRUE(IsErrno(c->WritePath(p, 0, protocol::ECNNon, utils::NetAddr(), packetInfo{}), EMSGSIZE));
}

// The server socket is bound to the any-address, so its own address does not say where the client
// wrote to; that has to come from the packet info of the received datagram. Port 0 lets the system
// choose free ports.
TEST(SendConn, LoopbackFromTheAddressThePeerUsed) {
  auto serverSock = listenUDPForTest("0.0.0.0:0");
  auto clientSock = listenUDPForTest("127.0.0.1:0");
  ASSERT_TRUE(serverSock && clientSock);
  auto server = wrapConn(serverSock);
  auto client = wrapConn(clientSock);
  ASSERT_TRUE(server.has_value() && client.has_value());

  const std::vector<uint8_t> hello = {0xc0, 1};
  // The client has to write first: the datagram gives the server both the peer address and the
  // packet info that newSendConn needs.
  ASSERT_FALSE((*client)->WritePacket(hello, loopbackAddrOf(*serverSock), {}, 0, protocol::ECNUnsupported).err);
  readPacketResult in = (*server)->ReadPacket();
  ASSERT_FALSE(in.err) << in.err;
  ASSERT_TRUE(in.packet.info.addr.IsSet());

  auto c = newSendConn(*server, in.packet.remoteAddr, in.packet.info, nullptr);
  EXPECT_EQ(c->LocalAddr(), loopbackAddrOf(*serverSock));
  const std::vector<uint8_t> reply = {0x40, 2};
  ASSERT_FALSE(c->Write(reply, 0, protocol::ECT0));
  readPacketResult out = (*client)->ReadPacket();
  ASSERT_FALSE(out.err) << out.err;
  EXPECT_EQ(std::vector<uint8_t>(out.packet.data.begin(), out.packet.data.end()), reply);
  // The source address seen by the client must equal what the connection claims as its local
  // address.
  EXPECT_EQ(out.packet.remoteAddr, c->LocalAddr());
  // The mark given to Write has travelled through the kernel and been read back by the receiver.
  EXPECT_EQ(out.packet.ecn, protocol::ECT0);
}

}  // namespace
}  // namespace quic
