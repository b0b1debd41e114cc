#pragma once

#include <optional>
#include <string>

#include "output/cli_error.hpp"
#include "output/output_mode.hpp"

namespace ovix::cli {

/// The error document of `error` as text: pretty for `Json`, compact for `Jsonl` (no final
/// "\n"); none in human mode and for `operation_cancelled`.
std::optional<std::string> render_error_json(OutputMode mode, const CliError& error);

/// The human form of `error` written to standard error: "error: <message>", then
/// "hint: <hint>" and "docs: <docs>" when present, one line each; the prefixes are styled
/// when `colour` is set, the texts never (they are made visible).
std::string human_error_text(const CliError& error, bool colour);

/// Reports `error` once in `mode`: in the JSON modes the document and "\n" on standard output
/// (nothing else); `operation_cancelled` as its bare message and "\n" on standard error in
/// every mode; otherwise the human lines on standard error. Never fails; write failures are
/// ignored.
void render_error(OutputMode mode, const CliError& error);

/// As `render_error`, but the JSON document goes to standard error (the command whose
/// standard output carries only its start-up report).
void render_error_to_stderr(OutputMode mode, const CliError& error);

/// "error:" (styled for standard error), one space and the message of `error`.
void print_error_message(const CliError& error);

}  // namespace ovix::cli
