// Random numbers: the secure source (GnuTLS's generator) and the seeded
// non-cryptographic generator used where unpredictability is not needed.
#pragma once

#include <cstdint>
#include <span>

#include "quic/internal/utils/error.h"

namespace quic::utils {

// Fills b from the cryptographically secure random source.
[[nodiscard]] Error SecureRandom(std::span<uint8_t> b);

// Secure random integers. Keeps its scratch buffer inside the object, so one
// Rand serves one thread. A failing random source is a broken invariant.
class Rand {
 public:
  // A uniform integer in [0, 2^31).
  int32_t Int31();
  // A uniform integer in [0, n); n > 0.
  int32_t Int31n(int32_t n);

 private:
  uint8_t buf_[4] = {};
};

// Permuted congruential generator with 128 bits of state (multiplier and
// increment of the 128-bit LCG, DXSM output). Not thread-safe.
class PCG {
 public:
  PCG(uint64_t seedHi, uint64_t seedLo) : hi_(seedHi), lo_(seedLo) {}
  // Seeded from 16 bytes of the secure source: the first 8 bytes, big-endian,
  // form the high word, the next 8 the low one.
  static PCG FromSecureSeed();

  uint64_t Uint64();
  // A uniform integer in [0, n); n > 0.
  uint64_t Uint64n(uint64_t n);

 private:
  uint64_t hi_;
  uint64_t lo_;
};

}  // namespace quic::utils
