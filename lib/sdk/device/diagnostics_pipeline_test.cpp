// The mode of a second-generation hand's diagnostics: which of the hand's streams it reads, its
// debug text, and the start line of the hand's diagnostics task against the simulated hand;
// what of the manager's release ends the task.

#include "sdk/device/diagnostics_pipeline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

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
    const std::string line = hand.device->serial_number() + " diagnostics started (" + row.mode + ")";
    auto started = [&] {
      for (const auto& l : logs.lines()) {
        if (l.message == line && l.target == "ovix_sdk::diagnostics" && l.level == base::log::Level::debug) {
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
  ASSERT_TRUE(test::wait_until([&] { return latest_seq().has_value(); }, 5s, 20ms)) << "no report within 5 s";
  auto released = SdkManager::global().release(hand.name, nullptr, sn);
  ASSERT_TRUE(released && *released);
  const std::uint32_t at_release = latest_seq().value_or(0);
  // Two reports more: a task stopped at the release could still finish the cycle it was in.
  EXPECT_TRUE(test::wait_until([&] { return latest_seq().value_or(0) > at_release + 1; }, 6s, 20ms))
      << "the diagnostics ended with the release";
  stop_hand2_diagnostics(sn);
  EXPECT_TRUE(test::wait_until([&] { return !set_hand2_diagnostics_audience(sn, 0); }, 3s, 20ms));
}

}  // namespace
}  // namespace ovix::sdk
