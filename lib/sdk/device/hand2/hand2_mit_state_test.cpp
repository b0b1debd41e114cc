// The guard on a hand's MIT-gains state.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "sdk/device/hand2/hand2_device.hpp"
#include "sdk/device/testing/silent_hub.hpp"
#include "sdk/storage/storage_test_home.hpp"

namespace ovix::sdk {
namespace {

// Whether another thread can take the handle's MIT-gains lock right now.
bool free_for_another_thread(const OvixDevice& hand) {
  return std::async(std::launch::async,
                    [&hand] {
                      std::unique_lock other(hand.hand_state().mit_gains_mutex, std::try_to_lock);
                      return other.owns_lock();
                    })
      .get();
}

class MitStateTest : public ::testing::Test {
 protected:
  testing::TestHome home_;
  testing::SilentHubScope hub_;
};

TEST_F(MitStateTest, TheGuardIsHeldUntilReleasedAndRefusedWhileGainsArePending) {
  const OvixDevice hand =
      OvixDevice::create(testing::native_hand2_connection("mit hand", "HND-MIT1"), true);
  const OvixDevice clone = hand;
  {
    auto guard = lock_mit_state(hand);
    ASSERT_TRUE(guard) << guard.error().message();
    EXPECT_TRUE(guard->owns_lock());
    EXPECT_FALSE(free_for_another_thread(hand));
  }
  EXPECT_TRUE(free_for_another_thread(hand));

  // A pending write seen through one handle holds for its clones too; the refusal holds nothing.
  {
    std::lock_guard mark(hand.hand_state().mit_gains_mutex);
    hand.hand_state().mit_gains_pending = true;
  }
  auto refused = lock_mit_state(clone);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), HandError::Kind::InvalidParameter);
  EXPECT_EQ(refused.error().message(),
            "invalid parameter: MIT gains are still pending; await completion before changing mode "
            "or writing synchronous gains");
  EXPECT_TRUE(free_for_another_thread(hand));

  {
    std::lock_guard done(hand.hand_state().mit_gains_mutex);
    hand.hand_state().mit_gains_pending = false;
  }
  EXPECT_TRUE(lock_mit_state(clone));
}

}  // namespace
}  // namespace ovix::sdk
