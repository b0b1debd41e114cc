#pragma once

// Test support: a tactile bag that passes the bag checks.

#include <cstdint>

#include "core/records/tactile_bag.hpp"

namespace ovix::sdk::testing {

/// `frames` frames of the 24 x 31 grid: rising times, zero joint positions, pressures 0.5.
inline core::TactileBag valid_tactile_bag(std::uint32_t frames) {
  core::TactileBag bag;
  bag.schema = "ovixhand_nc";
  bag.pose_name = "flat";
  bag.hand_side = "left";
  bag.created_at = "2026-01-02T03:04:05Z";
  bag.frames = frames;
  bag.rows = 24;
  bag.cols = 31;
  for (std::uint32_t f = 0; f < frames; ++f) bag.t.push_back(0.01 * f);
  bag.qpos.assign(std::size_t{frames} * 20, 0.0);
  bag.pressure.assign(std::size_t{frames} * 744, 0.5F);
  return bag;
}

}  // namespace ovix::sdk::testing
