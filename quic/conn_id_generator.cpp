/*
 * Tracks the connection IDs this endpoint has given out, from issue to removal. issueNewConnID
 * puts an ID in the active map, Retire moves it to a list sorted by expiry, and
 * RemoveRetiredConnIDs unregisters it once its time has come. The client's first destination ID
 * has its own optional and joins that list through SetHandshakeComplete. RemoveAll and
 * ReplaceWithClosed therefore have to gather IDs from all three places.
 */
#include "quic/conn_id_generator.h"

#include <algorithm>

#include "quic/internal/protocol/protocol.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/text.h"

namespace quic {

connIDGenerator::connIDGenerator(std::shared_ptr<protocol::ConnectionIDGenerator> generator,
                                 const protocol::ConnectionID& initialConnectionID,
                                 std::optional<protocol::ConnectionID> initialClientDestConnID,
                                 std::shared_ptr<statelessResetter> resetter, connRunner* runner,
                                 connRunnerCallbacks callbacks, std::function<void(wire::FramePtr)> queueControlFrame)
    : generator_(std::move(generator)),
      initialClientDestConnID_(std::move(initialClientDestConnID)),
      statelessResetter_(std::move(resetter)),
      queueControlFrame_(std::move(queueControlFrame)) {
  connRunners_.emplace_back(runner, std::move(callbacks));
  // No callback and no frame for sequence number 0: it is already registered. With highestSeq_ at
  // 0, the first issued ID gets number 1.
  activeSrcConnIDs_.emplace(0, initialConnectionID);
}

utils::Error connIDGenerator::SetMaxActiveConnIDs(uint64_t limit) {
  // Zero-length IDs cannot be told apart: there is nothing to issue.
  if (generator_->ConnectionIDLen() == 0) return {};
  const uint64_t target = std::min<uint64_t>(limit, protocol::MaxIssuedConnectionIDs);
  // The handshake ID counts while it is active, so a limit of 4 on a new connection issues 1, 2
  // and 3. A repeated call only fills free places.
  while (activeSrcConnIDs_.size() < target) {
    if (utils::Error err = issueNewConnID()) return err;
  }
  return {};
}

utils::Error connIDGenerator::Retire(uint64_t seq, const protocol::ConnectionID& sentWithDestConnID,
                                     monotime::Time expiry) {
  // RFC 9000 section 19.16: retiring a sequence number never issued is a
  // PROTOCOL_VIOLATION, and so is retiring the ID the packet was sent to.
  if (seq > highestSeq_) {
    return qerr::NewTransportError(
        qerr::ProtocolViolation,
        utils::Sprintf("retired connection ID %llu (highest issued: %llu)", static_cast<unsigned long long>(seq),
                       static_cast<unsigned long long>(highestSeq_)));
  }
  // Numbers are issued without gaps, so one that passed the range check but is not in the map must
  // have been retired before.
  auto it = activeSrcConnIDs_.find(seq);
  // Already retired: a repeated frame.
  if (it == activeSrcConnIDs_.end()) return {};
  if (it->second == sentWithDestConnID) {
    return qerr::NewTransportError(
        qerr::ProtocolViolation,
        utils::Sprintf(
            "retired connection ID %llu (%s), which was used as the Destination Connection ID on this packet",
            static_cast<unsigned long long>(seq), it->second.String().c_str()));
  }
  // The ID is read through the iterator, so it must be queued before the erase invalidates it.
  queueConnIDForRetiring(it->second, expiry);
  activeSrcConnIDs_.erase(it);
  // The handshake ID is not replaced.
  if (seq == 0) return {};
  // If the generator fails here, the retirement stands and the active set is one short.
  return issueNewConnID();
}

void connIDGenerator::SetHandshakeComplete(monotime::Time expiry) {
  if (!initialClientDestConnID_) return;
  queueConnIDForRetiring(*initialClientDestConnID_, expiry);
  // Clearing it makes a second call do nothing and keeps the ID from being listed twice at the
  // end.
  initialClientDestConnID_.reset();
}

void connIDGenerator::RemoveRetiredConnIDs(monotime::Time now) {
  size_t n = 0;
  // The list is sorted, so the scan can stop at the first entry still in the future.
  while (n < connIDsToRetire_.size() && !connIDsToRetire_[n].t.After(now)) {
    for (auto& [runner, cb] : connRunners_) cb.RemoveConnectionID(connIDsToRetire_[n].connID);
    ++n;
  }
  if (n > 0) connIDsToRetire_.erase(connIDsToRetire_.begin(), connIDsToRetire_.begin() + static_cast<ptrdiff_t>(n));
}

// Only the transports are told. The lists keep their entries, so a second call would report the
// same IDs again.
void connIDGenerator::RemoveAll() {
  for (auto& [runner, cb] : connRunners_) {
    if (initialClientDestConnID_) cb.RemoveConnectionID(*initialClientDestConnID_);
    for (const auto& [seq, id] : activeSrcConnIDs_) cb.RemoveConnectionID(id);
    for (const auto& r : connIDsToRetire_) cb.RemoveConnectionID(r.connID);
  }
}

void connIDGenerator::ReplaceWithClosed(const std::vector<uint8_t>& connClose, monotime::Duration expiry) {
  std::vector<protocol::ConnectionID> ids;
  ids.reserve(activeSrcConnIDs_.size() + connIDsToRetire_.size() + 1);
  if (initialClientDestConnID_) ids.push_back(*initialClientDestConnID_);
  for (const auto& [seq, id] : activeSrcConnIDs_) ids.push_back(id);
  for (const auto& r : connIDsToRetire_) ids.push_back(r.connID);
  // The callback takes both vectors by value, so each runner gets its own copies; moving ids here
  // would leave the next runner with none.
  for (auto& [runner, cb] : connRunners_) cb.ReplaceWithClosed(ids, connClose, expiry);
}

utils::Error connIDGenerator::issueNewConnID() {
  auto connID = generator_->GenerateConnectionID();
  if (!connID) return connID.error();
  const uint64_t seq = highestSeq_ + 1;
  activeSrcConnIDs_.emplace(seq, *connID);
  // Registered before the frame is queued, so that the ID is routable by the time the peer can use
  // it.
  for (auto& [runner, cb] : connRunners_) cb.AddConnectionID(*connID);
  queueControlFrame_(std::make_shared<wire::NewConnectionIDFrame>(seq, 0, *connID,
                                                                  statelessResetter_->GetStatelessResetToken(*connID)));
  highestSeq_ = seq;
  return {};
}

void connIDGenerator::queueConnIDForRetiring(const protocol::ConnectionID& connID, monotime::Time expiry) {
  // After every entry with the same time, so equal times leave in the order
  // they were retired.
  auto pos = std::upper_bound(connIDsToRetire_.begin(), connIDsToRetire_.end(), expiry,
                              [](monotime::Time t, const connIDToRetire& r) { return t.Before(r.t); });
  // For example, a second 200 put into 100, 200, 300 lands just before 300.
  connIDsToRetire_.insert(pos, connIDToRetire{expiry, connID});
}

}  // namespace quic
