// Errors returned by the public stream operations.
#pragma once

#include <string>

#include "quic/internal/protocol/protocol.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/error.h"

namespace quic {

using qerr::StreamErrorCode;

// A stream half was reset: by the peer (RESET_STREAM, STOP_SENDING) when
// Remote is set, else locally.
class StreamError final : public utils::ErrorBase {
 public:
  StreamError(protocol::StreamID id, StreamErrorCode code, bool remote)
      : StreamID(id), ErrorCode(code), Remote(remote) {}

  // "stream 4 canceled by remote with error code 7".
  std::string Text() const override;
  // Same stream, code and side.
  bool Is(const utils::Error& target) const override;

  protocol::StreamID StreamID;
  StreamErrorCode ErrorCode;
  bool Remote;
};

utils::Error NewStreamError(protocol::StreamID id, StreamErrorCode code, bool remote);

// The one error that Read and Write return once their deadline has passed:
// "deadline exceeded", a time-out (and temporary). It wraps
// utils::ErrDeadlineExceeded(), so tests for that error match it too.
const utils::Error& errDeadline();

}  // namespace quic
