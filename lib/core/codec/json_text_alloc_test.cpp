// A stream of messages of one type written as JSON texts costs one allocation a text, the
// text's own, once the first has been written: the allocations are counted by the replaceable
// global operator new of this test binary (support/counting_new.hpp, in another of its files).
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "core/codec/json_write.hpp"
// The form into a caller's string is compiled where its callers use it: here, for the test.
#include "core/codec/json_write_impl.hpp"
#include "core/schema/types/joint_command.hpp"
#include "support/allocation_count.hpp"

namespace ovix::core::codec {
namespace {

// The hand's joint commands as a teleoperation loop sends them at 1 kHz: about a kilobyte of
// text each, a little longer or shorter from one to the next.
JointCommandFrame command(std::uint32_t seq) {
  JointCommandFrame frame;
  frame.seq = seq;
  for (std::size_t j = 0; j < frame.joints.size(); ++j) {
    const float k = static_cast<float>((seq * 7 + j) % 13);
    frame.joints[j] = {0.1f * k + 0.123456f, seq % 2 == 0 ? 0.0f : -1.5f * k, 0.25f};
  }
  return frame;
}

TEST(JsonTextAllocations, EachTextOfAStreamIsOneAllocation) {
  std::size_t longest = 0;
  (void)to_json_text(command(0));
  for (std::uint32_t seq = 1; seq <= 50; ++seq) {
    const JointCommandFrame frame = command(seq);
    const std::size_t before = t_allocations;
    const std::string text = to_json_text(frame);
    EXPECT_EQ(t_allocations - before, 1u) << "text " << seq << " of " << text.size() << " bytes";
    longest = std::max(longest, text.size());
  }
  EXPECT_GT(longest, 512u);  // long enough to have outgrown a small first reserve
}

// The form into a caller's string appends the text after what is there, in either style, and
// writes it within the room the string already has.
TEST(JsonTextAllocations, TextIntoAStringAppendsWithinItsRoom) {
  const JointCommandFrame frame = command(3);
  for (const base::json::Style style : {base::json::Style::Compact, base::json::Style::Pretty}) {
    const std::string alone = to_json_text(frame, style);
    std::string out = "[";
    out.reserve(alone.size() + 1);
    const std::size_t before = t_allocations;
    to_json_text_into(out, frame, style);
    EXPECT_EQ(t_allocations - before, 0u);
    EXPECT_EQ(out, "[" + alone);
  }
}

}  // namespace
}  // namespace ovix::core::codec
