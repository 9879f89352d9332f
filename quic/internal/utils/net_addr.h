// Network address values: an IP address (IPv4, or IPv6 with an optional
// zone) and a network address built on it (a UDP address with a port, or a
// plain IP address).
//
// Both are small, trivially copyable values that never allocate, so path
// tables and received-datagram records copy them freely.
//
// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) without a zone is stored in
// its IPv4 form, whatever it was built from: a dual-stack socket reports IPv4
// peers that way, and they must meet the same peer seen on an IPv4 socket.
// ToSockaddr maps it back when the socket is an IPv6 one.
//
// Equality (operator==) is the one address comparison of the stack: two
// absent addresses are equal; otherwise the network kinds and the text forms
// must be equal. So IPv4 and IPv4-mapped IPv6 compare equal, and the same
// IPv6 address with a different zone does not.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "quic/internal/utils/error.h"

namespace quic::utils {

// An IP address: unset, IPv4, or IPv6 with an optional zone (interface name
// or decimal index, at most MaxZoneLen bytes).
class IPAddr {
 public:
  static constexpr size_t MaxZoneLen = 15;  // IF_NAMESIZE - 1

  // The unset address.
  constexpr IPAddr() = default;

  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IPAddr V4(std::span<const uint8_t, 4> b);
  // 16 address bytes; an IPv4-mapped address without zone becomes IPv4.
  // Fails when the zone is longer than MaxZoneLen or holds a '%' or NUL.
  [[nodiscard]] static Result<IPAddr> V6(std::span<const uint8_t, 16> b, std::string_view zone = {});
  // The wire form: 4 or 16 bytes (no zone). Any other length fails.
  [[nodiscard]] static Result<IPAddr> FromBytes(std::span<const uint8_t> b);
  // Text form: "192.0.2.1", "2001:db8::1", "fe80::1%eth0".
  [[nodiscard]] static Result<IPAddr> Parse(std::string_view text);

  bool IsSet() const { return family_ != 0; }
  bool Is4() const { return family_ == 4; }
  bool Is6() const { return family_ == 6; }
  // 4 bytes for IPv4, 16 for IPv6, none when unset.
  std::span<const uint8_t> Bytes() const { return {bytes_.data(), family_ == 4 ? 4u : family_ == 6 ? 16u : 0u}; }
  // The 16-byte form (IPv4 as IPv4-mapped); all zero when unset.
  std::array<uint8_t, 16> As16() const;
  std::string_view Zone() const { return {zone_.data(), zoneLen_}; }

  // 0.0.0.0 or ::.
  bool IsUnspecified() const;
  // 127.0.0.0/8 or ::1.
  bool IsLoopback() const;
  // 224.0.0.0/4 or ff00::/8.
  bool IsMulticast() const;
  // The limited broadcast address 255.255.255.255.
  bool IsBroadcast() const;

  // "192.0.2.1", RFC 5952 form for IPv6 ("2001:db8::1", "fe80::1%eth0");
  // "<nil>" when unset.
  std::string String() const;

  friend bool operator==(const IPAddr& a, const IPAddr& b);

 private:
  std::array<uint8_t, 16> bytes_{};
  std::array<char, MaxZoneLen> zone_{};
  uint8_t zoneLen_ = 0;
  uint8_t family_ = 0;  // 0 unset, 4, 6
};

// A network address: absent, a UDP address (IP, possibly unset, and port) or
// a plain IP address (no port).
class NetAddr {
 public:
  enum class Kind : uint8_t { None = 0, UDP = 1, IP = 2 };

  // The absent address.
  constexpr NetAddr() = default;

  static NetAddr UDP(const IPAddr& ip, uint16_t port);
  static NetAddr FromIP(const IPAddr& ip);
  // "192.0.2.1:443", "[2001:db8::1]:443", "[fe80::1%eth0]:443", ":443"
  // (no IP). Host names are not resolved.
  [[nodiscard]] static Result<NetAddr> ParseUDP(std::string_view text);

  // A UDP address from a socket address (AF_INET or AF_INET6). A scope ID
  // becomes the zone: the interface's name, or its decimal index when the
  // interface is unknown. Other families and short lengths fail.
  [[nodiscard]] static Result<NetAddr> FromSockaddr(const sockaddr* sa, socklen_t len);
  [[nodiscard]] static Result<NetAddr> FromSockaddr(const sockaddr_storage& ss) {
    return FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), sizeof(ss));
  }
  // Writes the address as a socket address and returns its length. `family`
  // is the socket's: AF_INET6 gives IPv4 addresses in IPv4-mapped form and an
  // unset IP as ::, AF_INET gives an unset IP as 0.0.0.0 and refuses IPv6,
  // AF_UNSPEC takes the address's own family and refuses an unset IP. A plain
  // IP address gets port 0; an absent address and an unknown zone fail.
  [[nodiscard]] Result<socklen_t> ToSockaddr(sockaddr_storage* out, int family = AF_UNSPEC) const;

  Kind GetKind() const { return kind_; }
  bool IsSet() const { return kind_ != Kind::None; }
  bool IsUDP() const { return kind_ == Kind::UDP; }
  bool IsPlainIP() const { return kind_ == Kind::IP; }
  // "udp", "ip", or "" when absent.
  std::string_view Network() const;
  const IPAddr& IP() const { return ip_; }
  uint16_t Port() const { return port_; }

  // "192.0.2.1:443", "[2001:db8::1]:443", ":443" for a UDP address, the IP's
  // text for a plain IP address, "<nil>" when absent.
  std::string String() const;

  friend bool operator==(const NetAddr& a, const NetAddr& b);

 private:
  IPAddr ip_;
  uint16_t port_ = 0;
  Kind kind_ = Kind::None;
};

std::ostream& operator<<(std::ostream& os, const IPAddr& a);
std::ostream& operator<<(std::ostream& os, const NetAddr& a);

}  // namespace quic::utils
