// Streams used from several threads at once: application threads reading,
// writing, opening and accepting while a test thread plays the connection's
// event loop. Run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "quic/stream_error.h"
#include "quic/stream_test_util.h"
#include "quic/streams_map.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using protocol::StreamID;
using testutil::Bytes;

const protocol::Version kV = protocol::Version1;
monotime::Time Now0() { return monotime::Time::FromNanos(3600'000'000'000); }

template <class T>
T GetWithin(std::future<T>& f, std::chrono::seconds limit = 30s) {
  EXPECT_EQ(f.wait_for(limit), std::future_status::ready);
  return f.get();
}

// Random writes through a send half, frames popped in random sizes, some
// lost and sent again, delivered out of order to a receive half and read in
// random sizes: the bytes that come out are the bytes that went in, within
// the receiver's stream window, which MAX_STREAM_DATA frames keep opening.
TEST(StreamsConcurrency, DataIntegrityThroughBothHalves) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    constexpr size_t kTotal = 1 << 20;
    constexpr protocol::ByteCount kWindow = 64 * 1024;
    auto senderSide = std::make_shared<testutil::fakeStreamSender>();
    auto receiverSide = std::make_shared<testutil::fakeStreamSender>();
    testutil::flowControllers sendFC, recvFC;
    std::shared_ptr<SendStream> out = newSendStream(2, senderSide, sendFC.Stream(2, kWindow, kWindow), false);
    std::shared_ptr<ReceiveStream> in = newReceiveStream(2, receiverSide, recvFC.Stream(2, kWindow, 0));

    auto writer = std::async(std::launch::async, [&] {
      std::mt19937 rng(seed);
      std::vector<uint8_t> buf;
      size_t off = 0;
      while (off < kTotal) {
        const size_t n = std::min<size_t>(kTotal - off, 1 + rng() % 5000);
        buf.resize(n);
        for (size_t i = 0; i < n; ++i) buf[i] = testutil::PatternByte(off + i);
        IOResult r = out->Write(buf);
        if (r.Err || r.N != n) return false;
        off += n;
      }
      return !out->Close();
    });
    auto reader = std::async(std::launch::async, [&] {
      std::mt19937 rng(seed + 100);
      std::vector<uint8_t> buf(8000);
      size_t off = 0;
      for (;;) {
        const size_t n = 1 + rng() % buf.size();
        IOResult r = in->Read({buf.data(), n});
        for (size_t i = 0; i < r.N; ++i) {
          if (buf[i] != testutil::PatternByte(off + i)) return size_t{0};
        }
        off += r.N;
        if (utils::Is(r.Err, utils::ErrEOF())) return off;
        if (r.Err) return size_t{0};
      }
    });

    // The event loop: pop, lose or acknowledge, deliver reordered.
    std::mt19937 rng(seed + 200);
    std::deque<wire::StreamFrame*> network;  // copies on their way
    std::vector<streamFrameResult> unacked;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool finDelivered = false;
    while (!(finDelivered && network.empty()) && std::chrono::steady_clock::now() < deadline) {
      streamFrameResult r = out->popStreamFrame(static_cast<protocol::ByteCount>(50 + rng() % 1400), kV);
      if (r.Frame.WireFrame != nullptr) {
        const wire::StreamFrame& f = *r.Frame.WireFrame;
        if (rng() % 10 == 0) {
          r.Frame.Handler->OnLost(r.Frame.WireFrame);  // never arrives
        } else {
          network.push_back(testutil::MakeStreamFrame(2, f.Offset, f.Data, f.Fin));
          if (f.Fin) finDelivered = true;
          unacked.push_back(r);
        }
      }
      // Deliver a random frame of the last few, so that data arrives out of order.
      if (!network.empty() && (r.Frame.WireFrame == nullptr || rng() % 2 == 0)) {
        const size_t i = network.size() - 1 - rng() % std::min<size_t>(network.size(), 8);
        wire::StreamFrame* f = network[i];
        network.erase(network.begin() + static_cast<std::ptrdiff_t>(i));
        ASSERT_FALSE(in->handleStreamFrame(f, Now0()));
      }
      if (!unacked.empty() && rng() % 3 == 0) {
        const size_t i = rng() % unacked.size();
        unacked[i].Frame.Handler->OnAcked(unacked[i].Frame.WireFrame);
        unacked.erase(unacked.begin() + static_cast<std::ptrdiff_t>(i));
      }
      controlFrameResult c = in->getControlFrame(Now0());
      if (c.Ok) out->updateSendWindow(wire::FrameAs<wire::MaxStreamDataFrame>(*c.Frame.WireFrame)->MaximumStreamData);
      if (r.Frame.WireFrame == nullptr && network.empty()) std::this_thread::yield();
    }
    EXPECT_TRUE(GetWithin(writer));
    EXPECT_EQ(GetWithin(reader), kTotal);
    for (const streamFrameResult& r : unacked) r.Frame.Handler->OnAcked(r.Frame.WireFrame);
    EXPECT_EQ(senderSide->Completed(), std::vector<StreamID>{2});
    EXPECT_EQ(receiverSide->Completed(), std::vector<StreamID>{2});
  }
}

// The two halves finish on different threads at nearly the same time: the
// connection hears of the stream exactly once.
TEST(StreamsConcurrency, BidiCompletionIsReportedOnce) {
  for (int i = 0; i < 200; ++i) {
    auto sender = std::make_shared<testutil::fakeStreamSender>();
    testutil::flowControllers fcs;
    std::shared_ptr<Stream> s = newStream(0, sender, fcs.Stream(0), false);
    ASSERT_FALSE(s->handleStreamFrame(testutil::MakeStreamFrame(0, 0, Bytes("abc"), true), Now0()));
    ASSERT_FALSE(s->Close());
    streamFrameResult fin = s->popStreamFrame(1200, kV);
    ASSERT_NE(fin.Frame.WireFrame, nullptr);
    std::thread reader([&] {
      uint8_t buf[8];
      (void)s->Read(buf);
    });
    fin.Frame.Handler->OnAcked(fin.Frame.WireFrame);
    reader.join();
    ASSERT_EQ(sender->Completed(), std::vector<StreamID>{0});
  }
}

class MapConcurrency : public ::testing::Test {
 protected:
  void Make(protocol::Perspective p) {
    m = std::make_unique<streamsMap>(
        sender, [](wire::FramePtr) {}, [this](StreamID id) { return fcs.Stream(id); }, 1000, 1000, p);
  }
  std::shared_ptr<testutil::fakeStreamSender> sender = std::make_shared<testutil::fakeStreamSender>();
  testutil::flowControllers fcs;
  std::unique_ptr<streamsMap> m;
};

// CloseWithError wakes every thread blocked in Read, Write, OpenStreamSync
// and AcceptStream, and each returns the connection's error.
TEST_F(MapConcurrency, CloseWithErrorWakesEveryone) {
  Make(protocol::PerspectiveClient);
  m->HandleMaxStreamsFrame(wire::MaxStreamsFrame(protocol::StreamTypeBidi, 4));
  std::vector<std::shared_ptr<Stream>> streams;
  for (int i = 0; i < 4; ++i) streams.push_back(*m->OpenStreamSync(utils::Context::Background()));
  const utils::Error closed = utils::NewError("connection closed");
  std::vector<std::future<utils::Error>> waiters;
  for (const auto& s : streams) {
    waiters.push_back(std::async(std::launch::async, [s] {
      uint8_t buf[16];
      return s->Read(buf).Err;
    }));
    waiters.push_back(std::async(std::launch::async, [s] {
      std::vector<uint8_t> big(100'000, 1);  // more than one frame: waits for packets
      return s->Write(big).Err;
    }));
  }
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::async(std::launch::async, [this] {
      auto r = m->OpenStreamSync(utils::Context::Background());
      return r ? utils::Error() : r.error();
    }));
    waiters.push_back(std::async(std::launch::async, [this] {
      auto r = m->AcceptStream(utils::Context::Background());
      return r ? utils::Error() : r.error();
    }));
  }
  std::this_thread::sleep_for(20ms);  // let them block (not needed for correctness)
  std::thread closer([&] { m->CloseWithError(closed); });
  for (auto& w : waiters) {
    utils::Error err = GetWithin(w);
    EXPECT_TRUE(utils::Is(err, closed)) << err.Text();
  }
  closer.join();
}

// Openers racing for credit that arrives one stream at a time each get a
// distinct stream.
TEST_F(MapConcurrency, OpenersShareCredit) {
  Make(protocol::PerspectiveClient);
  constexpr int kOpeners = 16;
  std::vector<std::future<StreamID>> openers;
  for (int i = 0; i < kOpeners; ++i) {
    openers.push_back(std::async(std::launch::async, [this] {
      auto r = m->OpenStreamSync(utils::Context::Background());
      return r ? (*r)->StreamID() : protocol::InvalidStreamID;
    }));
  }
  for (int n = 1; n <= kOpeners; ++n) {
    m->HandleMaxStreamsFrame(wire::MaxStreamsFrame(protocol::StreamTypeBidi, n));
    std::this_thread::yield();
  }
  std::set<StreamID> ids;
  for (auto& o : openers) ids.insert(GetWithin(o));
  EXPECT_EQ(ids.size(), static_cast<size_t>(kOpeners));
  EXPECT_EQ(*ids.begin(), 0);
  EXPECT_EQ(*ids.rbegin(), 4 * (kOpeners - 1));
}

// Several acceptors wait; one frame opens several streams at once: every
// acceptor gets one (one signal serves them all).
TEST_F(MapConcurrency, AcceptorsAllWakeForStreamsOpenedTogether) {
  Make(protocol::PerspectiveServer);
  constexpr int kAcceptors = 8;
  std::vector<std::future<StreamID>> acceptors;
  for (int i = 0; i < kAcceptors; ++i) {
    acceptors.push_back(std::async(std::launch::async, [this] {
      auto r = m->AcceptStream(utils::Context::Background());
      return r ? (*r)->StreamID() : protocol::InvalidStreamID;
    }));
  }
  std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(m->HandleStreamFrame(testutil::MakeStreamFrame(4 * (kAcceptors - 1), 0, Bytes("x")), Now0()));
  std::set<StreamID> ids;
  for (auto& a : acceptors) ids.insert(GetWithin(a, 10s));
  EXPECT_EQ(ids.size(), static_cast<size_t>(kAcceptors));
  EXPECT_EQ(ids.count(protocol::InvalidStreamID), 0u);
}

// Deadlines changed while a Read and a Write wait take effect.
TEST(StreamsConcurrency, DeadlinesWakeWaiters) {
  auto sender = std::make_shared<testutil::fakeStreamSender>();
  testutil::flowControllers fcs;
  std::shared_ptr<Stream> s = newStream(0, sender, fcs.Stream(0), false);
  auto r = std::async(std::launch::async, [&] {
    uint8_t buf[8];
    return s->Read(buf).Err;
  });
  auto w = std::async(std::launch::async, [&] {
    std::vector<uint8_t> big(100'000, 1);
    return s->Write(big).Err;
  });
  std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(s->SetDeadline(std::chrono::system_clock::now() - 1s));
  EXPECT_TRUE(utils::Is(GetWithin(r), errDeadline()));
  EXPECT_TRUE(utils::Is(GetWithin(w), errDeadline()));
}

}  // namespace
}  // namespace quic
