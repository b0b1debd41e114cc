/*
 * Sorts every finger of every well-formed EMF frame into one signal class, counts the classes, and
 * turns the counts into a status and a verdict. `check_emf_disconnect` passes views of the frames
 * to `diagnose_emf`, which calls `classify`, and then builds one item per finger with
 * `emf_finger_item`. Frames of the wrong length are counted but kept out of the ratios. Nothing is
 * kept between calls.
 */
#include "doctor/emf_disconnect.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <utility>

#include "core/codec/json_value_impl.hpp"

namespace ovix::doctor {
namespace {

// Indexed by the value of `EmfFinger`, so both must keep the same order.
constexpr std::array<const char*, 5> kLabels = {"Thumb", "Index", "Middle", "Ring", "Pinky"};
// The distance between two fingers' values; `classify` reads just the first nine of the 18.
constexpr std::size_t kValuesPerFinger = 18;

enum class FrameClass { Normal, AllLow, RxRow, TxCol };

// `m` must point to nine readable values, stored row by row: receiver r and transmitter c meet at
// index 3 * r + c.
FrameClass classify(const float* m, float amp_low) {
  bool good[9];
  bool any = false;
  for (int i = 0; i < 9; ++i) {
    // The finite test matters for positive infinity, which would pass the comparison. A value
    // equal to `amp_low` is good.
    good[i] = std::isfinite(m[i]) && m[i] >= amp_low;
    any = any || good[i];
  }
  // Has to come first, since an all-low matrix would also match the row test.
  if (!any) return FrameClass::AllLow;
  // Rows go before columns: with row 0 and column 0 both low, the frame counts as a receiver
  // fault.
  for (int r = 0; r < 3; ++r) {
    if (!good[3 * r] && !good[3 * r + 1] && !good[3 * r + 2]) return FrameClass::RxRow;
  }
  for (int c = 0; c < 3; ++c) {
    if (!good[c] && !good[3 + c] && !good[6 + c]) return FrameClass::TxCol;
  }
  // Low values that fill no whole row or column are tolerated, even six of nine when the diagonal
  // is good.
  return FrameClass::Normal;
}

bool abnormal(CheckStatus s) { return s == CheckStatus::Warn || s == CheckStatus::Fail; }

}  // namespace

EmfHealth diagnose_emf(std::span<const std::span<const float>> frames, float amp_low,
                       float fail_ratio) {
  EmfHealth health;
  health.sampled_frames = frames.size();
  // Created before any frame is read, so the result has five fingers even for empty input.
  for (std::size_t f = 0; f < 5; ++f) {
    health.fingers.push_back(FingerDiagnosis{.finger = static_cast<EmfFinger>(f)});
  }
  for (const auto& data : frames) {
    // The exact length also bounds the reads below: the last index is 18 * 4 + 8 = 80.
    if (data.size() != kEmfFrameValues) {
      ++health.invalid_frames;
      continue;
    }
    ++health.analyzed_frames;
    for (std::size_t f = 0; f < 5; ++f) {
      auto& d = health.fingers[f];
      switch (classify(data.data() + kValuesPerFinger * f, amp_low)) {
        case FrameClass::Normal:
          // Moves on to the next finger and so skips the abnormal count below, which stays the sum
          // of the three class counts.
          continue;
        case FrameClass::AllLow:
          ++d.all_low_frames;
          break;
        case FrameClass::RxRow:
          ++d.rx_row_frames;
          break;
        case FrameClass::TxCol:
          ++d.tx_col_frames;
          break;
      }
      ++d.abnormal_frames;
    }
  }
  const std::uint64_t n = health.analyzed_frames;
  for (auto& d : health.fingers) {
    d.total_frames = n;
    // Leaves the ratio at 0 and avoids dividing by zero.
    if (n == 0) {
      d.status = CheckStatus::Skip;
      d.verdict =
          fmt::format("No valid frames analyzed; expected {} values per frame", kEmfFrameValues);
      continue;
    }
    d.abnormal_ratio = static_cast<float>(d.abnormal_frames) / static_cast<float>(n);
    // Strictly above: with a ratio of 0.5, 5 of 10 frames warn and 6 of 10 fail.
    if (d.abnormal_ratio > fail_ratio) {
      d.status = CheckStatus::Fail;
    } else if (d.abnormal_frames > 0) {
      d.status = CheckStatus::Warn;
    } else {
      d.status = CheckStatus::Pass;
      d.verdict = "Normal";
      continue;
    }
    // All-low wins ties, and the receiver wins a tie with the transmitter: counts of 1 all low, 2
    // row and 2 column give the RX verdict.
    if (d.all_low_frames >= d.rx_row_frames && d.all_low_frames >= d.tx_col_frames) {
      d.verdict = "whole finger signal all low (data line broken / module fault)";
    } else if (d.rx_row_frames < d.tx_col_frames) {
      d.verdict = "TX transmitter fault (needs cross-finger + TX feedback confirmation)";
    } else {
      d.verdict = "RX receiver fault (coil / lead broken)";
    }
    health.abnormal_fingers.push_back(d.finger);
  }
  return health;
}

CheckResult emf_finger_item(const FingerDiagnosis& d) {
  constexpr auto layer = CheckLayer::Device;
  const std::string label = kLabels.at(static_cast<std::size_t>(d.finger));
  if (d.status == CheckStatus::Pass) {
    return CheckResult::item(label, layer, CheckStatus::Pass, "normal");
  }
  // The negation of the all-low choice in `diagnose_emf`; the two must change together, or
  // sub-items and verdict would disagree.
  if (abnormal(d.status) &&
      (d.all_low_frames < d.rx_row_frames || d.all_low_frames < d.tx_col_frames)) {
    std::vector<CheckResult> parts;
    if (d.rx_row_frames > 0) {
      parts.push_back(
          CheckResult::item("RX", layer, d.status, "receiver fault (coil / lead broken)"));
    }
    if (d.tx_col_frames > 0) {
      parts.push_back(
          CheckResult::item("TX", layer, d.status,
                            "transmitter fault (needs cross-finger + TX feedback confirmation)"));
    }
    return CheckResult::group({}, label, layer, std::move(parts)).with_summary(d.verdict);
  }
  return CheckResult::item(label, layer, d.status, d.verdict);
}

CheckResult check_emf_disconnect(std::span<const core::EmfRawData> frames,
                                 const EmfConfig& config) {
  // These are views, so `frames` must stay alive until the diagnosis returns.
  std::vector<std::span<const float>> data;
  data.reserve(frames.size());
  for (const auto& f : frames) data.emplace_back(f.data);
  auto health = diagnose_emf(data, config.amp_low, config.fail_ratio);

  std::vector<CheckResult> items;
  for (const auto& d : health.fingers) items.push_back(emf_finger_item(d));
  if (health.invalid_frames > 0) {
    items.push_back(
        health.analyzed_frames > 0
            ? CheckResult::item("Frame shape", CheckLayer::Device, CheckStatus::Warn,
                                fmt::format("ignored {} invalid frame(s); expected {} values "
                                            "per frame",
                                            health.invalid_frames, kEmfFrameValues))
            : CheckResult::item("Frame shape", CheckLayer::Device, CheckStatus::Skip,
                                fmt::format("all {} frame(s) invalid; expected {} values per "
                                            "frame",
                                            health.invalid_frames, kEmfFrameValues)));
  }
  auto result = CheckResult::group("emf_disconnect", "EMF disconnect check", CheckLayer::Device,
                                   std::move(items));
  std::string summary;
  // Also reached when no frames were passed at all.
  if (health.analyzed_frames == 0) {
    summary = "no data: frame length mismatch";
  } else {
    summary = health.abnormal_fingers.empty()
                  ? std::string("all 5 fingers normal")
                  : fmt::format("{} finger(s) abnormal", health.abnormal_fingers.size());
    if (health.invalid_frames > 0) summary += " (partial data)";
  }
  const bool any_abnormal = !health.abnormal_fingers.empty();
  result = std::move(result).with_summary(std::move(summary)).with_detail(health);
  // Invalid frames alone do not bring up the support advice.
  if (any_abnormal) {
    result = std::move(result).with_fix(
        "If the issue persists, it may indicate a faulty coil or module, please contact "
        "support");
  }
  return result;
}

}  // namespace ovix::doctor

namespace ovix::core::codec {
// Instantiates the JSON conversion of the detail record in this source file.
template base::json::Value to_json_value(const doctor::EmfHealth&);
}  // namespace ovix::core::codec
