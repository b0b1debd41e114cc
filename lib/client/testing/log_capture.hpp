#pragma once

// The client's tests name the log capture of the test support under their own namespace.

#include "support/log_capture.hpp"

namespace ovix::client::testing {
using test::LogCapture;
}  // namespace ovix::client::testing
