/*
 * Checks which cancellation wins, how it reaches descendants and when a passed deadline takes
 * effect. The tests build small trees of contexts under the background one, cancel them by hand or
 * let a deadline pass, and then read Err(), Cause() and Done(). Errors compare by identity, so a
 * test either keeps the handle it passes in or compares Text(). Order matters in the deadline
 * tests: Err(), Cause() and WaitUntil() themselves cancel a context whose deadline has passed,
 * while Done() only reports.
 */
#include "quic/internal/utils/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

namespace quic::utils {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  const Context bg = Context::Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Cause());
  EXPECT_TRUE(bg.Deadline().IsZero());
  EXPECT_FALSE(bg.Done().IsSet());
  // With no deadline of its own, the wait ends at the caller's 5 ms and returns false because
  // Err() is still empty.
  EXPECT_FALSE(bg.WaitUntil(monotime::Now() + 5ms));
  EXPECT_FALSE(Context().Err());
}

TEST(Context, SentinelTexts) {
  EXPECT_EQ(ErrContextCanceled().Text(), "context canceled");
  EXPECT_FALSE(ErrContextCanceled().Timeout());
  EXPECT_EQ(ErrDeadlineExceeded().Text(), "context deadline exceeded");
  EXPECT_TRUE(ErrDeadlineExceeded().Timeout());
  EXPECT_TRUE(ErrDeadlineExceeded().Temporary());
}

TEST(Context, CancelRecordsTheFirstCause) {
  const Error first = NewError("first");
  const Error second = NewError("second");
  struct cancelCase {
    const char* name;
    Error cause;
    Error wantCause;
  };
  const cancelCase cases[] = {
      {"empty cause", Error(), ErrContextCanceled()},
      {"given cause", first, first},
  };
  for (const cancelCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithCancel(Context::Background());
    EXPECT_FALSE(ctx.Err());
    EXPECT_FALSE(ctx.Done().IsSet());
    cancel(c.cause);
    cancel(second);  // too late
    // Err() is the same in both cases; the caller's error shows up only in Cause().
    EXPECT_EQ(ctx.Err(), ErrContextCanceled());
    EXPECT_EQ(ctx.Cause(), c.wantCause);
    EXPECT_TRUE(ctx.Done().IsSet());
    // A zero deadline sets no limit, so this returns only because the latch is already set.
    EXPECT_TRUE(ctx.WaitUntil(monotime::Time()));
    const Context copy = ctx;  // copies share the state
    EXPECT_EQ(copy.Cause(), c.wantCause);
  }
}

TEST(Context, ParentCancellationReachesEveryDescendant) {
  const Error cause = NewError("connection closed");
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [sibling, cancelSibling] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithTimeout(child, 1h);

  // Cancelling a child touches neither its parent nor its siblings.
  cancelSibling(NewError("sibling"));
  EXPECT_FALSE(parent.Err());
  EXPECT_FALSE(child.Err());

  cancelParent(cause);
  // The callbacks run inside cancelParent on this thread, so the whole tree is cancelled by now
  // and no wait is needed. The grandchild's own deadline is an hour off and plays no part.
  for (const Context* c : {&parent, &child, &grandchild}) {
    EXPECT_EQ(c->Err(), ErrContextCanceled());
    EXPECT_EQ(c->Cause(), cause);
    EXPECT_TRUE(c->Done().IsSet());
  }
  // The sibling was cancelled first, so the parent's later cause does not replace its own.
  EXPECT_EQ(sibling.Cause().Text(), "sibling");

  // A child of a cancelled context is born cancelled.
  auto [late, cancelLate] = WithCancel(child);
  EXPECT_TRUE(late.Done().IsSet());
  EXPECT_EQ(late.Cause(), cause);
}

TEST(Context, DeadlineCancelsWhenNoticed) {
  const monotime::Time deadline = monotime::Now() + 20ms;
  auto [ctx, cancel] = WithDeadline(Context::Background(), deadline);
  EXPECT_EQ(ctx.Deadline(), deadline);
  EXPECT_FALSE(ctx.Err());

  // The latch is still unset when this wait runs out; the Err() call at the end of WaitUntil()
  // notices the deadline and cancels the context.
  EXPECT_TRUE(ctx.WaitUntil(monotime::Time()));  // waits for its own deadline
  EXPECT_GE(monotime::Now(), deadline);
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded());
  EXPECT_EQ(ctx.Cause(), ErrDeadlineExceeded());
  EXPECT_TRUE(ctx.Err().Timeout());
  EXPECT_TRUE(ctx.Done().IsSet());

  cancel(NewError("too late"));
  EXPECT_EQ(ctx.Cause(), ErrDeadlineExceeded());
}

TEST(Context, CancelAfterAnUnnoticedDeadlineCountsAsTheDeadline) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), monotime::Now() + 1ms);
  const monotime::Time past = ctx.Deadline() + 1ms;
  std::this_thread::sleep_until(monotime::ToSteady(past));
  // Nothing has looked at the context since its deadline, so this call is the first to notice. It
  // tests the deadline before storing a cause, and "late" is discarded.
  cancel(NewError("late"));
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded());
}

TEST(Context, PassedDeadlineGivesACancelledContext) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), -1ms);
  // Done() is read before Err(), which would set it; this shows that WithDeadline itself cancelled
  // the context.
  EXPECT_TRUE(ctx.Done().IsSet());
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded());
}

TEST(Context, ChildrenInheritTheEarlierDeadline) {
  const monotime::Time soon = monotime::Now() + 20ms;
  auto [parent, cancelParent] = WithDeadline(Context::Background(), soon);
  auto [later, cancelLater] = WithDeadline(parent, soon + 1h);
  auto [plain, cancelPlain] = WithCancel(parent);
  auto [earlier, cancelEarlier] = WithDeadline(parent, soon - 10ms);
  // The earlier time wins: soon + 1h is cut to soon, no deadline becomes soon, and soon - 10ms
  // stays.
  EXPECT_EQ(later.Deadline(), soon);
  EXPECT_EQ(plain.Deadline(), soon);
  EXPECT_EQ(earlier.Deadline(), soon - 10ms);

  EXPECT_TRUE(later.WaitUntil(monotime::Time()));
  EXPECT_GE(monotime::Now(), soon);
  EXPECT_EQ(later.Err(), ErrDeadlineExceeded());
  // Noticing the parent's deadline reaches children that did not look yet.
  EXPECT_EQ(parent.Err(), ErrDeadlineExceeded());
  // Done() does not look at the clock, so it can be set here only through the parent's callback.
  EXPECT_TRUE(plain.Done().IsSet());
  EXPECT_EQ(plain.Cause(), ErrDeadlineExceeded());
}

TEST(Context, WaitUntilGivesUpAtTheCallersDeadline) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
  const monotime::Time deadline = monotime::Now() + 20ms;
  // The wait ends at 20 ms, the earlier of the two deadlines. The result tells whether the context
  // is done, not whether time ran out.
  EXPECT_FALSE(ctx.WaitUntil(deadline));
  EXPECT_GE(monotime::Now(), deadline);
  EXPECT_FALSE(ctx.Err());
}

TEST(Context, HandlesOutliveEachOther) {
  std::optional<CancelContext> parent(WithCancel(Context::Background()));
  auto [child, cancelChild] = WithCancel(parent->Ctx);
  {
    // A child dropped before its parent's cancellation is simply gone.
    auto dropped = WithCancel(parent->Ctx);
    (void)dropped;
  }
  parent->Cancel(NewError("bye"));
  parent.reset();  // the child keeps its own state
  EXPECT_EQ(child.Cause().Text(), "bye");

  // A grandchild whose parent's handles are all gone still hears of the
  // root's cancellation.
  auto [root, cancelRoot] = WithCancel(Context::Background());
  // The optional lets the test drop both handles of the middle context at a chosen point.
  std::optional<CancelContext> middle(WithCancel(root));
  auto [leaf, cancelLeaf] = WithCancel(middle->Ctx);
  middle.reset();
  cancelRoot(NewError("root"));
  // The leaf's state holds the middle one alive, so the root's weak reference to it still resolves
  // and the cause passes through.
  EXPECT_EQ(leaf.Cause().Text(), "root");

  // A parent dropped before its child: the child still cancels normally.
  std::optional<CancelContext> p2(WithCancel(Context::Background()));
  auto [orphan, cancelOrphan] = WithCancel(p2->Ctx);
  p2.reset();
  EXPECT_FALSE(orphan.Err());
  cancelOrphan();
  EXPECT_EQ(orphan.Err(), ErrContextCanceled());
}

TEST(Context, DoneSubscribersRunOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Error seen;
  // Cause() takes the context's mutex, so this relies on cancel setting the latch after it has
  // stored the cause and released that mutex.
  Latch::Subscription s = ctx.Done().Subscribe([&, c = ctx] { seen = c.Cause(); });
  const Error cause = NewError("cause");
  cancel(cause);
  EXPECT_EQ(seen, cause);
}

TEST(Context, DefaultCancelFuncDoesNothing) {
  CancelFunc none;
  none(NewError("x"));
}

}  // namespace
}  // namespace quic::utils
