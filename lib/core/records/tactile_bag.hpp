#pragma once

// The tactile calibration bag: one guided pose's paired tactile and joint-angle frames, stored
// as one file in the compact binary encoding.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/fields.hpp"

namespace ovix::core {

/// The only bag schema the readers accept.
inline constexpr std::string_view kTactileBagSchema = "ovixhand_nc";

/// One recorded pose. The decoder does not tie the list lengths to `frames`; the bag's readers
/// check them (one timestamp, 20 joint positions and rows × cols pressures per frame).
struct TactileBag {
  std::string schema;      // "ovixhand_nc"
  std::string pose_name;   // copied unchanged
  std::string hand_side;   // copied unchanged
  std::string created_at;  // copied unchanged (UTC, "YYYY-MM-DDTHH:MM:SSZ" when recorded here)
  std::uint32_t frames = 0;
  std::uint16_t rows = 0;       // rows of the tactile matrix (24)
  std::uint16_t cols = 0;       // columns of the tactile matrix (31)
  std::vector<double> t;        // seconds, one per frame
  std::vector<double> qpos;     // radians, 20 per frame, frame after frame
  std::vector<float> pressure;  // rows × cols per frame, frame after frame
};
OVIX_FIELDS(TactileBag, schema, pose_name, hand_side, created_at, frames, rows, cols, t, qpos,
            pressure);

/// Decodes a bag from the start of `bytes` (bytes after it are ignored).
Result<TactileBag, CompactError> decode_tactile_bag(std::span<const std::uint8_t> bytes);

/// The compact form of a bag, as written to its file.
std::vector<std::uint8_t> encode_tactile_bag(const TactileBag& bag);

}  // namespace ovix::core
