/*
 * Builds the reports of `get` and `resources` and renders each as JSON or as text for people. A
 * device listing is first split by access flags into parameter and topic rows; both renderings
 * then walk those rows, so they show the same entries in the same order. A small function passed
 * in reads the two marks of a row, which lets one loop serve both row types.
 */
#include "commands/param/param_reports.hpp"

#include <fmt/format.h>

#include "cli/table.hpp"
#include "output/style.hpp"
#include "output/visible_text.hpp"

namespace ovix::cli {
namespace {

Cell mark(bool set) { return Cell(set ? "✓" : ""); }

// `rows` may be any list whose items have a `path`. The pair from `flags_of` must come in the
// order of the headers `first` and `second`, since nothing else ties a mark to its column.
std::string table_text(std::string_view path_header, std::string_view first,
                       std::string_view second, const auto& rows, auto flags_of) {
  Table table = new_table();
  table.set_header(
      {Cell(style_bold(path_header)), Cell(style_bold(first)), Cell(style_bold(second))});
  for (const auto& row : rows) {
    const auto [a, b] = flags_of(row);
    table.add_row({Cell(row.path), mark(a), mark(b)});
  }
  return table.render();
}

}  // namespace

void write_json(base::json::Writer& writer, const GetReport& report) {
  writer.begin_object();
  writer.key("path");
  writer.string(report.path);
  // Leaving the key out, rather than writing null, keeps an unknown type apart from a value that
  // is itself null.
  if (report.value) {
    writer.key("value");
    writer.value(*report.value);
  }
  writer.end_object();
}

std::string param_value_row(std::string_view name, const std::optional<base::json::Value>& value) {
  if (!value) return fmt::format("{} = <unrecognized value>", name);
  // As JSON, a string keeps its quotes, so the text "true" and the boolean true look different.
  return fmt::format("{} = {}", name, style_bright_cyan(base::json::to_compact(*value)));
}

std::string human_text(const GetReport& report) {
  return param_value_row(report.path, report.value);
}

ResourceListReport build_resource_list(std::string sn, const std::vector<ListedResource>& entries) {
  ResourceListReport report{std::move(sn), {}, {}};
  for (const ListedResource& entry : entries) {
    // An entry without flags gives no row, and the dereference below relies on this check.
    if (!entry.flags) continue;
    const AccessFlags& f = *entry.flags;
    // Two separate tests, not a choice: GET with SUB gives one row in each list, while an entry
    // with only the action flag passes neither.
    if (f.get || f.set) report.params.push_back({entry.path, f.get, f.set});
    if (f.sub || f.pub) report.topics.push_back({entry.path, f.sub, f.pub});
  }
  return report;
}

void write_json(base::json::Writer& writer, const ResourceListReport& report) {
  // Writes one key and its array of rows; an empty list still gives the key with an empty array.
  // `first` and `second` name the marks in the order `flags_of` returns them.
  const auto rows = [&](std::string_view key, const auto& list, std::string_view first,
                        std::string_view second, auto flags_of) {
    writer.key(key);
    writer.begin_array();
    for (const auto& row : list) {
      const auto [a, b] = flags_of(row);
      writer.begin_object();
      writer.key("path");
      writer.string(row.path);
      writer.key(first);
      writer.boolean(a);
      writer.key(second);
      writer.boolean(b);
      writer.end_object();
    }
    writer.end_array();
  };
  writer.begin_object();
  writer.key("sn");
  writer.string(report.sn);
  rows("params", report.params, "can_get", "can_set", [](const ParamRow& r) {
    return std::pair{r.can_get, r.can_set};
  });
  rows("topics", report.topics, "can_sub", "can_pub", [](const TopicRow& r) {
    return std::pair{r.can_sub, r.can_pub};
  });
  writer.end_object();
}

std::string human_text(const ResourceListReport& report) {
  const std::string params =
      table_text("Param (path)", "GET", "SET", report.params, [](const ParamRow& r) {
        return std::pair{r.can_get, r.can_set};
      });
  const std::string topics =
      table_text("Topic (path)", "SUB", "PUB", report.topics, [](const TopicRow& r) {
        return std::pair{r.can_sub, r.can_pub};
      });
  // The counts are of rows, so a path listed twice with GET counts as two parameters. The serial
  // number passes through `visible_text` before it is styled; the other way round, the colour
  // codes would be made visible as well.
  return fmt::format("device {} — {} param(s), {} topic(s)\n\nParams:\n{}\n\nTopics:\n{}",
                     style_bright_cyan(visible_text(report.sn)), report.params.size(),
                     report.topics.size(), params, topics);
}

}  // namespace ovix::cli
