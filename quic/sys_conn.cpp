/*
 * Prepares a packet socket for the stack and picks the connection type that will drive it. Buffer
 * sizing comes first and can only lead to a warning; setting the don't-fragment bit comes next,
 * and an error there ends the wrapping. Both reach the descriptor through the socket's Control
 * call, where it offers one. The control-message helpers build the ancillary data that selects the
 * source address and interface of an outgoing datagram.
 */
#include "quic/sys_conn.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>
#include <string>

#include "quic/internal/utils/check.h"
#include "quic/internal/utils/text.h"
#include "quic/sys_conn_oob.h"
#include "quic/udp_conn.h"

namespace quic {

namespace {

constexpr int kiB = 1024;

// Where the buffer warning sends its reader.
constexpr const char* bufferSizeDocs = "the section \"UDP buffer sizes\" of plexora's README.md";

// The receive and the send variant of buffer sizing differ only in these.
struct bufferKind {
  const char* name;  // "receive" or "send"
  int desired;
  int forceOption;
  utils::Result<int> (*inspect)(int fd);
  utils::Error (*set)(PacketConn& c, int bytes);  // null: the socket cannot
};

// Linux reports twice the size that was set, to cover its own bookkeeping, so this value can
// exceed the one asked for.
utils::Result<int> inspectBuffer(int fd, int option) {
  int v = 0;
  socklen_t len = sizeof(v);
  if (::getsockopt(fd, SOL_SOCKET, option, &v, &len) != 0) {
    return utils::Failure(NewSyscallError("getsockopt", errno));
  }
  return v;
}

utils::Error setBuffer(PacketConn& c, const bufferKind& k, const utils::Logger& logger) {
  if (k.set == nullptr) {
    return utils::Errorf("socket does not allow setting the %s buffer size: not a UDP socket", k.name);
  }
  auto* sc = dynamic_cast<syscallConn*>(&c);
  // Without access to the descriptor the size cannot be checked, so the setter's own result has to
  // do.
  if (sc == nullptr) return k.set(c, k.desired);
  auto failedToDetermine = [&](const utils::Error& cause) {
    return utils::Wrap(cause, utils::Sprintf("failed to determine %s buffer size: %s", k.name, cause.Text().c_str()));
  };
  // The callback returns nothing, so its outcome leaves through this variable, while ctlErr holds
  // only a failure of Control itself.
  utils::Error result;
  utils::Error ctlErr = sc->Control([&](int fd) {
    auto size = k.inspect(fd);
    if (!size) {
      result = failedToDetermine(size.error());
      return;
    }
    // A buffer that is already large enough stays as it is, so a size chosen by the user is never
    // reduced.
    if (*size >= k.desired) {
      PLEXORA_DEBUGF(logger, "Conn has %s buffer of %d kiB (wanted: at least %d kiB)", k.name, *size / kiB,
                     k.desired / kiB);
      return;
    }
    // The kernel caps the size at net.core.rmem_max (wmem_max); a privileged
    // process may go beyond that with the FORCE option.
    (void)k.set(c, k.desired);
    // The setter's error was dropped because the kernel may cap a size without reporting it; only
    // reading the size back tells what was granted.
    auto newSize = k.inspect(fd);
    if (newSize && *newSize < k.desired) {
      const int v = k.desired;
      (void)::setsockopt(fd, SOL_SOCKET, k.forceOption, &v, sizeof(v));
      // The forced attempt fails without privileges, which is no error in itself: the size is read
      // again and judged below.
      newSize = k.inspect(fd);
    }
    if (!newSize) {
      result = failedToDetermine(newSize.error());
      return;
    }
    // No growth at all gets its own message. If the size went from 212992 to 425984 bytes with 7
    // MiB wanted, the last message below would report 208, 7168 and 416 kiB.
    if (*newSize == *size) {
      result = utils::Errorf("failed to increase %s buffer size (wanted: %d kiB, got %d kiB)", k.name,
                             k.desired / kiB, *newSize / kiB);
      return;
    }
    if (*newSize >= k.desired) {
      PLEXORA_DEBUGF(logger, "Increased %s buffer size to %d kiB", k.name, *newSize / kiB);
      return;
    }
    result = utils::Errorf("failed to sufficiently increase %s buffer size (was: %d kiB, wanted: %d kiB, got: %d kiB)",
                           k.name, *size / kiB, k.desired / kiB, *newSize / kiB);
  });
  // Control did not succeed, so the size is set without checking it.
  if (ctlErr) return k.set(c, k.desired);
  return result;
}

// A cast to a reference throws on a mismatch, so this setter is installed only after the pointer
// cast in setReceiveBuffer has succeeded.
utils::Error setReadBufferOf(PacketConn& c, int bytes) {
  return dynamic_cast<readBufferSetter&>(c).SetReadBuffer(bytes);
}
utils::Error setWriteBufferOf(PacketConn& c, int bytes) {
  return dynamic_cast<writeBufferSetter&>(c).SetWriteBuffer(bytes);
}

// On failure errno is left for the caller, who must read it before any other call.
bool setIntOption(int fd, int level, int option, int value) {
  return ::setsockopt(fd, level, option, &value, sizeof(value)) == 0;
}

}  // namespace

void controlMessages::Append(int level, int type, std::span<const uint8_t> data) {
  // CMSG_SPACE counts the padding after the data, CMSG_LEN does not. With a 16-byte header the 12
  // bytes of an in_pktinfo give a length of 28 but take up 32.
  const size_t space = CMSG_SPACE(data.size());
  PLEXORA_CHECK(len_ + space <= capacity, "control messages beyond their buffer");
  cmsghdr h{};
  h.cmsg_len = CMSG_LEN(data.size());
  h.cmsg_level = level;
  h.cmsg_type = type;
  uint8_t* at = b_.data() + len_;
  // Clears the padding too, so that no stale bytes reach the kernel.
  std::memset(at, 0, space);
  std::memcpy(at, &h, sizeof(h));
  if (!data.empty()) std::memcpy(at + CMSG_LEN(0), data.data(), data.size());
  // Advancing by the padded size keeps the next header aligned.
  len_ += space;
}

// No padding is added, so the bytes must already end on an aligned boundary if another message is
// to follow.
void controlMessages::AppendRaw(std::span<const uint8_t> bytes) {
  PLEXORA_CHECK(len_ + bytes.size() <= capacity, "control messages beyond their buffer");
  if (!bytes.empty()) std::memcpy(b_.data() + len_, bytes.data(), bytes.size());
  len_ += bytes.size();
}

controlMessages packetInfo::OOB() const {
  controlMessages m;
  if (addr.Is4()) {
    // ipi_spec_dst is the source address; ipi_addr (the header's
    // destination) means nothing when sending.
    in_pktinfo pi{};
    // Index 0 leaves the choice of interface to the kernel.
    pi.ipi_ifindex = static_cast<int>(ifIndex);
    std::memcpy(&pi.ipi_spec_dst, addr.Bytes().data(), 4);
    m.Append(IPPROTO_IP, IP_PKTINFO, std::span(reinterpret_cast<const uint8_t*>(&pi), sizeof(pi)));
  } else if (addr.Is6()) {
    in6_pktinfo pi{};
    std::memcpy(&pi.ipi6_addr, addr.Bytes().data(), 16);
    pi.ipi6_ifindex = ifIndex;
    m.Append(IPPROTO_IPV6, IPV6_PKTINFO, std::span(reinterpret_cast<const uint8_t*>(&pi), sizeof(pi)));
  }
  return m;
}

utils::Result<int> inspectReadBuffer(int fd) { return inspectBuffer(fd, SO_RCVBUF); }
utils::Result<int> inspectWriteBuffer(int fd) { return inspectBuffer(fd, SO_SNDBUF); }

utils::Error setReceiveBuffer(PacketConn& c, const utils::Logger& logger) {
  // A socket without the setter interface gets a null entry, which setBuffer turns into an error.
  const bufferKind k{"receive", protocol::DesiredReceiveBufferSize, SO_RCVBUFFORCE, inspectReadBuffer,
                     dynamic_cast<readBufferSetter*>(&c) != nullptr ? setReadBufferOf : nullptr};
  return setBuffer(c, k, logger);
}

utils::Error setSendBuffer(PacketConn& c, const utils::Logger& logger) {
  const bufferKind k{"send", protocol::DesiredSendBufferSize, SO_SNDBUFFORCE, inspectWriteBuffer,
                     dynamic_cast<writeBufferSetter*>(&c) != nullptr ? setWriteBufferOf : nullptr};
  return setBuffer(c, k, logger);
}

utils::Result<bool> setDF(int fd) {
  // The options depend on the address family, which the socket's own address tells.
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return utils::Failure(NewSyscallError("getsockname", errno));
  }
  // PROBE sets DF but leaves the size to the caller: the stack runs its own
  // path MTU discovery (RFC 9000, Section 14.3) and is not limited by what
  // ICMP messages claim.
  switch (ss.ss_family) {
    case AF_INET:
      if (!setIntOption(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE)) {
        return utils::Failure(NewSyscallError("setsockopt IP_MTU_DISCOVER", errno));
      }
      return true;
    case AF_INET6: {
      if (!setIntOption(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_PROBE)) {
        return utils::Failure(NewSyscallError("setsockopt IPV6_MTU_DISCOVER", errno));
      }
      if (!setIntOption(fd, IPPROTO_IPV6, IPV6_DONTFRAG, 1)) {
        return utils::Failure(NewSyscallError("setsockopt IPV6_DONTFRAG", errno));
      }
      // Zero means a dual-stack socket. If its IPv4 setting then fails, the result is false and
      // not an error: the socket stays usable, but DF is not reported as a capability.
      int v6only = 0;
      socklen_t vlen = sizeof(v6only);
      if (::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &vlen) != 0) {
        utils::Error cause = NewSyscallError("getsockopt", errno);
        return utils::Failure(utils::Wrap(cause, "getting IPV6_V6ONLY: " + cause.Text()));
      }
      // IPv4 peers of a dual-stack socket are served by the IPv4 stack,
      // which has its own setting; without it DF holds only for IPv6.
      if (v6only == 0 && !setIntOption(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE)) return false;
      return true;
    }
    default:
      return utils::Failure(utils::Errorf("unknown address type: address family %d", int(ss.ss_family)));
  }
}

void warnBufferOnce(const utils::Error& err) {
  static std::once_flag setBufferWarningOnce;
  std::call_once(setBufferWarningOnce, [&] {
    // The switch is read inside the once block, so the first call settles the matter for the whole
    // process, even when it prints nothing.
    if (utils::EnvSwitch("PLEXORA_DISABLE_RECEIVE_BUFFER_WARNING")) return;
    utils::StdLog(utils::Sprintf("%s. See %s for details.", err.Text().c_str(), bufferSizeDocs));
  });
}

utils::Result<std::shared_ptr<rawConn>> wrapConn(std::shared_ptr<PacketConn> pc) {
  utils::Logger& logger = utils::DefaultLogger();
  auto warn = [](const utils::Error& err) {
    // A socket closed under us is the caller's business, not a sizing problem.
    if (err.Text().find("use of closed network connection") == std::string::npos) warnBufferOnce(err);
  };
  if (utils::Error err = setReceiveBuffer(*pc, logger)) warn(err);
  if (utils::Error err = setSendBuffer(*pc, logger)) warn(err);

  bool supportsDF = false;
  if (auto* sc = dynamic_cast<syscallConn*>(pc.get())) {
    const bool isUDP = pc->LocalAddr().IsUDP();
    // Stays false for a socket that is not UDP, since setDF is not run on it.
    utils::Result<bool> df = false;
    // Two failures are kept apart: err says that the descriptor could not be reached, df carries
    // what setDF found.
    if (utils::Error err = sc->Control([&](int fd) {
          if (isUDP) df = setDF(fd);
        })) {
      return utils::Failure(err);
    }
    if (!df) return utils::Failure(df.error());
    supportsDF = *df;
  }
  // Sockets with out-of-band support get the batched connection; the cast shares ownership, so pc
  // remains valid for the fallback below.
  if (auto oob = std::dynamic_pointer_cast<OOBCapablePacketConn>(pc)) {
    auto c = newConn(std::move(oob), supportsDF);
    if (!c) return utils::Failure(c.error());
    return std::shared_ptr<rawConn>(std::move(*c));
  }
  logger.Infof(
      "The packet socket is not a UDP socket: ECN, packet information and batched reads, the optimisations "
      "that UDP sockets allow, are disabled.");
  return std::shared_ptr<rawConn>(std::make_shared<basicConn>(std::move(pc), supportsDF));
}

readPacketResult basicConn::ReadPacket() {
  readPacketResult res;
  PacketBufferRef buf = PacketBufferRef::New();
  ReadFromResult r = pc_->ReadFrom(buf->Storage());
  if (r.err) {
    res.err = std::move(r.err);
    return res;  // buf goes back to the pool here
  }
  buf->SetLen(r.n);
  // The view has to be taken before buf is moved away on the next line. It stays valid for as long
  // as the packet keeps its buffer.
  res.packet.data = buf->Data();
  res.packet.buffer = std::move(buf);
  res.packet.remoteAddr = r.addr;
  res.packet.rcvTime = monotime::Now();
  return res;
}

WriteResult basicConn::WritePacket(std::span<const uint8_t> b, const utils::NetAddr& addr,
                                   std::span<const uint8_t> /*packetInfoOOB*/, uint16_t gsoSize, protocol::ECN ecn) {
  // capabilities() reports neither GSO nor ECN, so a caller that respects it never trips these
  // checks. The packet-info bytes are ignored without a check.
  PLEXORA_CHECK(gsoSize == 0, "cannot use GSO with a basicConn");
  PLEXORA_CHECK(ecn == protocol::ECNUnsupported, "cannot use ECN with a basicConn");
  return pc_->WriteTo(b, addr);
}

}  // namespace quic
