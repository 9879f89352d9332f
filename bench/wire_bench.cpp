// The wire codecs on the hot path: reading a 1-RTT packet's short header,
// ACK and STREAM frames; writing an ACK with many ranges; the STREAM frame
// pool under contention. Each benchmark also reports heap allocations per
// iteration, which must stay at zero once the pool is warm.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/alloc_counter.h"
#include "quic/internal/wire/frame_parser.h"
#include "quic/internal/wire/header.h"

namespace {

using namespace quic;

const protocol::ConnectionID kConnID = protocol::ParseConnectionID(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});

// A 1200-byte 1-RTT packet: short header, an ACK with a few ranges, and a
// STREAM frame without length field filling the rest.
std::vector<uint8_t> makePacket() {
  std::vector<uint8_t> b;
  utils::ByteWriter w(b);
  (void)wire::AppendShortHeader(w, kConnID, 0x1234, 2, protocol::KeyPhaseZero);
  wire::AckFrame ack;
  ack.AckRanges = {{900, 1000}, {700, 850}, {500, 650}, {100, 450}};
  ack.DelayTime = std::chrono::microseconds(800);
  (void)ack.Append(w, protocol::Version1);
  wire::StreamFrame stream(4, 123456, {}, false, false);
  stream.Data.assign(
      static_cast<size_t>(stream.MaxDataLen(1200 - static_cast<protocol::ByteCount>(b.size()), protocol::Version1)),
      0x5a);
  (void)stream.Append(w, protocol::Version1);
  return b;
}

void BM_ParseShortHeaderAckAndStream(benchmark::State& state) {
  const std::vector<uint8_t> packet = makePacket();
  wire::FrameParser parser(false, false, false);
  parser.SetAckDelayExponent(protocol::AckDelayExponent);
  const uint64_t before = bench::AllocationCount();
  for (auto _ : state) {
    wire::ShortHeaderResult h = wire::ParseShortHeader(packet, kConnID.Len());
    std::span<const uint8_t> payload = std::span<const uint8_t>(packet).subspan(h.hdrLen);
    while (true) {
      wire::ParsedType t = parser.ParseType(payload, protocol::Encryption1RTT);
      if (t.err) break;
      payload = payload.subspan(t.consumed);
      if (wire::IsAckFrameType(t.type)) {
        auto r = parser.ParseAckFrame(t.type, payload, protocol::Encryption1RTT, protocol::Version1);
        benchmark::DoNotOptimize(r->frame->LargestAcked());
        payload = payload.subspan(r->consumed);
      } else {
        auto r = parser.ParseStreamFrame(t.type, payload, protocol::Version1);
        benchmark::DoNotOptimize(r->frame->Data.data());
        payload = payload.subspan(r->consumed);
        r->frame->PutBack();
      }
    }
  }
  bench::ReportAllocations(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(packet.size()));
}
BENCHMARK(BM_ParseShortHeaderAckAndStream);

void BM_WriteAckManyRanges(benchmark::State& state) {
  wire::AckFrame ack;
  protocol::PacketNumber pn = 1000000;
  for (int64_t i = 0; i < state.range(0); ++i) {
    ack.AckRanges.push_back({pn - 20, pn});
    pn -= 40 + (i % 7) * 100;
  }
  std::vector<uint8_t> buf(static_cast<size_t>(protocol::MaxPacketBufferSize));
  const uint64_t before = bench::AllocationCount();
  for (auto _ : state) {
    utils::ByteWriter w(buf);
    const size_t n = ack.numEncodableAckRanges(1200);
    benchmark::DoNotOptimize(n);
    (void)ack.Append(w, protocol::Version1);
    benchmark::DoNotOptimize(buf.data());
  }
  bench::ReportAllocations(state, before);
}
BENCHMARK(BM_WriteAckManyRanges)->Arg(8)->Arg(64)->Arg(200);

void BM_StreamFramePoolGetPut(benchmark::State& state) {
  // Warm the pool so that steady state is measured.
  if (state.thread_index() == 0) {
    std::vector<wire::StreamFrame*> warm;
    for (int i = 0; i < 64; ++i) warm.push_back(wire::GetStreamFrame());
    for (wire::StreamFrame* f : warm) f->PutBack();
  }
  const uint64_t before = bench::AllocationCount();
  for (auto _ : state) {
    wire::StreamFrame* f = wire::GetStreamFrame();
    f->Data.resize(1000);
    benchmark::DoNotOptimize(f->Data.data());
    f->PutBack();
  }
  if (state.thread_index() == 0) bench::ReportAllocations(state, before);
}
BENCHMARK(BM_StreamFramePoolGetPut)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
