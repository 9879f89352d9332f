// A crypto set-up without TLS, for tests, fuzz targets and benchmarks that
// need real packet protection: the Initial keys come from the connection ID
// (as on the wire), the Handshake, 0-RTT and 1-RTT keys from fixed secrets.
// A client and a server built for the same connection ID, version and suite
// therefore protect packets for each other at every level.
//
// Each level's keys can be withheld or dropped, so that the key errors of
// the getters (ErrKeysNotYetAvailable, ErrKeysDropped) can be provoked.
// 0-RTT keys exist only in the client's sealing and the server's opening
// direction, and the client's 0-RTT sealer is gone while 1-RTT keys are
// installed, as in a real handshake.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "quic/internal/handshake/aead.h"
#include "quic/internal/handshake/crypto_setup.h"
#include "quic/internal/handshake/updatable_aead.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/utils/rtt_stats.h"

namespace quic::testing {

enum class KeyState : uint8_t { NotYetAvailable, Installed, Dropped };

class FixedKeysCryptoSetup final : public handshake::CryptoSetup {
 public:
  // connID: the client's first destination connection ID. suite: the suite
  // of the Handshake, 0-RTT and 1-RTT keys (Initial keys always use
  // TLS_AES_128_GCM_SHA256). Every level starts installed.
  FixedKeysCryptoSetup(const protocol::ConnectionID& connID, protocol::Perspective pers, protocol::Version v,
                       uint16_t suite = handshake::TLS_AES_128_GCM_SHA256);

  // Withholds, installs (again) or drops the keys of a level.
  void SetKeyState(protocol::EncryptionLevel level, KeyState s);
  // The 1-RTT protection, for tests that inspect or steer key updates.
  handshake::updatableAEAD& OneRTT() { return *oneRTT_; }

  void ChangeConnectionID(const protocol::ConnectionID& connID) override;
  utils::Error Close() override { return {}; }
  handshake::ConnectionState ConnectionState() const override { return {}; }
  void DiscardInitialKeys() override { SetKeyState(protocol::EncryptionInitial, KeyState::Dropped); }
  utils::Result<handshake::LongHeaderOpener*> Get0RTTOpener() override;
  utils::Result<handshake::LongHeaderSealer*> Get0RTTSealer() override;
  utils::Result<handshake::ShortHeaderOpener*> Get1RTTOpener() override;
  utils::Result<handshake::ShortHeaderSealer*> Get1RTTSealer() override;
  utils::Result<handshake::LongHeaderOpener*> GetHandshakeOpener() override;
  utils::Result<handshake::LongHeaderSealer*> GetHandshakeSealer() override;
  utils::Result<handshake::LongHeaderOpener*> GetInitialOpener() override;
  utils::Result<handshake::LongHeaderSealer*> GetInitialSealer() override;
  utils::Result<std::vector<uint8_t>> GetSessionTicket() override { return std::vector<uint8_t>{}; }
  utils::Error HandleMessage(std::span<const uint8_t>, protocol::EncryptionLevel) override { return {}; }
  handshake::Event NextEvent() override { return {}; }
  void SetHandshakeConfirmed() override;
  utils::Error SetLargest1RTTAcked(protocol::PacketNumber pn) override { return oneRTT_->SetLargestAcked(pn); }
  utils::Error StartHandshake(const utils::Context&) override { return {}; }

 private:
  static size_t index(protocol::EncryptionLevel level);
  utils::Error keyError(protocol::EncryptionLevel level) const;

  protocol::Perspective pers_;
  protocol::Version version_;
  std::array<KeyState, 4> states_{};
  std::unique_ptr<handshake::LongHeaderSealer> initialSealer_;
  std::unique_ptr<handshake::LongHeaderOpener> initialOpener_;
  std::unique_ptr<handshake::LongHeaderSealer> handshakeSealer_;
  std::unique_ptr<handshake::LongHeaderOpener> handshakeOpener_;
  std::unique_ptr<handshake::LongHeaderSealer> zeroRTTSealer_;  // client
  std::unique_ptr<handshake::LongHeaderOpener> zeroRTTOpener_;  // server
  utils::RTTStats rttStats_;
  std::unique_ptr<handshake::updatableAEAD> oneRTT_;
};

}  // namespace quic::testing
