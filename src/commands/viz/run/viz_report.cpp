/*
 * Turns the results of a `viz` run into text, JSON or a command failure. The start-up report goes
 * to standard error for people and to standard output as JSON. Rate requests that failed yield
 * warnings only, so they do not end the run. `no_stream_error` and `settle_stream_outcome` print
 * no failure themselves but hand it to the caller.
 */
#include "commands/viz/run/viz_report.hpp"

#include <fmt/format.h>

#include "base/json/write.hpp"
#include "output/diagnostics.hpp"
#include "output/stream.hpp"
#include "output/style.hpp"
#include "output/visible_text.hpp"

namespace ovix::cli::viz {

// The writer emits members in call order, so the order of these calls is the key order of the
// document.
std::string viz_startup_json(const VizStartupReport& report, bool pretty) {
  std::string out;
  base::json::Writer w(out, pretty ? base::json::Style::Pretty : base::json::Style::Compact);
  w.begin_object();
  w.key("status");
  w.string("running");
  w.key("device");
  w.begin_object();
  w.key("sn");
  w.string(report.sn);
  w.key("handedness");
  w.string(report.handedness);
  w.end_object();
  w.key("viewer");
  w.begin_object();
  w.key("url");
  w.string(report.url);
  w.key("lan");
  w.boolean(report.lan);
  w.end_object();
  w.end_object();
  return out;
}

bool write_viz_startup_report(OutputMode mode, const VizStartupReport& report) {
  if (mode == OutputMode::Human) {
    const Style accent = kAccentStyle.for_stderr();
    return write_to(
        Stream::Stderr,
        fmt::format("Device: {} ({})\nViewer: {}\n", paint_shown(accent, visible_text(report.sn)),
                    report.handedness, paint_shown(accent, report.url)));
  }
  // Every mode but `Human` ends here, and only `Json` is indented; the compact form keeps the
  // document on a single line.
  return write_to(Stream::Stdout, viz_startup_json(report, mode == OutputMode::Json) + "\n");
}

void report_topic_rate(std::string_view name, std::uint16_t requested,
                       const Result<std::uint16_t, sdk::SdkError>& result) {
  if (result) {
    // Shows the rate held by the result, which may differ from `requested`.
    write_to(Stream::Stderr, fmt::format("Stream: {} at {} Hz\n", name, *result));
  } else {
    print_warning(
        fmt::format("could not set {} to {} Hz; latest-state rendering remains bounded: {}", name,
                    requested, result.error().message()));
  }
}

void report_glove_stream_rates(std::string_view const (&names)[4], std::uint16_t requested,
                               const std::array<Result<std::uint16_t, sdk::SdkError>, 4>& results) {
  int unsupported = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& r = results[i];
    if (r) {
      write_to(Stream::Stderr, fmt::format("Stream: {} at {} Hz\n", names[i], *r));
    } else if (r.error().kind() == sdk::SdkError::Kind::UnsupportedOperation) {
      // Only counted here, so that four refusals give one summary below instead of four warnings.
      ++unsupported;
    } else {
      print_warning(fmt::format(
          "could not set a Glove stream to {} Hz; default stream rate remains active: {}",
          requested, r.error().message()));
    }
  }
  // Other errors do not count: three unsupported streams and one timeout give the timeout's own
  // warning, then the "some streams" summary.
  if (unsupported == 4) {
    print_warning(
        "Ovix Glove firmware does not support rate control; default stream rates remain active. "
        "Viewer updates "
        "remain capped at 60 Hz.");
  } else if (unsupported > 0) {
    print_warning(
        "Ovix Glove rate control is unavailable for some streams; default stream rates remain "
        "active. Viewer "
        "updates remain capped at 60 Hz.");
  }
}

std::optional<std::string> no_stream_error(
    bool joint_ok, const std::optional<std::string>& joint_reason,
    const std::array<bool, 5>& fingertip_ok,
    const std::array<std::optional<std::string>, 5>& fingertip_reasons) {
  // One working stream of the six is enough to start, and the reasons of the others are then not
  // reported here.
  if (joint_ok) return std::nullopt;
  for (bool ok : fingertip_ok) {
    if (ok) return std::nullopt;
  }
  // The order must match the fingertip arrays: index 2 is reported as "middle".
  static constexpr std::array<std::string_view, 5> kFingers{"thumb", "index", "middle", "ring",
                                                            "pinky"};
  std::string text =
      "ovix viz cannot start because all real-time data streams are unavailable:\n  joint state: " +
      joint_reason.value_or("subscription unavailable");
  for (std::size_t f = 0; f < 5; ++f) {
    text += fmt::format("\n  {} fingertip: {}", kFingers[f],
                        fingertip_reasons[f].value_or("subscription unavailable"));
  }
  return text;
}

Result<bool, CommandFailure> settle_stream_outcome(std::optional<CommandFailure> error,
                                                   std::optional<std::string> end_reason,
                                                   bool interrupted) {
  // An error outranks everything, and an end reason that came with it is dropped.
  if (error) return fail(std::move(*error));
  // Streams may well end while the user is stopping the run, so after an interrupt the end reason
  // is a warning and not a failure.
  if (interrupted) {
    if (end_reason) print_warning(*end_reason);
    return true;
  }
  if (end_reason) return fail(sdk_error_failure(std::move(*end_reason)));
  return false;
}

}  // namespace ovix::cli::viz
