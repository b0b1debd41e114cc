#pragma once

// What `record teleop` prints: its events (started, progress, channel health, teleoperation
// ended) and its final report, in each output mode. Human lines and warnings go to standard
// error, JSON-lines events and the report to standard output.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/write.hpp"
#include "base/result.hpp"
#include "commands/record/channel_stall.hpp"
#include "core/schema/fields.hpp"
#include "output/output_mode.hpp"
#include "output/stream.hpp"

namespace ovix::cli::record {

/// A JSON-lines event of the run: "started" (no figures) or "progress".
struct ProgressEvent {
  std::string event;
  std::optional<double> duration_s;
  std::optional<std::uint64_t> size_bytes;
};
OVIX_FIELDS(ProgressEvent, event, duration_s, size_bytes);

/// The final document of a run.
struct RecordingReport {
  std::string event = "stopped";
  std::string status;  ///< the run status word
  double duration_s = 0;
  std::uint64_t size_bytes = 0;
  std::string output_path;            ///< the path of `recording.mcap`
  std::vector<std::string> warnings;  ///< the run's failures
};
OVIX_FIELDS(RecordingReport, event, status, duration_s, size_bytes, output_path, warnings);

void write_json(base::json::Writer& writer, const RecordingReport& report);
/// The titled note "Recording finished" (status, duration, size, output, one warning line per
/// failure), and after a `completed` run the next steps.
std::string human_text(const RecordingReport& report);

/// Where the output goes and what the terminal allows.
struct TeleopTerminal {
  /// Writes text to a stream; false when the write failed.
  std::function<bool(Stream, std::string_view)> write = write_to;
  /// Writes the final report: as `write`, but a standard output whose reader has gone counts as
  /// written (`write_counting_gone_reader`), as every command's report does.
  std::function<bool(Stream, std::string_view)> write_report = write_counting_gone_reader;
  /// The stream is a pipe whose reader has gone (`pipe_reader_gone`): its next write fails.
  std::function<bool(Stream)> reader_gone = pipe_reader_gone;
  /// The errno of the stream's first failed write (`write_failure`); none while every write
  /// succeeded.
  std::function<std::optional<int>(Stream)> failed_write = cli::write_failure;
  /// Standard error is a terminal (the progress line is cleared before event lines).
  bool stderr_terminal = false;
  /// Prompts are possible (`prompting_possible`): the progress line is redrawn in place.
  bool interactive = false;

  /// The terminal of this process for `mode`.
  static TeleopTerminal of_process(OutputMode mode);
};

/// The rendering of one run's events. A failed write is an error (it ends the run loop).
class TeleopOutput {
 public:
  TeleopOutput(OutputMode mode, std::string run_id, TeleopTerminal terminal);

  Result<void, std::string> started();
  /// `elapsed_s` since the loop began, `size` of `recording.mcap`.
  Result<void, std::string> progress(double elapsed_s, std::uint64_t size);
  Result<void, std::string> channel_events(const std::vector<ChannelEvent>& events);
  /// Failures read "failed to render teleoperation end status".
  Result<void, std::string> teleop_ended(const std::optional<std::string>& device_sn);
  /// The final report on standard output; fails only when it cannot be rendered. A reader that
  /// has gone takes it as written: the run's outcome stands, as that of a run into a file. A
  /// standard output that cannot take it (a full disk, a closed descriptor) leaves the outcome
  /// to the run's end, which fails a successful run with the reason on standard error
  /// (`exit_code_after_output`), as for every command whose output is lost.
  Result<void, std::string> report(const RecordingReport& report);

  /// On a terminal standard error: a carriage return and ESC [2K.
  void clear_progress_line();
  /// "warning: {}" on standard error, in every mode.
  void warning(std::string_view text);
  /// The run's failure `text` as "error: {}" on standard error when the failure's document
  /// would go to a standard output that cannot take it (the JSON modes): its reader has gone,
  /// or a write failed (a full disk, a closed descriptor), so that the run still says why it
  /// ended; nothing otherwise (the shell reports the failure).
  void failure_without_reader(std::string_view text);

  /// The stream that the progress lines go to while the run records (standard output for JSON
  /// lines, standard error for people); none for a JSON document, which writes only at the end.
  std::optional<Stream> progress_stream() const;
  /// The failure of a write to `stream`, as the run reports it.
  static std::string write_failure_text(Stream stream);
  /// The same with the reason of the stream's failed write ("...: No space left on device"),
  /// but that of a reader gone, which the text tells by itself.
  std::string failed_write_text(Stream stream) const;

  /// The run id the JSON-lines events carry, once the run exists.
  void set_run_id(std::string run_id) { run_id_ = std::move(run_id); }
  OutputMode mode() const { return mode_; }
  const TeleopTerminal& terminal() const { return terminal_; }

 private:
  Result<void, std::string> put(Stream stream, std::string_view text);
  Result<void, std::string> put_line(const ProgressEvent& event);

  OutputMode mode_;
  std::string run_id_;
  TeleopTerminal terminal_;
};

/// "{:02}:{:02}:{:02}" of whole seconds (hours may exceed 99).
std::string clock_text(double seconds);

}  // namespace ovix::cli::record
