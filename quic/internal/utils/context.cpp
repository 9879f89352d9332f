#include "quic/internal/utils/context.h"

#include <mutex>
#include <utility>

namespace quic::utils {

namespace {

class deadlineExceededError final : public ErrorBase {
 public:
  std::string Text() const override { return "context deadline exceeded"; }
  bool Timeout() const override { return true; }
  bool Temporary() const override { return true; }
};

monotime::Time earliest(monotime::Time a, monotime::Time b) {
  if (a.IsZero()) return b;
  if (b.IsZero()) return a;
  return monotime::Min(a, b);
}

}  // namespace

const Error& ErrContextCanceled() {
  static const Error err = NewError("context canceled");
  return err;
}

const Error& ErrDeadlineExceeded() {
  static const Error err = MakeError<deadlineExceededError>();
  return err;
}

namespace detail {

struct contextState {
  // Never cancelled: the background context. Children skip subscribing to
  // it, so its latch does not collect a subscriber per context.
  bool cancelable = true;
  monotime::Time deadline;  // fixed at creation
  Latch done;

  std::mutex mu;
  Error err;    // guarded by mu; set once
  Error cause;  // guarded by mu; set with err

  // Held so that a cancellation still travels through a context whose own
  // handles are gone to the descendants that remain.
  std::shared_ptr<contextState> parent;
  Latch::Subscription parentSub;  // guarded by mu; dropped on cancellation
};

struct contextAccess {
  static Context make(std::shared_ptr<contextState> st) { return Context(std::move(st)); }
  static CancelFunc cancelFunc(std::shared_ptr<contextState> st) { return CancelFunc(std::move(st)); }
  static const std::shared_ptr<contextState>& state(const Context& c) { return c.st_; }
};

namespace {

bool pastDeadline(const contextState& st) { return !st.deadline.IsZero() && !(monotime::Now() < st.deadline); }

void cancel(contextState& st, const Error& err, const Error& cause) {
  Latch::Subscription parentSub;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    if (st.err) return;
    // A context past its deadline was cancelled by it, however late that is
    // noticed: no timer sets it at the instant itself.
    if (pastDeadline(st)) {
      st.err = ErrDeadlineExceeded();
      st.cause = ErrDeadlineExceeded();
    } else {
      st.err = err;
      st.cause = cause ? cause : err;
    }
    parentSub = std::move(st.parentSub);
  }
  // Outside st.mu: setting the latch runs the children's callbacks, which
  // cancel them, and dropping parentSub may wait for the parent's callback
  // into this context, which takes st.mu.
  st.done.Set();
  parentSub.Reset();
}

// Cancels st when its deadline has passed; Err() and the waits call it.
void checkDeadline(contextState& st) {
  if (st.done.IsSet() || !pastDeadline(st)) return;
  cancel(st, ErrDeadlineExceeded(), ErrDeadlineExceeded());
}

}  // namespace
}  // namespace detail

using detail::contextAccess;
using detail::contextState;

Context Context::Background() {
  static const std::shared_ptr<contextState> bg = [] {
    auto st = std::make_shared<contextState>();
    st->cancelable = false;
    return st;
  }();
  return Context(bg);
}

Context::Context() : Context(Background()) {}

Error Context::Err() const {
  detail::checkDeadline(*st_);
  std::lock_guard<std::mutex> lock(st_->mu);
  return st_->err;
}

Error Context::Cause() const {
  detail::checkDeadline(*st_);
  std::lock_guard<std::mutex> lock(st_->mu);
  return st_->cause;
}

Latch& Context::Done() const { return st_->done; }

monotime::Time Context::Deadline() const { return st_->deadline; }

bool Context::WaitUntil(monotime::Time deadline) const {
  (void)st_->done.WaitUntil(earliest(deadline, st_->deadline));
  return static_cast<bool>(Err());
}

void CancelFunc::operator()(const Error& cause) const {
  if (st_) detail::cancel(*st_, ErrContextCanceled(), cause ? cause : ErrContextCanceled());
}

CancelContext WithCancel(const Context& parent) { return WithDeadline(parent, monotime::Time()); }

CancelContext WithDeadline(const Context& parent, monotime::Time deadline) {
  const std::shared_ptr<contextState>& p = contextAccess::state(parent);
  auto st = std::make_shared<contextState>();
  st->deadline = earliest(deadline, p->deadline);
  CancelContext out{contextAccess::make(st), contextAccess::cancelFunc(st)};
  if (!p->cancelable) {
    detail::checkDeadline(*st);
    return out;
  }

  st->parent = p;
  // The callback lives in the parent's latch, so it refers to both weakly:
  // a parent must not keep its children alive, and a strong reference to
  // the parent would be a cycle.
  std::weak_ptr<contextState> wp = p;
  std::weak_ptr<contextState> wc = st;
  Latch::Subscription sub = p->done.Subscribe([wp, wc] {
    const std::shared_ptr<contextState> parentSt = wp.lock();
    const std::shared_ptr<contextState> child = wc.lock();
    if (!parentSt || !child) return;
    Error err, cause;
    {
      std::lock_guard<std::mutex> lock(parentSt->mu);
      err = parentSt->err;
      cause = parentSt->cause;
    }
    detail::cancel(*child, err, cause);
  });
  {
    std::lock_guard<std::mutex> lock(st->mu);
    // A cancellation that came first (a parent cancelled already runs the
    // callback inside Subscribe) leaves nothing to listen for.
    if (!st->err) st->parentSub = std::move(sub);
  }
  // An unstored sub is dropped on return, outside st->mu.
  detail::checkDeadline(*st);
  return out;
}

CancelContext WithTimeout(const Context& parent, monotime::Duration timeout) {
  return WithDeadline(parent, monotime::Now() + timeout);
}

}  // namespace quic::utils
