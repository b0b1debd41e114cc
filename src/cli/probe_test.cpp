#include "cli/probe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "sdk/manager/sdk_manager.hpp"
#include "support/env.hpp"
#include "support/sim/launch.hpp"
#include "support/temp_dir.hpp"

namespace ovix::cli {
namespace {

// The probe threads use the caller's manager, so the probe waits for them even when the deadline
// passes first (a thread left running crashed `device list` at its exit against a silent
// device, seen under the address sanitizer); that wait stays within the connect's overshoot.
TEST(ProbeAddress, OutcomeWithinItsDeadlineAnsweredOrNot) {
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path().string());
  test::SimDevice silent = test::start_sim("glove", {"--never-reply"});
  test::SimDevice answering = test::start_sim("glove");
  ASSERT_FALSE(silent.address.empty());
  ASSERT_FALSE(answering.address.empty());
  const struct {
    const char* name;
    const std::string& address;
    std::chrono::milliseconds timeout;
    bool answers;
  } cases[] = {{"silent, short deadline", silent.address, std::chrono::milliseconds(30), false},
               {"silent", silent.address, std::chrono::milliseconds(300), false},
               {"answering", answering.address, std::chrono::milliseconds(3000), true}};
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const ProbeOutcome outcome = probe_address(sdk::SdkManager::global(), c.address, c.timeout);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(outcome.kind == ProbeOutcome::Kind::Answered, c.answers) << c.name;
    // Joining adds no more than the connect's own overshoot of the time it was given.
    EXPECT_LT(took, c.timeout + std::chrono::seconds(3)) << c.name;
  }
}

}  // namespace
}  // namespace ovix::cli
