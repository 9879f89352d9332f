#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "quic/internal/wire/frames.h"

namespace quic::wire {
namespace {

// Threads take pooled frames, stamp them with their own mark, hand half of
// them to the next thread through a queue and put the rest back. A frame
// handed out twice at once would show a foreign mark.
TEST(StreamFramePool, ConcurrentGetAndPutBack) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 4000;
  std::vector<std::deque<StreamFrame*>> inbox(kThreads);
  std::vector<std::mutex> mu(kThreads);
  std::atomic<int> foreignMarks{0};

  auto worker = [&](int id) {
    const auto mark = static_cast<uint8_t>(id + 1);
    for (int i = 0; i < kRounds; ++i) {
      StreamFrame* f = (i % 3 == 0) ? NewStreamFrame() : GetStreamFrame();
      f->StreamID = id;
      f->Data.assign(f->FromPool() ? 1452 : 64, mark);
      // Give the scheduler a chance to interleave the other threads.
      if (i % 64 == 0) std::this_thread::yield();
      if (f->Data.front() != mark || f->Data.back() != mark || f->StreamID != id) foreignMarks++;
      if (i % 2 == 0) {
        std::lock_guard<std::mutex> lock(mu[(id + 1) % kThreads]);
        inbox[(id + 1) % kThreads].push_back(f);
      } else {
        f->PutBack();
      }
      std::deque<StreamFrame*> mine;
      {
        std::lock_guard<std::mutex> lock(mu[id]);
        mine.swap(inbox[id]);
      }
      for (StreamFrame* g : mine) g->PutBack();
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    for (StreamFrame* g : inbox[t]) g->PutBack();
  }
  EXPECT_EQ(foreignMarks.load(), 0);
}

}  // namespace
}  // namespace quic::wire
