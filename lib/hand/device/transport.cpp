/*
 * Turns a link failure into its message; the detail text is used for Io alone and ignored for the
 * other kinds.
 */
#include "hand/device/transport.hpp"

namespace ovix::hand {

std::string to_string(const HandTransportError& error) {
  switch (error.kind) {
    case HandTransportError::Kind::NotFound:
      return "device not found";
    case HandTransportError::Kind::Busy:
      return "device busy (claimed by another process)";
    case HandTransportError::Kind::Disconnected:
      return "device disconnected";
    case HandTransportError::Kind::ReadTimeout:
      return "read timed out";
    case HandTransportError::Kind::Io:
      return "transport I/O error: " + error.detail;
  }
  // Reached only by a kind outside the enumerators, which gives an empty text.
  return {};
}

}  // namespace ovix::hand
