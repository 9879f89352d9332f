// The connection engine end to end: a client and a server Conn on their own
// event-loop threads with the real send queues, joined by an in-memory link
// (no sockets), one stream carrying the data one way. Reports bytes per
// second and the heap allocations per datagram sent.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>
#include <vector>

#include "bench/alloc_counter.h"
#include "quic/connection.h"
#include "testing/conn_sim.h"

namespace quic {
namespace {

using namespace std::chrono_literals;

void BM_ConnectionTransfer(benchmark::State& state) {
  testing::SimOptions o;
  o.RealTime = true;
  o.Trace = false;
  testing::ConnPair pair(o);
  pair.StartThreads();
  if (!pair.Server().conn->HandshakeComplete().WaitUntil(monotime::Now() + 10s)) {
    state.SkipWithError("handshake");
    return;
  }
  auto ctx = utils::WithTimeout(utils::Context::Background(), 10s);
  utils::Result<std::shared_ptr<Stream>> out = pair.Client().conn->OpenStreamSync(ctx.Ctx);
  if (!out) {
    state.SkipWithError("open");
    return;
  }
  const size_t chunk = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> data(chunk, 0x5a);
  std::shared_ptr<Stream> in;
  std::vector<uint8_t> buf(64 * 1024);
  const uint64_t datagramsBefore = pair.Sent(0) + pair.Sent(1);
  const uint64_t allocsBefore = bench::AllocationCount();
  for (auto _ : state) {
    (void)(*out)->SetWriteDeadline(std::chrono::system_clock::now() + 10s);
    std::thread writer([&] { (void)(*out)->Write(data); });
    if (!in) {
      utils::Result<std::shared_ptr<Stream>> s = pair.Server().conn->AcceptStream(ctx.Ctx);
      if (!s) break;
      in = *s;
      (void)in->SetReadDeadline(std::chrono::system_clock::now() + 60s);
    }
    size_t got = 0;
    while (got < chunk) {
      const IOResult r = in->Read(buf);
      got += r.N;
      if (r.Err) break;
    }
    writer.join();
  }
  const uint64_t datagrams = pair.Sent(0) + pair.Sent(1) - datagramsBefore;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chunk));
  if (datagrams > 0) {
    state.counters["allocs/datagram"] =
        static_cast<double>(bench::AllocationCount() - allocsBefore) / static_cast<double>(datagrams);
  }
}
BENCHMARK(BM_ConnectionTransfer)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quic
