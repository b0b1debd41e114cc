/*
 * Turns the steps of a tactile calibration run into plain blocking functions that meet through
 * directories on disk, with no state kept in memory between them. Collecting, checking and
 * training resolve the same bag directory from user, serial and override, so all three must get
 * the same values to work on one run. Training leaves its model in a subdirectory of that run;
 * verification and promotion take a model directory from the caller. The argument checks at the
 * end stand apart: no step here calls them.
 */
#include "sdk/calibration/tactile/tactile_calibration.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/text/utf8.hpp"
#include "sdk/calibration/tactile/tactile_api.hpp"
#include "sdk/calibration/tactile/tactile_guard.hpp"
#include "tactile_calibrator/bag.hpp"

namespace ovix::sdk::glove {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kMaxEpochs = 10000;
constexpr double kMaxSecondsPerPose = 3600;
constexpr std::uint64_t kMinPairedSamples = 100;
constexpr std::size_t kJointsPerSample = 20;

// The result goes into the report's per-bag messages, so a file name that is not valid UTF-8 is
// replaced by a fixed label; several such bags then share that label.
std::string bag_name(const fs::path& path) {
  std::string name = path.filename().string();
  return base::is_valid_utf8(name) ? name : std::string("<bag>");
}

// Flat means that the finite values span less than 1e-6. NaN and infinities are skipped, so one
// NaN among varying values changes nothing, while an empty vector or one without a finite value
// counts as flat.
bool is_flat(const std::vector<float>& values) {
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  bool any = false;
  for (float v : values) {
    if (!std::isfinite(v)) continue;
    any = true;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  return !any || static_cast<double>(hi) - static_cast<double>(lo) < 1e-6;
}

// True as soon as one joint moves by more than 1e-4 over time. Samples lie one after another, so
// joint j of sample s is at s * 20 + j. Each joint is compared only with itself: a hand held still
// is static even if its joints have different angles.
bool joints_varied(const std::vector<double>& joints) {
  // Whole samples only: 45 values give 2 samples and the last 5 are ignored. Zero samples skip the
  // loop below, which would otherwise read joints[j] from an empty vector.
  const std::size_t samples = joints.size() / kJointsPerSample;
  for (std::size_t j = 0; j < kJointsPerSample && samples > 0; ++j) {
    double lo = joints[j], hi = joints[j];
    for (std::size_t s = 1; s < samples; ++s) {
      lo = std::min(lo, joints[s * kJointsPerSample + j]);
      hi = std::max(hi, joints[s * kJointsPerSample + j]);
    }
    if (hi - lo > 1e-4) return true;
  }
  return false;
}

}  // namespace

Result<TactileCollection, SdkError> tactile_collect(std::string_view user_id,
                                                    std::string_view serial,
                                                    const std::optional<fs::path>& bag_dir_override,
                                                    TactileCollector& collector) {
  auto dir = calibration_bag_dir(user_id, serial, bag_dir_override);
  if (!dir) return fail(std::move(dir.error()));
  auto collected = collector.collect(*dir);
  // The collector reports plain text; the step's prefix is added here so that the caller sees
  // which step failed.
  if (!collected) return fail(SdkError::internal("tactile collect: " + collected.error()));
  return std::move(*collected);
}

// Collects every finding in the report instead of failing: errors for what blocks training,
// warnings for one suspicious bag. A bag that cannot be read adds an error and an entry without a
// summary, and the loop goes on.
TactileDatasetReport check_tactile_dataset(const fs::path& run_dir) {
  TactileDatasetReport report;
  auto listed = tactile::list_bags(run_dir);
  if (!listed) {
    report.errors.push_back(fmt::format("cannot read run directory {}: {}", run_dir.string(),
                                        listed.error().to_string()));
    return report;
  }
  // No return is needed here: the loop has nothing to do and the totals below require at least one
  // bag read, so this stays the only error.
  if (listed->empty())
    report.errors.push_back(fmt::format("no .bag files found in {}", run_dir.string()));
  // Counted apart from every_readable_bag_flat, which keeps its initial true when no bag could be
  // read.
  std::uint32_t flat_read = 0;
  for (const fs::path& path : *listed) {
    TactileBagCheck entry;
    entry.name = bag_name(path);
    auto bag = tactile::read_bag(path);
    if (!bag) {
      report.errors.push_back(
          fmt::format("{}: unreadable/invalid bag: {}", entry.name, bag.error().to_string()));
      report.bags.push_back(std::move(entry));
      continue;
    }
    entry.read_ok = true;
    ++report.bags_read;
    report.total_paired += bag->frames;
    entry.timestamps_monotonic = std::is_sorted(bag->t.begin(), bag->t.end());
    if (!entry.timestamps_monotonic) {
      report.warnings.push_back(fmt::format("{}: timestamps are not monotonic", entry.name));
      report.all_timestamps_monotonic = false;
    }
    entry.tactile_flat = is_flat(bag->pressure);
    if (entry.tactile_flat) {
      ++flat_read;
      report.warnings.push_back(fmt::format(
          "{}: tactile matrix has ~0 dynamic range (sensor dead / all-zero?)", entry.name));
    } else {
      report.every_readable_bag_flat = false;
    }
    entry.joints_varied = joints_varied(bag->qpos);
    if (!entry.joints_varied) {
      report.warnings.push_back(fmt::format(
          "{}: joints did not vary (hand_joint_angles missing or static?)", entry.name));
      report.some_joints_static = true;
    }
    // Must come after the three checks above: it moves the vectors out of the bag, and a check
    // placed later would see them empty.
    entry.summary = TactileBagSummary{std::move(bag->t), std::move(bag->pressure),
                                      std::move(bag->qpos), bag->frames};
    report.bags.push_back(std::move(entry));
  }
  // The minimum applies to the sum over the readable bags, not to each one: two bags of 60 give
  // 120 and pass, one bag of 80 does not.
  if (report.bags_read > 0 && report.total_paired < kMinPairedSamples) {
    report.errors.push_back(
        fmt::format("only {} paired samples across {} bag(s) — training needs ≥100",
                    report.total_paired, report.bags_read));
  }
  if (report.bags_read > 0 && flat_read == report.bags_read) {
    report.errors.push_back(
        "every readable bag has an all-zero tactile matrix — check sensor/firmware/topic");
  }
  return report;
}

// Fails only if the directory cannot be resolved. Problems with the bags themselves arrive in a
// successful result, so callers must look at its errors too.
Result<TactileDatasetReport, SdkError> tactile_dataset_check(
    std::string_view user_id, std::string_view serial,
    const std::optional<fs::path>& bag_dir_override) {
  auto dir = calibration_bag_dir(user_id, serial, bag_dir_override);
  if (!dir) return fail(SdkError::internal("tactile dataset check: " + dir.error().message()));
  return check_tactile_dataset(*dir);
}

// Stricter than the dataset check: the first unreadable bag ends the step before any training. All
// bags are loaded into memory together, since the trainer takes them as one vector.
Result<tactile::TrainOutcome, SdkError> tactile_train(
    std::string_view user_id, std::string_view serial,
    const std::optional<fs::path>& bag_dir_override, std::uint32_t epochs,
    const std::function<void(const tactile::TrainEvent&)>& on_event,
    const std::function<bool()>& is_cancelled) {
  auto dir = calibration_bag_dir(user_id, serial, bag_dir_override);
  if (!dir) return fail(std::move(dir.error()));
  auto listed = tactile::list_bags(*dir);
  if (!listed)
    return fail(SdkError::internal("tactile train: list bags: " + listed.error().to_string()));
  if (listed->empty()) {
    return fail(
        SdkError::internal(fmt::format("tactile train: no .bag files in {}", dir->string())));
  }
  std::vector<tactile::TrainingBag> bags;
  bags.reserve(listed->size());
  for (const fs::path& path : *listed) {
    auto bag = tactile::read_bag(path);
    if (!bag) {
      return fail(SdkError::internal(
          fmt::format("tactile train: read {}: {}", path.string(), bag.error().to_string())));
    }
    bags.push_back(std::move(*bag));
  }
  // Both callbacks may be left empty. Calling an empty std::function throws
  // std::bad_function_call, so the trainer gets a no-op reporter and a query that answers false
  // instead.
  const std::function<void(const tactile::TrainEvent&)> report =
      on_event ? on_event : [](const tactile::TrainEvent&) {};
  const std::function<bool()> cancelled = is_cancelled ? is_cancelled : [] { return false; };
  auto trained = tactile::train_contact_model(bags, *dir / "trained_model", serial, epochs,
                                              std::nullopt, std::nullopt, report, cancelled);
  if (!trained) return fail(tactile_calibration_error(trained.error()));
  return std::move(*trained);
}

Result<tactile::ContactModelStatus, SdkError> tactile_verify(const fs::path& model_dir) {
  auto status = tactile::contact_model_status(model_dir);
  if (!status) return fail(tactile_calibration_error(status.error()));
  return *status;
}

// The store is touched only after the model is installed, so a failed installation leaves an
// explicitly configured directory in force. If clearing that setting fails, the error is returned
// with the new model already in place.
Result<TactileModelPaths, SdkError> tactile_promote(std::string_view user_id,
                                                    std::string_view serial, const fs::path& staged,
                                                    SdkParamStore& store) {
  auto paths = tactile_model_paths(user_id, serial);
  if (!paths) return fail(std::move(paths.error()));
  if (auto promoted = promote_staged_model(staged, paths->dir); !promoted) {
    return fail(std::move(promoted.error()));
  }
  if (auto reset = reset_stale_model_dir(store, paths->dir); !reset)
    return fail(std::move(reset.error()));
  return std::move(*paths);
}

Result<std::uint32_t, std::string> check_tactile_epochs(double epochs) {
  // Tested first so that NaN and infinity get their own message: NaN would fail the whole-number
  // test, and infinity would pass it, being equal to its own truncation.
  if (!std::isfinite(epochs)) return fail(std::string("epochs must be finite"));
  if (std::trunc(epochs) != epochs) return fail(std::string("epochs must be a whole number"));
  if (epochs < 1) return fail(std::string("epochs must be ≥ 1"));
  if (epochs > kMaxEpochs) return fail(fmt::format("epochs must be ≤ {}", kMaxEpochs));
  // The range test has to precede this cast, as converting a double outside the target's range is
  // undefined behaviour.
  return static_cast<std::uint32_t>(epochs);
}

Result<float, std::string> check_tactile_sensitivity(double sensitivity) {
  // Written as a negated comparison because every ordering comparison with NaN is false: NaN > 0
  // fails and is rejected here along with zero and negatives.
  if (!(sensitivity > 0) || !std::isfinite(sensitivity)) {
    return fail(std::string("sensitivity must be positive and finite"));
  }
  return static_cast<float>(sensitivity);
}

Result<float, std::string> check_seconds_per_pose(double seconds) {
  if (!std::isfinite(seconds)) return fail(std::string("seconds_per_pose must be finite"));
  if (!(seconds > 0)) return fail(std::string("seconds_per_pose must be > 0"));
  // The limit itself is accepted: 3600 passes, 3600.5 does not.
  if (seconds > kMaxSecondsPerPose) return fail(fmt::format("seconds_per_pose must be ≤ {}", 3600));
  return static_cast<float>(seconds);
}

}  // namespace ovix::sdk::glove
