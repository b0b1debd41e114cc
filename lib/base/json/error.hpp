#pragma once

#include <cstdint>
#include <string>

#include "base/result.hpp"

namespace ovix::base::json {

/// A failure to read JSON: the message and where it was found. Lines count from 1; columns
/// count the bytes of that line up to and including the byte concerned. A line of 0 means
/// the error has no position (yet).
struct Error {
  std::string message;
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  /// The message alone without a position, else "{message} at line {line} column {column}".
  std::string text() const;

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using JsonResult = ::ovix::Result<T, Error>;

}  // namespace ovix::base::json
