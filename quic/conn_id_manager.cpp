#include "quic/conn_id_manager.h"

#include <algorithm>
#include <memory>

#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/check.h"
#include "quic/internal/utils/text.h"

namespace quic {

namespace {

// Takes the same time for every pair of tokens.
bool tokensEqual(const protocol::StatelessResetToken& a, const protocol::StatelessResetToken& b) {
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

}  // namespace

connIDManager::connIDManager(const protocol::ConnectionID& initialDestConnID,
                             std::function<void(const protocol::StatelessResetToken&)> addStatelessResetToken,
                             std::function<void(const protocol::StatelessResetToken&)> removeStatelessResetToken,
                             std::function<void(wire::FramePtr)> queueControlFrame)
    : activeConnectionID_(initialDestConnID),
      addStatelessResetToken_(std::move(addStatelessResetToken)),
      removeStatelessResetToken_(std::move(removeStatelessResetToken)),
      queueControlFrame_(std::move(queueControlFrame)) {
  queue_.reserve(protocol::MaxActiveConnectionIDs);
}

utils::Error connIDManager::Add(const wire::NewConnectionIDFrame& f) {
  if (utils::Error err = add(f)) return err;
  // RFC 9000 section 5.1.1: the peer must not exceed our
  // active_connection_id_limit, the active ID included.
  if (queue_.size() >= static_cast<size_t>(protocol::MaxActiveConnectionIDs)) {
    return qerr::NewTransportError(qerr::ConnectionIDLimitError, "");
  }
  return {};
}

utils::Error connIDManager::add(const wire::NewConnectionIDFrame& f) {
  if (activeConnectionID_.Len() == 0) {
    return qerr::NewTransportError(qerr::ProtocolViolation,
                                   "received NEW_CONNECTION_ID frame but zero-length connection IDs are in use");
  }
  // A frame for the active ID or for an ID lent to a path repeats one we
  // hold (retransmitted after a lost ACK): the ID is in use, so it is neither
  // retired nor stored again as a spare.
  const bool inUse = f.SequenceNumber == activeSequenceNumber_ || isLent(f.SequenceNumber);
  // Any other ID not above the ones in use, or one already retired (the
  // frame was reordered or repeated), is retired at once: RFC 9000 section
  // 19.15. Every number up to the last lent one is known, so it counts too
  // once its path gave it back.
  if (!inUse &&
      (f.SequenceNumber < activeSequenceNumber_ || (highestProbingID_ != 0 && f.SequenceNumber <= highestProbingID_) ||
       f.SequenceNumber < highestRetired_)) {
    retire(f.SequenceNumber);
    return {};
  }
  if (f.RetirePriorTo != 0 && !pathProbing_.empty()) {
    for (auto it = pathProbing_.begin(); it != pathProbing_.end();) {
      if (it->second.SequenceNumber < f.RetirePriorTo) {
        retire(it->second.SequenceNumber);
        removeStatelessResetToken_(it->second.StatelessResetToken);
        it = pathProbing_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (f.RetirePriorTo > highestRetired_) {
    auto keep = queue_.begin();
    while (keep != queue_.end() && keep->SequenceNumber < f.RetirePriorTo) {
      retire(keep->SequenceNumber);
      ++keep;
    }
    queue_.erase(queue_.begin(), keep);
    highestRetired_ = f.RetirePriorTo;
  }
  if (f.SequenceNumber == activeSequenceNumber_) return {};
  if (!inUse) {
    if (utils::Error err = addConnectionID(f.SequenceNumber, f.ConnectionID, f.StatelessResetToken)) return err;
  }
  // The peer asked us to stop using the active ID. Only a repeated frame of
  // a lent ID can leave no spare to switch to; the active ID then stays.
  if (activeSequenceNumber_ < f.RetirePriorTo && !queue_.empty()) updateConnectionID();
  return {};
}

bool connIDManager::isLent(uint64_t seq) const {
  for (const auto& [p, lent] : pathProbing_) {
    if (lent.SequenceNumber == seq) return true;
  }
  return false;
}

utils::Error connIDManager::addConnectionID(uint64_t seq, const protocol::ConnectionID& connID,
                                            const protocol::StatelessResetToken& token) {
  if (queue_.empty() || queue_.back().SequenceNumber < seq) {
    queue_.push_back(newConnID{seq, connID, token});
    return {};
  }
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->SequenceNumber == seq) {
      if (it->ConnectionID != connID) {
        return utils::Errorf("received conflicting connection IDs for sequence number %llu",
                             static_cast<unsigned long long>(seq));
      }
      if (it->StatelessResetToken != token) {
        return utils::Errorf("received conflicting stateless reset tokens for sequence number %llu",
                             static_cast<unsigned long long>(seq));
      }
      return {};
    }
    if (it->SequenceNumber > seq) {
      queue_.insert(it, newConnID{seq, connID, token});
      return {};
    }
  }
  return {};
}

void connIDManager::updateConnectionID() {
  assertNotClosed();
  retire(activeSequenceNumber_);
  highestRetired_ = std::max(highestRetired_, activeSequenceNumber_);
  if (activeStatelessResetToken_) removeStatelessResetToken_(*activeStatelessResetToken_);

  const newConnID front = queue_.front();
  queue_.erase(queue_.begin());
  activeSequenceNumber_ = front.SequenceNumber;
  activeConnectionID_ = front.ConnectionID;
  activeStatelessResetToken_ = front.StatelessResetToken;
  packetsSinceLastChange_ = 0;
  packetsPerConnectionID_ =
      static_cast<uint32_t>(protocol::PacketsPerConnectionID / 2 + rand_.Int31n(protocol::PacketsPerConnectionID));
  addStatelessResetToken_(*activeStatelessResetToken_);
}

protocol::ConnectionID connIDManager::Get() {
  assertNotClosed();
  if (handshakeComplete_) {
    // The first switch comes as soon as a spare exists (RFC 9000 section
    // 9.5 asks for a fresh ID once the handshake is over); later ones need
    // half our limit in spares, so that a replacement stays at hand.
    const bool first = !queue_.empty() && activeSequenceNumber_ == 0;
    const bool due = queue_.size() >= static_cast<size_t>(protocol::MaxActiveConnectionIDs / 2) &&
                     packetsSinceLastChange_ >= packetsPerConnectionID_;
    if (first || due) updateConnectionID();
  }
  return activeConnectionID_;
}

std::optional<protocol::ConnectionID> connIDManager::GetConnIDForPath(pathID p) {
  assertNotClosed();
  if (activeConnectionID_.Len() == 0) return protocol::ConnectionID();
  if (auto it = pathProbing_.find(p); it != pathProbing_.end()) return it->second.ConnectionID;
  if (queue_.empty()) return std::nullopt;
  const newConnID front = queue_.front();
  queue_.erase(queue_.begin());
  pathProbing_.emplace(p, front);
  highestProbingID_ = front.SequenceNumber;
  addStatelessResetToken_(front.StatelessResetToken);
  return front.ConnectionID;
}

void connIDManager::RetireConnIDForPath(pathID p) {
  assertNotClosed();
  if (activeConnectionID_.Len() == 0) return;
  auto it = pathProbing_.find(p);
  if (it == pathProbing_.end()) return;
  retire(it->second.SequenceNumber);
  removeStatelessResetToken_(it->second.StatelessResetToken);
  pathProbing_.erase(it);
}

void connIDManager::SetStatelessResetToken(const protocol::StatelessResetToken& token) {
  assertNotClosed();
  PLEXORA_CHECK(activeSequenceNumber_ == 0, "expected first connection ID to have sequence number 0");
  activeStatelessResetToken_ = token;
  addStatelessResetToken_(token);
}

utils::Error connIDManager::AddFromPreferredAddress(const protocol::ConnectionID& connID,
                                                    const protocol::StatelessResetToken& token) {
  return addConnectionID(1, connID, token);
}

void connIDManager::ChangeInitialConnID(const protocol::ConnectionID& connID) {
  PLEXORA_CHECK(activeSequenceNumber_ == 0, "expected first connection ID to have sequence number 0");
  activeConnectionID_ = connID;
}

bool connIDManager::IsActiveStatelessResetToken(const protocol::StatelessResetToken& token) const {
  bool found = activeStatelessResetToken_ && tokensEqual(*activeStatelessResetToken_, token);
  for (const auto& [p, lent] : pathProbing_) found |= tokensEqual(lent.StatelessResetToken, token);
  return found;
}

void connIDManager::Close() {
  closed_ = true;
  if (activeStatelessResetToken_) removeStatelessResetToken_(*activeStatelessResetToken_);
  for (const auto& [p, lent] : pathProbing_) removeStatelessResetToken_(lent.StatelessResetToken);
}

void connIDManager::retire(uint64_t seq) { queueControlFrame_(std::make_shared<wire::RetireConnectionIDFrame>(seq)); }

void connIDManager::assertNotClosed() const { PLEXORA_CHECK(!closed_, "connection ID manager is closed"); }

}  // namespace quic
