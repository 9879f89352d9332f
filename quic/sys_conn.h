// The socket layer: what the stack reads from and writes to a socket.
//
// wrapConn turns the packet socket of a Transport into a rawConn. A UDP
// socket (an OOBCapablePacketConn) becomes an oobConn (sys_conn_oob.h): it
// reads datagrams in batches into pooled buffers, each with its receive
// time, its ECN mark and the local address and interface it arrived on, and
// writes with control messages that pick the source address and set the ECN
// mark. Any other packet socket becomes a basicConn, which does neither.
// While wrapping, the socket's receive and send buffers are enlarged to
// 7 MiB (at most one warning per process when that fails) and the
// don't-fragment bit is set.
//
// Linux specifics: the don't-fragment bit is IP_MTU_DISCOVER set to
// IP_PMTUDISC_PROBE (and IPV6_MTU_DISCOVER / IPV6_DONTFRAG on IPv6 sockets;
// a dual-stack socket gets the IPv4 setting as well), and buffers that the
// kernel's limits keep small are set again with SO_RCVBUFFORCE /
// SO_SNDBUFFORCE, which work for privileged processes.
//
// Environment: PLEXORA_DISABLE_ECN (no ECN marks are sent) and
// PLEXORA_DISABLE_RECEIVE_BUFFER_WARNING (the buffer warning is not
// printed).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "quic/internal/monotime/monotime.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/error.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/utils/net_addr.h"
#include "quic/packet_buffer.h"
#include "quic/packet_conn.h"

namespace quic {

// Control-message bytes (cmsghdr layout) held inline, so that building them
// for a datagram allocates nothing.
class controlMessages {
 public:
  static constexpr size_t capacity = 128;

  std::span<const uint8_t> Bytes() const { return {b_.data(), len_}; }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }

  // Appends one control message; more than `capacity` bytes in all is a
  // broken invariant.
  void Append(int level, int type, std::span<const uint8_t> data);
  // Appends messages already in cmsghdr layout; the same limit applies.
  void AppendRaw(std::span<const uint8_t> bytes);

 private:
  alignas(8) std::array<uint8_t, capacity> b_{};
  size_t len_ = 0;
};

// The local side of a datagram: on reception the address the peer sent it
// to and the interface it came in on; on sending the source address and the
// outgoing interface. An IPv4-mapped address is kept in its IPv4 form.
struct packetInfo {
  utils::IPAddr addr;  // unset: none
  uint32_t ifIndex = 0;

  // The packet-info control message for sending from addr over ifIndex
  // (IP_PKTINFO or IPV6_PKTINFO); empty when addr is unset.
  controlMessages OOB() const;

  friend bool operator==(const packetInfo&, const packetInfo&) = default;
};

// One received datagram. Whoever holds the record owns its buffer reference
// and either hands the record on (by moving it) or lets it go, which
// releases the buffer.
struct receivedPacket {
  PacketBufferRef buffer;
  utils::NetAddr remoteAddr;
  monotime::Time rcvTime;            // taken right after the read
  std::span<uint8_t> data;           // the datagram (or the part being handled), inside buffer
  protocol::ECN ecn = protocol::ECNUnsupported;  // ECNUnsupported: the socket delivered no mark
  packetInfo info;                   // unset: the socket delivered none

  size_t Size() const { return data.size(); }
};

// What a rawConn can do: the don't-fragment bit is set on the socket (DF),
// segmentation offload (GSO: one write of several equal-size datagrams) and
// sending ECN marks (ECN).
struct connCapabilities {
  bool DF = false;
  bool GSO = false;
  bool ECN = false;
};

// A datagram that the Transport sends for a closed connection.
struct closePacket {
  std::vector<uint8_t> payload;
  utils::NetAddr addr;
  packetInfo info;
};

struct readPacketResult {
  receivedPacket packet;  // empty (no buffer) when err is set or nothing was read
  utils::Error err;
};

// The socket as the Transport, the server and the send connections use it.
//
// ReadPacket is called from one thread only (the Transport's read loop);
// WritePacket, capabilities and LocalAddr from any number of threads at once.
class rawConn {
 public:
  virtual ~rawConn() = default;

  virtual utils::Error Close() = 0;
  virtual utils::NetAddr LocalAddr() const = 0;
  // The next datagram in a pooled 1452-byte buffer (longer datagrams are cut
  // to 1452 bytes). The socket's read error is returned unchanged.
  virtual readPacketResult ReadPacket() = 0;
  // A wall-clock instant; the epoch clears the deadline.
  virtual utils::Error SetReadDeadline(std::chrono::system_clock::time_point t) = 0;
  // Writes b to addr (a UDP address) with the packet-info control bytes
  // (packetInfo::OOB, possibly empty). gsoSize > 0 writes b as datagrams of
  // gsoSize bytes (the last one may be shorter) and requires
  // capabilities().GSO; an ecn other than ECNUnsupported requires
  // capabilities().ECN. Asking for either without the capability, or
  // writing to anything but a UDP address, is a broken invariant.
  virtual WriteResult WritePacket(std::span<const uint8_t> b, const utils::NetAddr& addr,
                                  std::span<const uint8_t> packetInfoOOB, uint16_t gsoSize,
                                  protocol::ECN ecn) = 0;
  virtual connCapabilities capabilities() const = 0;
};

// Wraps a packet socket (see the top of this file). A socket that already is
// a rawConn is the caller's to use unchanged. Errors: obtaining the
// descriptor, setting the don't-fragment bit, and activating ECN (or packet
// info) reading for neither IPv4 nor IPv6.
[[nodiscard]] utils::Result<std::shared_ptr<rawConn>> wrapConn(std::shared_ptr<PacketConn> pc);

// The rawConn of a packet socket that is not a UDP socket: one datagram per
// read, no control messages, no ECN, no segmentation.
class basicConn final : public rawConn, public PacketConn {
 public:
  basicConn(std::shared_ptr<PacketConn> pc, bool supportsDF) : pc_(std::move(pc)), supportsDF_(supportsDF) {}

  utils::Error Close() override { return pc_->Close(); }
  utils::NetAddr LocalAddr() const override { return pc_->LocalAddr(); }
  readPacketResult ReadPacket() override;
  utils::Error SetReadDeadline(std::chrono::system_clock::time_point t) override { return pc_->SetReadDeadline(t); }
  WriteResult WritePacket(std::span<const uint8_t> b, const utils::NetAddr& addr,
                          std::span<const uint8_t> packetInfoOOB, uint16_t gsoSize, protocol::ECN ecn) override;
  connCapabilities capabilities() const override { return {supportsDF_, false, false}; }

  ReadFromResult ReadFrom(std::span<uint8_t> p) override { return pc_->ReadFrom(p); }
  WriteResult WriteTo(std::span<const uint8_t> p, const utils::NetAddr& addr) override { return pc_->WriteTo(p, addr); }
  utils::Error SetDeadline(std::chrono::system_clock::time_point t) override { return pc_->SetDeadline(t); }
  utils::Error SetWriteDeadline(std::chrono::system_clock::time_point t) override { return pc_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<PacketConn> pc_;
  bool supportsDF_;
};

// The steps of wrapConn, for tests.

// Enlarges the receive (send) buffer to protocol::DesiredReceiveBufferSize
// (DesiredSendBufferSize); the error says why it could not.
[[nodiscard]] utils::Error setReceiveBuffer(PacketConn& c, const utils::Logger& logger);
[[nodiscard]] utils::Error setSendBuffer(PacketConn& c, const utils::Logger& logger);
// The buffer sizes the kernel reports (SO_RCVBUF, SO_SNDBUF).
[[nodiscard]] utils::Result<int> inspectReadBuffer(int fd);
[[nodiscard]] utils::Result<int> inspectWriteBuffer(int fd);
// Sets the don't-fragment bit on a bound UDP socket; whether it is set.
[[nodiscard]] utils::Result<bool> setDF(int fd);
// Prints the buffer warning for err, once per process (shared by both
// buffers); nothing when PLEXORA_DISABLE_RECEIVE_BUFFER_WARNING is set.
void warnBufferOnce(const utils::Error& err);

}  // namespace quic
