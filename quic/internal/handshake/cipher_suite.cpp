/*
 * Derives packet-protection keys from TLS secrets and encrypts and decrypts packets with them
 * through GnuTLS. createAEAD takes a suite and a traffic secret, expands the secret into a key and
 * an IV with version-dependent labels, and builds an xorNonceAEAD from them. Broken internal
 * assumptions, such as a refused key, stop the process, while a ciphertext that does not
 * authenticate is reported as false, since it comes from the network.
 */
#include "quic/internal/handshake/cipher_suite.h"

#include <cstring>

#include "quic/internal/utils/check.h"

namespace quic::handshake {

namespace {

gnutls_mac_algorithm_t macOf(HashFunc h) { return h == HashFunc::SHA384 ? GNUTLS_MAC_SHA384 : GNUTLS_MAC_SHA256; }

// Borrows b without copying, so b must outlive the GnuTLS call. The const_cast is there because
// gnutls_datum_t has no const pointer; the calls here only read through it.
gnutls_datum_t datum(std::span<const uint8_t> b) {
  return gnutls_datum_t{const_cast<unsigned char*>(b.data()), static_cast<unsigned int>(b.size())};
}

}  // namespace

size_t HashSize(HashFunc h) { return h == HashFunc::SHA384 ? 48 : 32; }

xorNonceAEAD::xorNonceAEAD(gnutls_cipher_algorithm_t alg, std::span<const uint8_t> key,
                           std::span<const uint8_t> iv) {
  // Checked before the copy, which reads exactly 12 bytes whatever the size of iv.
  if (iv.size() != aeadNonceLength) utils::Fatal("tls: internal error: wrong nonce length");
  std::memcpy(nonceMask_.data(), iv.data(), aeadNonceLength);
  gnutls_datum_t k = datum(key);
  gnutls_aead_cipher_hd_t h = nullptr;
  const int rc = gnutls_aead_cipher_init(&h, alg, &k);
  if (rc < 0) utils::Fatalf("crypto: AEAD key refused: %s", gnutls_strerror(rc));
  aead_.reset(h);
}

std::span<uint8_t> xorNonceAEAD::Seal(std::span<uint8_t> out, std::span<const uint8_t, 8> nonce,
                                      std::span<const uint8_t> plaintext, std::span<const uint8_t> ad) {
  const size_t n = plaintext.size();
  PLEXORA_CHECK(out.size() >= n + Overhead(), "xorNonceAEAD: sealing into a too small buffer");
  // Encryption runs in place in out, so the plaintext moves there first; memmove copes with partly
  // overlapping buffers.
  if (n > 0 && out.data() != plaintext.data()) std::memmove(out.data(), plaintext.data(), n);
  const std::array<uint8_t, aeadNonceLength> iv = nonceFor(nonce);
  giovec_t adv{const_cast<uint8_t*>(ad.data()), ad.size()};
  giovec_t pv{out.data(), n};
  size_t tagSize = Overhead();
  const int rc = gnutls_aead_cipher_encryptv2(aead_.get(), iv.data(), iv.size(), &adv, ad.empty() ? 0 : 1, &pv,
                                              n == 0 ? 0 : 1, out.data() + n, &tagSize);
  PLEXORA_CHECK(rc >= 0 && tagSize == Overhead(), "xorNonceAEAD: sealing failed");
  return out.first(n + Overhead());
}

bool xorNonceAEAD::Open(std::span<uint8_t> out, std::span<const uint8_t, 8> nonce,
                        std::span<const uint8_t> ciphertext, std::span<const uint8_t> ad,
                        std::span<uint8_t>& plaintext) {
  // Without this guard the unsigned subtraction below would wrap. A 20-byte ciphertext leaves n =
  // 4, and one of exactly 16 bytes is a bare tag with n = 0.
  if (ciphertext.size() < Overhead()) return false;
  const size_t n = ciphertext.size() - Overhead();
  PLEXORA_CHECK(out.size() >= n, "xorNonceAEAD: opening into a too small buffer");
  // The tag is read after the payload was decrypted into out; keep a copy in
  // case out overlaps it.
  std::array<uint8_t, 16> tag;
  std::memcpy(tag.data(), ciphertext.data() + n, tag.size());
  // Must follow the tag copy: if out starts 4 bytes into ciphertext, this move overwrites up to 4
  // bytes of the tag.
  if (n > 0 && out.data() != ciphertext.data()) std::memmove(out.data(), ciphertext.data(), n);
  const std::array<uint8_t, aeadNonceLength> iv = nonceFor(nonce);
  giovec_t adv{const_cast<uint8_t*>(ad.data()), ad.size()};
  giovec_t pv{out.data(), n};
  const int rc = gnutls_aead_cipher_decryptv2(aead_.get(), iv.data(), iv.size(), &adv, ad.empty() ? 0 : 1, &pv,
                                              n == 0 ? 0 : 1, tag.data(), tag.size());
  if (rc < 0) {
    // Never leave unauthenticated plaintext behind.
    if (n > 0) std::memset(out.data(), 0, n);
    return false;
  }
  plaintext = out.first(n);
  return true;
}

namespace {

// initialSuite returns the first entry, so the AES-128 suite must stay at the top.
const cipherSuite kSuites[] = {
    {TLS_AES_128_GCM_SHA256, HashFunc::SHA256, 16, GNUTLS_CIPHER_AES_128_GCM},
    {TLS_AES_256_GCM_SHA384, HashFunc::SHA384, 32, GNUTLS_CIPHER_AES_256_GCM},
    {TLS_CHACHA20_POLY1305_SHA256, HashFunc::SHA256, 32, GNUTLS_CIPHER_CHACHA20_POLY1305},
};

}  // namespace

const cipherSuite& getCipherSuite(uint16_t id) {
  for (const cipherSuite& s : kSuites) {
    if (s.ID == id) return s;
  }
  utils::Fatalf("unknown cypher suite: %d", id);
}

const cipherSuite& initialSuite() { return kSuites[0]; }

// Unlike getCipherSuite, accepts an unknown id and returns a placeholder text.
std::string_view CipherSuiteName(uint16_t id) {
  switch (id) {
    case TLS_AES_128_GCM_SHA256: return "TLS_AES_128_GCM_SHA256";
    case TLS_AES_256_GCM_SHA384: return "TLS_AES_256_GCM_SHA384";
    case TLS_CHACHA20_POLY1305_SHA256: return "TLS_CHACHA20_POLY1305_SHA256";
    default: return "unknown cipher suite";
  }
}

std::vector<uint8_t> hkdfExtract(HashFunc hash, std::span<const uint8_t> ikm, std::span<const uint8_t> salt) {
  std::vector<uint8_t> out(HashSize(hash));
  gnutls_datum_t k = datum(ikm);
  gnutls_datum_t s = datum(salt);
  const int rc = gnutls_hkdf_extract(macOf(hash), &k, &s, out.data());
  if (rc < 0) utils::Fatalf("quic: HKDF-Extract failed unexpectedly: %s", gnutls_strerror(rc));
  return out;
}

std::vector<uint8_t> hkdfExpandLabel(HashFunc hash, std::span<const uint8_t> secret,
                                     std::span<const uint8_t> context, std::string_view label, size_t length) {
  // struct HkdfLabel (RFC 8446 section 7.1): uint16 length, opaque
  // label<7..255> = "tls13 " + label, opaque context<0..255>.
  static constexpr std::string_view kPrefix = "tls13 ";
  // The label and context lengths each go into one byte and the output length into two; a larger
  // value would be cut off silently and yield wrong keys.
  PLEXORA_CHECK(kPrefix.size() + label.size() <= 255 && context.size() <= 255 && length <= 0xffff,
                "quic: HKDF-Expand-Label invocation failed unexpectedly");
  std::vector<uint8_t> info;
  // The 4 is two bytes of output length plus one length byte each for label and context. For "quic
  // key" and 16 bytes of output with no context, info is 00 10, 0e, "tls13 quic key", 00: 18
  // bytes.
  info.reserve(4 + kPrefix.size() + label.size() + context.size());
  info.push_back(static_cast<uint8_t>(length >> 8));
  info.push_back(static_cast<uint8_t>(length));
  info.push_back(static_cast<uint8_t>(kPrefix.size() + label.size()));
  info.insert(info.end(), kPrefix.begin(), kPrefix.end());
  info.insert(info.end(), label.begin(), label.end());
  info.push_back(static_cast<uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());

  std::vector<uint8_t> out(length);
  gnutls_datum_t k = datum(secret);
  gnutls_datum_t i = datum(info);
  if (gnutls_hkdf_expand(macOf(hash), &k, &i, out.data(), out.size()) < 0) {
    utils::Fatal("quic: HKDF-Expand-Label invocation failed unexpectedly");
  }
  return out;
}

std::string_view keyLabel(protocol::Version v) { return v == protocol::Version2 ? "quicv2 key" : "quic key"; }
std::string_view ivLabel(protocol::Version v) { return v == protocol::Version2 ? "quicv2 iv" : "quic iv"; }
std::string_view hpLabel(protocol::Version v) { return v == protocol::Version2 ? "quicv2 hp" : "quic hp"; }
std::string_view keyUpdateLabel(protocol::Version v) { return v == protocol::Version2 ? "quicv2 ku" : "quic ku"; }

// Key and IV come from the same secret and differ only by label and length; for the AES-128 suite
// that is 16 and 12 bytes. The version must match the peer's, since version 2 labels give other
// keys.
xorNonceAEAD createAEAD(const cipherSuite& suite, std::span<const uint8_t> trafficSecret, protocol::Version v) {
  const std::vector<uint8_t> key = hkdfExpandLabel(suite.Hash, trafficSecret, {}, keyLabel(v), suite.KeyLen);
  const std::vector<uint8_t> iv = hkdfExpandLabel(suite.Hash, trafficSecret, {}, ivLabel(v), suite.IVLen());
  return suite.AEAD(key, iv);
}

}  // namespace quic::handshake
