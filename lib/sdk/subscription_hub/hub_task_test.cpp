// The starts of hub tasks: a virtual subscription's forwarder through `spawn_on_hub_runtime`,
// and the once-per-process start of a task whose handle nobody keeps.

#include "sdk/subscription_hub/hub_task.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sdk/subscription_hub/forwarders.hpp"
#include "sdk/subscription_hub/hub_test_support.hpp"

namespace ovix::sdk {
namespace {

using namespace std::chrono_literals;
using base::channel::make_broadcast;
using testing::bytes_of;
using testing::ends;
using testing::next;

// Linux keeps at most 15 characters of a thread name, and the 16-byte buffer holds those and the
// terminator. The 16-character "subscription-hub" therefore reads back as "subscription-hu", the
// text the tests compare with.
std::string current_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

HubMessage message(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

TEST(SpawnOnHubRuntime, ForwardsOnTheHubRuntimeUntilItsInputClosesAndThenReportsItsEnd) {
  auto [input_tx, input_rx] = make_broadcast<HubMessage>(16);
  auto [output_tx, output_rx] = make_broadcast<HubMessage>(16);
  std::promise<std::string> ended_on;
  std::atomic<int> ends_reported{0};
  HubTask task =
      spawn_on_hub_runtime("dev-forward", "topic", std::move(input_rx), std::move(output_tx), [&] {
        // Only the first report fulfils the promise, because a second `set_value` would throw. A
        // repeated end thus shows up as a count of 2 in the check below.
        if (ends_reported.fetch_add(1) == 0) {
          ended_on.set_value(current_thread_name());
        }
      });
  ASSERT_TRUE(input_tx.send(message({1, 2})));
  ASSERT_TRUE(input_tx.send(message({3})));
  EXPECT_EQ(bytes_of(next(output_rx)), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(bytes_of(next(output_rx)), (std::vector<std::uint8_t>{3}));
  EXPECT_FALSE(task.finished());

  { auto closing = std::move(input_tx); }  // the handler's output closes
  // The callback may already have run by now; the promise's shared state keeps the value, so
  // taking the future late loses nothing.
  auto name = ended_on.get_future();
  ASSERT_EQ(name.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(name.get(), "subscription-hu");
  EXPECT_TRUE(task.wait_for(2s));
  // Read after the task has finished, so a second report from it would already be counted.
  EXPECT_EQ(ends_reported.load(), 1);
  EXPECT_TRUE(ends(output_rx));  // the task let its sender go
}

TEST(SpawnOnHubRuntime, AnAbortedForwarderEndsWithoutReportingAnEnd) {
  auto [input_tx, input_rx] = make_broadcast<HubMessage>(16);
  auto [output_tx, output_rx] = make_broadcast<HubMessage>(16);
  std::atomic<int> ends_reported{0};
  HubTask task = spawn_on_hub_runtime("dev-abort", "topic", std::move(input_rx),
                                      std::move(output_tx), [&] { ++ends_reported; });
  ASSERT_TRUE(input_tx.send(message({7})));
  // Receiving this message proves that the forwarder is up and running, so the abort below meets a
  // started task and not one still queued.
  EXPECT_EQ(bytes_of(next(output_rx)), std::vector<std::uint8_t>{7});
  task.abort();
  EXPECT_TRUE(task.wait_for(2s));
  // The count is checked only after `wait_for`, when the aborted task can no longer report
  // anything.
  EXPECT_EQ(ends_reported.load(), 0);
  EXPECT_TRUE(ends(output_rx));
}

// Reports the first message of `rx` and the thread it was read on.
asio::awaitable<void> report_first(HubMessageReceiver rx,
                                   std::shared_ptr<std::promise<std::string>> report) {
  // The receiver is a by-value parameter and so lives in the coroutine's frame. A receive that
  // yields no bytes is reported as -1, giving "subscription-hu:-1" instead of leaving the test to
  // time out.
  auto item = co_await rx.async_recv();
  const auto bytes = bytes_of(item);
  report->set_value(current_thread_name() + ":" + std::to_string(bytes.empty() ? -1 : bytes[0]));
}

TEST(StartOnceOnHubRuntime, RacingFirstCallersStartOneTaskThatRunsOnWithoutAHandle) {
  HubStartOnce once;
  auto [tx, rx] = make_broadcast<HubMessage>(4);
  std::mutex owner_lock;  // the lock of the object the start reads its value from
  auto report = std::make_shared<std::promise<std::string>>();
  std::atomic<int> made{0};
  std::atomic<int> returned{0};
  // A plain lambda, not a coroutine: its body runs in full on the calling thread, and only the
  // `report_first` awaitable it returns runs later on the hub's thread.
  auto make = [&]() -> asio::awaitable<void> {
    ++made;
    // `start_once_on_hub_runtime` calls `make` with `once.mutex` held, so callers arriving during
    // this sleep block on that mutex and then find `started` set.
    std::this_thread::sleep_for(50ms);  // the other first callers arrive meanwhile
    std::lock_guard lock(owner_lock);
    // The subscription is made here, under the owner's lock and before the task is spawned. A
    // message sent once the start has returned is therefore buffered for the task even if its body
    // has not begun.
    return report_first(tx.subscribe(), report);
  };
  std::vector<std::thread> callers;
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] {
      start_once_on_hub_runtime(once, make);
      // Racing callers return only once the one start is done.
      EXPECT_EQ(made.load(), 1);
      ++returned;
    });
  }
  for (auto& t : callers) t.join();
  // A seventh call, made after the race is over, takes the `started` path and must not run `make`
  // again.
  start_once_on_hub_runtime(once, make);
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(returned.load(), 6);

  // The task started by the first call still runs after every call returned.
  ASSERT_TRUE(tx.send(message({42})));
  auto got = report->get_future();
  ASSERT_EQ(got.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(got.get(), "subscription-hu:42");
}

TEST(StartOnceOnHubRuntime, AStartWhoseValueCannotBeReadStartsNothingAndTheNextCallTriesAgain) {
  HubStartOnce once;
  auto [tx, rx] = make_broadcast<HubMessage>(4);
  auto report = std::make_shared<std::promise<std::string>>();
  // Without a `co_` keyword the lambda throws as soon as it is called, before the spawn and before
  // `started` is set. Unwinding releases the mutex, so the next call can lock it.
  EXPECT_THROW(start_once_on_hub_runtime(
                   once, []() -> asio::awaitable<void> { throw std::runtime_error("unreadable"); }),
               std::runtime_error);
  int made = 0;
  start_once_on_hub_runtime(once, [&] {
    ++made;
    return report_first(tx.subscribe(), report);
  });
  // The second start succeeded, so this third call leaves `made` at 1.
  start_once_on_hub_runtime(once, [&] {
    ++made;
    return report_first(tx.subscribe(), report);
  });
  EXPECT_EQ(made, 1);
  ASSERT_TRUE(tx.send(message({5})));
  auto got = report->get_future();
  ASSERT_EQ(got.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(got.get(), "subscription-hu:5");
}

}  // namespace
}  // namespace ovix::sdk
