/*
 * Checks that printing a report gives one document and one newline in each output mode, and
 * nothing at all when serialization fails. A small local report type exercises the generic path,
 * from `render_report` through `report_text` to the type's own `write_json` and `human_text`; the
 * operation report and the user view texts are then compared with their expected wording. Output
 * accumulates in the fixture's strings, so a test that prints twice clears `out_` in between.
 */
#include "output/report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "output/op_report.hpp"
#include "output/view_text.hpp"

namespace ovix::cli {
namespace {

struct ListReport {
  std::string name;
  std::vector<int> items;
  // Stays false where a test's braces give just the name and the items.
  bool fail = false;
};

// Lives in the namespace of `ListReport` so that argument-dependent lookup finds it. Returning a
// `Result` instead of void selects the branch of `report_text` that checks for an error.
Result<void, ReportError> write_json(base::json::Writer& w, const ListReport& r) {
  if (r.fail) return fail(ReportError{"map key must be a string"});
  w.begin_object();
  w.key("name");
  w.string(r.name);
  w.key("items");
  w.begin_array();
  for (const int i : r.items) w.integer(i);
  w.end_array();
  w.end_object();
  return {};
}
std::string human_text(const ListReport& r) { return "list " + r.name; }

class ReportTest : public ::testing::Test {
 protected:
  std::string out_;
  std::string err_;
  // Initialised after the strings they point to and destroyed before them. Terminal and colour
  // default to false, so the texts carry no escapes.
  StreamCapture out_capture_{Stream::Stdout, out_};
  StreamCapture err_capture_{Stream::Stderr, err_};
};

TEST_F(ReportTest, EachModePrintsOneDocumentAndOneNewline) {
  const ListReport report{"b", {1, 2}};
  ASSERT_TRUE(render_report(OutputMode::Json, report));
  // The last newline comes from `render_report`; `write_json` ends at the closing brace.
  EXPECT_EQ(out_, "{\n  \"name\": \"b\",\n  \"items\": [\n    1,\n    2\n  ]\n}\n");
  out_.clear();
  ASSERT_TRUE(render_report(OutputMode::Jsonl, report));
  EXPECT_EQ(out_, "{\"name\":\"b\",\"items\":[1,2]}\n");
  out_.clear();
  ASSERT_TRUE(emit_report(OutputMode::Human, report));
  EXPECT_EQ(out_, "list b\n");
  EXPECT_EQ(err_, "");
}

TEST_F(ReportTest, EmptyListsAreWrittenAsBrackets) {
  ASSERT_TRUE(render_report(OutputMode::Json, ListReport{"e", {}}));
  // An empty list stays on one line even in the pretty style.
  EXPECT_EQ(out_, "{\n  \"name\": \"e\",\n  \"items\": []\n}\n");
  out_.clear();
  ASSERT_TRUE(render_report(OutputMode::Jsonl, ListReport{"e", {}}));
  EXPECT_EQ(out_, "{\"name\":\"e\",\"items\":[]}\n");
}

TEST_F(ReportTest, ASerializationFailurePrintsNothing) {
  const auto result = render_report(OutputMode::Json, ListReport{"x", {}, true});
  // An assertion rather than an expectation, because `error()` may be read only when the result is
  // a failure.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "map key must be a string");
  EXPECT_EQ(out_, "");
}

TEST_F(ReportTest, OpReportDocumentKeepsFieldOrderAndNulls) {
  OpReport report;
  report.sn = "OVX2K001";
  report.status = "ok";
  report.address_before = "192.168.1.20";
  report.address_after = "192.168.1.30";
  report.duration_s = 12.34;
  ASSERT_TRUE(render_report(OutputMode::Jsonl, report));
  // 12.34 is written with one decimal, as 12.3. The unset `note` stays as null, while the unset
  // `address` and `error` are left out.
  EXPECT_EQ(out_,
            "{\"sn\":\"OVX2K001\",\"status\":\"ok\",\"address_before\":\"192.168.1.20\","
            "\"address_after\":\"192.168.1.30\",\"duration_s\":12.3,\"note\":null}\n");
  out_.clear();
  OpReport failed;
  failed.sn = "OVX2K001";
  failed.error = CliError::make(CliErrorCode::NotBack, "device did not come back");
  ASSERT_TRUE(render_report(OutputMode::Jsonl, failed));
  // `status` reads "failed" although the test sets only `sn` and `error`. The unset addresses
  // disappear, but `duration_s` stays as null.
  EXPECT_EQ(out_,
            "{\"sn\":\"OVX2K001\",\"status\":\"failed\",\"duration_s\":null,\"note\":null,"
            "\"error\":{\"code\":1,\"hint\":\"\",\"kind\":\"failed\",\"message\":\"device did "
            "not come back\",\"reason\":\"not_back\"}}\n");
}

TEST_F(ReportTest, OpReportLine) {
  struct Case {
    std::optional<std::string> before, after, plain, note;
    std::optional<double> duration;
    std::string status;
    std::string expected;
  };
  // Two different addresses are joined by an arrow and two equal ones shown once; `after` wins
  // over `plain`, so the fourth case shows 10.0.0.3. The duration 8.25 lies exactly half way and
  // prints as 8.2.
  const std::vector<Case> cases = {
      {"10.0.0.2", "10.0.0.3", {}, {}, 8.25, "ok", "SN1  10.0.0.2 -> 10.0.0.3  ok  (8.2 s)"},
      {"10.0.0.2", "10.0.0.2", {}, {}, {}, "already_at", "SN1  10.0.0.2  already_at"},
      {{}, {}, "10.0.0.9", "stored", {}, "written", "SN1  10.0.0.9  written  [stored]"},
      {{}, "10.0.0.3", "10.0.0.9", {}, {}, "cancelled", "SN1  10.0.0.3  cancelled"},
      {{}, {}, {}, {}, {}, "failed", "SN1  failed"},
  };
  for (const Case& c : cases) {
    OpReport r;
    r.sn = "SN1";
    r.status = c.status;
    r.address_before = c.before;
    r.address_after = c.after;
    r.address = c.plain;
    r.note = c.note;
    r.duration_s = c.duration;
    EXPECT_EQ(human_text(r), c.expected);
  }
  std::string coloured;
  // Needed for its colour setting alone: `human_text` returns its text instead of writing it, but
  // styles the status according to standard output's colour decision.
  StreamCapture colour(Stream::Stdout, coloured, true, true);
  OpReport r;
  r.sn = "SN1";
  r.status = "ok";
  EXPECT_EQ(human_text(r), "SN1  \x1b[38;5;10m\x1b[1mok\x1b[0m");
}

TEST_F(ReportTest, UserViewTexts) {
  EXPECT_EQ(action_view_text("Switched to user 'ada'"), "✔ Switched to user 'ada'");
  // 1536 / 1024 = 1.5, hence "1.5 KB".
  EXPECT_EQ(export_view_text("ada", "/tmp/ada.zip", 1536, "  hand_model.urdf"),
            "✔ Exported calibration data for user 'ada' → /tmp/ada.zip (1.5 KB)\n"
            "Contents:\n  hand_model.urdf");
  // Without a size the parentheses go too, while empty contents still leave the heading and its
  // newline.
  EXPECT_EQ(export_view_text("ada", "/tmp/ada.zip", std::nullopt, ""),
            "✔ Exported calibration data for user 'ada' → /tmp/ada.zip\nContents:\n");
  // The first name is the user created, the second the one who stays current.
  EXPECT_EQ(import_view_text("bob", "ada", "  x"),
            "✔ Created user 'bob' and imported calibration data.\n"
            "Current user: 'ada' (unchanged).\nInstalled:\n  x");
  EXPECT_EQ(preview_view_text("p"), "Bundle preview:\np");
}

}  // namespace
}  // namespace ovix::cli
