#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.hpp"

namespace ovix::base::channel {

/// Why a channel operation did not hand over a value.
enum class ChannelErrc : std::uint8_t {
  Empty,      ///< a `try_` receive found nothing queued
  Full,       ///< a `try_` send found no room
  Closed,     ///< the other side is gone (for receives: and nothing is left to take)
  TimedOut,   ///< a blocking call's time-out passed first
  Lagged,     ///< broadcast only: the receiver fell behind; `missed` tells by how many
  Cancelled,  ///< an asynchronous wait was cancelled, or its receiver was destroyed
};

/// A failed channel operation. `missed` is set for `kLagged` only.
struct ChannelError {
  ChannelErrc code = ChannelErrc::Closed;
  std::uint64_t missed = 0;

  friend bool operator==(const ChannelError&, const ChannelError&) = default;
};

/// The fixed English text of a channel error code ("channel closed", ...).
std::string_view to_string(ChannelErrc code) noexcept;

template <class T>
using RecvResult = Result<T, ChannelError>;
using SendResult = Result<void, ChannelError>;

}  // namespace ovix::base::channel
