#pragma once

#include <concepts>
#include <string>
#include <type_traits>

#include "base/json/write.hpp"
#include "base/result.hpp"
#include "output/output_mode.hpp"
#include "output/stream.hpp"

namespace ovix::cli {

/// Why a report could not be serialized (the serializer's message).
struct ReportError {
  std::string message;
};

/// A report prints in every output mode: `write_json(writer, report)` writes its fields in
/// declaration order under their JSON names (returning nothing, or a `Result<void,
/// ReportError>` when serialization can fail), and `human_text(report)` gives its human form.
/// Both are found by argument-dependent lookup beside the report type.
template <class R>
concept Report = requires(const R& report, base::json::Writer& writer) {
  { human_text(report) } -> std::convertible_to<std::string>;
  write_json(writer, report);
};

/// The text `render_report` prints for `report` in `mode`, without the final "\n": the pretty
/// document (`Json`), the compact one (`Jsonl`) or the human form. Built whole in memory, so
/// a serialization failure prints nothing.
template <Report R>
Result<std::string, ReportError> report_text(OutputMode mode, const R& report) {
  if (mode == OutputMode::Human) return std::string(human_text(report));
  std::string out;
  out.reserve(128);
  base::json::Writer writer(
      out, mode == OutputMode::Json ? base::json::Style::Pretty : base::json::Style::Compact);
  using Returned = decltype(write_json(writer, report));
  if constexpr (std::is_void_v<Returned>) {
    write_json(writer, report);
  } else {
    auto written = write_json(writer, report);
    if (!written) return fail(std::move(written.error()));
  }
  return out;
}

/// Prints `report` in `mode` on standard output followed by one "\n", in one write. A
/// serialization failure is returned and nothing is printed; a failed write is not reported.
template <Report R>
Result<void, ReportError> render_report(OutputMode mode, const R& report) {
  auto text = report_text(mode, report);
  if (!text) return fail(std::move(text.error()));
  text->push_back('\n');
  write_to(Stream::Stdout, *text);
  return {};
}

/// The same routine under the name some commands use for it.
template <Report R>
Result<void, ReportError> emit_report(OutputMode mode, const R& report) {
  return render_report(mode, report);
}

}  // namespace ovix::cli
