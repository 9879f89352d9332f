// Sealing of address-validation tokens: each token gets a fresh 32-byte
// random nonce, from which and the token key HKDF derives a one-time
// AES-256-GCM key and nonce. Only servers holding the same key can open a
// token. Holds only the key: safe to use from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "quic/internal/utils/error.h"

namespace quic::handshake {

using TokenProtectorKey = std::array<uint8_t, 32>;

inline constexpr size_t tokenNonceSize = 32;

class tokenProtector {
 public:
  explicit tokenProtector(const TokenProtectorKey& key) : key_(key) {}

  // The 32-byte nonce followed by the sealed data and its tag. Errors: a
  // failing random source.
  [[nodiscard]] utils::Result<std::vector<uint8_t>> NewToken(std::span<const uint8_t> data) const;
  // The data of a sealed token. Errors: "token too short: %d", or a token
  // that fails authentication.
  [[nodiscard]] utils::Result<std::vector<uint8_t>> DecodeToken(std::span<const uint8_t> token) const;

 private:
  TokenProtectorKey key_;
};

}  // namespace quic::handshake
