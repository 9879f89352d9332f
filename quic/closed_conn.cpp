#include "quic/closed_conn.h"

#include <bit>

namespace quic {

void closedLocalConn::handlePacket(receivedPacket p) {
  const uint32_t n = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  const utils::NetAddr remote = p.remoteAddr;
  const packetInfo info = p.info;
  p.buffer.reset();
  // Exponential back-off: answer only the packets whose count is a power of
  // two, so that a peer that keeps sending is not answered packet for packet.
  if (!std::has_single_bit(n)) return;
  PLEXORA_DEBUGF(*logger_, "Received %u packets after sending CONNECTION_CLOSE. Retransmitting.", n);
  sendPacket_(remote, info);
}

void closedRemoteConn::handlePacket(receivedPacket p) { p.buffer.reset(); }

std::shared_ptr<closedLocalConn> newClosedLocalConn(closedLocalConn::sendPacketFunc sendPacket,
                                                    std::shared_ptr<utils::Logger> logger) {
  return std::make_shared<closedLocalConn>(std::move(sendPacket), std::move(logger));
}

std::shared_ptr<closedRemoteConn> newClosedRemoteConn() { return std::make_shared<closedRemoteConn>(); }

}  // namespace quic
