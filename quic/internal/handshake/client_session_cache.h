// Saved TLS sessions of a client, for resumption and 0-RTT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quic::handshake {

// A resumable session: the TLS engine's session data, the application's
// extra data entries, and whether the session's ticket allows 0-RTT.
struct SessionState {
  std::vector<uint8_t> data;
  std::vector<std::vector<uint8_t>> Extra;
  bool EarlyData = false;
};

// Keyed by server name. Implementations must be safe for concurrent use.
class ClientSessionCache {
 public:
  virtual ~ClientSessionCache() = default;
  virtual std::optional<SessionState> Get(const std::string& key) = 0;
  virtual void Put(const std::string& key, SessionState state) = 0;
};

// A cache holding the `capacity` most recently stored sessions.
std::shared_ptr<ClientSessionCache> NewLRUClientSessionCache(size_t capacity);

}  // namespace quic::handshake
