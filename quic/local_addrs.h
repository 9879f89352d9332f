// The host's local IP addresses, for automatic extra paths and address
// advertisement, and the address helpers of the path code.
//
// Addresses are utils::IPAddr values: 4 bytes for IPv4, 16 for IPv6, and an
// IPv4-mapped IPv6 address always in its IPv4 form (IPAddr's own rule).
// Addresses taken from interfaces carry no zone.
//
// Threads: the functions keep no state; a lister may be called from any
// thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quic/internal/utils/error.h"
#include "quic/internal/utils/net_addr.h"

namespace quic {

// Optional capability of a socket (a rawConn): it names the local addresses
// for automatic paths itself, instead of the interface scan. No socket of the
// stack offers it.
class localAddrsProvider {
 public:
  virtual ~localAddrsProvider() = default;
  virtual std::vector<utils::IPAddr> LocalAddrs() = 0;
};

// One network interface of the host.
struct netInterface {
  std::string Name;
  bool Up = false;
  bool Loopback = false;
  // Its addresses in the platform's order; an unset entry is an address that
  // is not an IP address (a link-layer one). When AddrsErr is set the
  // addresses could not be listed.
  std::vector<utils::IPAddr> Addrs;
  utils::Error AddrsErr;
};

// The platform's list of network interfaces.
class interfaceLister {
 public:
  virtual ~interfaceLister() = default;
  // The interfaces in the platform's order.
  [[nodiscard]] virtual utils::Result<std::vector<netInterface>> Interfaces() = 0;
};

// The host's interfaces (getifaddrs on Linux), grouped by name in the order
// the platform lists them.
interfaceLister& systemInterfaces();

// The IP addresses of the interfaces that are up (and not loopback unless
// includeLoopback), unspecified and link-local IPv6 addresses (which would
// need their zone) left out and IPv6 ones only with allowIPv6; in interface
// order, then address order. An interface whose
// addresses cannot be listed is skipped; the lister's error is returned.
[[nodiscard]] utils::Result<std::vector<utils::IPAddr>> interfaceAddrs(bool includeLoopback, bool allowIPv6,
                                                                       interfaceLister& lister = systemInterfaces());

// ip without zone when it is set, and IPv4 or (with allowIPv6) IPv6; none
// otherwise.
[[nodiscard]] std::optional<utils::IPAddr> normalizeIP(const utils::IPAddr& ip, bool allowIPv6);

// ip without zone, or none when it is unset or unspecified.
[[nodiscard]] std::optional<utils::IPAddr> normalizeAutoIP(const utils::IPAddr& ip);

// The entries of addrs of remote's family (IPv4 or IPv6), in order, unset
// ones dropped; addrs unchanged when remote is not a UDP address or has no
// IP.
[[nodiscard]] std::vector<utils::IPAddr> filterIPFamily(const std::vector<utils::IPAddr>& addrs,
                                                        const utils::NetAddr& remote);

// The path code's address comparison: utils::NetAddr's operator== (two
// absent addresses are equal, otherwise network kinds and text forms).
inline bool addrsEqual(const utils::NetAddr& a, const utils::NetAddr& b) { return a == b; }

}  // namespace quic
