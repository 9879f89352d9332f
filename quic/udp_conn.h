// The system's UDP socket.
//
// A UDPConn owns one non-blocking UDP socket. Blocking operations wait in
// ppoll on the socket together with three event descriptors: one that Close
// sets for good (so every waiter wakes and none ever waits again) and one
// each that a new read or write deadline pokes, so that a deadline moved
// into the past unblocks a waiting reader at once.
//
// Close waits until no other thread is inside an operation before it closes
// the descriptors, so a descriptor number is never reused under a running
// call (and so Close must not be called from inside a Control callback).
// Operations on a closed socket fail with utils::ErrNetClosed().
//
// Threads: every operation may be called from any thread at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "quic/internal/monotime/monotime.h"
#include "quic/internal/utils/error.h"
#include "quic/internal/utils/net_addr.h"
#include "quic/packet_conn.h"

namespace quic {

// A failed system call: its name and errno. Text: "sendmsg: message too
// long". Timeout() for EAGAIN and ETIMEDOUT; Temporary() also for EINTR,
// ENOBUFS, ENOMEM, EMFILE, ENFILE, ECONNRESET and ECONNABORTED.
class SyscallError final : public utils::ErrorBase {
 public:
  SyscallError(const char* op, int errnum) : Op(op), Errno(errnum) {}
  std::string Text() const override;
  bool Timeout() const override;
  bool Temporary() const override;

  const char* Op;
  int Errno;
};
utils::Error NewSyscallError(const char* op, int errnum);
// Whether err (or an error it wraps) is a failed system call with errno
// `errnum`.
bool IsErrno(const utils::Error& err, int errnum);

// A read or write past its deadline: "i/o timeout"; Timeout() and
// Temporary() are true.
const utils::Error& ErrIOTimeout();

class UDPConn final : public OOBCapablePacketConn, public writeBufferSetter, public batchConn {
 public:
  // The most messages one ReadBatch fills.
  static constexpr size_t maxBatch = 16;

  // Binds a new UDP socket to laddr: an IPv4 address gives an IPv4 socket,
  // an IPv6 address an IPv6 one (dual-stack for ::), and an address without
  // IP (":0") a dual-stack IPv6 socket, or IPv4 where the host has no IPv6.
  [[nodiscard]] static utils::Result<std::shared_ptr<UDPConn>> Listen(const utils::NetAddr& laddr);

  ~UDPConn() override;
  UDPConn(const UDPConn&) = delete;
  UDPConn& operator=(const UDPConn&) = delete;

  utils::Error Close() override;
  // The bound address (read once, after binding).
  utils::NetAddr LocalAddr() const override { return localAddr_; }
  ReadFromResult ReadFrom(std::span<uint8_t> p) override;
  WriteResult WriteTo(std::span<const uint8_t> p, const utils::NetAddr& addr) override;
  utils::Error SetDeadline(std::chrono::system_clock::time_point t) override;
  utils::Error SetReadDeadline(std::chrono::system_clock::time_point t) override;
  utils::Error SetWriteDeadline(std::chrono::system_clock::time_point t) override;

  utils::Error SetReadBuffer(int bytes) override;
  utils::Error SetWriteBuffer(int bytes) override;
  utils::Error Control(const std::function<void(int fd)>& f) override;

  ReadMsgResult ReadMsgUDP(std::span<uint8_t> p, std::span<uint8_t> oob) override;
  // oob must hold whole control messages; at most 256 bytes.
  WriteResult WriteMsgUDP(std::span<const uint8_t> p, std::span<const uint8_t> oob,
                          const utils::NetAddr& addr) override;
  // recvmmsg: at most maxBatch messages per call.
  ReadBatchResult ReadBatch(std::span<batchMessage> msgs, int flags) override;

  // AF_INET or AF_INET6.
  int Family() const { return family_; }

 private:
  UDPConn(int fd, int family, int closeFd, int readWakeFd, int writeWakeFd, utils::NetAddr local);

  // Counts the operations in progress so that Close can wait for them.
  bool begin();
  void end();
  class opScope;

  // Waits until the socket is ready for `events`, the wake descriptor fires
  // or `deadline` passes (true: re-check and retry), or the socket is closed
  // (false).
  bool wait(short events, int wakeFd, monotime::Time deadline);
  // Runs attempt (a system call returning false with errno set) until it
  // succeeds, fails for good, the deadline passes or the socket is closed.
  template <class Attempt>
  utils::Error retry(bool reading, const char* op, Attempt&& attempt);
  utils::Error setDeadline(std::atomic<int64_t>& slot, int wakeFd, std::chrono::system_clock::time_point t);
  void closeDescriptors();

  const int fd_;
  const int family_;
  const int closeFd_;
  const int readWakeFd_;
  const int writeWakeFd_;
  const utils::NetAddr localAddr_;

  // Monotonic deadlines in nanoseconds; 0 = none.
  std::atomic<int64_t> readDeadline_{0};
  std::atomic<int64_t> writeDeadline_{0};

  // Bit 0: closed; the rest counts operations in progress, two per call.
  std::atomic<uint64_t> ops_{0};
  std::mutex closeMu_;
  std::condition_variable closeCv_;
};

// UDPConn::Listen.
[[nodiscard]] inline utils::Result<std::shared_ptr<UDPConn>> ListenUDP(const utils::NetAddr& laddr) {
  return UDPConn::Listen(laddr);
}

}  // namespace quic
