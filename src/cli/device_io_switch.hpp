#pragma once

// The environment switch that turns all device I/O off: its name, alone in a light header so
// that the end-to-end tests that set it name it without the command line's headers, and its
// value as the program reads it.

#include <optional>
#include <string>

namespace ovix::cli {

/// The environment switch that turns all device I/O off ("mock" also lists a mock glove).
inline constexpr const char* kDisableDeviceIoVariable = "OVIX_CLI_TEST_DISABLE_DEVICE_IO";

/// The value of the switch, or none when it is not set (an empty value counts as set). Only the
/// test build of the program honours it (`TestSeams::device_io_switch`): the program users
/// build never reads the variable. What a run does with it is decided once, where its device
/// selection is made (`DeviceSelection::device_io_off`) or a probe is called.
std::optional<std::string> device_io_disabled();

}  // namespace ovix::cli
