/*
 * Turns a batch of raw glove frames into dead pixels, bad rows and bad columns, then into a result
 * tree for the doctor report. Frames first become grids in which a missing reading is NaN, and the
 * detectors, the line test and the medians work on those grids and on the neighbour differences
 * derived from them. Each detector yields one mask over the taxels. High and outlier combine into
 * dead pixels, while low and stuck combine into the lines that give no output. The check function
 * wraps these findings into one item per zone plus optional items for lines and malformed frames.
 */
#include "doctor/tactile_dead_pixel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/codec/json_value_impl.hpp"

namespace ovix::doctor {
namespace {

// Grids and masks are flat and row-major: row 12, column 28 is index 12 * 31 + 28 = 400.
constexpr std::size_t kRows = kTactileRows, kCols = kTactileCols, kTaxels = kTactileFrameValues;
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

using Grid = std::array<float, kTaxels>;
using Mask = std::array<bool, kTaxels>;

struct Rect {
  std::size_t row0, row1, col0, col1;  // inclusive
  bool contains(std::size_t r, std::size_t c) const {
    return r >= row0 && r <= row1 && c >= col0 && c <= col1;
  }
};

// The order must match `TactileZone`, `kZoneLabels` and the six slots of `zone_dead_pixels`, since
// all are addressed by the same index. The rectangles do not overlap and do not cover the whole
// grid, so a dead pixel at (0, 0) belongs to no zone and is not counted.
constexpr std::array<Rect, 6> kZoneRects = {{
    {9, 16, 26, 30},  // thumb
    {1, 9, 21, 25},   // index
    {0, 9, 13, 18},   // middle
    {1, 9, 5, 10},    // ring
    {5, 10, 0, 4},    // pinky
    {10, 23, 5, 25},  // palm
}};
constexpr std::array<const char*, 6> kZoneLabels = {"Thumb", "Index", "Middle",
                                                    "Ring",  "Pinky", "Palm"};
/// Where the film's wiring makes the dead-pixel test meaningless.
constexpr std::array<Rect, 2> kExcluded = {{{16, 19, 5, 8}, {19, 22, 18, 25}}};

/// A missing reading is NaN (a negative one is missing too).
float reading(float v) { return std::isnan(v) || v < 0 ? kNan : v; }

/// Element `count / 2` of the sorted values (the upper middle for an even count); NaN for none.
float upper_median(std::vector<float>& values) {
  // Without this return the iterator below would equal `end()` and be dereferenced.
  if (values.empty()) return kNan;
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  // Only the middle element needs its sorted place, so a partial ordering is enough. The caller's
  // vector is left reordered.
  std::nth_element(values.begin(), mid, values.end());
  return *mid;
}

/// Taxels where `test(frame, taxel)` holds in at least `min_ratio` of the frames the taxel is
/// present in.
template <class Test>
Mask persistent(const std::vector<Grid>& grids, float min_ratio, Test test) {
  // Taxels that never have a reading keep this initial false.
  Mask mask{};
  for (std::size_t i = 0; i < kTaxels; ++i) {
    std::uint64_t n = 0, k = 0;
    for (std::size_t f = 0; f < grids.size(); ++f) {
      // A missing reading shrinks the denominator instead of counting against the test: 4 hits and
      // 6 missing readings in 10 frames give 4 / 4, not 4 / 10.
      if (std::isnan(grids[f][i])) continue;
      ++n;
      if (test(f, i)) ++k;
    }
    if (n == 0) continue;
    // The division is done in float so that it can meet a float limit exactly. 80 of 100 frames
    // rounds to the same value as 0.8f, whereas the double 0.8 lies just below the widened 0.8f
    // and would miss it.
    const float ratio = static_cast<float>(k) / static_cast<float>(n);
    mask[i] = ratio >= min_ratio;
  }
  return mask;
}

std::vector<TaxelCoord> coords(const Mask& mask) {
  std::vector<TaxelCoord> out;
  for (std::size_t i = 0; i < kTaxels; ++i) {
    // Walking the flat index upwards gives the coordinates in row-major order. Index 400 becomes
    // row 400 / 31 = 12 and column 400 % 31 = 28.
    if (mask[i])
      out.push_back({static_cast<std::uint32_t>(i / kCols), static_cast<std::uint32_t>(i % kCols)});
  }
  return out;
}

/// "1 dead pixel" or "3 dead pixels".
std::string counted(std::size_t n, std::string_view noun) {
  return n == 1 ? fmt::format("1 {}", noun) : fmt::format("{} {}s", n, noun);
}

/// The readings of every frame of the full size (the others counted as invalid in `h`); one
/// grid without readings when there is none.
std::vector<Grid> frame_grids(std::span<const core::TactileFrame> frames, TactileHealth& h) {
  std::vector<Grid> grids;
  for (const auto& frame : frames) {
    // The size is checked before any indexing, because the copy below reads exactly `kTaxels`
    // values.
    if (frame.data.size() != kTaxels) {
      ++h.invalid_frames;
      continue;
    }
    Grid& g = grids.emplace_back();
    for (std::size_t i = 0; i < kTaxels; ++i) g[i] = reading(frame.data[i]);
  }
  // Counted before the placeholder grid is added, so a batch without a valid frame reports 0
  // analyzed frames.
  h.analyzed_frames = grids.size();
  if (grids.empty()) grids.emplace_back().fill(kNan);
  return grids;
}

/// Per frame, each taxel's reading above its neighbours' median (NaN without neighbours).
std::vector<Grid> above_neighbours(const std::vector<Grid>& grids) {
  std::vector<Grid> above(grids.size());
  std::vector<float> around;
  for (std::size_t f = 0; f < grids.size(); ++f) {
    for (std::size_t r = 0; r < kRows; ++r) {
      for (std::size_t c = 0; c < kCols; ++c) {
        around.clear();
        for (int dr = -1; dr <= 1; ++dr) {
          for (int dc = -1; dc <= 1; ++dc) {
            // Signed arithmetic lets row or column 0 step to -1 and be rejected by the bounds
            // test, where an unsigned index would wrap round. A corner taxel therefore has 3
            // neighbours, an edge taxel 5 and an inner one 8.
            const auto nr = static_cast<std::ptrdiff_t>(r) + dr;
            const auto nc = static_cast<std::ptrdiff_t>(c) + dc;
            if ((dr == 0 && dc == 0) || nr < 0 || nc < 0 || nr >= std::ptrdiff_t{kRows} ||
                nc >= std::ptrdiff_t{kCols}) {
              continue;
            }
            const float v =
                grids[f][static_cast<std::size_t>(nr) * kCols + static_cast<std::size_t>(nc)];
            // Missing neighbours are left out of the median, as NaN has no place in the ordering
            // that `upper_median` relies on.
            if (!std::isnan(v)) around.push_back(v);
          }
        }
        // The difference is NaN when the taxel itself is missing or has no present neighbour. A
        // later `>=` on NaN is false, so an isolated taxel still counts as present but never as an
        // outlier.
        above[f][r * kCols + c] = grids[f][r * kCols + c] - upper_median(around);
      }
    }
  }
  return above;
}

/// The taxels with a reading in some frame, and those present in every frame whose readings'
/// standard deviation stays below `eps_std`.
struct StuckTaxels {
  Mask stuck{};
  Mask has_data{};
};

// Two passes per taxel, the mean first and then the population standard deviation. A single frame
// gives a deviation of 0, so with a positive limit every finite reading in it counts as stuck. An
// infinite reading makes the deviation NaN, which fails the comparison and leaves the taxel
// unstuck.
StuckTaxels stuck_taxels(const std::vector<Grid>& grids, float eps_std) {
  StuckTaxels out;
  for (std::size_t i = 0; i < kTaxels; ++i) {
    double sum = 0, sq = 0;
    bool complete = true;
    for (const auto& g : grids) {
      if (std::isnan(g[i]))
        complete = false;
      else
        out.has_data[i] = true;
      // A NaN spoils the sum, which does no harm because an incomplete taxel is skipped before the
      // mean is taken.
      sum += g[i];
    }
    if (!complete) continue;
    const double mean = sum / static_cast<double>(grids.size());
    for (const auto& g : grids) sq += (g[i] - mean) * (g[i] - mean);
    const double sd = std::sqrt(sq / static_cast<double>(grids.size()));
    out.stuck[i] = sd < static_cast<double>(eps_std);
  }
  return out;
}

/// The lines (rows or columns: `lines` of `length` taxels, `taxel(line, j)` the index) where
/// more than `threshold` of the taxels with data are frozen at no output (`frozen`).
template <class Taxel>
std::vector<std::uint32_t> bad_lines(std::size_t lines, std::size_t length, const Mask& has_data,
                                     const Mask& frozen, float threshold, Taxel taxel) {
  std::vector<std::uint32_t> bad;
  for (std::size_t k = 0; k < lines; ++k) {
    std::size_t a = 0, l = 0;
    for (std::size_t j = 0; j < length; ++j) {
      // The masks hold bools, so adding them counts: `a` the taxels with data on this line, `l`
      // the frozen ones.
      a += has_data[taxel(k, j)];
      l += frozen[taxel(k, j)];
    }
    // The share is taken of the taxels with data, not of the line's length, and must exceed the
    // limit. At 0.5 a full row of 31 needs 16 frozen taxels (0.516), and a full column of 24 needs
    // 13, since 12 is exactly half.
    if (a > 0 && static_cast<double>(l) / static_cast<double>(a) > static_cast<double>(threshold)) {
      bad.push_back(static_cast<std::uint32_t>(k));
    }
  }
  return bad;
}

/// The dead pixels of each zone, with each zone's count and the sorted distinct coordinates
/// of all of them in `h`.
void sort_into_zones(const Mask& dead, TactileFindings& out) {
  TactileHealth& h = out.health;
  for (std::size_t z = 0; z < kZoneRects.size(); ++z) {
    const Rect& rect = kZoneRects[z];
    for (std::size_t r = rect.row0; r <= rect.row1; ++r) {
      for (std::size_t c = rect.col0; c <= rect.col1; ++c) {
        if (dead[r * kCols + c]) {
          out.zone_dead_pixels[z].push_back(
              {static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(c)});
        }
      }
    }
    // Every zone gets an entry, also with a count of 0, so the statistics list always has six in
    // zone order.
    h.per_zone_stats.push_back({static_cast<TactileZone>(z), out.zone_dead_pixels[z].size()});
    h.dead_pixel_coords.insert(h.dead_pixel_coords.end(), out.zone_dead_pixels[z].begin(),
                               out.zone_dead_pixels[z].end());
  }
  // Zone order is not coordinate order: a thumb pixel in row 12 is collected before an index pixel
  // in row 3. Sorting also brings equal coordinates together, which `std::unique` needs.
  std::sort(h.dead_pixel_coords.begin(), h.dead_pixel_coords.end());
  h.dead_pixel_coords.erase(std::unique(h.dead_pixel_coords.begin(), h.dead_pixel_coords.end()),
                            h.dead_pixel_coords.end());
  h.dead_pixels = h.dead_pixel_coords.size();
}

/// Each taxel's median reading over the frames it is present in; none where it never is.
std::vector<std::vector<std::optional<float>>> median_readings(const std::vector<Grid>& grids) {
  std::vector<std::vector<std::optional<float>>> p50(kRows,
                                                     std::vector<std::optional<float>>(kCols));
  std::vector<float> present;
  for (std::size_t i = 0; i < kTaxels; ++i) {
    present.clear();
    for (const auto& g : grids) {
      if (!std::isnan(g[i])) present.push_back(g[i]);
    }
    const float m = upper_median(present);
    // Rejects both NaN (no reading at all) and an infinite median, leaving the cell empty.
    if (std::isfinite(m)) p50[i / kCols][i % kCols] = m;
  }
  return p50;
}

}  // namespace

// Builds the grids once and derives everything else from them. `frame_grids` must run first, since
// it also fills the frame counts in `h`. The thresholds are copied into the record so that a
// report shows what it was judged by.
TactileFindings detect_tactile_health(std::span<const core::TactileFrame> frames,
                                      const TactileConfig& config) {
  TactileFindings out;
  TactileHealth& h = out.health;
  h.used_threshold_high = config.high_threshold;
  h.used_threshold_low = config.low_threshold;
  h.used_threshold_outlier = config.outlier_threshold;
  h.used_min_ratio_persist = config.persist_min_ratio;
  h.sampled_frames = frames.size();
  const std::vector<Grid> grids = frame_grids(frames, h);
  const std::vector<Grid> above = above_neighbours(grids);

  const float ratio = config.persist_min_ratio;
  const Mask high = persistent(grids, ratio, [&](std::size_t f, std::size_t i) {
    return grids[f][i] >= config.high_threshold;
  });
  const Mask low = persistent(grids, ratio, [&](std::size_t f, std::size_t i) {
    return grids[f][i] <= config.low_threshold;
  });
  const Mask outlier = persistent(grids, ratio, [&](std::size_t f, std::size_t i) {
    return above[f][i] >= config.outlier_threshold;
  });
  const StuckTaxels stuck = stuck_taxels(grids, config.stuck_eps_std);

  Mask dead{}, line{};
  for (std::size_t i = 0; i < kTaxels; ++i) {
    const std::size_t r = i / kCols, c = i % kCols;
    // High alone is not enough, since a firm press raises a whole area; the taxel must also stand
    // out from its neighbours. Each ratio is taken over the same present frames but on its own, so
    // at 0.8 the two conditions coincide in at least 60% of them.
    dead[i] = high[i] && outlier[i] &&
              std::none_of(kExcluded.begin(), kExcluded.end(),
                           [&](const Rect& x) { return x.contains(r, c); });
    // A low reading that still moves is not counted, nor is a frozen one above the low limit.
    line[i] = low[i] && stuck.stuck[i];
  }
  const auto taxel = [](std::size_t r, std::size_t c) { return r * kCols + c; };
  out.bad_rows = bad_lines(kRows, kCols, stuck.has_data, line, config.bad_line_threshold, taxel);
  // Here a line is a column, so the lambda swaps its arguments back to the (row, column) order of
  // `taxel`.
  out.bad_cols = bad_lines(kCols, kRows, stuck.has_data, line, config.bad_line_threshold,
                           [&](std::size_t c, std::size_t r) { return taxel(r, c); });
  sort_into_zones(dead, out);
  h.dead_rows = out.bad_rows;
  h.dead_cols = out.bad_cols;

  // These are the raw masks: a taxel in an excluded region or outside the zones is listed here
  // although it is no dead pixel.
  h.detectors = {
      {"high", "constant-high stuck pixel (sensor film jammed)", config.high_threshold, ratio,
       coords(high)},
      {"low", "dead pixel (no output)", config.low_threshold, ratio, coords(low)},
      {"outlier", "neighborhood outlier", config.outlier_threshold, ratio, coords(outlier)},
      {"stuck", "frozen output (near-zero temporal std)", config.stuck_eps_std, std::nullopt,
       coords(stuck.stuck)},
  };
  h.p50 = median_readings(grids);
  return out;
}

// Items are added in a fixed order: the six zones, then bad rows, bad columns and frame shape
// where they apply. The tests rely on a zone's index being its position among the children.
CheckResult check_tactile_dead_pixel(std::span<const core::TactileFrame> frames,
                                     const TactileConfig& config) {
  constexpr auto layer = CheckLayer::Device;
  if (frames.empty()) {
    return CheckResult::make("tactile_dead_pixel", "tactile dead-pixel check", layer,
                             CheckStatus::Skip, "no frames provided; nothing to diagnose");
  }
  TactileFindings found = detect_tactile_health(frames, config);
  const TactileHealth& h = found.health;

  std::vector<CheckResult> items;
  for (std::size_t z = 0; z < found.zone_dead_pixels.size(); ++z) {
    auto& pixels = found.zone_dead_pixels[z];
    if (pixels.empty()) {
      items.push_back(CheckResult::passed(kZoneLabels[z], layer));
      continue;
    }
    // The count is formatted before the list is moved into the detail below, which empties it. The
    // record `h` keeps its own copy of the coordinates.
    const std::string summary = fmt::format("{} dead pixel(s)", pixels.size());
    items.push_back(CheckResult::item(kZoneLabels[z], layer, CheckStatus::Warn, summary)
                        .with_detail(ZoneDetail{std::move(pixels)}));
  }
  if (!found.bad_rows.empty()) {
    items.push_back(CheckResult::item("Bad rows", layer, CheckStatus::Warn,
                                      fmt::format("{} bad row(s)", found.bad_rows.size()))
                        .with_detail(BadRowsDetail{found.bad_rows}));
  }
  if (!found.bad_cols.empty()) {
    items.push_back(CheckResult::item("Bad cols", layer, CheckStatus::Warn,
                                      fmt::format("{} bad col(s)", found.bad_cols.size()))
                        .with_detail(BadColsDetail{found.bad_cols}));
  }
  // Some bad frames among valid ones give a warning. If none was valid the item is a skip, so that
  // the zones, which pass for want of data, do not make the whole check look passed.
  if (h.invalid_frames > 0) {
    items.push_back(
        h.analyzed_frames > 0
            ? CheckResult::item("Frame shape", layer, CheckStatus::Warn,
                                fmt::format("{} invalid frame(s) ignored", h.invalid_frames))
            : CheckResult::item("Frame shape", layer, CheckStatus::Skip,
                                fmt::format("all frames invalid (expected {} values per frame)",
                                            kTactileFrameValues)));
  }

  std::string summary;
  if (h.analyzed_frames == 0) {
    summary = "no data: frame length mismatch";
  } else {
    summary = fmt::format("{}, {}, {}", counted(h.dead_pixels, "dead pixel"),
                          counted(found.bad_rows.size(), "bad row"),
                          counted(found.bad_cols.size(), "bad col"));
    if (h.invalid_frames > 0) summary += " (partial data)";
  }
  // `h` refers into `found`, which is still intact here apart from the zone lists moved out above.
  auto result =
      CheckResult::group("tactile_dead_pixel", "tactile dead-pixel check", layer, std::move(items))
          .with_summary(std::move(summary))
          .with_detail(h);
  if (result.status == CheckStatus::Warn || result.status == CheckStatus::Fail) {
    result = std::move(result).with_fix(
        "Tactile check result is for reference only. Verify via the tactile matrix in ovix viz");
  }
  return result;
}

}  // namespace ovix::doctor

namespace ovix::core::codec {
// Instantiates the JSON conversion for the four types handed to `with_detail`, here where the
// header with its implementation is included.
template base::json::Value to_json_value(const doctor::TactileHealth&);
template base::json::Value to_json_value(const doctor::ZoneDetail&);
template base::json::Value to_json_value(const doctor::BadRowsDetail&);
template base::json::Value to_json_value(const doctor::BadColsDetail&);
}  // namespace ovix::core::codec
