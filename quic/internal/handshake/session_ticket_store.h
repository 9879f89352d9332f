// The stack's data carried with the server's session tickets.
//
// GnuTLS puts no application data into TLS 1.3 tickets, so the server keeps
// it itself: when it issues a ticket it stores the ticket's extra data
// entries here, keyed by a hash of the ticket, and when a ClientHello offers
// that ticket as its PSK identity it looks them up. The table is bounded
// (the oldest entry goes first) and entries expire with their ticket. Safe
// for concurrent use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <string>
#include <vector>

#include "quic/internal/monotime/monotime.h"

namespace quic::handshake {

class sessionTicketStore {
 public:
  struct entry {
    std::vector<std::vector<uint8_t>> extra;
    // Whether the ticket was issued with 0-RTT allowed.
    bool earlyData = false;
  };

  explicit sessionTicketStore(size_t maxEntries) : maxEntries_(maxEntries == 0 ? 1 : maxEntries) {}

  void Put(std::span<const uint8_t> ticket, entry e, monotime::Time expiry, monotime::Time now);
  std::optional<entry> Get(std::span<const uint8_t> ticket, monotime::Time now);
  size_t Len();

 private:
  struct slot {
    entry e;
    monotime::Time expiry;
  };
  void pruneLocked(monotime::Time now);

  std::mutex mu_;
  size_t maxEntries_;
  std::unordered_map<std::string, slot> entries_;
  // Keys in insertion order, for eviction and expiry.
  std::deque<std::string> order_;
};

// Bounds of the server's tables.
inline constexpr size_t maxSessionTicketEntries = 65536;
inline constexpr size_t maxAntiReplayEntries = 65536;

}  // namespace quic::handshake
