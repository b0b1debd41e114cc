#pragma once

#include <functional>

#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "base/result.hpp"
#include "platform/atomic_write.hpp"

namespace ovix::cli {

/// Writes a document through `write` (records field by field in their declared order) as
/// pretty JSON followed by one "\n" to `target`, atomically (`platform::write_file_atomically`).
/// A `write` that returns a message fails the write as `Content`, leaving the target as it was.
Result<void, platform::AtomicWriteError> write_json_atomically(
    const platform::AtomicTarget& target,
    const std::function<Result<void, std::string>(base::json::Writer&)>& write);

/// The same for a JSON value (objects in key order).
Result<void, platform::AtomicWriteError> write_json_atomically(const platform::AtomicTarget& target,
                                                               const base::json::Value& document);

}  // namespace ovix::cli
