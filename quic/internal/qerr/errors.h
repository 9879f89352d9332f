// QUIC error codes and the errors with which a connection ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quic/internal/protocol/version.h"
#include "quic/internal/utils/error.h"

namespace quic::qerr {

using TransportErrorCode = uint64_t;
using ApplicationErrorCode = uint64_t;
using StreamErrorCode = uint64_t;

inline constexpr TransportErrorCode NoError = 0x0;
inline constexpr TransportErrorCode InternalError = 0x1;
inline constexpr TransportErrorCode ConnectionRefused = 0x2;
inline constexpr TransportErrorCode FlowControlError = 0x3;
inline constexpr TransportErrorCode StreamLimitError = 0x4;
inline constexpr TransportErrorCode StreamStateError = 0x5;
inline constexpr TransportErrorCode FinalSizeError = 0x6;
inline constexpr TransportErrorCode FrameEncodingError = 0x7;
inline constexpr TransportErrorCode TransportParameterError = 0x8;
inline constexpr TransportErrorCode ConnectionIDLimitError = 0x9;
inline constexpr TransportErrorCode ProtocolViolation = 0xa;
inline constexpr TransportErrorCode InvalidToken = 0xb;
inline constexpr TransportErrorCode ApplicationErrorErrorCode = 0xc;
inline constexpr TransportErrorCode CryptoBufferExceeded = 0xd;
inline constexpr TransportErrorCode KeyUpdateError = 0xe;
inline constexpr TransportErrorCode AEADLimitReached = 0xf;
inline constexpr TransportErrorCode NoViablePathError = 0x10;

// The code's name: "PROTOCOL_VIOLATION", "CRYPTO_ERROR 0x128",
// "unknown error code: 0x11" (the formatted names show the low 16 bits).
std::string CodeString(TransportErrorCode code);
inline bool IsCryptoError(TransportErrorCode code) { return code >= 0x100 && code < 0x200; }
// For a crypto error, the TLS engine's text for its alert; otherwise empty.
std::string CodeMessage(TransportErrorCode code);

class TransportError final : public utils::ErrorBase {
 public:
  TransportError() = default;
  TransportError(bool remote, uint64_t frameType, TransportErrorCode code, std::string message,
                 utils::Error cause = {})
      : Remote(remote), FrameType(frameType), ErrorCode(code), ErrorMessage(std::move(message)),
        Cause(std::move(cause)) {}

  // "CODE (local|remote)[ (frame type: 0x..)][: message]".
  std::string Text() const override;
  // The closed-connection error, then the wrapped cause.
  std::vector<utils::Error> Unwrap() const override;
  // Same code, frame type and side; the message is not compared.
  bool Is(const utils::Error& target) const override;

  bool Remote = false;
  uint64_t FrameType = 0;
  TransportErrorCode ErrorCode = NoError;
  std::string ErrorMessage;
  utils::Error Cause;
};

// A local transport error.
utils::Error NewTransportError(TransportErrorCode code, std::string message, uint64_t frameType = 0);
// A local crypto error (0x100 + alert) wrapping `cause`, with no message.
utils::Error NewLocalCryptoError(uint8_t alert, utils::Error cause);

class ApplicationError final : public utils::ErrorBase {
 public:
  ApplicationError() = default;
  ApplicationError(bool remote, ApplicationErrorCode code, std::string message)
      : Remote(remote), ErrorCode(code), ErrorMessage(std::move(message)) {}

  std::string Text() const override;
  std::vector<utils::Error> Unwrap() const override;
  bool Is(const utils::Error& target) const override;

  bool Remote = false;
  ApplicationErrorCode ErrorCode = 0;
  std::string ErrorMessage;
};

class IdleTimeoutError final : public utils::ErrorBase {
 public:
  std::string Text() const override { return "timeout: no recent network activity"; }
  std::vector<utils::Error> Unwrap() const override;
  bool Is(const utils::Error& target) const override;
  bool Timeout() const override { return true; }
};

class HandshakeTimeoutError final : public utils::ErrorBase {
 public:
  std::string Text() const override { return "timeout: handshake did not complete in time"; }
  std::vector<utils::Error> Unwrap() const override;
  bool Is(const utils::Error& target) const override;
  bool Timeout() const override { return true; }
};

class StatelessResetError final : public utils::ErrorBase {
 public:
  std::string Text() const override { return "received a stateless reset"; }
  std::vector<utils::Error> Unwrap() const override;
  bool Is(const utils::Error& target) const override;
  bool Temporary() const override { return true; }
};

class VersionNegotiationError final : public utils::ErrorBase {
 public:
  VersionNegotiationError(std::vector<protocol::Version> ours, std::vector<protocol::Version> theirs)
      : Ours(std::move(ours)), Theirs(std::move(theirs)) {}
  std::string Text() const override;
  std::vector<utils::Error> Unwrap() const override;

  std::vector<protocol::Version> Ours;
  std::vector<protocol::Version> Theirs;
};

// The shared instances the connection ends with.
const utils::Error& ErrIdleTimeout();
const utils::Error& ErrHandshakeTimeout();

}  // namespace quic::qerr
