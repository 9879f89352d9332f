#include "quic/qlog/encoding.h"

#include "quic/internal/utils/text.h"

namespace quic::qlog {

void DurationField(Encoder& enc, std::string_view key, monotime::Duration d) {
  enc.Key(key);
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

void VersionValue(Encoder& enc, protocol::Version v) {
  enc.String(utils::Sprintf("%08x", static_cast<uint32_t>(v)));
}

void VersionsField(Encoder& enc, std::string_view key, std::span<const protocol::Version> versions) {
  enc.Key(key);
  enc.BeginArray();
  for (protocol::Version v : versions) VersionValue(enc, v);
  enc.EndArray();
}

namespace {

std::string ipv4Text(const std::array<uint8_t, 4>& a) { return utils::Sprintf("%u.%u.%u.%u", a[0], a[1], a[2], a[3]); }

// RFC 5952 text form: lower-case hex groups, the longest run (at least two)
// of zero groups replaced by "::".
std::string ipv6Text(const std::array<uint8_t, 16>& a) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string s;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      s += "::";
      i += bestLen - 1;
      continue;
    }
    if (!s.empty() && s.back() != ':') s += ':';
    s += utils::Sprintf("%x", g[i]);
  }
  return s;
}

}  // namespace

void AddressMembers(Encoder& enc, const std::optional<wire::IPv4AddrPort>& v4,
                    const std::optional<wire::IPv6AddrPort>& v6) {
  if (v4) {
    StringField(enc, "ip_v4", ipv4Text(v4->Addr));
    UintField(enc, "port_v4", v4->Port);
  }
  if (v6) {
    StringField(enc, "ip_v6", ipv6Text(v6->Addr));
    UintField(enc, "port_v6", v6->Port);
  }
}

}  // namespace quic::qlog
