/*
 * Judges recorded tactile data in two independent ways. One decodes a bag and compares its schema,
 * grid and array lengths with fixed dimensions, stopping at the first mismatch, so the length
 * checks run on a grid already known to fit. The other takes bare joint positions, without a bag,
 * and looks for a joint whose values spread.
 */
#include "sdk/storage/tactile_bag_check.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/records/tactile_bag.hpp"

namespace ovix::sdk {

namespace {
constexpr std::uint16_t kRows = 24;
constexpr std::uint16_t kCols = 31;
constexpr std::uint64_t kJoints = 20;
constexpr std::uint64_t kPixels = std::uint64_t{kRows} * kCols;
}  // namespace

Result<std::uint32_t, std::string> validate_tactile_bag(std::span<const std::uint8_t> bytes) {
  auto bag = core::decode_tactile_bag(bytes);
  if (!bag) return fail(fmt::format("bag decode failed: {}", core::to_string(bag.error())));
  if (bag->schema != core::kTactileBagSchema) {
    return fail(fmt::format("bag schema {} != {}", bag->schema, core::kTactileBagSchema));
  }
  if (bag->rows != kRows || bag->cols != kCols) {
    return fail(fmt::format("bag tactile dims {}x{} != expected {}x{}", bag->rows, bag->cols, kRows,
                            kCols));
  }
  // Widened to 64 bits so that the products below cannot wrap, even for the largest 32-bit frame
  // count times 744.
  const std::uint64_t frames = bag->frames;
  if (bag->t.size() != frames) {
    return fail(fmt::format("bag t len {} != frames {}", bag->t.size(), frames));
  }
  if (bag->qpos.size() != frames * kJoints) {
    return fail(fmt::format("bag qpos len {} != frames*{} = {}", bag->qpos.size(), kJoints,
                            frames * kJoints));
  }
  if (bag->pressure.size() != frames * kPixels) {
    return fail(fmt::format("bag pressure len {} != frames*{} = {}", bag->pressure.size(), kPixels,
                            frames * kPixels));
  }
  return bag->frames;
}

Result<bool, std::string> joints_moved(std::span<const double> qpos, std::size_t frames) {
  if (frames == 0) return false;
  // Dividing avoids the overflow that frames * 20 could have: 59 values give 59 / 20 = 2, too few
  // for 3 frames. Values beyond the counted frames are accepted and ignored.
  if (qpos.size() / kJoints < frames) {
    return fail(fmt::format("qpos len {} < frames*{} (frames = {})", qpos.size(), kJoints, frames));
  }
  for (std::size_t joint = 0; joint < kJoints; ++joint) {
    double lo = qpos[joint];
    double hi = lo;
    for (std::size_t f = 1; f < frames; ++f) {
      const double v = qpos[f * kJoints + joint];
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    // The spread is taken per joint over the counted frames, so joints resting at different
    // positions do not count as movement.
    if (hi - lo > 1e-4) return true;
  }
  return false;
}

}  // namespace ovix::sdk
