/*
 * Feeds boundary texts to two of the option checks and compares the whole refusal text, so a
 * reworded message fails the test as well as a wrong bound.
 */
#include "commands/common/value_parsers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ovix::cli {
namespace {

TEST(ValueChecks, MotionSecondsAndSensitivityRefuseTheirBoundsAndBeyond) {
  const std::string seconds = "value must be finite and in 0 < seconds <= 3600";
  const std::string sensitivity = "value must be finite and in 0.5..=3.0";
  struct Row {
    std::optional<std::string> (*check)(const std::string&);
    std::string text;
    std::optional<std::string> refusal;
  };
  // Zero is refused for seconds while 3600 passes; for sensitivity both ends, 0.5 and 3.0, pass.
  // "-0" compares equal to zero, so it is refused too.
  const Row rows[] = {
      {check_motion_seconds, "0.49", std::nullopt}, {check_motion_seconds, "1e-3", std::nullopt},
      {check_motion_seconds, "3600", std::nullopt}, {check_motion_seconds, "0", seconds},
      {check_motion_seconds, "-0", seconds},        {check_motion_seconds, "-1", seconds},
      {check_motion_seconds, "nan", seconds},       {check_motion_seconds, "inf", seconds},
      {check_sensitivity, "0.5", std::nullopt},     {check_sensitivity, "3.0", std::nullopt},
      {check_sensitivity, "0.49", sensitivity},     {check_sensitivity, "0", sensitivity},
      {check_sensitivity, "-1", sensitivity},       {check_sensitivity, "nan", sensitivity},
      {check_sensitivity, "3.01", sensitivity},
  };
  for (const Row& row : rows) {
    // "0.49", "0", "-1" and "nan" appear under both checks, so the trace has to name the check as
    // well.
    SCOPED_TRACE((row.check == check_sensitivity ? "sensitivity " : "seconds ") + row.text);
    EXPECT_EQ(row.check(row.text), row.refusal);
  }
}

}  // namespace
}  // namespace ovix::cli
