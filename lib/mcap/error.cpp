/*
 * Joins an error's own text with its cause's message.
 */
#include "mcap/error.hpp"

namespace ovix::mcap {

std::string Error::text() const {
  if (!cause_) return message_;
  return message_ + ": " + cause_.message();
}

}  // namespace ovix::mcap
