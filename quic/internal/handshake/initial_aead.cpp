/*
 * Derives the keys for Initial packets from nothing but a connection ID and a version.
 * computeSecrets extracts one secret from the ID with the version's salt and expands it into a
 * secret for each direction; NewInitialAEAD then builds a sealer from our own secret and an opener
 * from the peer's. The two endpoints must pass the same ID and version, or neither can open the
 * other's packets.
 */
#include "quic/internal/handshake/initial_aead.h"

#include <array>

#include "quic/internal/handshake/aead.h"
#include "quic/internal/handshake/cipher_suite.h"
#include "quic/internal/handshake/header_protector.h"

namespace quic::handshake {

namespace {

constexpr std::array<uint8_t, 20> kSaltV1 = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                             0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::array<uint8_t, 20> kSaltV2 = {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
                                             0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9};

}  // namespace

initialSecrets computeSecrets(const protocol::ConnectionID& connID, protocol::Version v) {
  // Every version other than Version2 falls back to the version 1 salt.
  const std::span<const uint8_t> salt = v == protocol::Version2 ? std::span<const uint8_t>(kSaltV2) : kSaltV1;
  const std::vector<uint8_t> initialSecret = hkdfExtract(HashFunc::SHA256, connID.Bytes(), salt);
  return initialSecrets{
      hkdfExpandLabel(HashFunc::SHA256, initialSecret, {}, "client in", 32),
      hkdfExpandLabel(HashFunc::SHA256, initialSecret, {}, "server in", 32),
  };
}

InitialAEAD NewInitialAEAD(const protocol::ConnectionID& connID, protocol::Perspective pers, protocol::Version v) {
  const initialSecrets secrets = computeSecrets(connID, v);
  // A client seals with "client in" and opens with "server in"; a server does the reverse, which
  // pairs each sealer with the other side's opener.
  const std::vector<uint8_t>& mySecret = pers == protocol::PerspectiveClient ? secrets.client : secrets.server;
  const std::vector<uint8_t>& otherSecret = pers == protocol::PerspectiveClient ? secrets.server : secrets.client;
  const cipherSuite& suite = initialSuite();
  return InitialAEAD{
      std::make_unique<longHeaderSealer>(createAEAD(suite, mySecret, v),
                                         newHeaderProtector(suite, mySecret, true, v)),
      std::make_unique<longHeaderOpener>(createAEAD(suite, otherSecret, v),
                                         newHeaderProtector(suite, otherSecret, true, v)),
  };
}

}  // namespace quic::handshake
