#pragma once

// Training of the tactile contact model from recorded bags, and its publication into a model
// directory.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/result.hpp"
#include "tactile_calibrator/bag.hpp"
#include "tactile_calibrator/error.hpp"
#include "tactile_calibrator/random.hpp"

namespace ovix::tactile {

/// One line of progress text.
struct TrainMessage {
  std::string text;
};

/// The statistics of one finished epoch.
struct TrainEpoch {
  std::uint32_t epoch = 0;  ///< 1-based
  std::uint32_t max_epoch = 0;
  float train_loss = 0.0f;
  float val_loss = 0.0f;
  float best_val_loss = 0.0f;
  std::int32_t patience_left = 0;
  double lr = 0.0;
};

using TrainEvent = std::variant<TrainMessage, TrainEpoch>;

struct TrainOutcome {
  std::filesystem::path safetensors_path;
  std::filesystem::path npz_path;
  std::uint64_t alive_taxels = 0;
  std::uint32_t epochs = 0;  ///< epochs run
  float best_val_loss = 0.0f;
  float dead_pct = 0.0f;
};

/// What a caller may inject; the defaults are the program's.
struct TrainOptions {
  /// Initial weights, input noise and dropout masks; seeded from getrandom when absent. The
  /// split and the shuffles always use their own generator seeded with 0.
  Rng* rng = nullptr;
  /// Whole seconds since 1970 for the backup names; the system clock when empty.
  std::function<std::int64_t()> now_seconds;
};

/// Trains the model from `bags` (all validated first) and publishes it into `out_dir` with
/// provenance `device_sn`. Existing model files are moved to "{name}.bak.{seconds}" (then
/// ".1", ".2", ... when taken). `on_event` gets the progress; `is_cancelled` is asked at the
/// start of each epoch, after the loop and once the staging files exist. Fails with
/// `TrainingCancelled` when cancelled, otherwise with `Train` and the failure's text.
Result<TrainOutcome, CalibratorError> train_contact_model(
    std::span<const TrainingBag> bags, const std::filesystem::path& out_dir,
    std::string_view device_sn, std::uint32_t max_epoch,
    const std::optional<std::string>& hand_side_filter,
    const std::optional<std::string>& label_filter,
    const std::function<void(const TrainEvent&)>& on_event,
    const std::function<bool()>& is_cancelled, const TrainOptions& options = {});

/// The learning rate of epoch e (0-based): (cos(π·e / max_epoch) + 1) · 0.000495 + 0.00001.
double learning_rate(std::uint32_t epoch, std::uint32_t max_epoch);

/// The q-quantile of `values` by linear interpolation after an ascending sort with NaN last:
/// pos = (n − 1)·q in single precision. `values` is reordered.
float quantile_nan_last(std::span<float> values, float q);

}  // namespace ovix::tactile
