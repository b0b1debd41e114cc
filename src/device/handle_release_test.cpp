/*
 * Checks that releasing a held device handle disconnects it once, empties the holder and drops the
 * last reference to the connection, whether or not the disconnect succeeds. The fixture builds a
 * handle over an in-process backend and keeps only a weak pointer to its connection, so expiry
 * proves the release. Most cases inject a counting disconnect; the last uses the default one.
 */
#include "device/handle_release.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/manager/client_manager.hpp"
#include "output/stream.hpp"
#include "sdk/storage/storage_test_home.hpp"

namespace ovix::cli {
namespace {

/// A device handle over an in-process backend, created without a subscription hub.
class HeldDevice : public ::testing::Test {
 protected:
  HeldDevice() {
    // Replaces a process-wide provider before the handle is created; the destructor puts the
    // previous one back so that later tests are unaffected.
    previous_ = sdk::set_device_hub_provider([]() -> sdk::DeviceHubLink* { return nullptr; });
    auto backend = std::make_shared<client::NativeBackend>();
    backend->is_open = [] { return true; };
    backend->capability_table = [] { return client::CapabilityTable{}; };
    client::DeviceInfo info;
    info.address = "native";
    info.serial_number = "SN-HELD";
    info.transport = client::DeviceTransport::Native;
    auto connection = client::ClientManager::new_native("held", "SN-HELD", info, backend);
    // Taken before the move below, which leaves `connection` null. Being weak, it does not keep
    // the connection alive itself.
    connection_ = connection;
    holder_.emplace(sdk::OvixDevice::create(std::move(connection), true));
  }
  ~HeldDevice() override { sdk::set_device_hub_provider(previous_); }

  // Builds a disconnect that counts its calls and returns `failure`, or success when there is
  // none. It captures `this`, so it must not outlive the fixture.
  DeviceDisconnect counting(std::optional<sdk::SdkError> failure) {
    return [this, failure](const sdk::OvixDevice& device) -> Result<void, sdk::SdkError> {
      ++disconnects_;
      EXPECT_EQ(device.device_name(), "held");
      if (failure) return fail(*failure);
      return {};
    };
  }

  sdk::testing::TestHome home_;
  sdk::DeviceHubProvider previous_;
  std::weak_ptr<client::ClientManager> connection_;
  std::optional<sdk::OvixDevice> holder_;
  int disconnects_ = 0;
  std::string err_;
};

TEST_F(HeldDevice, AFailedDisconnectWarnsOnceAndTheHandleIsStillReleased) {
  {
    StreamCapture capture(Stream::Stderr, err_);
    take_and_release_device_handle(holder_, counting(sdk::SdkError::disconnected()));
  }
  EXPECT_EQ(err_, "warning: disconnect failed: Device disconnected\n");
  EXPECT_FALSE(holder_);
  EXPECT_EQ(disconnects_, 1);
  EXPECT_TRUE(connection_.expired());  // nothing of the handle is kept

  // Releasing the same holder again finds it empty.
  {
    StreamCapture capture(Stream::Stderr, err_);
    take_and_release_device_handle(holder_, counting(sdk::SdkError::disconnected()));
  }
  // The count still being 1 shows that the second release returned before reaching the disconnect,
  // although the callback would have failed again.
  EXPECT_EQ(disconnects_, 1);
  EXPECT_EQ(err_, "warning: disconnect failed: Device disconnected\n");
}

TEST_F(HeldDevice, ASuccessfulDisconnectWritesNothing) {
  {
    StreamCapture capture(Stream::Stderr, err_);
    take_and_release_device_handle(holder_, counting(std::nullopt));
  }
  EXPECT_EQ(err_, "");
  EXPECT_FALSE(holder_);
  EXPECT_EQ(disconnects_, 1);
  EXPECT_TRUE(connection_.expired());
}

TEST_F(HeldDevice, AnEmptyHolderIsLeftAlone) {
  // Drops the fixture's handle directly, without a disconnect, so any count above zero would come
  // from the call under test.
  holder_.reset();
  {
    StreamCapture capture(Stream::Stderr, err_);
    take_and_release_device_handle(holder_, counting(sdk::SdkError::disconnected()));
  }
  EXPECT_EQ(disconnects_, 0);
  EXPECT_EQ(err_, "");
}

TEST_F(HeldDevice, TheDefaultDisconnectGoesThroughTheManager) {
  // A handle the manager never registered: the manager has nothing to close and succeeds.
  {
    StreamCapture capture(Stream::Stderr, err_);
    // Leaves out the second argument, so the default disconnect runs and the counter plays no
    // part.
    take_and_release_device_handle(holder_);
  }
  EXPECT_EQ(err_, "");
  EXPECT_TRUE(connection_.expired());
}

}  // namespace
}  // namespace ovix::cli
