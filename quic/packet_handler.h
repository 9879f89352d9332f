// What the transport hands received datagrams to: a connection, the handle
// under which a connection was first registered, or the handler that answers
// for a closed connection.
//
// The transport's read thread calls handlePacket; any thread may call
// destroy and closeWithTransportError. For a connection, the two closing
// operations block until its event loop has ended, so they are never called
// from that loop, nor for a connection whose loop was never started.
#pragma once

#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/error.h"
#include "quic/sys_conn.h"

namespace quic {

class packetHandler {
 public:
  virtual ~packetHandler() = default;
  // Closes with a transport error without reason and waits for the end.
  virtual void closeWithTransportError(qerr::TransportErrorCode code) = 0;
  // Ends at once, sending nothing, and waits for the end.
  virtual void destroy(const utils::Error& err) = 0;
  // Takes the datagram over: queues it, or lets go of its buffer.
  virtual void handlePacket(receivedPacket p) = 0;
};

}  // namespace quic
