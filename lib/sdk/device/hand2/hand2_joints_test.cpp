/*
 * Exercises the joint helpers with plain values in memory: numbering, mode flags, parameter
 * checks, batch replies, log texts, the settle wait and online masks. Most tests run a table of
 * inputs against the exact text or value expected, so a changed message fails here just as a
 * changed rule does. The batch reply tests start from one valid reply, alter it, encode it and
 * hand the bytes to the checker. The wait and mode cell tests instead pass in their own mutex and
 * state, and their steps depend on what the earlier steps left there.
 */
#include "sdk/device/hand2/hand2_joints.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace ovix::sdk {
namespace {

// Joints are flat indexes, four to a finger, so 19 is finger 4, S4. The fault log label differs
// from the ordinary one only in its separator.
TEST(Hand2Joints, NumberingAndLabels) {
  EXPECT_EQ(joint_label(0), "thumb/S1");
  EXPECT_EQ(joint_label(19), "pinky/S4");
  EXPECT_EQ(fault_log_joint_label(4), "index_S1");
  EXPECT_EQ(checked_joint_label(19).value(), "pinky/S4");
  EXPECT_EQ(fmt::format("{}", checked_joint_label(20).error()),
            "invalid joint index: 20 (valid: 0..=19)");
  // Joint j has NID j + j/4 + 1, because every fifth NID is skipped: joint 3 gives 4, joint 4
  // gives 4 + 1 + 1 = 6, and joint 19 gives 19 + 4 + 1 = 24. NIDs 5 and 25 fall in the gaps, while
  // 0, 26 and 70000 lie outside the range.
  const struct {
    std::uint32_t nid;
    std::optional<std::size_t> joint;
  } cases[] = {{0, std::nullopt},
               {1, 0},
               {4, 3},
               {5, std::nullopt},
               {6, 4},
               {24, 19},
               {25, std::nullopt},
               {26, std::nullopt},
               {70000, std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(joint_index_of_nid(c.nid), c.joint) << c.nid;
    // The way back is checked only for NIDs that have a joint, since the others have no index to
    // start from.
    if (c.joint) {
      EXPECT_EQ(nid_of_joint(*c.joint), c.nid);
    }
  }
}

TEST(Hand2Joints, ModeFlagAndCounts) {
  // One mode 3 among nineteen entries sets the flag although the list is too short: the flag looks
  // at values alone, and the length is a separate check.
  std::vector<std::uint8_t> modes(19, 2);
  modes[4] = 3;
  EXPECT_TRUE(control_modes_set_mode_flag(modes));
  EXPECT_EQ(check_joint_count("control_mode", modes.size()).error().message(),
            "Deserialization error: GET control_mode: expected 20 entries, got 19");
  // Modes 3 and 6 set the flag. None of these values does, not even 255, which stands for an
  // unreadable mode.
  EXPECT_FALSE(control_modes_set_mode_flag(std::vector<std::uint8_t>{0, 1, 2, 5, 255}));
  EXPECT_TRUE(control_modes_set_mode_flag(std::vector<std::uint8_t>{6}));
  EXPECT_TRUE(check_joint_count("mit_params", 20).has_value());
}

TEST(Hand2Joints, MitParamChecks) {
  using P = core::MitParam;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Negative zero passes the sign check because -0.0 is not less than zero. A single value is
  // spread over all the joints, which is why index 19 can be read.
  auto one = validate_mit_params(P{-0.0f, 1.0f});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ((*one)[19].kd, 1.0f);
  // NaN needs the finiteness check to be caught, since every ordering comparison with NaN is false
  // and a test for negative values would let it pass.
  const struct {
    std::variant<P, std::vector<P>> params;
    const char* error;
  } cases[] = {
      {P{nan, 1}, "invalid parameter: MitParam fields must be finite (no NaN/Infinity)"},
      {P{1, -0.5f}, "invalid parameter: MitParam fields (kp, kd) must be non-negative"},
      {std::vector<P>(19), "invalid parameter: mit_params expects 20 joints (flat-20), got 19"},
  };
  for (const auto& c : cases) {
    auto r = validate_mit_params(c.params);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(fmt::format("{}", r.error()), c.error);
  }
  std::vector<P> list(20, P{1, 2});
  // The list has the right length, so the single infinite gain at index 7 is what gets it refused;
  // one bad joint rejects the whole list.
  list[7].kp = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(validate_mit_params(list).has_value());
}

// Builds the reply that passes every check: twenty entries in joint order, no data, and both
// counts at 20. The counts are fields apart from the list, so a test that changes one must adjust
// the other itself if it wants a consistent reply.
BatchSetResponse all_ok() {
  BatchSetResponse r;
  r.entry_count = 20;
  r.ok_count = 20;
  for (std::size_t j = 0; j < 20; ++j) r.entries.push_back({nid_of_joint(j), BatchStatus::Ok, 0});
  return r;
}

TEST(Hand2Joints, ReadingEntriesWithNaNAreAbsent) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Mit {
    float kp, kd;
    bool present;
  };
  // Both gains must be numbers for the entry to be present; a NaN in either one drops it. Zero and
  // negative zero are real readings and stay.
  for (const Mit& c : {Mit{1.0f, nan, false}, Mit{nan, nan, false}, Mit{nan, 0.5f, false},
                       Mit{0.0f, -0.0f, true}, Mit{2.5f, 0.05f, true}}) {
    const auto entry = reading_entry(core::MitParam{c.kp, c.kd});
    EXPECT_EQ(entry.has_value(), c.present) << c.kp << " " << c.kd;
    if (entry) {
      EXPECT_EQ(entry->kp, c.kp);
    }
  }
  struct Profile {
    core::MotionProfile value;
    bool present;
  };
  // Only the speed limit decides whether a profile is present: NaN there drops it even with the
  // other fields set, and 6 keeps it with the rest NaN.
  for (const Profile& c : {Profile{{nan, 40, 40, 0}, false}, Profile{{6, nan, nan, nan}, true},
                           Profile{{-0.0f, 0, 0, 0}, true}}) {
    EXPECT_EQ(reading_entry(c.value).has_value(), c.present) << c.value.speed_limit_rad_s;
  }
  EXPECT_TRUE(std::isnan(*reading_entry(nan))) << "an effort limit is kept as read";
}

TEST(BatchReply, Cases) {
  constexpr const char* kCounts =
      "Deserialization error: SET control_mode: invalid batch reply (expected exactly 20 entries "
      "with "
      "consistent counts and no trailing data)";
  const struct {
    const char* name;
    // Edits the reply before encoding; the second argument collects bytes appended after it, which
    // no count covers. In the table, NID 5 lies between joints 3 and 4, and giving entry 1 the NID
    // 1 repeats that of entry 0.
    void (*edit)(BatchSetResponse&, std::vector<std::uint8_t>&);
    const char* error;  // nullptr: decodes
  } cases[] = {
      {"ok", [](BatchSetResponse&, std::vector<std::uint8_t>&) {}, nullptr},
      {"ok count 19", [](BatchSetResponse& r, std::vector<std::uint8_t>&) { r.ok_count = 19; },
       kCounts},
      {"entry count 19",
       [](BatchSetResponse& r, std::vector<std::uint8_t>&) { r.entry_count = 19; }, kCounts},
      {"19 entries",
       [](BatchSetResponse& r, std::vector<std::uint8_t>&) {
         // Lowering the ok count along with the list leaves the entry count of 20 as the only
         // mismatch.
         r.entries.pop_back();
         r.ok_count = 19;
       },
       kCounts},
      {"trailing byte", [](BatchSetResponse&, std::vector<std::uint8_t>& tail) { tail = {0}; },
       kCounts},
      {"fingertip NID",
       [](BatchSetResponse& r, std::vector<std::uint8_t>&) { r.entries[3].nid = 5; },
       "Deserialization error: SET control_mode: invalid batch reply (non-joint NID)"},
      {"duplicate", [](BatchSetResponse& r, std::vector<std::uint8_t>&) { r.entries[1].nid = 1; },
       "Deserialization error: SET control_mode: invalid batch reply (duplicate NID or nonzero "
       "data_len)"},
      {"data", [](BatchSetResponse& r, std::vector<std::uint8_t>&) { r.entries[0].data_len = 1; },
       "Deserialization error: SET control_mode: invalid batch reply (duplicate NID or nonzero "
       "data_len)"},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh reply, or the edits of earlier rows would add up.
    auto reply = all_ok();
    std::vector<std::uint8_t> tail;
    c.edit(reply, tail);
    auto bytes = encode_batch_reply(reply);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    auto result = check_batch_reply(bytes);
    if (c.error == nullptr) {
      ASSERT_TRUE(result.has_value()) << c.name;
      // An empty list means that no joint reported a failure.
      EXPECT_TRUE(result->empty());
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().message(), c.error) << c.name;
    }
  }
}

TEST(BatchReply, UndecodableAndPerJointFailures) {
  auto bytes = encode_batch_reply(all_ok());
  bytes[4] = 3;  // the first entry: count, counts, NID, then status 3, which names none
  EXPECT_EQ(check_batch_reply(bytes).error().message(),
            "Deserialization error: SET control_mode: invalid batch reply (cannot decode "
            "BatchSetResponse)");
  // Five bytes end right after the first entry's status, so the rest of the reply is absent.
  EXPECT_FALSE(check_batch_reply(std::span(bytes).first(5)).has_value());

  // A joint that refuses the mode does not make the reply invalid. The ok count must drop to 20 -
  // 2 = 18 to stay consistent, and the failures come back as a value, in joint order: index 7 is
  // finger 1, S4.
  auto reply = all_ok();
  reply.entries[3].status = BatchStatus::Offline;
  reply.entries[7].status = BatchStatus::Offline;
  reply.ok_count = 18;
  auto failures = check_batch_reply(encode_batch_reply(reply));
  ASSERT_TRUE(failures.has_value());
  EXPECT_EQ(*failures,
            (std::vector<std::string>{"thumb/S4: SET Offline", "index/S4: SET Offline"}));
}

TEST(Hand2Joints, ReadbackTexts) {
  std::vector<std::uint8_t> requested(20, 2), read(20, 2);
  EXPECT_EQ(control_mode_differences(requested, read), "");
  // Only joints that differ are listed, here the first and the last, so both ends of the range are
  // covered.
  read[0] = 255;
  read[19] = 1;
  EXPECT_EQ(control_mode_differences(requested, read),
            "thumb/S1: expected position, read unreadable or unknown, pinky/S4: expected "
            "position, read mit");
  // The values 1000 and 0 carry a note of their own; any other frequency, such as 250.5, is
  // printed bare.
  EXPECT_EQ(cmd_lpf_text(1000), "cmd_lpf_hz=1000 Hz (bypass)");
  EXPECT_EQ(cmd_lpf_text(0), "cmd_lpf_hz=0 Hz (firmware default)");
  EXPECT_EQ(cmd_lpf_text(250.5f), "cmd_lpf_hz=250.5 Hz");
}

TEST(Hand2Joints, SettleAfterMotorDisable) {
  using namespace std::chrono;
  std::mutex mutex;
  std::optional<steady_clock::time_point> last;
  auto start = steady_clock::now();
  wait_after_motor_disable(mutex, last);  // nothing sent: no wait
  EXPECT_LT(steady_clock::now() - start, milliseconds(5));

  // Sleeping 5 ms first leaves at most 10 ms of the 15 ms to wait.
  last = steady_clock::now();
  std::this_thread::sleep_for(milliseconds(5));
  start = steady_clock::now();
  wait_after_motor_disable(mutex, last);
  const auto waited = steady_clock::now() - start;
  EXPECT_GT(waited, milliseconds(0));  // slept for the rest of the 15 ms
  EXPECT_LT(waited, milliseconds(200));
  // Measured from the disable and not from the call, so the time already slept counts towards the
  // 15 ms. The upper bound above is loose to allow for a slow scheduler.
  EXPECT_GE(steady_clock::now() - *last, milliseconds(15));

  // A disable 20 ms ago is past the 15 ms, so the call should return at once.
  last = steady_clock::now() - milliseconds(20);
  start = steady_clock::now();
  wait_after_motor_disable(mutex, last);
  EXPECT_LT(steady_clock::now() - start, milliseconds(2));
}

TEST(Hand2Joints, ControlModeCellAndUniformMode) {
  std::mutex lock;
  std::atomic<std::uint8_t> cell{0};
  std::atomic<bool> flag{false};
  note_control_mode(lock, cell, flag, 3);
  EXPECT_TRUE(flag.load());
  // An unreadable mode is stored as 254 and leaves the flag as the last readable mode set it. The
  // order matters: the flag must already be true here to show that it is kept.
  note_control_mode(lock, cell, flag, 255);
  EXPECT_TRUE(flag.load());  // unchanged
  EXPECT_EQ(cell.load(), 254);
  note_control_mode(lock, cell, flag, 2);
  EXPECT_FALSE(flag.load());
  EXPECT_EQ(cell.load(), 2);
  EXPECT_EQ(uniform_control_mode(std::vector<std::uint8_t>(20, 2)), 2);
  // Mixed modes, an empty list and a list of unreadable modes all give 255, so a caller cannot
  // tell these apart from the result.
  EXPECT_EQ(uniform_control_mode(std::vector<std::uint8_t>{2, 2, 1}), 255);
  EXPECT_EQ(uniform_control_mode(std::vector<std::uint8_t>{}), 255);
  EXPECT_EQ(uniform_control_mode(std::vector<std::uint8_t>(20, 255)), 255);
}

TEST(Hand2Joints, ReadbackLines) {
  // The modes select which joints the later lines show: modes 1 and 5 put S1 and S4 in the MIT
  // line, and mode 2 puts S2 in the motion line. The remaining joints are off or unknown and are
  // left out of both.
  std::vector<std::uint8_t> modes(20, 0);
  modes[0] = 1;
  modes[1] = 2;
  modes[2] = 255;
  modes[3] = 5;
  EXPECT_TRUE(
      readback_modes_line("dev", "SN", modes)
          .starts_with("[dev] param readback sn=SN path=control_mode thumb/S1 "
                       "control_mode=mit thumb/S2 control_mode=position thumb/S3 offline "
                       "or unknown thumb/S4 control_mode=mit_v2 index/S1 control_mode=off"));
  std::vector<std::optional<core::MitParam>> mit(20, core::MitParam{2.5f, 0.25f});
  mit[3].reset();
  EXPECT_EQ(readback_mit_line("dev", "SN", modes, mit),
            "[dev] param readback sn=SN path=mit_params thumb/S1 kp=2.5 kd=0.25 thumb/S4 offline");
  std::vector<std::optional<core::MotionProfile>> profiles(20, core::MotionProfile{1, 2, 3, 1000});
  EXPECT_EQ(readback_motion_line("dev", "SN", modes, profiles),
            "[dev] param readback sn=SN path=motion_profile thumb/S2 cmd_lpf_hz=1000 Hz (bypass)");
  // The effort line takes no modes and follows the length of its list, so two limits print two
  // joints.
  std::vector<std::optional<float>> limits = {1.5f, std::nullopt};
  EXPECT_EQ(readback_effort_line("dev", "SN", limits),
            "[dev] param readback sn=SN path=effort_limit thumb/S1 effort_limit=1.5 thumb/S2 "
            "offline");
}

TEST(Hand2Joints, TactileMasks) {
  // Finger f has bit 5f + 4 in the node mask. The low four bits, 0x0F, belong to the thumb's
  // joints and so mark no fingertip, whereas the tactile mask uses bit f directly: 0b10010 is
  // index and pinky.
  const std::uint32_t all = (1u << 4) | (1u << 9) | (1u << 14) | (1u << 19) | (1u << 24);
  EXPECT_EQ(tactile_online_from_node_mask(all),
            (std::array<bool, 5>{true, true, true, true, true}));
  EXPECT_EQ(tactile_online_from_node_mask(1u << 4),
            (std::array<bool, 5>{true, false, false, false, false}));
  EXPECT_EQ(tactile_online_from_node_mask(0x0F), (std::array<bool, 5>{}));
  EXPECT_EQ(tactile_online_from_tactile_mask(0b10010),
            (std::array<bool, 5>{false, true, false, false, true}));
}

TEST(Hand2Joints, JointCommandMustBeFinite) {
  std::array<core::JointCommand, kHand2Joints> joints{};
  EXPECT_TRUE(validate_joint_command(joints).has_value());
  // Two joints are bad, but the error names only joint 7, the lower index.
  joints[7].effort = std::numeric_limits<float>::infinity();
  joints[9].position = std::numeric_limits<float>::quiet_NaN();
  auto r = validate_joint_command(joints);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fmt::format("{}", r.error()),
            "invalid parameter: joint_command joints[7].effort must be finite (no NaN/Infinity), "
            "got inf");
}

}  // namespace
}  // namespace ovix::sdk
