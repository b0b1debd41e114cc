// Whose view of a second-generation hand's diagnostics the hand's task publishes: the audience
// the caller keeps on the task, against the simulated hand on loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "core/compact/compact.hpp"
#include "sdk/device/hand2/diagnostics/diagnostics.hpp"
#include "sdk/device/hand2/diagnostics/diagnostics_pipeline.hpp"
#include "sdk/device/testing/connected_sim.hpp"
#include "sdk/subscription_hub/subscription.hpp"
#include "support/wait.hpp"

namespace ovix::sdk {
namespace {

using namespace std::chrono_literals;

TEST(DiagnosticsAudience, AKeptValueThatIsNoAudienceReadsAsUser) {
  const std::pair<int, int> rows[] = {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {0x80, 0}, {0xff, 0}};
  for (const auto& [kept, read] : rows) {
    EXPECT_EQ(diagnostics::viewer_audience(static_cast<std::uint8_t>(kept)), read) << kept;
  }
}

bool has_component(const core::DiagnosticsFrame& f, std::uint8_t id) {
  return std::any_of(f.components.begin(), f.components.end(),
                     [id](const core::DiagnosticsEntry& e) { return e.id == id; });
}

bool has_code(const core::DiagnosticsFrame& f, std::uint8_t id, std::uint16_t code) {
  return std::any_of(
      f.components.begin(), f.components.end(), [&](const core::DiagnosticsEntry& e) {
        return e.id == id &&
               std::any_of(e.codes.begin(), e.codes.end(),
                           [code](const core::DiagnosticsCode& c) { return c.code == code; });
      });
}

TEST(DiagnosticsAudience, ThePublishedViewIsTheKeptAudiences) {
  testing::ConnectedSim hand("hand2");
  ASSERT_TRUE(hand.device) << hand.error;
  const std::string sn = hand.device->serial_number();
  auto reports = hand.device->subscribe<core::DiagnosticsFrame>("diagnostics");
  ASSERT_TRUE(reports) << reports.error().message();
  // The next report with a sequence number above `after`.
  auto report_after =
      [&](std::optional<std::uint32_t> after) -> std::optional<core::DiagnosticsFrame> {
    for (auto end = std::chrono::steady_clock::now() + 8s;
         std::chrono::steady_clock::now() < end;) {
      auto got = reports->try_recv();
      if (got && (!after || got->header.seq > *after)) return std::move(*got);
      if (!got) std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  };
  auto first = report_after(std::nullopt);
  ASSERT_TRUE(first) << "no diagnostics report within 8 s";
  // A test-only code on joint component 7 (index_mcp_abd), held until cleared.
  core::HmsErrorInject inject{7, 0x0001, 0};
  ASSERT_TRUE(hand.device->set_raw("hms_inject", core::compact_to_bytes(inject)));

  struct Row {
    std::uint8_t audience;
    bool fingertip;  // component 5, the thumb's fingertip sensor (internal)
    bool test_code;  // 0x0001 on component 7 (test)
  };
  const Row rows[] = {{2, true, true}, {0, false, false}, {1, true, false}, {7, false, false}};
  std::uint32_t seq = first->header.seq;
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.audience));
    ASSERT_TRUE(set_hand2_diagnostics_audience(sn, row.audience));
    // The report being built while the audience changed may still show the old view; the one
    // after it is built with the new one. The injected code needs a device frame to show.
    std::optional<core::DiagnosticsFrame> report;
    for (int i = 0; i < 6; ++i) {
      report = report_after(seq + 1);
      ASSERT_TRUE(report) << "no diagnostics report within 8 s";
      seq = report->header.seq;
      if (!row.test_code || has_code(*report, 7, 0x0001)) break;
    }
    EXPECT_TRUE(has_component(*report, 7));
    EXPECT_EQ(has_component(*report, 5), row.fingertip);
    EXPECT_EQ(has_code(*report, 7, 0x0001), row.test_code);
  }
  stop_hand2_diagnostics(sn);
  EXPECT_TRUE(test::wait_until([&] { return !set_hand2_diagnostics_audience(sn, 0); }, 3s, 20ms));
}

}  // namespace
}  // namespace ovix::sdk
