#include "sdk/manager/connect_rules.hpp"

#include <gtest/gtest.h>

namespace ovix::sdk {
namespace {

TEST(DeviceNames, RefusalsInOrder) {
  struct {
    std::string name;
    std::string message;  // empty: accepted
  } cases[] = {
      {"", "Invalid device name '': device name cannot be empty"},
      {"a/b.c", "Invalid device name 'a/b.c': device name cannot contain '/' character"},
      {"left.hand", "Invalid device name 'left.hand': device name cannot contain '.' character"},
      {"__global__",
       "Invalid device name '__global__': device name '__global__' is reserved for "
       "device-independent subscriptions"},
      {"__Global__", ""},
      {"Left Hand", ""},
      {"left-hand_2", ""},
      {"\xc3\xa9", ""},
  };
  for (const auto& c : cases) {
    auto r = check_device_name(c.name);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), SdkError::Kind::InvalidDeviceName);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

enum class Route { Native, Zenoh, Direct, Refused };

TEST(AddressTargets, RoutesAndRefusals) {
  const std::string kPortText =
      "Unsupported operation: connecting by address requires a port, e.g. ";
  const std::string kUsbPath =
      "Unsupported operation: Direct USB path connection not yet supported. Use scan() + connect "
      "by SN.";
  struct {
    std::string address;
    bool attach_only;
    Route route;
    std::string message;  // refusals
  } cases[] = {
      {"192.168.1.10", false, Route::Refused,
       kPortText + "\"192.168.1.10:7447\" \u2014 got \"192.168.1.10\""},
      {"[fe80::1]", false, Route::Refused,
       kPortText + "\"[fe80::1]:7447\" \u2014 got \"[fe80::1]\""},
      {"fe80::1", true, Route::Refused, kPortText + "\"[fe80::1]:7447\" \u2014 got \"fe80::1\""},
      {"COM3", false, Route::Refused, kUsbPath},
      {"/dev/ttyACM0", false, Route::Refused, kUsbPath},
      {"/dev/tty:1", false, Route::Refused, kUsbPath},
      {"usb:0483:2000:ABC", false, Route::Native, ""},
      {"usb:0483:2000:ABC", true, Route::Refused,
       "Unsupported operation: attach-only connections require a shared Zenoh device target"},
      {"127.0.0.1:7447", false, Route::Zenoh, ""},
      {"127.0.0.1:7447", true, Route::Zenoh, ""},
      {"[::1]:7447", false, Route::Zenoh, ""},
      {"127.0.0.1:50000", false, Route::Direct, ""},
      {"127.0.0.1:+7447", false, Route::Direct, ""},
      {"127.0.0.1:99999", false, Route::Direct, ""},
      {"host:", false, Route::Direct, ""},
      {"127.0.0.1:50000", true, Route::Refused,
       "Unsupported operation: attach-only connections require a discovered shared Zenoh device"},
  };
  for (const auto& c : cases) {
    auto r = route_address(c.address, c.attach_only);
    if (c.route == Route::Refused) {
      ASSERT_FALSE(r) << c.address;
      EXPECT_EQ(r.error().kind(), SdkError::Kind::UnsupportedOperation) << c.address;
      EXPECT_EQ(r.error().message(), c.message);
      continue;
    }
    ASSERT_TRUE(r) << c.address << ": " << r.error().message();
    Route got = std::holds_alternative<NativeRoute>(*r)         ? Route::Native
                : std::holds_alternative<ZenohLocatorRoute>(*r) ? Route::Zenoh
                                                                : Route::Direct;
    EXPECT_EQ(got, c.route) << c.address;
  }
  auto native = route_address("usb:0483:2000:SN-9", false);
  ASSERT_TRUE(native);
  EXPECT_EQ(std::get<NativeRoute>(*native).rest, "SN-9");
  EXPECT_EQ(
      attach_only_native_target().message(),
      "Unsupported operation: attach-only connections are unavailable for native USB targets");
}

}  // namespace
}  // namespace ovix::sdk
