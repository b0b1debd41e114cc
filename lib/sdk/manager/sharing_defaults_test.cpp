#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "client/runtime.hpp"
#include "sdk/manager/sharing_defaults_internal.hpp"

namespace ovix::sdk::internal {
namespace {

using namespace std::chrono_literals;
using Reply = Result<std::uint32_t, std::string>;

/// What a hand-off reported: how often, and its last value.
struct Reported {
  std::atomic<int> times{0};
  std::optional<std::uint32_t> value;
  std::promise<void> first;
};

std::function<void(std::optional<std::uint32_t>)> into(std::shared_ptr<Reported> reported) {
  return [reported](std::optional<std::uint32_t> value) {
    reported->value = value;
    if (reported->times.fetch_add(1) == 0) reported->first.set_value();
  };
}

TEST(ReplyHandoff, ReportsTheTokenOrNoneOnce) {
  enum class Then { Token, Failure, SenderGone, Stop };
  struct Row {
    const char* name;
    Then then;
    std::optional<std::uint32_t> reported;
  };
  const Row rows[] = {
      {"the task's token", Then::Token, 7u},
      {"the task failed", Then::Failure, std::nullopt},
      {"the task ended without a reply", Then::SenderGone, std::nullopt},
      {"the stop came first", Then::Stop, std::nullopt},
  };
  auto runtime = client::Runtime::create("handoff-rt", 4);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto reported = std::make_shared<Reported>();
    base::channel::CancellationToken stop;
    {
      auto [reply, replies] = base::channel::make_oneshot<Reply>();
      spawn_reply_handoff(runtime->executor(), std::move(replies), into(reported), stop);
      if (row.then == Then::Token) (void)reply.send(Reply(7u));
      if (row.then == Then::Failure) (void)reply.send(Reply(fail(std::string("no token"))));
      if (row.then == Then::Stop) stop.cancel();
    }
    ASSERT_EQ(reported->first.get_future().wait_for(5s), std::future_status::ready);
    // A stop after the report changes nothing.
    stop.cancel();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(reported->times.load(), 1);
    EXPECT_EQ(reported->value, row.reported);
  }
  runtime->shutdown();
}

// The reply and the stop land at once, from two threads, on a runtime of four workers: the
// hand-off reports once, whichever won, and its two waits never end on two workers together
// (which the thread sanitizer reports as a race of their cancellations).
TEST(ReplyHandoff, AReplyAndAStopAtOnceAreReportedOnce) {
  auto runtime = client::Runtime::create("handoff-rt", 4);
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    auto reported = std::make_shared<Reported>();
    base::channel::CancellationToken stop;
    auto [reply, replies] = base::channel::make_oneshot<Reply>();
    spawn_reply_handoff(runtime->executor(), std::move(replies), into(reported), stop);
    std::latch together(2);
    std::thread stopper([&] {
      together.arrive_and_wait();
      stop.cancel();
    });
    together.arrive_and_wait();
    (void)reply.send(Reply(7u));
    stopper.join();
    ASSERT_EQ(reported->first.get_future().wait_for(5s), std::future_status::ready)
        << "round " << round;
    std::this_thread::sleep_for(1ms);
    ASSERT_EQ(reported->times.load(), 1) << "round " << round;
    if (reported->value) {
      EXPECT_EQ(*reported->value, 7u) << "round " << round;
    }
  }
  runtime->shutdown();
}

}  // namespace
}  // namespace ovix::sdk::internal
