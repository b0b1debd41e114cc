// The telemetry ring export against a simulated device on loopback, through the device
// handle's raw GET and SET: the windows the device is asked for, its answers (other windows'
// echoes, invalidated snapshots, refusals, odd byte counts and heads, records with another
// marker), a device without the ring, and a cancellation while the device answers late.

#include <gtest/gtest.h>

#include <thread>

#include "sdk/device/testing/connected_sim.hpp"
#include "sdk/telemetry/device_source/ring_export.hpp"
#include "sdk/telemetry/testing/fresh_serial.hpp"

namespace ovix::sdk {
namespace {

using namespace std::chrono_literals;
using Kind = ExportError::Kind;

std::vector<std::string> ring_sim(std::vector<std::string> extra) {
  extra.push_back("--sn");
  extra.push_back(testing::fresh_serial("SIM-GLOVE-"));
  return extra;
}

// The windows the simulator was asked for, as "offset/length", read from its trace until
// `count` of them arrived (or a second passed).
std::vector<std::string> windows_asked(test::SimDevice& sim, std::size_t count) {
  std::vector<std::string> out;
  const std::string tag = R"("ring_chunk_req":{)";
  const auto end = std::chrono::steady_clock::now() + 1s;
  while (out.size() < count && std::chrono::steady_clock::now() < end) {
    auto line = sim.read_line(200ms);
    if (!line) continue;
    const auto at = line->find(tag);
    if (at == std::string::npos) continue;
    const auto offset = line->find(R"("offset":)", at);
    const auto length = line->find(R"("length":)", at);
    out.push_back(line->substr(offset + 9, line->find(',', offset) - offset - 9) + "/" +
                  line->substr(length + 9, line->find('}', length) - length - 9));
  }
  return out;
}

// A ring of 2074 bytes holds 61 records; two of every three are important, so 41 events.
// (Over 100 lines for its table alone: one row per way the simulated ring answers.)
TEST(RingExportSim, TheDevicesRingAndItsAnswers) {
  struct Case {
    const char* name;
    std::vector<std::string> sim;
    std::optional<Kind> error;  ///< none: the export is done
    std::uint32_t byte_count, round_trips, snapshot_retries;
    std::uint64_t frames, malformed, unimportant, events;
  };
  const std::vector<Case> cases = {
      {"three windows", {"--telemetry-ring", "2074"}, std::nullopt, 2074, 3, 0, 61, 0, 20, 41},
      {"plain windows without echo",
       {"--telemetry-ring", "2074", "--ring-fault", "no-echo"},
       std::nullopt,
       2074,
       3,
       0,
       61,
       0,
       20,
       41},
      {"four foreign echoes, then the window",
       {"--telemetry-ring", "2074", "--ring-fault", "foreign:4"},
       std::nullopt,
       2074,
       7,
       0,
       61,
       0,
       20,
       41},
      {"six foreign echoes",
       {"--telemetry-ring", "2074", "--ring-fault", "foreign:6"},
       Kind::Busy,
       2074,
       6,
       0,
       0,
       0,
       0,
       0},
      {"three snapshots invalidated",
       {"--telemetry-ring", "2074", "--ring-fault", "invalidate:3"},
       std::nullopt,
       2074,
       6,
       3,
       61,
       0,
       20,
       41},
      {"four snapshots invalidated",
       {"--telemetry-ring", "2074", "--ring-fault", "invalidate:4"},
       Kind::SnapshotRetryExhausted,
       2074,
       4,
       4,
       0,
       0,
       0,
       0},
      {"an important record with marker 23",
       {"--telemetry-ring", "2074", "--ring-fault", "marker:3"},
       std::nullopt,
       2074,
       3,
       0,
       60,
       1,
       20,
       40},
      {"offset out of range",
       {"--telemetry-ring", "2074", "--ring-fault", "offset-out"},
       Kind::OffsetOutOfRange,
       2074,
       1,
       0,
       0,
       0,
       0,
       0},
      {"device error",
       {"--telemetry-ring", "2074", "--ring-fault", "device-error"},
       Kind::DeviceError,
       2074,
       1,
       0,
       0,
       0,
       0,
       0},
      {"a byte count that is not whole records",
       {"--telemetry-ring", "2075"},
       std::nullopt,
       2075,
       3,
       0,
       61,
       0,
       20,
       41},
      {"less than one record", {"--telemetry-ring", "33"}, std::nullopt, 33, 0, 0, 0, 0, 0, 0},
      {"an empty ring", {"--telemetry-ring", "0"}, std::nullopt, 0, 0, 0, 0, 0, 0, 0},
      {"a head of 19 bytes",
       {"--telemetry-ring", "2074", "--ring-fault", "head:19"},
       Kind::Malformed,
       0,
       0,
       0,
       0,
       0,
       0,
       0},
      {"a head of 21 bytes",
       {"--telemetry-ring", "2074", "--ring-fault", "head:21"},
       Kind::Malformed,
       0,
       0,
       0,
       0,
       0,
       0,
       0},
      {"a ring over 16 MiB",
       {"--telemetry-ring", "16777250"},
       Kind::Malformed,
       16777250,
       0,
       0,
       0,
       0,
       0,
       0},
      {"no ring resources", {"--telemetry"}, Kind::Sdk, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ConnectedSim glove("glove", ring_sim(c.sim));
    ASSERT_TRUE(glove.device) << glove.error;
    const std::atomic<bool> cancelled{false};
    auto exported = export_device_telemetry(ring_access_of(*glove.device), cancelled);
    const ExportStats stats = exported ? exported->stats : exported.error().stats;
    if (c.error) {
      ASSERT_FALSE(exported);
      EXPECT_EQ(exported.error().error.kind, *c.error) << exported.error().error.message();
    } else {
      ASSERT_TRUE(exported) << exported.error().error.message();
      EXPECT_EQ(exported->events.size(), c.events);
    }
    EXPECT_EQ(stats.byte_count, c.byte_count);
    EXPECT_EQ(stats.round_trips, c.round_trips);
    EXPECT_EQ(stats.snapshot_retries, c.snapshot_retries);
    EXPECT_EQ(stats.frames, c.frames);
    EXPECT_EQ(stats.malformed_frames, c.malformed);
    EXPECT_EQ(stats.unimportant_frames, c.unimportant);
    EXPECT_EQ(stats.events, c.events);
  }
}

TEST(RingExportSim, TheSnapshotIsAskedForInWindowsOfThirtyRecords) {
  testing::ConnectedSim glove("glove", ring_sim({"--telemetry-ring", "2074", "--trace"}));
  ASSERT_TRUE(glove.device) << glove.error;
  const std::atomic<bool> cancelled{false};
  auto exported = export_device_telemetry(ring_access_of(*glove.device), cancelled);
  ASSERT_TRUE(exported) << exported.error().error.message();
  EXPECT_EQ(windows_asked(glove.sim, 4),
            (std::vector<std::string>{"0/1020", "1020/1020", "2040/34"}));

  // The events are the ring's important records, in order, as the device wrote them.
  ASSERT_EQ(exported->events.size(), 41u);
  EXPECT_EQ(exported->events[0].seq, 0);
  EXPECT_EQ(exported->events[1].seq, 1);
  EXPECT_EQ(exported->events[2].seq, 3);
  EXPECT_EQ(exported->events[40].seq, 60);
  EXPECT_EQ(exported->events[40].active_min, 660u);
  EXPECT_EQ(exported->events[40].ts_ms, 1'766'000'060'000ull);
  EXPECT_TRUE(exported->events[40].important);
}

TEST(RingExportSim, WithoutTheCapabilityTheExportIsSkipped) {
  testing::ConnectedSim glove("glove", ring_sim({}));
  ASSERT_TRUE(glove.device) << glove.error;
  const std::atomic<bool> cancelled{false};
  const auto outcome = run_device_telemetry_export(ring_access_of(*glove.device), cancelled, true,
                                                   true, [](const auto&) { return true; });
  ASSERT_TRUE(std::holds_alternative<ExportSkipped>(outcome));
  EXPECT_EQ(std::get<ExportSkipped>(outcome).reason, ExportSkipReason::NoCapability);
}

// The flag set once the first window was asked for, while the device takes 300 ms over each
// answer: the exchange under way ends, the next window is not asked for.
TEST(RingExportSim, ACancellationWhileTheDeviceAnswersLateEndsBeforeTheNextWindow) {
  testing::ConnectedSim glove(
      "glove", ring_sim({"--telemetry-ring", "2074", "--get-delay-ms", "300", "--trace"}));
  ASSERT_TRUE(glove.device) << glove.error;
  std::atomic<bool> cancelled{false};
  std::thread canceller([&] {
    (void)glove.sim.wait_for(R"("ring_chunk_req":{)", 5s);
    cancelled = true;
  });
  const auto started = std::chrono::steady_clock::now();
  auto exported = export_device_telemetry(ring_access_of(*glove.device), cancelled);
  const auto took = std::chrono::steady_clock::now() - started;
  canceller.join();
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().error.kind, Kind::Cancelled);
  EXPECT_EQ(exported.error().stats.round_trips, 1u);
  EXPECT_EQ(exported.error().stats.byte_count, 2074u);
  EXPECT_LT(took, 2s);
}

}  // namespace
}  // namespace ovix::sdk
