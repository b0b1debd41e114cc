/*
 * Exercises the blocking bodies against a native backend made of lambdas, so no device is needed.
 * Only the first test drives `run_blocking` through an `io_context`; the others call the mode
 * mapping or the returned closures directly on the test thread.
 */
#include "sdk/device/blocking_bodies.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <thread>

#include "client/manager/client_manager.hpp"
#include "sdk/storage/storage_test_home.hpp"

namespace ovix::sdk {
namespace {

// `with_history` changes only the capability table. The `get` lambda answers "hms_history" either
// way, so a path-not-found error for it must come from the table and not from the read.
std::shared_ptr<client::ClientManager> device_connection(bool with_history) {
  auto backend = std::make_shared<client::NativeBackend>();
  backend->is_open = [] { return true; };
  backend->get =
      [](std::string_view path) -> Result<std::vector<std::uint8_t>, client::ClientError> {
    if (path == "hms_history") return std::vector<std::uint8_t>{9, 8};
    return fail(client::ClientError::no_data());
  };
  backend->capability_table = [with_history] {
    std::vector<client::ResourceDescription> resources{
        {"hms_codes", 1, 0, false, 0, client::kAccessSub}};
    if (with_history) resources.push_back({"hms_history", 2, 0, false, 0, client::kAccessGet});
    return client::build_capability_table({{5, resources}}, {{"", 1, 5}});
  };
  client::DeviceInfo info;
  info.serial_number = "HMS-1";
  info.device_type = 2;
  return client::ClientManager::new_native("h", "HMS-1", info, backend);
}

TEST(BlockingBodies, RunOffTheRuntimeThreadAndHandTheResultBack) {
  asio::io_context io;
  // The coroutine runs on whichever thread calls `io.run()`, which is this one, so this id is what
  // the body's thread must differ from.
  const auto runtime_thread = std::this_thread::get_id();
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::pair<int, bool>> {
        const int value = co_await run_blocking<int>([&] {
          EXPECT_NE(std::this_thread::get_id(), runtime_thread);
          return 41 + 1;
        });
        bool thrown = false;
        try {
          // The exception is thrown on the body's thread and has to surface at the `co_await`,
          // where the task can catch it.
          co_await run_blocking<int>([]() -> int { throw std::runtime_error("body failed"); });
        } catch (const std::runtime_error&) {
          thrown = true;
        }
        co_return std::pair<int, bool>{value, thrown};
      },
      asio::use_future);
  // Must come before `done.get()`: nothing else drives the context, so waiting on the future first
  // would block forever.
  io.run();
  const auto [value, thrown] = done.get();
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(thrown);
}

TEST(BlockingBodies, DeviceModeCodes) {
  // Modes 1 and 2 swap, while 0 and 3 check the values on either side of them.
  for (const auto& [mode, code] :
       std::vector<std::pair<std::uint8_t, std::uint8_t>>{{0, 0}, {1, 2}, {2, 1}, {3, 0}}) {
    EXPECT_EQ(device_mode_code(Result<std::uint8_t, SdkError>(mode)), code) << int(mode);
  }
  EXPECT_EQ(device_mode_code(fail(SdkError::disconnected())), 0);
}

TEST(BlockingBodies, StreamsCarryTheSerialNumberAndTheHistoryIsReadOnlyWhenAsked) {
  testing::TestHome home;
  const OvixDevice device = OvixDevice::create(device_connection(true), false);
  // The native table has no subscribe operation: the failure comes back with the serial.
  StreamWithSerial missing = blocking_open_diagnostics_stream(device, "diagnostics")();
  ASSERT_FALSE(missing.stream);
  EXPECT_EQ(missing.stream.error().message(), "Path not found: diagnostics");
  EXPECT_EQ(missing.serial_number, "HMS-1");

  HmsCodesWithHistory without = blocking_open_hms_codes_with_history(device, false)();
  EXPECT_FALSE(without.history);
  HmsCodesWithHistory with = blocking_open_hms_codes_with_history(device, true)();
  EXPECT_FALSE(with.stream);  // subscribing failed, and the history is read all the same
  // The outer optional says the history was asked for, the inner result that the read succeeded;
  // hence the double dereference below.
  ASSERT_TRUE(with.history && *with.history);
  EXPECT_EQ(**with.history, (std::vector<std::uint8_t>{9, 8}));
  EXPECT_EQ(with.serial_number, "HMS-1");

  const OvixDevice no_history = OvixDevice::create(device_connection(false), false);
  HmsCodesWithHistory absent = blocking_open_hms_codes_with_history(no_history, true)();
  // Asked for but unavailable: the optional is filled and holds an error, unlike the empty
  // optional of `without`.
  ASSERT_TRUE(absent.history);
  ASSERT_FALSE(*absent.history);
  EXPECT_EQ(absent.history->error().message(), "Path not found: hms_history");
}

}  // namespace
}  // namespace ovix::sdk
