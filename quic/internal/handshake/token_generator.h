// Address-validation tokens (RFC 9000 section 8.1): Retry tokens, echoed in
// the client's next Initial, and NEW_TOKEN tokens for later connections.
// A token is the ASN.1 DER encoding of a small record, sealed with the
// server's token key; it is opaque to clients. The rules on a token's age
// and address belong to the server's admission.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quic/internal/handshake/token_protector.h"
#include "quic/internal/monotime/monotime.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/utils/error.h"
#include "quic/internal/utils/net_addr.h"

namespace quic::handshake {

inline constexpr uint8_t tokenPrefixIP = 0x00;
inline constexpr uint8_t tokenPrefixString = 0x01;

// The client address as a token remembers it: for a UDP address 0x00 and
// its IP bytes as the socket layer reports them (4 bytes for IPv4, 16 for
// IPv6; the port does not count), for any other kind of address 0x01 and its
// text form.
std::vector<uint8_t> encodeRemoteAddr(const utils::NetAddr& addr);

// A decoded token.
struct Token {
  bool IsRetryToken = false;
  std::chrono::system_clock::time_point SentTime;
  std::vector<uint8_t> encodedRemoteAddr;
  // NEW_TOKEN tokens: the connection's RTT (whole microseconds).
  monotime::Duration RTT{0};
  // Retry tokens: the destination connection ID of the client's first
  // Initial, and the source connection ID of the Retry.
  protocol::ConnectionID OriginalDestConnectionID;
  protocol::ConnectionID RetrySrcConnectionID;

  // Whether addr encodes to the address the token was made for.
  bool ValidateRemoteAddr(const utils::NetAddr& addr) const { return encodeRemoteAddr(addr) == encodedRemoteAddr; }
};

// Makes and reads tokens under one key. Holds only the key: usable from any
// thread.
class TokenGenerator {
 public:
  explicit TokenGenerator(const TokenProtectorKey& key) : tokenProtector_(key) {}

  [[nodiscard]] utils::Result<std::vector<uint8_t>> NewRetryToken(const utils::NetAddr& remoteAddr,
                                                                  const protocol::ConnectionID& origDestConnID,
                                                                  const protocol::ConnectionID& retrySrcConnID) const;
  [[nodiscard]] utils::Result<std::vector<uint8_t>> NewToken(const utils::NetAddr& remoteAddr,
                                                             monotime::Duration rtt) const;
  // No token and no error for empty input. Errors: "token too short: %d", a
  // token that fails authentication, a record that does not decode, "rest
  // when unpacking token: %d".
  [[nodiscard]] utils::Result<std::optional<Token>> DecodeToken(std::span<const uint8_t> encrypted) const;

 private:
  tokenProtector tokenProtector_;
};

inline TokenGenerator NewTokenGenerator(const TokenProtectorKey& key) { return TokenGenerator(key); }

// The sealed record: a DER SEQUENCE of BOOLEAN, OCTET STRING, INTEGER,
// INTEGER, OCTET STRING, OCTET STRING.
struct token {
  bool IsRetryToken = false;
  std::vector<uint8_t> RemoteAddr;
  int64_t Timestamp = 0;  // Unix time in nanoseconds
  int64_t RTT = 0;        // microseconds
  std::vector<uint8_t> OriginalDestConnectionID;
  std::vector<uint8_t> RetrySrcConnectionID;

  friend bool operator==(const token&, const token&) = default;
};

std::vector<uint8_t> marshalToken(const token& t);
// Strict DER: every element in its one canonical encoding, nothing left over
// inside the SEQUENCE; bytes after it give "rest when unpacking token: %d".
[[nodiscard]] utils::Result<token> unmarshalToken(std::span<const uint8_t> der);

}  // namespace quic::handshake
