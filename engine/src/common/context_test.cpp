/*
 * Exercises cancellable contexts and the bounded channel whose waits they can end. Contexts are
 * derived from the root, ended by a cancel function, a parent or the deadline timer, then checked
 * for state, error text and kind. The blocking channel tests start a thread in Send or Recv and
 * end its wait from the main thread by a receive, a close or a cancel. Nothing makes the main
 * thread wait until the other one blocks, so the expected results must hold whichever runs first.
 */
#include "common/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/channel.h"

namespace velarion {
namespace {

using namespace std::chrono_literals;

// Generous bound for waits that must end; tests never assert how quickly they end.
constexpr auto kLong = 10s;

// The root is one object shared by the whole process, so a state that stuck to it would reach
// every context derived later.
TEST(Context, BackgroundIsNeverDone) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg->Done());
  EXPECT_FALSE(bg->Err().has_value());
  EXPECT_FALSE(bg->Deadline().has_value());
  EXPECT_FALSE(bg->Remaining().has_value());
}

// The cancel travels through the callback that each context registers on its parent when created,
// so the grandchild is already done when cancel_child returns.
TEST(Context, CancelCascadesToDescendantsOnly) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto grandchild = Context::WithValue(child, "k", 1);
  auto [sibling, cancel_sibling] = Context::WithCancel(Context::Background());

  cancel_child();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_FALSE(parent->Done()) << "cancelling a child must not reach its parent";

  // The child is done by now, so the parent's callback into it changes nothing.
  cancel_parent();
  ASSERT_TRUE(parent->Err().has_value());
  EXPECT_EQ(parent->Err()->text(), "context canceled");
  EXPECT_EQ(parent->Err()->kind(), Error::Kind::kCanceled);
  EXPECT_FALSE(sibling->Done());
  EXPECT_FALSE(Context::Background()->Done());
  cancel_sibling();
}

// Registering on a done parent runs the callback at once, so the child takes over the parent's
// reason before WithCancel returns.
TEST(Context, ChildOfDoneParentIsBornDone) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto [child, cancel_child] = Context::WithCancel(parent);
  EXPECT_TRUE(child->Done());
  EXPECT_EQ(child->Err()->text(), "context canceled");
}

TEST(Context, DeadlineFiresThroughTheTimer) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  auto [child, cancel_child] = Context::WithCancel(ctx);
  EXPECT_TRUE(ctx->Deadline().has_value());
  EXPECT_EQ(child->Deadline(), ctx->Deadline()) << "a child inherits its parent's deadline";
  ASSERT_TRUE(child->WaitFor(kLong));
  // Both contexts have an entry for the same instant. Equal keys in the multimap keep insertion
  // order, so ctx fires first and its callback ends the child; a done child therefore implies a
  // done ctx.
  ASSERT_TRUE(ctx->Done());
  EXPECT_EQ(ctx->Err()->text(), "context deadline exceeded");
  EXPECT_EQ(ctx->Err()->kind(), Error::Kind::kDeadline);
  EXPECT_EQ(child->Err()->text(), "context deadline exceeded");
  // Time past the deadline is reported as zero, not as a negative duration.
  EXPECT_EQ(ctx->Remaining(), Clock::duration::zero());
  cancel();  // cancelling after expiry keeps the first reason
  EXPECT_EQ(ctx->Err()->text(), "context deadline exceeded");
}

// A finished call's context used to stay in the deadline queue, and so in memory, until
// its deadline passed.
TEST(Context, EndedContextsLeaveTheDeadlineQueue) {
  // The queue is shared by the whole process, so later sizes are compared with this one and not
  // with zero.
  const size_t before = Context::PendingDeadlines();
  {
    std::vector<std::pair<ContextPtr, CancelFunc>> live;
    for (int i = 0; i < 100; ++i) live.push_back(Context::WithTimeout(Context::Background(), std::chrono::hours(1)));
    EXPECT_GE(Context::PendingDeadlines(), before + 100);
    // With the pointers still held no destructor runs, so it is Cancel itself that must take these
    // entries out.
    for (int i = 0; i < 50; ++i) live[i].second();  // cancelled and still held
    EXPECT_LT(Context::PendingDeadlines(), before + 100);
  }  // the other 50 are dropped without a cancel
  // Here the destructors removed the entries, as nobody cancelled the other 50.
  EXPECT_LE(Context::PendingDeadlines(), before);
  // A child cancelled through its parent leaves too, and the deadline still fires for live ones.
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  // Only the child has a queue entry. Cancelling the parent runs the child's Cancel on this
  // thread, which removes the entry before cancel_parent returns.
  auto [child, cancel_child] = Context::WithTimeout(parent, std::chrono::hours(1));
  cancel_parent();
  EXPECT_TRUE(child->Done());
  EXPECT_LE(Context::PendingDeadlines(), before);
  auto [soon, cancel_soon] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  EXPECT_TRUE(soon->WaitFor(std::chrono::seconds(5)));
  EXPECT_EQ(soon->Err()->kind(), Error::Kind::kDeadline);
  // The timer may hold the last reference to a context whose deadline it fires: the
  // context's end must not stop the timer.
  // Here the context's only owner is its own callback, released when the timer cancels it.
  {
    auto [held, cancel_held] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(5));
    // The captured pointer makes a cycle that keeps the context alive after this block. Cancel
    // moves the callbacks into a local map, so the cycle breaks when it returns and the timer's
    // pointer is the last one. The timer drops it with the queue unlocked, because the destructor
    // takes that lock.
    held->OnDone([keep = held] {});
  }
  // If the timer thread had stopped or deadlocked, these waits would run out and return false.
  for (int i = 0; i < 3; ++i) {
    auto [next, cancel_next] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(10));
    EXPECT_TRUE(next->WaitFor(std::chrono::seconds(5))) << "the deadline timer stopped";
  }
}

// WithDeadline compares the deadline with the clock itself, so the result does not depend on when
// the timer thread gets to run.
TEST(Context, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = Context::WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(ctx->Done());
  EXPECT_EQ(ctx->Err()->text(), "context deadline exceeded");
}

TEST(Context, ChildDeadlineNeverLaterThanParent) {
  auto [parent, cancel_parent] = Context::WithTimeout(Context::Background(), 1h);
  // Asking for 5h under a 1h parent stores the parent's own instant, so the two compare exactly
  // equal.
  auto [child, cancel_child] = Context::WithTimeout(parent, 5h);
  EXPECT_EQ(child->Deadline(), parent->Deadline());
  auto [shorter, cancel_shorter] = Context::WithTimeout(parent, 1min);
  EXPECT_LT(*shorter->Deadline(), *parent->Deadline());
}

// The first recorded reason wins, and the hour keeps the timer from getting there first.
TEST(Context, CancelBeforeDeadlineSaysCanceled) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1h);
  cancel();
  EXPECT_EQ(ctx->Err()->text(), "context canceled");
}

TEST(Context, OnDoneRunsOnceAndAtOnceWhenAlreadyDone) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int runs = 0, removed_runs = 0;
  ctx->OnDone([&] { ++runs; });
  uint64_t id = ctx->OnDone([&] { ++removed_runs; });
  ctx->RemoveOnDone(id);
  cancel();
  // The second cancel finds the context done and returns before running callbacks.
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(removed_runs, 0);

  int late = 0;
  ctx->OnDone([&] { ++late; });
  EXPECT_EQ(late, 1) << "a callback on a done context runs before OnDone returns";
}

// A channel wait registers a callback that captures the channel. If it stayed registered, a later
// cancel could call into a destroyed object.
TEST(Context, OnDoneGuardUnregistersOnScopeExit) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int runs = 0;
  {
    OnDoneGuard guard(ctx, [&] { ++runs; });
  }
  cancel();
  EXPECT_EQ(runs, 0);
}

// Lookup walks from the context towards the root and stops at the first matching key, so "user" is
// "bob" from c but still "ann" from b.
TEST(Context, ValuesNearestWins) {
  auto a = Context::WithValue(Context::Background(), "user", std::string("ann"));
  auto b = Context::WithValue(a, "request", 7);
  auto c = Context::WithValue(b, "user", std::string("bob"));
  EXPECT_EQ(c->ValueAs<std::string>("user"), "bob");
  EXPECT_EQ(b->ValueAs<std::string>("user"), "ann");
  EXPECT_EQ(c->ValueAs<int>("request"), 7);
  EXPECT_EQ(c->ValueAs<std::string>("request"), std::nullopt) << "a value of another type is absent";
  EXPECT_EQ(c->Value("missing"), nullptr);
  // This context stores no value of its own, so the search passes through it to c.
  auto [child, cancel] = Context::WithCancel(c);
  EXPECT_EQ(child->ValueAs<std::string>("user"), "bob");
}

TEST(Context, WaitReturnsWhenCancelledFromAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Wait tests the state under the lock, so a cancel that comes before it is not missed. The
  // init-capture is needed because C++17 lambdas cannot capture a structured binding directly.
  std::thread t([cancel = cancel] { cancel(); });
  ctx->Wait();
  t.join();
  EXPECT_TRUE(ctx->Done());
}

TEST(Channel, CloseDrainsThenEnds) {
  Channel<int> ch(3);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.TrySend(2));
  ch.Close();
  EXPECT_FALSE(ch.Send(3)) << "a closed channel takes nothing more";
  EXPECT_FALSE(ch.TrySend(3));
  // Closing stops new items only; the two queued ones still come out in order.
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.TryRecv(), 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Channel, TrySendRefusesWhenFull) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Size(), 2u);
  EXPECT_EQ(ch.TryRecv(), 1);
  // The receive freed one slot, and the refused 3 left no trace in the queue.
  EXPECT_TRUE(ch.TrySend(3));
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), 3);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(Channel, SendBlocksWhenFullUntilReceived) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  std::atomic<bool> sent{false};
  std::thread producer([&] { sent = ch.Send(2); });
  // If the producer has not reached Send yet, it will find the slot free; if it has, this receive
  // wakes it.
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);  // arrives only once the blocked sender went through
  producer.join();
  EXPECT_TRUE(sent);
}

TEST(Channel, BlockedSendEndsOnContextCancel) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> result{-1};
  std::thread producer([&, ctx = ctx] { result = ch.Send(2, ctx) ? 1 : 0; });
  // A cancel that comes before Send registers its callback still works: the wait checks the
  // context before it sleeps.
  cancel();
  producer.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ch.Size(), 1u) << "the cancelled item was not queued";
}

TEST(Channel, BlockedSendEndsOnClose) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  // Starts at -1 so that a refused send, 0, differs from a thread that stored nothing.
  std::atomic<int> result{-1};
  std::thread producer([&] { result = ch.Send(2) ? 1 : 0; });
  ch.Close();
  producer.join();
  EXPECT_EQ(result, 0);
  // The item queued before the close is still delivered.
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Channel, BlockedRecvEndsOnContextCancelOrClose) {
  Channel<int> ch(1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Starts with a value, so the nullopt below must come from Recv.
  std::optional<int> got = 0;
  std::thread consumer([&, ctx = ctx] { got = ch.Recv(ctx); });
  cancel();
  consumer.join();
  EXPECT_EQ(got, std::nullopt);

  // Without a context only Close can end this wait; otherwise the join would hang.
  std::thread closer_wait([&] { got = ch.Recv(); });
  ch.Close();
  closer_wait.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(Channel, ManyProducersLoseNothing) {
  Channel<int> ch(4);
  constexpr int kProducers = 4, kEach = 500;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // Producer 2 sends 1000 to 1499, for example, so the 2000 values are distinct and index
      // `seen` directly.
      for (int i = 0; i < kEach; ++i) ch.Send(p * kEach + i);
    });
  }
  // Joining needs its own thread: with four slots the producers block until the main thread
  // receives. Closing before the joins would make pending sends return false and lose items.
  std::thread closer([&] {
    for (auto& t : producers) t.join();
    ch.Close();
  });
  std::vector<bool> seen(kProducers * kEach, false);
  int count = 0;
  // The condition tests the optional, not the number, so the value 0 does not end the loop.
  while (auto v = ch.Recv()) {
    ASSERT_FALSE(seen[*v]);
    seen[*v] = true;
    ++count;
  }
  closer.join();
  EXPECT_EQ(count, kProducers * kEach);
}

}  // namespace
}  // namespace velarion
