// Header protection (RFC 9001 section 5.4): a 5-byte mask computed from a
// 16-byte sample of the packet's ciphertext hides the low bits of the first
// byte and the packet-number bytes. Applying it twice restores the header.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "quic/internal/handshake/cipher_suite.h"
#include "quic/internal/handshake/gnutls_handles.h"
#include "quic/internal/protocol/version.h"

namespace quic::handshake {

inline constexpr size_t headerProtectionSampleSize = 16;

// Adds (EncryptHeader) or removes (DecryptHeader) header protection; both
// are the same operation. A sample other than 16 bytes, or more than 4
// packet-number bytes, stops the process. One thread at a time.
class headerProtector {
 public:
  virtual ~headerProtector() = default;
  virtual void DecryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) = 0;
  virtual void EncryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) = 0;
};

// AES-128 or AES-256 (by key length): the mask is the AES encryption of the
// sample.
class aesHeaderProtector final : public headerProtector {
 public:
  aesHeaderProtector(std::span<const uint8_t> hpKey, bool isLongHeader);
  void DecryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) override {
    apply(sample, firstByte, pnBytes);
  }
  void EncryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) override {
    apply(sample, firstByte, pnBytes);
  }

 private:
  void apply(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes);

  std::array<uint8_t, 16> mask{};
  // One-block AES-ECB: CBC with the IV reset to zero before each block.
  Cipher block;
  bool isLongHeader;
};

// ChaCha20: the sample is the block counter (first 4 bytes, little-endian)
// and nonce (12 bytes); the mask is the first 5 bytes of the key stream.
class chachaHeaderProtector final : public headerProtector {
 public:
  chachaHeaderProtector(std::span<const uint8_t> hpKey, bool isLongHeader);
  void DecryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) override {
    apply(sample, firstByte, pnBytes);
  }
  void EncryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) override {
    apply(sample, firstByte, pnBytes);
  }

 private:
  void apply(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes);

  std::array<uint8_t, 5> mask{};
  std::array<uint8_t, 32> key{};
  Cipher stream;
  bool isLongHeader;
};

// The header protector of a traffic secret: AES for suites 0x1301 and
// 0x1302, ChaCha20 for 0x1303.
std::unique_ptr<headerProtector> newHeaderProtector(const cipherSuite& suite, std::span<const uint8_t> trafficSecret,
                                                    bool isLongHeader, protocol::Version v);

}  // namespace quic::handshake
