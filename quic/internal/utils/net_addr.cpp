/*
 * Converts addresses between text, wire bytes, socket structures and the IPAddr and NetAddr
 * values. IPv6 input from these sources goes through IPAddr::V6, which checks the zone and turns
 * an unzoned IPv4-mapped address into IPv4, so later comparisons can work on the stored form
 * directly. NetAddr adds a kind and a port: ParseUDP and FromSockaddr build on the IPAddr
 * factories, and ToSockaddr goes the other way, guided by the family of the socket. Both String
 * methods format into a stack buffer through formatIP and rely on the length it returns, not on a
 * terminator.
 */
#include "quic/internal/utils/net_addr.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ostream>

namespace quic::utils {

namespace {

constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Compares the first 12 bytes only; the IPv4 address sits in the last 4, which is why callers read
// from offset 12.
bool isV4Mapped(std::span<const uint8_t, 16> b) { return std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), b.begin()); }

bool allZero(std::span<const uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

// Longest enough text: "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255" is
// 45 bytes; with "%", a zone, brackets and ":65535" it stays below 80.
constexpr size_t kTextBuf = 80;

size_t formatV4(const uint8_t* b, char* out) {
  int n = std::snprintf(out, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return static_cast<size_t>(n);
}

// RFC 5952: lower-case hex without leading zeros, the longest run of two or
// more zero groups (the first of equal runs) shortened to "::", and the
// IPv4-mapped form with a dotted tail (section 5).
size_t formatV6(std::span<const uint8_t, 16> b, char* out) {
  char* p = out;
  if (isV4Mapped(b)) {
    std::memcpy(p, "::ffff:", 7);
    p += 7;
    return 7 + formatV4(b.data() + 12, p);
  }
  uint16_t g[8];
  // Bytes are in network order, so 0x20, 0x01 becomes the group 0x2001.
  for (int i = 0; i < 8; i++) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int bestStart = -1;
  int bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) j++;
    // The strict comparison keeps the earlier of two equally long runs.
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  // A single zero group is written as "0". Resetting both values also keeps the separator test
  // below from matching a run that is not shortened.
  if (bestLen < 2) {
    bestStart = -1;
    bestLen = 0;
  }
  // For 2001:db8:0:0:1:0:0:1 the chosen run starts at 2 with length 2. The loop writes "2001" and
  // ":db8", then "::" for groups 2 and 3, then "1" without a colon, then ":0", ":0" and ":1",
  // giving "2001:db8::1:0:0:1".
  for (int i = 0; i < 8; i++) {
    if (i == bestStart) {
      *p++ = ':';
      *p++ = ':';
      // Moves to the last group of the run; the loop's own increment then steps past it.
      i += bestLen - 1;
      continue;
    }
    // No colon goes before the first group or right after the "::", which already ends in one.
    if (i > 0 && i != bestStart + bestLen) *p++ = ':';
    p = std::to_chars(p, p + 4, g[i], 16).ptr;
  }
  return static_cast<size_t>(p - out);
}

// Text of the IP (with zone) into out; returns its length. out holds kTextBuf.
size_t formatIP(const IPAddr& ip, char* out) {
  if (ip.Is4()) return formatV4(ip.Bytes().data(), out);
  auto b = ip.As16();
  size_t n = formatV6(std::span<const uint8_t, 16>(b), out);
  std::string_view zone = ip.Zone();
  if (!zone.empty()) {
    out[n++] = '%';
    // V6 limits the zone to MaxZoneLen bytes, which is what keeps this copy inside the buffer.
    std::memcpy(out + n, zone.data(), zone.size());
    n += zone.size();
  }
  return n;
}

}  // namespace

IPAddr IPAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IPAddr ip;
  ip.family_ = 4;
  ip.bytes_[0] = a;
  ip.bytes_[1] = b;
  ip.bytes_[2] = c;
  ip.bytes_[3] = d;
  return ip;
}

IPAddr IPAddr::V4(std::span<const uint8_t, 4> b) { return V4(b[0], b[1], b[2], b[3]); }

Result<IPAddr> IPAddr::V6(std::span<const uint8_t, 16> b, std::string_view zone) {
  // Has to come before the copy into zone_, which holds exactly MaxZoneLen bytes and no
  // terminator.
  if (zone.size() > MaxZoneLen) return Failure(Errorf("IPv6 zone too long: %zu bytes", zone.size()));
  if (zone.find('%') != std::string_view::npos || zone.find('\0') != std::string_view::npos) {
    return Failure(NewError("invalid IPv6 zone"));
  }
  // The IPv4 form has no place for a zone, so a mapped address that carries one stays IPv6 and
  // does not equal its plain IPv4 counterpart.
  if (zone.empty() && isV4Mapped(b)) return V4(b[12], b[13], b[14], b[15]);
  IPAddr ip;
  ip.family_ = 6;
  std::copy(b.begin(), b.end(), ip.bytes_.begin());
  std::copy(zone.begin(), zone.end(), ip.zone_.begin());
  ip.zoneLen_ = static_cast<uint8_t>(zone.size());
  return ip;
}

Result<IPAddr> IPAddr::FromBytes(std::span<const uint8_t> b) {
  if (b.size() == 4) return V4(std::span<const uint8_t, 4>(b.data(), 4));
  if (b.size() == 16) return V6(std::span<const uint8_t, 16>(b.data(), 16));
  return Failure(Errorf("invalid IP address length: %zu", b.size()));
}

Result<IPAddr> IPAddr::Parse(std::string_view text) {
  // inet_pton needs a terminated string; anything longer than the longest
  // address with zone is no address.
  char buf[kTextBuf];
  std::string_view addr = text;
  std::string_view zone;
  // Splits at the first '%': "fe80::1%eth0" gives "fe80::1" and "eth0". A second '%' stays in the
  // zone and is refused by V6.
  if (size_t pct = text.find('%'); pct != std::string_view::npos) {
    addr = text.substr(0, pct);
    zone = text.substr(pct + 1);
    // Must be caught here, because V6 takes an empty zone to mean no zone and would accept
    // "fe80::1%".
    if (zone.empty()) return Failure(Errorf("invalid IP address: %.*s", int(text.size()), text.data()));
  }
  // The comparison is >= so that one byte is left for the terminator.
  if (addr.size() >= sizeof(buf)) return Failure(NewError("invalid IP address: too long"));
  std::memcpy(buf, addr.data(), addr.size());
  buf[addr.size()] = '\0';
  // Text without a colon can only be IPv4, where a zone is an error.
  if (addr.find(':') == std::string_view::npos) {
    uint8_t b4[4];
    if (!zone.empty() || inet_pton(AF_INET, buf, b4) != 1) {
      return Failure(Errorf("invalid IP address: %.*s", int(text.size()), text.data()));
    }
    return V4(b4[0], b4[1], b4[2], b4[3]);
  }
  uint8_t b6[16];
  if (inet_pton(AF_INET6, buf, b6) != 1) {
    return Failure(Errorf("invalid IP address: %.*s", int(text.size()), text.data()));
  }
  return V6(std::span<const uint8_t, 16>(b6), zone);
}

std::array<uint8_t, 16> IPAddr::As16() const {
  std::array<uint8_t, 16> out{};
  if (family_ == 6) return bytes_;
  if (family_ == 4) {
    std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), out.begin());
    std::copy(bytes_.begin(), bytes_.begin() + 4, out.begin() + 12);
  }
  return out;
}

// The IsSet test is needed because allZero is true for the empty span of an unset address.
bool IPAddr::IsUnspecified() const { return IsSet() && allZero(Bytes()); }

bool IPAddr::IsLoopback() const {
  if (family_ == 4) return bytes_[0] == 127;
  if (family_ != 6) return false;
  return allZero(std::span<const uint8_t>(bytes_.data(), 15)) && bytes_[15] == 1;
}

bool IPAddr::IsMulticast() const {
  // The mask keeps the top four bits, so first bytes 224 (0xe0) to 239 (0xef) match and 240 (0xf0)
  // does not.
  if (family_ == 4) return (bytes_[0] & 0xf0) == 0xe0;
  if (family_ == 6) {
    // A zoned IPv4-mapped address stays IPv6; judge its IPv4 part.
    if (isV4Mapped(std::span<const uint8_t, 16>(bytes_))) return (bytes_[12] & 0xf0) == 0xe0;
    return bytes_[0] == 0xff;
  }
  return false;
}

bool IPAddr::IsBroadcast() const {
  const uint8_t* v4 = nullptr;
  if (family_ == 4) v4 = bytes_.data();
  if (family_ == 6 && isV4Mapped(std::span<const uint8_t, 16>(bytes_))) v4 = bytes_.data() + 12;
  return v4 != nullptr && v4[0] == 0xff && v4[1] == 0xff && v4[2] == 0xff && v4[3] == 0xff;
}

std::string IPAddr::String() const {
  if (!IsSet()) return "<nil>";
  char buf[kTextBuf];
  // formatIP runs while the constructor's arguments are evaluated, so buf is filled before the
  // string copies it.
  return std::string(buf, formatIP(*this, buf));
}

bool operator==(const IPAddr& a, const IPAddr& b) {
  // With equal families both sides have the same byte count, so the length of a's span also bounds
  // the read from b. Two unset addresses compare empty spans and are equal.
  if (a.family_ != b.family_) return false;
  auto ab = a.Bytes();
  return std::equal(ab.begin(), ab.end(), b.bytes_.begin()) && a.Zone() == b.Zone();
}

NetAddr NetAddr::UDP(const IPAddr& ip, uint16_t port) {
  NetAddr a;
  a.kind_ = Kind::UDP;
  a.ip_ = ip;
  a.port_ = port;
  return a;
}

NetAddr NetAddr::FromIP(const IPAddr& ip) {
  NetAddr a;
  a.kind_ = Kind::IP;
  a.ip_ = ip;
  return a;
}

Result<NetAddr> NetAddr::ParseUDP(std::string_view text) {
  // Every refusal reports the whole input; the more specific error from IPAddr::Parse is dropped.
  auto bad = [&] { return Failure(Errorf("invalid UDP address: %.*s", int(text.size()), text.data())); };
  // The last colon separates the port, since an IPv6 host has colons of its own.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return bad();
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) return bad();
  } else if (host.find(':') != std::string_view::npos) {
    return bad();  // an IPv6 host needs brackets
  }
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // from_chars accepts no sign for an unsigned type and stops at the first non-digit, so end shows
  // trailing text such as "80x". p is wider than 16 bits, so 65536 is seen as too large and does
  // not wrap to 0.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p > 65535) return bad();
  IPAddr ip;
  if (!host.empty()) {
    auto parsed = IPAddr::Parse(host);
    if (!parsed) return bad();
    ip = *parsed;
  }
  return UDP(ip, static_cast<uint16_t>(p));
}

Result<NetAddr> NetAddr::FromSockaddr(const sockaddr* sa, socklen_t len) {
  // The length must cover the family field before that field is read; each branch then checks for
  // its full structure.
  if (sa == nullptr || len < static_cast<socklen_t>(sizeof(sa_family_t))) {
    return Failure(NewError("socket address too short"));
  }
  if (sa->sa_family == AF_INET) {
    if (len < static_cast<socklen_t>(sizeof(sockaddr_in))) return Failure(NewError("socket address too short"));
    sockaddr_in in;
    // Copying into a local avoids reading through a pointer that may not be aligned for
    // sockaddr_in.
    std::memcpy(&in, sa, sizeof(in));
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &in.sin_addr, 4);
    return UDP(IPAddr::V4(std::span<const uint8_t, 4>(b)), ntohs(in.sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    if (len < static_cast<socklen_t>(sizeof(sockaddr_in6))) return Failure(NewError("socket address too short"));
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof(in6));
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    char zone[IF_NAMESIZE] = {};
    std::string_view z;
    if (in6.sin6_scope_id != 0) {
      // if_indextoname asks the kernel; only scoped (link-local) addresses
      // pay for it.
      if (if_indextoname(in6.sin6_scope_id, zone) != nullptr) {
        z = std::string_view(zone, strnlen(zone, sizeof(zone)));
      } else {
        // A 32-bit index has at most 10 decimal digits and so fits. z points into the local array,
        // which is fine because V6 copies the zone into the address.
        auto r = std::to_chars(zone, zone + sizeof(zone), in6.sin6_scope_id);
        z = std::string_view(zone, static_cast<size_t>(r.ptr - zone));
      }
    }
    auto ip = IPAddr::V6(std::span<const uint8_t, 16>(b), z);
    if (!ip) return Failure(ip.error());
    return UDP(*ip, ntohs(in6.sin6_port));
  }
  return Failure(Errorf("unsupported address family %d", int(sa->sa_family)));
}

Result<socklen_t> NetAddr::ToSockaddr(sockaddr_storage* out, int family) const {
  if (!IsSet()) return Failure(NewError("no address"));
  if (family != AF_UNSPEC && family != AF_INET && family != AF_INET6) {
    return Failure(Errorf("unsupported address family %d", family));
  }
  // Clears the whole storage, so a failure further down leaves zeros there and not a partial
  // address.
  std::memset(out, 0, sizeof(*out));
  uint16_t port = htons(port_);
  if (!ip_.IsSet() && family == AF_UNSPEC) return Failure(NewError("address has no IP"));
  bool want4 = family == AF_INET || (family == AF_UNSPEC && ip_.Is4());
  if (want4) {
    if (ip_.Is6()) return Failure(Errorf("IPv6 address %s on an IPv4 socket", ip_.String().c_str()));
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = port;
    // An unset IP leaves the field zero, which is 0.0.0.0.
    if (ip_.Is4()) std::memcpy(&in.sin_addr, ip_.Bytes().data(), 4);
    std::memcpy(out, &in, sizeof(in));
    return static_cast<socklen_t>(sizeof(in));
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = port;
  if (ip_.IsSet()) {
    auto b = ip_.As16();
    std::memcpy(&in6.sin6_addr, b.data(), 16);
  }
  if (std::string_view zone = ip_.Zone(); !zone.empty()) {
    uint32_t idx = 0;
    // A zone made of digits is taken as the index itself, so "7" gives 7 without a lookup. "eth0"
    // stops at its first letter and goes to the name lookup.
    auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), idx);
    if (ec != std::errc() || end != zone.data() + zone.size()) {
      char name[IF_NAMESIZE] = {};
      // The zone has at most 15 bytes and name has 16 zeroed ones, so the name stays terminated.
      std::memcpy(name, zone.data(), zone.size());
      idx = if_nametoindex(name);
      if (idx == 0) return Failure(Errorf("unknown IPv6 zone %s", name));
    }
    in6.sin6_scope_id = idx;
  }
  std::memcpy(out, &in6, sizeof(in6));
  return static_cast<socklen_t>(sizeof(in6));
}

std::string_view NetAddr::Network() const {
  switch (kind_) {
    case Kind::UDP:
      return "udp";
    case Kind::IP:
      return "ip";
    case Kind::None:
      break;
  }
  return "";
}

std::string NetAddr::String() const {
  if (kind_ == Kind::None) return "<nil>";
  if (kind_ == Kind::IP) return ip_.String();
  char buf[kTextBuf + 8];
  size_t n = 0;
  // With no IP set neither branch writes anything, and the text is just the port, as in ":443".
  if (ip_.Is6()) {
    buf[n++] = '[';
    n += formatIP(ip_, buf + n);
    buf[n++] = ']';
  } else if (ip_.Is4()) {
    n += formatIP(ip_, buf + n);
  }
  buf[n++] = ':';
  n += static_cast<size_t>(std::to_chars(buf + n, buf + sizeof(buf), port_).ptr - (buf + n));
  return std::string(buf, n);
}

bool operator==(const NetAddr& a, const NetAddr& b) {
  // FromIP leaves the port at 0, so the port comparison has no effect between two plain IP
  // addresses.
  return a.kind_ == b.kind_ && a.port_ == b.port_ && a.ip_ == b.ip_;
}

std::ostream& operator<<(std::ostream& os, const IPAddr& a) { return os << a.String(); }
std::ostream& operator<<(std::ostream& os, const NetAddr& a) { return os << a.String(); }

}  // namespace quic::utils
