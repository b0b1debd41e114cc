/*
 * Compares the whole compact JSON text of one filled record per report type, so a missing key,
 * another key order or a value in place of null shows as a mismatch.
 */
#include "sdk/telemetry/device_source/reports.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "base/json/write.hpp"
#include "sdk/telemetry/device_source/soft_limit.hpp"

namespace ovix::sdk {
namespace {

TEST(ReportRecords, JsonObjectsKeepEveryKeySorted) {
  struct Case {
    const char* name;
    base::json::Value json;
    const char* text;
  };
  // `trigger` is not assigned below, yet the expected text holds "softlimit" for it.
  JointSoftLimit soft;
  soft.error_codes = {"01-05-2301", "01-07-2301"};
  soft.count = 2;
  // 0.1f has to come out as 0.1, not with the digits it shows once widened to double
  // (0.10000000149...). The NaN beside it becomes null without shortening the array, so each value
  // keeps its joint's place.
  soft.iq_a = {0.1f, std::nanf("")};
  soft.speed_rad_s = {-1.5f, INFINITY};
  soft.active_min = 9;
  const Case cases[] = {
      {"code count", to_json(CodeCountReport{"11-00-2202", 4, 121, 10}),
       R"({"active_min":121,"count":4,"count_start_min":10,"error_code":"11-00-2202"})"},
      {"healthy interval", to_json(FaultIntervalReport{{}, 60, 100}),
       R"({"active_min":100,"error_codes":[],"healthy_sec":60})"},
      {"code report", to_json(CodeReport{{"01-07-2102"}, 10}),
       R"({"active_min":10,"error_codes":["01-07-2102"]})"},
      {"selftest, clock not set", to_json(DeviceSelftest{0xFF01, 6, 1234, std::nullopt, 12, true}),
       R"({"active_min":1234,"data_len":12,"event_id":65281,"important":true,"node_id":6,"occurred_at_ms":null})"},
      {"soft limits, non-finite values", to_json(soft),
       R"({"active_min":9,"count":2,"error_codes":["01-05-2301","01-07-2301"],"iq_a":[0.1,null],"speed_rad_s":[-1.5,null],"trigger":"softlimit"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::json::to_compact(c.json), c.text) << c.name;
}

}  // namespace
}  // namespace ovix::sdk
