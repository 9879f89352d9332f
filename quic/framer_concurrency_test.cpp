/*
 * Queues control frames and registers streams on one framer from three producer threads while the
 * main thread keeps calling Append, then checks that the number of frames packed equals the number
 * queued. The stub flow controller is never blocked and the stub streams offer no frames, so every
 * frame counted comes from QueueControlFrame.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quic/framer.h"

namespace quic {
namespace {

class noFC final : public flowcontrol::ConnectionFlowController {
 public:
  bool AddBytesRead(ByteCount) override { return false; }
  void AddBytesSent(ByteCount) override {}
  ByteCount GetWindowUpdate(monotime::Time) override { return 0; }
  flowcontrol::NewlyBlocked IsNewlyBlocked() override { return {}; }
  utils::Error Reset() override { return {}; }
  ByteCount SendWindowSize() const override { return 0; }
  bool UpdateSendWindow(ByteCount) override { return false; }
};

class controlOnly final : public streamControlFrameGetter {
 public:
  controlFrameResult getControlFrame(monotime::Time) override { return {}; }
};

// Application threads queue frames and streams while the event loop packs.
TEST(FramerConcurrency, QueueingRacesAppend) {
  noFC fc;
  framer f(&fc);
  constexpr int kPerThread = 2000;
  std::atomic<int> producersDone{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < 3; ++t) {
    producers.emplace_back([&, t] {
      auto getter = std::make_shared<controlOnly>();
      for (int i = 0; i < kPerThread; ++i) {
        f.QueueControlFrame(std::make_shared<wire::MaxDataFrame>(i));
        // Each thread registers its own stream 20 times (2000 / 100) with one shared getter, so
        // repeated registration is exercised too.
        if (i % 100 == 0) f.AddStreamWithControlFrames(t * 4, getter);
      }
      producersDone.fetch_add(1);
    });
  }
  size_t taken = 0;
  auto appendOnce = [&] {
    std::vector<ackhandler::Frame> frames;
    std::vector<ackhandler::StreamFrame> streamFrames;
    f.Append(frames, streamFrames, 1200, monotime::Time(), protocol::Version1);
    taken += frames.size();
  };
  // Pack while the producers run, then drain what is left.
  for (int round = 0; round < 100000 && producersDone.load() < 3; ++round) appendOnce();
  // Joining first means nothing can be queued after HasData turns false below.
  for (auto& p : producers) p.join();
  // The bound makes a framer that never empties end in a failed check, not a hang.
  for (int round = 0; round < 100 && f.HasData(); ++round) appendOnce();
  EXPECT_EQ(taken, 3u * kPerThread);
  EXPECT_FALSE(f.QueuedTooManyControlFrames());
}

}  // namespace
}  // namespace quic
