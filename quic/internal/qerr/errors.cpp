/*
 * Turns the errors that end a QUIC connection into text and defines how they match one another. A
 * numeric code becomes a name, and a TLS alert inside a crypto code gets its wording from GnuTLS.
 * The Text methods join these with the side, frame type and message or cause. Unwrap puts the
 * closed-connection error first, so a caller can test for a closed connection without knowing the
 * concrete type, while Is compares just the fields that identify an error.
 */
#include "quic/internal/qerr/errors.h"

#include <gnutls/gnutls.h>

#include "quic/internal/utils/text.h"

namespace quic::qerr {

std::string CodeString(TransportErrorCode code) {
  switch (code) {
    case NoError:
      return "NO_ERROR";
    case InternalError:
      return "INTERNAL_ERROR";
    case ConnectionRefused:
      return "CONNECTION_REFUSED";
    case FlowControlError:
      return "FLOW_CONTROL_ERROR";
    case StreamLimitError:
      return "STREAM_LIMIT_ERROR";
    case StreamStateError:
      return "STREAM_STATE_ERROR";
    case FinalSizeError:
      return "FINAL_SIZE_ERROR";
    case FrameEncodingError:
      return "FRAME_ENCODING_ERROR";
    case TransportParameterError:
      return "TRANSPORT_PARAMETER_ERROR";
    case ConnectionIDLimitError:
      return "CONNECTION_ID_LIMIT_ERROR";
    case ProtocolViolation:
      return "PROTOCOL_VIOLATION";
    case InvalidToken:
      return "INVALID_TOKEN";
    case ApplicationErrorErrorCode:
      return "APPLICATION_ERROR";
    case CryptoBufferExceeded:
      return "CRYPTO_BUFFER_EXCEEDED";
    case KeyUpdateError:
      return "KEY_UPDATE_ERROR";
    case AEADLimitReached:
      return "AEAD_LIMIT_REACHED";
    case NoViablePathError:
      return "NO_VIABLE_PATH";
  }
  // Reached when no named code matched. The range test sees the full 64-bit code and only the
  // printed value is cut to 16 bits, so 0x10128 is reported as unknown, though shown as 0x128.
  if (IsCryptoError(code)) return "CRYPTO_ERROR " + utils::Hex(static_cast<uint16_t>(code));
  return "unknown error code: " + utils::Hex(static_cast<uint16_t>(code));
}

std::string CodeMessage(TransportErrorCode code) {
  if (!IsCryptoError(code)) return {};
  // Crypto codes are 0x100 plus the alert, so 0x12a yields alert 42. GnuTLS returns null for an
  // alert it has no name for, and the number is printed instead.
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(code - 0x100));
  return name != nullptr ? std::string(name) : utils::Sprintf("tls: alert(%d)", static_cast<int>(code - 0x100));
}

std::string TransportError::Text() const {
  std::string s = CodeString(ErrorCode) + (Remote ? " (remote)" : " (local)");
  // Zero means no frame type was recorded, so frame type 0 itself never appears in the text.
  if (FrameType != 0) s += " (frame type: " + utils::Hex(FrameType) + ")";
  std::string msg = ErrorMessage;
  // The explicit message wins, then the cause's text, then the alert name. A code that is not a
  // crypto error can end up with none of them, and the colon is then left out.
  if (msg.empty() && Cause) msg = Cause.Text();
  if (msg.empty()) msg = CodeMessage(ErrorCode);
  if (!msg.empty()) s += ": " + msg;
  return s;
}

std::vector<utils::Error> TransportError::Unwrap() const {
  // Listing the cause as well lets a search through the wrapped errors find it.
  if (Cause) return {utils::ErrNetClosed(), Cause};
  return {utils::ErrNetClosed()};
}

bool TransportError::Is(const utils::Error& target) const {
  // The cast gives null for another error type, so an ApplicationError with the same number does
  // not match. The cause is not compared either.
  const auto* t = dynamic_cast<const TransportError*>(target.get());
  return t != nullptr && t->ErrorCode == ErrorCode && t->FrameType == FrameType && t->Remote == Remote;
}

utils::Error NewTransportError(TransportErrorCode code, std::string message, uint64_t frameType) {
  return utils::MakeError<TransportError>(false, frameType, code, std::move(message));
}

utils::Error NewLocalCryptoError(uint8_t alert, utils::Error cause) {
  // An 8-bit alert keeps the sum within 0x100 to 0x1ff, the range IsCryptoError accepts. The
  // message stays empty so that Text falls back to the cause.
  return utils::MakeError<TransportError>(false, 0, 0x100 + TransportErrorCode{alert}, std::string(),
                                          std::move(cause));
}

std::string ApplicationError::Text() const {
  std::string s = "Application error " + utils::Hex(ErrorCode) + (Remote ? " (remote)" : " (local)");
  if (!ErrorMessage.empty()) s += ": " + ErrorMessage;
  return s;
}

std::vector<utils::Error> ApplicationError::Unwrap() const { return {utils::ErrNetClosed()}; }

// Code and side must agree; the message is ignored, so errors that differ only in their reason
// text match.
bool ApplicationError::Is(const utils::Error& target) const {
  const auto* t = dynamic_cast<const ApplicationError*>(target.get());
  return t != nullptr && t->ErrorCode == ErrorCode && t->Remote == Remote;
}

std::vector<utils::Error> IdleTimeoutError::Unwrap() const { return {utils::ErrNetClosed()}; }
// There are no fields to compare, so two instances match by type alone.
bool IdleTimeoutError::Is(const utils::Error& target) const {
  return dynamic_cast<const IdleTimeoutError*>(target.get()) != nullptr;
}
std::vector<utils::Error> HandshakeTimeoutError::Unwrap() const { return {utils::ErrNetClosed()}; }
bool HandshakeTimeoutError::Is(const utils::Error& target) const {
  return dynamic_cast<const HandshakeTimeoutError*>(target.get()) != nullptr;
}
std::vector<utils::Error> StatelessResetError::Unwrap() const { return {utils::ErrNetClosed()}; }
bool StatelessResetError::Is(const utils::Error& target) const {
  return dynamic_cast<const StatelessResetError*>(target.get()) != nullptr;
}

std::string VersionNegotiationError::Text() const {
  // The vectors convert to spans, which selects the list form of ToString with its brackets.
  return "no compatible QUIC version found (we support " + protocol::ToString(Ours) + ", server offered " +
         protocol::ToString(Theirs) + ")";
}

std::vector<utils::Error> VersionNegotiationError::Unwrap() const { return {utils::ErrNetClosed()}; }

const utils::Error& ErrIdleTimeout() {
  // Built on the first call, which C++ makes thread-safe, and shared afterwards, so the returned
  // reference stays valid between calls.
  static const utils::Error e = utils::MakeError<IdleTimeoutError>();
  return e;
}

const utils::Error& ErrHandshakeTimeout() {
  static const utils::Error e = utils::MakeError<HandshakeTimeoutError>();
  return e;
}

}  // namespace quic::qerr
