/*
 * Seals and opens byte strings with AES-256-GCM through GnuTLS. NewToken and DecodeToken both go
 * through deriveKey, which builds the same cipher from the long-term key and the 32 bytes at the
 * front of the token, so nothing has to be stored per token. Each call makes its own cipher handle
 * and changes no member, which lets threads share one object.
 */
#include "quic/internal/handshake/token_protector.h"

#include <string_view>

#include "quic/internal/handshake/gnutls_handles.h"
#include "quic/internal/utils/rand.h"

namespace quic::handshake {

namespace {

// Names the source of the tokens in the key derivation. Every server that
// shares a token key must use the same label. Exactly 20 bytes.
constexpr std::string_view kTokenLabel = "plexora token source";
static_assert(kTokenLabel.size() == 20);

constexpr size_t kKeyLen = 32;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;

// A view, not a copy: the bytes must outlive the datum. The cast only satisfies the non-const
// pointer in the GnuTLS struct; the calls here read through it.
gnutls_datum_t datum(std::span<const uint8_t> b) {
  return gnutls_datum_t{const_cast<unsigned char*>(b.data()), static_cast<unsigned int>(b.size())};
}

struct derived {
  AEADCipher aead;
  std::array<uint8_t, kNonceLen> nonce{};
};

// The token key is the HKDF input secret and the token's nonce is the salt. The 44 bytes of output
// split into bytes 0 to 31 for the AES key and 32 to 43 for the GCM nonce.
utils::Result<derived> deriveKey(const TokenProtectorKey& key, std::span<const uint8_t> nonce) {
  std::array<uint8_t, 32> prk{};
  gnutls_datum_t ikm = datum(key);
  gnutls_datum_t salt = datum(nonce);
  int rc = gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &ikm, &salt, prk.data());
  if (rc < 0) return utils::Failure(utils::Errorf("token key derivation failed: %s", gnutls_strerror(rc)));
  std::array<uint8_t, kKeyLen + kNonceLen> okm{};
  gnutls_datum_t prkDatum = datum(prk);
  gnutls_datum_t info{reinterpret_cast<unsigned char*>(const_cast<char*>(kTokenLabel.data())),
                      static_cast<unsigned int>(kTokenLabel.size())};
  rc = gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &prkDatum, &info, okm.data(), okm.size());
  if (rc < 0) return utils::Failure(utils::Errorf("token key derivation failed: %s", gnutls_strerror(rc)));
  derived d;
  gnutls_datum_t aesKey{okm.data(), kKeyLen};
  gnutls_aead_cipher_hd_t h = nullptr;
  rc = gnutls_aead_cipher_init(&h, GNUTLS_CIPHER_AES_256_GCM, &aesKey);
  if (rc < 0) return utils::Failure(utils::Errorf("token key derivation failed: %s", gnutls_strerror(rc)));
  d.aead.reset(h);
  std::copy(okm.begin() + kKeyLen, okm.end(), d.nonce.begin());
  return d;
}

}  // namespace

utils::Result<std::vector<uint8_t>> tokenProtector::NewToken(std::span<const uint8_t> data) const {
  std::vector<uint8_t> out(tokenNonceSize + data.size() + kTagLen);
  if (utils::Error err = utils::SecureRandom(std::span<uint8_t>(out).first(tokenNonceSize))) {
    return utils::Failure(err);
  }
  auto d = deriveKey(key_, std::span<const uint8_t>(out).first(tokenNonceSize));
  if (!d) return utils::Failure(d.error());
  // On entry the room behind the nonce, enough for data and tag. A 24-byte record gives a token of
  // 32 + 24 + 16 = 72 bytes.
  size_t ctLen = out.size() - tokenNonceSize;
  // The token's nonce is not passed as associated data: changing it changes the derived key, which
  // already makes authentication fail.
  const int rc = gnutls_aead_cipher_encrypt(d->aead.get(), d->nonce.data(), d->nonce.size(), nullptr, 0, kTagLen,
                                            data.data(), data.size(), out.data() + tokenNonceSize, &ctLen);
  if (rc < 0) return utils::Failure(utils::Errorf("sealing the token failed: %s", gnutls_strerror(rc)));
  return out;
}

utils::Result<std::vector<uint8_t>> tokenProtector::DecodeToken(std::span<const uint8_t> token) const {
  if (token.size() < tokenNonceSize) {
    return utils::Failure(utils::Errorf("token too short: %zu", token.size()));
  }
  auto d = deriveKey(key_, token.first(tokenNonceSize));
  if (!d) return utils::Failure(d.error());
  const std::span<const uint8_t> sealed = token.subspan(tokenNonceSize);
  // Also keeps the subtraction below from wrapping around. A remainder of exactly 16 bytes goes on
  // and can only hold empty data.
  if (sealed.size() < kTagLen) return utils::Failure(utils::NewError("cipher: message authentication failed"));
  std::vector<uint8_t> out(sealed.size() - kTagLen);
  size_t ptLen = out.size();
  const int rc = gnutls_aead_cipher_decrypt(d->aead.get(), d->nonce.data(), d->nonce.size(), nullptr, 0, kTagLen,
                                            sealed.data(), sealed.size(), out.data(), &ptLen);
  if (rc < 0 || ptLen != out.size()) return utils::Failure(utils::NewError("cipher: message authentication failed"));
  return out;
}

}  // namespace quic::handshake
