/*
 * Builds the protection objects of all levels in the constructor and hands them out through
 * getters that first consult states_. SetKeyState changes only that state, never the objects, so a
 * level installed again returns the same keys as before. The two ends match because each seals
 * with the secret of its own direction and opens with that of its peer. The getters return raw
 * pointers that this object owns, so callers must not outlive it.
 */
#include "testing/fixed_keys_crypto_setup.h"

#include <vector>

#include "quic/internal/handshake/header_protector.h"
#include "quic/internal/handshake/initial_aead.h"
#include "quic/internal/utils/check.h"
#include "quic/internal/utils/log.h"

namespace quic::testing {

namespace {

using protocol::EncryptionLevel;

// The traffic secret of a level and direction: a fixed byte pattern of the
// suite's hash length.
std::vector<uint8_t> secret(const handshake::cipherSuite& suite, EncryptionLevel level, bool client) {
  // Gives each level and direction its own byte: a level numbered 2 yields 0x21 for the client's
  // secret and 0x22 for the server's. Both ends must compute the same value, or packets fail to
  // open.
  const auto fill = static_cast<uint8_t>(static_cast<int>(level) * 0x10 + (client ? 1 : 2));
  return std::vector<uint8_t>(handshake::HashSize(suite.Hash), fill);
}

std::unique_ptr<handshake::LongHeaderSealer> sealer(const handshake::cipherSuite& suite,
                                                    const std::vector<uint8_t>& s, protocol::Version v) {
  return std::make_unique<handshake::longHeaderSealer>(handshake::createAEAD(suite, s, v),
                                                       handshake::newHeaderProtector(suite, s, true, v));
}

std::unique_ptr<handshake::LongHeaderOpener> opener(const handshake::cipherSuite& suite,
                                                    const std::vector<uint8_t>& s, protocol::Version v) {
  return std::make_unique<handshake::longHeaderOpener>(handshake::createAEAD(suite, s, v),
                                                       handshake::newHeaderProtector(suite, s, true, v));
}

}  // namespace

FixedKeysCryptoSetup::FixedKeysCryptoSetup(const protocol::ConnectionID& connID, protocol::Perspective pers,
                                           protocol::Version v, uint16_t suiteID)
    : pers_(pers), version_(v) {
  // A value-initialized KeyState is NotYetAvailable, so without this fill the getters would refuse
  // every level.
  states_.fill(KeyState::Installed);
  // Reads pers_ and version_, which the initializer list has already set.
  ChangeConnectionID(connID);
  const handshake::cipherSuite& suite = handshake::getCipherSuite(suiteID);
  const bool isClient = pers == protocol::PerspectiveClient;
  // The client seals with the client secret, and the server, where !isClient is true, opens with
  // that same one.
  handshakeSealer_ = sealer(suite, secret(suite, protocol::EncryptionHandshake, isClient), v);
  handshakeOpener_ = opener(suite, secret(suite, protocol::EncryptionHandshake, !isClient), v);
  // 0-RTT data flows only from client to server, so both ends use the client secret and each
  // builds just one direction.
  if (isClient) {
    zeroRTTSealer_ = sealer(suite, secret(suite, protocol::Encryption0RTT, true), v);
  } else {
    zeroRTTOpener_ = opener(suite, secret(suite, protocol::Encryption0RTT, true), v);
  }
  // rttStats_ is declared ahead of oneRTT_ in the class, so it is constructed earlier and
  // destroyed later.
  oneRTT_ = std::make_unique<handshake::updatableAEAD>(rttStats_, utils::NewLogger(utils::LogLevelNothing), v);
  oneRTT_->SetWriteKey(suite, secret(suite, protocol::Encryption1RTT, isClient));
  oneRTT_->SetReadKey(suite, secret(suite, protocol::Encryption1RTT, !isClient));
}

size_t FixedKeysCryptoSetup::index(EncryptionLevel level) {
  // Levels count from 1 and map to slots 0 to 3. A level of 0 wraps round to the largest size_t
  // and so fails the same check.
  const auto i = static_cast<size_t>(level) - 1;
  PLEXORA_CHECK(i < 4, "FixedKeysCryptoSetup: unknown encryption level");
  return i;
}

void FixedKeysCryptoSetup::SetKeyState(EncryptionLevel level, KeyState s) { states_[index(level)] = s; }

// An empty error means the keys may be used; the getters test the result as a boolean.
utils::Error FixedKeysCryptoSetup::keyError(EncryptionLevel level) const {
  switch (states_[index(level)]) {
    case KeyState::NotYetAvailable:
      return handshake::ErrKeysNotYetAvailable();
    case KeyState::Dropped:
      return handshake::ErrKeysDropped();
    case KeyState::Installed:
      break;
  }
  return {};
}

// Replaces both Initial objects, so pointers from earlier Initial getters become invalid and must
// be fetched again. The key state is left alone: Initial keys that were dropped stay dropped.
void FixedKeysCryptoSetup::ChangeConnectionID(const protocol::ConnectionID& connID) {
  handshake::InitialAEAD a = handshake::NewInitialAEAD(connID, pers_, version_);
  initialSealer_ = std::move(a.sealer);
  initialOpener_ = std::move(a.opener);
}

// QUIC discards Handshake keys once the handshake is confirmed, so both Handshake getters return
// ErrKeysDropped from here on.
void FixedKeysCryptoSetup::SetHandshakeConfirmed() {
  oneRTT_->SetHandshakeConfirmed();
  SetKeyState(protocol::EncryptionHandshake, KeyState::Dropped);
}

utils::Result<handshake::LongHeaderOpener*> FixedKeysCryptoSetup::Get0RTTOpener() {
  if (utils::Error err = keyError(protocol::Encryption0RTT)) return utils::Failure(err);
  // A client never builds an opener, so it gets this error even while the level counts as
  // installed.
  if (!zeroRTTOpener_) return utils::Failure(handshake::ErrKeysDropped());
  return zeroRTTOpener_.get();
}

utils::Result<handshake::LongHeaderSealer*> FixedKeysCryptoSetup::Get0RTTSealer() {
  if (utils::Error err = keyError(protocol::Encryption0RTT)) return utils::Failure(err);
  // Every level starts installed, so a client test that wants the 0-RTT sealer must first set the
  // 1-RTT level to another state.
  if (!zeroRTTSealer_ || states_[index(protocol::Encryption1RTT)] == KeyState::Installed) {
    return utils::Failure(handshake::ErrKeysDropped());
  }
  return zeroRTTSealer_.get();
}

utils::Result<handshake::ShortHeaderOpener*> FixedKeysCryptoSetup::Get1RTTOpener() {
  if (utils::Error err = keyError(protocol::Encryption1RTT)) return utils::Failure(err);
  // The opener and the sealer are one updatableAEAD, so both directions share its key update
  // state.
  return static_cast<handshake::ShortHeaderOpener*>(oneRTT_.get());
}

utils::Result<handshake::ShortHeaderSealer*> FixedKeysCryptoSetup::Get1RTTSealer() {
  if (utils::Error err = keyError(protocol::Encryption1RTT)) return utils::Failure(err);
  return static_cast<handshake::ShortHeaderSealer*>(oneRTT_.get());
}

utils::Result<handshake::LongHeaderOpener*> FixedKeysCryptoSetup::GetHandshakeOpener() {
  if (utils::Error err = keyError(protocol::EncryptionHandshake)) return utils::Failure(err);
  return handshakeOpener_.get();
}

utils::Result<handshake::LongHeaderSealer*> FixedKeysCryptoSetup::GetHandshakeSealer() {
  if (utils::Error err = keyError(protocol::EncryptionHandshake)) return utils::Failure(err);
  return handshakeSealer_.get();
}

utils::Result<handshake::LongHeaderOpener*> FixedKeysCryptoSetup::GetInitialOpener() {
  if (utils::Error err = keyError(protocol::EncryptionInitial)) return utils::Failure(err);
  return initialOpener_.get();
}

utils::Result<handshake::LongHeaderSealer*> FixedKeysCryptoSetup::GetInitialSealer() {
  if (utils::Error err = keyError(protocol::EncryptionInitial)) return utils::Failure(err);
  return initialSealer_.get();
}

}  // namespace quic::testing
