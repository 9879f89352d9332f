// The sealers and openers through which the packer and the unpacker protect
// packets, and the errors that the crypto set-up and the openers return.
//
// Seal writes src.size() + Overhead() bytes at dst.data() and returns them;
// dst.data() may equal src.data() (sealing in place) and ad must not overlap
// the bytes written. Open writes src.size() - Overhead() bytes at dst.data(),
// which may equal src.data(). A dst too small for the result is a broken
// invariant; received bytes never are: a too short src fails to open.
#pragma once

#include <cstdint>
#include <span>

#include "quic/internal/monotime/monotime.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/error.h"

namespace quic::handshake {

// "decryption failed": the packet did not authenticate.
const utils::Error& ErrDecryptionFailed();
// "CryptoSetup: keys at this encryption level not yet available".
const utils::Error& ErrKeysNotYetAvailable();
// "CryptoSetup: keys were already dropped".
const utils::Error& ErrKeysDropped();

// Protection of Initial, Handshake and 0-RTT packets.
class LongHeaderSealer {
 public:
  virtual ~LongHeaderSealer() = default;
  virtual void EncryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) = 0;
  virtual int Overhead() const = 0;
  virtual std::span<uint8_t> Seal(std::span<uint8_t> dst, std::span<const uint8_t> src, protocol::PacketNumber pn,
                                  std::span<const uint8_t> ad) = 0;
};

class LongHeaderOpener {
 public:
  virtual ~LongHeaderOpener() = default;
  // The full packet number of a truncated one, against the highest number
  // opened so far.
  virtual protocol::PacketNumber DecodePacketNumber(protocol::PacketNumber wirePN,
                                                    protocol::PacketNumberLen wirePNLen) const = 0;
  virtual void DecryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) = 0;
  // The plaintext, or ErrDecryptionFailed.
  [[nodiscard]] virtual utils::Result<std::span<uint8_t>> Open(std::span<uint8_t> dst, std::span<const uint8_t> src,
                                                               protocol::PacketNumber pn,
                                                               std::span<const uint8_t> ad) = 0;
};

// Protection of 1-RTT packets, with key updates.
class ShortHeaderSealer {
 public:
  virtual ~ShortHeaderSealer() = default;
  virtual void EncryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) = 0;
  // The key phase of the next packet; may start a key update.
  virtual protocol::KeyPhaseBit KeyPhase() = 0;
  virtual int Overhead() const = 0;
  virtual std::span<uint8_t> Seal(std::span<uint8_t> dst, std::span<const uint8_t> src, protocol::PacketNumber pn,
                                  std::span<const uint8_t> ad) = 0;
};

class ShortHeaderOpener {
 public:
  virtual ~ShortHeaderOpener() = default;
  virtual protocol::PacketNumber DecodePacketNumber(protocol::PacketNumber wirePN,
                                                    protocol::PacketNumberLen wirePNLen) const = 0;
  virtual void DecryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) = 0;
  // rcvTime is the instant the packet was received, kp the key-phase bit of
  // its header. Errors: ErrDecryptionFailed, ErrKeysDropped, or a transport
  // error (KEY_UPDATE_ERROR, AEAD_LIMIT_REACHED) that closes the connection.
  [[nodiscard]] virtual utils::Result<std::span<uint8_t>> Open(std::span<uint8_t> dst, std::span<const uint8_t> src,
                                                               monotime::Time rcvTime, protocol::PacketNumber pn,
                                                               protocol::KeyPhaseBit kp,
                                                               std::span<const uint8_t> ad) = 0;
};

}  // namespace quic::handshake
