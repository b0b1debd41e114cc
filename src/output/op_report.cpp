/*
 * Renders one operation report in two forms, a JSON object for programs and a single line for
 * people. The JSON form streams its keys in the order of the calls, so moving a call changes the
 * output.
 */
#include "output/op_report.hpp"

#include <fmt/format.h>

#include <cmath>

#include "base/json/write.hpp"
#include "output/error_object.hpp"
#include "output/style.hpp"
#include "output/visible_text.hpp"

namespace ovix::cli {

void write_json(base::json::Writer& writer, const OpReport& report) {
  writer.begin_object();
  writer.key("sn");
  writer.string(report.sn);
  writer.key("status");
  writer.string(report.status);
  // An absent address leaves its key out entirely, whereas "duration_s" is always present and may
  // be null.
  const auto optional_string = [&](std::string_view key, const std::optional<std::string>& v) {
    if (!v) return;
    writer.key(key);
    writer.string(*v);
  };
  optional_string("address", report.address);
  optional_string("address_before", report.address_before);
  optional_string("address_after", report.address_after);
  writer.key("duration_s");
  // JSON has no form for infinity or NaN, so such a duration becomes null like a missing one.
  if (report.duration_s && std::isfinite(*report.duration_s)) {
    // Rounds to tenths: 12.34 becomes 123.4, then 123, then 12.3.
    writer.number(std::round(*report.duration_s * 10.0) / 10.0);
  } else {
    writer.null();
  }
  base::json::write_or_null(writer, "note", report.note);
  if (report.error) {
    writer.key("error");
    writer.value(ErrorObject::to_value(*report.error));
  }
  writer.end_object();
}

std::string human_text(const OpReport& report) {
  std::string line = visible_text(report.sn);
  // The arrow appears only for a real change of address. If both are equal or one is missing, a
  // single address is shown, preferring the one before, then the one after, then `address`; with
  // none, the column is left out.
  if (report.address_before && report.address_after &&
      *report.address_before != *report.address_after) {
    line += fmt::format("  {} -> {}", visible_text(*report.address_before),
                        visible_text(*report.address_after));
  } else if (const std::optional<std::string>& first = report.address_before ? report.address_before
                                                       : report.address_after ? report.address_after
                                                                              : report.address) {
    line += "  " + visible_text(*first);
  }
  line += "  " + status_word_style(report.status).render();
  if (report.note) line += "  [" + visible_text(*report.note) + "]";
  if (report.duration_s) line += fmt::format("  ({:.1f} s)", *report.duration_s);
  return line;
}

}  // namespace ovix::cli
