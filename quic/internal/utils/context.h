// Cancellation contexts.
//
// A Context tells the work started under it to give up. It is cancelled at
// most once, by its CancelFunc, by its parent's cancellation or by its
// deadline; the first of these wins and fixes Err() and Cause() for good:
//   - a CancelFunc called with a cause: Err() = ErrContextCanceled(),
//     Cause() = that cause (ErrContextCanceled() when the cause is empty);
//   - the parent's cancellation: the parent's Err() and Cause();
//   - the deadline: Err() = Cause() = ErrDeadlineExceeded(), a Timeout()
//     error.
// A child's deadline is the earlier of its own and its parent's. Children
// are cancelled on the cancelling thread right after the parent's Done() is
// set, so a thread woken by the parent may for a moment see a live child.
//
// Deadlines need no timer thread: a context notices that its deadline has
// passed when Err(), Cause(), WaitUntil() or WaitAny() (wait.h) looks at it,
// and is cancelled at that moment (which sets Done() and reaches its
// children); a cancellation that arrives after the deadline has passed but
// before anyone noticed still counts as the deadline's. Done() alone therefore is not set at the deadline: wait for a
// context with WaitUntil() or WaitAny(), which take its deadline into the
// wait, rather than with Done().Wait().
//
// Contexts are cheap shared handles: copy them freely. Every member function
// may be called from any thread. A context lives while a handle, its
// CancelFunc or a descendant refers to it (so cancellation reaches a
// grandchild even when the child's handles are gone); a parent does not keep
// its children alive. Done() refers into the shared state and stays valid while the
// Context handle it came from does.
#pragma once

#include <memory>

#include "quic/internal/monotime/monotime.h"
#include "quic/internal/utils/error.h"
#include "quic/internal/utils/latch.h"

namespace quic::utils {

// Err() of a context cancelled through a CancelFunc: "context canceled".
const Error& ErrContextCanceled();
// Err() and Cause() of a context past its deadline: "context deadline
// exceeded"; a Timeout() and Temporary() error.
const Error& ErrDeadlineExceeded();

namespace detail {
struct contextState;
struct contextAccess;
}  // namespace detail

class Context {
 public:
  // The background context: never cancelled, no deadline.
  static Context Background();
  // Same as Background().
  Context();

  // Empty while the context is live; ErrContextCanceled() or
  // ErrDeadlineExceeded() (or a parent's Err()) once it is cancelled.
  [[nodiscard]] Error Err() const;
  // Empty while the context is live; the cause of its cancellation after.
  [[nodiscard]] Error Cause() const;
  // Set once the context is cancelled (see the note on deadlines above).
  Latch& Done() const;
  // The deadline; zero for none.
  monotime::Time Deadline() const;

  // Blocks until the context is cancelled, its deadline passes or
  // `deadline` passes (zero: no deadline of the caller). Returns whether
  // the context is done.
  [[nodiscard]] bool WaitUntil(monotime::Time deadline) const;
  // Blocks until the context is cancelled or its deadline passes.
  void Wait() const { (void)WaitUntil({}); }

 private:
  friend struct detail::contextAccess;
  explicit Context(std::shared_ptr<detail::contextState> st) : st_(std::move(st)) {}

  std::shared_ptr<detail::contextState> st_;
};

// Cancels its context. Copyable; calling it again, or after the context was
// cancelled otherwise, does nothing. A default-constructed one does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  // Cancels with `cause`; an empty cause stands for ErrContextCanceled().
  void operator()(const Error& cause = Error()) const;

 private:
  friend struct detail::contextAccess;
  explicit CancelFunc(std::shared_ptr<detail::contextState> st) : st_(std::move(st)) {}

  std::shared_ptr<detail::contextState> st_;
};

// A new context and the function that cancels it:
//   auto [ctx, cancel] = WithCancel(parent);
struct CancelContext {
  Context Ctx;
  CancelFunc Cancel;
};

// A child of `parent`, cancelled with it.
[[nodiscard]] CancelContext WithCancel(const Context& parent);
// A child of `parent` that is also cancelled at `deadline` (zero: only the
// parent's deadline). A deadline already passed gives a cancelled context.
[[nodiscard]] CancelContext WithDeadline(const Context& parent, monotime::Time deadline);
// WithDeadline at now + timeout.
[[nodiscard]] CancelContext WithTimeout(const Context& parent, monotime::Duration timeout);

}  // namespace quic::utils
