#pragma once

// The SDK's `calibrate_tactile` action on a glove: four guided poses recorded into bags (with
// the caller's ready and review prompts), the dataset check, training, verification and
// installation of the glove's contact model for the current SDK user, the optional tactile
// sensitivity, and the run directory renamed from "run_<ms>.partial" to "run_<ms>" at the end.
// A run that fails or is cancelled keeps its partial directory and leaves the installed model.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sdk/calibration/tactile/collect_bag.hpp"
#include "sdk/error.hpp"
#include "sdk/typed/action.hpp"

namespace ovix::sdk {

/// The four poses, in recording order.
inline constexpr std::array<std::string_view, 4> TACTILE_POSES{
    "four_finger_L_thumb_in", "claw_curl", "abduction", "finger_to_palm"};

/// The action's parameters after their checks.
struct TactileCalibrationParams {
  float seconds_per_pose = 30;
  std::uint32_t epochs = 60;
  bool install = true;
  std::optional<double> sensitivity;
};

/// Reads and checks the parameters in the order `seconds_per_pose`, `epochs`, `install`,
/// `sensitivity`; failures are `Internal` "calibrate_tactile: " + the check's text.
Result<TactileCalibrationParams, SdkError> parse_tactile_params(const ActionParams& parameters);

/// The quality warnings of one pose's statistics: no signal, no joint motion, more than half
/// of the frames dropped.
std::vector<std::string> pose_quality_warnings(const tactile_calibration::CollectStats& stats);

/// True when no path's file name starts with "step{n}_" and ends with ".bag".
bool run_dir_lacks_step_bag(const std::vector<std::filesystem::path>& paths, std::uint32_t n);

/// Milliseconds since the Unix epoch, 0 before it.
std::uint64_t unix_time_ms();

/// `ExecuteError` 0x4103 of the action: the run was cancelled, or the user aborted it.
SdkError tactile_cancelled_error();
SdkError tactile_aborted_error();

/// What the run gathered, for the result document.
struct TactileRunSummary {
  std::map<std::string, std::uint32_t> frames_per_pose;
  std::uint32_t epochs = 0;
  float best_val_loss = 0;
  std::uint64_t alive_taxels = 0;
  float dead_pct = 0;
  bool installed = false;
  std::optional<std::filesystem::path> model_dir;
  std::optional<std::uint64_t> verified_alive_taxels;
};
/// The result document (`CalibrationResultData`) as compact JSON, members in their fixed order.
std::string tactile_result_text(const TactileRunSummary& summary);

/// The two prompts' data as compact JSON, members in their fixed order.
std::string pose_ready_text(std::uint32_t index, std::uint32_t total, std::string_view pose,
                            float seconds);
std::string pose_review_text(std::uint32_t index, std::uint32_t total, std::string_view pose,
                             std::uint32_t paired_frames, const std::vector<std::string>& warnings);

/// Asks the caller: with no callback `Accept` at once; otherwise the callback on a blocking
/// thread, awaited together with the cancellation. A cancellation that comes first still waits
/// for the callback, then answers `Abort`; a callback that fails answers `Abort` with a warning.
asio::awaitable<std::uint8_t> ask_prompt_callback(std::string name, std::string data,
                                                  std::shared_ptr<const PromptCallback> callback,
                                                  base::channel::CancellationToken cancel);

/// The whole procedure (the executor's body).
asio::awaitable<Result<ActionOutcome, SdkError>> calibrate_tactile_run(ExecutorRun run);

}  // namespace ovix::sdk
