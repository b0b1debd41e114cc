/*
 * Checks the tactile detectors and the report built from them on synthetic frames. The helpers
 * make uniform or gently varying backgrounds, and each test plants faults in them through `at`.
 * Most cases run with the default thresholds just below and just above a limit, or with a taxel
 * placed inside and outside a region that matters. Findings are compared both as structures and as
 * the statuses, summaries and JSON that a user sees.
 */
#include "doctor/tactile_dead_pixel.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

#include "base/json/write.hpp"

namespace ovix::doctor {
namespace {

using S = CheckStatus;

// `values` can be set to something other than 744 to make a frame that the check must reject.
core::TactileFrame uniform(float value, std::size_t values = kTactileFrameValues) {
  core::TactileFrame f;
  f.data.assign(values, value);
  return f;
}

// `vector::at` throws on an index past the frame's end. A column beyond 30 is not caught, as it
// simply lands in the next row.
float& at(core::TactileFrame& f, std::size_t r, std::size_t c) {
  return f.data.at(r * kTactileCols + c);
}

std::vector<core::TactileFrame> repeat(const core::TactileFrame& f, std::size_t n) {
  return std::vector<core::TactileFrame>(n, f);
}

/// A varying background (never stuck, never low) so that only the planted faults show.
std::vector<core::TactileFrame> lively(std::size_t n) {
  std::vector<core::TactileFrame> out;
  // Even frames hold 0.21 and odd ones 0.2, so from two frames on the deviation is about 0.005,
  // far above the stuck limit of 0.00001. Both values lie between the low and high limits, and
  // equal neighbours give a difference of 0. A single frame would be stuck.
  for (std::size_t i = 0; i < n; ++i) out.push_back(uniform(i % 2 ? 0.2f : 0.21f));
  return out;
}

// The reference points into `h`, so the findings must be kept in a variable while it is used. An
// unknown name throws and fails the test.
const DetectorResult& detector(const TactileHealth& h, std::string_view name) {
  for (const auto& d : h.detectors) {
    if (d.name == name) return d;
  }
  throw std::runtime_error("no detector");
}

TEST(TactileDeadPixel, ZeroFramesAndAllInvalid) {
  const auto none = check_tactile_dead_pixel({}, TactileConfig{});
  EXPECT_EQ(none.id, "tactile_dead_pixel");
  EXPECT_EQ(none.label, "tactile dead-pixel check");
  EXPECT_EQ(none.status, S::Skip);
  EXPECT_EQ(none.summary, "no frames provided; nothing to diagnose");
  EXPECT_TRUE(none.children.empty());
  EXPECT_FALSE(none.detail);

  // One value short of 744. The readings of 1.0 would count as high if the frames were analyzed.
  const auto frames = repeat(uniform(1.0f, 743), 3);
  const auto r = check_tactile_dead_pixel(frames, TactileConfig{});
  EXPECT_EQ(r.status, S::Skip);
  EXPECT_EQ(r.summary, "no data: frame length mismatch");
  EXPECT_FALSE(r.fix);
  // Six zones and the frame shape item. The zones pass because nothing was found in them, yet the
  // whole result must be a skip.
  ASSERT_EQ(r.children.size(), 7u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(r.children[i].status, S::Pass);
  EXPECT_EQ(r.children[6].label, "Frame shape");
  EXPECT_EQ(r.children[6].status, S::Skip);
  EXPECT_EQ(r.children[6].summary, "all frames invalid (expected 744 values per frame)");
  ASSERT_TRUE(r.detail);
  EXPECT_EQ(r.detail->find("invalid_frames")->as_number().text(), "3");
  EXPECT_EQ(r.detail->find("analyzed_frames")->as_number().text(), "0");
  EXPECT_TRUE(r.detail->find("p50")->as_array().at(0).as_array().at(0).is_null());
}

TEST(TactileDeadPixel, JammedTaxelInZonesAndExcludedRegions) {
  // Taxels at 1.0 against 0.2 or 0.21 stand out by about 0.8, over the limit of 0.25; against 0.9
  // or 0.91 they stand out by only 0.1 or less. Both excluded cases lie within the palm rectangle,
  // so only the exclusion keeps them from being counted there.
  const struct {
    const char* name;
    std::size_t row, col;
    float neighbours;  // the whole background
    bool outlier;
    int zone;  // -1: not counted as a dead pixel
  } cases[] = {
      {"thumb, stands out", 12, 28, 0.2f, true, 0},
      {"palm, stands out", 15, 12, 0.2f, true, 5},
      {"excluded region one", 17, 6, 0.2f, true, -1},
      {"excluded region two", 20, 20, 0.2f, true, -1},
      {"outside every zone", 0, 0, 0.2f, true, -1},
      {"neighbours high too: not an outlier", 12, 28, 0.9f, false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<core::TactileFrame> frames;
    for (int i = 0; i < 10; ++i) {
      // The small alternation keeps the background from being stuck.
      frames.push_back(uniform(c.neighbours + (i % 2 ? 0.0f : 0.01f)));
      at(frames.back(), c.row, c.col) = 1.0f;
    }
    const auto found = detect_tactile_health(frames, TactileConfig{});
    const TaxelCoord taxel{static_cast<std::uint32_t>(c.row), static_cast<std::uint32_t>(c.col)};
    const auto& high = detector(found.health, "high").dead_pixels;
    // A search rather than an equality, because with the 0.9 background every taxel is high.
    EXPECT_NE(std::find(high.begin(), high.end(), taxel), high.end());
    const auto& outlier = detector(found.health, "outlier").dead_pixels;
    EXPECT_EQ(outlier == std::vector<TaxelCoord>{taxel}, c.outlier);
    const std::vector<TaxelCoord> expect_dead =
        c.zone < 0 ? std::vector<TaxelCoord>{} : std::vector<TaxelCoord>{taxel};
    EXPECT_EQ(found.health.dead_pixel_coords, expect_dead);
    EXPECT_EQ(found.health.dead_pixels, expect_dead.size());

    const auto r = check_tactile_dead_pixel(frames, TactileConfig{});
    if (c.zone >= 0) {
      // The zone items come first, so the zone number is also the index of the child.
      const auto& item = r.children.at(static_cast<std::size_t>(c.zone));
      EXPECT_EQ(item.status, S::Warn);
      EXPECT_EQ(item.summary, "1 dead pixel(s)");
      ASSERT_TRUE(item.detail);
      EXPECT_EQ(base::json::to_compact(*item.detail),
                fmt::format(R"({{"dead_pixels":[[{},{}]]}})", c.row, c.col));
      EXPECT_EQ(r.summary, "1 dead pixel, 0 bad rows, 0 bad cols");
      EXPECT_EQ(r.status, S::Warn);
      EXPECT_EQ(r.fix,
                "Tactile check result is for reference only. Verify via the tactile matrix in "
                "ovix viz");
    } else {
      EXPECT_EQ(r.status, S::Pass);
      EXPECT_EQ(r.summary, "0 dead pixels, 0 bad rows, 0 bad cols");
      EXPECT_FALSE(r.fix);
    }
  }
}

TEST(TactileDeadPixel, PersistenceRatio) {
  // 79 of 100 frames stays below the ratio of 0.8, and 80 meets it exactly, which shows that the
  // limit is inclusive.
  for (const auto& [high_frames, flagged] : {std::pair{79, false}, std::pair{80, true}}) {
    SCOPED_TRACE(high_frames);
    auto frames = lively(100);
    for (int i = 0; i < high_frames; ++i) at(frames[i], 12, 28) = 1.0f;
    const auto found = detect_tactile_health(frames, TactileConfig{});
    EXPECT_EQ(detector(found.health, "high").dead_pixels.size(), flagged ? 1u : 0u);
    EXPECT_EQ(found.health.dead_pixels, flagged ? 1u : 0u);
  }
  // Missing readings (negative or NaN) leave the frame out of the taxel's ratio.
  auto frames = lively(10);
  for (int i = 0; i < 10; ++i) {
    // Four frames are high and six are missing. The ratio is 4 / 4; counting the missing ones
    // would give 0.4 and no finding.
    at(frames[i], 12, 28) =
        i < 4 ? 1.0f : (i % 2 ? -1.0f : std::numeric_limits<float>::quiet_NaN());
  }
  const auto found = detect_tactile_health(frames, TactileConfig{});
  const std::vector<TaxelCoord> jammed{{12, 28}};
  EXPECT_EQ(detector(found.health, "high").dead_pixels, jammed);
  // The jammed taxel reads a constant 1.0 wherever it is present, but a taxel missing in some
  // frame is never stuck.
  EXPECT_TRUE(detector(found.health, "stuck").dead_pixels.empty());  // 0.2/0.21 vary
}

TEST(TactileDeadPixel, BadLinesFromASingleFrame) {
  const struct {
    const char* name;
    std::size_t zeros;
    bool bad;
  } cases[] = {{"16 of 31 read 0", 16, true}, {"15 of 31 read 0", 15, false}};
  // 16 / 31 is 0.516, above the limit of 0.5, and 15 / 31 is 0.484, below it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = uniform(0.2f);
    for (std::size_t col = 0; col < c.zeros; ++col) at(f, 3, col) = 0.0f;
    const std::vector<core::TactileFrame> frames{f};
    const auto found = detect_tactile_health(frames, TactileConfig{});
    // With one frame every deviation is 0, so all taxels are stuck and the low test alone decides
    // which ones count against a line.
    EXPECT_EQ(detector(found.health, "stuck").dead_pixels.size(), kTactileFrameValues);
    const std::vector<std::uint32_t> expect_rows =
        c.bad ? std::vector<std::uint32_t>{3} : std::vector<std::uint32_t>{};
    EXPECT_EQ(found.bad_rows, expect_rows);
    EXPECT_TRUE(found.bad_cols.empty());  // one zero in a column of 24
    const auto r = check_tactile_dead_pixel(frames, TactileConfig{});
    EXPECT_EQ(r.summary, c.bad ? "0 dead pixels, 1 bad row, 0 bad cols"
                               : "0 dead pixels, 0 bad rows, 0 bad cols");
    if (c.bad) {
      // No column is bad and no frame is invalid here, so the rows item is the last child.
      EXPECT_EQ(r.children.back().label, "Bad rows");
      EXPECT_EQ(r.children.back().summary, "1 bad row(s)");
      EXPECT_EQ(base::json::to_compact(*r.children.back().detail), R"({"rows":[3]})");
    }
  }
  // A dead column (24 zeros, frozen) and partial data.
  auto frames = lively(99);
  for (auto& f : frames) {
    // Column 7 is frozen in 24 of 24 taxels, while each row loses only 1 of 31 and stays good.
    for (std::size_t r = 0; r < kTactileRows; ++r) at(f, r, 7) = 0.0f;
  }
  // 700 values make this frame invalid, which adds the partial data note without touching the
  // column finding.
  frames.push_back(uniform(0.2f, 700));
  const auto r = check_tactile_dead_pixel(frames, TactileConfig{});
  EXPECT_EQ(r.summary, "0 dead pixels, 0 bad rows, 1 bad col (partial data)");
  EXPECT_EQ(r.status, S::Warn);
  EXPECT_TRUE(r.fix);
  // Six zones, then the bad columns and the frame shape.
  ASSERT_EQ(r.children.size(), 8u);
  EXPECT_EQ(r.children[6].label, "Bad cols");
  EXPECT_EQ(r.children[6].summary, "1 bad col(s)");
  EXPECT_EQ(r.children[7].label, "Frame shape");
  EXPECT_EQ(r.children[7].status, S::Warn);
  EXPECT_EQ(r.children[7].summary, "1 invalid frame(s) ignored");
}

TEST(TactileDeadPixel, DetailRecord) {
  auto frames = lively(3);
  for (auto& f : frames) at(f, 12, 28) = 1.0f;
  // Infinity in two of three frames is a ratio of 0.67, too low for the high or outlier detector,
  // so (0, 1) affects only its median.
  at(frames[0], 0, 1) = std::numeric_limits<float>::infinity();
  at(frames[1], 0, 1) = std::numeric_limits<float>::infinity();
  const auto r = check_tactile_dead_pixel(frames, TactileConfig{});
  ASSERT_TRUE(r.detail);
  const auto& d = *r.detail;
  EXPECT_EQ(base::json::to_compact(*d.find("dead_pixel_coords")), "[[12,28]]");
  EXPECT_EQ(d.find("dead_pixels")->as_number().text(), "1");
  // The thresholds are floats, and the text must be the short form rather than the digits of the
  // value widened to double.
  EXPECT_EQ(d.find("used_threshold_low")->as_number().text(), "0.001");
  EXPECT_EQ(d.find("used_min_ratio_persist")->as_number().text(), "0.8");
  // The expected text has `dead_pixels` before `zone`, although `ZoneCount` declares them the
  // other way round.
  EXPECT_EQ(base::json::to_compact(d.find("per_zone_stats")->as_array().at(0)),
            R"({"dead_pixels":1,"zone":"thumb"})");
  const auto& detectors = d.find("detectors")->as_array();
  ASSERT_EQ(detectors.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(detectors[i].find("min_ratio"));
  // An absent ratio is left out of the object because `DetectorResult` sets `json_omits_absent`.
  // The record itself does not, so absent medians below appear as null.
  EXPECT_FALSE(detectors[3].find("min_ratio"));
  EXPECT_EQ(detectors[3].find("name")->as_string(), "stuck");
  EXPECT_EQ(detectors[0].find("description")->as_string(),
            "constant-high stuck pixel (sensor film jammed)");
  const auto& p50 = d.find("p50")->as_array();
  ASSERT_EQ(p50.size(), kTactileRows);
  ASSERT_EQ(p50[0].as_array().size(), kTactileCols);
  EXPECT_EQ(p50[12].as_array()[28].as_number().text(), "1.0");
  EXPECT_TRUE(p50[0].as_array()[1].is_null());  // median of {0.21, inf, inf} is infinite
  EXPECT_EQ(p50[0].as_array()[0].as_number().text(), "0.21");  // sorted {0.2, 0.21, 0.21}, index 1
}

}  // namespace
}  // namespace ovix::doctor
