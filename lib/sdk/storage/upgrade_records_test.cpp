/*
 * Tests the rollback document and the progress reports. The document is compared as exact text and
 * also parsed, for empty snapshots and for the largest values; the reports are collected by a sink
 * and compared as a list.
 */
#include "sdk/storage/upgrade_records.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/codec/toml_library.hpp"

namespace ovix::sdk {
namespace {

TEST(RollbackOutcome, FieldsInOrderAndAbsentVersionsLeftOut) {
  RollbackOutcome outcome;
  outcome.slave_bitmap = 0x0000000F;
  outcome.duration_ms = 1250;
  outcome.before = {"1.2.0", "0102a0", "0a0b"};
  // The missing third version must leave no line at all under "[after]", not an empty string.
  outcome.after = {"1.1.9", "0101ff", std::nullopt};
  EXPECT_EQ(rollback_outcome_text(outcome),
            "slave_bitmap = 15\n"
            "duration_ms = 1250\n"
            "\n[before]\n"
            "firmware_version = \"1.2.0\"\n"
            "master_version_detail_hex = \"0102a0\"\n"
            "slave_version_hex = \"0a0b\"\n"
            "\n[after]\n"
            "firmware_version = \"1.1.9\"\n"
            "master_version_detail_hex = \"0101ff\"\n");

  // A default outcome has no versions, yet both tables must exist and be empty.
  const toml::table none = toml::parse(rollback_outcome_text(RollbackOutcome{}));
  ASSERT_TRUE(none["before"].is_table());
  EXPECT_TRUE(none["before"].as_table()->empty());
  EXPECT_TRUE(none["after"].as_table()->empty());
  EXPECT_EQ(none["slave_bitmap"].value<std::int64_t>(), 0);
}

TEST(RollbackOutcome, ADurationTomlCannotHoldGivesAnEmptyText) {
  RollbackOutcome outcome;
  // 2^63 is one more than the largest signed 64-bit value, the first duration to be refused.
  outcome.duration_ms = 1ULL << 63;
  EXPECT_EQ(rollback_outcome_text(outcome), "");
  // The largest accepted values: the full 32-bit bitmap must read back as 4294967295, not -1, and
  // 2^63 - 1 must pass unchanged.
  outcome.slave_bitmap = 0xFFFFFFFF;
  outcome.duration_ms = (1ULL << 63) - 1;
  const toml::table max = toml::parse(rollback_outcome_text(outcome));
  EXPECT_EQ(max["slave_bitmap"].value<std::int64_t>(), 4294967295LL);
  EXPECT_EQ(max["duration_ms"].value<std::int64_t>(), 9223372036854775807LL);
}

TEST(ProgressReports, NameTheirProcedure) {
  std::vector<ProgressReport> seen;
  // The sink copies each report, as the reference it receives ends with the call.
  const ProgressSink sink = [&](const ProgressReport& r) { seen.push_back(r); };
  report_upgrade_progress(sink, 2, 40, "writing");
  report_rollback_progress(sink, 5, 100, "done");
  // An empty sink drops the report without throwing, so the list below holds two entries.
  report_upgrade_progress({}, 1, 1, "nobody listens");
  EXPECT_EQ(seen, (std::vector<ProgressReport>{{"upgrade", 2, 40, "writing"},
                                               {"rollback", 5, 100, "done"}}));
}

}  // namespace
}  // namespace ovix::sdk
