#include "quic/default_multipath_controller.h"

#include <mutex>

#include "quic/internal/utils/check.h"

namespace quic {

namespace {

using protocol::ByteCount;
using protocol::InvalidPathID;
using protocol::PathID;
using utils::NetAddr;

// A stored local address of a path that accepts datagrams on any IP: unset or
// unspecified IP, same kind (and port, for UDP).
bool wildcardMatch(const NetAddr& stored, const NetAddr& actual) {
  const utils::IPAddr& ip = stored.IP();
  if (ip.IsSet() && !ip.IsUnspecified()) return false;
  if (stored.IsUDP() && actual.IsUDP()) return stored.Port() == actual.Port();
  return stored.IsPlainIP() && actual.IsPlainIP();
}

// An address that only the peer named may belong to anyone: no data goes
// there before the connection has validated it (RFC 9000 section 8.2).
bool heldBack(const DefaultMultipathController::PathStatus& s) { return s.PeerAdvertised && !s.Validated; }

// Scratch for SelectPath: several threads select at once under the shared
// lock, so each keeps its own, and it keeps its capacity between calls.
struct selectScratch {
  std::vector<SchedulerPathInfo> snapshot;
  std::vector<const PathInfo*> infos;
};

}  // namespace

DefaultMultipathController::DefaultMultipathController(std::shared_ptr<PathScheduler> scheduler)
    : DefaultMultipathController(std::move(scheduler), DuplicationSettings{}) {}

DefaultMultipathController::DefaultMultipathController(std::shared_ptr<PathScheduler> scheduler,
                                                       DuplicationSettings duplication)
    : scheduler_(scheduler ? std::move(scheduler) : NewLowLatencyScheduler()),
      statistics_(dynamic_cast<schedulerStatisticsProvider*>(scheduler_.get())),
      enableDuplication_(duplication.Enable),
      duplicationUnprobed_(duplication.Unprobed),
      duplicationQuota_(duplication.Quota) {}

std::shared_ptr<DefaultMultipathController> NewDefaultMultipathController(std::shared_ptr<PathScheduler> scheduler) {
  return std::make_shared<DefaultMultipathController>(std::move(scheduler));
}

std::optional<PathID> DefaultMultipathController::PathIDForPacket(const NetAddr& remote, const NetAddr& local) {
  std::shared_lock lock(mu_);
  // The table has no order, so a datagram that fits both a path bound to its
  // exact local address and a wildcard path must not land on either by
  // chance: exact matches first, then wildcards, the lowest ID within each.
  std::optional<PathID> exact;
  std::optional<PathID> wildcard;
  for (const auto& [id, p] : paths_) {
    const PathInfo& info = p.s.Info;
    if (!(info.RemoteAddr == remote)) continue;
    if (info.LocalAddr == local) {
      if (!exact || id < *exact) exact = id;
    } else if (wildcardMatch(info.LocalAddr, local)) {
      if (!wildcard || id < *wildcard) wildcard = id;
    }
  }
  return exact ? exact : wildcard;
}

std::optional<PathInfo> DefaultMultipathController::SelectPath(const PathSelectionContext& ctx) {
  std::shared_lock lock(mu_);
  if (paths_.empty()) return std::nullopt;
  static thread_local selectScratch scratch;
  scratch.snapshot.clear();
  scratch.infos.clear();
  for (const auto& [id, p] : paths_) {
    if (heldBack(p.s)) continue;
    SchedulerPathInfo& si = scratch.snapshot.emplace_back();
    si.PathID = id;
    si.RemoteAddr = p.remoteText;
    si.SendingAllowed = p.s.SendingAllowed;
    si.CongestionLimited = p.s.CongestionLimited;
    si.BytesInFlight = p.s.BytesInFlight;
    si.CongestionWindow = p.s.CongestionWindow;
    si.SmoothedRTT = p.s.SmoothedRTT;
    si.RTTVar = p.s.RTTVar;
    si.PotentiallyFailed = p.s.PotentiallyFailed;
    si.PacketsSent = p.s.PacketsSent;
    si.BytesSent = p.s.BytesSent;
    si.PacketsLost = p.s.PacketsLost;
    si.PacketsRetransmitted = 0;
    scratch.infos.push_back(&p.s.Info);
  }
  if (scratch.snapshot.empty()) return std::nullopt;
  const SchedulerPathInfo* chosen = scheduler_->SelectPath(scratch.snapshot, ctx.HasRetransmission);
  if (chosen == nullptr) return std::nullopt;
  PLEXORA_CHECK(chosen >= scratch.snapshot.data() && chosen < scratch.snapshot.data() + scratch.snapshot.size(),
                "PathScheduler chose a path outside its snapshot");
  return *scratch.infos[static_cast<size_t>(chosen - scratch.snapshot.data())];
}

void DefaultMultipathController::addLocked(PathID id, const PathInfo& info, bool peerAdvertised) {
  pathState p;
  p.s.Info = info;
  p.s.Info.ID = id;
  p.s.SendingAllowed = true;
  p.s.PeerAdvertised = peerAdvertised;
  if (info.RemoteAddr.IsSet()) p.remoteText = info.RemoteAddr.String();
  paths_.emplace(id, std::move(p));
}

PathID DefaultMultipathController::allocateIDLocked() {
  // IDs given by RegisterPath or an explicit AddPath may lie ahead of the
  // counter; skip them rather than overwrite their paths. InvalidPathID is
  // never a path's ID (the counter wraps past it).
  PathID id = nextPathID_;
  while (id == InvalidPathID || paths_.contains(id)) id++;
  nextPathID_ = id + 1;
  return id;
}

void DefaultMultipathController::RegisterPath(const PathInfo& info) {
  // InvalidPathID stands for the default path; as a table key it would also
  // wrap the counter to 0.
  if (info.ID == InvalidPathID) return;
  std::unique_lock lock(mu_);
  if (paths_.contains(info.ID)) return;
  if (info.ID >= nextPathID_) nextPathID_ = info.ID + 1;
  addLocked(info.ID, info, false);
}

AddPathResult DefaultMultipathController::AddPath(const PathInfo& info) {
  std::unique_lock lock(mu_);
  PathID id = info.ID;
  if (id == InvalidPathID) {
    id = allocateIDLocked();
  } else if (paths_.contains(id)) {
    return {id, false};
  }
  addLocked(id, info, false);
  return {id, true};
}

void DefaultMultipathController::ValidatePath(PathID) {}

std::vector<PathInfo> DefaultMultipathController::GetAvailablePaths() {
  std::shared_lock lock(mu_);
  std::vector<PathInfo> out;
  for (const auto& [id, p] : paths_) {
    if (p.s.SendingAllowed && !p.s.PotentiallyFailed && p.s.Info.RemoteAddr.IsSet() && !heldBack(p.s)) {
      out.push_back(p.s.Info);
    }
  }
  return out;
}

std::optional<PathInfo> DefaultMultipathController::PathInfoForID(PathID id) {
  std::shared_lock lock(mu_);
  auto it = paths_.find(id);
  if (it == paths_.end()) return std::nullopt;
  return it->second.s.Info;
}

void DefaultMultipathController::HandleAddAddressFrame(const wire::AddAddressFrame& frame) {
  const size_t want = frame.IPVersion == 4 ? 4 : frame.IPVersion == 6 ? 16 : 0;
  if (want == 0 || frame.Address.size() != want) return;
  auto ip = utils::IPAddr::FromBytes(frame.Address);
  if (!ip) return;
  // The peer may name any address; never aim packets at one that cannot be
  // a peer's.
  if (ip->IsUnspecified() || ip->IsMulticast() || ip->IsBroadcast()) return;
  NetAddr remote = NetAddr::UDP(*ip, frame.Port);

  std::unique_lock lock(mu_);
  auto zero = paths_.find(0);
  if (zero == paths_.end() || !zero->second.s.Info.LocalAddr.IsSet()) return;
  for (const auto& [id, p] : paths_) {
    if (p.s.Info.RemoteAddr == remote) return;
  }
  // Each advertisement costs a table entry; keep the peer from growing the
  // table without bound.
  if (paths_.size() >= MaxPathsForAddAddress) return;
  PathInfo info;
  info.LocalAddr = zero->second.s.Info.LocalAddr;
  info.RemoteAddr = remote;
  info.IfIndex = 0;
  addLocked(allocateIDLocked(), info, true);
}

void DefaultMultipathController::OnPacketSent(PathID id, ByteCount size) {
  std::unique_lock lock(mu_);
  auto it = paths_.find(id);
  if (it == paths_.end()) return;
  it->second.s.PacketsSent++;
  it->second.s.BytesSent += size;
  scheduler_->UpdateQuota(id, size);
}

void DefaultMultipathController::OnPacketAcked(PathID) {}

void DefaultMultipathController::OnPacketLost(PathID id) {
  std::unique_lock lock(mu_);
  auto it = paths_.find(id);
  if (it != paths_.end()) it->second.s.PacketsLost++;
}

void DefaultMultipathController::UpdatePathState(PathID id, const PathStateUpdate& u) {
  std::unique_lock lock(mu_);
  auto it = paths_.find(id);
  if (it == paths_.end()) return;
  PathStatus& s = it->second.s;
  if (u.SendingAllowed) s.SendingAllowed = *u.SendingAllowed;
  if (u.CongestionLimited) s.CongestionLimited = *u.CongestionLimited;
  if (u.BytesInFlight) s.BytesInFlight = *u.BytesInFlight;
  if (u.CongestionWindow) s.CongestionWindow = *u.CongestionWindow;
  if (u.SmoothedRTT) s.SmoothedRTT = *u.SmoothedRTT;
  if (u.RTTVar) s.RTTVar = *u.RTTVar;
  if (u.PotentiallyFailed) s.PotentiallyFailed = *u.PotentiallyFailed;
  if (u.Validated) s.Validated = *u.Validated;
}

uint64_t DefaultMultipathController::quotaLocked(PathID id) const {
  if (statistics_ == nullptr) return 0;
  auto stats = statistics_->GetStatistics();
  auto it = stats.find(id);
  return it == stats.end() ? 0 : it->second.Quota;
}

std::optional<PathID> DefaultMultipathController::ShouldDuplicatePacket(PathID sentOnPath) {
  std::shared_lock lock(mu_);
  if (!enableDuplication_ || !paths_.contains(sentOnPath)) return std::nullopt;
  uint64_t sentQuota = quotaLocked(sentOnPath);
  for (const auto& [id, p] : paths_) {
    if (id == sentOnPath || !p.s.SendingAllowed || heldBack(p.s)) continue;
    if (duplicationUnprobed_ && p.s.SmoothedRTT > monotime::Duration::zero()) continue;
    uint64_t q = quotaLocked(id);
    if (q < sentQuota && sentQuota - q <= duplicationQuota_) return id;
  }
  return std::nullopt;
}

std::optional<DefaultMultipathController::PathStatus> DefaultMultipathController::PathStatusForID(PathID id) const {
  std::shared_lock lock(mu_);
  auto it = paths_.find(id);
  if (it == paths_.end()) return std::nullopt;
  return it->second.s;
}

std::vector<DefaultMultipathController::PathStatus> DefaultMultipathController::PathStatuses() const {
  std::shared_lock lock(mu_);
  std::vector<PathStatus> out;
  out.reserve(paths_.size());
  for (const auto& [id, p] : paths_) out.push_back(p.s);
  return out;
}

}  // namespace quic
