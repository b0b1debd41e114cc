// The fingertip zeroing over a scripted hand on a fake clock (its checks, the calibration
// commands, the poll and its time-out, cancellation) and against the simulated hand.
#include "commands/common/tactile_zero.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "sdk/device/hand2/hand2_device.hpp"
#include "sdk/device/testing/connected_sim.hpp"

namespace ovix::cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::array<const char*, 5> kFingers = {"thumb", "index", "middle", "ring", "pinky"};

/// A hand whose modules answer from per-finger settings, on a clock that only its sleeps move.
/// A finger calibrates from its calibration command until `calibration` has passed.
struct ScriptedHand {
  std::array<std::uint8_t, 5> model = {1, 0, 0, 0, 0};
  std::array<bool, 5> busy_before = {};  ///< calibrating before any command
  std::array<std::optional<std::chrono::milliseconds>, 5> calibration = {};
  std::optional<std::string> failing_action;     ///< an action path the hand refuses
  std::optional<std::string> failing_read;       ///< a read path the hand refuses...
  unsigned failing_read_after_calibrations = 0;  ///< ...once this many calibrations were sent
  /// How long a module's state stays pending after its status query (none: answers at once).
  std::optional<std::chrono::milliseconds> answer_after;
  std::function<void()> on_sleep;

  Clock::time_point now{};
  std::array<std::optional<Clock::time_point>, 5> calibrated_at = {};
  std::array<std::optional<Clock::time_point>, 5> queried_at = {};
  std::vector<std::string> calls;
  std::vector<std::chrono::milliseconds> sleeps;
  unsigned calibrations = 0;

  static std::size_t finger_of(std::string_view path) {
    for (std::size_t f = 0; f < 5; ++f) {
      if (path.starts_with(std::string(kFingers[f]) + "/")) return f;
    }
    return 5;
  }

  Result<std::uint8_t, sdk::SdkError> read(std::string_view path) {
    calls.push_back("GET " + std::string(path));
    if (failing_read && path == *failing_read && calibrations >= failing_read_after_calibrations) {
      return fail(sdk::SdkError::operation_timeout());
    }
    const std::size_t f = finger_of(path);
    if (path.ends_with("tactile_type")) return model[f];
    if (answer_after && queried_at[f] && now < *queried_at[f] + *answer_after)
      return sdk::kTactileStatePending;
    bool calibrating = busy_before[f];
    if (calibrated_at[f] && calibration[f]) calibrating = now < *calibrated_at[f] + *calibration[f];
    return static_cast<std::uint8_t>(calibrating ? 1 : 0);
  }

  sdk::TactileAccess access() {
    sdk::TactileAccess a;
    a.has_resource = [](std::string_view) { return true; };
    a.read_u8 = [this](std::string_view path) { return read(path); };
    a.read_u16 = [](std::string_view path) -> Result<std::uint16_t, sdk::SdkError> {
      return fail(sdk::SdkError::path_not_found(std::string(path)));
    };
    a.read_u32 = [](std::string_view path) -> Result<std::uint32_t, sdk::SdkError> {
      return fail(sdk::SdkError::path_not_found(std::string(path)));
    };
    a.execute = [this](std::string_view path) -> Result<void, sdk::SdkError> {
      calls.push_back("EXECUTE " + std::string(path));
      if (failing_action && path == *failing_action)
        return fail(sdk::SdkError::node_offline("no answer"));
      if (path.ends_with("tactile_query_status")) queried_at[finger_of(path)] = now;
      if (path.ends_with("tactile_calibrate")) {
        ++calibrations;
        calibrated_at[finger_of(path)] = now;
      }
      return {};
    };
    a.sleep = [this](std::chrono::milliseconds d) {
      sleeps.push_back(d);
      now += d;
      if (on_sleep) on_sleep();
    };
    return a;
  }

  ZeroClock clock() {
    return [this] { return now; };
  }

  std::vector<std::string> executed() const {
    std::vector<std::string> out;
    for (const auto& call : calls) {
      if (call.starts_with("EXECUTE") && call.ends_with("tactile_calibrate"))
        out.push_back(call.substr(8));
    }
    return out;
  }
};

Result<void, CommandFailure> zero(ScriptedHand& hand, std::chrono::milliseconds timeout,
                                  const std::atomic<bool>& cancel) {
  return zero_fingertip_tactile(hand.access(), 100ms, timeout, cancel, hand.clock());
}

const std::vector<std::string> kAllCalibrations = {
    "thumb/tactile/tactile_calibrate", "index/tactile/tactile_calibrate",
    "middle/tactile/tactile_calibrate", "ring/tactile/tactile_calibrate",
    "pinky/tactile/tactile_calibrate"};

TEST(TactileZero, ACancelSetBeforeTheCallReadsNothing) {
  ScriptedHand hand;
  std::atomic<bool> cancel{true};
  EXPECT_TRUE(zero(hand, 10s, cancel));
  EXPECT_TRUE(hand.calls.empty());
}

TEST(TactileZero, EveryFailureBeforeTheCalibrationsStartedSendsNoneOrStopsAtTheRefusedOne) {
  struct Row {
    const char* name;
    std::function<void(ScriptedHand&)> setup;
    std::string error;
    std::vector<std::string> calibrations;
  };
  const std::vector<Row> rows = {
      {"index of the thumb model",
       [](ScriptedHand& h) { h.model[1] = 1; },
       "index tactile sensor reported model thumb; expected standard",
       {}},
      {"thumb of the standard model",
       [](ScriptedHand& h) { h.model[0] = 0; },
       "thumb tactile sensor reported model standard; expected thumb",
       {}},
      {"middle unreadable",
       [](ScriptedHand& h) { h.failing_read = "middle/tactile/tactile_state"; },
       "failed to check middle tactile sensor before zeroing: Operation timeout - device not "
       "responding",
       {}},
      {"ring busy",
       [](ScriptedHand& h) { h.busy_before[3] = true; },
       "ring tactile sensor is already calibrating; retry when it is ready",
       {}},
      {"ring's calibration refused",
       [](ScriptedHand& h) { h.failing_action = "ring/tactile/tactile_calibrate"; },
       "tactile zeroing may be partial because not all five calibration commands were accepted: " +
           sdk::HandError::tactile_offline("ring").message(),
       {kAllCalibrations.begin(), kAllCalibrations.begin() + 4}},
  };
  for (const Row& row : rows) {
    ScriptedHand hand;
    row.setup(hand);
    std::atomic<bool> cancel{false};
    auto zeroed = zero(hand, 10s, cancel);
    ASSERT_FALSE(zeroed) << row.name;
    EXPECT_EQ(zeroed.error().text(), row.error) << row.name;
    EXPECT_EQ(hand.executed(), row.calibrations) << row.name;
  }
}

TEST(TactileZero, AFingerFinishingOnTheLastPollBeforeTheTimeOutSucceeds) {
  ScriptedHand hand;
  hand.calibration = {300ms, 300ms, 300ms, 300ms, 2450ms};
  std::atomic<bool> cancel{false};
  ASSERT_TRUE(zero(hand, 2500ms, cancel));
  EXPECT_EQ(hand.executed(), kAllCalibrations);
  // Polls 100 ms apart from the start; the pinky is idle on the poll at 2.5 s.
  EXPECT_EQ(hand.sleeps.size(), 25u);
  EXPECT_EQ(hand.now - Clock::time_point{}, 2500ms);
}

TEST(TactileZero, TheTimeOutNamesTheFingersOfTheLastPollAtOneDecimal) {
  struct Row {
    std::chrono::milliseconds timeout;
    std::string error;
  };
  for (const Row& row :
       {Row{2500ms, "tactile zeroing did not finish within 2.5 s; still calibrating: ring, pinky"},
        Row{10s, "tactile zeroing did not finish within 10.0 s; still calibrating: ring, pinky"}}) {
    ScriptedHand hand;
    hand.calibration = {100ms, 100ms, 100ms, 60s, 60s};
    std::atomic<bool> cancel{false};
    auto zeroed = zero(hand, row.timeout, cancel);
    ASSERT_FALSE(zeroed) << row.error;
    EXPECT_EQ(zeroed.error().text(), row.error);
    // The last wait is cut to the time left, so the last poll falls on the time-out itself.
    EXPECT_EQ(hand.now - Clock::time_point{}, row.timeout) << row.error;
    for (auto sleep : hand.sleeps) EXPECT_LE(sleep, 100ms);
  }
}

TEST(TactileZero, AFailedCompletionReadNamesTheFinger) {
  ScriptedHand hand;
  hand.calibration = {1s, 1s, 1s, 1s, 1s};
  hand.failing_read = "pinky/tactile/tactile_type";
  hand.failing_read_after_calibrations = 5;
  std::atomic<bool> cancel{false};
  auto zeroed = zero(hand, 10s, cancel);
  ASSERT_FALSE(zeroed);
  EXPECT_EQ(zeroed.error().text(),
            "tactile zeroing was started but pinky completion status could not be read: "
            "Operation timeout - device not responding");
  EXPECT_EQ(hand.executed(), kAllCalibrations);
}

TEST(TactileZero, ACancelDuringThePollEndsItAtTheNextLookWithSuccess) {
  ScriptedHand hand;
  hand.calibration = {60s, 60s, 60s, 60s, 60s};
  std::atomic<bool> cancel{false};
  hand.on_sleep = [&] {
    if (hand.sleeps.size() == 3) cancel = true;
  };
  EXPECT_TRUE(zero(hand, 10s, cancel));
  EXPECT_EQ(hand.sleeps.size(), 3u);
  // Nothing was read after the cancel: the last call is the poll before the third sleep.
  EXPECT_EQ(hand.calls.back(), "GET pinky/tactile/tactile_type");
}

// A module whose status answer comes late keeps the query reading its pending state every 20 ms;
// a cancel during that wait ends the zeroing at the query's next read, not after its 50 reads.
TEST(TactileZero, ACancelWhileAStatusQueryWaitsOnALateModuleEndsItAtItsNextRead) {
  struct Row {
    const char* name;
    std::chrono::milliseconds answer_after;
    std::optional<std::size_t> cancel_at_sleep;
    std::optional<std::string> error;  ///< none: success
    std::size_t sleeps;
  };
  const std::vector<Row> rows = {
      {"never answering, cancelled on the third wait", 60s, 3, std::nullopt, 3},
      {"never answering, not cancelled", 60s, std::nullopt,
       "failed to check thumb tactile sensor before zeroing: tactile status query timed out (state "
       "stayed Pending)",
       sdk::kTactileStatusReads - 1},
      {"answering after 200 ms, cancelled on the fifth wait", 200ms, 5, std::nullopt, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedHand hand;
    hand.answer_after = row.answer_after;
    std::atomic<bool> cancel{false};
    hand.on_sleep = [&] {
      if (row.cancel_at_sleep && hand.sleeps.size() == *row.cancel_at_sleep) cancel = true;
    };
    auto zeroed = zero(hand, 10s, cancel);
    if (row.error) {
      ASSERT_FALSE(zeroed);
      EXPECT_EQ(zeroed.error().text(), *row.error);
    } else {
      EXPECT_TRUE(zeroed) << zeroed.error().text();
      // Nothing reached the hand after the cancel: the last call is the read before that wait.
      EXPECT_EQ(hand.calls.back(), "GET thumb/tactile/tactile_state");
    }
    EXPECT_EQ(hand.sleeps.size(), row.sleeps);
    EXPECT_TRUE(hand.executed().empty());
  }
}

// The simulated hand calibrates each module for about a second, at the defaults viz uses.
TEST(TactileZeroDevice, TheSimulatedHandZeroesAndAnOfflineModuleFailsTheCheck) {
  {
    sdk::testing::ConnectedSim sim("hand2", {"--device-layer"});
    ASSERT_TRUE(sim.device) << sim.error;
    std::atomic<bool> cancel{false};
    const auto start = Clock::now();
    auto zeroed = zero_fingertip_tactile(sdk::tactile_access(*sim.device), 100ms, 10s, cancel);
    ASSERT_TRUE(zeroed) << zeroed.error().text();
    EXPECT_GE(Clock::now() - start, 900ms);
    EXPECT_LT(Clock::now() - start, 5s);
  }
  {
    sdk::testing::ConnectedSim sim("hand2", {"--device-layer", "--tactile-offline", "ring"});
    ASSERT_TRUE(sim.device) << sim.error;
    std::atomic<bool> cancel{false};
    auto zeroed = zero_fingertip_tactile(sdk::tactile_access(*sim.device), 100ms, 10s, cancel);
    ASSERT_FALSE(zeroed);
    EXPECT_EQ(zeroed.error().text(), "failed to check ring tactile sensor before zeroing: " +
                                         sdk::HandError::tactile_offline("ring").message());
  }
}

}  // namespace
}  // namespace ovix::cli
