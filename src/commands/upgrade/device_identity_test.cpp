/*
 * Checks the identity built from good readings and the exact error text for each kind of failure.
 */
#include "commands/upgrade/device_identity.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace ovix::cli {
namespace {

TEST(DeviceIdentity, FromSerialAndHardwareVersion) {
  using Read = Result<HardwareVersionBytes, std::string>;
  const auto ok = device_identity("ZH2K0001", Read(std::array<std::uint8_t, 3>{2, 10, 0}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (DeviceIdentity{"ZH2K0001", "2.10.0"}));
  // A device that reports no hardware version still has an identity; only a failed read is an
  // error.
  EXPECT_EQ(device_identity("ZH2K0001", Read(std::nullopt)).value(),
            (DeviceIdentity{"ZH2K0001", std::nullopt}));

  // The read's own error must follow the context after a colon.
  const auto unread = device_identity("ZH2K0001", Read(fail(std::string("request timed out"))));
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().text(),
            "failed to read device hardware version; firmware compatibility is unknown: request "
            "timed out");
  // The hardware version is good here, so the serial number alone causes the failure.
  for (const char* blank : {"   ", "", "\t\n"}) {
    const auto empty = device_identity(blank, Read(std::array<std::uint8_t, 3>{1, 0, 0}));
    ASSERT_FALSE(empty) << blank;
    EXPECT_EQ(empty.error().text(), "device reported an empty serial number");
  }
}

}  // namespace
}  // namespace ovix::cli
