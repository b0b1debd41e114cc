#include "sdk/action_executors.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "sdk/device/virtual_resources.hpp"
#include "sdk/typed/action.hpp"

namespace ovix::sdk {
namespace {

// Every action the resource tables give an SDK executor runs in this program once the
// executors are installed: none is left to the device, none only registered by its own test.
TEST(ActionExecutors, EveryActionWithAnSdkExecutorIsInstalled) {
  install_action_executors();
  for (std::string_view action :
       {"upgrade", "rollback", "calibrate", "calibrate_tactile", "calibrate_imu_mount"}) {
    SCOPED_TRACE(action);
    EXPECT_NE(executor_spec_for_action(action), nullptr);
    EXPECT_TRUE(action_executor(action).has_value());
  }
  EXPECT_FALSE(action_executor("no_such_action").has_value());
}

}  // namespace
}  // namespace ovix::sdk
