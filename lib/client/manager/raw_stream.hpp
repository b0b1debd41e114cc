#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"
#include "client/error.hpp"
#include "client/message/command.hpp"
#include "client/stream/manager.hpp"

namespace ovix::client {

class ClientManager;

/// An untyped subscription of one device resource. Releasing it queues the stream's
/// cancellation (the device stream ends when its last local holder lets go).
class RawStream {
 public:
  /// A stream of the device protocol: releasing it queues a CANCEL of `stream_id`.
  RawStream(std::shared_ptr<ClientManager> owner, std::string path, std::uint16_t stream_id,
            StreamReceiver receiver, CancelSender cancel);
  /// A stream of a native backend: `keep` (the backend's shared handle) lives as long as it.
  RawStream(std::shared_ptr<ClientManager> owner, std::string path, StreamReceiver receiver,
            std::shared_ptr<void> keep);
  ~RawStream();
  /// The moved-from stream releases nothing.
  RawStream(RawStream&& other) noexcept
      : owner_(std::move(other.owner_)),
        path_(std::move(other.path_)),
        stream_id_(other.stream_id_),
        receiver_(std::move(other.receiver_)),
        cancel_(std::move(other.cancel_)),
        keep_(std::move(other.keep_)) {
    other.cancel_.reset();
  }
  RawStream& operator=(RawStream&&) = delete;
  RawStream(const RawStream&) = delete;

  const std::string& path() const { return path_; }
  std::uint16_t stream_id() const { return stream_id_; }
  /// The messages of the stream (`kLagged` tells how many were lost to a slow reader).
  StreamReceiver& receiver() { return receiver_; }

 private:
  std::shared_ptr<ClientManager> owner_;
  std::string path_;
  std::uint16_t stream_id_ = 0;
  StreamReceiver receiver_;
  std::optional<CancelSender> cancel_;
  std::shared_ptr<void> keep_;
};

struct NativeBackend;

/// A publishing stream of one device resource: the publish stream `stream_id` of the owner's
/// connection, or, with `backend` (a device reached through a session), the backend's raw
/// publication on `path`.
struct RawPublisher {
  std::shared_ptr<ClientManager> owner;
  std::string path;
  std::uint16_t stream_id = 0;
  std::shared_ptr<const NativeBackend> backend;
  /// Publishes one message (blocks the calling thread).
  Result<void, ClientError> publish(std::span<const std::uint8_t> message) const;
};

}  // namespace ovix::client
