/*
 * Awaits one payload from a raw stream's receiver and turns channel errors into client errors,
 * warning when messages were lost.
 */
#include "sdk/typed/raw_stream_recv.hpp"

#include <asio/use_awaitable.hpp>

#include "base/log/log.hpp"

namespace ovix::sdk {

asio::awaitable<Result<client::StreamBytes, client::ClientError>> raw_stream_recv(
    client::RawStream& stream) {
  auto item = co_await stream.receiver().async_recv(asio::use_awaitable);
  if (item) co_return std::move(*item);
  if (item.error().code == base::channel::ChannelErrc::Lagged) {
    OVIX_LOG_WARN("ovix_client::stream", "Stream receiver lagged by {} messages",
                  item.error().missed);
    co_return fail(client::ClientError::lagged(item.error().missed));
  }
  // Every channel error other than `Lagged` is reported as a disconnect.
  co_return fail(client::ClientError::disconnected());
}

}  // namespace ovix::sdk
