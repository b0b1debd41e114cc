/*
 * Runs the path rules and fixed tables on literal inputs and compares whole error messages, so any
 * change of wording in the validators has to be repeated here.
 */
#include "sdk/device/device_paths.hpp"

#include <gtest/gtest.h>

namespace ovix::sdk {
namespace {

TEST(DevicePaths, Rules) {
  const struct {
    std::string_view path;
    // Selects the validator. The same bad path gets a different hint depending on whether it is a
    // parameter or a topic.
    bool topic;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"", false, "Invalid path format '': path cannot be empty"},
      {"", true, "Invalid path format '': path cannot be empty"},
      {"/", false,
       "Invalid path format '/': param path must not start with '/'. Use '.' to separate node "
       "levels, e.g., 'sensor.gain' instead of '/sensor/gain'."},
      {"/sensor/gain", false,
       "Invalid path format '/sensor/gain': param path must not start with '/'. Use '.' to "
       "separate node levels, e.g., 'sensor.gain' instead of '/sensor/gain'."},
      {"/sensor/tactile_matrix", true,
       "Invalid path format '/sensor/tactile_matrix': topic path must not start with '/'. Use "
       "'sensor/tactile_matrix' instead of '/sensor/tactile_matrix'."},
      {"sensor.gain", false, nullptr},
      {"sensor/tactile_matrix", true, nullptr},
  };
  for (const auto& c : cases) {
    auto r = c.topic ? validate_topic_path(c.path) : validate_param_path(c.path);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.path;
    } else {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // Every dot is replaced, not just the first, and underscores stay.
  EXPECT_EQ(param_path_to_wire("algorithms.tactile_binary.sensitivity"),
            "algorithms/tactile_binary/sensitivity");
}

TEST(DevicePaths, Tables) {
  EXPECT_EQ(deprecated_param_replacement("calibration.tip_offsets"), "calibration.hand_model_path");
  // The replacement is not itself deprecated, so following the table once is enough.
  EXPECT_EQ(deprecated_param_replacement("calibration.hand_model_path"), std::nullopt);
  EXPECT_EQ(native_rate_stream("rate/imu_native"), "imu");
  // The dotted form is not recognised, because this lookup takes wire paths.
  EXPECT_EQ(native_rate_stream("rate.imu_native"), std::nullopt);
  EXPECT_TRUE(is_server_error(SdkError::internal("x: Server error (500)")));
  EXPECT_FALSE(is_server_error(SdkError::invalid_data("Server error")));
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte, so the whole text
  // becomes "unknown".
  const std::uint8_t bad[] = {0xC3, 0x28};
  EXPECT_EQ(text_or_unknown(bad), "unknown");
  const std::uint8_t good[] = {'o', 'k'};
  EXPECT_EQ(text_or_unknown(good), "ok");
}

}  // namespace
}  // namespace ovix::sdk
