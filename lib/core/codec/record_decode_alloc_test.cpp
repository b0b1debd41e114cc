// Decoding a record from a JSON value or a TOML table allocates nothing beyond what its members
// need, and a compact frame decoded into a record that held one before reuses its storage: this
// test binary counts every allocation made on the testing thread through the
// replaceable global operator new.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/codec/json_value.hpp"
#include "core/codec/seen_fields.hpp"
#include "core/codec/toml.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/types/emf_imu.hpp"
#include "core/schema/types/hand_pose.hpp"
#include "core/schema/types/joint_state.hpp"
#include "support/counting_new.hpp"

namespace ovix::core::codec {
namespace {

// A reading of nested records, fixed arrays and numbers, its frame name short enough to need no
// heap: each record of it is decoded from its object form.
ImuData reading() {
  ImuData imu;
  imu.header.seq = 7;
  imu.header.frame_id = "imu";
  imu.orientation.w = 1.0;
  imu.angular_velocity.y = -0.5;
  imu.linear_acceleration_covariance[8] = 0.25;
  return imu;
}

TEST(RecordDecodeAllocations, ARecordFromAJsonValueAllocatesNothingOfItsOwn) {
  base::json::Value value = to_json_value(reading());
  ASSERT_TRUE(value.is_object());
  const std::size_t before = t_allocations;
  auto decoded = from_json_value<ImuData>(std::move(value));
  const std::size_t allocations = t_allocations - before;
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(decoded->header.frame_id, "imu");
  EXPECT_EQ(decoded->angular_velocity.y, -0.5);
  EXPECT_EQ(decoded->linear_acceleration_covariance[8], 0.25);
}

TEST(RecordDecodeAllocations, ARecordFromATomlTableAllocatesNothingOfItsOwn) {
  auto node = to_toml_value(reading());
  ASSERT_TRUE(node);
  ASSERT_TRUE((*node)->is_table());
  const std::size_t before = t_allocations;
  auto decoded = from_toml_value<ImuData>(**node);
  const std::size_t allocations = t_allocations - before;
  ASSERT_TRUE(decoded);
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(decoded->header.seq, 7u);
  EXPECT_EQ(decoded->orientation.w, 1.0);
}

// A frame of joints whose frame name needs the heap, in the compact form, with `joints` entries.
std::vector<std::uint8_t> joint_frame_bytes(std::size_t joints, std::uint32_t seq) {
  JointStateFrame frame;
  frame.header.seq = seq;
  frame.header.frame_id = "a frame name beyond the inline text";
  for (std::size_t j = 0; j < joints; ++j) {
    frame.joints.push_back(
        {static_cast<std::uint8_t>(j + 1), 0.5f * static_cast<float>(j), -1.0f, 2.0f});
  }
  frame.num_joints = static_cast<std::uint8_t>(joints);
  return compact_to_bytes(frame);
}

// Decoded into the same record again and again, a frame reuses the storage of its text and
// list: only a frame longer than any before needs more.
TEST(RecordDecodeAllocations, AFrameDecodedIntoTheSameRecordReusesItsStorage) {
  JointStateFrame frame;
  struct Step {
    std::size_t joints;
    std::size_t allocations;  // into the record as the steps before left it
  };
  const Step steps[] = {{20, 2}, {20, 0}, {5, 0}, {20, 0}, {0, 0}, {24, 1}, {24, 0}};
  std::uint32_t seq = 1;
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::Message() << "seq " << seq << ", " << step.joints << " joints");
    const auto bytes = joint_frame_bytes(step.joints, seq);
    const std::size_t before = t_allocations;
    auto rest = compact_decode_into(std::span<const std::uint8_t>(bytes), frame);
    const std::size_t allocations = t_allocations - before;
    ASSERT_TRUE(rest) << to_string(rest.error());
    EXPECT_TRUE(rest->empty());
    EXPECT_EQ(allocations, step.allocations);
    EXPECT_EQ(compact_to_bytes(frame), bytes);  // nothing of the frame before is left
    ++seq;
  }
}

// The texts inside a list's elements keep their storage too: a skeleton decoded again, with
// as many joints or fewer, allocates nothing, and holds the new joints alone.
TEST(RecordDecodeAllocations, TheTextsOfAListsElementsKeepTheirStorage) {
  auto skeleton_bytes = [](std::size_t joints, const char* prefix) {
    HandSkeleton s;
    s.header.frame_id = "right_hand_wrist_frame";
    for (std::size_t j = 0; j < joints; ++j) {
      s.joints.push_back({std::string(prefix) + "_joint_number_" + std::to_string(j), {}, 0.5f});
    }
    return compact_to_bytes(s);
  };
  HandSkeleton skeleton;
  struct Step {
    std::size_t joints;
    const char* prefix;
    std::size_t allocations;
  };
  const Step steps[] = {{21, "index", 23}, {21, "thumb", 0}, {3, "ring", 0}, {21, "pinky", 18}};
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::Message() << step.joints << " " << step.prefix);
    const auto bytes = skeleton_bytes(step.joints, step.prefix);
    const std::size_t before = t_allocations;
    auto rest = compact_decode_into(std::span<const std::uint8_t>(bytes), skeleton);
    const std::size_t allocations = t_allocations - before;
    ASSERT_TRUE(rest) << to_string(rest.error());
    EXPECT_EQ(allocations, step.allocations);
    EXPECT_EQ(compact_to_bytes(skeleton), bytes);
  }
}

// Beyond the fields kept on the stack, the marks are kept on the heap, each field its own.
TEST(SeenFields, MarksEachFieldAloneAtEveryCount) {
  for (const std::size_t count :
       {std::size_t{1}, std::size_t{64}, std::size_t{65}, std::size_t{200}}) {
    SCOPED_TRACE(count);
    SeenFields seen(count);
    seen.mark(0);
    seen.mark(count - 1);
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(seen[i], i == 0 || i == count - 1) << i;
    }
  }
}

}  // namespace
}  // namespace ovix::core::codec
