/*
 * Keeps the most recently used session states in memory, up to a fixed capacity. A list holds the
 * entries from newest to oldest use and a map points into it; Get and Put both move the entry to
 * the front under one mutex. With capacity 2, putting A and B, getting A and putting C drops B.
 */
#include "quic/internal/handshake/client_session_cache.h"

namespace quic::handshake {

namespace {

class lruClientSessionCache final : public ClientSessionCache {
 public:
  explicit lruClientSessionCache(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  std::optional<SessionState> Get(const std::string& key) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    // splice relinks the node without copying, so the iterators in index_ stay valid.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  void Put(const std::string& key, SessionState state) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->second = std::move(state);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(key, std::move(state));
    index_[key] = order_.begin();
    if (order_.size() > capacity_) {
      // Must precede pop_back, which destroys the key being read here.
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

 private:
  using entry = std::pair<std::string, SessionState>;
  std::mutex mu_;
  size_t capacity_;
  std::list<entry> order_;
  std::unordered_map<std::string, std::list<entry>::iterator> index_;
};

}  // namespace

std::shared_ptr<ClientSessionCache> NewLRUClientSessionCache(size_t capacity) {
  return std::make_shared<lruClientSessionCache>(capacity);
}

}  // namespace quic::handshake
