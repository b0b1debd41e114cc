// The upgrade lock of a device: tried once, held by one procedure, released on every path.

#include "sdk/upgrade/upgrade_lock.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "client/testing/log_capture.hpp"

namespace ovix::sdk {
namespace {

TEST(UpgradeLockGuard, OneHolderPerDeviceUntilTheGuardEnds) {
  client::testing::LogCapture logs;
  std::optional<UpgradeLockGuard> first;
  {
    auto taken = acquire_upgrade_lock("right_hand", "LOCK-0001");
    ASSERT_TRUE(taken);
    first.emplace(std::move(*taken));
  }
  EXPECT_TRUE(logs.has("Upgrade lock acquired for device 'right_hand'")) << logs.all();
  EXPECT_TRUE(held_elsewhere(*device_upgrade_lock("LOCK-0001")));

  // A second procedure on the same device fails at once; another device is free.
  const auto second = acquire_upgrade_lock("right hand again", "LOCK-0001");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), SdkError::Kind::UpgradeAlreadyInProgress);
  EXPECT_EQ(second.error().message(),
            "Upgrade already in progress for device 'right hand again'. Please wait for the "
            "current upgrade to "
            "complete.");
  EXPECT_TRUE(
      logs.has("Upgrade lock denied for device 'right hand again': upgrade already in progress"));
  EXPECT_TRUE(acquire_upgrade_lock("left_hand", "LOCK-0002"));
  EXPECT_TRUE(logs.has("Upgrade lock released for device 'left_hand'"));

  // A moved guard holds the lock alone and releases it once.
  UpgradeLockGuard moved = std::move(*first);
  first.reset();
  EXPECT_EQ(logs.count("Upgrade lock released for device 'right_hand'"), 0u);
  EXPECT_TRUE(held_elsewhere(*device_upgrade_lock("LOCK-0001")));
  moved = std::move(*acquire_upgrade_lock("left_hand", "LOCK-0002"));
  EXPECT_EQ(logs.count("Upgrade lock released for device 'right_hand'"), 1u);
  EXPECT_FALSE(held_elsewhere(*device_upgrade_lock("LOCK-0001")));
  EXPECT_EQ(moved.device_name(), "left_hand");
  EXPECT_TRUE(acquire_upgrade_lock("right_hand", "LOCK-0001"))
      << "free again after the first ended";
}

}  // namespace
}  // namespace ovix::sdk
