// The socket layer over loopback: datagrams written with ECN and
// packet-info control messages and read back in batches, single writes
// against segmented ones, the send queue's hand-off, and the parsing of the
// control messages a dual-stack socket delivers.
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <cstring>
#include <thread>
#include <vector>

#include "quic/send_conn.h"
#include "quic/send_queue.h"
#include "quic/sys_conn.h"
#include "quic/sys_conn_oob.h"
#include "quic/udp_conn.h"

namespace {

using namespace quic;

struct loopbackPair {
  std::shared_ptr<UDPConn> serverSock, clientSock;
  std::shared_ptr<rawConn> server, client;

  loopbackPair() {
    serverSock = *ListenUDP(*utils::NetAddr::ParseUDP("0.0.0.0:0"));
    clientSock = *ListenUDP(*utils::NetAddr::ParseUDP("127.0.0.1:0"));
    server = *wrapConn(serverSock);
    client = *wrapConn(clientSock);
  }
  utils::NetAddr serverAddr() const {
    return utils::NetAddr::UDP(utils::IPAddr::V4(127, 0, 0, 1), serverSock->LocalAddr().Port());
  }
};

// `batch` datagrams of 1200 bytes written one by one, then read back.
void BM_WriteAndReadBatch(benchmark::State& state) {
  loopbackPair p;
  const size_t batch = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> payload(1200, 0x40);
  const controlMessages oob = packetInfo{utils::IPAddr::V4(127, 0, 0, 1), 0}.OOB();
  for (auto _ : state) {
    for (size_t i = 0; i < batch; ++i) {
      if (p.client->WritePacket(payload, p.serverAddr(), oob.Bytes(), 0, protocol::ECT0).err) {
        state.SkipWithError("write failed");
        return;
      }
    }
    for (size_t i = 0; i < batch; ++i) {
      readPacketResult r = p.server->ReadPacket();
      if (r.err) {
        state.SkipWithError("read failed");
        return;
      }
      benchmark::DoNotOptimize(r.packet.data.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(batch));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(batch * payload.size()));
}
BENCHMARK(BM_WriteAndReadBatch)->Arg(1)->Arg(8)->Arg(32);

// The same datagrams in one segmented write, where the kernel offers it.
void BM_SegmentedWriteAndRead(benchmark::State& state) {
  loopbackPair p;
  if (!p.client->capabilities().GSO) {
    state.SkipWithError("no segmentation offload");
    return;
  }
  const size_t batch = 16;
  const std::vector<uint8_t> payload(1200 * batch, 0x40);
  for (auto _ : state) {
    if (p.client->WritePacket(payload, p.serverAddr(), {}, 1200, protocol::ECT0).err) {
      state.SkipWithError("write failed");
      return;
    }
    for (size_t i = 0; i < batch; ++i) {
      readPacketResult r = p.server->ReadPacket();
      if (r.err) {
        state.SkipWithError("read failed");
        return;
      }
      benchmark::DoNotOptimize(r.packet.data.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(batch));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
}
BENCHMARK(BM_SegmentedWriteAndRead);

// The event loop's side of the send queue: hand-off and wait for room,
// with the queue's thread writing to loopback (the receiver drops what
// overflows its buffer; only the sender is measured).
void BM_SendQueueHandOff(benchmark::State& state) {
  loopbackPair p;
  auto conn = newSendConn(p.client, p.serverAddr(), packetInfo{}, nullptr);
  auto q = newSendQueue(conn);
  std::thread run([&] { (void)q->Run(); });
  for (auto _ : state) {
    while (q->WouldBlock()) (void)q->Available().WaitUntil(monotime::Now() + std::chrono::seconds(10));
    PacketBufferRef b = PacketBufferRef::New();
    b->SetLen(1200);
    q->Send(std::move(b), 0, protocol::ECNNon);
  }
  q->Close();
  run.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendQueueHandOff)->UseRealTime();

void BM_ParseControlMessages(benchmark::State& state) {
  controlMessages m;
  const uint8_t tos = 0x02;
  m.Append(IPPROTO_IP, IP_TOS, std::span(&tos, 1));
  in_pktinfo pi{};
  pi.ipi_ifindex = 1;
  pi.ipi_addr.s_addr = htonl(0x7f000001);
  m.Append(IPPROTO_IP, IP_PKTINFO, std::span(reinterpret_cast<const uint8_t*>(&pi), sizeof(pi)));
  in6_pktinfo pi6{};
  pi6.ipi6_addr.s6_addr[10] = pi6.ipi6_addr.s6_addr[11] = 0xff;
  pi6.ipi6_addr.s6_addr[12] = 127;
  pi6.ipi6_addr.s6_addr[15] = 1;
  pi6.ipi6_ifindex = 1;
  m.Append(IPPROTO_IPV6, IPV6_PKTINFO, std::span(reinterpret_cast<const uint8_t*>(&pi6), sizeof(pi6)));
  for (auto _ : state) {
    protocol::ECN ecn = protocol::ECNUnsupported;
    packetInfo info;
    utils::Error err = parseControlMessages(m.Bytes(), ecn, info);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_ParseControlMessages);

}  // namespace
