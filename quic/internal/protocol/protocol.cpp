/*
 * Turns the protocol's small value types into text and wire or TLS numbers, and builds connection
 * IDs and version lists. Most functions depend on their arguments alone; the exceptions draw on
 * randomness, for connection IDs from the secure source and for version lists from a shared
 * generator behind a mutex. Values outside an enumeration get a fallback text in the ToString()
 * functions, but end in a fatal error where a number must be produced.
 */
#include "quic/internal/protocol/protocol.h"

#include <mutex>

#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/utils/check.h"
#include "quic/internal/utils/rand.h"
#include "quic/internal/utils/text.h"

namespace quic::protocol {

const char* ToString(KeyPhaseBit b) {
  switch (b) {
    case KeyPhaseZero:
      return "0";
    case KeyPhaseOne:
      return "1";
    default:
      return "undefined";
  }
}

const char* ToString(EncryptionLevel e) {
  switch (e) {
    case EncryptionInitial:
      return "Initial";
    case EncryptionHandshake:
      return "Handshake";
    case Encryption0RTT:
      return "0-RTT";
    case Encryption1RTT:
      return "1-RTT";
  }
  return "unknown";
}

// The numbers are not those of EncryptionLevel: TLS puts early data before the handshake, whereas
// the enumeration has Handshake = 2 and ZeroRTT = 3. FromTLSEncryptionLevel() is the exact
// inverse, so change both together.
int ToTLSEncryptionLevel(EncryptionLevel e) {
  switch (e) {
    case EncryptionInitial:
      return 0;
    case EncryptionHandshake:
      return 2;
    case Encryption0RTT:
      return 1;
    case Encryption1RTT:
      return 3;
  }
  utils::Fatalf("unexpected encryption level: %s", ToString(e));
}

EncryptionLevel FromTLSEncryptionLevel(int tlsLevel) {
  switch (tlsLevel) {
    case 0:
      return EncryptionInitial;
    case 1:
      return Encryption0RTT;
    case 2:
      return EncryptionHandshake;
    case 3:
      return Encryption1RTT;
  }
  utils::Fatalf("unexpect encryption level: %d", tlsLevel);
}

const char* ToString(Perspective p) {
  switch (p) {
    case PerspectiveServer:
      return "server";
    case PerspectiveClient:
      return "client";
  }
  return "invalid perspective";
}

std::string ToString(PacketType t) {
  switch (t) {
    case PacketTypeInitial:
      return "Initial";
    case PacketTypeRetry:
      return "Retry";
    case PacketTypeHandshake:
      return "Handshake";
    case PacketType0RTT:
      return "0-RTT Protected";
  }
  return utils::Sprintf("unknown packet type: %d", static_cast<int>(t));
}

std::string ToString(ECN e) {
  switch (e) {
    case ECNUnsupported:
      return "ECN unsupported";
    case ECNNon:
      return "Not-ECT";
    case ECT1:
      return "ECT(1)";
    case ECT0:
      return "ECT(0)";
    case ECNCE:
      return "CE";
  }
  return utils::Sprintf("invalid ECN value: %d", static_cast<int>(e));
}

uint8_t ToHeaderBits(ECN e) {
  switch (e) {
    case ECNNon:
      return 0;
    case ECT1:
      return 1;
    case ECT0:
      return 2;
    case ECNCE:
      return 3;
    default:
      utils::Fatal("ECN unsupported");
  }
}

// The mask lets a caller pass the whole traffic class byte: 0xba & 3 is 2, which gives ECT0. All
// four results are covered, so this never returns ECNUnsupported.
ECN ParseECNHeaderBits(uint8_t bits) {
  switch (bits & 3) {
    case 0:
      return ECNNon;
    case 1:
      return ECT1;
    case 2:
      return ECT0;
    default:
      return ECNCE;
  }
}

// Connection IDs.

const utils::Error& ErrInvalidConnectionIDLen() {
  static const utils::Error e = utils::NewError("invalid Connection ID length");
  return e;
}

ConnectionID ParseConnectionID(std::span<const uint8_t> b) {
  // Must come before the copy, which would otherwise run past the 20-byte array.
  PLEXORA_CHECK(b.size() <= MaxConnIDLen, "invalid conn id length");
  // Starts zeroed, and the copy touches only the first b.size() bytes. Equality compares the whole
  // array, so it relies on the rest staying zero.
  ConnectionID c;
  std::copy(b.begin(), b.end(), c.b_.begin());
  c.l_ = static_cast<uint8_t>(b.size());
  return c;
}

utils::Result<ConnectionID> GenerateConnectionID(int l) {
  PLEXORA_CHECK(l >= 0 && l <= MaxConnIDLen, "invalid conn id length");
  uint8_t b[MaxConnIDLen];
  // Only the first l bytes are filled and later read. If the random source fails, the error is
  // passed on and no ID is made; l = 0 yields the empty ID.
  if (utils::Error err = utils::SecureRandom(std::span<uint8_t>(b, static_cast<size_t>(l)))) {
    return utils::Failure(std::move(err));
  }
  return ParseConnectionID(std::span<const uint8_t>(b, static_cast<size_t>(l)));
}

std::string ConnectionID::String() const {
  if (l_ == 0) return "(empty)";
  return utils::HexBytes(Bytes());
}

std::string ArbitraryLenConnectionID::String() const {
  if (b_.empty()) return "(empty)";
  return utils::HexBytes(b_);
}

// Versions.

std::string ToString(Version v) {
  if (v == Version1) return "v1";
  if (v == Version2) return "v2";
  if (v == versionDraft29) return "draft-29";
  if (v == VersionUnknown) return "unknown";
  const uint32_t n = static_cast<uint32_t>(v);
  // The lower bound is excluded and the upper one included.
  if (n > static_cast<uint32_t>(gquicVersion0) && n <= static_cast<uint32_t>(maxGquicVersion)) {
    const uint32_t d = n - static_cast<uint32_t>(gquicVersion0);
    // Rebuilds the decimal version from two digits held in separate bytes. With d = 0x403 and a
    // last hex digit of 3, 10 * 1027 / 256 is 40, and adding 3 prints "gQUIC 43". The low digit
    // adds less than 1 to the division, so truncation removes it.
    return utils::Sprintf("gQUIC %u", 10 * d / 256 + n % 16);
  }
  return utils::Hex(n);
}

std::string ToString(std::span<const Version> versions) {
  std::string s = "[";
  for (size_t i = 0; i < versions.size(); ++i) {
    if (i > 0) s.push_back(' ');
    s += ToString(versions[i]);
  }
  s.push_back(']');
  return s;
}

bool IsSupportedVersion(std::span<const Version> list, Version v) {
  for (Version x : list) {
    if (x == v) return true;
  }
  return false;
}

bool IsValidVersion(Version v) { return v == Version1 || IsSupportedVersion(SupportedVersions, v); }

// Our order decides, not the peer's: ours {v2, v1} against theirs {v1, v2} picks v2. Without a
// common version the result is a default ChosenVersion.
ChosenVersion ChooseSupportedVersion(std::span<const Version> ours, std::span<const Version> theirs) {
  for (Version v : ours) {
    if (IsSupportedVersion(theirs, v)) return {v, true};
  }
  return {};
}

namespace {

// The generator changes state on each draw, so it may be used only with the mutex held.
struct greaseState {
  std::mutex versionNegotiationMx;
  utils::PCG versionNegotiationRand = utils::PCG::FromSecureSeed();
};

greaseState& grease() {
  // Built on the first call, and C++ guarantees that concurrent first calls construct it once.
  static greaseState s;
  return s;
}

Version generateReservedVersion(utils::PCG& rng) {
  const uint32_t upper = static_cast<uint32_t>(rng.Uint64() >> 32);
  // Keeps the high half of each byte and sets the low half to a, the pattern reserved for versions
  // that are never really spoken. For example, 0x12345678 becomes 0x1a3a5a7a.
  return Version{(upper & 0xf0f0f0f0u) | 0x0a0a0a0au};
}

}  // namespace

std::vector<Version> GetGreasedVersions(std::span<const Version> supported) {
  greaseState& g = grease();
  std::lock_guard lock(g.versionNegotiationMx);
  // There is one more slot than there are versions, since the reserved one may also go last. The
  // real versions keep their order around it, and an empty list gives just the reserved version.
  const size_t pos = static_cast<size_t>(g.versionNegotiationRand.Uint64n(supported.size() + 1));
  std::vector<Version> out;
  out.reserve(supported.size() + 1);
  out.insert(out.end(), supported.begin(), supported.begin() + static_cast<ptrdiff_t>(pos));
  out.push_back(generateReservedVersion(g.versionNegotiationRand));
  out.insert(out.end(), supported.begin() + static_cast<ptrdiff_t>(pos), supported.end());
  return out;
}

}  // namespace quic::protocol
