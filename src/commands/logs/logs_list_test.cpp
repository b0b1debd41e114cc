/*
 * Checks the listing's size texts, its human and JSON layouts and its sort order on values made by
 * hand, so no log directory is read. The JSON and the empty listing are compared in full, which
 * makes key order, spacing and line breaks part of the contract. The table is only searched for
 * its parts.
 */
#include "commands/logs/logs_list.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "output/report.hpp"
#include "support/temp_dir.hpp"

namespace ovix::cli::logs {
namespace {

using namespace std::chrono;

TEST(LogsList, SizeTextBoundaries) {
  // Each unit starts one byte past the round number, and with no unit above MiB, 5ull << 30 bytes
  // give 5 * 1024 = 5120.0 MiB.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},           {1024, "1024 B"},           {1025, "1.0 KiB"}, {1048576, "1024.0 KiB"},
      {1048577, "1.0 MiB"}, {5ull << 30, "5120.0 MiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(log_size_text(bytes), text) << bytes;
}

TEST(LogsList, LogDirReportInBothLayouts) {
  const LogDirReport report{"/home/a/.ovix/logs"};
  EXPECT_EQ(*report_text(OutputMode::Jsonl, report), R"({"path":"/home/a/.ovix/logs"})");
  EXPECT_EQ(*report_text(OutputMode::Json, report), "{\n  \"path\": \"/home/a/.ovix/logs\"\n}");
  EXPECT_EQ(*report_text(OutputMode::Human, report), "/home/a/.ovix/logs");
}

TEST(LogsList, ReportTextAndDocument) {
  LogListReport report;
  report.directory = "/logs";
  report.date_range = "up to 2026-12-28";
  report.total = 0;
  EXPECT_EQ(human_text(report),
            "Log directory: /logs\nDate range: up to 2026-12-28 (all time)\n"
            "Total files: 0  (shown: 0)\nhint: no log files found\n");
  // An unset day limit is written as null, so the key is present with and without a limit.
  EXPECT_EQ(
      *report_text(OutputMode::Jsonl, report),
      R"({"directory":"/logs","date_range":"up to 2026-12-28","days":null,"total":0,"shown":0,"files":[]})");

  report.days = 3;
  report.date_range = "2026-12-25 .. 2026-12-28";
  report.total = report.shown = 1;
  report.files.push_back({"sdk", "sdk_2026-12-28.log", "log", 1025, year{2026} / 12 / 28});
  const std::string text = human_text(report);
  EXPECT_NE(text.find("Date range: 2026-12-25 .. 2026-12-28 (last 3 day(s))\n"), std::string::npos);
  EXPECT_NE(text.find("Date"), std::string::npos);
  // The source cell is padded to the six characters of its header, Source.
  EXPECT_NE(text.find("│ 2026-12-28 ┆ sdk    ┆ log  ┆ sdk_2026-12-28.log ┆ 1.0 KiB │"),
            std::string::npos)
      << text;
  EXPECT_EQ(
      *report_text(OutputMode::Jsonl, report),
      R"({"directory":"/logs","date_range":"2026-12-25 .. 2026-12-28","days":3,"total":1,"shown":1,)"
      R"("files":[{"source":"sdk","date":"2026-12-28","file_name":"sdk_2026-12-28.log","kind":"log","size_bytes":1025}]})");
}

TEST(LogsList, NewestDayFirstThenSourceThenName) {
  auto entry = [](std::string prefix, int day, std::string name) {
    ::ovix::doctor::LogFileEntry e;
    e.source = ::ovix::doctor::LogSource::from_prefix(prefix);
    e.date = year{2026} / 12 / day;
    e.file_name = std::move(name);
    return e;
  };
  // Day 28 comes first: sdk_a and sdk_c by name, then zz, whose prefix is none of the fixed
  // sources. Day 27 follows with sdk_b before cli_a, as sdk ranks above cli.
  std::vector<::ovix::doctor::LogFileEntry> files = {
      entry("cli", 27, "cli_a"), entry("sdk", 27, "sdk_b"), entry("zz", 28, "zz"),
      entry("sdk", 28, "sdk_c"), entry("sdk", 28, "sdk_a")};
  sort_log_files(files);
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.file_name);
  EXPECT_EQ(names, (std::vector<std::string>{"sdk_a", "sdk_c", "zz", "sdk_b", "cli_a"}));
}

}  // namespace
}  // namespace ovix::cli::logs
