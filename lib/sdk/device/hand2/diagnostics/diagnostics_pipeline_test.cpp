// The mode of a second-generation hand's diagnostics: which of the hand's streams it reads, its
// debug text, and the start line of the hand's diagnostics task against the simulated hand;
// what of the manager's release ends the task, and that a user's disconnect waits for its end.

#include "sdk/device/hand2/diagnostics/diagnostics_pipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/post.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/runtime.hpp"
#include "sdk/device/testing/connected_sim.hpp"
#include "sdk/manager/sdk_manager.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace ovix::sdk {
namespace {

using namespace std::chrono_literals;

TEST(DiagnosticsMode, FullFramesBeforeFaultCodesBeforeNothing) {
  const struct {
    bool diag_frame;
    bool hms_codes;
    DiagnosticsMode mode;
    std::string text;
  } rows[] = {
      {true, true, DiagnosticsMode::Full, "Full"},
      {true, false, DiagnosticsMode::Full, "Full"},
      {false, true, DiagnosticsMode::HmsOnly, "HmsOnly"},
      {false, false, DiagnosticsMode::None, "None"},
  };
  for (const auto& row : rows) {
    const DiagnosticsMode mode = diagnostics_mode(row.diag_frame, row.hms_codes);
    EXPECT_EQ(mode, row.mode) << row.diag_frame << row.hms_codes;
    EXPECT_EQ(to_string(mode), row.text) << row.diag_frame << row.hms_codes;
  }
}

TEST(DiagnosticsMode, TheHandsTaskLogsItsStartWithTheMode) {
  const struct {
    std::vector<std::string> sim_options;
    std::string mode;
  } rows[] = {
      {{"--device-layer"}, "Full"},
      {{}, "None"},
  };
  for (const auto& row : rows) {
    test::LogCapture logs;
    testing::ConnectedSim hand("hand2", row.sim_options);
    ASSERT_TRUE(hand.device) << hand.error;
    const std::string line =
        hand.device->serial_number() + " diagnostics started (" + row.mode + ")";
    auto started = [&] {
      for (const auto& l : logs.lines()) {
        if (l.message == line && l.target == "ovix_sdk::diagnostics" &&
            l.level == base::log::Level::Debug) {
          return true;
        }
      }
      return false;
    };
    EXPECT_TRUE(test::wait_until(started, 5s, 20ms)) << line << "\n" << logs.all();
  }
}

// A release without a user's disconnect (as for a predecessor at registration) leaves the hand's
// diagnostics to end with their connection: reports go on while the connection is open.
TEST(HandDiagnostics, AReleaseWithoutAUsersDisconnectLeavesThemRunning) {
  testing::ConnectedSim hand("hand2");
  ASSERT_TRUE(hand.device) << hand.error;
  const std::string sn = hand.device->serial_number();
  auto latest_seq = [&]() -> std::optional<std::uint32_t> {
    auto report = latest_hand2_diagnostics(sn);
    if (!report) return std::nullopt;
    return report->header.seq;
  };
  ASSERT_TRUE(test::wait_until([&] { return latest_seq().has_value(); }, 5s, 20ms))
      << "no report within 5 s";
  auto released = SdkManager::global().release(hand.name, nullptr, sn);
  ASSERT_TRUE(released && *released);
  const std::uint32_t at_release = latest_seq().value_or(0);
  // Two reports more: a task stopped at the release could still finish the cycle it was in.
  EXPECT_TRUE(test::wait_until([&] { return latest_seq().value_or(0) > at_release + 1; }, 6s, 20ms))
      << "the diagnostics ended with the release";
  stop_hand2_diagnostics(sn);
  EXPECT_TRUE(test::wait_until([&] { return !set_hand2_diagnostics_audience(sn, 0); }, 3s, 20ms));
}

// A user's disconnect returns once the task has ended and let go of the device: the last
// disconnect of a process then leaves no task holding the connection (and its runtime's
// workers) while the process exits. Both kinds of task: one that reads the hand's frames
// (ended by the stream's close) and one that only waits between its cycles (woken by the
// stop: the disconnect does not sit out the rest of its half-second wait, which every
// one-shot command would pay on its way out).
TEST(HandDiagnostics, AUsersDisconnectReturnsOnceTheyHaveEnded) {
  for (const std::vector<std::string>& sim_options :
       {std::vector<std::string>{"--device-layer"}, std::vector<std::string>{}}) {
    SCOPED_TRACE(sim_options.empty() ? "no frames" : "frames");
    test::LogCapture logs;
    testing::ConnectedSim hand("hand2", sim_options);
    ASSERT_TRUE(hand.device) << hand.error;
    const std::string sn = hand.device->serial_number();
    ASSERT_TRUE(
        test::wait_until([&] { return latest_hand2_diagnostics(sn).has_value(); }, 5s, 20ms))
        << "no report within 5 s";
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(SdkManager::global().disconnect(hand.name));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 400ms);
    const auto lines = logs.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& l) {
      return l.message == sn + " diagnostics stopped";
    })) << logs.all();
    EXPECT_FALSE(set_hand2_diagnostics_audience(sn, 0)) << "the task is still registered";
  }
}

// The task runs on the connection's runtime: a user's disconnect made on a worker of that
// runtime (a device task or a callback of the connection) must not hold the only worker while
// it waits for the task's end, which that worker has to run.
TEST(HandDiagnostics, AUsersDisconnectOnTheConnectionsOwnRuntimeReturnsOnceTheyHaveEnded) {
  for (const std::vector<std::string>& sim_options :
       {std::vector<std::string>{"--device-layer"}, std::vector<std::string>{}}) {
    SCOPED_TRACE(sim_options.empty() ? "no frames" : "frames");
    test::LogCapture logs;
    testing::ConnectedSim hand("hand2", sim_options);
    ASSERT_TRUE(hand.device) << hand.error;
    const std::string sn = hand.device->serial_number();
    ASSERT_TRUE(
        test::wait_until([&] { return latest_hand2_diagnostics(sn).has_value(); }, 5s, 20ms))
        << "no report within 5 s";
    const std::shared_ptr<client::Runtime> runtime = hand.device->connection()->runtime_handle();
    std::promise<std::pair<bool, std::chrono::steady_clock::duration>> done;
    asio::post(runtime->executor(), [&] {
      const auto asked = std::chrono::steady_clock::now();
      const bool disconnected = SdkManager::global().disconnect(hand.name).has_value();
      done.set_value({disconnected, std::chrono::steady_clock::now() - asked});
    });
    auto outcome = done.get_future();
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    const auto [disconnected, took] = outcome.get();
    EXPECT_TRUE(disconnected);
    EXPECT_LT(took, 400ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                           << " ms";
    const auto lines = logs.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& l) {
      return l.message == sn + " diagnostics stopped";
    })) << logs.all();
    EXPECT_FALSE(set_hand2_diagnostics_audience(sn, 0)) << "the task is still registered";
  }
}

}  // namespace
}  // namespace ovix::sdk
