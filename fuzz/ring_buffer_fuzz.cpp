// Drives a RingBuffer with a sequence of operations picked from the input and
// checks it against a std::deque after every one: same length, same front,
// FIFO order, growth by doubling, and no reference kept to an element once
// it has been popped or cleared.
//
// Operation byte (0-7): 0-2 push a 32-bit value, 3-4 pop, 5 peek, 6 clear,
// 7 Init with 0-16 slots.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>

#include "quic/internal/utils/ring_buffer.h"

using quic::utils::RingBuffer;

namespace {

struct modelItem {
  uint32_t value;
  std::weak_ptr<uint32_t> held;  // the buffer holds the only strong reference
};

void check(bool ok) {
  if (!ok) std::abort();
}

void expectAllReleased(const std::deque<modelItem>& items) {
  for (const modelItem& it : items) check(it.held.expired());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  RingBuffer<std::shared_ptr<uint32_t>> r;
  std::deque<modelItem> model;

  while (in.remaining_bytes() > 0) {
    const size_t capBefore = r.Capacity();
    switch (in.ConsumeIntegralInRange<uint8_t>(0, 7)) {
      case 0:
      case 1:
      case 2: {
        auto v = std::make_shared<uint32_t>(in.ConsumeIntegral<uint32_t>());
        model.push_back({*v, v});
        const bool mustGrow = r.Len() == capBefore;
        r.PushBack(std::move(v));
        if (mustGrow) {
          check(r.Capacity() == (capBefore == 0 ? 1 : 2 * capBefore));
        } else {
          check(r.Capacity() == capBefore);
        }
        break;
      }
      case 3:
      case 4: {
        if (r.Empty()) {
          check(model.empty());
          break;
        }
        check(!model.empty());
        {
          std::shared_ptr<uint32_t> got = r.PopFront();
          check(got != nullptr && *got == model.front().value);
          check(got == model.front().held.lock());
        }
        check(model.front().held.expired());
        model.pop_front();
        break;
      }
      case 5:
        if (r.Empty()) {
          check(model.empty());
          break;
        }
        check(!model.empty() && *r.PeekFront() == model.front().value);
        break;
      case 6:
        r.Clear();
        check(r.Capacity() == capBefore);
        expectAllReleased(model);
        model.clear();
        break;
      case 7: {
        const size_t n = in.ConsumeIntegralInRange<size_t>(0, 16);
        r.Init(n);
        check(r.Capacity() == n);
        expectAllReleased(model);
        model.clear();
        break;
      }
    }
    check(r.Len() == model.size());
    check(r.Empty() == model.empty());
    check(r.Capacity() >= r.Len());
    if (!r.Empty()) check(*r.PeekFront() == model.front().value);
  }

  // Drain in order.
  while (!r.Empty()) {
    check(!model.empty() && *r.PopFront() == model.front().value);
    model.pop_front();
  }
  check(model.empty());
  return 0;
}
