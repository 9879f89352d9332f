// A send connection for the send-queue tests: it records every write and
// can hold writes back, so that a test decides when Run makes progress.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "quic/packet_buffer.h"
#include "quic/send_conn.h"
#include "quic/send_queue.h"

namespace quic {

inline PacketBufferRef bufferWith(std::initializer_list<uint8_t> bytes) {
  PacketBufferRef b = PacketBufferRef::New();
  std::memcpy(b->Storage().data(), std::data(bytes), bytes.size());
  b->SetLen(bytes.size());
  return b;
}

class fakeSendConn : public sendConn {
 public:
  enum writeKind { kNone, kWrite, kWriteTo, kWritePath };
  struct rec {
    writeKind kind;
    std::vector<uint8_t> data;
    uint16_t gsoSize;
    protocol::ECN ecn;
    utils::NetAddr addr;
    packetInfo info;
  };

  // Decides the error of the i-th write (from 0); set before Run starts.
  std::function<utils::Error(size_t i)> fail;

  // Holds every later write back until Allow or Unblock.
  void Block() {
    std::lock_guard<std::mutex> lock(mu_);
    allowed_ = 0;
  }
  void Allow(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    allowed_ += n;
    cv_.notify_all();
  }
  void Unblock() {
    std::lock_guard<std::mutex> lock(mu_);
    allowed_ = INT_MAX;
    cv_.notify_all();
  }
  // Waits (at most 10 s) until n writes have started / finished.
  bool WaitForEntered(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; });
  }
  bool WaitForWrites(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return writes_.size() >= n; });
  }
  std::vector<rec> Writes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }

  void ChangeRemoteAddr(const utils::NetAddr& addr, const packetInfo&) override {
    std::lock_guard<std::mutex> lock(mu_);
    remote_ = addr;
  }
  utils::Error Close() override { return {}; }
  utils::NetAddr LocalAddr() const override { return *utils::NetAddr::ParseUDP("192.0.2.2:4433"); }
  utils::NetAddr RemoteAddr() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return remote_;
  }
  utils::Error Write(std::span<const uint8_t> p, uint16_t gsoSize, protocol::ECN ecn) override {
    return record(rec{kWrite, {p.begin(), p.end()}, gsoSize, ecn, {}, {}});
  }
  utils::Error WriteTo(std::span<const uint8_t> p, const utils::NetAddr& addr) override {
    return record(rec{kWriteTo, {p.begin(), p.end()}, 0, protocol::ECNUnsupported, addr, {}});
  }
  connCapabilities capabilities() const override { return {true, true, true}; }

 protected:
  utils::Error record(rec r) {
    std::unique_lock<std::mutex> lock(mu_);
    ++entered_;
    cv_.notify_all();
    // Bounded: a test that forgets to unblock fails instead of hanging.
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return allowed_ > 0; }));
    if (allowed_ != INT_MAX) --allowed_;
    const size_t i = writes_.size();
    writes_.push_back(std::move(r));
    cv_.notify_all();
    return fail ? fail(i) : utils::Error();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<rec> writes_;
  size_t entered_ = 0;
  int allowed_ = INT_MAX;
  utils::NetAddr remote_ = *utils::NetAddr::ParseUDP("192.0.2.1:443");
};

class fakePathSendConn final : public fakeSendConn, public pathSender {
 public:
  utils::Error WritePath(std::span<const uint8_t> p, uint16_t gsoSize, protocol::ECN ecn, const utils::NetAddr& addr,
                         const packetInfo& info) override {
    return record(rec{kWritePath, {p.begin(), p.end()}, gsoSize, ecn, addr, info});
  }
};

// Runs q.Run() on a thread of its own; if the test ends early, closes the
// queue so that the thread ends.
class runInThread {
 public:
  explicit runInThread(sender& q) : q_(q), fut_(std::async(std::launch::async, [&q] { return q.Run(); })) {}
  runInThread(const runInThread&) = delete;
  runInThread& operator=(const runInThread&) = delete;
  ~runInThread() {
    if (fut_.valid()) {
      q_.Close();
      fut_.wait();
    }
  }
  template <class D>
  std::future_status wait_for(D d) const {
    return fut_.wait_for(d);
  }
  utils::Error get() { return fut_.get(); }

 private:
  sender& q_;
  std::future<utils::Error> fut_;
};

}  // namespace quic
