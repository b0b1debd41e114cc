#include "base/channel/error.hpp"

namespace ovix::base::channel {

std::string_view to_string(ChannelErrc code) noexcept {
  switch (code) {
    case ChannelErrc::kEmpty:
      return "channel empty";
    case ChannelErrc::kFull:
      return "channel full";
    case ChannelErrc::kClosed:
      return "channel closed";
    case ChannelErrc::kTimedOut:
      return "timed out";
    case ChannelErrc::kLagged:
      return "receiver lagged";
    case ChannelErrc::kCancelled:
      return "operation cancelled";
  }
  return "unknown channel error";
}

}  // namespace ovix::base::channel
