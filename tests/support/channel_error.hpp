#pragma once

// The error a channel call of a test is expected to fail with.

#include <cstdint>

#include "base/channel/error.hpp"

namespace ovix::test {

inline base::channel::ChannelError channel_error(base::channel::ChannelErrc code,
                                                 std::uint64_t missed = 0) {
  return base::channel::ChannelError{code, missed};
}

}  // namespace ovix::test
