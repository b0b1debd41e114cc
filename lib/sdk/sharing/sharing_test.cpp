/*
 * Tests the sharing layer from its pure rules up to whole watcher tasks. The rank, string and
 * timing rules are checked by tables; the watchers run against a `FakeHost` that records what they
 * ask of the manager, while a second Zenoh session plays the other process by declaring and
 * dropping tokens. Tasks run on a `TaskRunner`, which stops them and waits for their end before
 * the objects they use go. Much of the checking goes through captured log lines, so changing a log
 * text in the tasks breaks tests here.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "client/manager/client_manager.hpp"
#include "client/runtime.hpp"
#include "client/testing/log_capture.hpp"
#include "client/zenoh/keys.hpp"
#include "client/zenoh/session_config.hpp"
#include "client/zenoh/session_open.hpp"
#include "sdk/sharing/presence.hpp"
#include "sdk/sharing/tasks.hpp"
#include "support/env.hpp"
#include "support/process.hpp"
#include "support/sim/launch.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/zenoh_namespace.hpp"

namespace ovix::sdk::sharing {
namespace {

using namespace std::chrono_literals;
using Capture = ::ovix::client::testing::LogCapture;

// Malformed keys must drop out without moving the rank: "x7" and "-7" leave 3 and 7, so 7 has rank
// 1. "+3" is read as 3. 4294967296 is one more than 32 bits hold; wrapped to 0 it would sort
// before 1 and make that rank 1 instead of 0. Of two equal numbers both count, which puts 9 at
// index 2 after 5 and 5.
TEST(NodeRank, PositionAmongTheAnnouncedNumbers) {
  struct Case {
    std::vector<std::string> keys;
    std::uint32_t own;
    std::size_t rank;
  };
  const Case cases[] = {
      {{"ovix/d/@node/7", "ovix/d/@node/3", "ovix/d/@node/9"}, 7, 1},
      {{"ovix/d/@node/7", "ovix/d/@node/x7", "ovix/d/@node/-7", "ovix/d/@node/3"}, 7, 1},
      {{"ovix/d/@node/12", "ovix/d/@node/5", "ovix/d/@node/40"}, 12, 1},
      {{"ovix/d/@node/12", "ovix/d/@node/5", "ovix/d/@node/40"}, 7, 0},
      {{"ovix/d/@node/5", "ovix/d/@node/5", "ovix/d/@node/9"}, 9, 2},
      {{"ovix/d/@node/+3", "ovix/d/@node/1"}, 3, 1},
      {{"ovix/d/@node/4294967296", "ovix/d/@node/1", "ovix/d/@alive"}, 1, 0},
      {{}, 1, 0},
  };
  // The number asked for is printed on a failure, as the rows carry no names.
  for (const Case& c : cases) EXPECT_EQ(node_rank(c.keys, c.own), c.rank) << c.own;
}

TEST(ConnectHelpers, BracketsZenohTargetsAndTheUsbPrefix) {
  EXPECT_EQ(bracketed_part("[fe80::1]:7447"), "fe80::1");
  EXPECT_EQ(bracketed_part("x[a]y[b]"), "a");
  // A ']' before the '[' makes no pair, so the whole text comes back.
  EXPECT_EQ(bracketed_part("]a[b"), "]a[b");
  EXPECT_EQ(bracketed_part("10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(zenoh_target("AB_1"), "zenoh://AB_1");
  EXPECT_EQ(usb_native_address("usb:0483:2000:/dev/ttyACM0"),
            std::optional<std::string>("/dev/ttyACM0"));
  // Differs from the accepted prefix in its last digit only: the match is on the whole prefix.
  EXPECT_EQ(usb_native_address("usb:0483:2001:x"), std::nullopt);
}

TEST(WatcherTimings, TakeoverWaitGrowsWithTheRank) {
  // The wait is 1000 ms, plus 2000 ms for each rank, plus the two other arguments: for rank 2 that
  // is 1000 + 4000 + 3000 + 10 = 8010 ms.
  EXPECT_EQ(takeover_wait(0, 0ms, 0ms), 1000ms);
  EXPECT_EQ(takeover_wait(1, 0ms, 499ms), 3499ms);
  EXPECT_EQ(takeover_wait(2, 3000ms, 10ms), 8010ms);
  // With jitter below 500 ms, ranks 2000 ms apart cannot overlap in their waits when their other
  // delay is equal.
  EXPECT_LT(wall_clock_jitter(), 500ms);
  EXPECT_EQ(close_kind(0), 0);
  EXPECT_EQ(close_kind(1), 1);
  EXPECT_EQ(close_kind(2), 2);
  // Close reasons from 2 up share one kind, so 3 is folded into 2; the telemetry test below relies
  // on this for its last report.
  EXPECT_EQ(close_kind(3), 2);
}

/// The takeover's waits shortened to 10 ms a step, without jitter.
WatcherTimings quick_takeover() {
  // The grace, heartbeat time-out and held wait keep their defaults here; a test that depends on
  // them shortens them itself.
  WatcherTimings quick;
  quick.takeover_base = 10ms;
  quick.per_rank = 10ms;
  quick.jitter = false;
  return quick;
}

/// The manager side as the tasks see it, recording every call.
struct FakeHost : SharingHost {
  // Guards the recorded calls, the notices and the scripted answers: watcher tasks call in from
  // runtime threads while the test thread polls `seen()`.
  std::mutex mu;
  std::vector<std::string> calls;
  // What `disconnect_by_name` answers; false plays a name that meanwhile belongs to another
  // connection. Set it before the watcher runs, as tests write it without the lock.
  bool still_bound = true;
  Result<bool, SdkError> disconnect_by_name(
      const std::string& name, std::uint8_t reason,
      const std::shared_ptr<client::ClientManager>&) override {
    std::lock_guard lock(mu);
    calls.push_back(fmt::format("disconnect {} {}", name, reason));
    return still_bound;
  }
  Result<void, SdkError> connect_by_name(const std::string& name) override {
    std::lock_guard lock(mu);
    calls.push_back("connect " + name);
    // Scripted answers take precedence over `connect_fails`, which counts only while the script is
    // empty.
    if (!answers.empty()) {
      // Taken as a copy, because the pop below would destroy the element a reference points to.
      const std::optional<SdkError> next = answers.front();
      // The last answer stays in the queue, so a script of one refusal plays a device that is held
      // for good.
      if (answers.size() > 1) answers.pop_front();
      if (next) return fail(*next);
      return {};
    }
    if (connect_fails) return fail(SdkError::device_not_found());
    return {};
  }
  void takeover_notice(const TakeoverNotice& notice) override {
    std::lock_guard lock(mu);
    notices.push_back(notice);
  }
  void clean_up_disconnected(const std::string& name, const std::shared_ptr<client::ClientManager>&,
                             client::DisconnectReason reason) override {
    std::lock_guard lock(mu);
    calls.push_back(fmt::format("clean {} {}", name, client::to_string(reason)));
  }
  void takeover_started(const std::string& name,
                        const std::shared_ptr<client::ClientManager>&) override {
    std::lock_guard lock(mu);
    // Off by default, so that tests comparing the call list see just disconnects, connects and
    // clean-ups.
    if (record_spans) calls.push_back("started " + name);
  }
  void takeover_ended(const std::string& name, const std::shared_ptr<client::ClientManager>&,
                      bool connected) override {
    std::lock_guard lock(mu);
    if (record_spans) calls.push_back(fmt::format("ended {} {}", name, connected));
  }
  std::vector<std::string> seen() {
    // Returns a copy made under the lock, so a test can poll and compare it while a task goes on
    // recording.
    std::lock_guard lock(mu);
    return calls;
  }
  bool record_spans = false;  ///< the takeover's start and end are recorded among the calls
  bool connect_fails = false;
  /// The connects' answers in turn, the last one repeated (none: connected); empty: as
  /// `connect_fails` says.
  std::deque<std::optional<SdkError>> answers;
  std::vector<TakeoverNotice> notices;
};

/// Tests with sessions: in the scouting group of this test process.
class SharingSessionTest : public ::testing::Test {
 protected:
  SharingSessionTest() {
    // Comes before either session is opened, so that both are opened with this process's namespace
    // already in place.
    test::process_zenoh_namespace();
    auto config = client::zenoh::base_zenoh_config();
    auto s = client::zenoh::open_zenoh_session(*config);
    EXPECT_TRUE(s.has_value());
    // A separate session from the shared one that the code under test queries: tokens declared on
    // it look like those of another process.
    other_ = s.value_or(nullptr);
    auto shared = client::zenoh::get_shared_zenoh_session();
    EXPECT_TRUE(shared.has_value());
  }
  /// A token of the other process, seen by the shared session.
  ::ovix::zenoh::Declared token(const std::string& key) {
    // The token lives as long as the returned object. Tests end a bridge by calling `undeclare()`
    // on it or by letting it go out of scope.
    auto t = other_->declare_token(key);
    EXPECT_TRUE(t.has_value());
    // A declaration reaches the other session with a delay. Waiting until the shared session sees
    // the token keeps the queries that follow from racing it.
    EXPECT_TRUE(test::wait_until(
        [&] {
          auto keys = (*client::zenoh::get_shared_zenoh_session())->liveliness_get(key);
          return keys && !keys->empty();
        },
        5s, 5ms));
    return t ? std::move(*t) : ::ovix::zenoh::Declared();
  }
  WatcherContext context(std::shared_ptr<FakeHost> host) {
    // The in-progress flag starts out true, as for a watcher run already under way, so a test can
    // see whether the run sets it back to false. The connection is null, which the fake host
    // ignores; 7 is the priority found in the log lines.
    return {"hand", "hand", "SN_1", nullptr, 7, 0ms, std::make_shared<std::atomic<bool>>(true),
            host};
  }

  client::zenoh::SessionHandle other_;
};

TEST_F(SharingSessionTest, PresenceQueries) {
  // Nothing is declared yet: both alive checks answer false and the rank falls back to 0.
  EXPECT_FALSE(is_device_alive("SN_1"));
  EXPECT_FALSE(check_bridge_alive("SN_1"));
  EXPECT_EQ(query_node_rank("SN_1", 7), 0u);
  auto alive = token("ovix/SN_1/@alive");
  // Declared in the order 3, 9, 7, so the expected rank 1 of number 7 comes from sorting and not
  // from the order of arrival.
  auto n3 = token("ovix/SN_1/@node/3");
  auto n9 = token("ovix/SN_1/@node/9");
  auto n7 = token("ovix/SN_1/@node/7");
  EXPECT_TRUE(is_device_alive("SN_1"));
  EXPECT_FALSE(is_device_alive("SN_2"));
  EXPECT_EQ(query_node_rank("SN_1", 7), 1u);
}

TEST_F(SharingSessionTest, GraceWatcherKeepsAReturnedBridgeAndDropsAMissingOne) {
  auto host = std::make_shared<FakeHost>();
  WatcherTimings quick;
  quick.grace = 50ms;
  {
    // Lives only in this block: the first run finds the bridge back after its grace, the second
    // one below finds it gone.
    auto alive = token("ovix/SN_1/@alive");
    auto c = context(host);
    run_grace_watcher(c, quick);
    EXPECT_TRUE(host->seen().empty());
    // The flag is released when the bridge came back, so that a later bridge-down can start a
    // watcher again.
    EXPECT_FALSE(c.in_progress->load());
  }
  auto c = context(host);
  // The token was dropped at the end of the block, but the shared session learns of it later;
  // without this wait the second run might still find the old bridge.
  EXPECT_TRUE(test::wait_until([] { return !is_device_alive("SN_1"); }, 5s, 5ms));
  run_grace_watcher(c, quick);
  // The 1 is the close reason for a bridge that stayed down; a takeover disconnects with 0.
  EXPECT_EQ(host->seen(), (std::vector<std::string>{"disconnect hand 1"}));
  EXPECT_TRUE(c.in_progress->load());  // the device is gone: nothing to re-arm
}

TEST_F(SharingSessionTest, TakeoverFollowsANewBridgeOrTakesTheDevice) {
  // Following a new bridge and taking the device over make the same two host calls, so only the
  // log tells which way was taken.
  Capture log;
  WatcherTimings quick = quick_takeover();
  {
    auto host = std::make_shared<FakeHost>();
    // A bridge is already there when the takeover's wait ends, so the watcher is expected to
    // reconnect through it.
    auto alive = token("ovix/SN_1/@alive");
    run_takeover_watcher(context(host), quick);
    EXPECT_EQ(host->seen(), (std::vector<std::string>{"disconnect hand 0", "connect hand"}));
    EXPECT_TRUE(log.has("[hand] New bridge already exists, reconnecting via Zenoh"));
  }
  EXPECT_TRUE(test::wait_until([] { return !is_device_alive("SN_1"); }, 5s, 5ms));
  auto host = std::make_shared<FakeHost>();
  auto c = context(host);
  run_takeover_watcher(c, quick);
  EXPECT_EQ(host->seen(), (std::vector<std::string>{"disconnect hand 0", "connect hand"}));
  EXPECT_TRUE(log.has("[hand] Takeover succeeded (priority=7)")) << log.all();
  // No node tokens are declared, so the rank is 0 and the wait is the shortened base of 10 ms
  // alone.
  EXPECT_TRUE(log.has("[hand] Bridge down, priority=7, rank=0, waiting 10ms")) << log.all();
  EXPECT_FALSE(c.in_progress->load());

  // The disconnect now answers false. The takeover has to stop there, or it would connect over
  // whatever the name has been bound to since.
  host->still_bound = false;
  run_takeover_watcher(context(host), quick);
  EXPECT_TRUE(log.has("[hand] Takeover skipped: alias re-bound"));
}

TEST_F(SharingSessionTest, ATakeoverTellsItsHostWhenItBeginsAndWhetherItLeftTheDeviceConnected) {
  WatcherTimings quick = quick_takeover();
  struct Case {
    const char* name;
    bool new_bridge;
    bool still_bound;
    bool connect_fails;
    std::vector<std::string> expected;
  };
  // The start and end calls must enclose the others in every row, also when the connect fails or
  // is never reached: the host keeps what it received from the first call on and needs the second
  // to let it go or carry it over.
  const Case cases[] = {
      {"a new bridge followed",
       true,
       true,
       false,
       {"started hand", "disconnect hand 0", "connect hand", "ended hand true"}},
      {"taken over",
       false,
       true,
       false,
       {"started hand", "disconnect hand 0", "connect hand", "ended hand true"}},
      {"the connect failed",
       false,
       true,
       true,
       {"started hand", "disconnect hand 0", "connect hand", "ended hand false"}},
      {"the name was bound again",
       false,
       false,
       false,
       {"started hand", "disconnect hand 0", "ended hand false"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = std::make_shared<FakeHost>();
    host->record_spans = true;
    host->still_bound = c.still_bound;
    host->connect_fails = c.connect_fails;
    // Optional, so that the rows without a bridge hold no token; it is dropped at the end of each
    // iteration.
    std::optional<::ovix::zenoh::Declared> alive;
    if (c.new_bridge) alive.emplace(token("ovix/SN_1/@alive"));
    // Waits in both directions: for the token of this row to be present, or for that of the row
    // before to be gone.
    ASSERT_TRUE(test::wait_until([&] { return is_device_alive("SN_1") == c.new_bridge; }, 5s, 5ms));
    run_takeover_watcher(context(host), quick);
    EXPECT_EQ(host->seen(), c.expected);
  }
}

TEST_F(SharingSessionTest, ATakeoverRefusedBecauseTheDeviceHoldsASessionTriesAgainAndSaysSo) {
  Capture log;
  WatcherTimings quick = quick_takeover();
  // With a 50 ms time-out and a 400 ms bound, tries can begin at about 0, 50, ..., 400 ms: nine at
  // most, which is the upper limit checked below.
  quick.heartbeat_timeout = 50ms;
  quick.held_wait = 400ms;
  using Kind = TakeoverNotice::Kind;
  const SdkError held = SdkError::session_already_exists();
  struct Case {
    const char* name;
    std::deque<std::optional<SdkError>> answers;
    bool connected;
    std::vector<Kind> told;
    std::size_t connects;  ///< 0: several, as the bound allows
  };
  // The user is told once per change and not once per refusal: three refusals in a row give one
  // `Held` and one `StillHeld`. Any other error ends the takeover after a single connect, with
  // just `Failed`.
  const Case cases[] = {
      {"a crashed holder's session lapses", {held, std::nullopt}, true, {Kind::Held}, 2},
      {"a live holder lets go",
       {held, held, held, std::nullopt},
       true,
       {Kind::Held, Kind::StillHeld},
       4},
      {"held past the bound", {held}, false, {Kind::Held, Kind::StillHeld, Kind::Failed}, 0},
      {"not found", {SdkError::device_not_found()}, false, {Kind::Failed}, 1},
      {"a lost answer", {SdkError::connection_timeout()}, false, {Kind::Failed}, 1},
  };
  // Leaves no bridge from an earlier test, which would send the takeover to that bridge instead of
  // the device.
  EXPECT_TRUE(test::wait_until([] { return !is_device_alive("SN_1"); }, 5s, 5ms));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = std::make_shared<FakeHost>();
    host->record_spans = true;
    host->answers = c.answers;
    auto context_of = context(host);
    context_of.expected = nullptr;
    const auto started = std::chrono::steady_clock::now();
    run_takeover_watcher(context_of, quick);
    const auto took = std::chrono::steady_clock::now() - started;
    const std::vector<std::string> calls = host->seen();
    // The least a run can record here is start, disconnect, one connect and end.
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls.front(), "started hand");
    EXPECT_EQ(calls.back(), fmt::format("ended hand {}", c.connected));
    const auto connects = static_cast<std::size_t>(
        std::count(calls.begin(), calls.end(), std::string("connect hand")));
    // Only the row held past the bound has no fixed count, since the number of tries that fit
    // depends on the machine's speed.
    if (c.connects != 0) {
      EXPECT_EQ(connects, c.connects);
    } else {
      EXPECT_GE(connects, 3u);  // the bound leaves room for several
      EXPECT_LE(connects, 9u);  // none begins past it
    }
    std::vector<Kind> told;
    for (const TakeoverNotice& n : host->notices) {
      told.push_back(n.kind);
      EXPECT_EQ(n.name, "hand");
      if (n.kind != Kind::Failed) EXPECT_EQ(n.bound, quick.held_wait);
      if (n.kind == Kind::Held) {
        // The fake refuses at once, so nearly the whole time-out is still to wait at the first
        // notice, and never more than that.
        EXPECT_GT(n.wait, 0ms);
        EXPECT_LE(n.wait, quick.heartbeat_timeout);
      }
      if (n.kind == Kind::Failed) EXPECT_FALSE(n.error.empty());
    }
    EXPECT_EQ(told, c.told);
    EXPECT_LT(took, quick.held_wait + 3s);  // room for a busy machine
  }
}

TEST_F(SharingSessionTest, TakeoverOfRankZeroStartsWithinItsWindow) {
  auto host = std::make_shared<FakeHost>();
  const auto started = std::chrono::steady_clock::now();
  // Runs with the default timings: a base of 1000 ms plus a jitter below 500 ms gives less than
  // 1500 ms, and 100 ms are left for the rest of the run.
  run_takeover_watcher(context(host), {});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, 1600ms);
}

/// Runs `task` on a runtime until it ends or `limit` passes.
class TaskRunner {
 public:
  TaskRunner() : rt_(client::Runtime::create("sharing-test", 2)) {}
  ~TaskRunner() {
    // The order matters: cancelling asks the task to end, the wait lets it finish on a live
    // runtime, and only then is the runtime shut down.
    stop.cancel();
    EXPECT_TRUE(done_.wait_for(5s));
    rt_->shutdown();
  }
  void spawn(asio::awaitable<void> task) {
    // The handler holds its own copy of the token and cancels it however the task ended. An
    // exception is not passed on, so a task that throws shows only by what it failed to do.
    asio::co_spawn(rt_->executor(), std::move(task),
                   [done = done_](std::exception_ptr) { done.cancel(); });
  }
  // True when the task ended within `limit`, false when the time ran out first.
  bool ended(std::chrono::milliseconds limit) { return done_.wait_for(limit); }
  // Handed to each task as its stop signal; a test may cancel it early, and the destructor does so
  // in any case.
  base::channel::CancellationToken stop;

 private:
  std::shared_ptr<client::Runtime> rt_;
  base::channel::CancellationToken done_;
};

/// Watcher timings of 10 ms steps and no jitter.
WatcherTimings quick_timings() {
  // Adds a short grace to the takeover steps, so that one set of timings suits both watcher kinds.
  WatcherTimings quick = quick_takeover();
  quick.grace = 10ms;
  return quick;
}

/// Starts the watcher of device "hand" (SN_1) on `runner`: the takeover kind (priority 7) or
/// the disconnect-only kind.
void spawn_watcher(TaskRunner& runner, bool takeover, const std::shared_ptr<FakeHost>& host,
                   WatcherTimings timings) {
  if (takeover) {
    runner.spawn(bridge_watcher_task(host, "hand", "SN_1", 7, nullptr, 0ms, runner.stop, timings));
  } else {
    runner.spawn(disconnect_only_watcher_task(host, "hand", "SN_1", nullptr, runner.stop, timings));
  }
}

TEST_F(SharingSessionTest, NodeTokensNumberTheProcessesOfADevice) {
  // Number 1 belongs to the other process, so the task has to settle on 2.
  auto taken = token("ovix/SN_1/@node/1");
  auto [tx, rx] = base::channel::make_oneshot<Result<std::uint32_t, std::string>>();
  TaskRunner runner;
  runner.spawn(node_token_task("hand", "SN_1", std::move(tx), runner.stop));
  auto number = rx.recv_for(5s);
  // Two layers are checked: that an answer came within 5 s, and that the answer is a number and
  // not an error text.
  ASSERT_TRUE(number.has_value());
  ASSERT_TRUE(number->has_value());
  EXPECT_EQ(**number, 2u);
  // Asked from the other session, since what counts is that other processes see the number as
  // taken.
  EXPECT_TRUE(test::wait_until(
      [&] {
        auto keys = other_->liveliness_get("ovix/SN_1/@node/2");
        return keys && keys->size() == 1;
      },
      5s, 5ms));
  // Cancelling must also withdraw the token, or the number would look taken after this process had
  // let go of the device.
  runner.stop.cancel();
  ASSERT_TRUE(runner.ended(5s));
  EXPECT_TRUE(test::wait_until(
      [&] {
        auto keys = other_->liveliness_get("ovix/SN_1/@node/2");
        return keys && keys->empty();
      },
      5s, 5ms));
}

TEST_F(SharingSessionTest, BridgeWatcherStartsOneTakeoverWhenTheBridgeGoes) {
  Capture log;
  auto host = std::make_shared<FakeHost>();
  // Declared under SN_1 while the watcher below is given "SN.1": the serial number becomes a key
  // segment in which the dot is replaced. The start line shows the number as given, the down line
  // the key form.
  auto alive = token("ovix/SN_1/@alive");
  WatcherTimings quick = quick_takeover();
  TaskRunner runner;
  runner.spawn(bridge_watcher_task(host, "hand", "SN.1", 7, nullptr, 0ms, runner.stop, quick));
  ASSERT_TRUE(test::wait_until(
      [&] { return log.has("Started bridge watcher for 'hand' (sn: SN.1, priority=7)"); }, 5s,
      5ms));
  alive.undeclare();
  // Two calls make a whole takeover, a disconnect and then a connect, so the list is complete when
  // the wait ends.
  ASSERT_TRUE(test::wait_until([&] { return host->seen().size() == 2; }, 5s, 5ms)) << log.all();
  EXPECT_TRUE(log.has("Bridge down: device SN_1"));
  EXPECT_EQ(host->seen(), (std::vector<std::string>{"disconnect hand 0", "connect hand"}));
}

TEST_F(SharingSessionTest, DisconnectOnlyWatcherDisconnectsAfterTheGrace) {
  Capture log;
  auto host = std::make_shared<FakeHost>();
  auto alive = token("ovix/SN_1/@alive");
  WatcherTimings quick;
  quick.grace = 50ms;
  TaskRunner runner;
  runner.spawn(disconnect_only_watcher_task(host, "hand", "SN_1", nullptr, runner.stop, quick));
  ASSERT_TRUE(test::wait_until(
      [&] { return log.has("Started disconnect-only bridge watcher for 'hand' (sn: SN_1)"); }, 5s,
      5ms));
  alive.undeclare();
  ASSERT_TRUE(test::wait_until([&] { return host->seen().size() == 1; }, 5s, 5ms)) << log.all();
  // One call and no connect: this watcher lets the device go and never tries to take it.
  EXPECT_EQ(host->seen(), (std::vector<std::string>{"disconnect hand 1"}));
  EXPECT_TRUE(log.has("[hand] Bridge down (sn=SN_1), re-checking after grace period"));
}

TEST_F(SharingSessionTest, AWatcherThatStartsAfterTheBridgeWentActsAsOnItsGoing) {
  // The device was reached through its bridge, which went before the watcher was up (a loaded
  // machine starts the watcher a while after the connect): no sample comes, yet each watcher
  // kind does what the bridge's going asks of it.
  struct Row {
    bool takeover;
    std::vector<std::string> calls;
    std::string line;
  };
  // Each row names the calls and a log line typical of its watcher kind, so a mix-up of the two
  // kinds fails on both counts.
  for (const Row& row :
       {Row{true, {"disconnect hand 0", "connect hand"}, "[hand] Takeover succeeded (priority=7)"},
        Row{false,
            {"disconnect hand 1"},
            "[hand] Bridge down (sn=SN_1), re-checking after grace period"}}) {
    Capture log;
    auto host = std::make_shared<FakeHost>();
    // No token is declared in this test, so the watcher finds the bridge already missing when it
    // starts.
    ASSERT_FALSE(is_device_alive("SN_1"));
    TaskRunner runner;
    spawn_watcher(runner, row.takeover, host, quick_timings());
    ASSERT_TRUE(test::wait_until([&] { return host->seen().size() == row.calls.size(); }, 5s, 5ms))
        << row.takeover << log.all();
    std::this_thread::sleep_for(100ms);  // and nothing more
    EXPECT_EQ(host->seen(), row.calls) << row.takeover;
    EXPECT_TRUE(log.has("Bridge down: device SN_1")) << log.all();
    EXPECT_TRUE(log.has(row.line)) << log.all();
  }
}

/// The host's disconnects with the time each came.
struct TimedHost : FakeHost {
  // Atomic, as it is written on a runtime thread and read by the test thread.
  std::atomic<std::int64_t> disconnected_at_ns{0};
  Result<bool, SdkError> disconnect_by_name(
      const std::string& name, std::uint8_t reason,
      const std::shared_ptr<client::ClientManager>& expected) override {
    // Stored before the call is recorded, so once `seen()` is no longer empty the time is there to
    // read.
    disconnected_at_ns = std::chrono::steady_clock::now().time_since_epoch().count();
    return FakeHost::disconnect_by_name(name, reason, expected);
  }
};

TEST_F(SharingSessionTest, AHolderKilledInAnotherProcessIsDisconnectedAfterTheGrace) {
  test::TempDir home;
  auto sim = test::start_sim("hand2", {"--sn", "SIM-GRACE-01"});
  ASSERT_FALSE(sim.address.empty());
  test::RunOptions o;
  // Puts the holder process in the same scouting group as this test, without which the two would
  // not find each other. Its home is a temporary directory, so it leaves the user's files alone.
  o.env = test::zenoh_namespace_env();
  o.env.insert({{"HOME", home.path().string()}, {"OVIX_TELEMETRY_NO_UPLOAD", "1"}});
  test::Child holder(test::bin_dir() / "ovix-share-holder",
                     std::vector<std::string>{"--address", sim.address}, o);
  // The holder prints this line once it shares the device, and the key in it is the one the
  // watcher below is given.
  auto ready = holder.read_line(15s);
  ASSERT_TRUE(ready.has_value());
  ASSERT_EQ(*ready, R"({"key":"SIM-GRACE-01"})");

  Capture log;
  auto host = std::make_shared<TimedHost>();
  TaskRunner runner;  // the product's timings: a grace of 2 s
  runner.spawn(disconnect_only_watcher_task(host, "hand", "SIM-GRACE-01", nullptr, runner.stop));
  // The bridge must have been seen up before the kill; otherwise the down line could come from a
  // watcher that started without a bridge.
  ASSERT_TRUE(test::wait_until([&] { return log.has("Bridge up: device SIM-GRACE-01"); }, 10s, 5ms))
      << log.all();
  // Taken before the signal is sent, so the time measured from here includes the whole grace.
  const auto killed = std::chrono::steady_clock::now();
  // SIGKILL cannot be caught, so the holder has no chance to withdraw its token; its going is
  // noticed from the lost session alone.
  holder.kill(SIGKILL);
  (void)holder.wait();
  ASSERT_TRUE(
      test::wait_until([&] { return log.has("Bridge down: device SIM-GRACE-01"); }, 5s, 1ms))
      << log.all();
  const auto down = std::chrono::steady_clock::now();  // and this comes after its down line
  ASSERT_TRUE(test::wait_until([&] { return !host->seen().empty(); }, 5s, 5ms)) << log.all();
  EXPECT_TRUE(log.has("[hand] Bridge down (sn=SIM-GRACE-01), re-checking after grace period"));
  EXPECT_EQ(host->seen(), (std::vector<std::string>{"disconnect hand 1"}));
  // Rebuilds the time point from the stored tick count, which came from the same clock and so has
  // the same unit and epoch.
  const auto disconnected = std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(host->disconnected_at_ns.load()));
  // The grace waited out: about 2 s from the kill on. On a loaded machine the bridge may be
  // judged down a moment before the kill (the disconnect came 1995 ms after it, beside 45 busy
  // loops, though the grace is slept whole), so the bound leaves 100 ms; a skipped grace
  // disconnects within milliseconds. Not much more from the down line on.
  EXPECT_GE(disconnected - killed, 1900ms);
  // The grace of 2 s plus 1.5 s for a busy machine.
  EXPECT_LT(disconnected - down, 3500ms);
  EXPECT_TRUE(log.has("[hand] Bridge still down, disconnecting")) << log.all();
}

TEST_F(SharingSessionTest, AnAbortedWatcherStartsNothingWhenTheBridgeGoesLater) {
  // Both watcher kinds: once released, their subscriber is gone with them and a bridge-down
  // that comes later reaches no takeover and no grace re-check.
  for (const bool takeover : {true, false}) {
    Capture log;
    auto host = std::make_shared<FakeHost>();
    auto alive = token("ovix/SN_1/@alive");
    {
      TaskRunner runner;
      spawn_watcher(runner, takeover, host, quick_timings());
      // Waits for the bridge to be seen up and not just for the start line: this proves the
      // subscriber worked before it was released.
      ASSERT_TRUE(test::wait_until([&] { return log.has("Bridge up: device SN_1"); }, 5s, 5ms))
          << log.all();
    }  // the runner aborts the task and waits for its end
    alive.undeclare();
    // The going has reached this process's shared session by now, so a subscriber left behind
    // would have been told of it as well.
    ASSERT_TRUE(test::wait_until([] { return !is_device_alive("SN_1"); }, 5s, 5ms));
    // A live watcher calls the host some 10-20 ms after the token goes (the test above).
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(host->seen().empty()) << takeover;
    EXPECT_FALSE(log.has("Bridge down: device SN_1")) << takeover;
  }
}

TEST(SharingTasks, ALaggedCleanupLooksAtTheConnectionItself) {
  struct Case {
    bool still_open;
    std::vector<std::string> calls;
  };
  // After a lag the task cannot know whether its own disconnect was among the lost events, so the
  // state of the connection decides: still open means no clean-up, closed means one with
  // "transport error", as the real reason is lost.
  const Case cases[] = {
      {true, {}},
      {false, {"clean hand transport error"}},
  };
  for (const Case& c : cases) {
    Capture log;
    auto host = std::make_shared<FakeHost>();
    auto ops = std::make_shared<client::NativeBackend>();
    // Plays the state of the connection; the flag is copied into the lambda, which therefore does
    // not depend on the loop's row.
    ops->is_open = [open = c.still_open] { return open; };
    auto expected = client::ClientManager::new_native("hand", "S", client::DeviceInfo{}, ops);
    // Room for two events: of the five sent below, three are overwritten before the task starts.
    auto [tx, rx] = base::channel::make_broadcast<client::DeviceEvent>(2);
    // Events of another device overflow the receiver before the task reads: it has lagged, and
    // a disconnect of its own device may have been among the lost.
    for (int i = 0; i < 5; ++i)
      (void)tx.send({client::DeviceEvent::Kind::Connected, 0, "other", "X"});
    TaskRunner runner;
    runner.spawn(disconnect_event_cleanup_task(host, "hand", std::move(rx), expected, runner.stop));
    // Both rows expect the task to end by itself, with the sender still alive and no stop given.
    EXPECT_TRUE(runner.ended(5s));
    EXPECT_EQ(host->seen(), c.calls) << c.still_open;
    EXPECT_EQ(log.has("[hand] Disconnect event (transport error), cleaning up SDK state"),
              !c.still_open);
  }
}

TEST(SharingTasks, CleanupRunsOnceForALostConnectionOnly) {
  struct Case {
    std::vector<client::DeviceEvent> events;
    std::vector<std::string> calls;
  };
  using K = client::DeviceEvent::Kind;
  // Reason 0 is a disconnect asked for by the user, which ends the task without a clean-up. In the
  // second row the connect and the event of "other" are passed over, reason 1 cleans up, and the
  // later reason 2 finds the task ended, so there is one clean-up and not two.
  const Case cases[] = {
      {{{K::Disconnected, 0, "hand", "S"}}, {}},
      {{{K::Connected, 0, "hand", "S"},
        {K::Disconnected, 1, "other", "S"},
        {K::Disconnected, 1, "hand", "S"},
        {K::Disconnected, 2, "hand", "S"}},
       {"clean hand heartbeat timeout"}},
  };
  for (const Case& c : cases) {
    Capture log;
    auto host = std::make_shared<FakeHost>();
    // Larger than any row's events, so nothing lags and each event is judged by itself.
    auto [tx, rx] = base::channel::make_broadcast<client::DeviceEvent>(16);
    TaskRunner runner;
    runner.spawn(disconnect_event_cleanup_task(host, "hand", std::move(rx), nullptr, runner.stop));
    // The receiver existed before these are sent, so they are kept for the task even if it has not
    // begun to read.
    for (const auto& e : c.events) (void)tx.send(e);
    EXPECT_TRUE(runner.ended(5s));
    EXPECT_EQ(host->seen(), c.calls);
    EXPECT_EQ(log.has("[hand] Disconnect event (heartbeat timeout), cleaning up SDK state"),
              !c.calls.empty());
  }
}

TEST(SharingTasks, TelemetryReportsEveryDisconnectAndTellsALag) {
  Capture log;
  std::mutex mu;
  std::vector<std::string> reports;
  // Four events into room for two: S0 and S1 are lost, S2 and S3 remain.
  auto [tx, rx] = base::channel::make_broadcast<client::DeviceEvent>(2);
  using K = client::DeviceEvent::Kind;
  for (std::uint8_t r = 0; r < 4; ++r)
    (void)tx.send({K::Disconnected, r, "hand", fmt::format("S{}", r)});
  TaskRunner runner;
  runner.spawn(device_event_telemetry_task(
      std::move(rx),
      [&](const std::string& sn, std::uint8_t kind) {
        // The callback runs on a runtime thread while the test thread polls the same list.
        std::lock_guard lock(mu);
        reports.push_back(fmt::format("{}:{}", sn, kind));
      },
      runner.stop));
  // Both remaining reports are awaited before the channel is closed, so that the closing cannot be
  // what cuts them short.
  ASSERT_TRUE(test::wait_until(
      [&] {
        std::lock_guard lock(mu);
        return reports.size() == 2;
      },
      5s, 5ms));
  { auto closing = std::move(tx); }
  // The sender was moved into the block above and destroyed at its end, which closed the channel.
  // That closing, and not the stop token, has to end the task.
  EXPECT_TRUE(runner.ended(5s));
  std::lock_guard lock(mu);
  // S3 carries close reason 3 but is reported as kind 2, the folding checked in the timings test.
  EXPECT_EQ(reports, (std::vector<std::string>{"S2:2", "S3:2"}));
  // The count in the message must be the 2 overwritten events; the task then goes on, as the two
  // reports show.
  EXPECT_TRUE(log.has("Telemetry: DeviceEvent 广播积压，丢弃 2 条事件（连接埋点会少计，任务继续）"))
      << log.all();
  EXPECT_TRUE(log.has("Telemetry: DeviceEvent 广播已关闭，连接埋点任务退出"));
}

}  // namespace
}  // namespace ovix::sdk::sharing
