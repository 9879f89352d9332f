// Stateless resets (RFC 9000 section 10.3): the token of each of our
// connection IDs, the reset sent for a datagram whose connection ID the
// transport does not know, and the recognition of a reset from the peer.
//
// One statelessResetter per transport, shared by it and every connection it
// serves. Sending runs on the transport's send thread, recognition on its
// read thread. Tokens are secrets: log lines show only a fingerprint.
#pragma once

#include <gnutls/crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/error.h"
#include "quic/internal/utils/log.h"
#include "quic/sys_conn.h"

namespace quic {

// The key of the stateless reset tokens.
using StatelessResetKey = std::array<uint8_t, 32>;

// The shortest datagram that recognition looks at: a short-header first
// byte and the 16-byte token.
inline constexpr size_t minStatelessResetCandidateSize = 17;

// Makes the stateless reset token of a connection ID: the first 16 bytes of
// HMAC-SHA256(key, the ID's bytes). Safe for concurrent use; one keyed HMAC
// state serves every call.
class statelessResetter {
 public:
  // Without a key, 32 bytes from the secure random source: the tokens are
  // then this resetter's alone, and its transport sends no resets. A failing
  // random source or HMAC set-up is a broken invariant.
  explicit statelessResetter(const std::optional<StatelessResetKey>& key);
  ~statelessResetter();
  statelessResetter(const statelessResetter&) = delete;
  statelessResetter& operator=(const statelessResetter&) = delete;

  protocol::StatelessResetToken GetStatelessResetToken(const protocol::ConnectionID& connID);

 private:
  std::mutex mx_;
  gnutls_hmac_hd_t h_ = nullptr;  // guarded by mx_
};

// Answers datagrams of unknown short-header connection IDs with resets.
// Whether a datagram deserves one (a configured key, a size above
// protocol::MinStatelessResetSize, room in the queue) is the transport's
// decision; this only builds and writes the reset. Runs on the transport's
// send thread.
class statelessResetSender {
 public:
  // connIDLen: the length of our short-header connection IDs. conn: the
  // transport's socket.
  statelessResetSender(std::shared_ptr<statelessResetter> resetter, size_t connIDLen, rawConn& conn,
                       std::shared_ptr<utils::Logger> logger);

  // Sends a reset of protocol::MinStatelessResetSize bytes to the sender of
  // p, from the local address p arrived on, without segmentation and ECN
  // mark. p's buffer is released on every exit. A datagram whose connection
  // ID cannot be read gets no reset and an error-level log line; a write
  // error is logged at debug level.
  void sendStatelessReset(receivedPacket p);

 private:
  std::shared_ptr<statelessResetter> resetter_;
  size_t connIDLen_;
  rawConn& conn_;
  std::shared_ptr<utils::Logger> logger_;
};

// Writes a stateless reset carrying token into out: a first byte of the
// short-header form (0b01xxxxxx), 25 more random bytes and the token. A
// failing random source is a broken invariant.
void buildStatelessReset(const protocol::StatelessResetToken& token,
                         std::span<uint8_t, protocol::MinStatelessResetSize> out);

// The token that data would carry if it were a stateless reset: its last 16
// bytes; none for a long-header datagram or one shorter than
// minStatelessResetCandidateSize.
std::optional<protocol::StatelessResetToken> statelessResetCandidate(std::span<const uint8_t> data);

// The transport's table of the peer's reset tokens, as recognition sees it.
class resetTokenTable {
 public:
  // Under the table's lock: for a registered token, a function that
  // destroys its handler with the given error (waiting for it to end; it
  // keeps the handler alive); for any other token an empty function.
  virtual std::function<void(utils::Error)> resetTokenDestroyer(const protocol::StatelessResetToken& token) = 0;

 protected:
  ~resetTokenTable() = default;
};

// Whether data is a stateless reset for a token registered in table. If so,
// the token's handler is destroyed with a qerr::StatelessResetError from a
// thread of its own, since destroying waits for the connection's event loop
// and the caller (the read thread) must not. The token stays registered: its
// connection removes it when it closes.
bool maybeHandleStatelessReset(std::span<const uint8_t> data, resetTokenTable& table, const utils::Logger& logger);

}  // namespace quic
