// The DATAGRAM frames of one connection (RFC 9221): a send side that the
// packer drains and a receive side that keeps the payloads of received
// frames, at most maxDatagramRcvQueueLen of them.
//
// The connection's event loop calls every operation; the two mutexes keep
// each side consistent for callers on other threads. The stack offers no
// operation that queues a datagram for sending or takes a received one out,
// so the send side stays empty and the receive side only fills.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "quic/internal/utils/latch.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/utils/ring_buffer.h"
#include "quic/internal/utils/signal.h"
#include "quic/internal/wire/frames.h"

namespace quic {

inline constexpr size_t maxDatagramRcvQueueLen = 128;

class datagramQueue {
 public:
  // hasData wakes the connection's send loop once a datagram waits to be
  // sent.
  datagramQueue(std::function<void()> hasData, std::shared_ptr<utils::Logger> logger);
  datagramQueue(const datagramQueue&) = delete;
  datagramQueue& operator=(const datagramQueue&) = delete;

  // The oldest frame waiting to be sent, left in place; null when none.
  std::shared_ptr<wire::DatagramFrame> Peek();
  // Removes the frame Peek returned (a broken invariant when none waits).
  void Pop();

  // Keeps a copy of the payload of a frame that passed the size check; drops
  // it when the queue is full.
  void HandleDatagramFrame(const wire::DatagramFrame& f);
  // The connection ended with err.
  void CloseWithError(const utils::Error& err);

  // Received payloads held (for tests).
  size_t NumReceived() const;

 private:
  mutable std::mutex sendMx_;
  utils::RingBuffer<std::shared_ptr<wire::DatagramFrame>> sendQueue_;
  utils::Signal sent_;

  mutable std::mutex rcvMx_;
  std::deque<std::vector<uint8_t>> rcvQueue_;
  utils::Signal rcvd_;
  utils::Error closeErr_;  // guarded by rcvMx_

  utils::Latch closed_;
  const std::function<void()> hasData_;
  const std::shared_ptr<utils::Logger> logger_;
};

}  // namespace quic
