/*
 * Checks the EMF disconnect diagnosis on synthetic frames, from the class of a single matrix up to
 * the complete result. Named 3 x 3 matrices are placed in the thumb's slot by `frame`, and
 * `frames` repeats them to reach chosen ratios. The first test calls `diagnose_emf` directly,
 * while the other two go through `check_emf_disconnect` and read the items and the JSON detail.
 * The other fingers are normal unless a test overwrites them, so a change in the counts can be
 * traced to one matrix.
 */
#include "doctor/emf_disconnect.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/json/write.hpp"

namespace ovix::doctor {
namespace {

using S = CheckStatus;
using Matrix = std::array<float, 9>;

// On either side of the default `amp_low` of 0.5.
constexpr float kGood = 2.0f, kLow = 0.1f;
constexpr Matrix kNormal = {kGood, kGood, kGood, kGood, kGood, kGood, kGood, kGood, kGood};
constexpr Matrix kAllLow = {kLow, kLow, kLow, kLow, kLow, kLow, kLow, kLow, kLow};
// Row 0 is indices 0 to 2, the values of one receiver.
constexpr Matrix kRow0Low = {kLow, kLow, kLow, kGood, kGood, kGood, kGood, kGood, kGood};
// Column 2 is indices 2, 5 and 8, the values of one transmitter.
constexpr Matrix kCol2Low = {kGood, kGood, kLow, kGood, kGood, kLow, kGood, kGood, kLow};

/// A 96-value frame with `thumb` as the thumb's matrix and the other fingers normal.
core::EmfRawData frame(const Matrix& thumb, std::size_t values = kEmfFrameValues) {
  core::EmfRawData f;
  // Values outside the five matrices stay 0, which is below the threshold, yet the fingers still
  // come out normal because those positions are not classified.
  f.data.assign(values, 0.0f);
  for (std::size_t finger = 0; finger < 5; ++finger) {
    const Matrix& m = finger == 0 ? thumb : kNormal;
    // The second condition keeps writes inside a frame made shorter than the matrices need. At 95
    // values it cuts nothing, since the last matrix ends at index 80.
    for (std::size_t i = 0; i < 9 && 18 * finger + i < values; ++i) f.data[18 * finger + i] = m[i];
  }
  return f;
}

// Each pair is a thumb matrix and how many frames to make of it, so {kRow0Low, 5}, {kNormal, 5}
// gives ten frames with an abnormal share of 0.5.
std::vector<core::EmfRawData> frames(std::initializer_list<std::pair<Matrix, int>> runs) {
  std::vector<core::EmfRawData> out;
  for (const auto& [m, count] : runs) {
    for (int i = 0; i < count; ++i) out.push_back(frame(m));
  }
  return out;
}

TEST(EmfDisconnect, MatrixClassification) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float at = 0.5f;  // exactly amp_low is good
  const struct {
    const char* name;
    Matrix thumb;
    // Expected thumb counts after one frame, so at most one of them is 1.
    std::uint64_t all_low, rx, tx;
  } cases[] = {
      {"normal", kNormal, 0, 0, 0},
      {"one value at amp_low in every row and column",
       {at, kLow, kLow, kLow, at, kLow, kLow, kLow, at},
       0,
       0,
       0},
      {"all low", kAllLow, 1, 0, 0},
      {"NaN and infinities are low", {nan, inf, -inf, nan, nan, nan, nan, nan, nan}, 1, 0, 0},
      {"first row low", kRow0Low, 0, 1, 0},
      {"first row and first column low: a row fault",
       {kLow, kLow, kLow, kLow, kGood, kGood, kLow, kGood, kGood},
       0,
       1,
       0},
      {"a column low", kCol2Low, 0, 0, 1},
      {"a NaN column", {kGood, nan, kGood, kGood, nan, kGood, kGood, nan, kGood}, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept in a named variable because the span on the next line points into its data.
    const auto f = frame(c.thumb);
    const std::span<const float> values[] = {f.data};
    const auto h = diagnose_emf(values, 0.5f, 0.5f);
    const auto& d = h.fingers.at(0);
    EXPECT_EQ(d.all_low_frames, c.all_low);
    EXPECT_EQ(d.rx_row_frames, c.rx);
    EXPECT_EQ(d.tx_col_frames, c.tx);
    // Holds because a frame adds to one class at most; a row fault that also has a low column must
    // not count twice.
    EXPECT_EQ(d.abnormal_frames, c.all_low + c.rx + c.tx);
    // Guards the offset between fingers: a wrong stride would let the thumb's low values reach a
    // neighbour.
    for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(h.fingers[i].abnormal_frames, 0u);
  }
}

// The table runs with the default thresholds. In the tied row 2 + 2 + 1 = 5 of 10 frames are
// abnormal, which is not above 0.5 and so warns; all low has 1 against 2 and 2, and the receiver
// wins the tie. In the all-low row 4 of 5 frames are abnormal, which fails, and the 2 to 2 tie
// with the rows goes to all low, leaving no sub-items.
TEST(EmfDisconnect, FingerStatusVerdictAndItem) {
  const struct {
    const char* name;
    std::vector<core::EmfRawData> frames;
    S status;
    std::string verdict;
    std::vector<std::string> children;  // labels of the item's sub-items
  } cases[] = {
      {"5 of 10 is not above 0.5",
       frames({{kRow0Low, 5}, {kNormal, 5}}),
       S::Warn,
       "RX receiver fault (coil / lead broken)",
       {"RX"}},
      {"6 of 10 is",
       frames({{kRow0Low, 6}, {kNormal, 4}}),
       S::Fail,
       "RX receiver fault (coil / lead broken)",
       {"RX"}},
      {"rows and columns tied: the receiver, with both sub-items",
       frames({{kRow0Low, 2}, {kCol2Low, 2}, {kAllLow, 1}, {kNormal, 5}}),
       S::Warn,
       "RX receiver fault (coil / lead broken)",
       {"RX", "TX"}},
      {"columns dominant",
       frames({{kRow0Low, 1}, {kCol2Low, 2}, {kNormal, 7}}),
       S::Warn,
       "TX transmitter fault (needs cross-finger + TX feedback confirmation)",
       {"RX", "TX"}},
      {"all low dominant, ties included",
       frames({{kAllLow, 2}, {kRow0Low, 2}, {kNormal, 1}}),
       S::Fail,
       "whole finger signal all low (data line broken / module fault)",
       {}},
      {"normal", frames({{kNormal, 3}}), S::Pass, "Normal", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = check_emf_disconnect(c.frames, EmfConfig{});
    // Stops the test before the detail is dereferenced below.
    ASSERT_TRUE(r.detail);
    const auto& fingers = r.detail->find("fingers")->as_array();
    EXPECT_EQ(fingers.at(0).find("status")->as_string(), to_string(c.status));
    EXPECT_EQ(fingers.at(0).find("verdict")->as_string(), c.verdict);
    const auto& thumb = r.children.at(0);
    EXPECT_EQ(thumb.label, "Thumb");
    EXPECT_EQ(thumb.status, c.status);
    // The detail says "Normal" and the item "normal", so a passing finger needs its own expected
    // text.
    EXPECT_EQ(thumb.summary, c.status == S::Pass ? "normal" : c.verdict);
    ASSERT_EQ(thumb.children.size(), c.children.size());
    for (std::size_t i = 0; i < c.children.size(); ++i) {
      EXPECT_EQ(thumb.children[i].label, c.children[i]);
      EXPECT_EQ(thumb.children[i].status, c.status);
    }
    // The other four fingers pass, so the thumb alone decides the status of the check.
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.summary, c.status == S::Pass ? "all 5 fingers normal" : "1 finger(s) abnormal");
  }
}

TEST(EmfDisconnect, InvalidFramesAndDetail) {
  // Every frame one value short: nothing analysed.
  std::vector<core::EmfRawData> short_frames{frame(kNormal, 95), frame(kNormal, 95)};
  const auto none = check_emf_disconnect(short_frames, EmfConfig{});
  EXPECT_EQ(none.status, S::Skip);
  EXPECT_EQ(none.summary, "no data: frame length mismatch");
  EXPECT_FALSE(none.fix);
  // Five fingers and the "Frame shape" item.
  ASSERT_EQ(none.children.size(), 6u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(none.children[i].status, S::Skip);
    EXPECT_EQ(none.children[i].summary, "No valid frames analyzed; expected 96 values per frame");
  }
  EXPECT_EQ(none.children[5].label, "Frame shape");
  EXPECT_EQ(none.children[5].status, S::Skip);
  EXPECT_EQ(none.children[5].summary, "all 2 frame(s) invalid; expected 96 values per frame");

  // No frames at all: five skipped fingers and no frame-shape item.
  const auto empty = check_emf_disconnect({}, EmfConfig{});
  // No frame was invalid here, so the skip comes from the five fingers alone.
  EXPECT_EQ(empty.status, S::Skip);
  EXPECT_EQ(empty.children.size(), 5u);
  EXPECT_EQ(empty.summary, "no data: frame length mismatch");

  // Two abnormal fingers beside an invalid frame: partial data, the fix, the whole detail.
  auto mixed = frames({{kRow0Low, 2}, {kNormal, 1}});
  // The pinky's values start at 18 * 4 = 72. All three valid frames get a silent pinky, while the
  // thumb's row is low in two of them.
  for (auto& f : mixed) std::copy(kAllLow.begin(), kAllLow.end(), f.data.begin() + 18 * 4);
  // One value too many is refused just like one too few.
  mixed.push_back(frame(kNormal, 97));
  const auto r = check_emf_disconnect(mixed, EmfConfig{});
  EXPECT_EQ(r.id, "emf_disconnect");
  EXPECT_EQ(r.label, "EMF disconnect check");
  // The thumb is abnormal in 2 of 3 frames and the pinky in 3 of 3, both above 0.5. The invalid
  // frame is not in the divisor; with it the thumb would be at 2 of 4 and would merely warn.
  EXPECT_EQ(r.status, S::Fail);
  EXPECT_EQ(r.summary, "2 finger(s) abnormal (partial data)");
  EXPECT_EQ(r.fix,
            "If the issue persists, it may indicate a faulty coil or module, please contact "
            "support");
  ASSERT_EQ(r.children.size(), 6u);
  EXPECT_EQ(r.children[5].status, S::Warn);
  EXPECT_EQ(r.children[5].summary, "ignored 1 invalid frame(s); expected 96 values per frame");
  ASSERT_TRUE(r.detail);
  // Fingers are listed in finger order under their JSON names, not by severity.
  EXPECT_EQ(base::json::to_compact(*r.detail->find("abnormal_fingers")), R"(["thumb","pinky"])");
  EXPECT_EQ(
      base::json::to_compact(r.detail->find("fingers")->as_array().at(0)),
      R"j({"abnormal_frames":2,"abnormal_ratio":0.6666667,"all_low_frames":0,"finger":"thumb","rx_row_frames":2,"status":"fail","total_frames":3,"tx_col_frames":0,"verdict":"RX receiver fault (coil / lead broken)"})j");
  // The sampled count includes the invalid frame: 3 analysed and 1 invalid make 4.
  EXPECT_EQ(r.detail->find("sampled_frames")->as_number().text(), "4");
  EXPECT_EQ(r.detail->find("analyzed_frames")->as_number().text(), "3");
  EXPECT_EQ(r.detail->find("invalid_frames")->as_number().text(), "1");
}

}  // namespace
}  // namespace ovix::doctor
