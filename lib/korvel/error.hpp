#pragma once

#include <string>

namespace ovix::korvel {

/// The library's general error: a message and, where it wraps another failure, that
/// failure's text as its cause.
struct Error {
  std::string message;
  std::string cause;  ///< empty when the error wraps nothing

  /// The message, then ": " and the cause when there is one.
  std::string full_text() const { return cause.empty() ? message : message + ": " + cause; }

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace ovix::korvel
