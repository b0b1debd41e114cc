#pragma once

// The coded errors of the `calibrate` action: `ExecuteError` with the operation "calibrate".

#include <fmt/format.h>

#include <concepts>
#include <string>
#include <string_view>

#include "sdk/calibration/calibration_code.hpp"
#include "sdk/error.hpp"

namespace ovix::sdk {

inline SdkError calibrate_error(CalibrationCode code, std::string message) {
  return SdkError::execute_error("calibrate", code, std::move(message));
}
inline SdkError calibrate_error(CalibrationCode code, std::string_view message) {
  return calibrate_error(code, std::string(message));
}
inline SdkError calibrate_error(CalibrationCode code, const char* message) {
  return calibrate_error(code, std::string(message));
}
/// The message is the value's display text.
template <class T>
requires(!std::convertible_to<T, std::string_view>) SdkError
    calibrate_error(CalibrationCode code, const T& value) {
  return calibrate_error(code, fmt::format("{}", value));
}

}  // namespace ovix::sdk
