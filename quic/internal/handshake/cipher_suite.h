// The TLS 1.3 cipher suites of QUIC packet protection (RFC 9001 section 5),
// HKDF-Expand-Label (RFC 8446 section 7.1), and the AEAD whose per-packet
// nonce is the IV XOR the packet number (RFC 9001 section 5.3).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "quic/internal/handshake/gnutls_handles.h"
#include "quic/internal/protocol/version.h"

namespace quic::handshake {

// The hash of a cipher suite.
enum class HashFunc : uint8_t { SHA256 = 1, SHA384 = 2 };
// 32 for SHA-256, 48 for SHA-384.
size_t HashSize(HashFunc h);

inline constexpr size_t aeadNonceLength = 12;

// An AEAD whose callers supply an 8-byte nonce that is XORed into bytes 4 to
// 11 of the 12-byte IV (nonceMask) to form the AEAD nonce.
//
// Not safe for concurrent use: one thread seals or opens at a time.
class xorNonceAEAD {
 public:
  // key and iv come from createAEAD; a key that GnuTLS refuses or an IV of
  // another length than 12 bytes is a broken invariant.
  xorNonceAEAD(gnutls_cipher_algorithm_t alg, std::span<const uint8_t> key, std::span<const uint8_t> iv);

  static constexpr size_t NonceSize() { return 8; }
  static constexpr size_t Overhead() { return 16; }
  static constexpr size_t explicitNonceLen() { return 0; }

  // Encrypts plaintext and appends the tag, writing plaintext.size() +
  // Overhead() bytes at out.data(), which may be plaintext.data() (in place).
  // ad must not overlap the bytes written. A too small out is a broken
  // invariant.
  std::span<uint8_t> Seal(std::span<uint8_t> out, std::span<const uint8_t, 8> nonce,
                          std::span<const uint8_t> plaintext, std::span<const uint8_t> ad);

  // Checks and decrypts ciphertext (which ends with the tag), writing
  // ciphertext.size() - Overhead() bytes at out.data(), which may be
  // ciphertext.data(). Returns false when the input is shorter than the tag
  // or fails authentication; the bytes written are then zeroed.
  [[nodiscard]] bool Open(std::span<uint8_t> out, std::span<const uint8_t, 8> nonce,
                          std::span<const uint8_t> ciphertext, std::span<const uint8_t> ad,
                          std::span<uint8_t>& plaintext);

 private:
  std::array<uint8_t, aeadNonceLength> nonceFor(std::span<const uint8_t, 8> nonce) const {
    std::array<uint8_t, aeadNonceLength> n = nonceMask_;
    for (size_t i = 0; i < 8; ++i) n[4 + i] ^= nonce[i];
    return n;
  }

  std::array<uint8_t, aeadNonceLength> nonceMask_{};
  AEADCipher aead_;
};

// A TLS 1.3 cipher suite.
struct cipherSuite {
  uint16_t ID = 0;
  HashFunc Hash = HashFunc::SHA256;
  size_t KeyLen = 0;
  gnutls_cipher_algorithm_t aeadAlgorithm = GNUTLS_CIPHER_UNKNOWN;

  // The AEAD of this suite over key and iv.
  xorNonceAEAD AEAD(std::span<const uint8_t> key, std::span<const uint8_t> iv) const {
    return xorNonceAEAD(aeadAlgorithm, key, iv);
  }
  size_t IVLen() const { return aeadNonceLength; }
};

inline constexpr uint16_t TLS_AES_128_GCM_SHA256 = 0x1301;
inline constexpr uint16_t TLS_AES_256_GCM_SHA384 = 0x1302;
inline constexpr uint16_t TLS_CHACHA20_POLY1305_SHA256 = 0x1303;

// One of the three suites; any other ID stops the process with
// "unknown cypher suite: %d".
const cipherSuite& getCipherSuite(uint16_t id);
// The suite of the Initial keys (0x1301).
const cipherSuite& initialSuite();
// The RFC 8446 name of a suite ("TLS_AES_128_GCM_SHA256", ...).
std::string_view CipherSuiteName(uint16_t id);

// HKDF-Extract with hash over ikm and salt.
std::vector<uint8_t> hkdfExtract(HashFunc hash, std::span<const uint8_t> ikm, std::span<const uint8_t> salt);

// TLS 1.3 HKDF-Expand-Label: length bytes from secret with the label
// "tls13 " + label and the given context. A failing expansion stops the
// process.
std::vector<uint8_t> hkdfExpandLabel(HashFunc hash, std::span<const uint8_t> secret, std::span<const uint8_t> context,
                                     std::string_view label, size_t length);

// The labels of a version: version 2 (RFC 9369 section 3.3.2) has its own,
// every other version uses those of version 1.
std::string_view keyLabel(protocol::Version v);
std::string_view ivLabel(protocol::Version v);
std::string_view hpLabel(protocol::Version v);
std::string_view keyUpdateLabel(protocol::Version v);

// The packet-protection AEAD of a traffic secret.
xorNonceAEAD createAEAD(const cipherSuite& suite, std::span<const uint8_t> trafficSecret, protocol::Version v);

}  // namespace quic::handshake
