// Frame sorter, send half and receive half on their hot paths.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <memory>
#include <thread>
#include <vector>

#include "quic/frame_sorter.h"
#include "quic/internal/flowcontrol/connection_flow_controller.h"
#include "quic/internal/flowcontrol/stream_flow_controller.h"
#include "quic/receive_stream.h"
#include "quic/send_stream.h"

namespace {

using namespace quic;

constexpr protocol::ByteCount kPiece = 1200;
const std::array<uint8_t, kPiece> kBytes{};
// A fixed time, so that the receive loop does not pay for reading the clock.
const monotime::Time kNow = monotime::Time::FromNanos(3600'000'000'000);

// Ignores every notification: the loops below call the streams directly instead of waiting to be
// told that there is work.
class nullSender final : public streamSender {
 public:
  void onHasConnectionData() override {}
  void onHasStreamControlFrame(protocol::StreamID, std::shared_ptr<streamControlFrameGetter>) override {}
  void onHasStreamData(protocol::StreamID, std::shared_ptr<SendStream>) override {}
  void onStreamCompleted(protocol::StreamID) override {}
};

// Flow control with windows far larger than a benchmark can use up. rtt is declared before conn
// because conn's initializer uses it. Each stream gets a quarter of MaxByteCount, below the
// connection's half.
struct controllers {
  std::shared_ptr<utils::RTTStats> rtt = std::make_shared<utils::RTTStats>();
  std::shared_ptr<flowcontrol::connectionFlowController> conn =
      flowcontrol::NewConnectionFlowController(protocol::MaxByteCount / 2, protocol::MaxByteCount / 2, nullptr, rtt,
                                               nullptr);
  controllers() { (void)conn->UpdateSendWindow(protocol::MaxByteCount / 2); }
  std::shared_ptr<flowcontrol::StreamFlowController> Stream(protocol::StreamID id) {
    return flowcontrol::NewStreamFlowController(id, conn, protocol::MaxByteCount / 4, protocol::MaxByteCount / 4,
                                                protocol::MaxByteCount / 4, rtt, nullptr);
  }
};

void BM_FrameSorterInOrder(benchmark::State& state) {
  frameSorter s;
  ByteCount off = 0;
  int released = 0;
  for (auto _ : state) {
    // The callback travels with the piece and runs when the reader calls Done below. It captures
    // `released` by reference, so the counter is declared outside the loop.
    if (s.Push(kBytes, off, [&released] { ++released; })) state.SkipWithError("push failed");
    frameSorter::Popped p = s.Pop();
    benchmark::DoNotOptimize(p.Piece.Data.data());
    p.Piece.Done();
    off += kPiece;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPiece);
}
BENCHMARK(BM_FrameSorterInOrder);

// Pieces arrive in shuffled blocks of 8; everything is read as it becomes
// contiguous.
void BM_FrameSorterReordered(benchmark::State& state) {
  frameSorter s;
  // Traced through one block: 3 waits, 0 is released, 6 waits, 1 is released, 7 waits, 2 releases
  // 2 and 3, 5 waits, and 4 releases 4 to 7. Nothing is left over when the next block starts.
  std::array<int, 8> order{3, 0, 6, 1, 7, 2, 5, 4};
  ByteCount base = 0;
  size_t i = 0;
  for (auto _ : state) {
    if (s.Push(kBytes, base + order[i] * kPiece, nullptr)) state.SkipWithError("push failed");
    for (;;) {
      frameSorter::Popped p = s.Pop();
      // Empty data means that the next byte in order has not arrived yet.
      if (p.Piece.Data.empty()) break;
      benchmark::DoNotOptimize(p.Piece.Data.data());
    }
    if (++i == order.size()) {
      i = 0;
      base += 8 * kPiece;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPiece);
}
BENCHMARK(BM_FrameSorterReordered);

// In-order pieces while range(0) pieces wait far ahead, behind a gap that
// is never filled. The cost per piece must not depend on how many wait.
void BM_FrameSorterWithBufferedData(benchmark::State& state) {
  const auto buffered = static_cast<ByteCount>(state.range(0));
  // At 1200 bytes per iteration the in-order offset would need over 900 billion iterations to
  // reach 2^50, so the gap stays open for the whole run.
  constexpr ByteCount kFarAhead = ByteCount{1} << 50;
  frameSorter s;
  for (ByteCount k = 0; k < buffered; ++k) (void)s.Push(kBytes, kFarAhead + k * kPiece, nullptr);
  ByteCount off = 0;
  for (auto _ : state) {
    if (s.Push(kBytes, off, nullptr)) state.SkipWithError("push failed");
    frameSorter::Popped p = s.Pop();
    benchmark::DoNotOptimize(p.Piece.Data.data());
    off += kPiece;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPiece);
}
BENCHMARK(BM_FrameSorterWithBufferedData)->Arg(0)->Arg(64)->Arg(4096);

// Writes of one frame each, popped as 1200-byte frames and acknowledged.
void BM_SendStreamWriteAndPop(benchmark::State& state) {
  controllers fc;
  auto sender = std::make_shared<nullSender>();
  std::shared_ptr<SendStream> s = newSendStream(2, sender, fc.Stream(2), false);
  for (auto _ : state) {
    (void)s->Write(std::span<const uint8_t>(kBytes.data(), kBytes.size()));
    // The extra 20 bytes leave room for the frame header, so one pop takes the whole write. Write
    // and pop share this thread, so Write has to return before its data is popped.
    streamFrameResult r = s->popStreamFrame(kPiece + 20, protocol::Version1);
    r.Frame.Handler->OnAcked(r.Frame.WireFrame);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPiece);
}
BENCHMARK(BM_SendStreamWriteAndPop);

// One Write of 1 MiB on an application thread; the loop pops 1200-byte
// frames (copied once, from the application's buffer) and acknowledges them.
void BM_SendStreamWrite1MiB(benchmark::State& state) {
  const std::vector<uint8_t> data(1 << 20, 0x5a);
  controllers fc;
  auto sender = std::make_shared<nullSender>();
  for (auto _ : state) {
    // Close ends the stream, so every iteration needs a new one.
    std::shared_ptr<SendStream> s = newSendStream(2, sender, fc.Stream(2), false);
    std::thread writer([&] {
      (void)s->Write(data);
      (void)s->Close();
    });
    for (;;) {
      // The limit here covers the frame header too, so a frame carries less than 1200 data bytes,
      // and 1 MiB takes at least 874 frames.
      streamFrameResult r = s->popStreamFrame(kPiece, protocol::Version1);
      // No frame means that the writer thread has not supplied data, or has not closed the stream,
      // yet. Yielding lets it run.
      if (r.Frame.WireFrame == nullptr) {
        std::this_thread::yield();
        continue;
      }
      const bool fin = r.Frame.WireFrame->Fin;
      r.Frame.Handler->OnAcked(r.Frame.WireFrame);
      // The end is recognized by the FIN that Close brings about, not by counting bytes.
      if (fin) break;
    }
    // The writer uses `s` by reference, so it must finish before `s` goes out of scope.
    writer.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_SendStreamWrite1MiB)->UseRealTime();

// 1200-byte pooled frames handed to a receive half and read back.
void BM_ReceiveStreamFrameAndRead(benchmark::State& state) {
  controllers fc;
  auto sender = std::make_shared<nullSender>();
  std::shared_ptr<ReceiveStream> s = newReceiveStream(3, sender, fc.Stream(3));
  std::array<uint8_t, kPiece> buf{};
  ByteCount off = 0;
  for (auto _ : state) {
    // The loop takes a frame from the pool for each piece and does not put it back itself; that is
    // left to the receive half.
    wire::StreamFrame* f = wire::GetStreamFrame();
    f->StreamID = 3;
    f->Offset = off;
    f->Data.assign(kBytes.begin(), kBytes.end());
    if (s->handleStreamFrame(f, kNow)) state.SkipWithError("frame refused");
    // The frame just handed over starts at the read position and `buf` is exactly one piece long,
    // so Read finds data waiting and this single thread does not block.
    IOResult r = s->Read(buf);
    benchmark::DoNotOptimize(r.N);
    off += kPiece;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPiece);
}
BENCHMARK(BM_ReceiveStreamFrameAndRead);

}  // namespace
