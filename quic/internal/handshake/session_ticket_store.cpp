/*
 * Keeps ticket data in a hash map keyed by the ticket's SHA-256, with a queue of the same keys in
 * insertion order. Storing prunes from the front of the queue first; lookups check expiry
 * themselves and delete nothing. One mutex guards both containers, and hashing is done before it
 * is taken.
 */
#include "quic/internal/handshake/session_ticket_store.h"

#include <gnutls/crypto.h>

#include "quic/internal/utils/check.h"

namespace quic::handshake {

namespace {

std::string ticketKey(std::span<const uint8_t> ticket) {
  std::array<uint8_t, 32> digest{};
  const int rc = gnutls_hash_fast(GNUTLS_DIG_SHA256, ticket.data(), ticket.size(), digest.data());
  PLEXORA_CHECK(rc >= 0, "session tickets: SHA-256 failed");
  return std::string(digest.begin(), digest.end());
}

}  // namespace

void sessionTicketStore::pruneLocked(monotime::Time now) {
  while (!order_.empty()) {
    auto it = entries_.find(order_.front());
    // Stops at a live front entry once there is room for one more. With a limit of 2 and two live
    // entries, the front one goes. An expired entry behind a live one stays until it reaches the
    // front.
    if (it != entries_.end() && it->second.expiry > now && entries_.size() < maxEntries_) break;
    if (it != entries_.end()) entries_.erase(it);
    order_.pop_front();
  }
}

void sessionTicketStore::Put(std::span<const uint8_t> ticket, entry e, monotime::Time expiry, monotime::Time now) {
  std::string key = ticketKey(ticket);
  std::lock_guard<std::mutex> lock(mu_);
  pruneLocked(now);
  auto [it, inserted] = entries_.insert_or_assign(key, slot{std::move(e), expiry});
  (void)it;
  // A ticket stored again keeps its place in the queue; a second push would leave a duplicate key.
  if (inserted) order_.push_back(std::move(key));
}

std::optional<sessionTicketStore::entry> sessionTicketStore::Get(std::span<const uint8_t> ticket,
                                                                  monotime::Time now) {
  const std::string key = ticketKey(ticket);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.expiry <= now) return std::nullopt;
  return it->second.e;
}

size_t sessionTicketStore::Len() {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

}  // namespace quic::handshake
