// The flow-control interfaces of a connection and of its streams
// (RFC 9000 section 4).
//
// Receive side: each controller checks the highest offset received against
// the limit it advertised, decides when a larger limit (MAX_DATA,
// MAX_STREAM_DATA) should go out, and grows its window when the application
// reads quickly relative to the RTT. Send side: it tracks the peer's limit
// and the bytes sent, and reports a blocked sender once per limit.
//
// Threads: the send side takes no lock; it is used on the connection's event
// loop (directly or under a sending stream's mutex). The receive side guards
// itself with one mutex per controller; application threads reach
// AddBytesRead and Abandon while the loop reaches the rest. Lock order: a
// stream half's mutex, then its stream controller, then the connection
// controller.
#pragma once

#include "quic/internal/monotime/monotime.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/error.h"

namespace quic::flowcontrol {

using protocol::ByteCount;
using protocol::StreamID;

// Whether a sender has newly used up the peer's limit, and that limit.
struct NewlyBlocked {
  bool Blocked = false;
  ByteCount Offset = 0;
};

// Which window updates became due after the application read data.
struct WindowUpdatesDue {
  bool Stream = false;
  bool Connection = false;
};

// The connection's controller, as the connection sees it.
class ConnectionFlowController {
 public:
  virtual ~ConnectionFlowController() = default;

  // Counts n bytes as consumed; true when a MAX_DATA update is due.
  virtual bool AddBytesRead(ByteCount n) = 0;
  virtual void AddBytesSent(ByteCount n) = 0;
  // The new limit to advertise, or 0 when no update is due.
  virtual ByteCount GetWindowUpdate(monotime::Time now) = 0;
  // True (with the limit) once per limit value that the sender has used up.
  virtual NewlyBlocked IsNewlyBlocked() = 0;
  // Back to a send window of 0, for a rejected 0-RTT attempt. Fails with
  // "flow controller reset after reading data" once data was received.
  [[nodiscard]] virtual utils::Error Reset() = 0;
  // Bytes that may still be sent.
  virtual ByteCount SendWindowSize() const = 0;
  // Raises the peer's limit; true when it grew.
  virtual bool UpdateSendWindow(ByteCount offset) = 0;
};

// The connection's controller, as its stream controllers see it.
class connectionFlowControllerI : public ConnectionFlowController {
 public:
  // Grows the window to at least inc (up to its maximum, if allowed), and
  // starts a new auto-tuning epoch.
  virtual void EnsureMinimumWindowSize(ByteCount inc, monotime::Time now) = 0;
  // Adds newly received bytes of some stream; FLOW_CONTROL_ERROR above the
  // advertised limit.
  [[nodiscard]] virtual utils::Error IncrementHighestReceived(ByteCount increment, monotime::Time now) = 0;
};

// One stream's controller. On a bidirectional stream both halves share it.
class StreamFlowController {
 public:
  virtual ~StreamFlowController() = default;

  // The stream was reset or will not be read: every byte received and not
  // read counts as read, for the connection too.
  virtual void Abandon() = 0;
  virtual WindowUpdatesDue AddBytesRead(ByteCount n) = 0;
  virtual void AddBytesSent(ByteCount n) = 0;
  // The new limit to advertise, or 0 (always 0 once the final size is known).
  virtual ByteCount GetWindowUpdate(monotime::Time now) = 0;
  virtual bool IsNewlyBlocked() = 0;
  // The smaller of the stream's and the connection's send windows.
  virtual ByteCount SendWindowSize() const = 0;
  // Takes the end offset of received data (final: the frame carries the
  // final size). Returns FINAL_SIZE_ERROR or FLOW_CONTROL_ERROR on a
  // violation by the peer.
  [[nodiscard]] virtual utils::Error UpdateHighestReceived(ByteCount offset, bool final, monotime::Time now) = 0;
  virtual bool UpdateSendWindow(ByteCount offset) = 0;
};

}  // namespace quic::flowcontrol
