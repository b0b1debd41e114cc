// The device telemetry of a simulated device on loopback, connected through the SDK manager:
// with telemetry started its sources are registered and its events reach the queue files;
// without it nothing is registered. Nothing is uploaded (no analytics key, uploads off).

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>

#include "base/json/reader.hpp"
#include "base/sha256.hpp"
#include "sdk/device/hand2/diagnostics/diagnostics_pipeline.hpp"
#include "sdk/device/testing/connected_sim.hpp"
#include "sdk/telemetry/device_source/device_sources.hpp"
#include "sdk/telemetry/device_source/registries.hpp"
#include "sdk/telemetry/testing/fresh_serial.hpp"
#include "sdk/telemetry/testing/process_telemetry.hpp"
#include "sdk/telemetry/testing/queued_events.hpp"
#include "support/env.hpp"
#include "support/wait.hpp"

namespace ovix::sdk {
namespace {

using namespace std::chrono_literals;

// Every device connected here gets a serial number of its own (the process's queue and
// registries outlive each test): four digits after "SIM-HAND-"/"SIM-GLOVE-", as the
// simulator's default ones.
std::vector<std::string> sim_options(const char* kind, std::vector<std::string> extra) {
  extra.push_back("--sn");
  extra.push_back(
      testing::fresh_serial(std::string_view(kind) == "glove" ? "SIM-GLOVE-" : "SIM-HAND-"));
  return extra;
}

// The queued events of `serial` (by its hashed "sn"), as (name, properties).
std::vector<std::pair<std::string, base::json::Object>> device_events(
    const std::filesystem::path& queue, const std::string& serial) {
  process_telemetry().flush();
  std::vector<std::pair<std::string, base::json::Object>> out;
  const std::string hashed = base::sha256_hex(serial);
  for (const auto& e : testing::queued_events(queue)) {
    auto properties = base::json::parse(e.properties);
    if (!properties || !properties->is_object()) continue;
    const auto* sn = properties->as_object().find("sn");
    if (sn != nullptr && sn->is_string() && sn->as_string() == hashed) {
      out.emplace_back(e.event, properties->as_object());
    }
  }
  return out;
}

std::set<std::string> names_of(
    const std::vector<std::pair<std::string, base::json::Object>>& events) {
  std::set<std::string> out;
  for (const auto& [name, properties] : events) out.insert(name);
  return out;
}

const base::json::Object* first_payload(
    const std::vector<std::pair<std::string, base::json::Object>>& events, std::string_view name) {
  for (const auto& [n, properties] : events) {
    if (n == name) return &properties.find("payload")->as_object();
  }
  return nullptr;
}

TEST(DeviceTelemetrySim, AHandsTelemetryReachesTheQueueThroughTheManager) {
  const auto& queue = testing::started_process_telemetry();
  test::ScopedEnv env(
      {{"OVIX_DEVICE_TELEMETRY_DISABLE", std::nullopt}, {"NO_COLOR", "1"}, {"TERM", "dumb"}});
  std::string sn;
  {
    testing::ConnectedSim hand("hand2", sim_options("hand2", {"--telemetry"}));
    ASSERT_TRUE(hand.device) << hand.error;
    sn = hand.device->serial_number();
    const auto stamp = device_telemetry_stamp(sn);
    ASSERT_TRUE(stamp);
    EXPECT_TRUE(diagnostics_source_registered(sn));
    EXPECT_TRUE(code_count_source_for(sn, *stamp));

    const std::set<std::string> wanted{"status.device_selftest", "error.code_count_report",
                                       "error.mtbd_report", "status.joint_softlimit"};
    std::set<std::string> seen;
    ASSERT_TRUE(test::wait_until(
        [&] {
          seen = names_of(device_events(queue, sn));
          return std::includes(seen.begin(), seen.end(), wanted.begin(), wanted.end());
        },
        10s, 100ms))
        << "seen: " << fmt::format("{}", fmt::join(seen, ", "));
    const auto events = device_events(queue, sn);
    // The connection's own event first, without a payload.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().first, "behavior.connect_open");
    EXPECT_FALSE(events.front().second.contains("payload"));
    EXPECT_EQ(events.front().second.find("event_type")->as_string(), "behavior");
    // The count table's three codes, each once.
    std::vector<std::string> counted;
    for (const auto& [name, properties] : events) {
      if (name != "error.code_count_report") continue;
      const auto& p = properties.find("payload")->as_object();
      counted.push_back(p.find("error_code")->as_string());
      EXPECT_EQ(p.find("active_min")->as_number().as_u64(), 121u);
      EXPECT_EQ(p.find("count_start_min")->as_number().as_u64(), 10u);
    }
    std::sort(counted.begin(), counted.end());
    EXPECT_EQ(counted, (std::vector<std::string>{"01-00-0002", "01-00-1002", "01-00-2102"}));
    const auto* mtbd = first_payload(events, "error.mtbd_report");
    ASSERT_NE(mtbd, nullptr);
    EXPECT_EQ(mtbd->find("error_codes")->as_array().at(0).as_string(), "01-07-2102");
    EXPECT_EQ(mtbd->find("healthy_sec")->as_number().as_u64(), 1'800u);
    const auto* selftest = first_payload(events, "status.device_selftest");
    ASSERT_NE(selftest, nullptr);
    const auto id = selftest->find("event_id")->as_number().as_u64();
    EXPECT_TRUE(id == 0xFF01u || id == 0xFF03u) << *id;  // never the synthesized 0xFF02
    for (const auto& [name, properties] : events) {
      EXPECT_EQ(properties.find("device_type")->as_string(), "hand2") << name;
      EXPECT_NE(
          first_payload(events, "status.device_selftest")->find("event_id")->as_number().as_u64(),
          0xFF02u);
    }
  }
  // The handle went with a user-initiated disconnect: the close, once, and the sources left.
  // The close may be recorded by the client's disconnect event on a thread of its own.
  std::vector<std::pair<std::string, base::json::Object>> events;
  ASSERT_TRUE(test::wait_until(
      [&] {
        events = device_events(queue, sn);
        return first_payload(events, "behavior.connect_close") != nullptr;
      },
      5s, 50ms));
  const auto* close = first_payload(events, "behavior.connect_close");
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->find("reason")->as_string(), "active");
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const auto& e) { return e.first == "behavior.connect_close"; }),
            1);
  EXPECT_FALSE(diagnostics_source_registered(sn));
}

TEST(DeviceTelemetrySim, AGlovesCountsAndEventsCarryTheGlovesCodes) {
  const auto& queue = testing::started_process_telemetry();
  test::ScopedEnv env("OVIX_DEVICE_TELEMETRY_DISABLE", std::nullopt);
  testing::ConnectedSim glove("glove", sim_options("glove", {"--telemetry"}));
  ASSERT_TRUE(glove.device) << glove.error;
  const std::string sn = glove.device->serial_number();
  ASSERT_TRUE(diagnostics_source_registered(sn));
  std::vector<std::string> counted;
  ASSERT_TRUE(test::wait_until(
      [&] {
        const auto events = device_events(queue, sn);
        counted.clear();
        for (const auto& [name, properties] : events) {
          if (name == "error.code_count_report") {
            counted.push_back(
                properties.find("payload")->as_object().find("error_code")->as_string());
          }
        }
        return counted.size() == 3 && names_of(events).contains("status.device_selftest");
      },
      10s, 100ms));
  std::sort(counted.begin(), counted.end());
  EXPECT_EQ(counted, (std::vector<std::string>{"11-00-0002", "11-00-1002", "11-00-2102"}));
  for (const auto& [name, properties] : device_events(queue, sn)) {
    EXPECT_EQ(properties.find("device_type")->as_string(), "glove") << name;
    EXPECT_NE(name, "error.mtbd_report");  // a glove has no period stream
  }
}

// The process's telemetry starts once and stays: a process that never starts it is a process
// of its own. The checks run in a fresh copy of this test program (started anew, not forked);
// their failures come back on its error output.
void check_without_telemetry() {
  ASSERT_FALSE(telemetry_sink_initialised());
  test::ScopedEnv env({{"OVIX_TELEMETRY_NO_UPLOAD", "1"}, {"OVIX_ANALYTICS_KEY", std::nullopt}});
  testing::ConnectedSim hand("hand2", sim_options("hand2", {"--telemetry"}));
  ASSERT_TRUE(hand.device) << hand.error;
  const std::string sn = hand.device->serial_number();
  EXPECT_FALSE(diagnostics_source_registered(sn));
  const auto stamp = device_telemetry_stamp(sn);
  ASSERT_TRUE(stamp);  // the context is registered whatever telemetry does
  EXPECT_FALSE(code_count_source_for(sn, *stamp));
  EXPECT_FALSE(take_code_count_triggers(sn, *stamp));
  // The device's diagnostics tasks start all the same: the hand's reports are published.
  EXPECT_TRUE(test::wait_until([&] { return latest_hand2_diagnostics(sn).has_value(); }, 5s, 50ms));
  std::this_thread::sleep_for(1s);  // streams run: no task of telemetry may write anything
  EXPECT_FALSE(std::filesystem::exists(hand.home.path() / ".ovix" / "telemetry"));
}

[[noreturn]] void exit_with_failures_of(void (*checks)()) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    checks();
  }
  int failed = 0;
  for (int i = 0; i < results.size(); ++i) {
    const auto& r = results.GetTestPartResult(i);
    if (!r.failed()) continue;
    ++failed;
    std::fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?", r.line_number(),
                 r.message());
  }
  std::fflush(stderr);
  std::_Exit(failed == 0 ? 0 : 1);
}

TEST(DeviceTelemetrySim, WithoutTelemetryNoSourceIsRegistered) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_with_failures_of(check_without_telemetry), ::testing::ExitedWithCode(0), "");
}

TEST(DeviceTelemetrySim, ADeviceReportedElsewhereGetsNoSource) {
  const auto& queue = testing::started_process_telemetry();
  test::ScopedEnv env("OVIX_DEVICE_TELEMETRY_DISABLE", std::nullopt);
  // A device_mode of 1: the device reports through another channel.
  testing::ConnectedSim hand("hand2", sim_options("hand2", {"--telemetry", "--device-mode", "1"}));
  ASSERT_TRUE(hand.device) << hand.error;
  const std::string sn = hand.device->serial_number();
  EXPECT_FALSE(diagnostics_source_registered(sn));
  const auto stamp = device_telemetry_stamp(sn);
  ASSERT_TRUE(stamp);
  EXPECT_FALSE(code_count_source_for(sn, *stamp));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(device_events(queue, sn).empty());
}

// The simulated hand's device layer serves the mode byte that the manager reads when it
// registers the hand: with mode 1 or 2 no event names the hand, with 0 or 3 its events are
// recorded.
TEST(DeviceTelemetrySim, TheDeviceLayersModeDecidesWhetherTheHandsEventsAreRecorded) {
  const auto& queue = testing::started_process_telemetry();
  test::ScopedEnv env({{"OVIX_DEVICE_TELEMETRY_DISABLE", std::nullopt}});
  const struct {
    const char* mode;
    bool recorded;
  } cases[] = {{"2", false}, {"3", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    testing::ConnectedSim hand(
        "hand2", sim_options("hand2", {"--device-layer", "--telemetry", "--device-mode", c.mode}));
    ASSERT_TRUE(hand.device) << hand.error;
    const std::string sn = hand.device->serial_number();
    EXPECT_EQ(diagnostics_source_registered(sn), c.recorded);
    if (c.recorded) {
      EXPECT_TRUE(test::wait_until([&] { return !device_events(queue, sn).empty(); }, 10s, 100ms));
    } else {
      std::this_thread::sleep_for(1s);
      EXPECT_TRUE(device_events(queue, sn).empty());
    }
  }
}

}  // namespace
}  // namespace ovix::sdk
