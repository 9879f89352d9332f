// The small interfaces between streams and the rest of the stack.
//
// streamSender is the connection side of a stream half. The halves call it
// only after releasing their own mutex (the bidirectional stream's
// completion report, made under its completion mutex, is the one
// exception); its operations never wait for the connection's event loop,
// and may be called from application threads and from the loop.
//
// The getters are polled by the framer on the connection's event loop; the
// frame handlers are called by the streams map on that loop.
#pragma once

#include <memory>

#include "quic/internal/ackhandler/frame.h"
#include "quic/internal/monotime/monotime.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/utils/error.h"
#include "quic/internal/wire/frames.h"

namespace quic {

using protocol::ByteCount;

class SendStream;

// A control frame with its acknowledgement handler (Ok false: none).
struct controlFrameResult {
  ackhandler::Frame Frame;
  bool Ok = false;
  bool HasMore = false;
};

class streamControlFrameGetter {
 public:
  virtual controlFrameResult getControlFrame(monotime::Time now) = 0;

 protected:
  ~streamControlFrameGetter() = default;
};

// A STREAM frame (WireFrame null: none) and, beside it, a
// STREAM_DATA_BLOCKED frame when the stream newly used up its send window.
struct streamFrameResult {
  ackhandler::StreamFrame Frame;
  std::shared_ptr<wire::StreamDataBlockedFrame> Blocked;
  bool HasMore = false;
};

class streamFrameGetter {
 public:
  // maxBytes: room for the frame in the packet.
  virtual streamFrameResult popStreamFrame(ByteCount maxBytes, protocol::Version v) = 0;

 protected:
  ~streamFrameGetter() = default;
};

class streamSender {
 public:
  // The connection's receive window may have an update (MAX_DATA).
  virtual void onHasConnectionData() = 0;
  // The getter has a control frame to send.
  virtual void onHasStreamControlFrame(protocol::StreamID id, std::shared_ptr<streamControlFrameGetter> getter) = 0;
  // The send half has data (or a FIN) to send.
  virtual void onHasStreamData(protocol::StreamID id, std::shared_ptr<SendStream> str) = 0;
  // The stream is finished and can be deleted.
  virtual void onStreamCompleted(protocol::StreamID id) = 0;

 protected:
  ~streamSender() = default;
};

// Frames for the receiving side of a stream. handleStreamFrame takes the
// frame over: it is released (PutBack) once its data is consumed, or at once
// when it is refused.
class receiveStreamFrameHandler {
 public:
  [[nodiscard]] virtual utils::Error handleResetStreamFrame(const wire::ResetStreamFrame& f, monotime::Time now) = 0;
  [[nodiscard]] virtual utils::Error handleStreamFrame(wire::StreamFrame* f, monotime::Time now) = 0;

 protected:
  ~receiveStreamFrameHandler() = default;
};

// Frames for the sending side of a stream.
class sendStreamFrameHandler {
 public:
  virtual void handleStopSendingFrame(const wire::StopSendingFrame& f) = 0;
  virtual void updateSendWindow(ByteCount limit) = 0;

 protected:
  ~sendStreamFrameHandler() = default;
};

// Result of Read and Write: the bytes moved, and an error that may come
// together with them.
struct IOResult {
  size_t N = 0;
  utils::Error Err;
};

}  // namespace quic
