/*
 * Turns durations, byte strings, connection IDs, error codes, versions and addresses into output
 * on an Encoder. Helpers that take a key write it before the value, so the caller must already
 * have an object open, while VersionValue writes a bare value for use after a key or inside an
 * array.
 */
#include "quic/qlog/encoding.h"

#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/net_addr.h"
#include "quic/internal/utils/text.h"

namespace quic::qlog {

void DurationField(Encoder& enc, std::string_view key, monotime::Duration d) {
  enc.Key(key);
  // The divisor takes the count as nanoseconds, so 1,500,000 becomes 1.5 and fractions of a
  // millisecond are kept.
  enc.Float(static_cast<double>(d.count()) / 1e6);
}

void HexField(Encoder& enc, std::string_view key, std::span<const uint8_t> b) {
  StringField(enc, key, utils::HexBytes(b));
}

void ConnectionIDField(Encoder& enc, std::string_view key, const protocol::ConnectionID& c) {
  HexField(enc, key, c.Bytes());
}

void SecretField(Encoder& enc, std::string_view key, std::span<const uint8_t> secret) {
  // Traces are written to files: a stateless-reset token in the clear would
  // let anyone who reads them end the connection.
  StringField(enc, key, utils::SecretFingerprint(secret));
}

void TransportErrorCodeField(Encoder& enc, std::string_view key, uint64_t code) {
  enc.Key(key);
  // Crypto errors lie above the last named code, so they are exempted here; 0x4242 is neither and
  // goes out as the number 16962.
  if (code > qerr::NoViablePathError && !qerr::IsCryptoError(code)) {
    enc.Uint(code);
    return;
  }
  std::string name = qerr::CodeString(code);
  for (char& c : name) {
    // Only ASCII letters change, whatever the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  enc.String(name);
}

void VersionValue(Encoder& enc, protocol::Version v) {
  enc.String(utils::Sprintf("%08x", static_cast<uint32_t>(v)));
}

void VersionsField(Encoder& enc, std::string_view key, std::span<const protocol::Version> versions) {
  enc.Key(key);
  enc.BeginArray();
  for (protocol::Version v : versions) VersionValue(enc, v);
  enc.EndArray();
}

void AddressMembers(Encoder& enc, const std::optional<wire::IPv4AddrPort>& v4,
                    const std::optional<wire::IPv6AddrPort>& v6) {
  // An absent family leaves no keys at all.
  if (v4) {
    StringField(enc, "ip_v4", utils::IPAddr::V4(v4->Addr).String());
    UintField(enc, "port_v4", v4->Port);
  }
  if (v6) {
    // Without a zone this cannot fail.
    utils::Result<utils::IPAddr> ip = utils::IPAddr::V6(v6->Addr);
    StringField(enc, "ip_v6", ip ? ip->String() : utils::HexBytes(v6->Addr));
    UintField(enc, "port_v6", v6->Port);
  }
}

}  // namespace quic::qlog
