/*
 * Turns the events of a running recording into text for one of three output modes. `Human` writes
 * progress to standard error, `Jsonl` writes one compact object per line to standard output, and
 * `Json` keeps standard output for the final report, with its warnings on standard error. The
 * event methods build their text and pass it to `put`, which turns a failed terminal write into an
 * error message for the caller. Clearing the line, plain warnings and the final report ignore such
 * a failure.
 */
#include "commands/record/teleop_output.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/json/write.hpp"
#include "cli/target.hpp"
#include "cli/theme.hpp"
#include "core/codec/json_write_impl.hpp"
#include "output/diagnostics.hpp"
#include "output/report.hpp"
#include "output/style.hpp"
#include "output/value_format.hpp"

namespace ovix::cli::record {
namespace {

// Carriage return followed by the ANSI sequence that erases the whole line, so the next text is
// drawn in the same place.
constexpr std::string_view kClearLine = "\r\x1b[2K";

// `value` is a callable that writes one JSON value to the writer. Compact style and the single
// line feed at the end keep each record on one line, as JSON Lines requires.
std::string compact_json(const auto& value) {
  std::string out;
  base::json::Writer writer(out, base::json::Style::Compact);
  value(writer);
  out.push_back('\n');
  return out;
}

StyledText status_style(std::string_view status) {
  if (status == "completed") return style_bright_green_bold(status);
  if (status == "partial") return style_bright_yellow_bold(status);
  // A status that is neither "completed" nor "partial" is shown as a failure, including one added
  // later.
  return style_bright_red_bold(status);
}

std::string stderr_paint(Style style, std::string_view text) {
  // Styles are resolved for standard error here because the painted text goes there; whether
  // colour applies can differ from standard output.
  return paint_shown(style.for_stderr(), text);
}

}  // namespace

void write_json(base::json::Writer& writer, const RecordingReport& report) {
  core::codec::write_json(writer, report);
}

std::string human_text(const RecordingReport& report) {
  std::string body =
      fmt::format("\nRecording {}\nDuration: {}\nSize: {}\nOutput: {}", status_style(report.status),
                  style_bright_cyan(format_duration(report.duration_s)),
                  style_bright_cyan(format_byte_size(report.size_bytes)),
                  style_bright_cyan_bold(report.output_path));
  for (const auto& warning : report.warnings) {
    body += fmt::format("\n{} {}", style_bright_yellow_bold("warning:"), warning);
  }
  std::string note = theme::info_note("Recording finished", body);
  // Drops one closing line feed, so the "Next steps" part follows without an empty line and the
  // text ends without one; `report` appends its own.
  if (!note.empty() && note.back() == '\n') note.pop_back();
  // A partial or failed recording gets the note alone, without suggestions to view or export it.
  if (report.status != "completed") return note;
  return fmt::format("{}\n{}\nView recordings: {}\nExport a recording: {}", note,
                     style_dim("Next steps:"), style_bright_cyan_bold("ovix record list"),
                     style_bright_cyan_bold("ovix logs export --recording <RUN_ID>"));
}

TeleopTerminal TeleopTerminal::of_process(OutputMode mode) {
  TeleopTerminal terminal;
  terminal.stderr_terminal = is_terminal(Stream::Stderr);
  // Kept apart from `stderr_terminal` because it also depends on the output mode. It decides
  // whether progress is one line redrawn in place or a series of lines.
  terminal.interactive = prompting_possible(mode);
  return terminal;
}

std::string clock_text(double seconds) {
  // Fractions are cut off, and negative, infinite or NaN input becomes 0 before the cast, which
  // has no defined result for such values.
  const auto whole =
      static_cast<std::uint64_t>(std::isfinite(seconds) && seconds > 0 ? seconds : 0);
  // 3725.9 gives 3725 whole seconds and so 01:02:05. Hours are not wrapped at a day, and from 100
  // on they take more than two digits.
  return fmt::format("{:02}:{:02}:{:02}", whole / 3600, whole / 60 % 60, whole % 60);
}

TeleopOutput::TeleopOutput(OutputMode mode, std::string run_id, TeleopTerminal terminal)
    : mode_(mode), run_id_(std::move(run_id)), terminal_(std::move(terminal)) {}

std::string TeleopOutput::write_failure_text(Stream stream) {
  return stream == Stream::Stdout ? "failed to write to standard output"
                                  : "failed to write to standard error";
}

std::string TeleopOutput::failed_write_text(Stream stream) const {
  std::string text = write_failure_text(stream);
  const std::optional<int> error = terminal_.failed_write(stream);
  // EPIPE only means that the reader has gone, so the plain sentence is enough. Other errors add
  // their reason, as in "failed to write to standard output: No space left on device".
  if (error && *error != EPIPE) text += fmt::format(": {}", std::strerror(*error));
  return text;
}

std::optional<Stream> TeleopOutput::progress_stream() const {
  switch (mode_) {
    case OutputMode::Human:
      return Stream::Stderr;
    case OutputMode::Jsonl:
      return Stream::Stdout;
    case OutputMode::Json:
      break;
  }
  // Reached for `Json`, where `started` and `progress` write nothing at all.
  return std::nullopt;
}

Result<void, std::string> TeleopOutput::put(Stream stream, std::string_view text) {
  // The message is built right after the failed write, from the error the terminal has kept for
  // that stream.
  if (!terminal_.write(stream, text)) return fail(failed_write_text(stream));
  return {};
}

Result<void, std::string> TeleopOutput::put_line(const ProgressEvent& event) {
  return put(Stream::Stdout,
             compact_json([&](base::json::Writer& w) { core::codec::write_json(w, event); }));
}

void TeleopOutput::clear_progress_line() {
  // Keeps the escape sequence out of redirected output. The result is ignored because this is only
  // cosmetic, and the `put` that follows in the callers returns its own.
  if (terminal_.stderr_terminal) terminal_.write(Stream::Stderr, kClearLine);
}

void TeleopOutput::warning(std::string_view text) {
  // The result is dropped: a warning that cannot be shown does not stop the recording.
  terminal_.write(Stream::Stderr,
                  diagnostic_line("warning:", text, colour_enabled(Stream::Stderr)));
}

void TeleopOutput::failure_without_reader(std::string_view text) {
  if (mode_ == OutputMode::Human) return;
  // Goes on only when standard output has lost its reader or has already failed a write. Otherwise
  // nothing is written, so the error does not show up on standard error as well.
  if (!terminal_.reader_gone(Stream::Stdout) && !terminal_.failed_write(Stream::Stdout)) return;
  terminal_.write(Stream::Stderr, diagnostic_line("error:", text, colour_enabled(Stream::Stderr)));
}

Result<void, std::string> TeleopOutput::started() {
  switch (mode_) {
    case OutputMode::Human:
      // An interactive terminal gets the line that `progress` redraws, so a separate start message
      // is left out.
      if (terminal_.interactive) return {};
      return put(Stream::Stderr, "Recording started\n");
    case OutputMode::Json:
      return {};
    case OutputMode::Jsonl:
      return put_line(ProgressEvent{
          .event = "started", .duration_s = std::nullopt, .size_bytes = std::nullopt});
  }
  return {};
}

Result<void, std::string> TeleopOutput::progress(double elapsed_s, std::uint64_t size) {
  switch (mode_) {
    case OutputMode::Human:
      if (terminal_.interactive) {
        // Starts by clearing the line and ends without a line feed, so each call overwrites the
        // previous one. Other messages must therefore clear the line before they write.
        return put(Stream::Stderr, fmt::format("{}{} {} · {} · {}", kClearLine,
                                               stderr_paint(kAccentStyle, "Recording"),
                                               stderr_paint(kAccentStyle, clock_text(elapsed_s)),
                                               stderr_paint(kAccentStyle, format_byte_size(size)),
                                               stderr_paint(kDimStyle, "Ctrl+C to stop")));
      }
      // Without an interactive terminal each call adds a full line. Seconds are cut, not rounded,
      // so 12.9 reads "12s", and a negative or NaN time reads "0s".
      return put(Stream::Stderr,
                 fmt::format("Recording {}s · {}\n",
                             static_cast<std::uint64_t>(elapsed_s > 0 ? elapsed_s : 0),
                             format_byte_size(size)));
    case OutputMode::Json:
      return {};
    case OutputMode::Jsonl:
      // Carries the elapsed time with its fraction, unlike the text forms above.
      return put_line(
          ProgressEvent{.event = "progress", .duration_s = elapsed_s, .size_bytes = size});
  }
  return {};
}

// Writes the events in the order given and stops at the first failed write, so later ones are lost
// to the output. An empty list succeeds without writing.
Result<void, std::string> TeleopOutput::channel_events(const std::vector<ChannelEvent>& events) {
  const bool colour = colour_enabled(Stream::Stderr);
  for (const ChannelEvent& event : events) {
    const std::string_view status = to_string(event.status);
    Result<void, std::string> written;
    if (mode_ == OutputMode::Jsonl) {
      written = put(Stream::Stdout, compact_json([&](base::json::Writer& w) {
                      w.begin_object();
                      w.key("event");
                      w.string("warning");
                      w.key("run_id");
                      w.string(run_id_);
                      w.key("channel");
                      w.string(event.channel);
                      w.key("status");
                      w.string(status);
                      w.end_object();
                    }));
    } else if (mode_ == OutputMode::Json) {
      // Standard output is reserved for the report in this mode, so channel events go to standard
      // error with the bare status word.
      written =
          put(Stream::Stderr,
              diagnostic_line("warning:", fmt::format("{} {}", event.channel, status), colour));
    } else {
      // Removes the unfinished progress line, which would otherwise stand in front of the message.
      clear_progress_line();
      switch (event.status) {
        case ChannelEventStatus::Dropped:
          written =
              put(Stream::Stderr,
                  diagnostic_line(
                      "warning:", fmt::format("{} stopped producing data", event.channel), colour));
          break;
        case ChannelEventStatus::Recovered:
          // Good news, so it is a plain line without the "warning:" label that the other two cases
          // carry.
          written = put(Stream::Stderr, fmt::format("recovered: {}\n", event.channel));
          break;
        case ChannelEventStatus::Interrupted:
          written = put(
              Stream::Stderr,
              diagnostic_line(
                  "warning:",
                  fmt::format("{} was briefly interrupted and recovered", event.channel), colour));
          break;
      }
    }
    if (!written) return written;
  }
  return {};
}

Result<void, std::string> TeleopOutput::teleop_ended(const std::optional<std::string>& device_sn) {
  Result<void, std::string> written;
  switch (mode_) {
    case OutputMode::Human:
      // Succeeds silently: without an interactive terminal this mode does not announce the end.
      if (!terminal_.interactive) return {};
      clear_progress_line();
      // The line feed ends this line for good, so later output starts on a new one.
      written = put(Stream::Stderr, stderr_paint(kSuccessStyle, "Teleoperation ended") + "\n");
      break;
    case OutputMode::Json:
      written =
          put(Stream::Stderr,
              diagnostic_line("warning:", "Teleoperation ended; finalizing data captured so far.",
                              colour_enabled(Stream::Stderr)));
      break;
    case OutputMode::Jsonl:
      written = put(Stream::Stdout, compact_json([&](base::json::Writer& w) {
                      w.begin_object();
                      w.key("event");
                      w.string("teleoperation_ended");
                      w.key("run_id");
                      w.string(run_id_);
                      // A missing serial number is written as null, so consumers find the key in
                      // each such event.
                      base::json::write_or_null(w, "device_sn", device_sn);
                      w.end_object();
                    }));
      break;
  }
  // Replaces the stream's own message with a fixed one, so the caller learns which step failed but
  // not the system's reason.
  if (!written) return fail(std::string("failed to render teleoperation end status"));
  return {};
}

Result<void, std::string> TeleopOutput::report(const RecordingReport& report) {
  auto text = report_text(mode_, report);
  // The only failure passed on is that of building the text, in which case nothing has been
  // written yet.
  if (!text) return fail(std::move(text.error().message));
  text->push_back('\n');
  // A report that standard output cannot take is no failure of the run's own: the run's end
  // tells of it with its reason, as of every command's output (`exit_code_after_output`).
  (void)terminal_.write_report(Stream::Stdout, *text);
  return {};
}

}  // namespace ovix::cli::record
