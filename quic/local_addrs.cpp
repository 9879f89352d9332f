/*
 * Reads the host's interfaces through getifaddrs, groups the entries by interface name and reduces
 * them to the IP addresses usable for paths. Data flows from the lister through interfaceAddrs,
 * which drops whole interfaces first and then passes single addresses through normalizeIP.
 * filterIPFamily can afterwards narrow such a list to the family of a remote address.
 */
#include "quic/local_addrs.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <span>

namespace quic {

namespace {

using utils::IPAddr;

// The address bytes alone: a zone or an IPv4-mapped form does not survive.
IPAddr withoutZone(const IPAddr& ip) {
  auto r = IPAddr::FromBytes(ip.Bytes());
  return r ? *r : IPAddr();
}

struct ifaddrsDeleter {
  void operator()(ifaddrs* p) const noexcept { freeifaddrs(p); }
};

class getifaddrsLister final : public interfaceLister {
 public:
  utils::Result<std::vector<netInterface>> Interfaces() override {
    ifaddrs* head = nullptr;
    if (getifaddrs(&head) != 0) return utils::Failure(utils::Errorf("getifaddrs: %s", std::strerror(errno)));
    // Taken over only after getifaddrs succeeded, since head holds no list otherwise; from here
    // every return frees it.
    std::unique_ptr<ifaddrs, ifaddrsDeleter> owner(head);
    std::vector<netInterface> out;
    for (const ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
      if (a->ifa_name == nullptr) continue;
      // getifaddrs gives one entry per address, so an interface with an IPv4 and an IPv6 address
      // turns up repeatedly. The pointer is looked up anew for each entry because emplace_back may
      // move the elements of out.
      netInterface* iface = nullptr;
      for (netInterface& i : out) {
        if (i.Name == a->ifa_name) iface = &i;
      }
      if (iface == nullptr) {
        iface = &out.emplace_back();
        iface->Name = a->ifa_name;
      }
      // Every entry of an interface carries the interface's flags.
      iface->Up = (a->ifa_flags & IFF_UP) != 0;
      iface->Loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
      // The interface stays listed with its flags even when this entry has no address.
      if (a->ifa_addr == nullptr) continue;
      // Stays unset for other families, and is still appended as the mark of a non-IP address.
      IPAddr ip;
      if (a->ifa_addr->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        ip = withoutZone(*IPAddr::FromBytes(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&sin->sin_addr), sizeof(sin->sin_addr))));
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
        ip = withoutZone(*IPAddr::FromBytes(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), sizeof(sin6->sin6_addr))));
      }
      iface->Addrs.push_back(ip);
    }
    return out;
  }
};

// fe80::/10. Its zone (the interface) does not survive the scan, and
// without one the address names no particular link to send from.
bool isLinkLocal6(const IPAddr& ip) {
  if (!ip.Is6()) return false;
  const std::span<const uint8_t> b = ip.Bytes();
  // The first ten bits must be 1111111010: fe80 to febf match (0xbf & 0xc0 is 0x80), fec0 does not
  // (0xc0).
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

}  // namespace

interfaceLister& systemInterfaces() {
  static getifaddrsLister lister;
  return lister;
}

std::optional<IPAddr> normalizeIP(const IPAddr& ip, bool allowIPv6) {
  if (!ip.IsSet()) return std::nullopt;
  IPAddr n = withoutZone(ip);
  // Tested after the rebuild, so an IPv4-mapped address counts as IPv4 and passes even without
  // allowIPv6.
  if (n.Is4()) return n;
  if (n.Is6() && allowIPv6) return n;
  return std::nullopt;
}

std::optional<IPAddr> normalizeAutoIP(const IPAddr& ip) {
  if (!ip.IsSet() || ip.IsUnspecified()) return std::nullopt;
  return withoutZone(ip);
}

utils::Result<std::vector<IPAddr>> interfaceAddrs(bool includeLoopback, bool allowIPv6, interfaceLister& lister) {
  auto ifaces = lister.Interfaces();
  if (!ifaces) return utils::Failure(ifaces.error());
  std::vector<IPAddr> out;
  for (const netInterface& iface : *ifaces) {
    // AddrsErr costs only this interface; the scan goes on with the next one.
    if (!iface.Up || (iface.Loopback && !includeLoopback) || iface.AddrsErr) continue;
    for (const IPAddr& a : iface.Addrs) {
      std::optional<IPAddr> ip = normalizeIP(a, allowIPv6);
      if (ip && !ip->IsUnspecified() && !isLinkLocal6(*ip)) out.push_back(*ip);
    }
  }
  return out;
}

std::vector<IPAddr> filterIPFamily(const std::vector<IPAddr>& addrs, const utils::NetAddr& remote) {
  if (!remote.IsUDP() || !remote.IP().IsSet()) return addrs;
  const bool want4 = remote.IP().Is4();
  std::vector<IPAddr> out;
  for (const IPAddr& a : addrs) {
    // IsSet comes first because a false Is4 alone does not tell an IPv6 address from an unset one.
    if (a.IsSet() && a.Is4() == want4) out.push_back(a);
  }
  return out;
}

}  // namespace quic
