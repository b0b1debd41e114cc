#include "sdk/telemetry/device_source/registries.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "sdk/telemetry/testing/fresh_serial.hpp"

namespace ovix::sdk {
namespace {

core::HmsCodesFrame codes_frame(std::vector<core::HmsErrorCode> codes, bool rising,
                                std::uint32_t power_on_s, std::uint32_t total_s,
                                std::uint32_t free_s = 0, std::uint32_t last_fall_s = 0) {
  core::HmsCodesFrame f;
  f.codes = std::move(codes);
  f.fault_rising = rising;
  f.power_on_s = power_on_s;
  f.power_on_total_s = total_s;
  f.fault_free_sec = free_s;
  f.last_fall_s = last_fall_s;
  return f;
}

TEST(ReportableCodes, ByKindAndCatalogLevel) {
  struct Case {
    std::uint8_t kind;
    std::uint16_t code;
    bool reportable;
  };
  const Case cases[] = {
      {kHandReportKind, 0x0000, false},   // no code
      {kHandReportKind, 0x0002, false},   // a hand Warning
      {kHandReportKind, 0x2102, true},    // ImmediateStop
      {kHandReportKind, 0x7777, true},    // unknown to the catalog
      {kGloveReportKind, 0x0102, false},  // a glove Warning
      {kGloveReportKind, 0x2202, true},   // a glove Error
      {0x42, 0x0002, true},               // a kind without a catalog knows no code
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_reportable_code(c.kind, c.code), c.reportable) << int(c.kind) << " " << c.code;
  }
}

TEST(MtbfState, ARisingReportableFaultIsReported) {
  const std::string glove_a = testing::fresh_serial("GLOVE-A-");
  register_mtbf_device(glove_a, 4, kGloveReportKind);
  // A glove error on component 3, 120 s after the last fault, 7,259 s powered in total.
  auto report = mtbf_on_codes_frame(glove_a, 4, codes_frame({{3, 0x2202}}, true, 500, 7'259, 120));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->error_codes, std::vector<std::string>{"11-03-2202"});
  EXPECT_EQ(report->healthy_sec, 120u);
  EXPECT_EQ(report->active_min, 120u);
  // The same fault still active, not rising: no second report.
  EXPECT_FALSE(mtbf_on_codes_frame(glove_a, 4, codes_frame({{3, 0x2202}}, false, 501, 7'260)));
  // While it is active nothing closes healthy.
  EXPECT_FALSE(mtbf_closing_report(glove_a, 4));
}

TEST(MtbfState, WarningsOtherTokensAndUnknownDevicesGiveNothing) {
  const std::string hand_b = testing::fresh_serial("HAND-B-");
  register_mtbf_device(hand_b, 9, kHandReportKind);
  // Only warnings, rising: no report, and the state counts no fault.
  EXPECT_FALSE(
      mtbf_on_codes_frame(hand_b, 9, codes_frame({{7, 0x0002}, {8, 0x0005}}, true, 100, 600)));
  const auto closing = mtbf_closing_report(hand_b, 9);
  ASSERT_TRUE(closing);
  EXPECT_TRUE(closing->error_codes.empty());
  // A frame of an older connection changes nothing and reports nothing.
  EXPECT_FALSE(mtbf_on_codes_frame(hand_b, 8, codes_frame({{7, 0x2102}}, true, 200, 700)));
  EXPECT_EQ(mtbf_closing_report(hand_b, 9), closing);
  EXPECT_FALSE(mtbf_closing_report(hand_b, 8));
  EXPECT_FALSE(mtbf_on_codes_frame("NOBODY", 9, codes_frame({{7, 0x2102}}, true, 200, 700)));
  // A registration with an older stamp keeps the newer state; a newer one starts afresh.
  register_mtbf_device(hand_b, 3, kHandReportKind);
  EXPECT_EQ(mtbf_closing_report(hand_b, 9), closing);
  register_mtbf_device(hand_b, 10, kHandReportKind);
  EXPECT_FALSE(mtbf_closing_report(hand_b, 10));  // no frame yet
  EXPECT_FALSE(mtbf_closing_report(hand_b, 9));
}

TEST(FaultIntervals, TheClosingReportCountsFromTheLaterOfFallAndFirstFrame) {
  struct Case {
    std::uint32_t first_power_on_s;
    std::uint32_t latest_power_on_s;
    std::uint32_t last_fall_s;
    std::uint32_t healthy;
  };
  const Case cases[] = {
      {100, 400, 250, 150},  // fell after the first frame
      {100, 400, 30, 300},   // fell before it
      {100, 400, 900, 0},    // a fall time ahead of the clock
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string sn = "MTBD-" + std::to_string(n++);
    register_mtbd_source(sn, 1, kHandReportKind);
    core::MtbdPeriodFrame f;
    f.power_on_total_s = 3'599;
    f.power_on_s = c.first_power_on_s;
    f.last_fall_s = c.last_fall_s;
    (void)mtbd_on_period_frame(sn, 1, f);
    f.power_on_s = c.latest_power_on_s;
    (void)mtbd_on_period_frame(sn, 1, f);
    const auto closing = mtbd_closing_report(sn, 1);
    ASSERT_TRUE(closing) << sn;
    EXPECT_EQ(closing->healthy_sec, c.healthy) << sn;
    EXPECT_EQ(closing->active_min, 59u);
    EXPECT_TRUE(closing->error_codes.empty());
  }
}

TEST(MtbdSource, RisingEdgesWithAReportableCodeAreReported) {
  const std::string hand_m = testing::fresh_serial("HAND-M-");
  struct Case {
    std::uint16_t code;
    bool reported;
  };
  const Case cases[] = {
      {0x2102, true},   // a catalog code
      {0x0002, true},   // a catalog Warning: only a report exclusion skips a known code
      {0x0000, false},  // no code
      {0x7701, false},  // unknown, low byte 1
      {0x7702, true},   // unknown, other low byte
  };
  std::uint64_t stamp = 0;
  for (const auto& c : cases) {
    register_mtbd_source(hand_m, ++stamp, kHandReportKind);
    core::MtbdPeriodFrame f;
    f.power_on_total_s = 7'200;
    f.power_on_s = 90;
    f.active = true;
    f.rising = true;
    f.free_sec = 45;
    f.rise_component_id = 7;
    f.rise_code = c.code;
    const auto report = mtbd_on_period_frame(hand_m, stamp, f);
    ASSERT_EQ(report.has_value(), c.reported) << c.code;
    if (report) {
      EXPECT_EQ(report->error_codes.size(), 1u);
      EXPECT_EQ(report->error_codes[0], fmt::format("01-07-{:04X}", c.code));
      EXPECT_EQ(report->healthy_sec, 45u);
      EXPECT_EQ(report->active_min, 120u);
    }
    EXPECT_FALSE(mtbd_closing_report(hand_m, stamp));  // the period is active
  }
  // Not rising: no report even with a code.
  core::MtbdPeriodFrame f;
  f.rise_code = 0x2102;
  EXPECT_FALSE(mtbd_on_period_frame(hand_m, stamp, f));
}

TEST(CodeCountSource, OnlyNewAndChangedCountsAreReported) {
  const std::string hand_c = testing::fresh_serial("HAND-C-");
  register_code_count_source(hand_c, 5, kHandReportKind);
  CodeCountTable table{7'260, 600, {{0x2102, 3}, {0x0002, 1}}};
  auto reports = code_count_reports(hand_c, 5, table);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].error_code, "01-00-2102");
  EXPECT_EQ(reports[0].count, 3u);
  EXPECT_EQ(reports[0].active_min, 121u);
  EXPECT_EQ(reports[0].count_start_min, 10u);
  EXPECT_TRUE(code_count_reports(hand_c, 5, table).empty());
  table.counts = {{0x2102, 3}, {0x0002, 2}, {0x3201, 1}};
  reports = code_count_reports(hand_c, 5, table);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].error_code, "01-00-0002");
  EXPECT_EQ(reports[1].error_code, "01-00-3201");
  EXPECT_TRUE(code_count_reports(hand_c, 4, table).empty());
  EXPECT_TRUE(code_count_reports("NOBODY", 5, table).empty());
}

TEST(CodeCountSource, TriggersAreHandedOutOnceAndEndWithTheSource) {
  const std::string glove_t = testing::fresh_serial("GLOVE-T-");
  register_code_count_source(glove_t, 2, kGloveReportKind);
  EXPECT_TRUE(code_count_source_for(glove_t, 2));
  EXPECT_FALSE(code_count_source_for(glove_t, 1));
  EXPECT_FALSE(take_code_count_triggers(glove_t, 1));
  auto triggers = take_code_count_triggers(glove_t, 2);
  ASSERT_TRUE(triggers);
  EXPECT_FALSE(take_code_count_triggers(glove_t, 2));
  signal_code_count(glove_t, 1);  // another stamp: no wake-up
  EXPECT_FALSE(triggers->try_recv());
  for (int i = 0; i < 20; ++i) signal_code_count(glove_t, 2);  // never blocks when full
  EXPECT_TRUE(triggers->try_recv());
  forget_code_count_source(glove_t);
  EXPECT_FALSE(code_count_source_for(glove_t, 2));
  while (triggers->try_recv()) {
  }
  const auto ended = triggers->try_recv();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code, base::channel::ChannelErrc::Closed);
}

TEST(DiagnosticsSource, KeepsTheNewerStamp) {
  register_diagnostics_source("HAND-D", 7, kHandReportKind);
  register_diagnostics_source("HAND-D", 6, kHandReportKind);
  EXPECT_TRUE(diagnostics_source_registered("HAND-D"));
  unregister_diagnostics_source("HAND-D");
  EXPECT_FALSE(diagnostics_source_registered("HAND-D"));
}

}  // namespace
}  // namespace ovix::sdk
