#pragma once

// The reports of `get` and `resources`.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "commands/param/resource_access.hpp"

namespace ovix::cli {

/// The report of `get`: the path as the user typed it and the decoded value, absent when the
/// value's type is not known to this program.
struct GetReport {
  std::string path;
  std::optional<base::json::Value> value;
};

/// {"path", "value"}; "value" omitted when absent.
void write_json(base::json::Writer& writer, const GetReport& report);
/// `param_value_row` of the report.
std::string human_text(const GetReport& report);

/// The human row of a parameter value: "{name} = {value}", the value as compact JSON in bright
/// cyan (standard output's colour), or "{name} = <unrecognized value>" without a value.
std::string param_value_row(std::string_view name, const std::optional<base::json::Value>& value);

struct ParamRow {
  std::string path;
  bool can_get = false;
  bool can_set = false;
};

struct TopicRow {
  std::string path;
  bool can_sub = false;
  bool can_pub = false;
};

/// The report of `resources`.
struct ResourceListReport {
  std::string sn;
  std::vector<ParamRow> params;
  std::vector<TopicRow> topics;
};

/// The rows of `resources`, in listing order: an entry allowing GET or SET gives a parameter
/// row, one allowing SUB or PUB a topic row (an entry may give both, or neither: ACTION only,
/// no marks); the entries of one path are not merged.
ResourceListReport build_resource_list(std::string sn, const std::vector<ListedResource>& entries);

/// {"sn", "params": [{"path", "can_get", "can_set"}], "topics": [{"path", "can_sub", "can_pub"}]}.
void write_json(base::json::Writer& writer, const ResourceListReport& report);
/// "device {sn} — {n} param(s), {m} topic(s)\n\nParams:\n{table}\n\nTopics:\n{table}", the
/// serial number in bright cyan, the tables in the standard style with bold headers and "✓"
/// for a set mark.
std::string human_text(const ResourceListReport& report);

}  // namespace ovix::cli
