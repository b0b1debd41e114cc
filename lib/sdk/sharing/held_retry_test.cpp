#include "sdk/sharing/held_retry.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <thread>
#include <vector>

namespace ovix::sdk::sharing {
namespace {

using namespace std::chrono_literals;

TEST(HeldRetry, OnlyARefusalBecauseTheDeviceHoldsASessionIsWaitedFor) {
  EXPECT_TRUE(refused_as_held(SdkError::session_already_exists()));
  // A late or lost answer, a device gone or not found, "no session": waiting mends none.
  for (const SdkError& e :
       {SdkError::connection_timeout(), SdkError::operation_timeout(), SdkError::device_not_found(),
        SdkError::disconnected(), SdkError::stream_closed()}) {
    EXPECT_FALSE(refused_as_held(e)) << e.message();
  }
}

TEST(HeldRetry, TheNextTryComesOneHeartbeatTimeOutAfterTheLastBeganWithinTheBound) {
  const HeldClock::time_point t0{};
  struct Case {
    const char* name;
    HeldClock::duration until;  ///< from t0
    HeldClock::duration began;
    std::optional<HeldClock::duration> next;
  };
  const Case cases[] = {
      {"well within", 60s, 0s, 3s},
      {"its last moment", 10s, 7s, 10s},
      {"just past", 10s, 7001ms, std::nullopt},
      {"began after the bound", 10s, 11s, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto next = next_held_try(t0 + c.began, HeldRetry{3s, t0 + c.until});
    ASSERT_EQ(next.has_value(), c.next.has_value());
    if (next) EXPECT_EQ(*next - t0, *c.next);
  }
  EXPECT_EQ(next_held_try(t0, HeldRetry{3s}), t0 + 3s);  // no bound
}

TEST(HeldRetry, TriesAgainWhileHeldAndStopsAtAnyOtherAnswer) {
  struct Case {
    const char* name;
    std::vector<std::optional<SdkError>> answers;  ///< none: connected
    std::size_t tries;
    bool connected;
    std::size_t pauses;
  };
  const SdkError held = SdkError::session_already_exists();
  const Case cases[] = {
      {"a crashed holder's session lapses", {held, std::nullopt}, 2, true, 1},
      {"a live holder lets go later", {held, held, held, std::nullopt}, 4, true, 3},
      {"connected at once", {std::nullopt}, 1, true, 0},
      {"not found", {SdkError::device_not_found()}, 1, false, 0},
      {"a lost answer after a refusal", {held, SdkError::connection_timeout()}, 2, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<std::optional<SdkError>> left(c.answers.begin(), c.answers.end());
    std::size_t tries = 0;
    const auto attempt = [&]() -> Result<void, SdkError> {
      ++tries;
      auto next = left.front();
      if (left.size() > 1) left.pop_front();
      if (next) return fail(*next);
      return {};
    };
    std::vector<HeldWait> waits;
    const HeldRetry retry{10ms, HeldClock::now() + 10s};
    const auto outcome =
        try_while_held(attempt, retry, [&](const HeldWait& w) { waits.push_back(w); });
    EXPECT_EQ(tries, c.tries);
    EXPECT_EQ(outcome.has_value(), c.connected);
    ASSERT_EQ(waits.size(), c.pauses);
    for (std::size_t i = 0; i < waits.size(); ++i) {
      EXPECT_EQ(waits[i].refusals, i + 1);
      EXPECT_EQ(waits[i].until, retry.until);
    }
  }
}

TEST(HeldRetry, ATryLongerThanTheHeartbeatTimeOutIsFollowedAtOnce) {
  // The holder's session lapses a heartbeat time-out after its last heartbeat, which came
  // before the try began: a try that itself took that long is followed without a pause.
  std::vector<HeldClock::time_point> began;
  const auto attempt = [&]() -> Result<void, SdkError> {
    began.push_back(HeldClock::now());
    if (began.size() == 2) return {};
    std::this_thread::sleep_for(300ms);  // waiting for a share that never answers
    return fail(SdkError::session_already_exists());
  };
  std::vector<HeldWait> waits;
  ASSERT_TRUE(try_while_held(attempt, HeldRetry{100ms, HeldClock::now() + 10s},
                             [&](const HeldWait& w) { waits.push_back(w); }));
  ASSERT_EQ(began.size(), 2u);
  ASSERT_EQ(waits.size(), 1u);
  // Due a heartbeat time-out after the try began (just before its own first step here).
  EXPECT_LE(waits[0].next_try, began[0] + 100ms);
  EXPECT_GT(waits[0].next_try, began[0] + 99ms);
  EXPECT_LE(began[1] - began[0], 300ms + 2s);  // no pause of its own; room for a busy machine
}

TEST(HeldRetry, ADeviceHeldPastTheBoundEndsWithTheRefusalByTheBound) {
  std::size_t tries = 0;
  const auto attempt = [&]() -> Result<void, SdkError> {
    ++tries;
    return fail(SdkError::session_already_exists());
  };
  const auto started = HeldClock::now();
  const auto outcome = try_while_held(attempt, HeldRetry{50ms, started + 300ms});
  const auto took = HeldClock::now() - started;
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(refused_as_held(outcome.error()));
  // Tries at 0, 50, ..., 300 ms at most: none begins past the bound, and none is left out
  // while the bound leaves room for one.
  EXPECT_GE(tries, 2u);
  EXPECT_LE(tries, 7u);
  EXPECT_LT(took, 300ms + 50ms + 2s);  // room for a busy machine
}

TEST(HeldRetry, AStopEndsThePauseAndTheTries) {
  std::size_t tries = 0;
  const auto attempt = [&]() -> Result<void, SdkError> {
    ++tries;
    return fail(SdkError::session_already_exists());
  };
  bool stop = false;
  const auto started = HeldClock::now();
  const auto outcome = try_while_held(
      attempt, HeldRetry{60s, started + 120s}, [&](const HeldWait&) { stop = true; },
      [&] { return stop; });
  EXPECT_FALSE(outcome);
  EXPECT_EQ(tries, 1u);
  EXPECT_LT(HeldClock::now() - started, 5s);  // not the heartbeat time-out of 60 s
}

}  // namespace
}  // namespace ovix::sdk::sharing
