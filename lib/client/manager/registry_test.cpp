// The device registry and the native backend, over a fake operations table: alias conflicts and
// replacement, identity checks of the conditional disconnects, and the manager's dispatch.

#include "client/manager/registry.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "client/testing/log_capture.hpp"

namespace ovix::client {
namespace {

/// A native driver: one resource "joints/state" (node 1, resource 2) that reads back what was
/// last written; counts its calls.
struct FakeDriver {
  std::atomic<bool> open{true};
  std::atomic<int> closes{0};
  std::vector<std::uint8_t> value{7, 8};
  std::vector<std::string> paths;  // every path the table was called with
  std::shared_ptr<int> handle = std::make_shared<int>(0);
  std::optional<base::channel::BroadcastSender<StreamBytes>> stream;

  std::shared_ptr<NativeBackend> table() {
    auto t = std::make_shared<NativeBackend>();
    t->get = [this](std::string_view path) -> Result<std::vector<std::uint8_t>, ClientError> {
      paths.emplace_back(path);
      return value;
    };
    t->set = [this](std::string_view path,
                    std::span<const std::uint8_t> payload) -> Result<void, ClientError> {
      paths.emplace_back(path);
      value.assign(payload.begin(), payload.end());
      return {};
    };
    t->subscribe = [this](std::string_view path) -> Result<StreamReceiver, ClientError> {
      paths.emplace_back(path);
      auto [tx, rx] = base::channel::make_broadcast<StreamBytes>(4);
      stream.emplace(std::move(tx));
      return std::move(rx);
    };
    t->close = [this]() -> Result<void, ClientError> {
      ++closes;
      open = false;
      return {};
    };
    t->is_open = [this] { return open.load(); };
    t->shared_handle = [this] { return std::static_pointer_cast<void>(handle); };
    t->capability_table = [] {
      return build_capability_table(
          {{5, {{"state", 2, 0x0100, false, 0, kAccessGet | kAccessSet}}}}, {{"joints", 1, 5}});
    };
    return t;
  }

  std::shared_ptr<ClientManager> manager(const std::string& sn) {
    DeviceInfo info;
    info.address = "native";
    info.serial_number = sn;
    info.transport = DeviceTransport::Native;
    info.device_type = core::kDeviceClassHand1;
    info.handedness = kHandRight;
    info.firmware_version = "6.4.0";
    return ClientManager::new_native("hand", sn, info, table());
  }
};

TEST(NativeBackend, TheManagerDispatchesToTheTableAndKeepsTheRecordsFields) {
  FakeDriver driver;
  auto m = driver.manager("OH1-0001");
  EXPECT_TRUE(m->is_native());
  EXPECT_EQ(m->firmware_version(), "6.4.0");
  EXPECT_EQ(m->device_type_code(), core::kDeviceClassHand1);
  EXPECT_EQ(m->handedness(), kHandRight);
  EXPECT_FALSE(m->uses_default_port());
  ASSERT_TRUE(m->find_resource_info("/joints/state"));

  ASSERT_TRUE(m->set_resource_raw("joints/state", std::vector<std::uint8_t>{1, 2, 3}));
  auto read = m->get_resource_raw("joints/state");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (std::vector<std::uint8_t>{1, 2, 3}));
  auto missing = m->get_resource_raw("joints/other");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Resource path not found: joints/other");
  EXPECT_EQ(driver.paths, (std::vector<std::string>{"joints/state", "joints/state"}));

  const long before = driver.handle.use_count();
  {
    auto stream = m->subscribe_resource_raw("joints/state");
    ASSERT_TRUE(stream);
    EXPECT_EQ(driver.handle.use_count(), before + 1);  // the stream keeps the driver's handle
  }
  EXPECT_EQ(driver.handle.use_count(), before);

  auto rate = m->set_stream_rate("joints/state", 100);
  ASSERT_FALSE(rate);
  EXPECT_EQ(rate.error().kind(), ClientError::Kind::Unsupported);
  EXPECT_NE(rate.error().message().find("set_stream_rate is not supported on Native backend"),
            std::string::npos)
      << rate.error().message();
  EXPECT_EQ(m->heartbeat_timeout_ms(), 0u);
  EXPECT_EQ(m->heartbeat_interval_ms(), 0);
  EXPECT_EQ(m->session_timeout_count(), 0u);
  EXPECT_FALSE(m->link_counters());
  EXPECT_TRUE(m->runtime_handle());
  EXPECT_TRUE(m->backend_is_connected());
  driver.open = false;
  EXPECT_FALSE(m->backend_is_connected());
}

TEST(DeviceRegistry, AnAliasHeldByAConnectedDeviceIsRefusedAndAStaleOneReplaced) {
  testing::LogCapture log;
  DeviceRegistry registry;
  auto events = registry.subscribe_device_events();
  FakeDriver first_driver, second_driver;
  auto first = first_driver.manager("SN-A");
  auto second = second_driver.manager("SN-B");
  ASSERT_TRUE(registry.register_existing("hand", first));

  auto refused = registry.register_existing("hand", second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Protocol error: Alias 'hand' already in use by a connected device");
  EXPECT_EQ(registry.find("hand"), first);

  first_driver.open = false;  // the first device lost its link
  ASSERT_TRUE(registry.register_existing("hand", second));
  EXPECT_EQ(registry.find("hand"), second);
  EXPECT_TRUE(log.has(
      "Replacing disconnected device 'hand' (old sn: SN-A) with new connection (sn: SN-B)"));
  EXPECT_EQ(first_driver.closes.load(), 0);  // only released, not closed
  EXPECT_FALSE(events.try_recv());           // register_existing sends no event
}

TEST(DeviceRegistry, ConditionalDisconnectsActOnlyOnTheVeryManagerRegistered) {
  DeviceRegistry registry;
  auto events = registry.subscribe_device_events();
  FakeDriver registered_driver, other_driver;
  auto registered = registered_driver.manager("SN-A");
  auto other = other_driver.manager("SN-A");  // equal in every field, another object
  ASSERT_TRUE(registry.register_existing("hand", registered));

  auto not_current = registry.disconnect_if_current("hand", other, 0);
  ASSERT_TRUE(not_current);
  EXPECT_FALSE(*not_current);
  EXPECT_TRUE(registry.remove_if_current("hand", other));
  EXPECT_EQ(registry.find("hand"), registered);
  EXPECT_EQ(registered_driver.closes.load(), 0);

  auto current = registry.disconnect_if_current("hand", registered, 1);
  ASSERT_TRUE(current);
  EXPECT_TRUE(*current);
  EXPECT_EQ(registered_driver.closes.load(), 1);
  EXPECT_TRUE(registry.list_aliases().empty());
  auto event = events.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, DeviceEvent::Kind::Disconnected);
  EXPECT_EQ(event->detail, 1);
  EXPECT_EQ(event->alias, "hand");
  EXPECT_EQ(event->serial_number, "SN-A");

  // remove_if_current closes the device without an event; an absent alias succeeds.
  ASSERT_TRUE(registry.register_existing("hand", other));
  EXPECT_TRUE(registry.remove_if_current("hand", other));
  EXPECT_EQ(other_driver.closes.load(), 1);
  EXPECT_TRUE(registry.list_aliases().empty());
  EXPECT_FALSE(events.try_recv());
  EXPECT_TRUE(registry.remove_if_current("hand", other));
  EXPECT_TRUE(registry.disconnect_device("nobody", 0));
}

}  // namespace
}  // namespace ovix::client
