// The meaning of the device's upgrade reports: progress, verdicts, error texts, node labels
// and records.

#include "sdk/upgrade/upgrade_status.hpp"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "client/testing/log_capture.hpp"

namespace ovix::sdk {
namespace {

using namespace std::chrono_literals;

// An event owns a copy of its message, so it stays valid after the sink call returns. The
// defaulted equality compares state, percent and text together, which lets a row check its whole
// event list with one EXPECT_EQ.
struct Event {
  UpgradeState state;
  std::uint8_t percent;
  std::string message;
  friend bool operator==(const Event&, const Event&) = default;
};

// Collects progress calls in the order they arrive. The sink captures `this`, so the recorder has
// to outlive the sink and stay where it is while the sink is in use.
struct Recorder {
  std::vector<Event> events;
  UpgradeProgressSink sink() {
    return [this](const UpgradeProgress& p) {
      events.push_back({p.state, p.percent, std::string(p.message)});
    };
  }
};

// (Over 100 lines for its table alone: one row per state of a report, read side by side.)
TEST(UpgradeStatus, EachStateOfAReport) {
  // The meaning of `text` depends on `verdict`: without a verdict it is the full error message,
  // with one it is a log line to look for. An empty text skips the log check; it does not claim
  // that nothing was logged.
  struct Case {
    DeviceStatusReport report;
    std::uint8_t base;
    bool announce;
    std::optional<StatusVerdict> verdict;  // none: fails
    std::vector<Event> events;
    std::string text;  // the error's display text, or a log line
  };
  // Receiving adds to the row's base, Upgrading to a fixed 60. Base 45 with progress 7 gives 7 ×
  // 0.2 = 1.4, truncated to 1, so 46; Upgrading at 50 gives 60 + 10 = 70. Progress 255 would come
  // to about 111 and is capped at 100.
  const std::vector<Case> cases = {
      {{0, 50, {}}, 45, true, StatusVerdict::KeepPolling, {}, ""},
      {{1, 100, {}},
       20,
       true,
       StatusVerdict::KeepPolling,
       {{UpgradeState::Transferring, 40, "Device receiving 100%"}},
       ""},
      {{1, 7, {}},
       45,
       true,
       StatusVerdict::KeepPolling,
       {{UpgradeState::Transferring, 46, "Device receiving 7%"}},
       ""},
      {{2, 50, {}},
       45,
       true,
       StatusVerdict::KeepPolling,
       {{UpgradeState::Writing, 70, "Device upgrading 50%"}},
       ""},
      {{2, 100, {}},
       45,
       true,
       StatusVerdict::KeepPolling,
       {{UpgradeState::Writing, 80, "Device upgrading 100%"}},
       ""},
      // A device counting past 100 cannot push the percent past 100.
      {{2, 255, {}},
       45,
       true,
       StatusVerdict::KeepPolling,
       {{UpgradeState::Writing, 100, "Device upgrading 255%"}},
       ""},
      {{3, 0, {}},
       45,
       true,
       StatusVerdict::Reboot,
       {{UpgradeState::WaitingForReboot, 80, "Device preparing to reboot..."}},
       "Device entering reboot state"},
      {{4, 0, std::uint16_t{9}},
       45,
       true,
       std::nullopt,
       {},
       "Internal error: Device upgrade failed: Flash erase failed (code=0x0009)"},
      {{4, 0, {}},
       45,
       true,
       std::nullopt,
       {},
       "Internal error: Device upgrade failed: Unknown error (no error code)"},
      {{7, 0, {}},
       45,
       true,
       StatusVerdict::DoneWithoutReboot,
       {{UpgradeState::Done, 100, "Upgrade completed (no reboot needed)"}},
       "Device upgrade completed without reboot (all targets version-matched)"},
      {{7, 0, {}}, 45, false, StatusVerdict::DoneWithoutReboot, {}, ""},
      {{5, 10, {}},
       45,
       true,
       StatusVerdict::KeepPolling,
       {},
       "Unexpected state 5 during device processing"},
      {{6, 0, {}},
       45,
       true,
       StatusVerdict::KeepPolling,
       {},
       "Unexpected state 6 during device processing"},
      {{200, 0, {}},
       45,
       true,
       StatusVerdict::KeepPolling,
       {},
       "Unexpected state 200 during device processing"},
  };
  for (const Case& c : cases) {
    // The state and progress are bytes, which a stream would print as characters; the casts to int
    // make the trace show numbers.
    SCOPED_TRACE(::testing::Message()
                 << "state " << int(c.report.state) << " progress " << int(c.report.progress));
    client::testing::LogCapture logs;
    Recorder recorder;
    const auto verdict = handle_upgrade_status(recorder.sink(), c.report, c.base, c.announce);
    EXPECT_EQ(recorder.events, c.events);
    if (c.verdict) {
      // A failed ASSERT leaves the whole test function, so the rows after the first wrong verdict
      // do not run. It also keeps the next line from reading a verdict that is not there.
      ASSERT_TRUE(verdict) << verdict.error().message();
      EXPECT_EQ(*verdict, *c.verdict);
      if (!c.text.empty()) {
        EXPECT_TRUE(logs.has(c.text)) << logs.all();
      }
    } else {
      ASSERT_FALSE(verdict);
      EXPECT_EQ(verdict.error().kind(), SdkError::Kind::Internal);
      EXPECT_EQ(verdict.error().message(), c.text);
      // The error's display text starts with "Internal error: ", the log line does not. The prefix
      // is cut off by its length, so the log is searched for "Device upgrade failed: Flash erase
      // failed (code=0x0009)" in the row with code 9.
      EXPECT_TRUE(logs.has(c.text.substr(std::string("Internal error: ").size()))) << logs.all();
    }
  }
  // Without a sink the reports go nowhere.
  EXPECT_EQ(handle_upgrade_status({}, {2, 50, {}}, 45, true), StatusVerdict::KeepPolling);
}

TEST(UpgradeStatus, SilenceOfTheDevice) {
  // A fixed instant, not the real clock: the checked function takes `now` as an argument, so three
  // minutes of silence are tested without waiting.
  const auto t0 = UpgradeClock::time_point{} + 1000s;
  struct Case {
    std::optional<UpgradeClock::duration> last_progress;  // after t0
    UpgradeClock::duration now;                           // after t0
    bool answered, failed;
    std::optional<SilenceVerdict> verdict;
    std::string text;
    std::vector<Event> events;
  };
  // The limit is 180 s and counts as reached at exactly that value: 179999 ms still waits, 180 s
  // does not. With progress at 100 s the limit moves to 100 + 180 = 280 s, so 279 s still waits
  // although it is past 180 s from the start.
  const std::vector<Case> cases = {
      {std::nullopt, 179999ms, true, false, SilenceVerdict::KeepWaiting, "", {}},
      {std::nullopt,
       180s,
       true,
       false,
       std::nullopt,
       "Internal error: Device did not start the upgrade: upgrade_status stayed Idle for 180s "
       "after the firmware was "
       "transferred",
       {}},
      {std::nullopt,
       180s,
       false,
       true,
       SilenceVerdict::AwaitReboot,
       "No upgrade_status response for 180s, assuming device is rebooting",
       {{UpgradeState::WaitingForReboot, 80, "Device not responding, waiting for reboot..."}}},
      // One failed poll among answered ones: the device is taken to reboot.
      {std::nullopt,
       180s,
       true,
       true,
       SilenceVerdict::AwaitReboot,
       "No upgrade_status response for 180s, assuming device is rebooting",
       {{UpgradeState::WaitingForReboot, 80, "Device not responding, waiting for reboot..."}}},
      // Progress restarts the limit.
      {100s, 279s, true, false, SilenceVerdict::KeepWaiting, "", {}},
      {100s,
       280s,
       true,
       false,
       SilenceVerdict::AwaitReboot,
       "Idle timeout (180s) exceeded since last progress, assuming device is rebooting",
       {{UpgradeState::WaitingForReboot, 80, "Timeout, device may be rebooting..."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "now +"
                 << std::chrono::duration_cast<std::chrono::milliseconds>(c.now).count());
    client::testing::LogCapture logs;
    Recorder recorder;
    std::optional<UpgradeClock::time_point> last;
    // Without progress `last` stays empty, which makes the check measure from `t0` instead.
    if (c.last_progress) last = t0 + *c.last_progress;
    const auto verdict =
        check_device_silence(recorder.sink(), last, t0, c.answered, c.failed, 180s, t0 + c.now);
    EXPECT_EQ(recorder.events, c.events);
    if (c.verdict) {
      ASSERT_TRUE(verdict);
      EXPECT_EQ(*verdict, *c.verdict);
      if (!c.text.empty()) {
        EXPECT_TRUE(logs.has(c.text)) << logs.all();
      }
    } else {
      ASSERT_FALSE(verdict);
      // The error row has an empty event list too, so the comparison above also proves that this
      // failure sends no progress.
      EXPECT_EQ(verdict.error().message(), c.text);
    }
  }
}

TEST(UpgradeStatus, Deadlines) {
  // One instant serves both sides of the comparisons; reading the clock twice would make the
  // equalities fail by the time between the reads.
  const auto now = UpgradeClock::now();
  EXPECT_EQ(erase_reconnect_deadline(15000, now), now + 15s);
  EXPECT_EQ(deadline_after(2s, now), now + 2s);
  // Two different ways to be too large: UINT64_MAX does not fit a signed 64-bit count at all,
  // while 2^62 does fit as milliseconds but overflows once converted to nanoseconds, the usual
  // tick of a steady clock.
  for (const std::uint64_t ms : {std::uint64_t{UINT64_MAX}, std::uint64_t{1} << 62}) {
    const auto too_far = erase_reconnect_deadline(ms, now);
    ASSERT_FALSE(too_far);
    EXPECT_EQ(too_far.error().message(),
              "Invalid configuration: erase_reconnect_timeout_ms exceeds the supported duration");
  }
  // The same overflow has another error kind here: this helper takes a plain duration and reports
  // a timeout, not a configuration error.
  const auto never = deadline_after(std::chrono::milliseconds::max(), now);
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().kind(), SdkError::Kind::OperationTimeout);
}

TEST(UpgradeStatus, ErrorTexts) {
  // Each row is error flag, code and text. Flags 0 and 2 both drop the code, so only 1 counts as
  // set. With flag 1 even code 0 is a code and is printed as 0x0000, unlike the text for no code.
  // Decimal 12 appears as 0x000C.
  const std::vector<std::tuple<std::uint16_t, std::uint16_t, std::string>> cases = {
      {0, 1, "Unknown error (no error code)"},
      {2, 1, "Unknown error (no error code)"},
      {1, 1, "Flash write failed (code=0x0001)"},
      {1, 12, "Slave upgrade failed (joint/tactile node failure) (code=0x000C)"},
      {1, 18, "A selected node went offline during the upgrade (code=0x0012)"},
      {1, 0x0200, "Device found no module for the target node type in the bundle (code=0x0200)"},
      {1, 19, "Unknown error (code=0x0013)"},
      {1, 0, "Unknown error (code=0x0000)"},
      {1, 0xABCD, "Unknown error (code=0xABCD)"},
  };
  for (const auto& [flag, code, text] : cases)
    EXPECT_EQ(upgrade_error_text(flag, code), text) << flag << " " << code;
  EXPECT_EQ(upgrade_error_text(std::nullopt), "Unknown error (no error code)");
}

TEST(UpgradeStatus, NodeLabelsAndLists) {
  EXPECT_EQ(node_label(0), "thumb_S1 (B0N1)");
  // 8 div 5 = 1 is the index finger and 8 mod 5 = 3 the fourth slot, hence S4 and B1N4.
  EXPECT_EQ(node_label(8), "index_S4 (B1N4)");
  EXPECT_EQ(node_label(5), "index_S1 (B1N1)");
  EXPECT_EQ(node_label(24), "pinky_tactile (B4N5)");
  EXPECT_EQ(node_label(25), "");
  // 0x21 has bits 0 and 5 set: the first slot of the first two fingers.
  EXPECT_EQ(node_labels(0x21), "thumb_S1 (B0N1), index_S1 (B1N1)");
  // Only bit 25 is set, one past the last node, so it is dropped without an error.
  EXPECT_EQ(node_labels(0x02000000), "");
  EXPECT_EQ(node_list_text(0b1001), "0, 3");
  EXPECT_EQ(node_list_text(0xFE000000), "");
  EXPECT_EQ(node_list_text(0x01000001), "0, 24");
  // Bits 25 to 31 are not counted, so a full 32-bit mask still gives 25.
  EXPECT_EQ(node_count(0xFFFFFFFF), 25u);
  // Five fingers with four joint controllers each; the tactile modules are not in this mask.
  EXPECT_EQ(node_count(JointUpgradeContext::kJointBoards), 20u);
}

TEST(UpgradeStatus, SlaveRecords) {
  // A 4-byte head and two 6-byte records. The first record's code bytes 0x05 0x00 read low byte
  // first, as 5; the second has state 0 and so is no failure.
  const std::vector<std::uint8_t> two = {4,    0,    0, 0, 1,    2, 0xF0, 0,
                                         0x05, 0x00, 1, 3, 0x00, 0, 0,    0};
  const auto records = parse_slave_status(two);
  ASSERT_TRUE(records);
  EXPECT_EQ(*records, (std::vector<SlaveNodeRecord>{{1, 2, 0xF0, 0, 5}, {1, 3, 0, 0, 0}}));
  EXPECT_EQ(failed_modules_text(*records), "B1N2 (code=0x0005)");

  // 4 + 2 × 6 + 3 bytes: the last three are too few for a record. The head is all zero and two
  // records are still expected, so their number follows from the length, not from the head.
  std::vector<std::uint8_t> with_tail = {0, 0, 0,    0, 2,    3,    0xF0, 9, 0x01, 0x01,
                                         1, 2, 0xF0, 0, 0x03, 0x01, 7,    7, 7};
  const auto tail = parse_slave_status(with_tail);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->size(), 2u) << "the partial record is ignored";
  // The order of the reply is kept, not sorted by bus: B2N3 comes before B1N2.
  EXPECT_EQ(failed_modules_text(*tail), "B2N3 (code=0x0101), B1N2 (code=0x0103)");

  EXPECT_FALSE(parse_slave_status(std::vector<std::uint8_t>{1, 2, 3}));
  // One byte after the head is a partial record, so the list is empty. That differs from the
  // 3-byte reply above, which has no complete head and gives none.
  const auto head_only = parse_slave_status(std::vector<std::uint8_t>{1, 2, 3, 4, 5});
  ASSERT_TRUE(head_only);
  EXPECT_TRUE(head_only->empty());
  EXPECT_FALSE(failed_modules_text(*head_only));
  // Skipping the first record leaves just the one that did not fail.
  EXPECT_FALSE(failed_modules_text(std::span(*records).subspan(1)));
}

}  // namespace
}  // namespace ovix::sdk
