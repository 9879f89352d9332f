// Fixtures for the stream tests (header only; not part of the library).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "quic/internal/flowcontrol/connection_flow_controller.h"
#include "quic/internal/flowcontrol/stream_flow_controller.h"
#include "quic/internal/wire/frames.h"
#include "quic/send_stream.h"
#include "quic/stream_sender.h"

namespace quic::testutil {

// Records what the stream halves tell the connection. Thread-safe.
class fakeStreamSender final : public streamSender {
 public:
  void onHasConnectionData() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++connectionData_;
  }
  void onHasStreamControlFrame(protocol::StreamID id, std::shared_ptr<streamControlFrameGetter> g) override {
    std::lock_guard<std::mutex> lock(mu_);
    controlFrames_.push_back(id);
    // Held weakly, so that recording an announcement does not keep the stream alive.
    lastGetter_ = g;
  }
  void onHasStreamData(protocol::StreamID id, std::shared_ptr<SendStream>) override {
    // The hook is copied under the lock and called after its release, so it may use this object's
    // getters without deadlocking on mu_.
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      streamData_.push_back(id);
      hook = onStreamData;
    }
    if (hook) hook();
  }
  void onStreamCompleted(protocol::StreamID id) override {
    // Called outside mu_ as above, but a bidirectional Stream reports completion while holding its
    // own completion mutex, so the hook must not make that stream complete a half again.
    std::function<void(protocol::StreamID)> hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      completed_.push_back(id);
      hook = onCompleted;
    }
    if (hook) hook(id);
  }

  int ConnectionData() const {
    std::lock_guard<std::mutex> lock(mu_);
    return connectionData_;
  }
  // Returns a copy, which stays valid while other threads go on recording. Repeated announcements
  // are kept, in order of arrival.
  std::vector<protocol::StreamID> ControlFrames() const {
    std::lock_guard<std::mutex> lock(mu_);
    return controlFrames_;
  }
  std::shared_ptr<streamControlFrameGetter> LastGetter() const {
    std::lock_guard<std::mutex> lock(mu_);
    // Null when nothing was announced yet or the announced stream is gone.
    return lastGetter_.lock();
  }
  size_t StreamDataCalls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return streamData_.size();
  }
  // Duplicates are kept, so a test can tell one report from two.
  std::vector<protocol::StreamID> Completed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return completed_;
  }

  // Set before the streams run.
  std::function<void(protocol::StreamID)> onCompleted;
  // Runs on the thread that announces the data, after the call has been recorded.
  std::function<void()> onStreamData;

 private:
  // Mutable so that the const getters can lock it.
  mutable std::mutex mu_;
  int connectionData_ = 0;
  std::vector<protocol::StreamID> controlFrames_;
  std::weak_ptr<streamControlFrameGetter> lastGetter_;
  std::vector<protocol::StreamID> streamData_;
  std::vector<protocol::StreamID> completed_;
};

// A connection controller and stream controllers on it.
struct flowControllers {
  // By default the connection may receive 16 MiB and a stream 1 MiB, so a single stream meets its
  // own limit first.
  explicit flowControllers(protocol::ByteCount connWindow = 1 << 24, protocol::ByteCount connSendWindow = 1 << 30)
      : rtt(noRTT()), conn(flowcontrol::NewConnectionFlowController(connWindow, 1 << 26, nullptr, rtt, nullptr)) {
    conn->UpdateSendWindow(connSendWindow);
  }
  // Streams made from one object share conn, and with it the connection's windows.
  std::shared_ptr<flowcontrol::StreamFlowController> Stream(protocol::StreamID id,
                                                            protocol::ByteCount receiveWindow = 1 << 20,
                                                            protocol::ByteCount sendWindow = 1 << 30) {
    return flowcontrol::NewStreamFlowController(id, conn, receiveWindow, 1 << 24, sendWindow, rtt, nullptr);
  }
  // Without an RTT estimate the windows never grow, which keeps the numbers
  // in the tests plain.
  static std::shared_ptr<utils::RTTStats> noRTT() {
    auto r = std::make_shared<utils::RTTStats>();
    r->SetInitialRTT(monotime::Duration::zero());
    return r;
  }
  // Declared before conn because members are initialised in this order, and conn's initialiser
  // uses rtt.
  std::shared_ptr<utils::RTTStats> rtt;
  std::shared_ptr<flowcontrol::connectionFlowController> conn;
};

// A received STREAM frame as the parser makes it: pooled from 128 bytes on.
inline wire::StreamFrame* MakeStreamFrame(protocol::StreamID id, protocol::ByteCount offset,
                                          std::span<const uint8_t> data, bool fin = false) {
  // A 300-byte payload takes a pooled frame, the 3 bytes of "abc" a plain one. Passing the result
  // to handleStreamFrame hands over its ownership.
  wire::StreamFrame* f =
      static_cast<protocol::ByteCount>(data.size()) >= protocol::MinStreamFrameBufferSize ? wire::GetStreamFrame()
                                                                                           : wire::NewStreamFrame();
  f->StreamID = id;
  f->Offset = offset;
  // Copies the bytes, so the caller's buffer need not outlive the frame.
  f->Data.assign(data.begin(), data.end());
  f->Fin = fin;
  f->DataLenPresent = true;
  return f;
}

// The view leaves out the terminating zero and stops at the first one, so "xyz" gives 3 bytes. It
// borrows the text, which must outlive it.
inline std::span<const uint8_t> Bytes(const char* s) {
  return {reinterpret_cast<const uint8_t*>(s), std::char_traits<char>::length(s)};
}

// Byte i of a test stream.
inline uint8_t PatternByte(uint64_t i) { return static_cast<uint8_t>((i * 7 + i / 253) & 0xff); }

}  // namespace quic::testutil
