/*
 * Pins down which parameter paths show their values, how long texts are cut, and when the logger
 * settings hide values altogether. The first two tests call functions that depend on their
 * arguments alone, so they install no logger. The last one depends on the logger in place and on
 * the global level, so each logger lives in its own block and the final check runs after both
 * blocks have ended.
 */
#include "client/typed/param_log.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "client/testing/log_capture.hpp"
#include "core/schema/types.hpp"

namespace ovix::client {
namespace {

// A logger that admits everything but the value switch, when asked to.
class SwitchOff : public testing::LogCapture {
 public:
  // Refuses by target alone, whatever the level, to exercise the switch separately from the level.
  // The text must stay equal to the switch target in param_log.cpp, which is local to that file.
  bool enabled(const base::log::Metadata& m) const noexcept override {
    return m.target != "ovix_sdk::log::param_log";
  }
};

TEST(ParamLog, Policy) {
  // A listed name covers the parameter and the levels below it, matched from the start of the
  // wire form. The rows marked "*" are those where matching from the end would give another
  // class.
  struct Case {
    const char* path;
    ParamLogClass cls;
  };
  const Case cases[] = {
      {"serial_number", ParamLogClass::Logged},
      {"serial_number.high", ParamLogClass::Logged},    // *
      {"serial_number/high", ParamLogClass::Logged},    // *
      {"dev.serial_number", ParamLogClass::NotLogged},  // *
      {"dev/serial_number", ParamLogClass::NotLogged},  // *
      {"serial_numbers", ParamLogClass::NotLogged},
      {"my_serial_number", ParamLogClass::NotLogged},
      {"my_ip_address", ParamLogClass::NotLogged},
      {"ip_address_v2", ParamLogClass::NotLogged},
      {"calibration.hand_model_path", ParamLogClass::Logged},
      {"calibration/hand_model_path", ParamLogClass::Logged},
      {"calibration", ParamLogClass::NotLogged},  // a listed path's parent
      {"calibration.hand_model", ParamLogClass::NotLogged},
      {"hand.joint.3.mit_params", ParamLogClass::NotLogged},  // *
      {"mit_params.3", ParamLogClass::Logged},                // *
      {"tactile.device_info.serial", ParamLogClass::Logged},  // *
      {"imu_mount.thumb.r_dh_imu.w", ParamLogClass::Logged},  // *
      {"hand_model_content", ParamLogClass::LengthOnly},
      {"hand_model_content.left", ParamLogClass::LengthOnly},  // *
      {"glove.tactile.zone_map", ParamLogClass::NotLogged},    // *
      {"zone_map", ParamLogClass::LengthOnly},
      {"zone_map/ip_address", ParamLogClass::LengthOnly},  // * length-only first
      {"ip_address/zone_map", ParamLogClass::Logged},      // *
      {"sensor.gain", ParamLogClass::NotLogged},
      {"/serial_number", ParamLogClass::NotLogged},  // *
      {"", ParamLogClass::NotLogged},
  };
  // The path is printed on failure because all rows share this one check.
  for (const Case& c : cases) EXPECT_EQ(param_log_policy(c.path), c.cls) << c.path;
}

TEST(ParamLog, Shortening) {
  // 512 is the longest text kept whole and 513 the shortest one cut.
  const std::string s512(512, 'a');
  const std::string s513(513, 'a');
  EXPECT_EQ(shorten_param_log_text(ParamLogClass::Logged, s512), s512);
  EXPECT_EQ(shorten_param_log_text(ParamLogClass::Logged, s513), s512 + "\u2026(513 chars)");
  // The two quotes belong to the JSON text, so abc counts as five.
  EXPECT_EQ(shorten_param_log_text(ParamLogClass::LengthOnly, "\"abc\""), "(5 chars)");
  EXPECT_EQ(shorten_param_log_text(ParamLogClass::LengthOnly, "[]"), "(2 chars)");
  EXPECT_EQ(shorten_param_log_text(ParamLogClass::LengthOnly, ""), "(0 chars)");
  EXPECT_EQ(shorten_param_log_text(ParamLogClass::Logged, ""), "");
  // Cut by characters: a quote and 511 two-byte characters are kept, never half of one.
  std::string value = "\"";
  // The text has 1 + 600 + 1 = 602 characters in 1202 bytes, so counting bytes would give another
  // total.
  for (int i = 0; i < 600; ++i) value += "\u00e9";
  value += "\"";
  std::string kept = "\"";
  // The opening quote takes one of the 512 places. A cut after 512 bytes would keep the quote, 255
  // whole characters and half of the next.
  for (int i = 0; i < 511; ++i) kept += "\u00e9";
  EXPECT_EQ(shorten_param_log_text(ParamLogClass::Logged, value), kept + "\u2026(602 chars)");
}

TEST(ParamLog, ValuesAreShownOnlyWhenInfoIsAdmitted) {
  {
    testing::LogCapture logs;
    EXPECT_EQ(param_log_value("serial_number", 2.0), "2.0");
    // JSON has no NaN, so the text is null; that is still a shown value, unlike nullopt.
    EXPECT_EQ(param_log_value("serial_number", std::nan("")), "null");
    EXPECT_EQ(param_log_value("serial_number", true), "true");
    EXPECT_EQ(param_log_value("serial_number", std::int8_t{-5}), "-5");
    EXPECT_EQ(param_log_value("calibration.hand_model_path", std::string("C:\\m")), R"("C:\\m")");
    // Three letters and the two quotes added by JSON.
    EXPECT_EQ(param_log_value("zone_map", std::string("abc")), "(5 chars)");
    EXPECT_EQ(param_log_value("hw_version", core::HwVersion{1, 2, 0}),
              R"({"major":1,"minor":2,"patch":0})");
    EXPECT_EQ(param_log_bytes("mit_params", std::vector<std::uint8_t>{1, 200}), "[1,200]");
    // Info is admitted here, so the value is missing because the path is not listed.
    EXPECT_EQ(param_log_value("sensor.gain", 1.0), std::nullopt);
    // Comes last in the block, because the checks above need info admitted.
    base::log::set_max_level(base::log::Level::Warn);
    EXPECT_EQ(param_log_value("serial_number", 2.0), std::nullopt);
  }
  {
    SwitchOff logs;
    // The path is a listed one, so the missing value is due to the logging side and not to the
    // path policy.
    EXPECT_EQ(param_log_value("serial_number", 2.0), std::nullopt);
  }
  // No logger at all.
  EXPECT_EQ(param_log_value("serial_number", 2.0), std::nullopt);
}

}  // namespace
}  // namespace ovix::client
