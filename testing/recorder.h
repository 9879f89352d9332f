// A trace recorder for tests: keeps every event, in order, for assertions.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "quic/qlogwriter/qlogwriter.h"

namespace quic::testing {

class EventRecorder final : public qlogwriter::Recorder {
 public:
  utils::Error Close() override { return utils::Error(); }
  void RecordEvent(std::unique_ptr<qlogwriter::Event> event) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }

  // The recorded events of type T, oldest first (valid until Clear).
  template <class T>
  std::vector<const T*> Events() const {
    std::lock_guard lock(mu_);
    std::vector<const T*> out;
    for (const auto& e : events_) {
      if (const T* t = dynamic_cast<const T*>(e.get())) out.push_back(t);
    }
    return out;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<qlogwriter::Event>> events_;
};

}  // namespace quic::testing
