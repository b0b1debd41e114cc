/*
 * Checks the exact output of the `get` and `resources` reports, with standard output captured so
 * that colour is under the test's control. Reports are built by hand or from a made-up listing,
 * then rendered through `report_text` in the mode under test. Whole strings are compared, so key
 * order, spacing and table borders are all part of what is fixed here.
 */
#include "commands/param/param_reports.hpp"

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "commands/param/resource_access_test_support.hpp"
#include "output/report.hpp"
#include "output/stream.hpp"
#include "support/json.hpp"

namespace ovix::cli {
namespace {

using test::json_value;

using test::listed;

// The capture writes to `out_`, so `out_` has to be declared first: members are built in order and
// destroyed in reverse, which keeps the string alive for as long as the capture.
class ParamReports : public ::testing::Test {
 protected:
  std::string out_;
  StreamCapture capture_{Stream::Stdout, out_};
};

TEST_F(ParamReports, GetReportInEveryMode) {
  // The input has "b" before "a" while the expected texts have "a" first: the output does not keep
  // the order in which the keys were typed.
  const GetReport report{"hand.side", json_value(R"({"b":[1,2],"a":"x"})")};
  EXPECT_EQ(*report_text(OutputMode::Human, report), R"(hand.side = {"a":"x","b":[1,2]})");
  EXPECT_EQ(*report_text(OutputMode::Jsonl, report),
            R"({"path":"hand.side","value":{"a":"x","b":[1,2]}})");
  EXPECT_EQ(
      *report_text(OutputMode::Json, report),
      "{\n  \"path\": \"hand.side\",\n  \"value\": {\n    \"a\": \"x\",\n    \"b\": [\n      1,\n"
      "      2\n    ]\n  }\n}");
  // Without a value the text form shows a placeholder and the JSON form has only the path.
  const GetReport unknown{"odd", std::nullopt};
  EXPECT_EQ(*report_text(OutputMode::Human, unknown), "odd = <unrecognized value>");
  EXPECT_EQ(*report_text(OutputMode::Jsonl, unknown), R"({"path":"odd"})");
}

TEST(ParamValueRow, ValueInBrightCyanWhereStandardOutputHasColour) {
  std::string out;
  // This test makes its own capture with terminal and colour switched on, which the fixture's
  // capture does not ask for. Only the value stands between the colour codes; the name and the
  // equals sign stay plain.
  StreamCapture colour(Stream::Stdout, out, /*terminal=*/true, /*colour=*/true);
  EXPECT_EQ(param_value_row("enabled", base::json::Value(true)),
            "enabled = \x1b[38;5;14mtrue\x1b[0m");
  // The quote inside the string is escaped as JSON, and the outer quotes are coloured with the
  // rest of the value.
  EXPECT_EQ(param_value_row("name", base::json::Value("a\"b")),
            "name = \x1b[38;5;14m\"a\\\"b\"\x1b[0m");
  // The placeholder stays plain even where colour is on.
  EXPECT_EQ(param_value_row("x", std::nullopt), "x = <unrecognized value>");
}

TEST_F(ParamReports, RowsFollowTheListing) {
  // The five flags are GET, SET, SUB, PUB and ACTION, in that order.
  const std::vector<ListedResource> entries = {
      listed("gain", AccessFlags{true, false, false, false, false}),
      listed("stream", AccessFlags{true, false, true, false, false}),   // both tables
      listed("reboot", AccessFlags{false, false, false, false, true}),  // action only: neither
      listed("quiet", AccessFlags{}),                                   // nothing: neither
      listed("unflagged", std::nullopt),                                // no marks: neither
      listed("mode", AccessFlags{true, false, false, false, false}),
      listed("mode", AccessFlags{false, true, false, false, false}),  // not merged
      listed("cmd", AccessFlags{false, false, false, true, false}),
  };
  const ResourceListReport report = build_resource_list("SN1", entries);
  // Eight entries give four parameter rows and two topic rows: "stream" counts in both lists, and
  // three entries give nothing.
  EXPECT_EQ(*report_text(OutputMode::Jsonl, report),
            R"({"sn":"SN1","params":[{"path":"gain","can_get":true,"can_set":false},)"
            R"({"path":"stream","can_get":true,"can_set":false},)"
            R"({"path":"mode","can_get":true,"can_set":false},)"
            R"({"path":"mode","can_get":false,"can_set":true}],)"
            R"("topics":[{"path":"stream","can_sub":true,"can_pub":false},)"
            R"({"path":"cmd","can_sub":false,"can_pub":true}]})");
}

TEST_F(ParamReports, ResourceTables) {
  // Two parameters and one topic show both table shapes: the dashed line stands between data rows,
  // so a table with one row has none. The first column is as wide as its longest cell, here the 12
  // characters of "Param (path)", plus a space on each side.
  const ResourceListReport report = build_resource_list(
      "OVXH2R-0001", {listed("handedness", AccessFlags{true, false, false, false, false}),
                      listed("ip_address", AccessFlags{true, true, false, false, false}),
                      listed("joint_states", AccessFlags{false, false, true, false, false})});
  EXPECT_EQ(*report_text(OutputMode::Human, report),
            "device OVXH2R-0001 — 2 param(s), 1 topic(s)\n"
            "\n"
            "Params:\n"
            "┌──────────────┬─────┬─────┐\n"
            "│ Param (path) ┆ GET ┆ SET │\n"
            "╞══════════════╪═════╪═════╡\n"
            "│ handedness   ┆ ✓   ┆     │\n"
            "├╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌┼╌╌╌╌╌┤\n"
            "│ ip_address   ┆ ✓   ┆ ✓   │\n"
            "└──────────────┴─────┴─────┘\n"
            "\n"
            "Topics:\n"
            "┌──────────────┬─────┬─────┐\n"
            "│ Topic (path) ┆ SUB ┆ PUB │\n"
            "╞══════════════╪═════╪═════╡\n"
            "│ joint_states ┆ ✓   ┆     │\n"
            "└──────────────┴─────┴─────┘");
}

TEST_F(ParamReports, EmptyListingShowsHeadersAndEmptyArrays) {
  const ResourceListReport report = build_resource_list("SN\x1b[2J", {});
  EXPECT_EQ(*report_text(OutputMode::Human, report),
            "device SN\\x1b[2J — 0 param(s), 0 topic(s)\n"
            "\n"
            "Params:\n"
            "┌──────────────┬─────┬─────┐\n"
            "│ Param (path) ┆ GET ┆ SET │\n"
            "╞══════════════╪═════╪═════╡\n"
            "└──────────────┴─────┴─────┘\n"
            "\n"
            "Topics:\n"
            "┌──────────────┬─────┬─────┐\n"
            "│ Topic (path) ┆ SUB ┆ PUB │\n"
            "╞══════════════╪═════╪═════╡\n"
            "└──────────────┴─────┴─────┘");
  EXPECT_EQ(*report_text(OutputMode::Jsonl, report),
            R"({"sn":"SN\u001b[2J","params":[],"topics":[]})");
}

}  // namespace
}  // namespace ovix::cli
