/*
 * Records ClientHello keys in a map for lookup and a queue for expiry; Add prunes first under the
 * same lock, so expired entries free their room before the size check.
 */
#include "quic/internal/handshake/anti_replay.h"

namespace quic::handshake {

void antiReplay::pruneLocked(std::time_t now) {
  // Entries arrive with (nearly) increasing expiry; stop at the first live one.
  while (!order_.empty() && order_.front().first < now) {
    auto it = seen_.find(order_.front().second);
    // A key recorded again has a newer expiry in the map, and its older queue entry must not erase
    // it.
    if (it != seen_.end() && it->second == order_.front().first) seen_.erase(it);
    order_.pop_front();
  }
}

bool antiReplay::Add(std::span<const unsigned char> key, std::time_t expiry, std::time_t now) {
  std::string k(key.begin(), key.end());
  std::lock_guard<std::mutex> lock(mu_);
  pruneLocked(now);
  auto it = seen_.find(k);
  if (it != seen_.end() && it->second >= now) return false;
  if (seen_.size() >= maxEntries_ && it == seen_.end()) return false;
  seen_[k] = expiry;
  order_.emplace_back(expiry, std::move(k));
  return true;
}

size_t antiReplay::Len() {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_.size();
}

}  // namespace quic::handshake
