// The fingertip tactile operations over a scripted hand: which masks they read, the mapping of
// an offline module, the order and stop of the calibration of all fingers, and the status
// query's polling, time-out and value checks.

#include "sdk/device/hand2/hand2_tactile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ovix::sdk {
namespace {

using namespace std::chrono_literals;

/// A hand that answers each path from a script of values or errors, in order (the last answer
/// repeats), and records every read, action and wait.
struct ScriptedHand {
  // Answers by full path. A path with no script fails as not found, so a read that a test did not
  // plan for shows up as an error.
  std::map<std::string, std::deque<Result<std::uint32_t, SdkError>>> reads;
  // Actions listed here fail with the given error; every other action succeeds.
  std::map<std::string, SdkError> failing_actions;
  bool has_tactile_online = true;
  // One log for reads and actions, in call order, so a test can check the sequence between the two
  // kinds as well as the number of calls.
  std::vector<std::string> calls;
  // Waits are only noted, so the time-out case runs without real delay.
  std::vector<std::chrono::milliseconds> sleeps;

  Result<std::uint32_t, SdkError> next(std::string_view path) {
    // Logged before the lookup, so that failed reads are counted too.
    calls.push_back("GET " + std::string(path));
    auto it = reads.find(std::string(path));
    if (it == reads.end() || it->second.empty())
      return fail(SdkError::path_not_found(std::string(path)));
    auto answer = it->second.front();
    // The last answer is never removed: a script of 255, 0 gives 255, then 0 for every later read.
    // The answer was copied above because this drops the element it came from.
    if (it->second.size() > 1) it->second.pop_front();
    return answer;
  }

  // The callbacks hold a pointer to this object and write to its logs, so the hand must outlive
  // the access made from it.
  TactileAccess access() {
    TactileAccess a;
    a.has_resource = [this](std::string_view path) {
      // Only the tactile mask can be made absent; any other path counts as present.
      return path == "tactile_online" ? has_tactile_online : true;
    };
    a.read_u8 = [this](std::string_view path) -> Result<std::uint8_t, SdkError> {
      auto v = next(path);
      if (!v) return fail(v.error());
      // Scripts hold 32-bit values for every width, and the cast narrows them as the typed read
      // would. The pending value 255 still fits in eight bits.
      return static_cast<std::uint8_t>(*v);
    };
    a.read_u16 = [this](std::string_view path) -> Result<std::uint16_t, SdkError> {
      auto v = next(path);
      if (!v) return fail(v.error());
      return static_cast<std::uint16_t>(*v);
    };
    a.read_u32 = [this](std::string_view path) { return next(path); };
    a.execute = [this](std::string_view path) -> Result<void, SdkError> {
      // A refused action is logged as well, which lets a test see where a sequence stopped.
      calls.push_back("EXECUTE " + std::string(path));
      if (auto it = failing_actions.find(std::string(path)); it != failing_actions.end()) {
        return fail(it->second);
      }
      return {};
    };
    a.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
    return a;
  }
};

// Wraps plain numbers as successful answers; a script with an error in it has to be written out by
// hand.
std::deque<Result<std::uint32_t, SdkError>> values(std::vector<std::uint32_t> list) {
  std::deque<Result<std::uint32_t, SdkError>> out;
  for (auto v : list) out.emplace_back(v);
  return out;
}

// The text is the device's own wording, and the tests using this error expect it to be replaced by
// a message that names the finger.
const SdkError kOffline = SdkError::node_offline("Device returned error: Node offline (0x0015)");

TEST(Hand2Tactile, OnlineModulesComeFromTheTactileMaskOrElseTheNodeMask) {
  using Online = std::array<bool, 5>;
  struct Row {
    const char* name;
    bool has_tactile_online;
    std::uint32_t mask;
    Online expected;
    const char* read;
  };
  // In the tactile mask, 0x05 is bits 0 and 2, thumb and middle, and 0x0100 is bit 8, which
  // belongs to no finger. In the node mask, the last row sets bits 0 to 3 and 5 to 8, the joints
  // of two fingers, and leaves their fingertip bits 4 and 9 clear.
  const Row rows[] = {
      {"all five", true, 0x1F, {true, true, true, true, true}, "GET tactile_online"},
      {"thumb and middle", true, 0x05, {true, false, true, false, false}, "GET tactile_online"},
      {"only a bit above the five", true, 0x0100, {}, "GET tactile_online"},
      {"node mask, every fingertip",
       false,
       (1u << 4) | (1u << 9) | (1u << 14) | (1u << 19) | (1u << 24),
       {true, true, true, true, true},
       "GET node_online"},
      {"node mask, bit 4 alone",
       false,
       0x10,
       {true, false, false, false, false},
       "GET node_online"},
      {"node mask, joints only", false, 0x0F | (0x0Fu << 5), {}, "GET node_online"},
  };
  for (const Row& row : rows) {
    ScriptedHand hand;
    hand.has_tactile_online = row.has_tactile_online;
    // Only the mask that should be read has a script, so choosing the other one would fail as not
    // found.
    hand.reads[row.has_tactile_online ? "tactile_online" : "node_online"] = values({row.mask});
    auto online = tactile_online(hand.access());
    ASSERT_TRUE(online) << row.name << ": " << online.error().message();
    EXPECT_EQ(*online, row.expected) << row.name;
    // Comparing the whole log also shows that there was one read and no more.
    EXPECT_EQ(hand.calls, std::vector<std::string>{row.read}) << row.name;
  }

  // A failed read is the answer; the other mask is not tried.
  ScriptedHand failing;
  failing.reads["tactile_online"] = {
      Result<std::uint32_t, SdkError>(fail(SdkError::disconnected()))};
  auto online = tactile_online(failing.access());
  ASSERT_FALSE(online);
  EXPECT_EQ(online.error().message(), "sdk error: Device disconnected");
  EXPECT_EQ(failing.calls, std::vector<std::string>{"GET tactile_online"});
}

TEST(Hand2Tactile, AnOfflineModuleIsNamedByItsFinger) {
  struct Row {
    SdkError device_error;
    std::string expected;
  };
  // Only the offline error takes on the finger's name; the other two keep their text behind a
  // prefix. The time-out row builds its expected text from the error itself, so it does not depend
  // on that wording.
  const Row rows[] = {
      {kOffline,
       "tactile node offline: ring (node not on the bus; check that the fingertip module is "
       "connected)"},
      {SdkError::path_not_found("ring/tactile/tactile_calibrate"),
       "sdk error: Path not found: ring/tactile/tactile_calibrate"},
      {SdkError::operation_timeout(), "sdk error: " + SdkError::operation_timeout().message()},
  };
  for (const Row& row : rows) {
    ScriptedHand hand;
    hand.failing_actions.emplace("ring/tactile/tactile_calibrate", row.device_error);
    auto done = calibrate_fingertip_tactile(hand.access(), Finger::Ring);
    ASSERT_FALSE(done) << row.expected;
    EXPECT_EQ(done.error().message(), row.expected);
  }
  // With no failing action listed, the call succeeds, and the log shows the path built for another
  // finger.
  ScriptedHand hand;
  EXPECT_TRUE(calibrate_fingertip_tactile(hand.access(), Finger::Pinky));
  EXPECT_EQ(hand.calls, std::vector<std::string>{"EXECUTE pinky/tactile/tactile_calibrate"});
}

TEST(Hand2Tactile, CalibratingAllFingersGoesInOrderAndStopsAtTheFirstFailure) {
  ScriptedHand all;
  ASSERT_TRUE(calibrate_all_fingertip_tactile(all.access()));
  EXPECT_EQ(all.calls, (std::vector<std::string>{"EXECUTE thumb/tactile/tactile_calibrate",
                                                 "EXECUTE index/tactile/tactile_calibrate",
                                                 "EXECUTE middle/tactile/tactile_calibrate",
                                                 "EXECUTE ring/tactile/tactile_calibrate",
                                                 "EXECUTE pinky/tactile/tactile_calibrate"}));

  // The middle finger fails third, so its own request is in the log, while ring and pinky are
  // absent because the loop has ended.
  ScriptedHand stops;
  stops.failing_actions.emplace("middle/tactile/tactile_calibrate", kOffline);
  auto done = calibrate_all_fingertip_tactile(stops.access());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), HandError::tactile_offline("middle"));
  EXPECT_EQ(stops.calls, (std::vector<std::string>{"EXECUTE thumb/tactile/tactile_calibrate",
                                                   "EXECUTE index/tactile/tactile_calibrate",
                                                   "EXECUTE middle/tactile/tactile_calibrate"}));
}

TEST(Hand2Tactile, TheStatusQueryWaitsWhilePendingAndChecksWhatComesBack) {
  // Widened to the element type of the scripts, so that it can be used inside their lists.
  constexpr std::uint32_t P = kTactileStatePending;
  struct Row {
    const char* name;
    std::vector<std::uint32_t> states;  // read in turn; the last repeats
    std::uint32_t type;
    std::optional<TactileStatus> expected;
    std::string error;  // when not expected
    // The number of state reads also fixes the number of waits, which is one fewer.
    std::size_t state_reads;
    bool reads_type;
  };
  // Forty-nine pending answers and then a 0 make the module ready on read 50, the last one
  // allowed. One more pending answer would be a time-out.
  std::vector<std::uint32_t> pending49(49, P);
  pending49.push_back(0);
  const Row rows[] = {
      {"ready at once", {1}, 0, TactileStatus{0, 1}, "", 1, true},
      {"pending twice, then idle", {P, P, 0}, 1, TactileStatus{1, 0}, "", 3, true},
      {"ready on the last read", pending49, 1, TactileStatus{1, 0}, "", 50, true},
      {"pending on every read",
       {P},
       0,
       std::nullopt,
       "tactile status query timed out (state stayed Pending)",
       50,
       false},
      {"a state of neither kind",
       {P, 7},
       0,
       std::nullopt,
       "tactile status returned invalid data",
       2,
       false},
      {"a type of neither kind",
       {0},
       2,
       std::nullopt,
       "tactile status returned invalid data",
       1,
       true},
  };
  for (const Row& row : rows) {
    ScriptedHand hand;
    hand.reads["index/tactile/tactile_state"] = values(row.states);
    // The type is scripted in every row, even where it should not be read, so a missing read comes
    // from the query stopping early and not from the script.
    hand.reads["index/tactile/tactile_type"] = values({row.type});
    auto status = query_tactile_status(hand.access(), Finger::Index);
    if (row.expected) {
      ASSERT_TRUE(status) << row.name << ": " << status.error().message();
      EXPECT_EQ(*status, *row.expected) << row.name;
    } else {
      ASSERT_FALSE(status) << row.name;
      EXPECT_EQ(status.error().message(), row.error) << row.name;
    }
    // Taking the front or back of an empty vector is undefined, so the test stops here if nothing
    // was called.
    ASSERT_FALSE(hand.calls.empty());
    EXPECT_EQ(hand.calls.front(), "EXECUTE index/tactile/tactile_query_status") << row.name;
    const auto state_reads = static_cast<std::size_t>(
        std::count(hand.calls.begin(), hand.calls.end(), "GET index/tactile/tactile_state"));
    EXPECT_EQ(state_reads, row.state_reads) << row.name;
    // The type, when it is read, must be the final call. After a time-out or an invalid state, the
    // log ends with a state read instead.
    EXPECT_EQ(hand.calls.back() == "GET index/tactile/tactile_type", row.reads_type) << row.name;
    // One 20 ms wait between two reads of the state, none after the last.
    EXPECT_EQ(hand.sleeps, std::vector<std::chrono::milliseconds>(row.state_reads - 1, 20ms))
        << row.name;
  }
}

TEST(Hand2Tactile, TheStatusQueryMapsEveryDeviceError) {
  // The query itself refused: nothing is read.
  ScriptedHand refused;
  refused.failing_actions.emplace("thumb/tactile/tactile_query_status", kOffline);
  auto status = query_tactile_status(refused.access(), Finger::Thumb);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), HandError::tactile_offline("thumb"));
  // The refused action is the single entry, so no state read followed it.
  EXPECT_EQ(refused.calls.size(), 1u);

  // The module drops off while the answer is pending.
  ScriptedHand dropped;
  // The first read says pending and the second fails, so the error arises inside the polling loop
  // and must still name the finger.
  dropped.reads["thumb/tactile/tactile_state"] = {
      Result<std::uint32_t, SdkError>(kTactileStatePending),
      Result<std::uint32_t, SdkError>(fail(kOffline))};
  status = query_tactile_status(dropped.access(), Finger::Thumb);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), HandError::tactile_offline("thumb"));

  // The type read fails with another error: wrapped as it is.
  ScriptedHand no_type;
  // The state is ready at once but the type has no script, so the failure comes from the last step
  // of the query and is of a kind other than offline.
  no_type.reads["thumb/tactile/tactile_state"] = values({0});
  status = query_tactile_status(no_type.access(), Finger::Thumb);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "sdk error: Path not found: thumb/tactile/tactile_type");
}

}  // namespace
}  // namespace ovix::sdk
