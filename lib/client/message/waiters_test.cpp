// The blocking requests' table: the sweep's schedule of retransmissions and time-outs, the
// hand-over of replies and errors to a sleeping thread, closing, and the send gate.

#include "client/message/waiters.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

namespace ovix::client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// Copies 40 ms apart, two of them; the requester's own limit 400 ms.
MessageConfig config(std::uint64_t retry_ms = 40, std::uint32_t retries = 2,
                     std::uint64_t timeout_ms = 400) {
  MessageConfig c;
  c.retry = RetryPolicy{RetryKind::Fixed, 0, retry_ms, retries};
  c.request_timeout_ms = timeout_ms;
  return c;
}

void prepare(RequestWaiter& w, std::uint32_t seq, bool retransmitted = true) {
  w.seq = seq;
  w.session_id = 7;
  w.retransmitted = retransmitted;
  w.request_size = 4;
  for (std::size_t i = 0; i < 4; ++i) w.request[i] = static_cast<std::uint8_t>(seq + i);
}

TEST(RequestWaiters, TheSweepSendsCopiesThenEndsTheRequest) {
  struct Step {
    std::chrono::milliseconds at;
    std::optional<WaiterDue::Kind> due;
    std::uint32_t count = 0;  // retransmit
    bool counted = false;     // expire
  };
  struct Row {
    const char* name;
    MessageConfig config;
    bool retransmitted;
    std::vector<Step> steps;
  };
  const Row rows[] = {
      {"copies run out",
       config(),
       true,
       {{39ms, std::nullopt},
        {40ms, WaiterDue::Kind::Retransmit, 1},
        {79ms, std::nullopt},
        {80ms, WaiterDue::Kind::Retransmit, 2},
        {119ms, std::nullopt},
        {120ms, WaiterDue::Kind::Expire, 0, true}}},
      {"not a retransmitted type",
       config(),
       false,
       {{40ms, std::nullopt}, {399ms, std::nullopt}, {400ms, WaiterDue::Kind::Expire, 0, false}}},
      {"the deadline comes before the copies run out",
       config(150, 5, 400),
       true,
       {{150ms, WaiterDue::Kind::Retransmit, 1},
        {300ms, WaiterDue::Kind::Retransmit, 2},
        {400ms, WaiterDue::Kind::Expire, 0, true}}},
  };
  for (const Row& row : rows) {
    RequestWaiters table(row.config);
    RequestWaiter w;
    prepare(w, 5, row.retransmitted);
    const auto t0 = Clock::now();
    ASSERT_TRUE(table.add(w, t0));
    for (const Step& step : row.steps) {
      std::array<std::uint8_t, core::kMaxFrameSize> out{};
      auto due = table.take_due(t0 + step.at, out);
      ASSERT_EQ(due.has_value(), step.due.has_value()) << row.name << " at " << step.at.count();
      if (!due) continue;
      EXPECT_EQ(due->kind, *step.due) << row.name << " at " << step.at.count();
      EXPECT_EQ(due->seq, 5u);
      EXPECT_EQ(due->session_id, 7u);
      if (due->kind == WaiterDue::Kind::Retransmit) {
        EXPECT_EQ(due->count, step.count) << row.name;
        ASSERT_EQ(due->size, 4u);
        EXPECT_EQ(out[0], 5);
        EXPECT_EQ(out[3], 8);
        EXPECT_FALSE(table.take_due(t0 + step.at, out)) << "one copy per due time";
      } else {
        EXPECT_EQ(due->counted, step.counted) << row.name;
        EXPECT_EQ(due->elapsed, step.at) << row.name;
        EXPECT_FALSE(table.take_due(t0 + step.at, out)) << "handed out once";
        EXPECT_FALSE(table.next_due()) << row.name;
        EXPECT_EQ(w.state.load(), RequestWaiter::kPending) << "ended by whoever counts it";
        ASSERT_TRUE(table.fail(5, ClientError::operation_timeout()));
        EXPECT_EQ(w.state.load(), RequestWaiter::kDone);
        EXPECT_EQ(table.size(), 0u);
      }
    }
  }
}

TEST(RequestWaiters, NextDueIsTheEarliestCopyOrDeadline) {
  RequestWaiters table(config());
  EXPECT_FALSE(table.next_due());
  const auto t0 = Clock::now();
  RequestWaiter plain;
  prepare(plain, 1, false);
  ASSERT_TRUE(table.add(plain, t0));
  EXPECT_EQ(table.next_due(), t0 + 400ms);
  RequestWaiter copied;
  prepare(copied, 2, true);
  ASSERT_TRUE(table.add(copied, t0 + 10ms));
  EXPECT_EQ(table.next_due(), t0 + 50ms);
  EXPECT_TRUE(table.remove(copied));
  EXPECT_EQ(table.next_due(), t0 + 400ms);
}

TEST(RequestWaiters, AReplyWakesTheSleepingThreadAtOnce) {
  RequestWaiters table(config(40, 2, 5000));
  RequestWaiter w;
  prepare(w, 9);
  ASSERT_TRUE(table.add(w));
  auto woke = std::async(std::launch::async, [&] { return w.wait_until(Clock::now() + 5s); });
  std::this_thread::sleep_for(20ms);  // let it fall asleep (either way it must wake)
  const std::uint8_t datagram[] = {1, 2, 3};
  EXPECT_FALSE(table.complete(8, datagram)) << "another request's number";
  const auto start = Clock::now();
  ASSERT_TRUE(table.complete(9, datagram));
  ASSERT_EQ(woke.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(woke.get());
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(std::vector<std::uint8_t>(w.reply_bytes().begin(), w.reply_bytes().end()),
            (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_FALSE(w.error);
  EXPECT_FALSE(table.remove(w)) << "completed: the outcome stands";
  EXPECT_FALSE(table.complete(9, datagram)) << "a duplicate finds nothing";
}

// The reader role handed to a waiter wakes its thread however the hand-over meets the
// thread's way into its sleep (the thread looks at the role, then sleeps on its futex word):
// a hand-over that fell between the two would otherwise be slept through until the wait's
// limit. Many hand-overs at every moment of a thread's way into the wait; the oldest
// blocking waiter other than the reader is the one handed the role, never an asynchronous one.
TEST(RequestWaiters, AHandedRoleWakesItsThreadAtAnyMomentOfItsWayIntoTheWait) {
  RequestWaiters table(config(40, 2, 60000));
  RequestWaiter reader, oldest, newest, async;
  for (auto* w : {&reader, &oldest, &newest, &async}) prepare(*w, 0);
  reader.thread_waits = oldest.thread_waits = newest.thread_waits = true;
  ASSERT_TRUE(table.add(oldest));
  ASSERT_TRUE(table.add(reader));
  ASSERT_TRUE(table.add(newest));
  ASSERT_TRUE(table.add(async));
  EXPECT_TRUE(table.hand_read_on(&reader));
  EXPECT_TRUE(oldest.lead.load());
  EXPECT_FALSE(newest.lead.load() || reader.lead.load() || async.lead.load());
  EXPECT_TRUE(table.hand_read_on(&reader)) << "the next one, while the first is on its way";
  EXPECT_TRUE(newest.lead.load());
  EXPECT_FALSE(table.hand_read_on(&reader)) << "only the asynchronous request is left";
  for (auto* w : {&reader, &oldest, &newest, &async}) EXPECT_TRUE(table.remove(*w));

  // A thread that sleeps already would have to be woken for the role: an awake one, though
  // younger, is handed it first; the sleeper sleeps on until its own outcome.
  prepare(oldest, 10);
  prepare(reader, 11);
  prepare(newest, 12);
  ASSERT_TRUE(table.add(oldest));
  ASSERT_TRUE(table.add(reader));
  ASSERT_TRUE(table.add(newest));
  auto asleep =
      std::async(std::launch::async, [&] { return oldest.wait_until(Clock::now() + 5s); });
  const auto give_up = Clock::now() + 2s;
  while (oldest.state.load() == RequestWaiter::kPending && Clock::now() < give_up) {
  }
  ASSERT_NE(oldest.state.load(), RequestWaiter::kPending) << "the oldest did not go to sleep";
  EXPECT_TRUE(table.hand_read_on(&reader));
  EXPECT_TRUE(newest.lead.load());
  EXPECT_FALSE(oldest.lead.load());
  EXPECT_EQ(asleep.wait_for(50ms), std::future_status::timeout) << "the sleeper was woken";
  std::array<std::uint8_t, 3> reply{1, 2, 3};
  ASSERT_TRUE(table.complete(oldest.seq, reply));
  ASSERT_EQ(asleep.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(asleep.get());
  for (auto* w : {&reader, &newest}) EXPECT_TRUE(table.remove(*w));

  RequestWaiter w;
  prepare(w, 1);
  w.thread_waits = true;
  constexpr int kRounds = 4000;
  std::atomic<int> round{-1};
  std::atomic<int> woken{-1};
  std::atomic<bool> late{false};
  std::thread sleeper([&] {
    for (int r = 0; r < kRounds; ++r) {
      while (round.load() != r) {
        if (round.load() == kRounds) return;
      }
      const auto start = Clock::now();
      w.wait_until(start + 2s);
      if (Clock::now() - start > 500ms) late = true;
      w.lead.store(false);
      woken.store(r);
    }
  });
  for (int r = 0; r < kRounds && !late; ++r) {
    ASSERT_TRUE(table.add(w));
    round.store(r);
    // From at once to a few microseconds later: before, during and after its way into the wait.
    const auto until = Clock::now() + std::chrono::nanoseconds((r % 40) * 100);
    while (Clock::now() < until) {
    }
    ASSERT_TRUE(table.hand_read_on(nullptr));
    while (woken.load() != r) {
    }
    EXPECT_TRUE(table.remove(w));
  }
  round.store(kRounds);
  sleeper.join();
  EXPECT_FALSE(late) << "a handed role was slept through";
}

TEST(RequestWaiters, AWaitEndsAtItsLimitWithoutAnOutcome) {
  RequestWaiters table(config());
  RequestWaiter w;
  prepare(w, 1);
  ASSERT_TRUE(table.add(w));
  const auto start = Clock::now();
  EXPECT_FALSE(w.wait_until(start + 30ms));
  EXPECT_GE(Clock::now() - start, 30ms);
  EXPECT_TRUE(table.remove(w));
  EXPECT_FALSE(table.remove(w));
}

TEST(RequestWaiters, FailAndCloseEndWaitersWithTheirErrorAndCloseRefusesLaterOnes) {
  RequestWaiters table(config());
  RequestWaiter failed, closed, later;
  prepare(failed, 1);
  prepare(closed, 2);
  prepare(later, 3);
  ASSERT_TRUE(table.add(failed));
  ASSERT_TRUE(table.add(closed));
  const ClientError send_error(TransportError::send_failed());
  ASSERT_TRUE(table.fail(1, send_error));
  EXPECT_EQ(failed.error, send_error);
  auto woke = std::async(std::launch::async, [&] { return closed.wait_until(Clock::now() + 5s); });
  table.close(ClientError::disconnected());
  ASSERT_EQ(woke.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(woke.get());
  EXPECT_EQ(closed.error, ClientError::disconnected());
  EXPECT_FALSE(table.add(later));
  EXPECT_EQ(table.size(), 0u);
  std::array<std::uint8_t, 8> out{};
  EXPECT_FALSE(table.copy_request(2, out)) << "gone with the close";
}

// An asynchronous requester told that it may go on at once calls into the table at once (its
// next request): only the actor's own endings, made outside the table's lock, say so; the close
// (under the lock) and a requester's thread that reads the socket hand it over instead.
TEST(RequestWaiters, OnlyTheActorsEndingsLetTheRequesterGoOnAtOnce) {
  struct Wake final : WaiterWake {
    RequestWaiters* table = nullptr;
    std::optional<bool> here;
    std::optional<bool> next_added;
    void waiter_done(bool at_once) noexcept override {
      here = at_once;
      if (!at_once) return;
      RequestWaiter next;  // the requester's next request, as an inline requester makes it
      prepare(next, 50);
      next_added = table->add(next);
      (void)table->remove(next);
    }
  };
  enum class End { Reply, ReplyReadByAThread, Failure, Close };
  const struct {
    const char* name;
    End end;
    bool here;
  } rows[] = {
      {"a reply taken by the actor", End::Reply, true},
      {"a reply read by a requester's thread", End::ReplyReadByAThread, false},
      {"a failure the actor reports", End::Failure, true},
      {"the table's close", End::Close, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RequestWaiters table(config(40, 2, 5000));
    RequestWaiter w, reader;
    prepare(w, 9);
    prepare(reader, 10);
    ASSERT_TRUE(table.add(w));
    ASSERT_TRUE(table.add(reader));
    Wake wake;
    wake.table = &table;
    ASSERT_TRUE(table.set_wake(w, &wake));
    const std::uint8_t datagram[] = {1, 2, 3};
    switch (row.end) {
      case End::Reply:
        ASSERT_TRUE(table.complete(9, datagram));
        break;
      case End::ReplyReadByAThread:
        ASSERT_TRUE(table.complete(9, datagram, &reader));
        break;
      case End::Failure:
        ASSERT_TRUE(table.fail(9, ClientError::operation_timeout()));
        break;
      case End::Close:
        table.close(ClientError::disconnected());
        break;
    }
    ASSERT_TRUE(wake.here.has_value()) << "the requester was not told";
    EXPECT_EQ(*wake.here, row.here);
    if (row.here) {
      ASSERT_TRUE(wake.next_added.has_value());
      EXPECT_TRUE(*wake.next_added) << "its next request was refused";
    }
    (void)table.remove(reader);
  }
}

TEST(RequestWaiters, CopyRequestGivesTheBytesOfARegisteredWaiter) {
  RequestWaiters table(config());
  RequestWaiter w;
  prepare(w, 4);
  ASSERT_TRUE(table.add(w));
  std::array<std::uint8_t, 8> out{};
  auto n = table.copy_request(4, out);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(out[3], 7);
  EXPECT_FALSE(table.copy_request(5, out));
  EXPECT_TRUE(table.remove(w));
}

TEST(RequestWaiters, TheSendGateAdmitsOneSenderAtATime) {
  RequestWaiters table(config());
  ASSERT_TRUE(table.try_begin_send());
  EXPECT_FALSE(table.try_begin_send());
  std::atomic<bool> entered{false};
  std::thread actor([&] {
    table.begin_send();  // waits for the holder
    entered = true;
    table.end_send();
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(entered.load());
  table.end_send();
  actor.join();
  EXPECT_TRUE(entered.load());
  EXPECT_TRUE(table.try_begin_send());
  table.end_send();
}

// Callers' threads share the gate with each other, never with a sender that holds it alone:
// that one waits for the shared sends in flight, and bars new ones from the moment it asks.
TEST(RequestWaiters, CallersShareTheSendGateButNeverWithTheActor) {
  RequestWaiters table(config());
  ASSERT_TRUE(table.try_begin_shared_send());
  EXPECT_TRUE(table.try_begin_shared_send());
  EXPECT_FALSE(table.try_begin_send()) << "taken alone beside shared sends";
  std::atomic<bool> entered{false};
  std::thread actor([&] {
    table.begin_send();  // waits for both shared sends
    entered = true;
    std::this_thread::sleep_for(30ms);
    table.end_send();
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(table.try_begin_shared_send()) << "a new shared send beside a waiting actor";
  table.end_shared_send();
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(entered.load()) << "the actor went ahead of a shared send in flight";
  table.end_shared_send();
  while (!entered.load()) std::this_thread::yield();
  EXPECT_FALSE(table.try_begin_shared_send());
  actor.join();
  ASSERT_TRUE(table.try_begin_shared_send());
  table.end_shared_send();
  EXPECT_TRUE(table.try_begin_send());
  table.end_send();
}

// Whether a reading requester watches the socket before it sleeps, from the round trips the
// connection saw: a watch of 1.5 times a quick watched round trip while sleeping takes
// noticeably longer (idle CPUs slow to wake), none while sleeping is as quick (the watch
// would only cost CPU), none for a link slower than the longest watch; every 16th decision
// tries the other way, except on a slow link.
TEST(RequestWaiters, TheWatchBeforeSleepingFollowsTheRoundTripsOfBothWays) {
  using std::chrono::microseconds;
  constexpr Clock::duration kCap = RequestWaiters::kMaxWatch;
  constexpr Clock::duration kNone = Clock::duration::zero();
  struct Row {
    const char* name;
    std::vector<std::tuple<microseconds, bool, int>> round_trips;  // (time, watched, times)
    Clock::duration usual_at_least;                                // what 15 of 16 decisions give
    Clock::duration usual_at_most;
    bool trials;  // whether the 16th gives the other answer
  };
  const std::vector<Row> rows{
      {"nothing known yet", {}, kCap, kCap, false},
      {"waking is slow",
       {{30us, true, 30}, {80us, false, 30}},
       30us * 3 / 2 - 2us,
       30us * 3 / 2 + 2us,
       true},
      {"waking is quick", {{25us, true, 30}, {26us, false, 30}}, kNone, kNone, true},
      {"only watched so far", {{30us, true, 30}}, 30us * 3 / 2 - 2us, 30us * 3 / 2 + 2us, true},
      {"only slept so far", {{40us, false, 30}}, kCap, kCap, true},
      {"the watch runs out before the reply",
       {{150us, true, 30}, {70us, false, 30}},
       kNone,
       kNone,
       true},
      {"a device 3 ms away", {{3000us, true, 30}, {3000us, false, 30}}, kNone, kNone, false},
      {"quick again after a slow spell",
       {{3000us, false, 30}, {20us, false, 40}, {18us, true, 1}},
       18us,
       30us,
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RequestWaiters table(config());
    for (const auto& [time, watched, times] : row.round_trips) {
      for (int i = 0; i < times; ++i) table.note_round_trip(time, watched);
    }
    int other = 0;
    for (int i = 0; i < 16; ++i) {
      const auto watch = table.watch_time();
      if (watch >= row.usual_at_least && watch <= row.usual_at_most) continue;
      ++other;
      EXPECT_EQ(watch > kNone, row.usual_at_most == kNone) << "decision " << i;
    }
    EXPECT_EQ(other, row.trials ? 1 : 0);
  }
}

}  // namespace
}  // namespace ovix::client
