/*
 * Gives stream errors their text and matching rules. A reset error compares by value, so two built
 * separately can match, while the deadline error is one shared object that leads on to the general
 * deadline error through Unwrap.
 */
#include "quic/stream_error.h"

#include "quic/internal/utils/context.h"
#include "quic/internal/utils/text.h"

namespace quic {

std::string StreamError::Text() const {
  return utils::Sprintf("stream %lld canceled by %s with error code %llu", static_cast<long long>(StreamID),
                        Remote ? "remote" : "local", static_cast<unsigned long long>(ErrorCode));
}

bool StreamError::Is(const utils::Error& target) const {
  // A null target, or one of another type, makes the cast yield null and so counts as no match.
  const auto* t = dynamic_cast<const StreamError*>(target.get());
  return t != nullptr && t->StreamID == StreamID && t->ErrorCode == ErrorCode && t->Remote == Remote;
}

utils::Error NewStreamError(protocol::StreamID id, StreamErrorCode code, bool remote) {
  return utils::MakeError<StreamError>(id, code, remote);
}

namespace {

class deadlineError final : public utils::ErrorBase {
 public:
  std::string Text() const override { return "deadline exceeded"; }
  std::vector<utils::Error> Unwrap() const override { return {utils::ErrDeadlineExceeded()}; }
  bool Timeout() const override { return true; }
  bool Temporary() const override { return true; }
};

}  // namespace

const utils::Error& errDeadline() {
  // Built on the first call; the language makes this initialisation thread-safe.
  static const utils::Error err = utils::MakeError<deadlineError>();
  return err;
}

}  // namespace quic
