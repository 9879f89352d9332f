// Packet sockets as the stack sees them.
//
// PacketConn is the plain datagram socket: read one datagram with its
// sender, write one to an address, deadlines. A socket offers more through
// optional capabilities, which the socket layer discovers with dynamic_cast:
// setting its buffer sizes, running code on its descriptor, reading and
// writing with control messages (OOBCapablePacketConn, what a UDP socket
// offers) and reading several datagrams with one call (batchConn).
//
// Deadlines are wall-clock instants; the epoch (the zero time_point) clears
// one. A read or write past its deadline fails with a timeout error whose
// Timeout() and Temporary() are true; on a closed socket every operation
// fails with utils::ErrNetClosed(). Implementations are safe for use from
// several threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "quic/internal/utils/error.h"
#include "quic/internal/utils/net_addr.h"

namespace quic {

// A datagram read: its length, its sender and the error (n is 0 then).
struct ReadFromResult {
  size_t n = 0;
  utils::NetAddr addr;
  utils::Error err;
};

// A write: the bytes written and the error.
struct WriteResult {
  size_t n = 0;
  utils::Error err;
};

// A read with control messages: the datagram length, the control-message
// length, the message flags (MSG_TRUNC, MSG_CTRUNC), the sender, the error.
struct ReadMsgResult {
  size_t n = 0;
  size_t oobn = 0;
  int flags = 0;
  utils::NetAddr addr;
  utils::Error err;
};

class PacketConn {
 public:
  virtual ~PacketConn() = default;

  // Closes the socket and wakes every blocked operation; a second Close
  // fails with utils::ErrNetClosed().
  virtual utils::Error Close() = 0;
  virtual utils::NetAddr LocalAddr() const = 0;
  // Reads one datagram into p; a longer datagram is cut to p's size.
  virtual ReadFromResult ReadFrom(std::span<uint8_t> p) = 0;
  virtual WriteResult WriteTo(std::span<const uint8_t> p, const utils::NetAddr& addr) = 0;
  virtual utils::Error SetDeadline(std::chrono::system_clock::time_point t) = 0;
  virtual utils::Error SetReadDeadline(std::chrono::system_clock::time_point t) = 0;
  virtual utils::Error SetWriteDeadline(std::chrono::system_clock::time_point t) = 0;
};

// A socket whose receive buffer size can be set (bytes).
class readBufferSetter {
 public:
  virtual ~readBufferSetter() = default;
  virtual utils::Error SetReadBuffer(int bytes) = 0;
};

// A socket whose send buffer size can be set (bytes).
class writeBufferSetter {
 public:
  virtual ~writeBufferSetter() = default;
  virtual utils::Error SetWriteBuffer(int bytes) = 0;
};

// A socket that runs code on its descriptor: f runs on the calling thread
// while the descriptor is guaranteed open. Fails (without calling f) when
// the socket is closed.
class syscallConn {
 public:
  virtual ~syscallConn() = default;
  virtual utils::Error Control(const std::function<void(int fd)>& f) = 0;
};

// What a UDP socket offers: reads and writes with control messages
// (ancillary data in the system's cmsghdr layout).
class OOBCapablePacketConn : public PacketConn, public readBufferSetter, public syscallConn {
 public:
  // Reads one datagram into p and its control messages into oob.
  virtual ReadMsgResult ReadMsgUDP(std::span<uint8_t> p, std::span<uint8_t> oob) = 0;
  // Writes p to addr (a UDP address) with the control messages of oob.
  virtual WriteResult WriteMsgUDP(std::span<const uint8_t> p, std::span<const uint8_t> oob,
                                  const utils::NetAddr& addr) = 0;
};

// One message of a batch read: the caller sets buffer and oob; the read sets
// n (datagram bytes), nn (control bytes), flags and addr.
struct batchMessage {
  std::span<uint8_t> buffer;
  std::span<uint8_t> oob;
  size_t n = 0;
  size_t nn = 0;
  int flags = 0;
  utils::NetAddr addr;
};

struct ReadBatchResult {
  size_t n = 0;  // messages filled
  utils::Error err;
};

// A socket that reads several datagrams with one call. Blocks until at
// least one datagram is there (or the deadline passes), then fills as many
// messages as datagrams are waiting.
class batchConn {
 public:
  virtual ~batchConn() = default;
  virtual ReadBatchResult ReadBatch(std::span<batchMessage> msgs, int flags) = 0;
};

}  // namespace quic
