#pragma once

// The name of the environment switch that turns all device I/O off, alone so that the
// end-to-end tests that set it name it without the command line's headers.

namespace ovix::cli {

/// The environment switch that turns all device I/O off ("mock" also lists a mock glove).
inline constexpr const char* kDisableDeviceIoVariable = "OVIX_CLI_TEST_DISABLE_DEVICE_IO";

}  // namespace ovix::cli
