// The steady 1-RTT send and receive path: the framer fills a full packet
// with STREAM data behind an ACK frame, the packer writes and seals it in a
// pooled buffer, and the peer's unpacker opens it in place. Reports packets
// per second and heap allocations per packet, which must stay at zero once
// the pools are warm.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/alloc_counter.h"
#include "quic/framer.h"
#include "quic/internal/ackhandler/received_packet_handler.h"
#include "quic/internal/ackhandler/sent_packet_handler.h"
#include "quic/packet_packer.h"
#include "quic/packet_unpacker.h"
#include "testing/fixed_keys_crypto_setup.h"

namespace {

using namespace quic;
using protocol::ByteCount;

const protocol::ConnectionID kConnID =
    protocol::ParseConnectionID(std::vector<uint8_t>{0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08});
constexpr ByteCount kPacketSize = 1252;

class unlimitedFlowControl final : public flowcontrol::ConnectionFlowController {
 public:
  bool AddBytesRead(ByteCount) override { return false; }
  void AddBytesSent(ByteCount) override {}
  ByteCount GetWindowUpdate(monotime::Time) override { return 0; }
  flowcontrol::NewlyBlocked IsNewlyBlocked() override { return {}; }
  utils::Error Reset() override { return {}; }
  ByteCount SendWindowSize() const override { return ByteCount{1} << 40; }
  bool UpdateSendWindow(ByteCount) override { return false; }
};

// A stream that always has more to send. Its frames come from the STREAM
// frame pool and go back once "acknowledged" (Ack), as a send stream's do.
class endlessStream final : public streamFrameGetter {
 public:
  endlessStream() { inFlight_.reserve(16); }
  ~endlessStream() { Ack(); }

  streamFrameResult popStreamFrame(ByteCount maxBytes, protocol::Version v) override {
    wire::StreamFrame* f = wire::GetStreamFrame();
    f->StreamID = 0;
    f->Offset = offset_;
    f->DataLenPresent = true;
    f->Data.assign(static_cast<size_t>(f->MaxDataLen(maxBytes, v)), 0x5a);
    offset_ += f->DataLen();
    inFlight_.push_back(f);
    streamFrameResult r;
    r.Frame.WireFrame = f;
    r.HasMore = true;
    return r;
  }
  void Ack() {
    for (wire::StreamFrame* f : inFlight_) f->PutBack();
    inFlight_.clear();
  }

 private:
  ByteCount offset_ = 0;
  std::vector<wire::StreamFrame*> inFlight_;
};

// A client connection's sending side and a server's receiving side.
struct pair {
  pair()
      : logger(utils::NewLogger(utils::LogLevelNothing)),
        sph(ackhandler::NewSentPacketHandler(0, kPacketSize, &rtt, &stats, true, false, nullptr,
                                             protocol::PerspectiveClient, nullptr, logger)),
        rph(logger),
        clientCS(kConnID, protocol::PerspectiveClient, protocol::Version1),
        serverCS(kConnID, protocol::PerspectiveServer, protocol::Version1),
        initialStream(newInitialCryptoStream(false)),
        handshakeStream(newCryptoStream()),
        fr(&fc),
        stream(std::make_shared<endlessStream>()),
        packer(newPacketPacker(protocol::ParseConnectionID(std::vector<uint8_t>{1, 2, 3, 4}), [] { return kConnID; },
                               *initialStream, *handshakeStream, *sph, rq, clientCS, fr, rph, nullptr,
                               protocol::PerspectiveClient)),
        unpacker(serverCS, static_cast<int>(kConnID.Len())) {
    fr.AddActiveStream(0, stream);
  }

  // The client has received one more packet, so each packet carries an ACK.
  void receive(monotime::Time now) {
    (void)rph.ReceivedPacket(peerPN++, protocol::ECNNon, protocol::Encryption1RTT, now, true,
                             protocol::InvalidPathID);
  }
  bool pack(packetBuffer& buf, monotime::Time now) {
    auto r = packer->AppendPacket(buf, kPacketSize, now, protocol::Version1, protocol::InvalidPathID);
    return r.has_value() && r->Ack != nullptr && r->Length == kPacketSize;
  }

  utils::RTTStats rtt;
  utils::ConnectionStats stats;
  std::shared_ptr<utils::Logger> logger;
  std::unique_ptr<ackhandler::sentPacketHandler> sph;
  ackhandler::ReceivedPacketHandler rph;
  testing::FixedKeysCryptoSetup clientCS;
  testing::FixedKeysCryptoSetup serverCS;
  std::unique_ptr<initialCryptoStream> initialStream;
  std::unique_ptr<cryptoStream> handshakeStream;
  retransmissionQueue rq;
  unlimitedFlowControl fc;
  framer fr;
  std::shared_ptr<endlessStream> stream;
  std::unique_ptr<packetPacker> packer;
  packetUnpacker unpacker;
  protocol::PacketNumber peerPN = 0;
};

void report(benchmark::State& state, uint64_t allocsBefore) {
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  bench::ReportAllocations(state, allocsBefore, "allocs/packet");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacketSize);
}

// Framer, packer and sealing.
void BM_PackFullStreamPacketWithAck(benchmark::State& state) {
  pair p;
  monotime::Time now = monotime::Time::FromNanos(1'000'000'000);
  // Warm the pools and the reused vectors.
  for (int i = 0; i < 16; ++i) {
    p.receive(now);
    PacketBufferRef buf = PacketBufferRef::New();
    if (!p.pack(*buf, now)) state.SkipWithError("packing failed");
    p.stream->Ack();
  }
  const uint64_t before = bench::AllocationCount();
  for (auto _ : state) {
    now = now + std::chrono::microseconds(10);
    p.receive(now);
    PacketBufferRef buf = PacketBufferRef::New();
    if (!p.pack(*buf, now)) {
      state.SkipWithError("packing failed");
      break;
    }
    benchmark::DoNotOptimize(buf->Data().data());
    p.stream->Ack();
  }
  report(state, before);
}
BENCHMARK(BM_PackFullStreamPacketWithAck);

// The same, and the peer opens each packet.
void BM_PackAndUnpackFullStreamPacket(benchmark::State& state) {
  pair p;
  monotime::Time now = monotime::Time::FromNanos(1'000'000'000);
  auto roundTrip = [&] {
    p.receive(now);
    PacketBufferRef buf = PacketBufferRef::New();
    if (!p.pack(*buf, now)) return false;
    auto r = p.unpacker.UnpackShortHeader(now, buf->Data());
    if (!r) return false;
    benchmark::DoNotOptimize(r->data.data());
    p.stream->Ack();
    return true;
  };
  for (int i = 0; i < 16; ++i) {
    if (!roundTrip()) state.SkipWithError("round trip failed");
  }
  const uint64_t before = bench::AllocationCount();
  for (auto _ : state) {
    now = now + std::chrono::microseconds(10);
    if (!roundTrip()) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  report(state, before);
}
BENCHMARK(BM_PackAndUnpackFullStreamPacket);

}  // namespace
