// Decoding a record from a JSON value or a TOML table allocates nothing beyond what its members
// need: this test binary counts every allocation made on the testing thread through the
// replaceable global operator new.
#include <gtest/gtest.h>

#include "support/counting_new.hpp"

#include <cstddef>
#include <utility>

#include "core/codec/json_value.hpp"
#include "core/codec/seen_fields.hpp"
#include "core/codec/toml.hpp"
#include "core/schema/types/emf_imu.hpp"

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

// Beyond the fields kept on the stack, the marks are kept on the heap, each field its own.
TEST(SeenFields, MarksEachFieldAloneAtEveryCount) {
  for (const std::size_t count : {std::size_t{1}, std::size_t{64}, std::size_t{65}, std::size_t{200}}) {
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
