#pragma once

// Collects a fixed number of frames from one device subscription, in arrival order, with or
// without a time limit. Lags are logged and counted by the subscription and never fail the
// collection.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "commands/common/command_failure.hpp"
#include "sdk/device/ovix_device.hpp"

namespace ovix::cli {

/// The first `count` frames of `topic` decoded as `T`, or the subscription's failure
/// (stream closed, disconnected, a payload that does not decode).
template <class T>
asio::awaitable<Result<std::vector<T>, CommandFailure>> collect_subscription_frames(
    const sdk::OvixDevice& device, std::string topic, std::size_t count);

/// The same within `limit_ms`; when it passes, the partial frames are dropped and the
/// collection fails with "timed out after {ms}ms collecting {count} frame(s) from '{topic}'".
/// Once `stopped` holds (polled every `kStopPoll`), it fails with "interrupted" instead.
template <class T>
asio::awaitable<Result<std::vector<T>, CommandFailure>> collect_subscription_frames_within(
    const sdk::OvixDevice& device, std::string topic, std::size_t count, std::uint64_t limit_ms,
    std::function<bool()> stopped = {});

/// How often a collection looks at its `stopped`.
inline constexpr std::chrono::milliseconds kStopPoll{20};

}  // namespace ovix::cli
