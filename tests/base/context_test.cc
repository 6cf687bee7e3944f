/*
 * Tests for the cancellation context and the error type. WithCancel and WithTimeout derive child
 * contexts from a parent, and ending a context ends its descendants but never its ancestors. A
 * child's deadline is the earlier of its own and its parent's. Err reports both a kind that Is can
 * test and a fixed text. OnCancel returns a registration that must be kept alive for its callback
 * to run. Error::Wrap prefixes the text while Is and IsContextError still see the innermost cause.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qmr::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);

  // Cancelling the middle of a three-level chain ends it and its grandchild but not the parent, so
  // cancellation travels only downward.
  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  ASSERT_TRUE(grandchild.Err().has_value());
  EXPECT_TRUE(grandchild.Err()->Is(ErrorKind::kCanceled));
  EXPECT_EQ(grandchild.Err()->text(), "context canceled");

  cancel_parent();
  EXPECT_TRUE(parent.Done());
  // Cancelling a context derived from Background leaves Background itself running.
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, DeadlineEndsContextAndIsInherited) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  // The child asks for 10s, but its parent ends after 50ms, so the child keeps the parent's
  // earlier deadline.
  auto [child, cancel_child] = WithTimeout(ctx, 10s);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *ctx.Deadline());  // the earlier deadline wins
  // WaitFor returns true because the inherited 50ms deadline ends the child long before the 5s
  // wait runs out.
  EXPECT_TRUE(child.WaitFor(5s));
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(child.Err()->Is(ErrorKind::kDeadlineExceeded));
  EXPECT_EQ(child.Err()->text(), "context deadline exceeded");
}

TEST(Context, WaitForReturnsFalseOnTimeoutAndTrueOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Nothing has cancelled the context yet, so the 10ms wait runs out and returns false.
  EXPECT_FALSE(ctx.WaitFor(10ms));
  // The cancel function is copied into the capture, so the thread holds its own copy; the context
  // is cancelled about 20ms later, while WaitFor is blocked.
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_TRUE(ctx.WaitFor(10s));
  t.join();
}

TEST(Context, OnCancelRunsOnceAndRegistrationCanBeDropped) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> fired{0}, dropped{0};
  // `keep` holds the registration for the whole test, so its callback is still attached when
  // cancel runs.
  auto keep = ctx.OnCancel([&] { ++fired; });
  {
    // `gone` is destroyed at the end of this block, which drops its callback before cancel, so
    // `dropped` stays 0.
    auto gone = ctx.OnCancel([&] { ++dropped; });
  }
  cancel();
  // A second cancel runs no callback again, so `fired` stays at 1.
  cancel();
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(dropped.load(), 0);
  // Registering on an ended context runs the callback at once.
  auto late = ctx.OnCancel([&] { ++fired; });
  EXPECT_EQ(fired.load(), 2);
}

TEST(Error, WrapKeepsCauseForIs) {
  Error cause = Error::Canceled();
  // Each Wrap adds "prefix: " in front of the inner text, giving "fetch coord key: dial: context
  // canceled", and the canceled kind of the innermost cause still answers Is.
  Error wrapped = Error::Wrap("fetch coord key", Error::Wrap("dial", cause));
  EXPECT_EQ(wrapped.text(), "fetch coord key: dial: context canceled");
  EXPECT_TRUE(wrapped.Is(ErrorKind::kCanceled));
  EXPECT_TRUE(wrapped.IsContextError());
  EXPECT_FALSE(Error("plain").IsContextError());
  // FromErrno puts the system message for the errno after the given prefix and maps ENOENT to the
  // not-found kind.
  EXPECT_EQ(Error::FromErrno(ENOENT, "open x").text(), "open x: no such file or directory");
  EXPECT_TRUE(Error::FromErrno(ENOENT).Is(ErrorKind::kNotFound));
}

}  // namespace
}  // namespace qmr::base
