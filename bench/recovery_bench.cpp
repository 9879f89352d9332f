// Loss recovery on the hot path: registering sent packets and processing
// their acknowledgements, building ACK frames, taking packet numbers, and the
// pacer's next send time.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "quic/internal/ackhandler/received_packet_handler.h"
#include "quic/internal/ackhandler/sent_packet_handler.h"
#include "quic/internal/congestion/cubic_sender.h"
#include "quic/internal/wire/frames.h"

namespace {

using namespace quic;
using namespace std::chrono_literals;
using ackhandler::Frame;
using monotime::Time;
using protocol::Encryption1RTT;
using protocol::InvalidPathID;

class nopHandler final : public ackhandler::FrameHandler {
 public:
  void OnAcked(const std::shared_ptr<wire::Frame>&) override {}
  void OnLost(const std::shared_ptr<wire::Frame>&) override {}
};

// Steady state with range(0) packets in flight on two paths: every
// iteration sends one packet and processes an ACK of the oldest one (with
// the range below it, as real ACK frames repeat). The cost per ACK must not
// grow with the packets in flight.
void BM_SentPacketAndReceivedAck(benchmark::State& state) {
  const int64_t inFlight = state.range(0);
  utils::RTTStats rtt;
  utils::ConnectionStats stats;
  auto h = ackhandler::NewSentPacketHandler(0, 1280, &rtt, &stats, true, false, nullptr, protocol::PerspectiveServer,
                                            nullptr, utils::NewLogger(utils::LogLevelNothing));
  Time now = Time::FromNanos(int64_t{1} << 40);
  h->DropPackets(protocol::EncryptionInitial, now);
  h->DropPackets(protocol::EncryptionHandshake, now);
  nopHandler handler;
  std::vector<Frame> frames{Frame{std::make_shared<wire::PingFrame>(), &handler}};
  std::vector<protocol::PacketNumber> sent;
  sent.reserve(static_cast<size_t>(inFlight) * 4);
  auto sendOne = [&] {
    const protocol::PathID path = sent.size() % 2;
    const protocol::PacketNumber pn = h->PopPacketNumber(path, Encryption1RTT);
    h->SentPacket(now, pn, -1, {}, frames, Encryption1RTT, protocol::ECNUnsupported, 1200, false, false, path);
    sent.push_back(pn);
    now += 10us;
  };
  for (int64_t i = 0; i < inFlight; i++) sendOne();
  size_t oldest = 0;
  wire::AckFrame ack;
  for (auto _ : state) {
    sendOne();
    ack.Reset();
    const protocol::PacketNumber pn = sent[oldest++];
    ack.AckRanges.push_back({std::max<protocol::PacketNumber>(0, pn - 100), pn});
    auto r = h->ReceivedAck(ack, Encryption1RTT, now, oldest % 2);
    benchmark::DoNotOptimize(r);
    if (sent.size() == sent.capacity()) {
      state.PauseTiming();
      sent.erase(sent.begin(), sent.begin() + static_cast<ptrdiff_t>(oldest));
      oldest = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SentPacketAndReceivedAck)->Arg(1000)->Arg(10000);

// An ACK frame from a tracker holding range(0) ranges, rebuilt after every
// new packet.
void BM_AckFrameGeneration(benchmark::State& state) {
  ackhandler::ReceivedPacketHandler h(utils::NewLogger(utils::LogLevelNothing));
  if (state.range(0) > 64) h.EnableMultipath();
  Time now = Time::FromNanos(int64_t{1} << 40);
  protocol::PacketNumber pn = 0;
  for (int64_t i = 0; i < state.range(0); i++, pn += 2) {
    (void)h.ReceivedPacket(pn, protocol::ECNNon, Encryption1RTT, now, true, InvalidPathID);
  }
  for (auto _ : state) {
    (void)h.ReceivedPacket(pn++, protocol::ECNNon, Encryption1RTT, now, true, InvalidPathID);
    now += 10us;
    wire::AckFrame* f = h.GetAckFrame(Encryption1RTT, now, false, InvalidPathID);
    benchmark::DoNotOptimize(f);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AckFrameGeneration)->Arg(1)->Arg(64)->Arg(256);

void BM_PopPacketNumber(benchmark::State& state) {
  ackhandler::PathPacketNumberManager m;
  protocol::PathID path = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.PopPacketNumber(path, Encryption1RTT));
    path ^= 1;
  }
}
BENCHMARK(BM_PopPacketNumber);

// The pacer's next send time after each packet, at a rate where it paces.
void BM_PacerTimeUntilSend(benchmark::State& state) {
  utils::RTTStats rtt;
  rtt.UpdateRTT(50ms, 0ms);
  utils::ConnectionStats stats;
  auto s = congestion::NewCubicSender(&rtt, &stats, 1280, true, nullptr);
  Time now = Time::FromNanos(int64_t{1} << 40);
  protocol::PacketNumber pn = 0;
  for (auto _ : state) {
    const Time next = s->TimeUntilSend(0);
    if (next.After(now)) now = next;
    s->OnPacketSent(now, 0, pn++, 1280, true);
    benchmark::DoNotOptimize(s->HasPacingBudget(now));
  }
}
BENCHMARK(BM_PacerTimeUntilSend);

}  // namespace
