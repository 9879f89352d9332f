/*
 * Hides and restores the low bits of a packet's first byte and its packet number with a mask from
 * a GnuTLS cipher. newHeaderProtector derives the key from the traffic secret and picks the class
 * by suite; the constructor keys one cipher handle, which each apply reuses. An apply checks its
 * inputs, resets the handle's IV, encrypts into the mask member and XORs the mask into the header.
 * Handle and mask are overwritten on each call, so an object cannot serve two threads at once.
 */
#include "quic/internal/handshake/header_protector.h"

#include <cstring>

#include "quic/internal/utils/check.h"

namespace quic::handshake {

namespace {

void checkInputs(std::span<const uint8_t> sample, std::span<uint8_t> pnBytes) {
  if (sample.size() != headerProtectionSampleSize) utils::Fatal("invalid sample size");
  PLEXORA_CHECK(pnBytes.size() <= 4, "header protection: more than 4 packet number bytes");
}

// mask[0] goes to the first byte and mask[1] to mask[4] to the packet number, so the limit of 4 in
// checkInputs keeps the index inside ChaCha20's 5-byte mask. With a long header, 0xc3 and mask[0]
// 0xff give 0xc3 ^ 0x0f = 0xcc.
void applyMask(std::span<const uint8_t> mask, bool isLongHeader, uint8_t* firstByte, std::span<uint8_t> pnBytes) {
  *firstByte ^= mask[0] & (isLongHeader ? 0x0f : 0x1f);
  for (size_t i = 0; i < pnBytes.size(); ++i) pnBytes[i] ^= mask[1 + i];
}

// Borrows the bytes without copying, so b must outlive the GnuTLS call. The cast is needed because
// gnutls_datum_t holds a non-const pointer.
gnutls_datum_t datum(std::span<const uint8_t> b) {
  return gnutls_datum_t{const_cast<unsigned char*>(b.data()), static_cast<unsigned int>(b.size())};
}

}  // namespace

aesHeaderProtector::aesHeaderProtector(std::span<const uint8_t> hpKey, bool isLong) : isLongHeader(isLong) {
  gnutls_cipher_algorithm_t alg = GNUTLS_CIPHER_UNKNOWN;
  if (hpKey.size() == 16) {
    alg = GNUTLS_CIPHER_AES_128_CBC;
  } else if (hpKey.size() == 32) {
    alg = GNUTLS_CIPHER_AES_256_CBC;
  } else {
    utils::Fatalf("crypto/aes: invalid key size %zu", hpKey.size());
  }
  std::array<uint8_t, 16> zero{};
  gnutls_datum_t k = datum(hpKey);
  gnutls_datum_t iv = datum(zero);
  gnutls_cipher_hd_t h = nullptr;
  const int rc = gnutls_cipher_init(&h, alg, &k, &iv);
  if (rc < 0) utils::Fatalf("crypto/aes: %s", gnutls_strerror(rc));
  block.reset(h);
}

void aesHeaderProtector::apply(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) {
  checkInputs(sample, pnBytes);
  static constexpr std::array<uint8_t, 16> kZeroIV{};
  // CBC would otherwise chain the previous ciphertext into this block, making the mask depend on
  // earlier packets.
  gnutls_cipher_set_iv(block.get(), const_cast<uint8_t*>(kZeroIV.data()), kZeroIV.size());
  const int rc = gnutls_cipher_encrypt2(block.get(), sample.data(), sample.size(), mask.data(), mask.size());
  PLEXORA_CHECK(rc >= 0, "header protection: AES failed");
  applyMask(mask, isLongHeader, firstByte, pnBytes);
}

chachaHeaderProtector::chachaHeaderProtector(std::span<const uint8_t> hpKey, bool isLong) : isLongHeader(isLong) {
  if (hpKey.size() != key.size()) utils::Fatalf("chacha20: wrong key size %zu", hpKey.size());
  std::memcpy(key.data(), hpKey.data(), key.size());
  // GNUTLS_CIPHER_CHACHA20_32 takes a 16-byte IV laid out as the header
  // protection sample is: 32-bit little-endian counter, then 96-bit nonce.
  std::array<uint8_t, 16> iv{};
  gnutls_datum_t k = datum(key);
  gnutls_datum_t v = datum(iv);
  gnutls_cipher_hd_t h = nullptr;
  const int rc = gnutls_cipher_init(&h, GNUTLS_CIPHER_CHACHA20_32, &k, &v);
  if (rc < 0) utils::Fatalf("chacha20: %s", gnutls_strerror(rc));
  stream.reset(h);
}

void chachaHeaderProtector::apply(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) {
  checkInputs(sample, pnBytes);
  static constexpr std::array<uint8_t, 5> kZeros{};
  // With the sample loaded as counter and nonce, encrypting zeros yields the bare key stream,
  // which is the mask.
  gnutls_cipher_set_iv(stream.get(), const_cast<uint8_t*>(sample.data()), sample.size());
  const int rc = gnutls_cipher_encrypt2(stream.get(), kZeros.data(), kZeros.size(), mask.data(), mask.size());
  PLEXORA_CHECK(rc >= 0, "header protection: ChaCha20 failed");
  applyMask(mask, isLongHeader, firstByte, pnBytes);
}

std::unique_ptr<headerProtector> newHeaderProtector(const cipherSuite& suite, std::span<const uint8_t> trafficSecret,
                                                    bool isLongHeader, protocol::Version v) {
  // For AES, this key length and not the suite ID decides between AES-128 (16 bytes) and AES-256
  // (32 bytes).
  const std::vector<uint8_t> hpKey = hkdfExpandLabel(suite.Hash, trafficSecret, {}, hpLabel(v), suite.KeyLen);
  switch (suite.ID) {
    case TLS_AES_128_GCM_SHA256:
    case TLS_AES_256_GCM_SHA384:
      return std::make_unique<aesHeaderProtector>(hpKey, isLongHeader);
    case TLS_CHACHA20_POLY1305_SHA256:
      return std::make_unique<chachaHeaderProtector>(hpKey, isLongHeader);
    default:
      utils::Fatalf("Invalid cipher suite id: %d", suite.ID);
  }
}

}  // namespace quic::handshake
