/*
 * Derives the reset token of a connection ID from a keyed HMAC, answers datagrams with resets, and
 * recognises resets that arrive. To answer, the ID is parsed from the datagram, its token derived,
 * and a reset of random bytes ending in that token written back to the sender. To recognise, the
 * last bytes of a datagram are looked up in a table of registered tokens, and a match starts the
 * destruction of the connection. The HMAC state is shared by concurrent callers, so a mutex covers
 * each use of it.
 */
#include "quic/stateless_resetter.h"

#include <gnutls/gnutls.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>

#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/check.h"
#include "quic/internal/utils/rand.h"
#include "quic/internal/utils/text.h"
#include "quic/internal/wire/header.h"

namespace quic {

statelessResetter::statelessResetter(const std::optional<StatelessResetKey>& key) {
  StatelessResetKey k{};
  if (key) {
    k = *key;
  } else {
    PLEXORA_CHECK(!utils::SecureRandom(k), "failed to draw a stateless reset key");
  }
  // The result is kept in rc and checked only after the wipe, so a failed set-up cannot end the
  // constructor with the key still in k.
  const int rc = gnutls_hmac_init(&h_, GNUTLS_MAC_SHA256, k.data(), k.size());
  // The HMAC state keeps the derived pads; no copy of the key outlives this.
  gnutls_memset(k.data(), 0, k.size());
  PLEXORA_CHECK(rc == 0, "failed to set up the stateless reset HMAC");
}

statelessResetter::~statelessResetter() { gnutls_hmac_deinit(h_, nullptr); }

protocol::StatelessResetToken statelessResetter::GetStatelessResetToken(const protocol::ConnectionID& connID) {
  std::array<uint8_t, 32> digest{};
  {
    // The lock spans both the update and the output. If it were released between them, another
    // caller's ID would be hashed into the same message and both tokens would be wrong.
    std::lock_guard<std::mutex> l(mx_);
    const auto b = connID.Bytes();
    PLEXORA_CHECK(gnutls_hmac(h_, b.data(), b.size()) == 0, "stateless reset HMAC failed");
    // Outputs and resets the state for the next ID.
    gnutls_hmac_output(h_, digest.data());
  }
  protocol::StatelessResetToken token;
  std::copy_n(digest.begin(), token.size(), token.begin());
  return token;
}

statelessResetSender::statelessResetSender(std::shared_ptr<statelessResetter> resetter, size_t connIDLen, rawConn& conn,
                                           std::shared_ptr<utils::Logger> logger)
    : resetter_(std::move(resetter)), connIDLen_(connIDLen), conn_(conn), logger_(std::move(logger)) {}

void statelessResetSender::sendStatelessReset(receivedPacket p) {
  // p's buffer goes back to its pool when p goes out of scope, on every path.
  auto connID = wire::ParseConnectionID(p.data, connIDLen_);
  if (!connID) {
    logger_->Errorf("error parsing connection ID on packet from %s: %s", p.remoteAddr.String().c_str(),
                    connID.error().Text().c_str());
    return;
  }
  const protocol::StatelessResetToken token = resetter_->GetStatelessResetToken(*connID);
  PLEXORA_DEBUGF(*logger_, "Sending stateless reset to %s (connection ID: %s). Token: %s",
                 p.remoteAddr.String().c_str(), connID->String().c_str(), utils::SecretFingerprint(token).c_str());
  std::array<uint8_t, protocol::MinStatelessResetSize> reset{};
  buildStatelessReset(token, reset);
  const controlMessages oob = p.info.OOB();
  const WriteResult w = conn_.WritePacket(reset, p.remoteAddr, oob.Bytes(), 0, protocol::ECNUnsupported);
  if (w.err) {
    PLEXORA_DEBUGF(*logger_, "Error sending Stateless Reset to %s: %s", p.remoteAddr.String().c_str(),
                   w.err.Text().c_str());
  }
}

void buildStatelessReset(const protocol::StatelessResetToken& token,
                         std::span<uint8_t, protocol::MinStatelessResetSize> out) {
  const size_t randomLen = out.size() - token.size();
  // The random fill has to come before the first byte is masked, since it overwrites that byte.
  // With 42 bytes out and a 16-byte token it covers 26; a drawn 0xff then becomes 0x7f, and 0x80
  // becomes 0x40.
  PLEXORA_CHECK(!utils::SecureRandom(out.first(randomLen)), "failed to draw random bytes for a stateless reset");
  // To anyone but the peer the reset looks like a short-header packet.
  out[0] = static_cast<uint8_t>((out[0] & 0x7f) | 0x40);
  std::copy(token.begin(), token.end(), out.begin() + static_cast<std::ptrdiff_t>(randomLen));
}

std::optional<protocol::StatelessResetToken> statelessResetCandidate(std::span<const uint8_t> data) {
  // The size test comes first so that an empty datagram never reaches data[0].
  if (data.size() < minStatelessResetCandidateSize || wire::IsLongHeaderPacket(data[0])) return std::nullopt;
  protocol::StatelessResetToken token;
  const auto tail = data.last(token.size());
  std::copy(tail.begin(), tail.end(), token.begin());
  return token;
}

bool maybeHandleStatelessReset(std::span<const uint8_t> data, resetTokenTable& table, const utils::Logger& logger) {
  const auto token = statelessResetCandidate(data);
  if (!token) return false;
  std::function<void(utils::Error)> destroy = table.resetTokenDestroyer(*token);
  if (!destroy) return false;
  PLEXORA_DEBUGF(logger, "Received a stateless reset with token %s. Closing connection.",
                 utils::SecretFingerprint(*token).c_str());
  // The callback is moved into the thread because this frame, and the local destroy with it, may
  // be gone before it runs. Nothing joins the thread, so a true result means that destruction was
  // started, not that it has finished.
  std::thread([destroy = std::move(destroy)] { destroy(utils::MakeError<qerr::StatelessResetError>()); }).detach();
  return true;
}

}  // namespace quic
