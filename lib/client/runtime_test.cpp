// Runtimes, blocking runs on them and joinable tasks: what happens when a runtime stops under a
// waiter, when a runtime is stopped or released from its own thread, and when a task throws.

#include "client/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "client/blocking_work.hpp"
#include "client/device/blocking.hpp"
#include "client/join.hpp"
#include "client/testing/log_capture.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/zenoh_namespace.hpp"

namespace ovix::client {
namespace {

using namespace std::chrono_literals;

asio::awaitable<int> wait_an_hour() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
  co_return 1;
}

asio::awaitable<Result<int, ClientError>> request_that_never_ends() {
  co_return co_await wait_an_hour();
}

TEST(BlockOn, FailsWhenItsRuntimeStopsFirst) {
  auto rt = Runtime::create("blk-test", 2);
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    rt->shutdown();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW((void)block_on(*rt, wait_an_hour()), RuntimeStopped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  stopper.join();
  // And on a runtime that has stopped already, at once.
  EXPECT_THROW((void)block_on(*rt, wait_an_hour()), RuntimeStopped);
}

asio::awaitable<int> let_go_of(std::shared_ptr<Runtime> held, int value) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  held.reset();  // on a worker: the runtime goes by a helper thread while we are still waiting
  co_return value;
}

TEST(BlockOn, AnOperationThatLetsGoOfItsRuntimesLastHolderStillReturnsItsValue) {
  // The waiter may still hold the runtime's strand and wait state when the operation lets
  // go: a runtime freed under it shows up here (and in the sanitized builds) as a crash.
  for (int i = 0; i < 300; ++i) {
    auto rt = Runtime::create("blk-drop", 2);
    std::weak_ptr<Runtime> watch = rt;
    Runtime& runtime = *rt;
    auto op = let_go_of(std::move(rt), i);
    ASSERT_EQ(block_on(runtime, std::move(op)), i);
    ASSERT_TRUE(test::wait_until([&] { return watch.expired(); }, 2s)) << "run " << i;
  }
}

TEST(BlockOn, EachWaiterIsWokenByItsOwnOperationAndTheRestByTheShutdown) {
  auto rt = Runtime::create("blk-many", 2);
  constexpr int kWaiters = 8;
  std::atomic<int> done{0};
  std::atomic<int> stopped{0};
  std::vector<int> got(kWaiters, -1);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      try {
        if (i % 2 == 0) {
          // Ends while the odd waiters still wait, the later ones after the earlier.
          got[i] = block_on(*rt, [](int value) -> asio::awaitable<int> {
            asio::steady_timer timer(co_await asio::this_coro::executor,
                                     std::chrono::milliseconds(20 * (value + 1)));
            co_await timer.async_wait(asio::use_awaitable);
            co_return value;
          }(i));
          ++done;
        } else {
          (void)block_on(*rt, wait_an_hour());
        }
      } catch (const RuntimeStopped&) {
        ++stopped;
      }
    });
  }
  ASSERT_TRUE(test::wait_until([&] { return done.load() == kWaiters / 2; }, 10s));
  EXPECT_EQ(stopped.load(), 0);
  const auto start = std::chrono::steady_clock::now();
  rt->shutdown();
  for (std::thread& t : waiters) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(stopped.load(), kWaiters / 2);
  for (int i = 0; i < kWaiters; i += 2) EXPECT_EQ(got[i], i);
}

TEST(BlockOn, AOneWorkerRuntimeServedInPlaceRunsWhatItsBlockedWorkerPostedBeforeBlocking) {
  auto rt = Runtime::create("one-served", 1, Runtime::Blocking::ServedInPlace);
  EXPECT_TRUE(rt->multi_threaded());
  using Reply = Result<int, ClientError>;
  std::promise<Reply> got;
  asio::post(rt->executor(), [&] {
    // Posted from the worker itself, then waited for by it: only its helper can run this.
    auto posted = std::make_shared<std::atomic<bool>>(false);
    asio::post(rt->executor(), [posted] { *posted = true; });
    got.set_value(run_blocking_request(*rt, [](auto posted) -> asio::awaitable<Reply> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (int i = 0; i < 400 && !*posted; ++i) {
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_return *posted ? 1 : 0;
    }(posted)));
  });
  auto result = got.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  const Reply value = result.get();
  ASSERT_TRUE(value) << value.error().message();
  EXPECT_EQ(*value, 1);
  // A plain runtime of one worker still refuses a synchronous call on its worker.
  auto plain = Runtime::create("one-plain", 1);
  EXPECT_FALSE(plain->multi_threaded());
  std::promise<Reply> refused;
  asio::post(plain->executor(), [&] {
    refused.set_value(
        run_blocking_request(*plain, []() -> asio::awaitable<Reply> { co_return 1; }()));
  });
  auto refusal = refused.get_future();
  ASSERT_EQ(refusal.wait_for(10s), std::future_status::ready);
  const Reply no = refusal.get();
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error(), ClientError::current_thread_runtime_not_supported());
}

TEST(BlockOn, TheBlockingRunnerReportsAStoppedRuntimeAsDisconnected) {
  auto rt = Runtime::create("blk-test", 2);
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    rt->shutdown();
  });
  auto result = run_blocking_request(*rt, request_that_never_ends());
  stopper.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Disconnected");
}

TEST(RuntimeShutdown, FromItsOwnWorkerStopsItWithoutDestroyingTheContextUnderIt) {
  auto rt = Runtime::create("own-stop", 2);
  std::atomic<bool> returned{false};
  asio::post(rt->executor(), [&] {
    rt->shutdown();
    returned = true;  // the worker carries on after asking
  });
  ASSERT_TRUE(test::wait_until([&] { return returned.load(); }, 2s));
  EXPECT_TRUE(rt->is_shut_down());
  rt->shutdown();  // the owner's own stop still joins every worker
  rt.reset();
}

TEST(RuntimeShutdown, TheLastHolderLettingGoOnAWorkerDestroysItElsewhere) {
  auto rt = Runtime::create("own-drop", 2);
  std::weak_ptr<Runtime> watch = rt;
  // The worker lets go only once this thread has let go, after its post has returned.
  std::promise<void> released;
  std::shared_future<void> main_released = released.get_future().share();
  asio::post(rt->executor(), [held = rt, main_released]() mutable {
    main_released.wait();
    held.reset();
  });
  rt.reset();
  released.set_value();
  EXPECT_TRUE(test::wait_until([&] { return watch.expired(); }, 2s));
}

asio::awaitable<void> await_blocking(std::function<int()> body, std::shared_ptr<int> /*frame*/,
                                     std::shared_ptr<std::atomic<bool>> resumed) {
  (void)co_await run_blocking<int>(std::move(body));
  *resumed = true;
}

// A connection's task waits on a strand of its runtime for a body on a thread of its own; the
// connection, and with it the runtime, is let go while the body runs. The body's thread still
// hands its result to the task's executor and lets go of its work on it afterwards: that must
// find the context alive (the address sanitizer reports a read of freed memory otherwise). The
// task never resumes; its frame goes with the context.
TEST(RunBlocking, ABodyThatOutlivesItsRuntimeTouchesNothingFreed) {
  auto rt = Runtime::create("blk-drop", 2);
  auto started = std::make_shared<std::promise<void>>();
  auto released = std::make_shared<std::promise<void>>();
  std::shared_future<void> runtime_gone = released->get_future().share();
  auto frame = std::make_shared<int>(0);
  std::weak_ptr<int> frame_alive = frame;
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(asio::make_strand(rt->executor()),
                 await_blocking(
                     [started, runtime_gone] {
                       started->set_value();
                       runtime_gone.wait();
                       return 1;
                     },
                     std::move(frame), resumed),
                 asio::detached);
  ASSERT_EQ(started->get_future().wait_for(5s), std::future_status::ready);
  rt.reset();
  released->set_value();
  EXPECT_TRUE(test::wait_until([&] { return frame_alive.expired(); }, 5s))
      << "the task's frame outlived the body's thread";
  EXPECT_FALSE(*resumed) << "a task of a runtime that was let go resumed";
}

asio::awaitable<void> throws_boom() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("boom");
}

TEST(SpawnJoinable, ATaskEndedByAnExceptionIsLoggedAndReported) {
  testing::LogCapture log;
  auto rt = Runtime::create("join-test", 2);
  std::atomic<bool> reported{false};
  std::string what;
  JoinHandle handle =
      spawn_joinable(rt->executor(), throws_boom(), "sample", [&](const std::string& text) {
        what = text;
        reported = true;
      });
  ASSERT_TRUE(handle.wait_for(2s));
  EXPECT_TRUE(reported.load());
  EXPECT_EQ(what, "boom");
  bool logged = false;
  for (const auto& line : log.lines()) {
    logged =
        logged || (line.level == base::log::Level::Error && line.target == "ovix_client::task" &&
                   line.message == "Task sample ended by an exception: boom");
  }
  EXPECT_TRUE(logged) << log.all();
  rt->shutdown();
}

// Where `spawn_on_ambient_or_owned` starts its task: the owned runtime from a plain thread, the
// caller's runtime from one of its workers.
TEST(SpawnOnAmbientOrOwned, APlainThreadUsesTheOwnedRuntimeAWorkerItsOwn) {
  auto owned = Runtime::create("owned-rt", 2);
  auto other = Runtime::create("other-rt", 2);
  const auto where = [](std::promise<Runtime*>& out) -> asio::awaitable<void> {
    out.set_value(Runtime::current());
    co_return;
  };
  std::promise<Runtime*> plain;
  JoinHandle from_plain = spawn_on_ambient_or_owned(*owned, where(plain));
  EXPECT_EQ(plain.get_future().get(), owned.get());
  EXPECT_TRUE(from_plain.wait_for(2s));

  std::promise<Runtime*> inner;
  std::promise<JoinHandle> spawned;
  asio::post(other->executor(),
             [&] { spawned.set_value(spawn_on_ambient_or_owned(*owned, where(inner))); });
  JoinHandle from_worker = spawned.get_future().get();
  EXPECT_EQ(inner.get_future().get(), other.get());
  EXPECT_TRUE(from_worker.wait_for(2s));
  other->shutdown();
  owned->shutdown();
}

// Run only as the child of the next test. `late` is built before the fallback runtime, so it is
// destroyed after it when the process exits; its destructor lets a detached thread reach the
// runtime for the first time then, as a connection's clean-up thread that started late does,
// and ends the process with what that thread saw.
TEST(FallbackRuntimeChild, DISABLED_RunsWorkThatArrivesWhileTheProcessExits) {
  struct LateWork {
    std::promise<void> go;
    std::promise<int> seen;
    ~LateWork() {
      go.set_value();
      auto result = seen.get_future();
      const int code = result.wait_for(5s) == std::future_status::ready ? result.get() : 3;
      if (code == 0) std::fputs("late work ran\n", stdout);
      std::fflush(stdout);
      std::_Exit(code);
    }
  };
  static LateWork late;
  (void)fallback_runtime_handle();
  std::thread([go = late.go.get_future(), &seen = late.seen]() mutable {
    go.wait();
    try {
      block_on(*fallback_runtime_handle(), []() -> asio::awaitable<void> { co_return; }());
      seen.set_value(0);
    } catch (const RuntimeStopped&) {
      seen.set_value(1);
    }
  }).detach();
}

TEST(FallbackRuntime, RunsWorkThatArrivesWhileTheProcessExits) {
  test::TempDir home;
  test::RunOptions options;
  // The child ends itself before its static objects go, so it joins this process's namespace
  // rather than make a temporary folder of its own that it would never remove.
  options.env = test::zenoh_namespace_env();
  options.env["HOME"] = home.path().string();
  options.timeout = 20s;
  const test::RunResult r = test::run_program(
      "/proc/self/exe",
      {"--gtest_filter=FallbackRuntimeChild.*", "--gtest_also_run_disabled_tests"}, options);
  EXPECT_EQ(r.exit_code, 0) << "signal " << r.term_signal << "\n" << r.out << r.err;
  EXPECT_NE(r.out.find("late work ran"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace ovix::client
