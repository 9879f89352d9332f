// A connection's view of its socket.
//
// The send connection (sconn) remembers the peer's address and the
// packet-info control message that pins the local address and interface of
// every datagram, and writes through the socket layer's rawConn. The peer
// address and its control message are replaced together (ChangeRemoteAddr on
// the event loop, on migration) while the send-queue thread writes: each
// write takes a copy of the pair under a short lock, so one datagram's
// address and control message always belong together. Neither allocates.
//
// Threads: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/error.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/utils/net_addr.h"
#include "quic/sys_conn.h"

namespace quic {

class sendConn {
 public:
  virtual ~sendConn() = default;

  // Later writes go to addr, from the local address and interface of info.
  virtual void ChangeRemoteAddr(const utils::NetAddr& addr, const packetInfo& info) = 0;
  virtual utils::Error Close() = 0;
  virtual utils::NetAddr LocalAddr() const = 0;
  virtual utils::NetAddr RemoteAddr() const = 0;
  // Writes to the current peer; gsoSize and ecn as for rawConn::WritePacket.
  [[nodiscard]] virtual utils::Error Write(std::span<const uint8_t> p, uint16_t gsoSize, protocol::ECN ecn) = 0;
  // Writes to addr without packet info, segmentation or ECN mark.
  [[nodiscard]] virtual utils::Error WriteTo(std::span<const uint8_t> p, const utils::NetAddr& addr) = 0;
  virtual connCapabilities capabilities() const = 0;
};

// Optional capability of a sendConn: writes to a given path.
class pathSender {
 public:
  virtual ~pathSender() = default;
  // addr unset: the current peer. info without address: the stored control
  // message.
  [[nodiscard]] virtual utils::Error WritePath(std::span<const uint8_t> p, uint16_t gsoSize, protocol::ECN ecn,
                                               const utils::NetAddr& addr, const packetInfo& info) = 0;
};

// Optional capability of a rawConn that builds packet-info control messages
// itself. No socket of the system offers it.
class packetInfoWriter {
 public:
  virtual ~packetInfoWriter() = default;
  virtual WriteResult WritePacketWithInfo(std::span<const uint8_t> p, const utils::NetAddr& addr,
                                          const packetInfo& info, uint16_t gsoSize, protocol::ECN ecn) = 0;
};

class sconn final : public sendConn, public pathSender {
 public:
  // Use newSendConn.
  sconn(std::shared_ptr<rawConn> c, const utils::NetAddr& remote, const packetInfo& info,
        std::shared_ptr<utils::Logger> logger);

  void ChangeRemoteAddr(const utils::NetAddr& addr, const packetInfo& info) override;
  utils::Error Close() override { return rawConn_->Close(); }
  // The socket's address, with the IP of the packet info given at
  // construction when there was one.
  utils::NetAddr LocalAddr() const override { return localAddr_; }
  utils::NetAddr RemoteAddr() const override;
  utils::Error Write(std::span<const uint8_t> p, uint16_t gsoSize, protocol::ECN ecn) override;
  utils::Error WriteTo(std::span<const uint8_t> p, const utils::NetAddr& addr) override;
  connCapabilities capabilities() const override { return rawConn_->capabilities(); }
  utils::Error WritePath(std::span<const uint8_t> p, uint16_t gsoSize, protocol::ECN ecn, const utils::NetAddr& addr,
                         const packetInfo& info) override;

  // The socket itself, for its optional capabilities.
  rawConn* RawConn() const { return rawConn_.get(); }
  // The socket's own operations, unchanged.
  readPacketResult ReadPacket() { return rawConn_->ReadPacket(); }
  utils::Error SetReadDeadline(std::chrono::system_clock::time_point t) { return rawConn_->SetReadDeadline(t); }
  WriteResult WritePacket(std::span<const uint8_t> b, const utils::NetAddr& addr,
                          std::span<const uint8_t> packetInfoOOB, uint16_t gsoSize, protocol::ECN ecn) {
    return rawConn_->WritePacket(b, addr, packetInfoOOB, gsoSize, ecn);
  }

 private:
  struct remoteAddrInfo {
    utils::NetAddr addr;
    controlMessages oob;
  };

  remoteAddrInfo load() const;

  const std::shared_ptr<rawConn> rawConn_;
  packetInfoWriter* const infoWriter_;  // rawConn_ itself, when it is one
  const utils::NetAddr localAddr_;
  mutable std::mutex mu_;
  remoteAddrInfo remoteAddrInfo_;  // guarded by mu_
  const std::shared_ptr<utils::Logger> logger_;
};

// A send connection over c towards remote; info (possibly without address)
// is the local side the peer used, which every datagram is sent from.
std::shared_ptr<sconn> newSendConn(std::shared_ptr<rawConn> c, const utils::NetAddr& remote, const packetInfo& info,
                                   std::shared_ptr<utils::Logger> logger);

}  // namespace quic
