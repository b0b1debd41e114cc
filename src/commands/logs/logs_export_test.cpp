/*
 * Pins the exact text and JSON of the support bundle's report, the size wording with its warning
 * limit, and the rules that turn an output argument into a path. The cases call the helpers
 * directly, so no bundle is built and no device is needed. One report object is filled in two
 * steps, first with zero counts and then with some set, to show which lines appear only then.
 */
#include "commands/logs/logs_export.hpp"

#include <gtest/gtest.h>

#include "output/report.hpp"
#include "output/value_format.hpp"
#include "support/temp_dir.hpp"

namespace ovix::cli::logs {
namespace {

namespace fs = std::filesystem;

TEST(SupportBundle, SizeTextAndTheWarningAt300MiB) {
  // The unit changes one byte past each power of 1024: 1048576 / 1024 still prints as 1024.0 KiB,
  // and one byte more as 1.0 MiB.
  const std::pair<std::uint64_t, const char*> sizes[] = {
      {1024, "1024 B"},     {1025, "1.0 KiB"},          {1048576, "1024.0 KiB"},
      {1048577, "1.0 MiB"}, {1073741824, "1024.0 MiB"}, {1073741825, "1.0 GiB"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(format_export_size(bytes), text) << bytes;
  EXPECT_FALSE(bundle_size_warning(314572800));
  EXPECT_EQ(bundle_size_warning(314572801),
            "bundle exceeds 300 MB \u2014 consider using --days to narrow the range");
}

TEST(SupportBundle, OutputPathRules) {
  test::TempDir dir;
  const std::string name = "ovix-logs-abc123-20261228-101010.zip";
  EXPECT_EQ(*resolve_bundle_path(std::nullopt, name), fs::current_path() / name);
  EXPECT_EQ(*resolve_bundle_path(dir.path().string(), name), dir.path() / name);
  // Nothing exists at this path, so the trailing separator alone makes it a directory.
  EXPECT_EQ(*resolve_bundle_path((dir / "new").string() + "/", name), dir / "new" / name);
  // Where a backslash is an ordinary name character it stays in the path, so the expected value is
  // built from the same text.
  EXPECT_EQ(*resolve_bundle_path((dir / "new").string() + "\\", name),
            fs::path((dir / "new").string() + "\\") / name);
  EXPECT_EQ(*resolve_bundle_path((dir / "b.zip").string(), name), dir / "b.zip");
}

TEST(SupportBundle, ReportTextShowsOnlyWhatHappened) {
  ExportRenderReport r;
  r.log_directory = "/l";
  r.date_range = "2026-12-28 .. 2026-12-28";
  r.text_sources = {"sdk", "cli"};
  r.diagnosis_summary = "skipped (no device found)";
  r.output_path = "/o/b.zip";
  r.output_size = "1.0 KiB";
  r.logs_summary = "skipped (no log files exported)";
  EXPECT_EQ(human_text(r),
            "\nLog directory: /l\nDate range: 2026-12-28 .. 2026-12-28\nText sources: sdk, cli\n"
            "Include dumps: no\nDiscovered: 0, selected: 0, exported: 0\n"
            "\nLogs: skipped (no log files exported)\n\nSnapshot: ok\nDiagnosis: skipped (no "
            "device found)\n"
            "\nOutput: /o/b.zip (1.0 KiB)");
  r.flash_logs = 1;
  r.recordings = 2;
  r.failures = 3;
  r.failed_items = {"device_connect: device 127.0.0.1:9: refused", "diagnosis: no device",
                    "x (devices/a.json): y"};
  r.warnings = {"w1"};
  const std::string text = human_text(r);
  EXPECT_NE(
      text.find("Device state: 0 snapshot(s), 1 flash log(s)\nRecordings: 2 run(s), raw data (not "
                "redacted)\n3 failures: see manifest.json for details\n"
                "  - device_connect: device 127.0.0.1:9: refused\n  - diagnosis: no device\n"
                "  - x (devices/a.json): y\n"),
      std::string::npos)
      << text;
  // Warnings close the text, with no line break after the last.
  EXPECT_TRUE(text.ends_with("\nwarning: w1")) << text;
  const std::string doc = *report_text(OutputMode::Jsonl, r);
  EXPECT_TRUE(doc.starts_with(
      R"({"log_directory":"/l","date_range":"2026-12-28 .. 2026-12-28","text_sources":["sdk","cli"],)"
      R"("include_dump":false,"discovered":0,"selected":0,"exported":0,"snapshot_status":"ok",)"))
      << doc;
  // The x delimiter is needed because the text itself holds a closing parenthesis followed by a
  // quote, which would end a plain raw string early.
  EXPECT_TRUE(doc.ends_with(
      R"x("failures":3,"failed_items":["device_connect: device 127.0.0.1:9: refused","diagnosis: no device",)x"
      R"x("x (devices/a.json): y"],"logs_summary":"skipped (no log files exported)","warnings":["w1"],"exported_at":""})x"))
      << doc;
}

}  // namespace
}  // namespace ovix::cli::logs
