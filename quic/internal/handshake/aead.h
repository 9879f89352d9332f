// Sealers and openers of long-header packets (Initial, Handshake, 0-RTT).
#pragma once

#include <array>
#include <memory>

#include "quic/internal/handshake/cipher_suite.h"
#include "quic/internal/handshake/header_protector.h"
#include "quic/internal/handshake/interface.h"

namespace quic::handshake {

// Protects outgoing packets in two steps: Seal encrypts the payload first, then EncryptHeader
// masks the header, because the sample comes from the ciphertext that Seal produced. Seal rewrites
// nonceBuf_, so calls on one sealer must not overlap.
class longHeaderSealer final : public LongHeaderSealer {
 public:
  longHeaderSealer(xorNonceAEAD aead, std::unique_ptr<headerProtector> hp)
      : aead_(std::move(aead)), headerProtector_(std::move(hp)) {}

  void EncryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) override {
    headerProtector_->EncryptHeader(sample, firstByte, pnBytes);
  }
  int Overhead() const override { return static_cast<int>(aead_.Overhead()); }
  std::span<uint8_t> Seal(std::span<uint8_t> dst, std::span<const uint8_t> src, protocol::PacketNumber pn,
                          std::span<const uint8_t> ad) override;

 private:
  xorNonceAEAD aead_;
  std::unique_ptr<headerProtector> headerProtector_;
  std::array<uint8_t, 8> nonceBuf_{};
};

// Runs the sealer's steps backwards: DecryptHeader uncovers the packet number bytes,
// DecodePacketNumber expands them, and Open needs the full number for its nonce.
class longHeaderOpener final : public LongHeaderOpener {
 public:
  longHeaderOpener(xorNonceAEAD aead, std::unique_ptr<headerProtector> hp)
      : aead_(std::move(aead)), headerProtector_(std::move(hp)) {}

  protocol::PacketNumber DecodePacketNumber(protocol::PacketNumber wirePN,
                                            protocol::PacketNumberLen wirePNLen) const override;
  void DecryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) override {
    headerProtector_->DecryptHeader(sample, firstByte, pnBytes);
  }
  utils::Result<std::span<uint8_t>> Open(std::span<uint8_t> dst, std::span<const uint8_t> src,
                                         protocol::PacketNumber pn, std::span<const uint8_t> ad) override;

 private:
  xorNonceAEAD aead_;
  std::unique_ptr<headerProtector> headerProtector_;
  // Highest packet number that opened; only grows.
  protocol::PacketNumber highestRcvdPN_ = 0;
  std::array<uint8_t, 8> nonceBuf_{};
};

// Writes pn as a 64-bit big-endian number.
inline void putPacketNumberNonce(std::array<uint8_t, 8>& buf, protocol::PacketNumber pn) {
  const uint64_t v = static_cast<uint64_t>(pn);
  // The shift runs from 56 down to 0, so the top byte lands in buf[0]: pn 0x1234 gives six zero
  // bytes, then 0x12 and 0x34. Both ends must form the same bytes, or the tag will not verify.
  for (int i = 0; i < 8; ++i) buf[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

}  // namespace quic::handshake
