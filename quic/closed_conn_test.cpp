/*
 * Feeds late packets to the two handlers for ended connections and checks what they answer and
 * that they release each buffer. The local-close handler gets a callback that records its answers,
 * while the remote-close handler has no way to answer. Both tests compare the packet buffer pool's
 * outstanding count before and after, so a buffer kept on either path shows.
 */
#include "quic/closed_conn.h"

#include <gtest/gtest.h>

#include <vector>

namespace quic {
namespace {

// data points into the pooled buffer and is valid only while that buffer is held. ifIndex serves
// as a mark that ties an answer to its packet.
receivedPacket packetFrom(const utils::NetAddr& from, uint32_t ifIndex) {
  receivedPacket p;
  p.buffer = PacketBufferRef::New();
  p.buffer->SetLen(40);
  p.data = p.buffer->Data();
  p.remoteAddr = from;
  p.info.addr = utils::IPAddr::V4(192, 0, 2, 9);
  p.info.ifIndex = ifIndex;
  return p;
}

TEST(ClosedLocalConn, RepeatsTheCloseOnPowersOfTwo) {
  const PacketBufferPoolStats before = GetPacketBufferPoolStats();
  struct sent {
    utils::NetAddr to;
    packetInfo info;
    int n;
  };
  std::vector<sent> answers;
  int n = 0;
  auto h = newClosedLocalConn(
      [&](const utils::NetAddr& to, const packetInfo& info) { answers.push_back({to, info, n}); },
      utils::NewLogger(utils::LogLevelNothing));
  const utils::NetAddr peer = utils::NetAddr::UDP(utils::IPAddr::V4(198, 51, 100, 4), 4433);
  // Counts with the outer n, which the callback holds by reference, so each answer records the
  // number of the packet that caused it.
  for (n = 1; n <= 20; ++n) h->handlePacket(packetFrom(peer, static_cast<uint32_t>(n)));
  std::vector<int> answered;
  for (const sent& s : answers) {
    answered.push_back(s.n);
    EXPECT_EQ(s.to, peer);
    // The answer leaves from the local side the late packet arrived on.
    EXPECT_EQ(s.info.ifIndex, static_cast<uint32_t>(s.n));
    EXPECT_EQ(s.info.addr, utils::IPAddr::V4(192, 0, 2, 9));
  }
  // Of 20 packets, five have a count that is a power of two; the next answer would come at 32.
  EXPECT_EQ(answered, (std::vector<int>{1, 2, 4, 8, 16}));
  EXPECT_EQ(GetPacketBufferPoolStats().outstanding, before.outstanding);
}

TEST(ClosedRemoteConn, DropsEverything) {
  const PacketBufferPoolStats before = GetPacketBufferPoolStats();
  auto h = newClosedRemoteConn();
  for (int i = 0; i < 5; ++i) h->handlePacket(packetFrom({}, 0));
  h->destroy(utils::NewError("ignored"));
  h->closeWithTransportError(qerr::InternalError);
  EXPECT_EQ(GetPacketBufferPoolStats().outstanding, before.outstanding);
}

}  // namespace
}  // namespace quic
