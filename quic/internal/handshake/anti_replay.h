// The set behind 0-RTT anti-replay (RFC 8446 section 8): the ClientHellos
// that GnuTLS saw within its window, each until its expiry. A second
// ClientHello with the same key inside the window is a replay and gets no
// 0-RTT. The set is bounded: when it is full, new ClientHellos get no 0-RTT
// either (resumption still works). Safe for concurrent use.
#pragma once

#include <ctime>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

namespace quic::handshake {

class antiReplay {
 public:
  explicit antiReplay(size_t maxEntries) : maxEntries_(maxEntries == 0 ? 1 : maxEntries) {}

  // Records key until expiry (seconds since the epoch, as GnuTLS gives it);
  // false when it is already recorded and not yet expired, or when the set
  // is full.
  [[nodiscard]] bool Add(std::span<const unsigned char> key, std::time_t expiry, std::time_t now);
  size_t Len();

 private:
  void pruneLocked(std::time_t now);

  std::mutex mu_;
  size_t maxEntries_;
  std::unordered_map<std::string, std::time_t> seen_;
  std::deque<std::pair<std::time_t, std::string>> order_;
};

}  // namespace quic::handshake
