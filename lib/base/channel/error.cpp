/*
 * Maps channel error codes to string literals, so the returned views stay valid for the whole
 * program.
 */
#include "base/channel/error.hpp"

namespace ovix::base::channel {

std::string_view to_string(ChannelErrc code) noexcept {
  switch (code) {
    case ChannelErrc::Empty:
      return "channel empty";
    case ChannelErrc::Full:
      return "channel full";
    case ChannelErrc::Closed:
      return "channel closed";
    case ChannelErrc::TimedOut:
      return "timed out";
    case ChannelErrc::Lagged:
      return "receiver lagged";
    case ChannelErrc::Cancelled:
      return "operation cancelled";
  }
  // Reached only by a value outside the enumerators, such as a cast 200; having no default label
  // lets compilers warn when a new code lacks a case.
  return "unknown channel error";
}

}  // namespace ovix::base::channel
