#include "sdk/runtime/background_task.hpp"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <future>
#include <stdexcept>
#include <thread>

#include "client/runtime.hpp"
#include "client/testing/log_capture.hpp"
#include "support/wait.hpp"

namespace ovix::sdk {
namespace {

using namespace std::chrono_literals;
using base::channel::CancellationToken;
using client::testing::LogCapture;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Ends at its first check after cancellation.
asio::awaitable<void> polite(CancellationToken cancel) {
  while (!cancel.is_cancelled()) co_await sleep_for(5ms);
}

// Never looks at its token; only an abort ends it.
asio::awaitable<void> stubborn(CancellationToken, std::shared_ptr<std::atomic<bool>> ended) {
  struct Flag {
    std::shared_ptr<std::atomic<bool>> f;
    ~Flag() { *f = true; }
  } flag{std::move(ended)};
  for (;;) co_await sleep_for(5ms);
}

class BackgroundTaskTest : public ::testing::Test {
 protected:
  std::shared_ptr<client::Runtime> rt = client::Runtime::create("bg-test", 2);
  void TearDown() override { rt->shutdown(); }
};

TEST_F(BackgroundTaskTest, FinishedTasksReportHowTheyEnded) {
  LogCapture logs;
  auto ok = BackgroundTask::spawn(rt, "dev-a",
                                  [](CancellationToken) -> asio::awaitable<void> { co_return; });
  auto bad = BackgroundTask::spawn(rt, "dev-b", [](CancellationToken) -> asio::awaitable<void> {
    throw std::runtime_error("decoder broke");
    co_return;
  });
  ASSERT_TRUE(test::wait_until([&] { return ok.finished() && bad.finished(); }, 2s));
  EXPECT_TRUE(BackgroundTask::shutdown(std::move(ok), 2s));
  EXPECT_TRUE(BackgroundTask::shutdown(std::move(bad), 2s));
  EXPECT_TRUE(logs.has("[dev-a] background task exited")) << logs.all();
  EXPECT_TRUE(logs.has("[dev-b] background task ended abnormally: decoder broke")) << logs.all();
}

TEST_F(BackgroundTaskTest, PoliteTaskEndsOnCancel) {
  auto task = BackgroundTask::spawn(rt, "p", polite);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(BackgroundTask::shutdown(std::move(task), 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(BackgroundTaskTest, StubbornTaskIsAbortedAfterTheTimeout) {
  LogCapture logs;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto task = BackgroundTask::spawn(
      rt, "s", [ended](CancellationToken c) { return stubborn(std::move(c), ended); });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(BackgroundTask::shutdown(std::move(task), 150ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_TRUE(logs.has("[s] background task still running after 150ms, giving up")) << logs.all();
  EXPECT_TRUE(test::wait_until([&] { return ended->load(); }, 2s))
      << "the abort did not end the task";
}

TEST_F(BackgroundTaskTest, SingleThreadedCallerNeverWaits) {
  LogCapture logs;
  auto single = client::Runtime::create("bg-single", 1);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto task = BackgroundTask::spawn(
      rt, "c", [ended](CancellationToken c) { return stubborn(std::move(c), ended); });
  std::promise<bool> result;
  asio::post(single->executor(),
             [&] { result.set_value(BackgroundTask::shutdown(std::move(task), 2s)); });
  auto future = result.get_future();
  ASSERT_EQ(future.wait_for(1s), std::future_status::ready) << "the caller waited";
  EXPECT_FALSE(future.get());
  EXPECT_TRUE(logs.has("[c] current_thread caller: cancel sent without waiting"));
  EXPECT_TRUE(test::wait_until([&] { return ended->load(); }, 2s));
  single->shutdown();
}

TEST_F(BackgroundTaskTest, WorkerOfMultiThreadedRuntimeWaits) {
  auto task = BackgroundTask::spawn(rt, "w", polite);
  std::promise<bool> result;
  // Waiting from a worker of the task's own runtime must not starve the task.
  asio::post(rt->executor(),
             [&] { result.set_value(BackgroundTask::shutdown(std::move(task), 2s)); });
  auto future = result.get_future();
  ASSERT_EQ(future.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(future.get());
}

TEST_F(BackgroundTaskTest, OwnershipByIdentity) {
  auto conn = std::make_shared<int>(1);
  auto twin = std::make_shared<int>(1);
  auto task = BackgroundTask::spawn(rt, "o", polite).with_owner(conn);
  EXPECT_TRUE(task.is_owned_by(conn));
  EXPECT_FALSE(task.is_owned_by(twin));
  task = std::move(task).with_owner(twin);
  EXPECT_FALSE(task.is_owned_by(conn));
  EXPECT_TRUE(task.is_owned_by(twin));
  EXPECT_TRUE(BackgroundTask::shutdown(std::move(task), 2s));

  auto done = BackgroundTask::spawn(rt, "d", [](CancellationToken) -> asio::awaitable<void> {
                co_return;
              }).with_owner(conn);
  ASSERT_TRUE(test::wait_until([&] { return done.finished(); }, 2s));
  EXPECT_FALSE(done.is_owned_by(conn));
  BackgroundTask::shutdown(std::move(done), 2s);
}

TEST_F(BackgroundTaskTest, SlotInstallsTheNewTaskBeforeStoppingTheOld) {
  TaskSlot slot;
  auto old_cancel = std::make_shared<CancellationToken>();
  auto old_ended = std::make_shared<std::atomic<bool>>(false);
  slot.replace(
      BackgroundTask::spawn(rt, "old", [old_ended](CancellationToken c) -> asio::awaitable<void> {
        while (!c.is_cancelled()) co_await sleep_for(5ms);
        *old_ended = true;
      }));
  EXPECT_FALSE(slot.take_finished());
  slot.replace(BackgroundTask::spawn(rt, "new", polite));
  EXPECT_TRUE(old_ended->load()) << "replace returns after the old task stopped";
  EXPECT_FALSE(slot.empty());
  slot.take();
  EXPECT_TRUE(slot.empty());

  slot.replace(BackgroundTask::spawn(
      rt, "quick", [](CancellationToken) -> asio::awaitable<void> { co_return; }));
  EXPECT_TRUE(test::wait_until([&] { return slot.take_finished(); }, 2s));
  EXPECT_TRUE(slot.empty());
}

TEST(DurationDebug, Forms) {
  struct {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {{2s, "2s"},
               {1500ms, "1.5s"},
               {150ms, "150ms"},
               {1ms, "1ms"},
               {std::chrono::microseconds(10), "10\u00b5s"},
               {7ns, "7ns"},
               {0ns, "0ns"},
               {std::chrono::nanoseconds(2'000'000'001), "2.000000001s"}};
  for (const auto& c : cases) EXPECT_EQ(duration_debug(c.d), c.text);
}

}  // namespace
}  // namespace ovix::sdk
