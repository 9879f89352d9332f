// Path selection runs before every 1-RTT packet while multipath is on: it
// must stay well below a microsecond and must not allocate. The
// "allocs/op" counter counts operator new calls inside the timed loop.
#include <benchmark/benchmark.h>

#include <functional>
#include <vector>

#include "bench/alloc_counter.h"
#include "quic/default_multipath_controller.h"
#include "quic/path_scheduler.h"

namespace {

using namespace quic;
using namespace std::chrono_literals;

using schedulerFactory = std::shared_ptr<PathScheduler> (*)();

std::shared_ptr<PathScheduler> roundRobin() { return NewRoundRobinScheduler(); }
std::shared_ptr<PathScheduler> lowLatency() { return NewLowLatencyScheduler(); }
std::shared_ptr<PathScheduler> minRTT() { return NewMinRTTScheduler(); }

// A controller with n paths of different RTTs, every path seen by the
// scheduler once before timing starts.
std::shared_ptr<DefaultMultipathController> controllerWith(schedulerFactory make, int n) {
  auto c = NewDefaultMultipathController(make());
  for (int i = 0; i < n; i++) {
    PathInfo p;
    p.ID = static_cast<protocol::PathID>(i);
    p.LocalAddr = utils::NetAddr::UDP(utils::IPAddr::V4(192, 0, 2, 7), static_cast<uint16_t>(4433 + i));
    p.RemoteAddr = utils::NetAddr::UDP(utils::IPAddr::V4(198, 51, 100, static_cast<uint8_t>(1 + i)), 443);
    c->RegisterPath(p);
    PathStateUpdate u;
    u.SmoothedRTT = std::chrono::milliseconds(10 + 7 * i);
    u.RTTVar = 2ms;
    c->UpdatePathState(p.ID, u);
  }
  for (int i = 0; i < 4 * n; i++) {
    if (auto p = c->SelectPath({})) c->OnPacketSent(p->ID, 1200);
  }
  return c;
}

// SelectPath through the controller, with the send report that follows each
// packet so the quotas move as they do in a connection.
void selectAndSend(benchmark::State& state, schedulerFactory make) {
  auto c = controllerWith(make, static_cast<int>(state.range(0)));
  PathSelectionContext ctx;
  uint64_t allocs = bench::AllocationCount();
  for (auto _ : state) {
    auto p = c->SelectPath(ctx);
    benchmark::DoNotOptimize(p);
    c->OnPacketSent(p->ID, 1200);
  }
  bench::ReportAllocations(state, allocs, "allocs/op");
}

// The scheduler alone over a fixed snapshot.
void schedulerOnly(benchmark::State& state, schedulerFactory make) {
  auto s = make();
  std::vector<SchedulerPathInfo> paths(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < paths.size(); i++) {
    paths[i].PathID = i;
    paths[i].RemoteAddr = "198.51.100.1:443";
    paths[i].SendingAllowed = true;
    paths[i].SmoothedRTT = std::chrono::milliseconds(10 + 7 * static_cast<int>(i));
    s->UpdateQuota(i, 1200);
  }
  uint64_t allocs = bench::AllocationCount();
  for (auto _ : state) {
    const SchedulerPathInfo* p = s->SelectPath(paths, false);
    benchmark::DoNotOptimize(p);
    s->UpdateQuota(p->PathID, 1200);
  }
  bench::ReportAllocations(state, allocs, "allocs/op");
}

void BM_SelectPath_RoundRobin(benchmark::State& state) { selectAndSend(state, roundRobin); }
void BM_SelectPath_LowLatency(benchmark::State& state) { selectAndSend(state, lowLatency); }
void BM_SelectPath_MinRTT(benchmark::State& state) { selectAndSend(state, minRTT); }
void BM_SchedulerSelectPath_RoundRobin(benchmark::State& state) { schedulerOnly(state, roundRobin); }
void BM_SchedulerSelectPath_LowLatency(benchmark::State& state) { schedulerOnly(state, lowLatency); }
void BM_SchedulerSelectPath_MinRTT(benchmark::State& state) { schedulerOnly(state, minRTT); }

BENCHMARK(BM_SelectPath_RoundRobin)->Arg(2)->Arg(4)->Arg(8);
BENCHMARK(BM_SelectPath_LowLatency)->Arg(2)->Arg(4)->Arg(8);
BENCHMARK(BM_SelectPath_MinRTT)->Arg(2)->Arg(4)->Arg(8);
BENCHMARK(BM_SchedulerSelectPath_RoundRobin)->Arg(2)->Arg(4)->Arg(8);
BENCHMARK(BM_SchedulerSelectPath_LowLatency)->Arg(2)->Arg(4)->Arg(8);
BENCHMARK(BM_SchedulerSelectPath_MinRTT)->Arg(2)->Arg(4)->Arg(8);

}  // namespace
