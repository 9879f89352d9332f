/*
 * Seals and opens long-header packets by turning the packet number into an 8-byte nonce and
 * handing it to the AEAD. The opener also keeps the highest packet number that authenticated,
 * which DecodePacketNumber uses to expand a truncated number, so a successful Open can shift later
 * decoding. The error functions return shared objects built on first use.
 */
#include "quic/internal/handshake/aead.h"

#include <algorithm>

#include "quic/internal/protocol/packet_number.h"

namespace quic::handshake {

const utils::Error& ErrDecryptionFailed() {
  static const utils::Error e = utils::NewError("decryption failed");
  return e;
}

const utils::Error& ErrKeysNotYetAvailable() {
  static const utils::Error e = utils::NewError("CryptoSetup: keys at this encryption level not yet available");
  return e;
}

const utils::Error& ErrKeysDropped() {
  static const utils::Error e = utils::NewError("CryptoSetup: keys were already dropped");
  return e;
}

std::span<uint8_t> longHeaderSealer::Seal(std::span<uint8_t> dst, std::span<const uint8_t> src,
                                          protocol::PacketNumber pn, std::span<const uint8_t> ad) {
  putPacketNumberNonce(nonceBuf_, pn);
  return aead_.Seal(dst, nonceBuf_, src, ad);
}

protocol::PacketNumber longHeaderOpener::DecodePacketNumber(protocol::PacketNumber wirePN,
                                                            protocol::PacketNumberLen wirePNLen) const {
  return protocol::DecodePacketNumber(wirePNLen, highestRcvdPN_, wirePN);
}

utils::Result<std::span<uint8_t>> longHeaderOpener::Open(std::span<uint8_t> dst, std::span<const uint8_t> src,
                                                         protocol::PacketNumber pn, std::span<const uint8_t> ad) {
  putPacketNumberNonce(nonceBuf_, pn);
  std::span<uint8_t> plaintext;
  if (!aead_.Open(dst, nonceBuf_, src, ad, plaintext)) return utils::Failure(ErrDecryptionFailed());
  // Raised only after authentication, so a corrupt packet cannot shift how later numbers decode;
  // max keeps it from falling when 7 opens after 9.
  highestRcvdPN_ = std::max(highestRcvdPN_, pn);
  return plaintext;
}

}  // namespace quic::handshake
