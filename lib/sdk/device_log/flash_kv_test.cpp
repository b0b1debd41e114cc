// Flash key-value reads through the device handle, over a connection whose device answers the
// reply bytes of each key.

#include "sdk/device_log/flash_kv.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "client/manager/client_manager.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/device/testing/silent_hub.hpp"
#include "sdk/storage/storage_test_home.hpp"

namespace ovix::sdk {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A device that keeps the last key written to "flash_log/kv_req" and answers "flash_log/kv_get"
// with that key's reply; every request is recorded as "SET path hex" or "GET path".
struct FlashDevice {
  // Reply bytes by two-byte key; a key with no entry here is answered with an empty reply, not an
  // error.
  std::map<Bytes, Bytes> replies;
  // Read once, when connection() runs, so a test has to change it before that call.
  bool has_resources = true;
  // Held by the set and get handlers while they touch key and requests.
  std::mutex mutex;
  Bytes key;
  std::vector<std::string> requests;

  // The set and get handlers keep a pointer to this struct, so it has to outlive the connection;
  // the tests declare the device before the handle for that reason.
  std::shared_ptr<client::ClientManager> connection() {
    auto backend = std::make_shared<client::NativeBackend>();
    backend->is_open = [] { return true; };
    const bool listed = has_resources;
    backend->capability_table = [listed] {
      // control_mode is listed in both setups, so the table is never empty and only the two flash
      // resources differ.
      std::vector<client::ResourceDescription> resources{
          {"control_mode", 1, 0x0101, false, 0, client::kAccessGet | client::kAccessSet}};
      if (listed) {
        resources.push_back({"flash_log/kv_req", 2, 0x0102, false, 0, client::kAccessSet});
        resources.push_back({"flash_log/kv_get", 3, 0x0103, false, 0, client::kAccessGet});
      }
      return client::build_capability_table({{5, resources}}, {{"", 1, 5}});
    };
    backend->set = [this](
                       std::string_view path,
                       std::span<const std::uint8_t> payload) -> Result<void, client::ClientError> {
      std::lock_guard lock(mutex);
      std::string hex;
      // Two digits per byte keep the text unambiguous: key {0, 9} is recorded as "0009", not "09".
      for (auto b : payload) hex += fmt::format("{:02x}", b);
      requests.push_back(fmt::format("SET {} {}", path, hex));
      // The key stays selected until the next SET; a GET does not clear it.
      key.assign(payload.begin(), payload.end());
      return {};
    };
    backend->get = [this](std::string_view path) -> Result<Bytes, client::ClientError> {
      std::lock_guard lock(mutex);
      requests.push_back(fmt::format("GET {}", path));
      auto it = replies.find(key);
      return it == replies.end() ? Bytes{} : it->second;
    };
    return testing::native_hand2_connection("right_hand", "HND-0100", backend);
  }
};

// Puts width and value into one string, so a right number in the wrong variant type still fails: a
// 16-bit 0x1234 gives "u16 0x1234", a 32-bit one "u32 0x1234".
std::string shown(const Result<FlashKvValue, SdkError>& r) {
  if (!r) return "error: " + r.error().message();
  return std::visit([](auto v) { return fmt::format("u{} {:#x}", sizeof(v) * 8, v); }, *r);
}

TEST(FlashLogKv, TheKeyIsWrittenThenTheReplyDecodedInItsWidth) {
  testing::TestHome home;
  testing::SilentHubScope hub;
  FlashDevice device;
  struct Case {
    std::uint8_t a, b;
    Bytes reply;
    std::string expected;
  };
  // In the second case the six bytes lose their leading 5, kind 1 follows, and the value
  // 0xffff1234 is cut to its low 16 bits, 0x1234.
  const std::vector<Case> cases{
      {0, 9, {0, 0xab, 0xff, 0, 0}, "u8 0xab"},
      {1, 2, {5, 1, 0x34, 0x12, 0xff, 0xff}, "u16 0x1234"},  // with the version byte
      {3, 4, {2, 0x78, 0x56, 0x34, 0x12}, "u32 0x12345678"},
      {3, 5, {2, 1, 0, 0, 0, 0xee, 0xee}, "u32 0x1"},  // bytes after the fifth are ignored
      {5, 5, {5, 2, 0, 0, 0}, "error: Invalid data: invalid kind: 5"},  // five bytes: no version
      {7, 7, {0xff, 0, 0, 0, 0}, "error: Invalid data: KV not found"},
      {8, 8, {1, 2, 3, 4}, "error: Invalid data: response too short: 4 bytes (expected 5)"},
      {9, 9, {9, 0, 0, 0, 0}, "error: Invalid data: invalid kind: 9"},
  };
  for (const Case& c : cases) device.replies[{c.a, c.b}] = c.reply;
  {
    const OvixDevice hand = OvixDevice::create(device.connection(), true);
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", c.a, c.b));
      // Cleared for each case, so the list below holds just the two requests of this read, in
      // order. The names with a dot used by the reader arrive here as paths with a slash.
      device.requests.clear();
      EXPECT_EQ(shown(read_flash_log_kv(hand, c.a, c.b)), c.expected);
      EXPECT_EQ(device.requests, (std::vector<std::string>{
                                     fmt::format("SET flash_log/kv_req {:02x}{:02x}", c.a, c.b),
                                     "GET flash_log/kv_get"}));
    }
  }
}

TEST(FlashLogKv, AStopAfterTheKeyKeepsTheReadFromGoingOut) {
  testing::TestHome home;
  testing::SilentHubScope hub;
  FlashDevice device;
  // A decodable reply is stored, so if the GET were sent the read would succeed with 7 and the
  // test would fail.
  device.replies[{1, 2}] = {0, 7, 0, 0, 0};
  {
    const OvixDevice hand = OvixDevice::create(device.connection(), true);
    // The caller is stopped while the key is written.
    const std::function<bool()> stopped = [&device] { return !device.requests.empty(); };
    // The predicate turns true as soon as the set handler records its request, which is before the
    // reader asks it, between SET and GET.
    EXPECT_EQ(shown(read_flash_log_kv(hand, 1, 2, stopped)), "error: Internal error: interrupted");
    EXPECT_EQ(device.requests, std::vector<std::string>{"SET flash_log/kv_req 0102"});
  }
}

TEST(FlashLogKv, ADeviceWithoutTheResourcesIsAskedNothingElse) {
  testing::TestHome home;
  testing::SilentHubScope hub;
  FlashDevice device;
  device.has_resources = false;
  {
    const OvixDevice hand = OvixDevice::create(device.connection(), true);
    // The missing resource is reported under the dotted name that the reader passed in.
    EXPECT_EQ(shown(read_flash_log_kv(hand, 1, 2)), "error: Path not found: flash_log.kv_req");
    // An empty list shows that the SET was refused before it reached the backend's handler.
    EXPECT_TRUE(device.requests.empty());
  }
}

}  // namespace
}  // namespace ovix::sdk
