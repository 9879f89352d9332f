// Helpers that write the qlog package's values to an Encoder; used by the
// event and frame encoders of this folder.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "quic/internal/monotime/monotime.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/version.h"
#include "quic/qlog/types.h"
#include "quic/qlogwriter/qlogwriter.h"

namespace quic::qlog {

using qlogwriter::Encoder;

inline void StringField(Encoder& enc, std::string_view key, std::string_view v) {
  enc.Key(key);
  enc.String(v);
}
inline void IntField(Encoder& enc, std::string_view key, int64_t v) {
  enc.Key(key);
  enc.Int(v);
}
inline void UintField(Encoder& enc, std::string_view key, uint64_t v) {
  enc.Key(key);
  enc.Uint(v);
}
inline void BoolField(Encoder& enc, std::string_view key, bool v) {
  enc.Key(key);
  enc.Bool(v);
}
// Durations as milliseconds, the unit of the qlog schemas.
void DurationField(Encoder& enc, std::string_view key, monotime::Duration d);
// Byte strings as lower-case hex.
void HexField(Encoder& enc, std::string_view key, std::span<const uint8_t> b);
void ConnectionIDField(Encoder& enc, std::string_view key, const protocol::ConnectionID& c);
// Secrets (stateless-reset tokens) only as a non-reversible fingerprint.
void SecretField(Encoder& enc, std::string_view key, std::span<const uint8_t> secret);
// A transport error code by its lower-case name ("flow_control_error",
// "crypto_error 0x128"); codes without a name as numbers.
void TransportErrorCodeField(Encoder& enc, std::string_view key, uint64_t code);
// A version as 8 hex digits.
void VersionValue(Encoder& enc, protocol::Version v);
void VersionsField(Encoder& enc, std::string_view key, std::span<const protocol::Version> versions);
template <class Tag>
void VocabularyField(Encoder& enc, std::string_view key, Vocabulary<Tag> v) {
  if (!v.Empty()) StringField(enc, key, v.String());
}

// {"ip_v4", "port_v4", "ip_v6", "port_v6"} members for the set families.
void AddressMembers(Encoder& enc, const std::optional<wire::IPv4AddrPort>& v4,
                    const std::optional<wire::IPv6AddrPort>& v6);

}  // namespace quic::qlog
