// The glove's error-code task against the simulated glove on loopback, connected through the
// SDK manager: a glove without its own fault-code stream.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "sdk/device/testing/connected_sim.hpp"
#include "sdk/faults/code_tracking.hpp"
#include "sdk/faults/error_code_log.hpp"
#include "support/bytes.hpp"
#include "support/files.hpp"

namespace ovix::sdk {
namespace {

using namespace std::chrono_literals;

using test::occurrences;

// Covers the polling branch of the glove's task from end to end: registration, one raised code
// that runs out, and the removal after the disconnect.
TEST(GloveCodeLog, WithoutTheDevicesCodesTheSdkRaisedOnesAreLoggedUntilTheGloveGoes) {
  testing::ConnectedSim glove("glove", {});  // no device layer: no "hms_codes"
  ASSERT_TRUE(glove.device) << glove.error;
  ASSERT_FALSE(glove.device->find_resource("hms_codes"));
  const std::string sn = glove.device->serial_number();
  std::shared_ptr<SdkRaisedCodes> raised;
  // Polled for up to 3 s, so the test does not rely on the registration being finished by the time
  // the device is handed over.
  for (auto end = std::chrono::steady_clock::now() + 3s;
       !raised && std::chrono::steady_clock::now() < end;) {
    raised = find_sdk_raised_codes(glove.name);
    if (!raised) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(raised) << "the glove's task registered no SDK-raised codes";
  // Held for 1.5 s against a tick of one second: at least one tick falls within the hold and
  // reports the code, and a later one finds it gone.
  raised->raise(2, 0x0003, SdkRaisedCodes::Clock::now() + 1500ms);

  const std::string attached = sn + " SDK error-code log attached without device hms_codes";
  const std::string active = "state=active error=11-02-0003";
  const std::string cleared = "state=cleared error=11-02-0003";
  std::string text;
  for (auto end = std::chrono::steady_clock::now() + 8s; std::chrono::steady_clock::now() < end;) {
    flush_error_code_log(1s);
    text = test::read_file(error_code_log_path());
    if (text.find(cleared) != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(occurrences(text, attached), 1u) << text;
  // Exactly one line, although a second tick may still see the held code: only the change is
  // written.
  EXPECT_EQ(occurrences(text, active), 1u) << text;
  EXPECT_EQ(occurrences(text, cleared), 1u) << text;
  EXPECT_LT(text.find(attached), text.find(active)) << text;

  // Disconnected, the task ends and gives its registry entry back.
  ASSERT_TRUE(SdkManager::global().disconnect(glove.name));
  glove.device.reset();
  bool gone = false;
  for (auto end = std::chrono::steady_clock::now() + 3s;
       !gone && std::chrono::steady_clock::now() < end;) {
    // Compared with the old set rather than with null, so a new registration under the same name
    // also counts. The test still holds `raised`, so no new set can have its address.
    gone = find_sdk_raised_codes(glove.name) != raised;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace ovix::sdk
