#pragma once

// The text of a caught exception, for log lines of tasks that ended by one.

#include <exception>
#include <string>

namespace ovix::base {

/// `what()` of a `std::exception`, else "unknown exception".
std::string exception_text(const std::exception_ptr& error);

}  // namespace ovix::base
