#pragma once

// Test support of the typed routines' tests: a Ctrl+C of the test's own and subscriptions fed
// by the test.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/channel/broadcast.hpp"
#include "base/channel/watch.hpp"
#include "client/manager/capability_table.hpp"
#include "client/manager/client_manager.hpp"
#include "client/manager/native_backend.hpp"
#include "client/testing/capability_editor.hpp"
#include "sdk/subscription_hub/hub_test_support.hpp"
#include "sdk/typed/sub_wait.hpp"
#include "sdk/typed/sub_wait_test_support.hpp"

namespace ovix::sdk::testing {

/// A subscription of `topic` on the hub's test device, fed through `tx`, not known to the hub.
template <class T>
Subscription<T> fed_subscription(const std::shared_ptr<SubscriptionHub>& hub,
                                 const std::string& device, std::string topic,
                                 std::uint8_t encoding, std::optional<HubSender>& tx,
                                 ClosedFlag& flag, std::size_t capacity = 16) {
  auto [sender, receiver] = base::channel::make_broadcast<HubMessage>(capacity);
  tx.emplace(std::move(sender));
  flag = make_closed_flag();
  return Subscription<T>(hub, device, std::move(topic), HubReceiver{std::move(receiver), 0, flag},
                         encoding);
}

/// One resource of a fake device.
struct FakeResource {
  std::string path;
  std::uint16_t schema_id = 0;
  std::uint8_t access = 0;
  client::PayloadEncoding encoding = client::PayloadEncoding::Postcard;
};

/// A device behind a driver-style backend of the test's own: its resources answer GET with
/// `values` (empty payloads by default), record SETs (or refuse them with `set_error`) and
/// open streams the test feeds. `zenoh` makes it a device reached through a shared session.
class FakeDevice {
 public:
  struct State {
    std::mutex mutex;
    std::map<std::string, std::vector<std::uint8_t>> values;
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> sets;
    std::optional<client::ClientError> set_error;
    std::optional<client::ClientError> subscribe_error;
    std::vector<base::channel::BroadcastSender<client::StreamBytes>> streams;
    std::size_t stream_capacity = 16;  ///< of each stream opened from now on
  };

  FakeDevice(std::vector<FakeResource> resources, bool zenoh, std::uint16_t device_type = 2,
             std::string name = "fake", std::string sn = "FAKE-0001")
      : state(std::make_shared<State>()) {
    auto backend = std::make_shared<client::NativeBackend>();
    backend->is_open = [] { return true; };
    backend->close = []() -> Result<void, client::ClientError> { return {}; };
    std::vector<client::ResourceDescription> described;
    std::uint16_t id = 1;
    for (const auto& r : resources)
      described.push_back({r.path, id++, r.schema_id, false, 0, r.access});
    backend->capability_table = [described] {
      return client::build_capability_table({{5, described}}, {{"", 1, 5}});
    };
    backend->get =
        [st = state](
            std::string_view path) -> Result<std::vector<std::uint8_t>, client::ClientError> {
      std::lock_guard lock(st->mutex);
      auto it = st->values.find(std::string(path));
      return it == st->values.end() ? std::vector<std::uint8_t>{} : it->second;
    };
    backend->set = [st = state](
                       std::string_view path,
                       std::span<const std::uint8_t> payload) -> Result<void, client::ClientError> {
      std::lock_guard lock(st->mutex);
      if (st->set_error) return fail(*st->set_error);
      st->sets.emplace_back(std::string(path),
                            std::vector<std::uint8_t>(payload.begin(), payload.end()));
      return {};
    };
    backend->subscribe =
        [st = state](std::string_view) -> Result<client::StreamReceiver, client::ClientError> {
      std::lock_guard lock(st->mutex);
      if (st->subscribe_error) return fail(*st->subscribe_error);
      auto [tx, rx] = base::channel::make_broadcast<client::StreamBytes>(st->stream_capacity);
      st->streams.push_back(std::move(tx));
      return std::move(rx);
    };
    client::DeviceInfo info;
    info.address = "native";
    info.serial_number = sn;
    info.transport = zenoh ? client::DeviceTransport::Zenoh : client::DeviceTransport::Udp;
    info.device_type = device_type;
    connection = zenoh ? client::ClientManager::new_zenoh(name, sn, info, backend, false)
                       : client::ClientManager::new_native(name, sn, info, backend);
    for (const auto& r : resources) {
      client::testing::CapabilityEditor::set(*connection, r.path, r.encoding);
    }
  }

  std::shared_ptr<State> state;
  std::shared_ptr<client::ClientManager> connection;
};

}  // namespace ovix::sdk::testing
