#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "util/context.h"
#include "util/sync.h"
#include "util/tasks.h"
#include "wa/recording_logger.h"

namespace kvt {
namespace {

// Fail-fast cap for waiting on another thread's progress (never a timing assumption).
template <class Pred>
bool eventually(Pred p) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!p()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(Context, DeadlinesAndCancellationReachChildren) {
  FakeClock clock;
  Context bg;
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.token().stop_possible());

  auto [t, cancelT] = bg.withTimeout(clock, Millis(100));
  auto [child, cancelChild] = t.withCancel();
  auto [later, cancelLater] = t.withTimeout(clock, Millis(500));  // the parent's is sooner
  EXPECT_EQ(clock.pendingTimers(), 1u);
  EXPECT_EQ(later.deadlineMs(), t.deadlineMs());
  clock.advance(Millis(99));
  EXPECT_FALSE(t.done());
  clock.advance(Millis(1));
  for (const Context* c : {&t, &child, &later}) {
    EXPECT_TRUE(c->done());
    EXPECT_TRUE(is(c->err(), ErrDeadlineExceeded));
    EXPECT_TRUE(c->token().stop_requested());
  }

  auto [c2, cancel2] = bg.withTimeout(clock, Millis(100));
  auto [grand, cancelGrand] = c2.withCancel();
  cancel2();
  cancel2();
  EXPECT_TRUE(is(grand.err(), ErrCanceled));
  EXPECT_EQ(clock.pendingTimers(), 0u) << "cancel releases the timer";
  clock.advance(Millis(200));
  EXPECT_TRUE(is(c2.err(), ErrCanceled)) << "the first reason stays";

  // A child of an ended context ends at once; a zero timeout too.
  EXPECT_TRUE(is(c2.withCancel().first.err(), ErrCanceled));
  EXPECT_TRUE(is(bg.withTimeout(clock, Millis(0)).first.err(), ErrDeadlineExceeded));
  {
    auto dropped = bg.withTimeout(clock, Millis(100));
    EXPECT_EQ(clock.pendingTimers(), 1u);
  }
  EXPECT_EQ(clock.pendingTimers(), 0u) << "a dropped context releases its timer";
}

TEST(Context, SleepEndsWithTheContext) {
  FakeClock clock;
  auto [ctx, cancel] = Context().withCancel();
  std::atomic<int> r{0};
  // Named capture: clang 14 cannot capture a structured binding.
  std::jthread t([&, &ctx = ctx] { r = clock.sleep(Millis(1000), ctx.token()) ? 1 : 2; });
  ASSERT_TRUE(clock.waitForSleepers(1));
  cancel();
  t.join();
  EXPECT_EQ(r, 2);
}

TEST(Channel, OrderCapacityCloseAndCancel) {
  Channel<int> ch(2);
  Context bg;
  EXPECT_FALSE(ch.push(bg, 1));
  EXPECT_EQ(ch.tryPush(2), Channel<int>::Push::Ok);
  EXPECT_EQ(ch.tryPush(3), Channel<int>::Push::Full);

  std::atomic<bool> pushed{false};
  std::jthread producer([&] {
    EXPECT_FALSE(ch.push(bg, 3));  // waits for room
    pushed = true;
  });
  EXPECT_EQ(ch.pop(bg).value, 1);
  ASSERT_TRUE(eventually([&] { return pushed.load(); }));
  EXPECT_EQ(ch.pop(bg).value, 2);
  ch.close();
  EXPECT_EQ(ch.tryPush(4), Channel<int>::Push::Closed);
  EXPECT_TRUE(is(ch.push(bg, 4), ErrChannelClosed));
  EXPECT_EQ(ch.pop(bg).value, 3) << "close keeps what was queued";
  EXPECT_TRUE(is(ch.pop(bg).err, ErrChannelClosed));

  Channel<int> empty(1);
  auto [ctx, cancel] = bg.withCancel();
  std::jthread waiter([&, c = ctx] { EXPECT_TRUE(is(empty.pop(c).err, ErrCanceled)); });
  cancel();
}

// Each item wakes one waiting popper and each pop one waiting pusher; a waiter that leaves on
// its context's end hands a wake-up it may have taken to the next one, so none is lost.
TEST(Channel, EveryItemReachesAWaiterWhileOthersLeave) {
  for (int round = 0; round < 50; ++round) {
    Channel<int> ch(1);
    Context bg;
    std::atomic<int> got{0}, left{0};
    std::vector<std::pair<Context, CancelFunc>> ctxs;
    for (int i = 0; i < 8; ++i) ctxs.push_back(bg.withCancel());
    std::vector<std::jthread> poppers;
    for (int i = 0; i < 8; ++i)
      poppers.emplace_back([&, c = ctxs[i].first] {
        if (ch.pop(c).ok()) ++got;
        else ++left;
      });
    // Half of them give up while four items come in, in no fixed order with the pushes.
    std::atomic<int> pushed{0};
    std::jthread pusher([&] {
      for (int v = 0; v < 4; ++v)
        if (!ch.push(bg, v)) ++pushed;
    });
    for (int i = 0; i < 4; ++i) ctxs[i * 2].second();
    // A lost wake-up would leave an item queued and a popper waiting: the count never gets there.
    bool all = eventually([&] { return got.load() == 4 && pushed.load() == 4; });
    ch.close();
    pusher.join();
    poppers.clear();
    ASSERT_TRUE(all) << "round " << round << ": got " << got << ", left " << left << ", pushed " << pushed;
    EXPECT_EQ(got.load() + left.load(), 8);
  }
}

TEST(OneShotAndEvent, FirstValueWinsAndWaitsEnd) {
  OneShot<std::string> one;
  FakeClock clock;
  auto [ctx, cancel] = Context().withTimeout(clock, Millis(50));
  std::jthread waiter([&, c = ctx] {
    std::string v;
    EXPECT_FALSE(one.wait(c, &v));
    EXPECT_EQ(v, "a");
  });
  EXPECT_TRUE(one.set("a"));
  EXPECT_FALSE(one.set("b"));
  waiter.join();
  EXPECT_EQ(*one.tryGet(), "a");

  OneShot<int> never;
  std::jthread timedOut([&, c = ctx] { EXPECT_TRUE(is(never.wait(c, nullptr), ErrDeadlineExceeded)); });
  clock.advance(Millis(50));
  timedOut.join();

  SettableEvent ev;
  auto [c2, cancel2] = Context().withCancel();
  std::jthread w([&, c = c2] { EXPECT_FALSE(ev.wait(c)); });
  ev.set();
  w.join();
  EXPECT_TRUE(ev.isSet());
  ev.clear();
  cancel2();
  EXPECT_TRUE(is(ev.wait(c2), ErrCanceled));
}

TEST(WeightedSemaphore, ServesInOrderAndLetsCancelledWaitersGo) {
  WeightedSemaphore sem(2);
  Context bg;
  ASSERT_FALSE(sem.acquire(bg, 2));
  EXPECT_FALSE(sem.tryAcquire());

  auto [bigCtx, cancelBig] = bg.withCancel();
  std::atomic<int> got{0};
  std::jthread big([&, c = bigCtx] { EXPECT_TRUE(is(sem.acquire(c, 2), ErrCanceled)); });
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
  std::jthread small([&] {
    EXPECT_FALSE(sem.acquire(bg, 1));
    got = 1;
  });
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 2; }));
  sem.release(1);  // one unit free: the big waiter is first and needs two
  EXPECT_EQ(got, 0);
  EXPECT_FALSE(sem.tryAcquire()) << "no jumping the queue";
  cancelBig();
  big.join();
  ASSERT_TRUE(eventually([&] { return got.load() == 1; }));
  EXPECT_TRUE(sem.acquire(bg, 3)) << "more than the size is refused";
}

TEST(TaskGroup, LogsEscapesAndCancelsOnClose) {
  auto log = std::make_shared<wa::fakes::RecordingLogger>();
  std::atomic<bool> sawCancel{false};
  {
    TaskGroup g(log);
    g.spawn("boom", [](const Context&) { throw std::runtime_error("bad thing"); });
    g.spawn("waits", [&](const Context& ctx) {
      SettableEvent never;
      sawCancel = is(never.wait(ctx), ErrCanceled);
    });
    ASSERT_TRUE(eventually([&] { return log->contains("bad thing"); }));
    g.close();
    EXPECT_TRUE(sawCancel);
    EXPECT_EQ(g.running(), 0u);
    EXPECT_FALSE(g.spawn("late", [](const Context&) {}));
  }
  EXPECT_EQ(log->count("Task boom crashed: bad thing"), 1u);

  // A capped group refuses the task past its cap, and takes one again once a slot is free.
  {
    TaskGroup capped(log, {}, 2);
    SettableEvent release;
    auto hold = [&](const Context& c) { (void)release.wait(c); };
    EXPECT_TRUE(capped.spawn("one", hold));
    EXPECT_TRUE(capped.spawn("two", hold));
    EXPECT_FALSE(capped.spawn("three", hold));
    EXPECT_EQ(log->count("Task three not started: 2 tasks are running already"), 1u);
    release.set();
    ASSERT_TRUE(eventually([&] { return capped.running() == 0; }));
    EXPECT_TRUE(capped.spawn("four", [](const Context&) {}));
  }

  // A task may close its own group.
  auto g = std::make_unique<TaskGroup>(nullptr);
  std::atomic<bool> done{false};
  g->spawn("self", [&, raw = g.get()](const Context&) {
    raw->close();
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  g.reset();
}

// A shutdown cancels, joins the tasks that end, waits for the others up to the bound on the
// clock and names them; the task that calls it is neither waited for nor named.
TEST(TaskGroup, ShutdownWaitsWithinTheBoundAndNamesWhatIsLeft) {
  FakeClock clock;
  TaskGroup g(nullptr);
  std::atomic<bool> cancelled{false};
  SettableEvent release;
  ASSERT_TRUE(g.spawn("obeys", [&](const Context& ctx) {
    SettableEvent never;
    cancelled = is(never.wait(ctx), ErrCanceled);
  }));
  ASSERT_TRUE(g.spawn("stubborn", [&](const Context&) { (void)release.wait(Context()); }));
  std::vector<std::string> left{"not returned"};
  std::thread t([&] { left = g.shutdown(clock, Millis(10'000)); });
  ASSERT_TRUE(clock.waitForTimers(1));
  EXPECT_TRUE(eventually([&] { return cancelled.load(); }));
  // Counted while the shutdown waits for it: seen cancelled, it may not have returned yet.
  EXPECT_TRUE(eventually([&] { return g.running() == 1; }));
  EXPECT_FALSE(g.spawn("late", [](const Context&) {}));
  clock.advance(Millis(10'000));
  t.join();
  EXPECT_EQ(left, std::vector<std::string>{"stubborn"});
  EXPECT_EQ(g.running(), 1u) << "left behind, still running";
  release.set();
  EXPECT_TRUE(eventually([&] { return g.running() == 0; }));
  g.close();

  TaskGroup own(nullptr);
  std::atomic<bool> returned{false};
  std::vector<std::string> ownLeft{"not returned"};
  ASSERT_TRUE(own.spawn("closes its group", [&](const Context&) {
    ownLeft = own.shutdown(clock, Millis(10'000));
    returned = true;
  }));
  EXPECT_TRUE(eventually([&] { return returned.load(); }));
  EXPECT_TRUE(ownLeft.empty());
}

}  // namespace
}  // namespace kvt
