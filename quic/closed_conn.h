// The handlers that stay in the transport's table for a while after a
// connection has ended, so that the peer's late packets find an answer (or
// a deliberate silence) instead of a stateless reset.
//
// closedLocalConn answers for a connection that we closed: it repeats the
// connection's last CONNECTION_CLOSE datagram on the 1st, 2nd, 4th, 8th ...
// late packet (RFC 9000 section 10.2.1 asks for a limited rate).
// closedRemoteConn answers for a connection that the peer closed: it drops
// everything.
//
// Both are made by the transport and reached by its read thread; every
// received datagram's buffer is released here.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "quic/internal/utils/log.h"
#include "quic/internal/utils/net_addr.h"
#include "quic/packet_handler.h"

namespace quic {

class closedLocalConn final : public packetHandler {
 public:
  // sendPacket writes the stored CONNECTION_CLOSE datagram to the given
  // address from the given local side; it must not block.
  using sendPacketFunc = std::function<void(const utils::NetAddr&, const packetInfo&)>;

  closedLocalConn(sendPacketFunc sendPacket, std::shared_ptr<utils::Logger> logger)
      : logger_(std::move(logger)), sendPacket_(std::move(sendPacket)) {}

  void handlePacket(receivedPacket p) override;
  // Never called by the transport; does nothing.
  void closeWithTransportError(qerr::TransportErrorCode) override {}
  void destroy(const utils::Error&) override {}

 private:
  std::atomic<uint32_t> counter_{0};  // packets received since the close
  std::shared_ptr<utils::Logger> logger_;
  sendPacketFunc sendPacket_;
};

class closedRemoteConn final : public packetHandler {
 public:
  void handlePacket(receivedPacket p) override;
  void closeWithTransportError(qerr::TransportErrorCode) override {}
  void destroy(const utils::Error&) override {}
};

std::shared_ptr<closedLocalConn> newClosedLocalConn(closedLocalConn::sendPacketFunc sendPacket,
                                                    std::shared_ptr<utils::Logger> logger);
std::shared_ptr<closedRemoteConn> newClosedRemoteConn();

}  // namespace quic
