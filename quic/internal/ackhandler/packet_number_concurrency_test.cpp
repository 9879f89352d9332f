/*
 * Several threads draw 1-RTT numbers from one manager, and in a separate test several threads
 * cycle records through the shared pool. The number test gathers results per thread and merges
 * them after the joins to look for repeats. The pool test has no expectations of its own beyond
 * running to its end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "quic/internal/ackhandler/packet.h"
#include "quic/internal/ackhandler/path_packet_number_manager.h"

namespace quic::ackhandler {
namespace {

// The manager may be called from several threads: every number is handed
// out once, whichever path asks.
TEST(PathPacketNumberManagerConcurrency, NumbersAreUniqueAcrossThreads) {
  PathPacketNumberManager m;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::vector<std::vector<PacketNumber>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&m, &got, t] {
      // Thread 0 takes the default path and threads 1 to 3 take paths 0 to 2, so four entries draw
      // on one generator.
      const PathID path = t == 0 ? protocol::InvalidPathID : static_cast<PathID>(t - 1);
      for (int i = 0; i < kPerThread; i++) {
        (void)m.PeekPacketNumber(path, protocol::Encryption1RTT);
        // Each thread appends only to its own inner vector, and the outer one is already sized, so
        // no lock is needed.
        got[t].push_back(m.PopPacketNumber(path, protocol::Encryption1RTT));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<PacketNumber> all;
  for (const auto& v : got) {
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    all.insert(all.end(), v.begin(), v.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

// Connections on different loops share the record pool.
TEST(PacketPoolConcurrency, GetAndPutFromSeveralThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([] {
      std::vector<PacketRef> held;
      for (int i = 0; i < 2000; i++) {
        held.push_back(getPacket());
        held.back()->Length = i;
        // The 17th record pushes out the oldest, whose PacketRef hands it back to the pool.
        if (held.size() > 16) held.erase(held.begin());
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace quic::ackhandler
