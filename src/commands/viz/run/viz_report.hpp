#pragma once
// What `viz` tells the user around its run: the start-up report, the stream-rate lines, the
// error when no hand stream could start, and the settling of a stream phase's end.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "commands/common/command_failure.hpp"
#include "output/output_mode.hpp"
#include "sdk/error.hpp"

namespace ovix::cli::viz {

struct VizStartupReport {
  std::string sn;
  std::string handedness;  ///< "left", "right" or (glove) "unknown"
  std::string url;
  bool lan = false;
};

/// The report's JSON document, keys in order (`status`, `device`, `viewer`), pretty or compact.
std::string viz_startup_json(const VizStartupReport& report, bool pretty);
/// Human: "Device: {sn} ({side})" and "Viewer: {url}" on standard error; `--json`/`--jsonl`: the
/// document and a line break on standard output. False when the write failed.
bool write_viz_startup_report(OutputMode mode, const VizStartupReport& report);

/// A hand stream's rate request: "Stream: {name} at {applied} Hz", or the warning "could not
/// set {name} to {rate} Hz; latest-state rendering remains bounded: {error}".
void report_topic_rate(std::string_view name, std::uint16_t requested,
                       const Result<std::uint16_t, sdk::SdkError>& result);

/// The glove's four rate results, in order: the per-stream line or warning, then the summary
/// warning when all or some were refused as unsupported.
void report_glove_stream_rates(std::string_view const (&names)[4], std::uint16_t requested,
                               const std::array<Result<std::uint16_t, sdk::SdkError>, 4>& results);

/// "ovix viz cannot start because all real-time data streams are unavailable:\n  joint state: ...",
/// or none when a stream is available.
std::optional<std::string> no_stream_error(
    bool joint_ok, const std::optional<std::string>& joint_reason,
    const std::array<bool, 5>& fingertip_ok,
    const std::array<std::optional<std::string>, 5>& fingertip_reasons);

/// The end of a stream phase: its error, else (interrupted) the end reason as a warning and
/// success, else the end reason as the failure, else success. True: interrupted.
Result<bool, CommandFailure> settle_stream_outcome(std::optional<CommandFailure> error,
                                                   std::optional<std::string> end_reason,
                                                   bool interrupted);

/// "visualization stream was backlogged; pending visualization frames were discarded during
/// shutdown"
inline constexpr std::string_view kBacklogWarning =
    "visualization stream was backlogged; pending visualization frames were discarded during "
    "shutdown";
/// The context of a failed scene update.
inline constexpr std::string_view kUpdateContext = "failed to update the visualization";
/// The start-up deadline's failure text.
inline constexpr std::string_view kNoFrameBeforeTimeout =
    "No valid visualization frame arrived before the startup timeout.";

}  // namespace ovix::cli::viz
