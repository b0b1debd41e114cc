#include "korvel/ik/ik_pool.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace ovix::korvel {
namespace {

// How many threads a call rings: none, the default (one), a part of the pool, all of it.
constexpr std::array<std::size_t, 4> kRung{0, IkPool::kDefaultRung, 2, IkPool::kThreads};

TEST(IkPool, AThrowingJobFailsItsCallAndThePoolGoesOn) {
  for (std::size_t rung : kRung) {
    SCOPED_TRACE(rung);
    IkPool pool(rung);
    std::array<std::atomic<int>, IkPool::kThreads> ran{};
    auto failing = [&](std::size_t k) {
      ran[k].fetch_add(1);
      if (k == 2) throw std::runtime_error("finger 2 failed");
      if (k == 4) throw std::logic_error("finger 4 failed");
    };
    try {
      pool.run(failing);
      FAIL() << "the job's exception did not reach the caller";
    } catch (const std::exception& e) {
      const std::string what = e.what();
      EXPECT_TRUE(what == "finger 2 failed" || what == "finger 4 failed") << what;
    }
    // Every task of the failed call ran to its end before run returned.
    for (std::size_t k = 0; k < IkPool::kThreads; ++k) EXPECT_EQ(ran[k].load(), 1) << k;

    // The next calls run all five tasks and do not see the old failure.
    for (int round = 0; round < 3; ++round) {
      EXPECT_NO_THROW(pool.run([&](std::size_t k) { ran[k].fetch_add(1); }));
    }
    for (std::size_t k = 0; k < IkPool::kThreads; ++k) EXPECT_EQ(ran[k].load(), 4) << k;
  }
}

// Back-to-back calls let a thread rung for one call arrive while the next one runs: every call
// still runs each of its own tasks exactly once, on its own job, and has finished them all when
// run returns.
TEST(IkPool, EachCallRunsEachOfItsTasksOnceBeforeItReturns) {
  constexpr int kCalls = 2000;
  for (std::size_t rung : kRung) {
    SCOPED_TRACE(rung);
    IkPool pool(rung);
    for (int call = 0; call < kCalls; ++call) {
      std::array<std::atomic<int>, IkPool::kThreads> ran{};
      // at() throws for an index out of range, which fails the call.
      pool.run([&ran, call](std::size_t k) { ran.at(k).fetch_add(call + 1); });
      for (std::size_t k = 0; k < IkPool::kThreads; ++k) {
        ASSERT_EQ(ran[k].load(), call + 1) << "call " << call << " task " << k;
      }
    }
  }
}

// With no thread rung the caller solves the whole frame itself: no task waits for a pool
// thread's wake. Rung threads take part of a call's tasks (on a busy machine a call may still end
// before they wake), and a call never returns before the tasks they took.
TEST(IkPool, TheCallerTakesTasksItselfAndAllOfThemWhenNoThreadIsRung) {
  const std::thread::id caller = std::this_thread::get_id();
  {
    IkPool pool(0);
    std::array<std::thread::id, IkPool::kThreads> ran_on{};
    for (int call = 0; call < 100; ++call) {
      pool.run([&](std::size_t k) { ran_on[k] = std::this_thread::get_id(); });
      for (std::size_t k = 0; k < IkPool::kThreads; ++k) ASSERT_EQ(ran_on[k], caller) << k;
    }
  }
  for (std::size_t rung : {IkPool::kDefaultRung, IkPool::kThreads}) {
    SCOPED_TRACE(rung);
    IkPool pool(rung);
    bool elsewhere = false;
    for (int call = 0; call < 200 && !elsewhere; ++call) {
      std::array<std::thread::id, IkPool::kThreads> ran_on{};
      std::array<std::atomic<bool>, IkPool::kThreads> done{};
      pool.run([&](std::size_t k) {
        ran_on[k] = std::this_thread::get_id();
        // Long enough for a rung thread to wake and take the tasks the caller has not reached.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        done[k].store(true);
      });
      for (std::size_t k = 0; k < IkPool::kThreads; ++k) {
        ASSERT_TRUE(done[k].load()) << "call " << call << " returned before task " << k;
        elsewhere = elsewhere || ran_on[k] != caller;
      }
    }
    EXPECT_TRUE(elsewhere) << "no task ran on a rung pool thread";
  }
}

}  // namespace
}  // namespace ovix::korvel
