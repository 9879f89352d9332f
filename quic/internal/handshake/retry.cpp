/*
 * Computes the tag as an AES-128-GCM seal of an empty plaintext, with the pseudo-packet passed as
 * associated data, so the output is the 16-byte tag alone. The scratch buffer and one cipher
 * handle per key live in a single process-wide state, and its mutex is held for the whole call.
 * Failures end in a check or a fatal error rather than a returned one.
 */
#include "quic/internal/handshake/retry.h"

#include <mutex>
#include <vector>

#include "quic/internal/handshake/gnutls_handles.h"
#include "quic/internal/utils/check.h"

namespace quic::handshake {

namespace {

// Published key and nonce of version 1 (used by every version other than 2)
// and of version 2.
constexpr uint8_t kKeyV1[16] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
constexpr uint8_t kNonceV1[12] = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63, 0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};
constexpr uint8_t kKeyV2[16] = {0x8f, 0xb4, 0xb0, 0x1b, 0x56, 0xac, 0x48, 0xe2,
                                0x60, 0xfb, 0xcb, 0xce, 0xad, 0x7c, 0xcc, 0x92};
constexpr uint8_t kNonceV2[12] = {0xd8, 0x69, 0x69, 0xbc, 0x2d, 0x7c, 0x6d, 0x99, 0x90, 0xef, 0xb0, 0x4a};

struct retryState {
  std::mutex mu;
  std::vector<uint8_t> buf;  // the Retry pseudo-packet
  AEADCipher aeadV1;
  AEADCipher aeadV2;
};

retryState& state() {
  static retryState s;
  return s;
}

// The cast drops const because gnutls_datum_t has no const form; the key is only read.
AEADCipher newAEAD(const uint8_t (&key)[16]) {
  gnutls_datum_t k{const_cast<uint8_t*>(key), sizeof(key)};
  gnutls_aead_cipher_hd_t h = nullptr;
  const int rc = gnutls_aead_cipher_init(&h, GNUTLS_CIPHER_AES_128_GCM, &k);
  if (rc < 0) utils::Fatalf("retry integrity AEAD: %s", gnutls_strerror(rc));
  return AEADCipher(h);
}

}  // namespace

std::array<uint8_t, 16> GetRetryIntegrityTag(std::span<const uint8_t> retry,
                                             const protocol::ConnectionID& origDestConnID, protocol::Version v) {
  retryState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // Declared after the lock, so it is destroyed first and the buffer is emptied while the mutex is
  // still held. clear() keeps the capacity for the next call.
  struct clearOnExit {
    std::vector<uint8_t>& b;
    ~clearOnExit() { b.clear(); }
  } clear{s.buf};

  // The ID's length goes in front as one byte: an 8-byte ID and a 40-byte packet give 1 + 8 + 40 =
  // 49 bytes.
  s.buf.push_back(static_cast<uint8_t>(origDestConnID.Len()));
  s.buf.insert(s.buf.end(), origDestConnID.Bytes().begin(), origDestConnID.Bytes().end());
  s.buf.insert(s.buf.end(), retry.begin(), retry.end());

  const bool v2 = v == protocol::Version2;
  AEADCipher& aead = v2 ? s.aeadV2 : s.aeadV1;
  // Each handle is made on first use and then kept.
  if (!aead) aead = newAEAD(v2 ? kKeyV2 : kKeyV1);
  const uint8_t* nonce = v2 ? kNonceV2 : kNonceV1;

  std::array<uint8_t, 16> tag{};
  // Holds the room available on entry and the bytes written on return.
  size_t tagLen = tag.size();
  const int rc = gnutls_aead_cipher_encrypt(aead.get(), nonce, 12, s.buf.data(), s.buf.size(), tag.size(), nullptr,
                                            0, tag.data(), &tagLen);
  PLEXORA_CHECK(rc >= 0, "Retry integrity tag: sealing failed");
  if (tagLen != tag.size()) utils::Fatalf("unexpected Retry integrity tag length: %zu", tagLen);
  return tag;
}

}  // namespace quic::handshake
