#include "client/typed/stream.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log/log.hpp"
#include "client/log_targets.hpp"
#include "client/runtime.hpp"

namespace ovix::client {
namespace {

Result<StreamBytes, ClientError> from_channel(base::channel::RecvResult<StreamBytes> received) {
  if (received) return std::move(*received);
  switch (received.error().code) {
    case base::channel::ChannelErrc::Empty:
      return fail(ClientError::no_data());
    case base::channel::ChannelErrc::Lagged:
      OVIX_LOG_WARN(log_targets::kStream, "Stream receiver lagged by {} messages",
                    received.error().missed);
      return fail(ClientError::lagged(received.error().missed));
    default:
      return fail(ClientError::disconnected());
  }
}
}  // namespace

StreamHandle::~StreamHandle() {
  if (!cancel_) return;
  // The id travels on a sender of its own, so it is still delivered after this handle's sender
  // has gone.
  CancelSender sender = *cancel_;
  const std::uint16_t id = stream_id_;
  if (Runtime* here = Runtime::current()) {
    asio::co_spawn(asio::make_strand(here->executor()), send_stream_cancel(std::move(sender), id),
                   asio::detached);
    return;
  }
  // Outside a runtime the release waits for room: a dropped id would leave the device stream
  // running. The wait ends when the channel's reader takes an id or goes.
  if (auto sent = send_stream_cancel_blocking(sender, id); !sent) {
    OVIX_LOG_DEBUG(log_targets::kStream,
                   "Failed to send cancel for stream {} (no async context): {}", id,
                   base::channel::to_string(sent.error().code));
  }
}

Result<StreamBytes, ClientError> StreamHandle::try_take() {
  return from_channel(receiver_.try_recv());
}

asio::awaitable<Result<StreamBytes, ClientError>> StreamHandle::take() {
  auto received = co_await receiver_.async_recv(asio::use_awaitable);
  co_return from_channel(std::move(received));
}

}  // namespace ovix::client
