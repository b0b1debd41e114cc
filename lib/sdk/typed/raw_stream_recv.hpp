#pragma once

// The waiting receive of a raw device stream, as the SDK's long-running tasks use it.

#include <asio/awaitable.hpp>

#include "base/result.hpp"
#include "client/error.hpp"
#include "client/manager/raw_stream.hpp"

namespace ovix::sdk {

/// The stream's next payload, waiting for it: `Disconnected` once the stream has ended, and
/// `Lagged` (n) with the warning "Stream receiver lagged by {} messages" when n messages were
/// lost, after which the next call gives the oldest one still kept. An abandoned wait takes
/// nothing.
asio::awaitable<Result<client::StreamBytes, client::ClientError>> raw_stream_recv(
    client::RawStream& stream);

}  // namespace ovix::sdk
