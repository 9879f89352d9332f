/*
 * Decides what to send to, and when to move to, an address the peer has started using.
 * HandlePacket records the address in paths_, borrows a connection ID for it and returns the
 * challenge and response frames; HandlePathResponseFrame later sets the validated flag, which the
 * next HandlePacket for that address reads to ask for the switch. paths_ stays ordered by
 * activity, so the front is the one to evict. A path leaves the table by eviction, a lost
 * challenge or SwitchToPath, and each of these also gives its connection ID up.
 */
#include "quic/path_manager.h"

#include <algorithm>

#include "quic/internal/utils/check.h"
#include "quic/internal/utils/rand.h"
#include "quic/internal/utils/text.h"

namespace quic {

void pathChallengeSecureRandom(std::span<uint8_t> b) {
  PLEXORA_CHECK(!utils::SecureRandom(b), "failed to draw a path challenge");
}

// An acknowledgement shows only that the packet arrived; validation needs the challenge bytes back
// in a PATH_RESPONSE.
void pathManagerAckHandler::OnAcked(const std::shared_ptr<wire::Frame>&) {}

// PATH_RESPONSE frames carry the same handler, so the kind must be checked before the cast.
void pathManagerAckHandler::OnLost(const std::shared_ptr<wire::Frame>& f) {
  if (f && f->Kind() == wire::FrameKind::PathChallenge) {
    m_->onChallengeLost(static_cast<const wire::PathChallengeFrame&>(*f));
  }
}

// The limit is corrected before the cast, as a negative value would become a huge size_t. The two
// connection ID callbacks have no fallback and must be set.
pathManager::pathManager(getConnIDFunc getConnID, retireConnIDFunc retireConnID, int maxPaths,
                         std::shared_ptr<utils::Logger> logger, pathChallengeRandom random)
    : getConnID_(std::move(getConnID)),
      retireConnID_(std::move(retireConnID)),
      maxPaths_(static_cast<size_t>(maxPaths < 1 ? protocol::DefaultMaxPaths : maxPaths)),
      logger_(logger ? std::move(logger) : utils::DefaultLoggerPtr()),
      random_(random ? std::move(random) : pathChallengeRandom(pathChallengeSecureRandom)) {}

pathManagerResult pathManager::HandlePacket(const utils::NetAddr& remoteAddr, monotime::Time t,
                                            const wire::PathChallengeFrame* pathChallenge, bool isNonProbing) {
  pathManagerResult res;
  auto known = std::find_if(paths_.begin(), paths_.end(), [&](const path& p) { return p.addr == remoteAddr; });
  // Only a provisional number: the counter advances once the path is stored, so a failed attempt
  // leaves the ID for the next new address.
  pathID id = nextPathID_;
  const bool isNew = known == paths_.end();
  if (!isNew) {
    known->lastPacketTime = t;
    if (isNonProbing) known->rcvdNonProbing = true;
    PLEXORA_DEBUGF(*logger_, "received packet for path %s that was already probed, validated: %s",
                   remoteAddr.String().c_str(), utils::FormatBool(known->validated));
    // The non-probing flag is kept, so a non-probing packet that came before validation still
    // counts when a later probing packet arrives.
    res.shouldSwitch = known->validated && known->rcvdNonProbing;
    id = known->id;
    // Moves the path to the back, as in A B C D to A C D B for B. Afterwards known refers to
    // another element, which is why the ID is copied first.
    std::rotate(known, known + 1, paths_.end());
    if (pathChallenge == nullptr) return res;
  } else if (paths_.size() >= maxPaths_) {
    const path& oldest = paths_.front();
    // The front is the least recently active, so if it is too young to evict, so are the others. A
    // path exactly 5 s old may go.
    if (oldest.lastPacketTime + pathTimeout > t) {
      PLEXORA_DEBUGF(*logger_, "received packet for previously unseen path %s, but already have %zu paths",
                     remoteAddr.String().c_str(), paths_.size());
      return res;
    }
    // oldest refers into paths_, so its ID must be read before the erase.
    retireConnID_(oldest.id);
    paths_.erase(paths_.begin());
  }

  std::optional<protocol::ConnectionID> connID = getConnID_(id);
  if (!connID) {
    PLEXORA_DEBUGF(*logger_, "skipping validation of new path %s since no connection ID is available",
                   remoteAddr.String().c_str());
    return res;
  }
  res.connID = *connID;
  if (isNew) {
    path p;
    p.id = nextPathID_++;
    p.addr = remoteAddr;
    p.lastPacketTime = t;
    p.rcvdNonProbing = isNonProbing;
    random_(p.pathChallenge);
    res.frames.push_back({std::make_shared<wire::PathChallengeFrame>(p.pathChallenge), &ackHandler_});
    paths_.push_back(p);
    PLEXORA_DEBUGF(*logger_, "enqueueing PATH_CHALLENGE for new path %s", remoteAddr.String().c_str());
  }
  if (pathChallenge != nullptr) {
    res.frames.push_back({std::make_shared<wire::PathResponseFrame>(pathChallenge->Data), &ackHandler_});
  }
  return res;
}

// Validation itself triggers no switch; the next packet from the address does, through
// HandlePacket. A response that matches no challenge is ignored.
void pathManager::HandlePathResponseFrame(const wire::PathResponseFrame& f) {
  for (path& p : paths_) {
    if (p.pathChallenge != f.Data) continue;
    p.validated = true;
    PLEXORA_DEBUGF(*logger_, "path %s validated", p.addr.String().c_str());
    return;
  }
}

// Every path is given up even when addr is not in the table.
void pathManager::SwitchToPath(const utils::NetAddr& addr) {
  for (const path& p : paths_) {
    if (p.addr == addr) {
      PLEXORA_DEBUGF(*logger_, "switching to path %lld (%s)", static_cast<long long>(p.id), addr.String().c_str());
    }
    // The new path's ID goes too: after the switch the connection sends
    // with its active connection ID, so a loan kept here would never be used
    // again nor retired, and every migration would use up one of the peer's
    // spare IDs for good.
    retireConnID_(p.id);
  }
  paths_.clear();
}

// The path may already be gone through eviction or a switch; returning then keeps its ID from
// being retired twice.
void pathManager::onChallengeLost(const wire::PathChallengeFrame& f) {
  auto it = std::find_if(paths_.begin(), paths_.end(), [&](const path& p) { return p.pathChallenge == f.Data; });
  if (it == paths_.end()) return;
  const pathID id = it->id;
  paths_.erase(it);
  retireConnID_(id);
}

std::vector<pathManager::pathStatus> pathManager::Paths() const {
  std::vector<pathStatus> out;
  out.reserve(paths_.size());
  for (const path& p : paths_) out.push_back({p.id, p.addr, p.validated, p.rcvdNonProbing});
  return out;
}

}  // namespace quic
