/*
 * Answers the duplication questions and applies the setters, each within a single hold of the
 * lock. Readers share the lock and setters take it alone. Two calls in a row are two separate
 * holds, so a setter may run between them and their answers are not one snapshot.
 */
#include "quic/multipath_duplication_policy.h"

#include <mutex>

namespace quic {

bool MultipathDuplicationPolicy::IsEnabled() const {
  std::shared_lock lock(mu_);
  return s_.Enabled;
}

bool MultipathDuplicationPolicy::ShouldDuplicateStream(protocol::StreamID id) const {
  std::shared_lock lock(mu_);
  if (!s_.Enabled) return false;
  // find() rather than operator[], which would insert a missing stream and so can't be used under
  // a shared lock.
  const auto it = s_.DuplicateStreams.find(id);
  return it != s_.DuplicateStreams.end() && it->second;
}

bool MultipathDuplicationPolicy::ShouldDuplicateCrypto() const {
  std::shared_lock lock(mu_);
  return s_.Enabled && s_.DuplicateCryptoFrames;
}

bool MultipathDuplicationPolicy::ShouldDuplicateReset() const {
  std::shared_lock lock(mu_);
  return s_.Enabled && s_.DuplicateResets;
}

int64_t MultipathDuplicationPolicy::GetDuplicatePathCount() const {
  std::shared_lock lock(mu_);
  return s_.DuplicatePathCount;
}

int64_t MultipathDuplicationPolicy::GetMaxDuplicates() const {
  std::shared_lock lock(mu_);
  return s_.MaxDuplicates;
}

void MultipathDuplicationPolicy::SetEnabled(bool enabled) {
  std::lock_guard lock(mu_);
  s_.Enabled = enabled;
}

void MultipathDuplicationPolicy::SetStreamDuplication(protocol::StreamID id, bool duplicate) {
  std::lock_guard lock(mu_);
  // False is stored as an entry rather than erasing the stream; ShouldDuplicateStream answers both
  // cases alike.
  s_.DuplicateStreams[id] = duplicate;
}

void MultipathDuplicationPolicy::SetDuplicateCryptoFrames(bool duplicate) {
  std::lock_guard lock(mu_);
  s_.DuplicateCryptoFrames = duplicate;
}

void MultipathDuplicationPolicy::SetDuplicateResets(bool duplicate) {
  std::lock_guard lock(mu_);
  s_.DuplicateResets = duplicate;
}

void MultipathDuplicationPolicy::SetMaxDuplicates(int64_t n) {
  std::lock_guard lock(mu_);
  s_.MaxDuplicates = n;
}

void MultipathDuplicationPolicy::SetDuplicatePathCount(int64_t n) {
  std::lock_guard lock(mu_);
  s_.DuplicatePathCount = n;
}

}  // namespace quic
