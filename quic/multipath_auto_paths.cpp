/*
 * Turns a connection's spare local addresses into advertisements and extra paths in a single pass.
 * maybeStartAutoPaths checks its preconditions, gets candidates from autoPathAddrs, and reduces
 * each to a normalized text key that removes duplicates. For each remaining address it queues the
 * frame first, then hands a path to addAutoPath; the two outcomes are tracked in separate sets, so
 * a refused path does not withdraw its advertisement.
 */
#include "quic/multipath_auto_paths.h"

namespace quic {

using utils::IPAddr;
using utils::NetAddr;

std::shared_ptr<wire::AddAddressFrame> newAddAddressFrame(const IPAddr& ip, uint16_t port, uint64_t id) {
  const std::span<const uint8_t> b = ip.Bytes();
  const uint8_t version = ip.Is4() ? 4 : 6;
  return std::make_shared<wire::AddAddressFrame>(id, id, version, std::vector<uint8_t>(b.begin(), b.end()), port);
}

autoPaths::autoPaths(const Config& config, autoPathsConn& conn, interfaceLister& lister)
    : autoPathsEnabled_(config.MultipathAutoPaths),
      autoAdvertise_(config.MultipathAutoAdvertise),
      configuredAddrs_(config.MultipathAutoAddrs),
      conn_(conn),
      lister_(lister) {}

AddPathResult autoPaths::addAutoPath(const PathInfo& info) {
  MultipathController* c = conn_.multipathController();
  if (c == nullptr) return {};
  // AddPath's answer is final: a refusal is returned as it is, even if the controller also offers
  // RegisterPath.
  if (auto* creator = FindCapability<multipathPathCreator>(c)) return creator->AddPath(info);
  if (auto* registrar = FindCapability<multipathPathRegistrar>(c)) {
    PathInfo withID = info;
    // RegisterPath returns nothing, so this route always reports success. Counting starts at 1
    // because path 0 is the connection's own.
    withID.ID = nextAutoPathID_++;
    registrar->RegisterPath(withID);
    return {withID.ID, true};
  }
  return {};
}

std::vector<IPAddr> autoPaths::autoPathAddrs() {
  if (configuredAddrs_ && !configuredAddrs_->empty()) return *configuredAddrs_;
  if (localAddrsProvider* p = conn_.socketLocalAddrs()) return p->LocalAddrs();
  const IPAddr local = conn_.localAddr().IP();
  // Only a socket bound to an IPv6 address can send from IPv6 ones.
  const bool allowIPv6 = local.IsSet() && !local.Is4();
  auto addrs = interfaceAddrs(false, allowIPv6, lister_);
  return addrs ? std::move(*addrs) : std::vector<IPAddr>{};
}

void autoPaths::maybeStartAutoPaths() {
  MultipathController* c = conn_.multipathController();
  if (autoPathsStarted_ || c == nullptr || !conn_.multipathEnabled()) return;
  if (!autoPathsEnabled_ && !autoAdvertise_) return;
  // Set after the guards, so a call made too early leaves a later one free to run, but before the
  // address checks, whose early returns use up the only run.
  autoPathsStarted_ = true;

  std::vector<IPAddr> addrs = autoPathAddrs();
  if (addrs.empty()) return;
  const NetAddr local = conn_.localAddr();
  const NetAddr remote = conn_.remoteAddr();
  // Every extra address shares the socket's port.
  if (!local.IsUDP() || local.Port() == 0 || !remote.IsSet()) return;
  const uint16_t port = local.Port();
  const std::optional<IPAddr> primary = normalizeAutoIP(local.IP());
  // Only discovered addresses are narrowed to the peer's family: a list the
  // application gave, even an empty one, is taken as meant.
  if (!configuredAddrs_) addrs = filterIPFamily(addrs, remote);

  for (const IPAddr& a : addrs) {
    std::optional<IPAddr> ip = normalizeAutoIP(a);
    if (!ip || (primary && *ip == *primary)) continue;
    const std::string key = ip->String();
    if (autoAdvertise_ && !autoAdvertisedAddrs_.contains(key)) {
      conn_.queueControlFrame(newAddAddressFrame(*ip, port, nextAddAddressID_));
      autoAdvertisedAddrs_.insert(key);
      // Advances only when a frame is queued, so skipped addresses leave no gaps in the IDs.
      nextAddAddressID_++;
    }
    if (autoPathsEnabled_ && !autoAddedPaths_.contains(key)) {
      PathInfo info;
      info.ID = protocol::InvalidPathID;
      info.LocalAddr = NetAddr::UDP(*ip, port);
      info.RemoteAddr = remote;
      info.IfIndex = 0;
      AddPathResult r = addAutoPath(info);
      // The key stays unrecorded, so a repeat of this address later in the list is tried again.
      if (!r.Added) continue;
      autoAddedPaths_.insert(key);
      if (auto* v = FindCapability<multipathPathValidator>(c); v != nullptr && r.ID != protocol::InvalidPathID) {
        v->ValidatePath(r.ID);
      }
    }
  }
}

}  // namespace quic
