/*
 * Implements a UDP socket that several threads can read, write and close at the same time, with
 * deadlines that can be moved while a call is blocked. Operations on the socket enter through
 * opScope, which counts them in ops_, so that Close can wait for the last one before the
 * descriptors go away. Reads and writes pass one nonblocking system call to retry, which repeats
 * it and sleeps in wait while the socket is not ready. Close and the deadline setters reach
 * sleeping threads through eventfds that wait polls beside the socket.
 */
#include "quic/udp_conn.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "quic/internal/utils/text.h"

namespace quic {

// Puts the operation before the system's text: "bind" with EADDRINUSE reads "bind: Address already
// in use".
std::string SyscallError::Text() const {
  char buf[128];
  // The GNU strerror_r: returns the text, which may or may not be in buf.
  const char* s = strerror_r(Errno, buf, sizeof(buf));
  return utils::Sprintf("%s: %s", Op, s);
}

bool SyscallError::Timeout() const { return Errno == EAGAIN || Errno == EWOULDBLOCK || Errno == ETIMEDOUT; }

// Timeouts count as temporary too, through the default branch; an errno such as EBADF does not.
bool SyscallError::Temporary() const {
  switch (Errno) {
    case EINTR:
    case ENOBUFS:
    case ENOMEM:
    case EMFILE:
    case ENFILE:
    case ECONNRESET:
    case ECONNABORTED:
      return true;
    default:
      return Timeout();
  }
}

utils::Error NewSyscallError(const char* op, int errnum) { return utils::MakeError<SyscallError>(op, errnum); }

// False also for an error that is not a SyscallError, such as ErrIOTimeout().
bool IsErrno(const utils::Error& err, int errnum) {
  const SyscallError* e = err.As<SyscallError>();
  return e != nullptr && e->Errno == errnum;
}

namespace {

class ioTimeoutError final : public utils::ErrorBase {
 public:
  std::string Text() const override { return "i/o timeout"; }
  bool Timeout() const override { return true; }
  bool Temporary() const override { return true; }
};

// Owns a descriptor until it is handed on.
class uniqueFd {
 public:
  explicit uniqueFd(int fd) : fd_(fd) {}
  uniqueFd(const uniqueFd&) = delete;
  uniqueFd& operator=(const uniqueFd&) = delete;
  ~uniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor no longer closes the descriptor that the caller now owns.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace

const utils::Error& ErrIOTimeout() {
  static const utils::Error err = utils::MakeError<ioTimeoutError>();
  return err;
}

// Holds the socket open for the duration of one operation.
class UDPConn::opScope {
 public:
  // When begin refuses, it has already taken back its count, so the destructor must not call end a
  // second time.
  explicit opScope(UDPConn& c) : c_(c), ok_(c.begin()) {}
  opScope(const opScope&) = delete;
  opScope& operator=(const opScope&) = delete;
  ~opScope() {
    if (ok_) c_.end();
  }
  explicit operator bool() const { return ok_; }

 private:
  UDPConn& c_;
  bool ok_;
};

// An unset address listens on all addresses, on an IPv6 socket that takes IPv4 peers as well, or
// on an IPv4 socket where the host has no IPv6. Until the UDPConn is built, uniqueFd closes the
// descriptors on every early return.
utils::Result<std::shared_ptr<UDPConn>> UDPConn::Listen(const utils::NetAddr& laddr) {
  if (laddr.IsSet() && !laddr.IsUDP()) {
    return utils::Failure(utils::Errorf("listen udp: not a UDP address: %s", laddr.String().c_str()));
  }
  const utils::IPAddr& ip = laddr.IP();
  int family = ip.Is4() ? AF_INET : AF_INET6;
  uniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
  // Only an unset address may change family; a caller who asked for a particular IPv6 address gets
  // the error instead.
  if (fd.get() < 0 && !ip.IsSet() && errno == EAFNOSUPPORT) {
    family = AF_INET;
    fd.reset(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
  }
  if (fd.get() < 0) return utils::Failure(NewSyscallError("socket", errno));
  if (family == AF_INET6 && (!ip.IsSet() || ip.IsUnspecified())) {
    // Serve IPv4 peers too, whatever the host's default (bindv6only).
    int off = 0;
    if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0) {
      return utils::Failure(NewSyscallError("setsockopt IPV6_V6ONLY", errno));
    }
  }
  sockaddr_storage ss;
  auto len = utils::NetAddr::UDP(ip, laddr.Port()).ToSockaddr(&ss, family);
  if (!len) return utils::Failure(len.error());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&ss), *len) != 0) {
    // errno goes into the error before fd's destructor runs, whose close could overwrite it.
    return utils::Failure(NewSyscallError("bind", errno));
  }
  socklen_t slen = sizeof(ss);
  // Asks the kernel for the bound address, because port 0 in the request means that the kernel
  // picked one.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &slen) != 0) {
    return utils::Failure(NewSyscallError("getsockname", errno));
  }
  auto local = utils::NetAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), slen);
  if (!local) return utils::Failure(local.error());
  // Nonblocking, so that draining a wake descriptor in wait cannot hang when another thread has
  // emptied it first.
  uniqueFd closeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  uniqueFd readWake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  uniqueFd writeWake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (closeFd.get() < 0 || readWake.get() < 0 || writeWake.get() < 0) {
    return utils::Failure(NewSyscallError("eventfd", errno));
  }
  return std::shared_ptr<UDPConn>(
      new UDPConn(fd.release(), family, closeFd.release(), readWake.release(), writeWake.release(), *local));
}

UDPConn::UDPConn(int fd, int family, int closeFd, int readWakeFd, int writeWakeFd, utils::NetAddr local)
    : fd_(fd),
      family_(family),
      closeFd_(closeFd),
      readWakeFd_(readWakeFd),
      writeWakeFd_(writeWakeFd),
      localAddr_(local) {}

// If Close ran earlier, the bit is already set and the descriptors are gone; closing again could
// hit unrelated files that got the same numbers.
UDPConn::~UDPConn() {
  // Nobody else can be inside an operation while the object is destroyed.
  if ((ops_.fetch_or(1, std::memory_order_acq_rel) & 1) == 0) closeDescriptors();
}

// Bit 0 of ops_ means closed, and each running operation adds 2. Counting first and testing
// afterwards leaves no gap in which Close could see no operation and close the descriptors under
// this one.
bool UDPConn::begin() {
  if ((ops_.fetch_add(2, std::memory_order_acquire) & 1) != 0) {
    end();
    return false;
  }
  return true;
}

void UDPConn::end() {
  // The value 1 means closed with nothing running: with two operations inside, Close turns 4 into
  // 5, and the two ends bring it to 3 and then 1. Notifying under closeMu_ keeps Close from
  // missing the signal between its check and its sleep.
  if (ops_.fetch_sub(2, std::memory_order_acq_rel) - 2 == 1) {
    // The last operation of a closing socket: Close may go on.
    std::lock_guard<std::mutex> lock(closeMu_);
    closeCv_.notify_all();
  }
}

void UDPConn::closeDescriptors() {
  ::close(fd_);
  ::close(closeFd_);
  ::close(readWakeFd_);
  ::close(writeWakeFd_);
}

// Returns only after the running operations have left, so it must not be called from inside one,
// such as from the callback of Control. A second call returns ErrNetClosed at once, without
// waiting for the first.
utils::Error UDPConn::Close() {
  if ((ops_.fetch_or(1, std::memory_order_acq_rel) & 1) != 0) return utils::ErrNetClosed();
  // Wake every waiter; the close descriptor stays readable, so no later
  // wait blocks either.
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(closeFd_, &one, sizeof(one));
  std::unique_lock<std::mutex> lock(closeMu_);
  closeCv_.wait(lock, [&] { return ops_.load(std::memory_order_acquire) == 1; });
  closeDescriptors();
  return {};
}

// False means closed. True only means "try again": the socket may be ready, the deadline may have
// passed or moved, or a signal may have come in.
bool UDPConn::wait(short events, int wakeFd, monotime::Time deadline) {
  pollfd fds[3] = {{fd_, events, 0}, {closeFd_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  timespec ts{};
  timespec* tsp = nullptr;
  if (!deadline.IsZero()) {
    const int64_t left = (deadline - monotime::Now()).count();
    if (left <= 0) return true;
    // ppoll takes seconds and nanoseconds apart: 1500000000 ns left becomes 1 s and 500000000 ns.
    // A zero deadline keeps tsp null, which waits without limit.
    ts.tv_sec = static_cast<time_t>(left / 1000000000);
    ts.tv_nsec = static_cast<long>(left % 1000000000);
    tsp = &ts;
  }
  if (::ppoll(fds, 3, tsp, nullptr) <= 0) return true;  // interrupted or timed out: the caller re-checks
  if (fds[1].revents != 0) return false;
  if (fds[2].revents != 0) {
    uint64_t v;
    // Another waiter may have drained it first; either way the deadline is re-read.
    [[maybe_unused]] ssize_t r = ::read(wakeFd, &v, sizeof(v));
  }
  return true;
}

// attempt makes one nonblocking call and returns true on success; on failure it must leave errno
// as the call set it. The deadline is read anew in each round, which is how a change made during a
// wait takes effect.
template <class Attempt>
utils::Error UDPConn::retry(bool reading, const char* op, Attempt&& attempt) {
  std::atomic<int64_t>& slot = reading ? readDeadline_ : writeDeadline_;
  for (;;) {
    // A passed deadline wins even over data that is waiting, so that moving
    // the deadline to now always stops a reader.
    const int64_t dl = slot.load(std::memory_order_acquire);
    if (dl != 0 && monotime::Now().Nanos() >= dl) return ErrIOTimeout();
    if (attempt()) return {};
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) return NewSyscallError(op, e);
    if (!wait(reading ? POLLIN : POLLOUT, reading ? readWakeFd_ : writeWakeFd_, monotime::Time::FromNanos(dl))) {
      return utils::ErrNetClosed();
    }
  }
}

ReadMsgResult UDPConn::ReadMsgUDP(std::span<uint8_t> p, std::span<uint8_t> oob) {
  ReadMsgResult res;
  opScope op(*this);
  if (!op) {
    res.err = utils::ErrNetClosed();
    return res;
  }
  sockaddr_storage ss;
  iovec iov{p.data(), p.size()};
  msghdr m{};
  res.err = retry(true, "recvmsg", [&] {
    // Rebuilt for each attempt, because recvmsg uses the name and control lengths as both input
    // and output.
    m = msghdr{};
    m.msg_name = &ss;
    m.msg_namelen = sizeof(ss);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = oob.empty() ? nullptr : oob.data();
    m.msg_controllen = oob.size();
    const ssize_t n = ::recvmsg(fd_, &m, MSG_DONTWAIT);
    if (n < 0) return false;
    // A datagram longer than p is cut off, with MSG_TRUNC set in the returned flags. An empty
    // datagram is a success with n = 0, not an end of stream.
    res.n = std::min(static_cast<size_t>(n), p.size());
    return true;
  });
  if (res.err) {
    res.n = 0;
    return res;
  }
  res.oobn = m.msg_controllen;
  res.flags = m.msg_flags;
  if (auto a = utils::NetAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), m.msg_namelen)) res.addr = *a;
  return res;
}

ReadFromResult UDPConn::ReadFrom(std::span<uint8_t> p) {
  ReadMsgResult r = ReadMsgUDP(p, {});
  return ReadFromResult{r.n, r.addr, std::move(r.err)};
}

// Blocks until at least one datagram is there, then takes what is waiting without blocking for
// more: 8 slots and 3 waiting datagrams give n = 3. More than maxBatch slots are not used, and no
// slots at all return at once with n = 0.
ReadBatchResult UDPConn::ReadBatch(std::span<batchMessage> msgs, int flags) {
  ReadBatchResult res;
  opScope op(*this);
  if (!op) {
    res.err = utils::ErrNetClosed();
    return res;
  }
  const size_t count = std::min(msgs.size(), maxBatch);
  if (count == 0) return res;
  std::array<mmsghdr, maxBatch> hdrs;
  std::array<iovec, maxBatch> iovs;
  std::array<sockaddr_storage, maxBatch> names;
  res.err = retry(true, "recvmmsg", [&] {
    for (size_t i = 0; i < count; ++i) {
      iovs[i] = iovec{msgs[i].buffer.data(), msgs[i].buffer.size()};
      hdrs[i] = mmsghdr{};
      hdrs[i].msg_hdr.msg_name = &names[i];
      hdrs[i].msg_hdr.msg_namelen = sizeof(names[i]);
      hdrs[i].msg_hdr.msg_iov = &iovs[i];
      hdrs[i].msg_hdr.msg_iovlen = 1;
      hdrs[i].msg_hdr.msg_control = msgs[i].oob.empty() ? nullptr : msgs[i].oob.data();
      hdrs[i].msg_hdr.msg_controllen = msgs[i].oob.size();
    }
    const int n = ::recvmmsg(fd_, hdrs.data(), static_cast<unsigned>(count), flags | MSG_DONTWAIT, nullptr);
    if (n < 0) return false;
    res.n = static_cast<size_t>(n);
    return true;
  });
  if (res.err) {
    res.n = 0;
    return res;
  }
  for (size_t i = 0; i < res.n; ++i) {
    batchMessage& m = msgs[i];
    const msghdr& h = hdrs[i].msg_hdr;
    // If the caller passes MSG_TRUNC, msg_len is the datagram's full length: 2000 bytes sent into
    // a 1500-byte buffer must be reported as 1500.
    m.n = std::min(static_cast<size_t>(hdrs[i].msg_len), m.buffer.size());
    m.nn = h.msg_controllen;
    m.flags = h.msg_flags;
    // Callers may reuse messages, so an address that cannot be converted must not leave the
    // previous sender in place.
    m.addr = utils::NetAddr();
    if (auto a = utils::NetAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&names[i]), h.msg_namelen)) {
      m.addr = *a;
    }
  }
  return res;
}

WriteResult UDPConn::WriteMsgUDP(std::span<const uint8_t> p, std::span<const uint8_t> oob,
                                 const utils::NetAddr& addr) {
  WriteResult res;
  opScope op(*this);
  if (!op) {
    res.err = utils::ErrNetClosed();
    return res;
  }
  sockaddr_storage ss;
  auto len = addr.ToSockaddr(&ss, family_);
  if (!len) {
    res.err = len.error();
    return res;
  }
  // The kernel interface expects aligned cmsghdr structures, while oob may start at any address,
  // hence the aligned copy and its limit of 256 bytes.
  alignas(cmsghdr) uint8_t ctrl[256];
  if (oob.size() > sizeof(ctrl)) {
    res.err = utils::Errorf("sendmsg: %zu bytes of control messages", oob.size());
    return res;
  }
  if (!oob.empty()) std::memcpy(ctrl, oob.data(), oob.size());
  // iovec has no const variant; sendmsg only reads the data.
  iovec iov{const_cast<uint8_t*>(p.data()), p.size()};
  msghdr m{};
  m.msg_name = &ss;
  m.msg_namelen = *len;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = oob.empty() ? nullptr : ctrl;
  m.msg_controllen = oob.size();
  res.err = retry(false, "sendmsg", [&] {
    const ssize_t n = ::sendmsg(fd_, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) return false;
    res.n = static_cast<size_t>(n);
    return true;
  });
  return res;
}

WriteResult UDPConn::WriteTo(std::span<const uint8_t> p, const utils::NetAddr& addr) {
  return WriteMsgUDP(p, {}, addr);
}

utils::Error UDPConn::setDeadline(std::atomic<int64_t>& slot, int wakeFd, std::chrono::system_clock::time_point t) {
  opScope op(*this);
  if (!op) return utils::ErrNetClosed();
  int64_t ns = 0;
  // Zero in the slot means no deadline, so a time that converts to zero or less is stored as 1,
  // which has long passed and still times out.
  if (t != std::chrono::system_clock::time_point{}) ns = std::max<int64_t>(monotime::FromTime(t).Nanos(), 1);
  slot.store(ns, std::memory_order_release);
  const uint64_t one = 1;
  // Written after the store, so that a waiter woken by it finds the new deadline.
  [[maybe_unused]] ssize_t w = ::write(wakeFd, &one, sizeof(one));
  return {};
}

utils::Error UDPConn::SetReadDeadline(std::chrono::system_clock::time_point t) {
  return setDeadline(readDeadline_, readWakeFd_, t);
}

utils::Error UDPConn::SetWriteDeadline(std::chrono::system_clock::time_point t) {
  return setDeadline(writeDeadline_, writeWakeFd_, t);
}

utils::Error UDPConn::SetDeadline(std::chrono::system_clock::time_point t) {
  if (utils::Error err = SetReadDeadline(t)) return err;
  return SetWriteDeadline(t);
}

// Linux may grant less than requested without an error, so success does not prove the size.
utils::Error UDPConn::SetReadBuffer(int bytes) {
  opScope op(*this);
  if (!op) return utils::ErrNetClosed();
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) != 0) {
    return NewSyscallError("setsockopt SO_RCVBUF", errno);
  }
  return {};
}

utils::Error UDPConn::SetWriteBuffer(int bytes) {
  opScope op(*this);
  if (!op) return utils::ErrNetClosed();
  if (::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes)) != 0) {
    return NewSyscallError("setsockopt SO_SNDBUF", errno);
  }
  return {};
}

// The descriptor is valid only while f runs, and f must not close it.
utils::Error UDPConn::Control(const std::function<void(int fd)>& f) {
  opScope op(*this);
  if (!op) return utils::ErrNetClosed();
  f(fd_);
  return {};
}

}  // namespace quic
