/*
 * Adapts the device client's connection and raw streams to the interfaces the hub works with. The
 * connection adapter forwards each call and wraps an opened stream in an object that owns it, so
 * the hub controls the stream's lifetime through a single pointer.
 */
#include "sdk/subscription_hub/hub_client.hpp"

#include <utility>

#include "client/manager/client_manager.hpp"
#include "client/manager/raw_stream.hpp"

namespace ovix::sdk {

namespace {

class ClientRawStream final : public HubRawStream {
 public:
  explicit ClientRawStream(client::RawStream stream) : stream_(std::move(stream)) {}
  std::uint16_t stream_id() const override { return stream_.stream_id(); }
  // Refers into the owned stream, so the receiver must not be used after this object is destroyed.
  client::StreamReceiver& receiver() override { return stream_.receiver(); }

 private:
  client::RawStream stream_;
};

class ClientManagerHubClient final : public HubClient {
 public:
  explicit ClientManagerHubClient(std::shared_ptr<client::ClientManager> connection)
      : connection_(std::move(connection)) {}

  Result<std::unique_ptr<HubRawStream>, client::ClientError> subscribe_resource_raw(
      std::string_view path) override {
    auto stream = connection_->subscribe_resource_raw(path);
    if (!stream) return fail(std::move(stream.error()));
    // The explicit conversion to the base pointer comes first, so that the result is built from
    // exactly its value type.
    return std::unique_ptr<HubRawStream>(std::make_unique<ClientRawStream>(std::move(*stream)));
  }

  Result<std::vector<std::uint8_t>, client::ClientError> get_resource_raw(
      std::string_view path) override {
    return connection_->get_resource_raw(path);
  }

  Result<std::optional<std::vector<client::RateCapability>>, client::ClientError>
  rate_capabilities() override {
    return connection_->rate_capabilities();
  }

  Result<std::uint16_t, client::ClientError> set_stream_rate(std::string_view path,
                                                             std::uint16_t hz) override {
    return connection_->set_stream_rate(path, hz);
  }

 private:
  // Shared ownership: the connection object lives at least as long as this adapter.
  std::shared_ptr<client::ClientManager> connection_;
};

}  // namespace

std::shared_ptr<HubClient> hub_client_for(std::shared_ptr<client::ClientManager> connection) {
  return std::make_shared<ClientManagerHubClient>(std::move(connection));
}

}  // namespace ovix::sdk
