// The firmware procedures' working record as built from a device handle.

#include "sdk/upgrade/upgrade_context.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "client/manager/client_manager.hpp"
#include "client/testing/log_capture.hpp"
#include "sdk/device/hand2/hand2_joints.hpp"
#include "sdk/device/testing/silent_hub.hpp"
#include "sdk/storage/storage_test_home.hpp"

namespace ovix::sdk {
namespace {

std::shared_ptr<client::ClientManager> hand_connection(const std::string& name,
                                                       const std::string& serial) {
  return testing::native_hand2_connection(name, serial);
}

// The members are built anew for each test and destroyed in reverse order of declaration, so the
// hub goes before the home it was created after.
class UpgradeContextTest : public ::testing::Test {
 protected:
  testing::TestHome home_;
  testing::SilentHubScope hub_;
};

TEST_F(UpgradeContextTest, TakesNameSerialHandleAndFlagFromTheHandle) {
  struct Case {
    std::string name, serial;
    bool creation_flag;
    std::uint8_t connect_flag;
  };
  // The rows differ in name, serial number and flag, so a constant standing in for a value of the
  // handle would fail one of them. The flag must arrive as 1 for true and 0 for false.
  const Case cases[] = {{"right_hand", "HND-0100", true, 1}, {"bench hand", "HND-7F02", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = hand_connection(c.name, c.serial);
    const OvixDevice hand = OvixDevice::create(connection, c.creation_flag);
    const JointUpgradeContext context = upgrade_context_for_device(hand);
    EXPECT_EQ(context.device_name, c.name);
    EXPECT_EQ(context.serial_number, c.serial);
    // Stops the test here when the handle is absent, since the next line dereferences it.
    ASSERT_TRUE(context.device.has_value());
    // Compares the connection itself, as an equal name and serial number would not show that the
    // record holds the same one.
    EXPECT_TRUE(context.device->same_connection(connection));
    EXPECT_EQ(context.connect_flag, c.connect_flag);
    EXPECT_EQ(context.phase, UpgradePhase::Idle);
  }
}

TEST_F(UpgradeContextTest, SelectsExactlyTheTwentyJointBoardsAndTheMainBoard) {
  const OvixDevice hand = OvixDevice::create(hand_connection("right_hand", "HND-0100"), true);
  const JointUpgradeContext context = upgrade_context_for_device(hand);
  // Bus node n is bit n - 1; the joints are the first four nodes of every finger.
  std::uint32_t joints = 0;
  // Rebuilds the mask from the joint numbering instead of repeating the constant: nodes 1 to 4 set
  // bits 0 to 3, which is 0xF, and bit 4 stays clear for the fingertip.
  for (std::size_t j = 0; j < 20; ++j) joints |= 1u << (nid_of_joint(j) - 1);
  EXPECT_EQ(context.slave_bitmap, joints);
  // The literal pins the value as well, so a change made to both the constant and the joint
  // numbering is still noticed.
  EXPECT_EQ(context.slave_bitmap, 0x00F7BDEFu);
  EXPECT_EQ(context.device_type, 0);
  EXPECT_TRUE(context.upgrade_self);
}

TEST_F(UpgradeContextTest, StartsWithTheProceduresDefaults) {
  const UpgradeContext c =
      UpgradeContext::create(OvixDevice::create(hand_connection("right_hand", "HND-0100"), true));
  // Both numbers are widened to 64 bits so that 32-bit counts such as snapshot_attempts fit in the
  // same table as the durations.
  struct Default {
    const char* field;
    std::uint64_t actual, expected;
  };
  const Default defaults[] = {
      {"slave_poll_interval_ms", c.slave_poll_interval_ms, 2000},
      {"slave_rollback_timeout_ms", c.slave_rollback_timeout_ms, 120000},
      {"slave_idle_grace_ms", c.slave_idle_grace_ms, 4000},
      {"master_reboot_delay_ms", c.master_reboot_delay_ms, 2000},
      {"master_reconnect_timeout_ms", c.master_reconnect_timeout_ms, 15000},
      {"master_reconnect_interval_ms", c.master_reconnect_interval_ms, 500},
      {"joints_online_timeout_ms", c.joints_online_timeout_ms, 30000},
      {"joints_online_poll_ms", c.joints_online_poll_ms, 500},
      {"joints_settle_grace_ms", c.joints_settle_grace_ms, 2000},
      {"snapshot_retry_delay_ms", c.snapshot_retry_delay_ms, 1000},
      {"health_poll_timeout_ms", c.health_poll_timeout_ms, 2000},
      {"snapshot_attempts", c.snapshot_attempts, 3},
      {"chunk_size", c.chunk_size, 1400},
      {"chunk_timeout_ms", c.chunk_timeout_ms, 1000},
      {"reboot_timeout_ms", c.reboot_timeout_ms, 15000},
      {"erase_reconnect_timeout_ms", c.erase_reconnect_timeout_ms, 15000},
      {"processing_timeout_ms", c.processing_timeout_ms, 180000},
      {"processing_poll_interval_ms", c.processing_poll_interval_ms, 2000},
      {"health_settle_timeout_ms", c.health_settle_timeout_ms, 120000},
      {"health_poll_interval_ms", c.health_poll_interval_ms, 2000},
      {"max_chunk_attempts", c.max_chunk_attempts, 3},
      {"max_poll_failures", c.max_poll_failures, 3},
  };
  // The field name is streamed into the failure, which would otherwise show two bare numbers from
  // somewhere in the loop.
  for (const Default& d : defaults) EXPECT_EQ(d.actual, d.expected) << d.field;
  // Each optional is tested for presence, so one assertion covers all four; a failure does not
  // tell which one was set.
  EXPECT_FALSE(c.firmware_version_before || c.firmware_version_after || c.started_at ||
               c.last_error_code);
  EXPECT_FALSE(c.progress);
  // With no start time elapsed_ms takes its early return, so the result is exactly 0 and needs no
  // tolerance.
  EXPECT_EQ(elapsed_ms(c), 0u);
}

TEST_F(UpgradeContextTest, PhasesCarryTheirNamesAndStartPercentsAndLogEachChange) {
  struct Row {
    UpgradePhase phase;
    const char* name;
    int start;
  };
  // Repeats the names and percents independently of the table under test, so that swapped or
  // shifted rows there show up as a mismatch here.
  const Row rows[] = {{UpgradePhase::Idle, "Idle", 0},
                      {UpgradePhase::Preparing, "Preparing", 0},
                      {UpgradePhase::WaitingErase, "WaitingErase", 3},
                      {UpgradePhase::Transferring, "Transferring", 10},
                      {UpgradePhase::WaitingDevice, "WaitingDevice", 45},
                      {UpgradePhase::WaitingReboot, "WaitingReboot", 85},
                      {UpgradePhase::WaitingStable, "WaitingStable", 95},
                      {UpgradePhase::Done, "Done", 100}};
  for (const Row& r : rows) {
    EXPECT_EQ(to_string(r.phase), r.name);
    EXPECT_EQ(phase_start_percent(r.phase), r.start) << r.name;
  }

  UpgradeContext context =
      UpgradeContext::create(OvixDevice::create(hand_connection("right_hand", "HND-0100"), true));
  client::testing::LogCapture log;
  set_upgrade_phase(context, UpgradePhase::Preparing);
  // This call must log Preparing as the old phase, which also shows that the call before it stored
  // its value and did not merely log it.
  set_upgrade_phase(context, UpgradePhase::Transferring);
  EXPECT_EQ(context.phase, UpgradePhase::Transferring);
  std::vector<std::string> lines;
  for (const auto& line : log.lines()) {
    // Keeps only the debug lines of the upgrade target, so other log output during the capture
    // cannot disturb the comparison, while a change of target or level would leave the list empty.
    if (line.target == "ovix_sdk::execute::executors::upgrade::base" &&
        line.level == base::log::Level::Debug) {
      lines.push_back(line.message);
    }
  }
  // Comparing whole vectors checks the number and order of the messages along with their text.
  EXPECT_EQ(lines, (std::vector<std::string>{"Upgrade phase: Idle -> Preparing",
                                             "Upgrade phase: Preparing -> Transferring"}));
}

TEST(UpgradeProgress, StatesReadAsTheProgressTexts) {
  // State texts are separate from phase names: the state reads "Waiting for reboot" with spaces,
  // where the phase reads "WaitingReboot".
  const std::pair<UpgradeState, const char*> rows[] = {
      {UpgradeState::Preparing, "Preparing"},
      {UpgradeState::Transferring, "Transferring"},
      {UpgradeState::Writing, "Writing"},
      {UpgradeState::Verifying, "Verifying"},
      {UpgradeState::WaitingForReboot, "Waiting for reboot"},
      {UpgradeState::Done, "Done"},
      {UpgradeState::Stabilising, "Stabilising"}};
  for (const auto& [state, text] : rows) EXPECT_EQ(to_string(state), text);
}

TEST_F(UpgradeContextTest, TheClockCountsWholeMillisecondsFromItsStart) {
  UpgradeContext context =
      UpgradeContext::create(OvixDevice::create(hand_connection("right_hand", "HND-0100"), true));
  start_clock(context);
  // The next line moves the start back through the optional, so it must hold a value.
  ASSERT_TRUE(context.started_at.has_value());
  *context.started_at -= std::chrono::milliseconds(1500) + std::chrono::microseconds(700);
  // The start now lies 1500.7 ms in the past, which stands in for a sleep. Read at once, the
  // result is 1500, because the conversion to milliseconds drops the fraction.
  const std::uint64_t elapsed = elapsed_ms(context);
  EXPECT_GE(elapsed, 1500u);
  EXPECT_LT(elapsed, 1500u + 1000u);  // a generous bound for a loaded machine
}

}  // namespace
}  // namespace ovix::sdk
