#include "commands/upgrade/firmware_report.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/stop_deadline.hpp"
#include "sdk/upgrade/upgrade_context.hpp"
#include "support/own_process.hpp"

namespace ovix::cli {
namespace {

using sdk::UpgradeState;

// When a firmware action's progress opens the hold that lets it run on past a stop: an upgrade
// once its device took the whole image, whatever stop came before (the device has it); a
// rollback from the report just before its modules are told, unless the process had begun to
// stop by then: it then declines for good, as the procedure tells the hand nothing. An open
// hold keeps the stop's bound off. Each case in a process of its own: the stop is the
// process's for good.
TEST(FirmwareActionHold, OpensOnceTheChangeIsTaken) {
  struct Case {
    std::string name;
    FirmwareChange change;
    bool stopping;  // the process began to stop before the reports
    std::vector<std::pair<UpgradeState, std::uint8_t>> reports;
    bool held;
  };
  const std::vector<Case> cases = {
      {"upgrade, transferring",
       FirmwareChange::Image,
       false,
       {{UpgradeState::Transferring, 44}},
       false},
      {"upgrade, image taken",
       FirmwareChange::Image,
       false,
       {{UpgradeState::Transferring, 45}},
       true},
      {"upgrade, image taken after the stop",
       FirmwareChange::Image,
       true,
       {{UpgradeState::Transferring, 45}},
       true},
      {"rollback, preparing",
       FirmwareChange::Rollback,
       false,
       {{UpgradeState::Preparing, 1}},
       false},
      {"rollback, the modules' step",
       FirmwareChange::Rollback,
       false,
       {{UpgradeState::Writing, 10}},
       true},
      {"rollback, the master's restart",
       FirmwareChange::Rollback,
       false,
       {{UpgradeState::WaitingForReboot, 80}},
       true},
      {"rollback, the modules' step after the stop",
       FirmwareChange::Rollback,
       true,
       {{UpgradeState::Writing, 10}, {UpgradeState::Writing, 70}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::in_own_process([&] {
      if (c.stopping) client::begin_stop_deadline();
      auto state = std::make_shared<ActionState>(c.change);
      const sdk::ProgressCallback progress = noting_state({}, state);
      for (const auto& [reported, percent] : c.reports) {
        progress(sdk::FeedbackEvent("rollback")
                     .with_u8("state", static_cast<std::uint8_t>(reported))
                     .with_u8("percent", percent));
      }
      EXPECT_EQ(state->held(), c.held);
      if (!c.stopping) client::begin_stop_deadline();
      EXPECT_EQ(client::stop_begun(), !c.held) << "the hold keeps the stop's bound off";
      state->let_go();
      EXPECT_TRUE(client::stop_begun());
    });
  }
}

// Once an upgrade's device took the whole image, its change stays taken through the install
// that follows ("Writing") to the restart: a stop then says the device may go on with it.
TEST(FirmwareActionHold, AnImageTakenStaysTakenThroughTheInstall) {
  struct Case {
    std::string name;
    std::vector<std::pair<UpgradeState, std::uint8_t>> reports;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"preparing", {{UpgradeState::Preparing, 7}}, false},
      {"transferring", {{UpgradeState::Transferring, 44}}, false},
      {"image taken", {{UpgradeState::Transferring, 45}}, true},
      {"installing", {{UpgradeState::Transferring, 45}, {UpgradeState::Writing, 62}}, true},
      {"installing, first seen there", {{UpgradeState::Writing, 60}}, true},
      {"restarting", {{UpgradeState::WaitingForReboot, 80}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = std::make_shared<ActionState>(FirmwareChange::Image);
    for (const auto& [reported, percent] : c.reports) {
      state->state.store(static_cast<int>(reported));
      state->percent.store(percent);
    }
    EXPECT_EQ(state->change_taken(), c.taken);
  }
}

}  // namespace
}  // namespace ovix::cli
