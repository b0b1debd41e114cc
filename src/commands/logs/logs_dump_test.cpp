/*
 * Checks how a dump report with hand-built rows is rendered as human text and as JSONL, and
 * whether it counts as failed; no device or file is touched.
 */
#include "commands/logs/logs_dump.hpp"

#include <gtest/gtest.h>

#include "output/report.hpp"

namespace ovix::cli::logs {
namespace {

// Without `error` the row's error stays absent; the paths stay absent too until a test sets them.
DumpDevice row(std::string sn, std::string status, std::optional<std::string> error = {}) {
  DumpDevice d;
  d.sn = std::move(sn);
  d.status = std::move(status);
  d.error = std::move(error);
  return d;
}

TEST(LogsDumpReport, AStoppedRunSaysWhatItWroteAndWhichDeviceItKeptFromItsDump) {
  DumpReport report;
  DumpDevice dumped = row("ZH2K01", "ok");
  dumped.snapshot_path = "/out/ZH2K01_s_device.json";
  dumped.flash_path = "/out/ZH2K01_s_flash.jsonl";
  report.devices = {dumped, row("ZH2K02", "interrupted", "stopped before its dump began")};
  const std::string text = human_text(report);
  // The counts cover both rows: 1 dumped + 1 interrupted = 2.
  EXPECT_TRUE(text.starts_with("2 device(s): 1 dumped, 0 skipped, 0 failed, 1 interrupted\n"))
      << text;
  // The newlines around each path pin it to a whole line; the last entry has no closing one, so it
  // may end the text.
  for (const char* line : {"\n- /out/ZH2K01_s_device.json\n", "\n- /out/ZH2K01_s_flash.jsonl\n",
                           "\n- ZH2K02: stopped before its dump began"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  }
  EXPECT_NE(report_text(OutputMode::Jsonl, report)->find(R"("sn":"ZH2K02","status":"interrupted")"),
            std::string::npos);
  EXPECT_FALSE(dump_report_failed(report)) << "its code is the stop's, not a failed row's";

  // Without a stop the summary has no such part.
  report.devices = {dumped, row("ZG1K03", "failed", "unreachable")};
  // The newline right after "1 failed" is what proves that no interrupted count follows.
  EXPECT_TRUE(human_text(report).starts_with("2 device(s): 1 dumped, 0 skipped, 1 failed\n"));
}

}  // namespace
}  // namespace ovix::cli::logs
