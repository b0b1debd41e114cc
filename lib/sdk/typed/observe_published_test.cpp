// Observation of published values: the order of the checks, the line logged before them, and
// the client's failures in the caller's terms.

#include <gtest/gtest.h>

#include "client/testing/log_capture.hpp"
#include "sdk/client_error.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "sdk/subscription_hub/subscription_hub.hpp"
#include "sdk/typed/typed_routines.hpp"
#include "sdk/typed/typed_test_support.hpp"

namespace ovix::sdk::testing {
namespace {

// Each test gets a fresh fake device with one PUB resource and one SUB resource, so the access
// check can be passed and failed on the same device.
class ObservePublished : public ::testing::Test {
 protected:
  // The hub is global and both tests use the serial OBS-0001, so an entry left behind would reach
  // the next test. The body runs before the members are destroyed, so `device` can still be asked
  // for its serial.
  ~ObservePublished() override {
    SubscriptionHub::global()->unregister_device(device.serial_number());
  }

  client::testing::LogCapture logs;
  TestHome home;
  // Declared before `device`, which is created from its connection.
  FakeDevice fake{{{"sensor/tactile_matrix", 0, client::kAccessPub},
                   {"sensor/other", 0x0105, client::kAccessSub}},
                  true,
                  1,
                  "observer",
                  "OBS-0001"};
  OvixDevice device = OvixDevice::create(fake.connection, false);
};

TEST_F(ObservePublished, PathRulesComeFirstAndTheLineIsLoggedBeforeAnyCheck) {
  EXPECT_EQ(error_of(observe_published<std::uint8_t>(device, "")),
            "Invalid path format '': path cannot be empty");
  // The only call so far failed on its empty path, so this line must have been logged before that
  // check.
  EXPECT_TRUE(logs.has("[observer] OBSERVE PUBLISHED ")) << logs.all();
  EXPECT_EQ(error_of(observe_published<std::uint8_t>(device, "/sensor/tactile_matrix")),
            "Invalid path format '/sensor/tactile_matrix': topic path must not start with '/'. "
            "Use 'sensor/tactile_matrix' instead of '/sensor/tactile_matrix'.");
  EXPECT_EQ(error_of(observe_published<std::uint8_t>(device, "sensor/missing")),
            "Path not found: sensor/missing");
  // Access before the schema: a SUB-only resource of another schema names PUB.
  EXPECT_EQ(error_of(observe_published<std::uint8_t>(device, "sensor/other")),
            "Access denied for 'sensor/other': resource does not support PUB operation");
  EXPECT_TRUE(observe_published<std::uint8_t>(device, "sensor/tactile_matrix"));
}

TEST_F(ObservePublished, TheClientsFailuresComeBackInTheCallersTerms) {
  // The client names a different path on purpose: the expected text shows that the requested path
  // replaces it.
  fake.state->subscribe_error = client::ClientError::path_not_found("elsewhere");
  EXPECT_EQ(error_of(observe_published<std::uint8_t>(device, "sensor/tactile_matrix")),
            "Path not found: sensor/tactile_matrix");
  fake.state->subscribe_error = client::ClientError::disconnected();
  // A disconnect carries no path to replace, so the expected text is that of the plain
  // `from_client_error` conversion.
  EXPECT_EQ(error_of(observe_published<std::uint8_t>(device, "sensor/tactile_matrix")),
            error_of(Result<void, SdkError>(
                fail(from_client_error(client::ClientError::disconnected())))));
}

}  // namespace
}  // namespace ovix::sdk::testing
