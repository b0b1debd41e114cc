#pragma once

// The glove's tactile dead-pixel check: over a batch of 24 x 31 tactile frames, taxels jammed
// high while standing out of their neighbourhood, and rows or columns that give no output and
// do not move. A pure function of recorded frames and settings.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/schema/fields.hpp"
#include "core/schema/types/tactile.hpp"
#include "doctor/check_result.hpp"

namespace ovix::doctor {

inline constexpr std::size_t kTactileRows = 24;
inline constexpr std::size_t kTactileCols = 31;
/// Values of one valid tactile frame, row by row.
inline constexpr std::size_t kTactileFrameValues = kTactileRows * kTactileCols;

/// Thresholds of the tactile check.
struct TactileConfig {
  float high_threshold = 0.5f;      ///< a reading at least this is high
  float low_threshold = 0.001f;     ///< a reading at most this is no output
  float outlier_threshold = 0.25f;  ///< how far above its neighbours' median a reading stands out
  float persist_min_ratio = 0.8f;   ///< share of frames a per-frame test must hold in
  float stuck_eps_std = 0.00001f;   ///< a standard deviation below this is frozen
  float bad_line_threshold = 0.5f;  ///< share of a line's taxels above which the line is bad
};
OVIX_FIELDS(TactileConfig, high_threshold, low_threshold, outlier_threshold, persist_min_ratio,
            stuck_eps_std, bad_line_threshold);

/// A hand zone; the enumerator names are the JSON names.
enum class TactileZone : std::uint8_t { Thumb, Index, Middle, Ring, Pinky, Palm };
OVIX_ENUM_NAMED(TactileZone, (Thumb, "thumb"), (Index, "index"), (Middle, "middle"), (Ring, "ring"),
                (Pinky, "pinky"), (Palm, "palm"));

/// (row, column) of a taxel.
using TaxelCoord = std::array<std::uint32_t, 2>;

/// What one detector flagged, before combination and exclusion.
struct DetectorResult {
  std::string name;
  std::string description;
  float threshold = 0;
  std::optional<float> min_ratio;       ///< absent for "stuck"
  std::vector<TaxelCoord> dead_pixels;  ///< row-major
};
OVIX_FIELDS(DetectorResult, name, description, threshold, min_ratio, dead_pixels);

/// Dead pixels of one zone.
struct ZoneCount {
  TactileZone zone = TactileZone::Thumb;
  std::uint64_t dead_pixels = 0;
};
OVIX_FIELDS(ZoneCount, zone, dead_pixels);

/// Details of a zone item, the "Bad rows" item and the "Bad cols" item.
struct ZoneDetail {
  std::vector<TaxelCoord> dead_pixels;
};
OVIX_FIELDS(ZoneDetail, dead_pixels);
struct BadRowsDetail {
  std::vector<std::uint32_t> rows;
};
OVIX_FIELDS(BadRowsDetail, rows);
struct BadColsDetail {
  std::vector<std::uint32_t> cols;
};
OVIX_FIELDS(BadColsDetail, cols);

/// The check's detail record.
struct TactileHealth {
  float used_threshold_high = 0;
  float used_threshold_low = 0;
  float used_threshold_outlier = 0;
  float used_min_ratio_persist = 0;
  std::uint64_t sampled_frames = 0;
  std::uint64_t analyzed_frames = 0;
  std::uint64_t invalid_frames = 0;  ///< frames not of `kTactileFrameValues` values
  std::uint64_t dead_pixels = 0;
  std::vector<TaxelCoord> dead_pixel_coords;  ///< inside the zones, ascending, unique
  std::vector<std::uint32_t> dead_rows;
  std::vector<std::uint32_t> dead_cols;
  std::vector<ZoneCount> per_zone_stats;
  std::vector<DetectorResult> detectors;  ///< high, low, outlier, stuck
  /// Per taxel the median of its present values; null where none or not finite.
  std::vector<std::vector<std::optional<float>>> p50;
};
OVIX_FIELDS(TactileHealth, used_threshold_high, used_threshold_low, used_threshold_outlier,
            used_min_ratio_persist, sampled_frames, analyzed_frames, invalid_frames, dead_pixels,
            dead_pixel_coords, dead_rows, dead_cols, per_zone_stats, detectors, p50);

/// What `detect_tactile_health` finds.
struct TactileFindings {
  TactileHealth health;
  std::array<std::vector<TaxelCoord>, 6> zone_dead_pixels;  ///< in zone order
  std::vector<std::uint32_t> bad_rows;
  std::vector<std::uint32_t> bad_cols;
};

/// Runs the four detectors over the frames' valid grids and combines them.
TactileFindings detect_tactile_health(std::span<const core::TactileFrame> frames,
                                      const TactileConfig& config);

/// The "tactile_dead_pixel" result (layer `device`) with a `TactileHealth` detail.
CheckResult check_tactile_dead_pixel(std::span<const core::TactileFrame> frames,
                                     const TactileConfig& config);

}  // namespace ovix::doctor

namespace ovix::core {
template <>
struct TypeTraits<doctor::DetectorResult> : DefaultTypeTraits {
  static constexpr bool json_omits_absent = true;
};
}  // namespace ovix::core
