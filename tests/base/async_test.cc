/*
 * Pins down the timing and ownership rules of the coroutine tasks, the helpers built on them, the
 * timers and the GIO bridge. Most tests hold a coroutine at a Completion used as a gate, look at
 * what has happened so far, then open the gate and drive the loop until the task ends. Tests about
 * elapsed time move a ManualClock by hand, so that both sides of a deadline can be checked
 * exactly.
 */
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "base/gio_async.h"
#include "base/loop.h"
#include "base/task.h"
#include "support/manual_clock.h"

using namespace tovira::base;
using tovira::testing::ManualClock;

namespace {

// Takes the gate by value, so the suspended coroutine keeps a copy of its own.
Task<int> valueAfter(Completion<int> gate) {
  co_return co_await gate.task();
}

TEST(Task, BodyRunsSynchronouslyUpToFirstRealSuspension) {
  std::vector<std::string> steps;
  Completion<void> gate;
  auto body = [&]() -> Task<void> {
    steps.push_back("before");
    co_await gate.task();
    steps.push_back("after");
  };
  Task<void> task = body();
  steps.push_back("returned");
  // The body had already run to its first wait when body() returned, hence "before" ahead of
  // "returned".
  EXPECT_EQ(steps, (std::vector<std::string>{"before", "returned"}));
  gate.complete();
  // Completing is not resuming: the awaiter runs from the loop, not inside complete().
  EXPECT_EQ(steps.size(), 2u);
  runUntilComplete(task);
  EXPECT_EQ(steps, (std::vector<std::string>{"before", "returned", "after"}));
}

TEST(Task, AwaitersResumeFromTheLoopInTheOrderTheyWaited) {
  Completion<int> gate;
  std::vector<int> order;
  auto waiter = [&](int id) -> Task<void> {
    int value = co_await gate.task();
    // Puts waiter and value in one number: waiter 3 receiving 7 records 307, so one comparison
    // checks both order and result.
    order.push_back(id * 100 + value);
  };
  std::vector<Task<void>> waiters;
  for (int id = 1; id <= 4; ++id)
    waiters.push_back(waiter(id));
  gate.complete(7);
  // complete() has stored the value but resumed nobody yet.
  EXPECT_TRUE(order.empty());
  runUntilComplete(whenAll(waiters));
  EXPECT_EQ(order, (std::vector<int>{107, 207, 307, 407}));
}

TEST(Task, FailureReachesEveryAwaiter) {
  Completion<int> gate;
  // The waiters await this task and not the gate, so the failure has to pass through a coroutine
  // before it spreads.
  Task<int> shared = valueAfter(gate);
  int failures = 0;
  auto waiter = [&]() -> Task<void> {
    try {
      co_await shared;
    } catch (const StateError& e) {
      // The error type puts "Bad state: " before the text it was given.
      EXPECT_STREQ(e.what(), "Bad state: broken");
      ++failures;
    }
  };
  auto a = waiter(), b = waiter(), c = waiter();
  gate.fail(StateError("broken"));
  runUntilComplete(whenAll(std::vector<Task<void>>{a, b, c}));
  EXPECT_EQ(failures, 3);
  EXPECT_TRUE(shared.failed());
  // The failure stays stored after three awaiters have caught it, and result() throws it again.
  EXPECT_THROW(shared.result(), StateError);
}

TEST(Task, ExceptionBeforeFirstSuspensionIsStoredNotThrown) {
  auto body = []() -> Task<int> {
    throw Exception("early");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
    // body() directly instead of being stored in the task.
    co_return 1;
  };
  Task<int> task = body();
  ASSERT_TRUE(task.failed());
  EXPECT_THROW(runUntilComplete(task), Exception);
}

TEST(Task, DetachedTaskOutlivesItsCreatorAndCaptures) {
  int finished = 0;
  Completion<void> gate;
  {
    std::string captured = "kept";
    // The lambda is a temporary and its captures live in it, not in the coroutine's frame, so
    // spawn() has to keep it alive until the body ends. `finished` can be a reference because it
    // outlives the loop run below.
    spawn([captured, &finished, gate]() -> Task<void> {
      co_await gate.task();
      EXPECT_EQ(captured, "kept");
      ++finished;
    });
  }
  gate.complete();
  // No task is kept to wait for, so the loop runs until the effect shows.
  EXPECT_TRUE(runLoopUntil([&] { return finished == 1; }));
}

TEST(Task, MultipleAwaitersOfStoredTaskEachGetTheValue) {
  Completion<std::string> gate;
  Task<std::string> stored = gate.task();
  auto reader = [](Task<std::string> t) -> Task<std::string> { co_return co_await t; };
  auto a = reader(stored), b = reader(stored);
  gate.complete("value");
  EXPECT_EQ(runUntilComplete(a), "value");
  EXPECT_EQ(runUntilComplete(b), "value");
  // Both readers have had the value and it is still there: awaiting a copyable result does not
  // move it out.
  EXPECT_EQ(stored.result(), "value");
}

TEST(WithTimeout, GivesTimeoutErrorAndIgnoresLateResult) {
  ManualClock clock;
  Completion<int> slow;
  Task<int> inner = valueAfter(slow);
  Task<int> raced = withTimeout(inner, 20, clock);
  // At 19 ms of 20 the deadline has not come; the next millisecond reaches it.
  clock.advance(19);
  EXPECT_FALSE(raced.done());
  clock.advance(1);
  try {
    runUntilComplete(raced);
    FAIL() << "expected a time-out";
  } catch (const TimeoutError& e) {
    EXPECT_NE(std::string(e.what()).find("TimeoutException"), std::string::npos);
  }
  // The time-out ends only the race. The inner task still runs on and gets its 5, while the raced
  // task keeps its failure.
  slow.complete(5);
  runUntilComplete(inner);
  EXPECT_EQ(inner.result(), 5);
  EXPECT_TRUE(raced.failed());
}

TEST(WithTimeout, PassesResultAndFailureThrough) {
  Completion<int> fast;
  // No clock is passed here. The gate opens at once, so the test does not wait out the 5000 ms.
  Task<int> raced = withTimeout(valueAfter(fast), 5000);
  fast.complete(3);
  EXPECT_EQ(runUntilComplete(raced), 3);

  Completion<int> failing;
  Task<int> failed = withTimeout(valueAfter(failing), 5000);
  failing.fail(Exception("nope"));
  EXPECT_THROW(runUntilComplete(failed), Exception);
}

TEST(SerialChain, LinksRunInOrderEvenAfterAFailedLink) {
  SerialChain chain;
  std::vector<std::string> log;
  Completion<void> firstGate;
  auto link = [&](std::string name, bool fail, Task<void> wait) -> Task<void> {
    // The guard holds the place in line until the coroutine ends, also when it ends by throwing.
    auto guard = co_await chain.join();
    log.push_back(name + ":start");
    co_await wait;
    log.push_back(name + ":end");
    if (fail)
      throw Exception(name);
  };
  auto first = link("a", true, firstGate.task());
  auto second = link("b", false, completedTask());
  auto third = link("c", false, completedTask());
  // All three links have been started, but the second and third are still waiting in join().
  EXPECT_EQ(log, (std::vector<std::string>{"a:start"}));
  firstGate.complete();
  // The first link fails on purpose; whenAllSettled() reports that per task, where whenAll() would
  // throw.
  auto all = whenAllSettled(std::vector<Task<void>>{first, second, third});
  auto results = runUntilComplete(all);
  EXPECT_FALSE(results[0].ok());
  EXPECT_TRUE(results[1].ok());
  EXPECT_EQ(log,
            (std::vector<std::string>{"a:start", "a:end", "b:start", "b:end", "c:start", "c:end"}));
}

TEST(SerialChain, ResetLetsNewCallersSkipTheOldLine) {
  SerialChain chain;
  Completion<void> stuck;
  auto holder = [&]() -> Task<void> {
    auto guard = co_await chain.join();
    co_await stuck.task();
  };
  auto held = holder();
  // The holder still has its guard. A caller that joins after the reset starts a new line and need
  // not wait for it.
  chain.reset();
  auto next = [&]() -> Task<int> {
    auto guard = co_await chain.join();
    co_return 1;
  };
  EXPECT_EQ(runUntilComplete(next()), 1);
  // Lets the old holder finish, and release its guard, after the new line has been used.
  stuck.complete();
  runUntilComplete(held);
}

TEST(SharedOnce, CallersInFlightJoinOneRunAndLaterCallersStartANewOne) {
  SharedOnce<int> once;
  int starts = 0;
  Completion<int> gate;
  auto start = [&]() -> Task<int> {
    ++starts;
    co_return co_await gate.task();
  };
  Task<int> a = once.run(start);
  Task<int> b = once.run(start);
  // The first run() calls `start` at once and the second only joins, so the count is already 1
  // before the loop turns.
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(once.running());
  gate.complete(9);
  EXPECT_EQ(runUntilComplete(a), 9);
  EXPECT_EQ(runUntilComplete(b), 9);
  // The slot may be emptied in a later turn of the loop than the one that gave the callers their
  // value.
  drainLoop();
  EXPECT_FALSE(once.running());

  Completion<int> second;
  auto again = [&]() -> Task<int> {
    ++starts;
    co_return co_await second.task();
  };
  Task<int> c = once.run(again);
  EXPECT_EQ(starts, 2);
  second.complete(10);
  EXPECT_EQ(runUntilComplete(c), 10);
}

TEST(SharedOnce, ClearedRunDoesNotClearItsSuccessor) {
  SharedOnce<int> once;
  Completion<int> first, second;
  // An ordinary lambda that returns a task, which run() accepts just like a coroutine.
  Task<int> a = once.run([&] { return valueAfter(first); });
  once.clear();
  Task<int> b = once.run([&] { return valueAfter(second); });
  first.complete(1);
  runUntilComplete(a);
  drainLoop();
  // The first run ending must not empty the slot that now holds the second run.
  EXPECT_TRUE(once.running());
  // Offers the first gate, which holds 1. Getting 2 below proves that this function was not used
  // and the call joined the second run.
  Task<int> joined = once.run([&] { return valueAfter(first); });
  second.complete(2);
  EXPECT_EQ(runUntilComplete(joined), 2);
}

TEST(WhenAll, FailsWithFirstFailureInListOrderAfterAllEnded) {
  Completion<int> a, b, c;
  auto all = whenAll(std::vector<Task<int>>{a.task(), b.task(), c.task()});
  // The failures arrive as c, then b, with a still open. The error reported is b's, since b stands
  // before c in the list.
  c.fail(Exception("c"));
  b.fail(Exception("b"));
  a.complete(1);
  try {
    runUntilComplete(all);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), "b");
  }
  Completion<int> x, y;
  auto values = whenAll(std::vector<Task<int>>{x.task(), y.task()});
  y.complete(2);
  x.complete(1);
  // Completed in the order 2, 1 but returned in list order.
  EXPECT_EQ(runUntilComplete(values), (std::vector<int>{1, 2}));
}

TEST(Timers, OneShotFiresOncePeriodicRepeatsAndDestroyedTimerNeverFires) {
  ManualClock clock;
  int oneShot = 0, periodic = 0, destroyed = 0;
  OneShotTimer once(
      10, [&] { ++oneShot; }, clock);
  PeriodicTimer repeat(
      10, [&] { ++periodic; }, clock);
  {
    OneShotTimer gone(
        10, [&] { ++destroyed; }, clock);
  }
  // Shares its counter with the destroyed timer, so one check for zero covers both.
  OneShotTimer cancelled(
      10, [&] { ++destroyed; }, clock);
  cancelled.cancel();
  clock.advance(9);
  EXPECT_EQ(oneShot + periodic, 0) << "nothing is due before its time";
  clock.advance(1);
  EXPECT_EQ(oneShot, 1);
  EXPECT_EQ(periodic, 1);
  // One long step still fires a periodic timer once per period.
  clock.advance(25);
  // The step from 10 to 35 ms passes 20 and 30, which takes the count from 1 to 3.
  EXPECT_EQ(periodic, 3);
  repeat.cancel();
  clock.advance(100);
  EXPECT_EQ(periodic, 3);
  EXPECT_EQ(oneShot, 1);
  EXPECT_EQ(destroyed, 0);
  EXPECT_FALSE(once.active());
  // The fired, cancelled and destroyed timers have all left the clock's list.
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(Timers, CallbackMayDestroyItsOwnTimer) {
  ManualClock clock;
  // Made empty and started afterwards, so that the callback can refer to the pointer that owns the
  // timer.
  auto timer = std::make_unique<OneShotTimer>();
  bool fired = false;
  timer->start(
      1,
      [&] {
        fired = true;
        // Destroys the timer while its callback is still running; the timer must not touch itself
        // after the callback returns.
        timer.reset();
      },
      clock);
  clock.advance(1);
  EXPECT_TRUE(fired);
  EXPECT_EQ(timer, nullptr);
}

TEST(ManualClock, AdvancingFiresDueTimersAndSleepsInTheOrderOfTheirTime) {
  ManualClock clock;
  std::vector<std::string> fired;
  auto sleeper = [&](unsigned ms, std::string name) -> Task<void> {
    co_await sleep(ms, clock);
    // Records the clock's time at the moment of firing, which shows whether the clock stops at
    // each due time or jumps to the end of the step.
    fired.push_back(name + "@" + std::to_string(clock.nowMs()));
  };
  // Made in another order than they fall due; a timer made by a callback joins the walk.
  OneShotTimer late(
      3000, [&] { fired.push_back("timer@" + std::to_string(clock.nowMs())); }, clock);
  // Declared outside the callback that starts it, because a timer local to the callback would be
  // destroyed before it was due.
  OneShotTimer chained;
  OneShotTimer early(
      1000,
      [&] {
        fired.push_back("early@" + std::to_string(clock.nowMs()));
        // Started at 1000 for 500 ms, so it is due at 1500, inside the same advance() and ahead of
        // the 2000 ms sleep.
        chained.start(
            500, [&] { fired.push_back("chained@" + std::to_string(clock.nowMs())); }, clock);
      },
      clock);
  Task<void> a = sleeper(7000, "sleep7s");
  Task<void> b = sleeper(2000, "sleep2s");
  clock.advance(6999);
  EXPECT_EQ(fired,
            (std::vector<std::string>{"early@1000", "chained@1500", "sleep2s@2000", "timer@3000"}));
  EXPECT_FALSE(a.done());
  clock.advance(1);
  // The loop is not run here, so advance() itself must have resumed the sleeper.
  EXPECT_TRUE(a.done());
  EXPECT_TRUE(b.done());
  EXPECT_EQ(fired.back(), "sleep7s@7000");
  EXPECT_EQ(clock.nowMs(), 7000);
}

TEST(RunQueue, AChainOfResumptionsLetsTheRestOfTheLoopRun) {
  // Each resumption posts the next; a default-priority source that is ready must still get its
  // turn long before the chain ends.
  int steps = 0;
  // -1 means that the other source has not run yet.
  int stepWhenIdleRan = -1;
  std::function<void()> step = [&] {
    if (++steps < 1000)
      postToLoop(step);
  };
  IdleCallback other([&] { stepWhenIdleRan = steps; }, G_PRIORITY_DEFAULT);
  postToLoop(step);
  EXPECT_TRUE(runLoopUntil([&] { return steps == 1000 && stepWhenIdleRan >= 0; }));
  EXPECT_GE(stepWhenIdleRan, 1);
  // A queue that ran the whole chain in one turn would give 1000 here.
  EXPECT_LE(stepWhenIdleRan, 2);
}

TEST(GioAwaiter, AwaitsAnAsyncFileReadAndMapsCancellation) {
  auto read = [](const char* path, GCancellable* cancellable) -> Task<std::string> {
    GObjectRef<GFile> file = GObjectRef<GFile>::adopt(g_file_new_for_path(path));
    // The references captured here stay valid during the wait, because `file` and the arguments
    // live in the suspended coroutine's frame.
    auto result = co_await gioAsync([&](GAsyncReadyCallback cb, gpointer data) {
      g_file_load_contents_async(file.get(), cancellable, cb, data);
    });
    char* contents = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    g_file_load_contents_finish(file.get(), result.get(), &contents, &length, nullptr, &error);
    // Throws before `contents` is used, since a failed read leaves it NULL.
    throwIfError(error);
    // Uses the length given by GIO, so zero bytes in the file would be kept.
    std::string text(contents, length);
    g_free(contents);
    co_return text;
  };
  // An array and not a pointer to a literal, because mkstemp() writes the chosen name into it.
  char path[] = "/tmp/tovira-gio-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "hello", 5), 5);
  close(fd);
  EXPECT_EQ(runUntilComplete(read(path, nullptr)), "hello");

  GCancellable* cancellable = g_cancellable_new();
  // Cancelled before the read begins. The file exists, so only the cancellation can make this read
  // fail.
  g_cancellable_cancel(cancellable);
  EXPECT_THROW(runUntilComplete(read(path, cancellable)), CancelledError);
  g_object_unref(cancellable);
  EXPECT_THROW(runUntilComplete(read("/nonexistent/tovira", nullptr)), GioError);
  unlink(path);
}

static_assert(!std::is_copy_constructible_v<Generation> &&
                  !std::is_move_constructible_v<Generation>,
              "tokens point at their generation");
static_assert(!std::is_copy_assignable_v<Generation> && !std::is_move_assignable_v<Generation>);

TEST(Generation, TokenGoesStaleWhenGenerationAdvances) {
  Generation auth;
  auto token = auth.capture();
  EXPECT_TRUE(token.isCurrent());
  auth.advance();
  EXPECT_FALSE(token.isCurrent());
  // Advancing spoils only the tokens taken before it; one captured now is current.
  EXPECT_TRUE(auth.capture().isCurrent());
}

TEST(Completion, DroppedWithoutAResultFailsItsAwaitersAndTheLineMovesOn) {
  SerialChain chain;
  // Held by pointer so that the test can drop it at a chosen moment.
  auto gate = std::make_unique<Completion<void>>();
  std::vector<std::string> log;
  auto link = [&](std::string name, Task<void> wait) -> Task<void> {
    auto guard = co_await chain.join();
    log.push_back(name);
    co_await wait;
  };
  Task<void> first = link("first", gate->task());
  Task<void> second = link("second", completedTask());
  Completion<int> copied;
  Task<int> kept = copied.task();
  { Completion<int> copy = copied; }
  // Drops the only Completion behind the first link's wait. That link fails, its guard is released
  // and the second link can run.
  gate.reset();
  drainLoop();
  ASSERT_TRUE(first.failed());
  try {
    first.result();
  } catch (const BrokenPromiseError& e) {
    EXPECT_STREQ(e.what(), "Bad state: broken promise");
  }
  runUntilComplete(second);
  EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));
  // Only the last copy going away breaks the promise.
  EXPECT_FALSE(kept.done());
  // The copy dropped above left this one able to deliver its result.
  EXPECT_TRUE(copied.complete(4));
  EXPECT_EQ(runUntilComplete(kept), 4);
}

TEST(TaskDeathTest, AMoveOnlyResultAwaitedTwiceAsserts) {
  auto twice = [] {
    Completion<std::unique_ptr<int>> gate;
    Task<std::unique_ptr<int>> shared = gate.task();
    auto reader = [](Task<std::unique_ptr<int>> task) -> Task<int> { co_return *co_await task; };
    // Both readers wait on one task whose result can be moved out only once, so the second to
    // resume finds it gone.
    Task<int> a = reader(shared);
    Task<int> b = reader(shared);
    gate.complete(std::make_unique<int>(1));
    runUntilComplete(whenAll(std::vector<Task<int>>{a, b}));
  };
  // The body runs in a child process, so the expected abort does not end the test run.
  EXPECT_DEATH(twice(), "move-only result was awaited twice");
}

} // namespace
