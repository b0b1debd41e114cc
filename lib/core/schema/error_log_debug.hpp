#pragma once

// Debug text of device error-log entries, as diagnostics print a list of them.

#include <span>
#include <string>

#include "core/schema/types/errors_hms.hpp"

namespace ovix::core {

/// "ErrorLogEntry { error_code: 513, flags: 1, timestamp_us: 1000, uptime_us: 2000 }".
std::string debug_text(const ErrorLogEntry& entry);

/// The entries in square brackets, separated by ", " ("[]" for none).
std::string debug_text(std::span<const ErrorLogEntry> entries);

}  // namespace ovix::core
