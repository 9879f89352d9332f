// A whole transfer over loopback UDP: a server and a client in this process,
// the real sockets, send queues and event loops, one stream carrying data
// one way, as the programs do. Reports bytes per second for several write
// sizes (the client program writes 1024 bytes at a time).
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>
#include <vector>

#include "quic/client.h"
#include "quic/server.h"
#include "testing/test_certs.h"

namespace quic {
namespace {

using namespace std::chrono_literals;

constexpr const char* kALPN = "braidtrail";
constexpr size_t kBytesPerIteration = 16 << 20;

utils::Context within(monotime::Duration d) { return utils::WithTimeout(utils::Context::Background(), d).Ctx; }

void BM_LoopbackTransfer(benchmark::State& state) {
  handshake::TLSConfig serverTLS;
  serverTLS.Certificates = {testing::LocalhostCert().Cert};
  serverTLS.NextProtos = {kALPN};
  handshake::TLSConfig clientTLS;
  clientTLS.RootCAs = testing::LocalhostCert().Pool;
  clientTLS.NextProtos = {kALPN};

  auto ln = ListenAddr("127.0.0.1:0", &serverTLS, nullptr);
  if (!ln) {
    state.SkipWithError(ln.error().Text().c_str());
    return;
  }
  Listener l = std::move(*ln);
  auto client = DialAddr(within(10s), l.Addr().String(), &clientTLS, nullptr);
  if (!client) {
    state.SkipWithError(client.error().Text().c_str());
    return;
  }
  auto server = l.Accept(within(10s));
  auto out = (*client)->OpenStreamSync(within(10s));
  if (!server || !out) {
    state.SkipWithError("accept or open");
    return;
  }

  // The server side reads everything as it comes.
  std::jthread reader([&] {
    auto in = (*server)->AcceptStream(within(60s));
    if (!in) return;
    std::vector<uint8_t> buf(64 * 1024);
    while (!(*in)->Read(buf).Err) {
    }
  });

  const std::vector<uint8_t> block(static_cast<size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    for (size_t sent = 0; sent < kBytesPerIteration;) {
      const IOResult r = (*out)->Write(block);
      if (r.Err) {
        state.SkipWithError(r.Err.Text().c_str());
        break;
      }
      sent += r.N;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytesPerIteration));
  (void)(*out)->Close();
  (void)(*client)->CloseWithError(0, "");
  (void)l.Close();
}
BENCHMARK(BM_LoopbackTransfer)->Arg(1024)->Arg(64 * 1024)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quic
