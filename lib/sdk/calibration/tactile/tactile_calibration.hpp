#pragma once

// The five steps of the glove's tactile calibration (collect, check, train, verify, promote) and
// the argument checks of its executor. Each step is a blocking call; failures are `Internal`
// errors whose texts start with the step ("tactile collect: ...", "tactile train: ...").

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sdk/error.hpp"
#include "sdk/storage/param_store.hpp"
#include "sdk/storage/paths.hpp"
#include "tactile_calibrator/loader.hpp"
#include "tactile_calibrator/train.hpp"

namespace ovix::sdk::glove {

/// What the tactile collector records: one bag per pose in the run's bag directory.
struct TactileCollection {
  std::vector<std::filesystem::path> bags;
  std::uint64_t frames = 0;
};

/// The collector of the calibration executor (the two collection tasks and the bag writer);
/// a failure is its error text with its causes.
class TactileCollector {
 public:
  virtual ~TactileCollector() = default;
  virtual Result<TactileCollection, std::string> collect(const std::filesystem::path& bag_dir) = 0;
};

/// Runs `collector` in the run's bag directory under the user's calibration data of the device.
Result<TactileCollection, SdkError> tactile_collect(
    std::string_view user_id, std::string_view serial,
    const std::optional<std::filesystem::path>& bag_dir_override, TactileCollector& collector);

/// What a readable bag holds.
struct TactileBagSummary {
  std::vector<double> timestamps;
  std::vector<float> tactile;
  std::vector<double> joints;  ///< 20 per sample
  std::uint32_t paired = 0;
};

struct TactileBagCheck {
  std::string name;                          ///< the file name, or "<bag>" when it is not UTF-8
  std::optional<TactileBagSummary> summary;  ///< none: unreadable
  bool read_ok = false;
  bool timestamps_monotonic = false;
  bool tactile_flat = false;
  bool joints_varied = false;
};

struct TactileDatasetReport {
  std::vector<TactileBagCheck> bags;
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  std::uint32_t bags_read = 0;
  std::uint64_t total_paired = 0;
  bool all_timestamps_monotonic = true;
  bool every_readable_bag_flat = true;
  bool some_joints_static = false;
};

/// Checks the bags of a run directory; never stops at a bad bag.
TactileDatasetReport check_tactile_dataset(const std::filesystem::path& run_dir);

/// `check_tactile_dataset` of the run's bag directory.
Result<TactileDatasetReport, SdkError> tactile_dataset_check(
    std::string_view user_id, std::string_view serial,
    const std::optional<std::filesystem::path>& bag_dir_override);

/// Trains from every bag of the run's bag directory into its "trained_model" directory.
Result<tactile::TrainOutcome, SdkError> tactile_train(
    std::string_view user_id, std::string_view serial,
    const std::optional<std::filesystem::path>& bag_dir_override, std::uint32_t epochs,
    const std::function<void(const tactile::TrainEvent&)>& on_event,
    const std::function<bool()>& is_cancelled);

/// The summary of the trained model in `model_dir`.
Result<tactile::ContactModelStatus, SdkError> tactile_verify(
    const std::filesystem::path& model_dir);

/// Installs the staged model as the user's model of the device and clears a stale explicit
/// model directory in `store`; the installed paths.
Result<TactileModelPaths, SdkError> tactile_promote(std::string_view user_id,
                                                    std::string_view serial,
                                                    const std::filesystem::path& staged,
                                                    SdkParamStore& store);

/// The executor's argument checks: the value, or the message.
Result<std::uint32_t, std::string> check_tactile_epochs(double epochs);
Result<float, std::string> check_tactile_sensitivity(double sensitivity);
Result<float, std::string> check_seconds_per_pose(double seconds);

}  // namespace ovix::sdk::glove
