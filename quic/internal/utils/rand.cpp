/*
 * Supplies random numbers from two sources: GnuTLS for SecureRandom and Rand, and a fast
 * generator, PCG, that is seeded once from SecureRandom and then computes on its own state. Only
 * SecureRandom returns an error; the number functions have no way to report one and pass it to
 * Fatal. The bounded functions reject some draws so that results stay uniform.
 */
#include "quic/internal/utils/rand.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "quic/internal/utils/check.h"

namespace quic::utils {

Error SecureRandom(std::span<uint8_t> b) {
  if (b.empty()) return Error();
  if (int rc = gnutls_rnd(GNUTLS_RND_RANDOM, b.data(), b.size()); rc < 0) {
    return Errorf("random source failed: %s", gnutls_strerror(rc));
  }
  return Error();
}

int32_t Rand::Int31() {
  if (Error err = SecureRandom(buf_)) Fatal(err.Text());
  uint32_t v = (uint32_t{buf_[0]} << 24) | (uint32_t{buf_[1]} << 16) | (uint32_t{buf_[2]} << 8) | buf_[3];
  return static_cast<int32_t>(v & 0x7fffffffu);
}

int32_t Rand::Int31n(int32_t n) {
  PLEXORA_CHECK(n > 0, "invalid argument to Int31n");
  // For a power of two the low bits are already uniform: n = 8 masks with 7.
  if ((n & (n - 1)) == 0) return Int31() & (n - 1);
  // Reject the top partial block so that every residue is equally likely.
  const int32_t max = static_cast<int32_t>(0x7fffffffu - (0x80000000u % static_cast<uint32_t>(n)));
  // For n = 10, 2^31 leaves remainder 8, so max is 2147483639 and the accepted values form whole
  // blocks of ten.
  int32_t v = Int31();
  while (v > max) v = Int31();
  return v % n;
}

PCG PCG::FromSecureSeed() {
  uint8_t seed[16];
  if (Error err = SecureRandom(seed)) Fatal(err.Text());
  uint64_t hi = 0, lo = 0;
  for (int i = 0; i < 8; ++i) hi = (hi << 8) | seed[i];
  for (int i = 8; i < 16; ++i) lo = (lo << 8) | seed[i];
  return PCG(hi, lo);
}

uint64_t PCG::Uint64() {
  // state = state * mul + inc, in 128-bit arithmetic.
  constexpr unsigned __int128 mul = (static_cast<unsigned __int128>(2549297995355413924ull) << 64) | 4865540595714422341ull;
  constexpr unsigned __int128 inc = (static_cast<unsigned __int128>(6364136223846793005ull) << 64) | 1442695040888963407ull;
  unsigned __int128 state = (static_cast<unsigned __int128>(hi_) << 64) | lo_;
  state = state * mul + inc;
  hi_ = static_cast<uint64_t>(state >> 64);
  lo_ = static_cast<uint64_t>(state);
  // DXSM output permutation.
  constexpr uint64_t cheapMul = 0xda942042e4dd58b5ull;
  uint64_t h = hi_;
  h ^= h >> 32;
  h *= cheapMul;
  h ^= h >> 48;
  // Setting the lowest bit makes the factor odd, so the multiplication loses no information modulo
  // 2^64.
  h *= (lo_ | 1);
  return h;
}

uint64_t PCG::Uint64n(uint64_t n) {
  PLEXORA_CHECK(n > 0, "invalid argument to Uint64n");
  // Lemire's multiply-shift with rejection of the biased low range.
  unsigned __int128 m = static_cast<unsigned __int128>(Uint64()) * n;
  uint64_t low = static_cast<uint64_t>(m);
  if (low < n) {
    // This is 2^64 mod n, for example 4 for n = 6. It is below n, so the outer test skips the
    // division for larger low halves.
    const uint64_t threshold = (0 - n) % n;
    while (low < threshold) {
      m = static_cast<unsigned __int128>(Uint64()) * n;
      low = static_cast<uint64_t>(m);
    }
  }
  return static_cast<uint64_t>(m >> 64);
}

}  // namespace quic::utils
