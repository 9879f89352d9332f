// The rawConn of a UDP socket: batched reads with control messages (ECN
// mark, local address and interface of each datagram) and writes that carry
// packet-info, ECN and segmentation-offload control messages.
//
// Linux: reads use recvmmsg (batchSize datagrams per system call); ECN marks
// arrive as IP_TOS / IPV6_TCLASS, packet information as IP_PKTINFO /
// IPV6_PKTINFO; segmentation offload is UDP_SEGMENT, offered when the kernel
// knows the option.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/error.h"
#include "quic/packet_buffer.h"
#include "quic/packet_conn.h"
#include "quic/sys_conn.h"

namespace quic {

// Datagrams per batch read.
inline constexpr size_t batchSize = 8;
// Control-message bytes per datagram: room for the IP_TOS, IPV6_TCLASS,
// IP_PKTINFO and IPV6_PKTINFO messages that a dual-stack socket delivers
// for one IPv4 datagram.
inline constexpr size_t oobBufferSize = 128;
// The two ECN bits of the TOS / traffic-class byte.
inline constexpr uint8_t ecnMask = 3;

// Walks the control messages of one received datagram (cmsghdr layout)
// and takes its ECN mark and packet info from them; other messages are
// skipped, and ecn and info keep their values when no message sets them.
// Errors: a message header that does not fit ("invalid control message
// length"), an IP_TOS message whose data is not 1 byte ("invalid IPTOS
// size"), an IPV6_TCLASS message whose data is not 4 bytes ("invalid
// IPV6_TCLASS size"). A packet-info message of the wrong size leaves info
// unchanged and prints a warning (once per process for each IP version).
[[nodiscard]] utils::Error parseControlMessages(std::span<const uint8_t> oob, protocol::ECN& ecn, packetInfo& info);

// Appends the control message that sets a datagram's ECN mark: IP_TOS for
// an IPv4 destination, IPV6_TCLASS otherwise. ECNUnsupported (or any value
// that is no mark) is a broken invariant: "ECN unsupported".
void appendECNControlMessage(controlMessages& m, protocol::ECN ecn, bool ipv4);

class oobConn final : public rawConn, public PacketConn {
 public:
  // Use newConn.
  oobConn(std::shared_ptr<OOBCapablePacketConn> c, connCapabilities cap);
  oobConn(const oobConn&) = delete;
  oobConn& operator=(const oobConn&) = delete;

  utils::Error Close() override { return conn_->Close(); }
  utils::NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  // Reads a new batch when the current one is used up; the buffers of the
  // slots that were handed out are replaced by fresh ones first. Only one
  // thread may call it.
  readPacketResult ReadPacket() override;
  utils::Error SetReadDeadline(std::chrono::system_clock::time_point t) override { return conn_->SetReadDeadline(t); }
  // A segmented write that the kernel refuses with EIO (a device that cannot
  // offload the UDP checksum) is written again as single datagrams, and so
  // is every later segmented write.
  WriteResult WritePacket(std::span<const uint8_t> b, const utils::NetAddr& addr,
                          std::span<const uint8_t> packetInfoOOB, uint16_t gsoSize, protocol::ECN ecn) override;
  connCapabilities capabilities() const override { return cap_; }

  ReadFromResult ReadFrom(std::span<uint8_t> p) override { return conn_->ReadFrom(p); }
  WriteResult WriteTo(std::span<const uint8_t> p, const utils::NetAddr& addr) override {
    return conn_->WriteTo(p, addr);
  }
  utils::Error SetDeadline(std::chrono::system_clock::time_point t) override { return conn_->SetDeadline(t); }
  utils::Error SetWriteDeadline(std::chrono::system_clock::time_point t) override { return conn_->SetWriteDeadline(t); }

  // The wrapped socket (its SetReadBuffer, Control, WriteMsgUDP).
  OOBCapablePacketConn& Conn() const { return *conn_; }

 private:
  WriteResult writeSegments(std::span<const uint8_t> b, const utils::NetAddr& addr, const controlMessages& m,
                            uint16_t gsoSize);

  std::shared_ptr<OOBCapablePacketConn> conn_;
  std::unique_ptr<batchConn> singleReader_;  // for sockets without ReadBatch
  batchConn* batch_;
  // The current batch: messages_[readPos_, count_) are not handed out yet.
  size_t readPos_ = batchSize;
  size_t count_ = batchSize;
  std::array<batchMessage, batchSize> messages_;
  std::array<PacketBufferRef, batchSize> buffers_;  // slot i backs messages_[i]
  alignas(8) std::array<std::array<uint8_t, oobBufferSize>, batchSize> oob_{};
  const connCapabilities cap_;
  std::atomic<bool> gsoRefused_{false};
};

// Builds the oobConn of a UDP socket: turns on the reading of ECN marks and,
// for a socket bound to 0.0.0.0 or ::, of packet info. Fails when the
// descriptor is not accessible, or when an option is refused for both IPv4
// and IPv6 ("activating ECN failed for both IPv4 and IPv6", "activating
// packet info failed for both IPv4 and IPv6").
[[nodiscard]] utils::Result<std::shared_ptr<oobConn>> newConn(std::shared_ptr<OOBCapablePacketConn> c, bool supportsDF);

}  // namespace quic
