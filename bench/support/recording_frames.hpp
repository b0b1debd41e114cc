#pragma once

// The messages the recording benches write, built the same way in each (the MCAP writer's bench
// and the recorder's): frame `f` of a 20-joint hand's joint states and of a 744-taxel tactile
// glove.

#include <cstddef>
#include <cstdint>

#include "core/schema/types.hpp"

namespace ovix::bench {

inline core::JointStateFrame bench_joint_frame(int f) {
  core::JointStateFrame frame;
  frame.header = {static_cast<std::uint32_t>(f), 1712000000000ull + f * 1000ull, "right_hand"};
  frame.num_joints = 20;
  for (int j = 0; j < 20; ++j) {
    frame.joints.push_back(
        {static_cast<std::uint8_t>(j + 1), 0.01f * j + 0.0003f * f, 0.2f - 0.001f * f, 0.05f * j});
  }
  return frame;
}

inline core::TactileFrame bench_tactile_frame(int f) {
  core::TactileFrame frame;
  frame.header = {static_cast<std::uint32_t>(f), 1712000000000ull + f * 10000ull, "left_glove"};
  frame.data.resize(744);
  for (std::size_t i = 0; i < frame.data.size(); ++i) {
    frame.data[i] = static_cast<float>((i * 37 + f * 11) % 1000) / 997.0f;
  }
  return frame;
}

}  // namespace ovix::bench
