#include "client/manager/raw_stream.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include "base/log/log.hpp"
#include "client/log_targets.hpp"
#include "client/manager/client_manager.hpp"
#include "client/manager/native_backend.hpp"
#include "client/runtime.hpp"

namespace ovix::client {

RawStream::RawStream(std::shared_ptr<ClientManager> owner, std::string path,
                     std::uint16_t stream_id, StreamReceiver receiver, CancelSender cancel)
    : owner_(std::move(owner)),
      path_(std::move(path)),
      stream_id_(stream_id),
      receiver_(std::move(receiver)),
      cancel_(std::move(cancel)) {}

RawStream::RawStream(std::shared_ptr<ClientManager> owner, std::string path,
                     StreamReceiver receiver, std::shared_ptr<void> keep)
    : owner_(std::move(owner)),
      path_(std::move(path)),
      receiver_(std::move(receiver)),
      keep_(std::move(keep)) {}

RawStream::~RawStream() {
  if (!cancel_) return;
  const bool in_runtime = Runtime::current() != nullptr;
  if (in_runtime) {
    // Not blocking a worker; the cancel goes out on the connection's own runtime, which
    // lives as long as the connection, whatever runtime this thread serves.
    std::shared_ptr<Runtime> rt = owner_ ? owner_->runtime_handle() : nullptr;
    if (rt && !rt->is_shut_down()) {
      asio::co_spawn(asio::make_strand(rt->executor()), send_stream_cancel(*cancel_, stream_id_),
                     asio::detached);
      return;
    }
  }
  if (auto sent = send_stream_cancel_blocking(*cancel_, stream_id_); !sent) {
    const auto why = base::channel::to_string(sent.error().code);
    if (in_runtime) {
      OVIX_LOG_DEBUG(log_targets::kStream, "Failed to send cancel for stream {}: {}", stream_id_,
                     why);
    } else {
      OVIX_LOG_DEBUG(log_targets::kStream,
                     "Failed to send cancel for stream {} (no async context): {}", stream_id_, why);
    }
  }
}

Result<void, ClientError> RawPublisher::publish(std::span<const std::uint8_t> message) const {
  if (backend) return backend->publish(path, message);
  auto* connection = owner ? owner->connection() : nullptr;
  if (connection == nullptr) return fail(ClientError::disconnected());
  auto streams = connection->clone_connection_handles().streams();
  if (!streams) return fail(ClientError(SessionError::not_established()));
  return streams->publish(stream_id, message);
}

}  // namespace ovix::client
