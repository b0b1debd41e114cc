// The host link as a hand's diagnostics sample it, against the simulated hand: a session that
// its owner ends is no lost link, whenever the sample is taken (while the close waits for the
// device's answer, after it, after DISCONNECT copies the device answers with its refusals);
// a device that falls silent or goes away is, and the diagnostics task records it before the
// clean-up of the lost connection returns.

#include "sdk/device/hand2/diagnostics/link_sampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/manager/client_manager.hpp"
#include "sdk/device/testing/connected_sim.hpp"
#include "sdk/manager/sdk_manager.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace ovix::sdk {
namespace {

using namespace std::chrono_literals;

bool lists_link_down(const diagnostics::HostLinkStats& host) {
  return std::find(host.active_codes.begin(), host.active_codes.end(), kHostLinkDown) !=
         host.active_codes.end();
}

// The error-code log's record of the link going down, as the diagnostics task writes it.
bool link_down_recorded(const test::LogCapture& logs) {
  const auto lines = logs.lines();
  return std::any_of(lines.begin(), lines.end(), [](const auto& l) {
    return l.message.find("state=active error=01-99-1091(HostLinkDown)") != std::string::npos;
  });
}

bool task_stopped(const test::LogCapture& logs, const std::string& sn) {
  const auto lines = logs.lines();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const auto& l) { return l.message == sn + " diagnostics stopped"; });
}

TEST(HostLinkSampler, ASessionItsOwnerEndsIsNoLostLink) {
  const struct {
    const char* name;
    std::vector<std::string> sim_options;
    // Ends the session; returns once the end is under way.
    std::function<std::thread(testing::ConnectedSim&)> end;
  } rows[] = {
      // The close's answer is lost: the close waits for its retransmission's answer.
      {"a user's disconnect",
       {"--device-layer", "--drop-first-reply", "6"},
       [](testing::ConnectedSim& hand) {
         return std::thread([&hand] { (void)SdkManager::global().disconnect(hand.name); });
       }},
      // A process that ends at once: the device, told the session is over, refuses the next
      // heartbeat, which ends the session on the client's side.
      {"DISCONNECT copies",
       {"--device-layer"},
       [](testing::ConnectedSim& hand) {
         EXPECT_TRUE(hand.device->connection()->send_disconnect_copies(1s));
         return std::thread();
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::LogCapture logs;
    testing::ConnectedSim hand("hand2", row.sim_options);
    ASSERT_TRUE(hand.device) << hand.error;
    const std::string sn = hand.device->serial_number();
    LinkSampler sampler(*hand.device);
    diagnostics::HostLinkStats host;
    sampler.sample(host);
    EXPECT_TRUE(host.connected);

    std::thread ending = row.end(hand);
    ASSERT_TRUE(
        test::wait_until([&] { return !hand.device->connection()->backend_is_connected(); }, 5s))
        << "the session did not end";
    sampler.sample(host);
    EXPECT_TRUE(host.connected);
    EXPECT_FALSE(lists_link_down(host));
    if (ending.joinable()) ending.join();
    sampler.sample(host);
    EXPECT_TRUE(host.connected);
    EXPECT_FALSE(lists_link_down(host));
    EXPECT_FALSE(hand.device->connection()->backend_link_lost());

    // Nor does the diagnostics task, which reads the link the same way, report one.
    ASSERT_TRUE(test::wait_until([&] { return task_stopped(logs, sn); }, 5s)) << logs.all();
    EXPECT_FALSE(link_down_recorded(logs)) << logs.all();
  }
}

TEST(HostLinkSampler, ADeviceThatFallsSilentOrGoesAwayIsALostLinkThatTheTaskRecords) {
  for (const int signal : {SIGSTOP, SIGKILL}) {
    SCOPED_TRACE(signal == SIGSTOP ? "silent" : "gone");
    test::LogCapture logs;
    testing::ConnectedSim hand("hand2");
    ASSERT_TRUE(hand.device) << hand.error;
    LinkSampler sampler(*hand.device);
    diagnostics::HostLinkStats host;
    sampler.sample(host);
    EXPECT_TRUE(host.connected);
    EXPECT_FALSE(lists_link_down(host));

    hand.sim.process->kill(signal);
    ASSERT_TRUE(
        test::wait_until([&] { return !hand.device->connection()->backend_is_connected(); }, 10s))
        << "the session did not end";
    EXPECT_TRUE(hand.device->connection()->backend_link_lost());
    sampler.sample(host);
    EXPECT_FALSE(host.connected);
    EXPECT_TRUE(lists_link_down(host));

    // The clean-up that the sharing layer runs on a lost connection: the diagnostics task has
    // written the lost link to the error-code log when it returns.
    SdkManager::global().clean_up_disconnected(hand.name, hand.device->connection(),
                                               client::DisconnectReason::HeartbeatTimeout);
    EXPECT_TRUE(link_down_recorded(logs)) << logs.all();
    EXPECT_TRUE(task_stopped(logs, hand.device->serial_number())) << logs.all();

    // The command's own disconnect that follows leaves the loss as it was.
    (void)SdkManager::global().disconnect(hand.name);
    EXPECT_TRUE(hand.device->connection()->backend_link_lost());
    if (signal == SIGSTOP) hand.sim.process->kill(SIGCONT);
  }
}

}  // namespace
}  // namespace ovix::sdk
