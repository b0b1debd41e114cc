/*
 * Turns a `CliError` into output for the run's mode and picks the stream. Both public renderers go
 * through `render`, which tries `render_error_json` first and falls back to text on standard error
 * when it returns none. The stream argument therefore matters only for JSON output.
 */
#include "output/render_error.hpp"

#include "base/json/write.hpp"
#include "output/diagnostics.hpp"
#include "output/error_object.hpp"
#include "output/stream.hpp"
#include "output/visible_text.hpp"

namespace ovix::cli {
namespace {

void render(OutputMode mode, const CliError& error, Stream json_stream) {
  if (auto text = render_error_json(mode, error)) {
    text->push_back('\n');
    write_to(json_stream, *text);
    return;
  }
  // Reached in the JSON modes too, because `render_error_json` returns none for a cancellation: it
  // prints the bare message, without the "error:" label, and leaves standard output empty.
  if (error.reason == CliErrorCode::OperationCancelled) {
    write_to(Stream::Stderr, visible_text(error.message) + "\n");
    return;
  }
  // Colour is decided for standard error, the stream written here, whatever `json_stream` is.
  write_to(Stream::Stderr, human_error_text(error, colour_enabled(Stream::Stderr)));
}

}  // namespace

std::optional<std::string> render_error_json(OutputMode mode, const CliError& error) {
  if (mode == OutputMode::Human || error.reason == CliErrorCode::OperationCancelled) {
    return std::nullopt;
  }
  // The texts of an error often come from arguments and devices: no control character of
  // them reaches a terminal that shows the document.
  const base::json::Value document = error_document(error);
  constexpr auto kEscape = base::json::Escape::Controls;
  return mode == OutputMode::Json ? base::json::to_pretty(document, kEscape)
                                  : base::json::to_compact(document, kEscape);
}

std::string human_error_text(const CliError& error, bool colour) {
  std::string text = diagnostic_line("error:", error.message, colour);
  if (error.hint) text += diagnostic_line("hint:", *error.hint, colour);
  if (error.docs) text += diagnostic_line("docs:", *error.docs, colour);
  return text;
}

void render_error(OutputMode mode, const CliError& error) { render(mode, error, Stream::Stdout); }

void render_error_to_stderr(OutputMode mode, const CliError& error) {
  render(mode, error, Stream::Stderr);
}

void print_error_message(const CliError& error) { print_error_chain(error.message); }

}  // namespace ovix::cli
