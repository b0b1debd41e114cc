// The device reads of `logs dump` and `logs export` against ovix-sim: the flash log in both
// protocols with the simulated device's faults, and the second-generation hand's snapshot.

#include "commands/logs/device_logs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>

#include "commands/logs/hand_snapshot.hpp"
#include "sdk/manager/sdk_manager.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "support/sim/flash_script.hpp"
#include "support/sim/launch.hpp"
#include "support/temp_dir.hpp"

namespace ovix::cli::logs {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

/// A simulated device connected over loopback, disconnected when the object goes.
class ConnectedSim {
 public:
  // A failed start or connection leaves `device_` empty instead of failing here, so each test
  // asserts that `device()` is not null before using it.
  ConnectedSim(const std::string& kind, std::vector<std::string> args) {
    // The manager is shared by the whole process and knows a connection by its name. The counter
    // gives each object its own, such as "logs_sim_0" and then "logs_sim_1", so that successive
    // cases don't collide.
    static int serial = 0;
    name_ = "logs_sim_" + std::to_string(serial++);
    sim_ = test::start_sim(kind, args);
    if (sim_.address.empty()) return;
    sdk::SdkConnectOptions o;
    o.auto_time_sync_interval_ms = std::nullopt;
    o.zenoh_sharing = false;
    auto device = sdk::SdkManager::global().connect(name_, sdk::ByAddress{sim_.address}, o);
    if (device) device_.emplace(std::move(*device));
  }
  // The body runs before the members are destroyed, so the session is closed while the simulator
  // it talks to still exists.
  ~ConnectedSim() {
    if (device_) (void)sdk::SdkManager::global().disconnect(name_);
  }
  // Null without a connection. The pointer leads into this object and is valid no longer than it.
  const sdk::OvixDevice* device() const { return device_ ? &*device_ : nullptr; }
  test::SimDevice& sim() { return sim_; }

 private:
  std::string name_;
  test::SimDevice sim_;
  std::optional<sdk::OvixDevice> device_;
};

/// A stop of the command that comes once the device's trace shows a line holding `moment`:
/// `stopped()` is the command's predicate, read on the thread that asks the device.
class StopAtTraceLine {
 public:
  // Keeps a reference to the simulator, which must outlive this object, and consumes its trace:
  // lines read here are no longer there for another reader.
  StopAtTraceLine(test::SimDevice& sim, std::string moment)
      : sim_(sim), moment_(std::move(moment)) {}
  // The predicate captures `this`, so this object must stay alive for as long as the command may
  // ask it.
  std::function<bool()> stopped() {
    return [this] {
      const std::lock_guard lock(mutex_);
      // Takes the lines that have already arrived and stops at the moment's line, leaving later
      // ones unread for `lines_after`. Once `at_` is set the loop is skipped, so the answer stays
      // true and the trace isn't waited for again.
      while (!at_) {
        auto line = sim_.read_line(2ms);  // what the trace holds by now
        if (!line) break;
        trace_.push_back(*line);
        // An index is kept rather than a pointer, because later `push_back` calls may move the
        // strings.
        if (line->find(moment_) != std::string::npos) at_ = trace_.size() - 1;
      }
      return at_.has_value();
    };
  }
  /// The line of the moment; none when the stop never came.
  std::optional<std::string> line() const {
    // Reads `at_` without the lock, so call it after the command has returned.
    return at_ ? std::optional(trace_[*at_]) : std::nullopt;
  }
  /// The lines after the moment's, once the trace has gone quiet.
  std::vector<std::string> lines_after() {
    while (auto line = sim_.read_line(300ms)) trace_.push_back(*line);
    // Draining the trace doesn't set `at_`: a moment that the predicate never saw is no stop, even
    // if its line turns up now.
    if (!at_) return {};
    return {trace_.begin() + static_cast<std::ptrdiff_t>(*at_ + 1), trace_.end()};
  }

 private:
  test::SimDevice& sim_;
  std::string moment_;
  std::mutex mutex_;
  std::vector<std::string> trace_;
  std::optional<std::size_t> at_;
};

std::vector<std::string> file_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Holds what the flash tests share: a home for the SDK's storage, an output folder and the
// simulator's log script. `script_` is initialized from `out_`, so it must stay declared after it.
// The tests export into subfolders, which keeps the script out of their directory counts.
class FlashLogSim : public ::testing::Test {
 protected:
  sdk::testing::TestHome home_;
  test::TempDir out_;
  std::string script_ = test::write_sim_flash_script(out_.path());  // 2500 bytes
};

// Exports the same 2500-byte log once for each protocol variant, then checks the file's name, its
// records, what is left in the folder and the exact read requests in the device's trace.
TEST_F(FlashLogSim, BothProtocolsReadTheWholeLogInWindowsOfAtMost1024Bytes) {
  for (const std::string protocol : {"window", "chunk", "chunk-no-echo"}) {
    SCOPED_TRACE(protocol);
    ConnectedSim sim("hand2", {"--flash-log", protocol, "--flash-records", script_, "--trace"});
    ASSERT_NE(sim.device(), nullptr);
    const fs::path dir = out_.path() / protocol;
    fs::create_directories(dir);
    const FlashOutcome outcome =
        export_device_flash_log(*sim.device(), dir, "ZH2K/000 1", "20261228-101500");
    ASSERT_FALSE(outcome.error) << *outcome.error;
    ASSERT_TRUE(outcome.path);
    // The slash and the space of the serial number both become underscores. Left as it was, the
    // slash would have split the name into a folder and a file.
    EXPECT_EQ(*outcome.path, dir / "ZH2K_000_1_20261228-101500_flash.jsonl");
    const auto lines = file_lines(*outcome.path);
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines[0],
              "{\"timestamp_ms\":1000,\"level\":\"Trace\",\"target\":\"boot\",\"message\":\"m000" +
                  std::string(107, 'x') + "\"}");
    EXPECT_TRUE(
        lines[3].starts_with("{\"timestamp_ms\":1003,\"level\":\"Warn\",\"target\":\"boot\","))
        << lines[3];
    // The line break inside the last message is written as an escape, so the record still takes up
    // one line and the count of 20 holds.
    EXPECT_EQ(lines[19],
              "{\"timestamp_ms\":2000,\"level\":\"Warn\",\"target\":\"boot\",\"message\":\"y\\nz" +
                  std::string(48, 'y') + "\"}");
    // Only the moved file is left: the scratch folder is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    std::vector<std::string> reads;
    // The variant without an echo shares the "flash_chunk" trace key with the plain chunk
    // protocol.
    const char* key = protocol == std::string("window") ? "flash_window" : "flash_chunk";
    while (auto line = sim.sim().read_line(200ms)) {
      if (line->find(key) != std::string::npos) reads.push_back(*line);
    }
    const std::string kind = key;
    // The windows follow each other without gap or overlap and the last is cut to what remains:
    // 2500 - 2 * 1024 = 452 bytes, from offset 2048.
    EXPECT_EQ(reads,
              (std::vector<std::string>{"{\"" + kind + "\":{\"offset\":0,\"length\":1024}}",
                                        "{\"" + kind + "\":{\"offset\":1024,\"length\":1024}}",
                                        "{\"" + kind + "\":{\"offset\":2048,\"length\":452}}"}));
  }
}

// Each case starts a simulator with one fault and states the outcome: the whole log, a particular
// error, or no flash log. Where a fault takes a number, the cases pair a count that is survived
// with one that is not. Some pairs pin the limit exactly, such as "foreign" with 5 and 6 or the
// window protocol's "restart" with 3 and 4, so a change to a retry budget shows up here.
TEST_F(FlashLogSim, TheDevicesFaultsAreSurvivedOrReported) {
  struct Case {
    std::string protocol;
    std::vector<std::string> faults;
    std::optional<std::string> error;  ///< none: the whole log is written
    bool unsupported = false;
  };
  // Added by `export_device_flash_log` in front of the SDK's own message.
  const std::string prefix = "flash log export failed: ";
  const Case cases[] = {
      {"window", {"not-ready:3"}, std::nullopt},
      {"window",
       {"not-ready:40"},
       prefix +
           "sdk: Internal error: flash log storage is not ready after the readiness retry budget"},
      {"window", {"busy:5"}, std::nullopt},
      {"window",
       {"busy:40"},
       prefix + "another flash-log export is running on this device; retry once it finishes"},
      {"window", {"foreign:5"}, std::nullopt},
      {"window",
       {"foreign:6"},
       prefix + "another flash-log export is running on this device; retry once it finishes"},
      {"window", {"restart:3"}, std::nullopt},
      {"window", {"restart:4"}, prefix + "snapshot invalidated, exceeded retry budget"},
      {"window", {"refuse"}, prefix + "device returned offset out of range"},
      {"window", {"storage"}, prefix + "device returned generic device error"},
      {"window", {"malformed"}, prefix + "malformed head/chunk payload"},
      {"window", {"no-flash"}, std::nullopt, true},
      {"chunk", {"foreign:5"}, std::nullopt},
      {"chunk",
       {"foreign:6"},
       prefix + "another flash-log export is running on this device; retry once it finishes"},
      {"chunk", {"restart:2"}, std::nullopt},
      {"chunk", {"restart:4"}, prefix + "snapshot invalidated, exceeded retry budget"},
      {"chunk", {"refuse"}, prefix + "device returned offset out of range"},
      {"chunk", {"storage"}, prefix + "device returned generic device error"},
      {"chunk", {"malformed"}, prefix + "malformed head/chunk payload"},
      {"chunk", {"empty-ok"}, prefix + "malformed head/chunk payload"},
      {"chunk", {"unknown-status"}, prefix + "malformed head/chunk payload"},
      {"chunk-no-echo", {"restart:1"}, std::nullopt},
      {"", {}, std::nullopt, true},  // no flash log resources at all
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = c.protocol + (c.faults.empty() ? "" : " " + c.faults[0]);
    SCOPED_TRACE(name);
    std::vector<std::string> args = {"--flash-records", script_};
    // An empty protocol leaves the flag out altogether, which gives a device without flash log
    // resources. The case expects `unsupported`, the same as for the "no-flash" fault.
    if (!c.protocol.empty()) args.insert(args.end(), {"--flash-log", c.protocol});
    for (const std::string& f : c.faults) args.insert(args.end(), {"--flash-fault", f});
    ConnectedSim sim("glove", args);
    ASSERT_NE(sim.device(), nullptr);
    // A numbered folder for each case, so that files of an earlier case can't disturb the count at
    // the end.
    const fs::path dir = out_.path() / std::to_string(n++);
    fs::create_directories(dir);
    const FlashOutcome outcome =
        export_device_flash_log(*sim.device(), dir, "ZG1K000000000050", "stamp");
    EXPECT_EQ(outcome.unsupported, c.unsupported);
    EXPECT_EQ(outcome.error, c.error);
    if (!c.error && !c.unsupported) {
      ASSERT_TRUE(outcome.path);
      const auto lines = file_lines(*outcome.path);
      ASSERT_EQ(lines.size(), 20u) << "a restarted log is read once, from its start";
      // The last record is checked as well as the count, so a log that was cut short or read
      // partly twice would not pass.
      EXPECT_NE(lines[19].find("\"timestamp_ms\":2000"), std::string::npos);
    } else {
      EXPECT_FALSE(outcome.path);
    }
    // Nothing is left behind in the folder when no file came out.
    const auto left = std::distance(fs::directory_iterator(dir), fs::directory_iterator());
    // One entry after a success, the log itself, and none otherwise. A scratch folder left behind
    // would raise either number.
    EXPECT_EQ(left, outcome.path ? 1 : 0);
  }
}

// Stops the export at a chosen line of the device's trace and then looks for requests that still
// went out. The delayed replies keep the request of that line unanswered when the predicate turns
// true.
TEST_F(FlashLogSim, AStoppedExportAsksTheDeviceNothingMore) {
  struct Case {
    const char* name;
    const char* moment;  ///< the trace's line at which the command is stopped
  };
  // Each reply 100 ms late: the stop comes while the request of that line is on its way.
  const Case cases[] = {
      {"while a window is read", R"("flash_window")"},
      {"while a window is asked for", R"("rx":"0x22")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectedSim sim("glove", {"--flash-log", "window", "--flash-records", script_,
                               "--reply-delay-ms", "100", "--trace"});
    ASSERT_NE(sim.device(), nullptr);
    // Declared after the simulator it refers to, so it is destroyed first.
    StopAtTraceLine stop(sim.sim(), c.moment);
    const fs::path dir = out_.path() / c.name;
    fs::create_directories(dir);
    const FlashOutcome outcome =
        export_device_flash_log(*sim.device(), dir, "ZG1K000000000050", "stamp", stop.stopped());
    // Checked before the error, as otherwise an export that failed early for another reason would
    // be taken for a stopped one.
    ASSERT_TRUE(stop.line()) << "the export never got there";
    // The text is built in layers: `stopped_request_error` gives the internal error "interrupted",
    // and the export puts its own prefix before it.
    EXPECT_EQ(outcome.error, "flash log export failed: sdk: Internal error: interrupted");
    EXPECT_FALSE(outcome.path);
    EXPECT_TRUE(fs::is_empty(dir)) << "the scratch folder went";
    // In the second case the moment is itself a write request. It isn't counted against the
    // export, because the list starts after the moment's line.
    for (const std::string& line : stop.lines_after()) {
      EXPECT_EQ(line.find(R"("rx":"0x20")"), std::string::npos) << "a read after the stop";
      EXPECT_EQ(line.find(R"("rx":"0x22")"), std::string::npos) << "a write after the stop";
    }
  }
}

// Gives the snapshot tests a storage home of their own; they write no output files, so no folder
// is needed.
class HandSnapshotSim : public ::testing::Test {
 protected:
  sdk::testing::TestHome home_;
};

/// How many times the device's realtime stream was opened and ended again, by its trace
/// (each frame the dump collects is a subscription of its own), once the trace goes quiet.
std::size_t realtime_streams_ended(test::SimDevice& sim) {
  // Reads until the trace has been quiet for half a second, so the call uses up the trace and
  // takes at least that long. Counting ended streams works as a frame count because each frame has
  // its own subscription.
  std::size_t ended = 0;
  while (auto line = sim.read_line(500ms)) {
    if (line->find(R"({"stream_end":"realtime_stream")") != std::string::npos) ++ended;
  }
  return ended;
}

// The case in which the hand answers everything. The simulator is given a distinct value for each
// flash key, so a mix-up between two history fields would be noticed.
TEST_F(HandSnapshotSim, EveryValueReadGivesASnapshotWithoutFailures) {
  ConnectedSim sim("hand2",
                   {"--sn", "ZH2K000000000060", "--device-layer", "--flash-log", "window",
                    "--tactile-offline", "middle", "--flash-kv", "1:1=17", "--flash-kv", "1:2=300",
                    "--flash-kv", "2:1=4", "--flash-kv", "2:2=5", "--flash-kv", "2:3=6"});
  ASSERT_NE(sim.device(), nullptr);
  auto snapshot = dump_hand2_logs(*sim.device());
  ASSERT_TRUE(snapshot) << snapshot.error();
  // Compared with an empty list rather than tested for emptiness, so that a mismatch prints the
  // failures.
  EXPECT_EQ(snapshot->failures, std::vector<CollectFailure>{});
  EXPECT_EQ(snapshot->sn, "ZH2K000000000060");
  EXPECT_EQ(snapshot->handedness, "right");
  ASSERT_TRUE(snapshot->ip);
  EXPECT_EQ(*snapshot->ip, "127.0.0.1");
  EXPECT_EQ(snapshot->error_codes.size(), 20u);
  EXPECT_EQ(snapshot->bus_voltage.size(), 20u);
  // The middle finger's module is off the bus: its model stays unknown.
  EXPECT_EQ(snapshot->tactile_online_mask, 0b11011);
  EXPECT_EQ(snapshot->tactile_models,
            (std::array<std::optional<std::string>, 5>{"thumb", "standard", std::nullopt,
                                                       "standard", "standard"}));
  EXPECT_EQ(snapshot->flash_kv.boot_count, 17u);
  EXPECT_EQ(snapshot->flash_kv.last_reset_reason, 255) << "a reset reason of 300 is kept as 255";
  EXPECT_EQ(snapshot->flash_kv.hard_fault, 4u);
  EXPECT_EQ(snapshot->flash_kv.bus_offline, 5u);
  EXPECT_EQ(snapshot->flash_kv.upgrade_fail, 6u);
  ASSERT_TRUE(snapshot->upgrade_count);
  EXPECT_EQ(snapshot->upgrade_count->sboard_ok, 3u);
  EXPECT_TRUE(snapshot->comm_diag);
}

// The values the hand refuses or lacks must each appear as a named failure while the rest of the
// snapshot is kept. The time and the number of streams show how long the dump goes on waiting for
// a mask that doesn't come.
TEST_F(HandSnapshotSim, UnreadableValuesAreNamedInTheFailureList) {
  // No upgrade counts, no flash key-values but the boot count, the communication diagnostics
  // refused: their poll never samples, so the frames never carry the tactile mask.
  ConnectedSim sim("hand2", {"--device-layer", "--no-upgrade-count", "--flash-kv", "1:1=9",
                             "--refuse-get", "comm_diag/hand", "--trace"});
  ASSERT_NE(sim.device(), nullptr);
  const auto started = std::chrono::steady_clock::now();
  auto snapshot = dump_hand2_logs(*sim.device());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(snapshot) << snapshot.error();
  // The first frame and four further ones, no more, all within the 3 s.
  EXPECT_EQ(realtime_streams_ended(sim.sim()), 5u);
  std::vector<std::string> fields;
  for (const CollectFailure& f : snapshot->failures) fields.push_back(f.field);
  // The order is compared too. "boot_count" is absent from the list because 1:1 is the one key the
  // simulator was given.
  EXPECT_EQ(fields, (std::vector<std::string>{
                        "identity.tactile_models", "history.flash_kv.last_reset_reason",
                        "history.flash_kv.hard_fault", "history.flash_kv.bus_offline",
                        "history.flash_kv.upgrade_fail", "comm_diag"}));
  // The mask's failure has a text of its own; the next one carries the device's answer about a
  // missing key.
  EXPECT_EQ(snapshot->failures[0].error, kMaskUnavailable);
  EXPECT_EQ(snapshot->failures[1].error, "Invalid data: KV not found");
  // Four pauses of half a second make the lower limit of 2 s. The upper one leaves room for the
  // requests themselves.
  EXPECT_GE(took, 2s) << "four further frames, half a second apart";
  EXPECT_LT(took, 4s);
  EXPECT_FALSE(snapshot->upgrade_count)
      << "a hand without upgrade counts leaves them null, without a failure";
  // Without a mask it isn't known which fingers are online, so all five models stay empty.
  EXPECT_EQ(snapshot->tactile_models, (std::array<std::optional<std::string>, 5>{}));
  EXPECT_EQ(snapshot->error_codes.size(), 20u) << "the frames' joint values are kept";
  EXPECT_EQ(snapshot->flash_kv.boot_count, 9u);
}

// The middle ground between the two tests above: the mask is missing at first and then arrives, so
// the dump must neither give up early nor report a failure.
TEST_F(HandSnapshotSim, AMaskSampledAfterTheFirstFramesIsWaitedFor) {
  // The hand's communication snapshot is sampled only once two frames have gone out: the dump
  // collects further frames until one carries the mask, then stops collecting and reads the
  // online fingers' models.
  ConnectedSim sim(
      "hand2", {"--device-layer", "--tactile-offline", "middle", "--refuse-get-until-sent",
                "comm_diag/hand:realtime_stream:2", "--trace", "--flash-kv", "1:1=1", "--flash-kv",
                "1:2=0", "--flash-kv", "2:1=0", "--flash-kv", "2:2=0", "--flash-kv", "2:3=0"});
  ASSERT_NE(sim.device(), nullptr);
  auto snapshot = dump_hand2_logs(*sim.device());
  ASSERT_TRUE(snapshot) << snapshot.error();
  // Counted after the dump has returned, when the streams it opened have left their lines in the
  // trace.
  const std::size_t collected = realtime_streams_ended(sim.sim());
  EXPECT_EQ(snapshot->failures, std::vector<CollectFailure>{});
  EXPECT_EQ(snapshot->tactile_online_mask, 0b11011);
  EXPECT_EQ(snapshot->tactile_models,
            (std::array<std::optional<std::string>, 5>{"thumb", "standard", std::nullopt,
                                                       "standard", "standard"}));
  // The two unsampled frames, then the one the host's next poll (once a second) lets through.
  EXPECT_GE(collected, 3u);
  EXPECT_LE(collected, 5u);
}

// A stream that ends at once yields one failure for the joint values, and the snapshot still
// succeeds with its lists empty.
TEST_F(HandSnapshotSim, WithoutFramesTheJointListsStayEmpty) {
  // The hand's realtime stream ends at once: no joint diagnostics frame within the 3 s.
  ConnectedSim sim("hand2", {"--device-layer", "--topic-stop", "realtime_stream:0"});
  ASSERT_NE(sim.device(), nullptr);
  auto snapshot = dump_hand2_logs(*sim.device());
  ASSERT_TRUE(snapshot) << snapshot.error();
  // Fatal, because the lines below read the first element.
  ASSERT_FALSE(snapshot->failures.empty());
  EXPECT_EQ(snapshot->failures[0].field, "joint_diagnostics");
  // Just the first ten characters and the part naming the topic are compared, which leaves the
  // wording between them free.
  EXPECT_EQ(snapshot->failures[0].error.substr(0, 10), "timed out ");
  EXPECT_NE(snapshot->failures[0].error.find("collecting 1 frame(s) from 'joint_diagnostics'"),
            std::string::npos)
      << snapshot->failures[0].error;
  // Starts at 1 to pass over the expected failure. The cause must be listed once, and the tactile
  // models, which depend on the same frames, must not add a failure of their own.
  for (std::size_t i = 1; i < snapshot->failures.size(); ++i) {
    EXPECT_NE(snapshot->failures[i].field, "joint_diagnostics");
    EXPECT_NE(snapshot->failures[i].field, "identity.tactile_models");
  }
  EXPECT_TRUE(snapshot->error_codes.empty());
  EXPECT_TRUE(snapshot->chip_temperature.empty());
}

// The counterpart of the stopped flash export for the snapshot: after the stop neither the status
// query of another finger nor any request to a fingertip module may appear in the trace.
TEST_F(HandSnapshotSim, AStopDuringTheTactileQueriesAsksTheHandNothingMore) {
  // Each reply 100 ms late: the stop comes while the thumb's status query is on its way.
  ConnectedSim sim("hand2", {"--device-layer", "--reply-delay-ms", "100", "--trace"});
  ASSERT_NE(sim.device(), nullptr);
  StopAtTraceLine stop(sim.sim(), "tactile_query_status");
  auto snapshot = dump_hand2_logs(*sim.device(), stop.stopped());
  ASSERT_FALSE(snapshot);
  // The bare word, without the prefixes that the flash log export puts in front of it.
  EXPECT_EQ(snapshot.error(), "interrupted");
  // The stop came at the first finger, so four more queries would have followed had it been
  // ignored.
  EXPECT_EQ(stop.line(), R"({"tactile_query_status":"thumb"})");
  // The fingertip modules are nodes 121 to 125: none is asked anything after the stop.
  for (const std::string& line : stop.lines_after()) {
    EXPECT_EQ(line.find("tactile_query_status"), std::string::npos) << line;
    // The pattern ends after "12" on purpose of matching a range: node 121 up to node 125 all
    // contain it, and a plain node 12 would too.
    EXPECT_EQ(line.find(R"("node":12)"), std::string::npos) << line;
  }
}

// A device of another kind is refused with an error, not given an empty snapshot.
TEST_F(HandSnapshotSim, AGloveHasNoSnapshot) {
  ConnectedSim sim("glove", {});
  ASSERT_NE(sim.device(), nullptr);
  auto snapshot = dump_hand2_logs(*sim.device());
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error(), "dump is not supported for this device");
}

// Writes a snapshot filled in by hand, without a device, and compares the whole text, so the order
// of members and the treatment of absent values are both fixed.
TEST(HandSnapshotDocument, MembersInTheirOrderNullsAndOmissions) {
  Hand2Snapshot s;
  s.sn = "ZH2K1";
  s.collected_at = "2026-12-28T10:15:00+00:00";
  s.firmware_version = "2.8.0";
  s.data_port = 7400;
  s.hw_version = {1, 2, 3};
  s.handedness = "left";
  s.tactile_models[0] = "thumb";
  // Written in decimal in the document: 0x21 is 33.
  s.error_codes = {{1, 0x21}};
  s.running_state = {{1, 7}};
  // Twenty set bits, which the document shows as 1048575.
  s.joints_online = 0xFFFFF;
  s.tactile_online_mask = 1;
  // JSON has no form for NaN or infinity. Such a reading becomes null, but its entry stays, so the
  // node is still listed.
  s.bus_voltage = {{1, std::numeric_limits<float>::quiet_NaN()}, {2, 24.5f}};
  s.chip_temperature = {{1, std::numeric_limits<float>::infinity()}};
  s.flash_kv = {1, 255, 2, 3, 4};
  s.failures = {{"comm_diag", "busy"}};
  std::string text;
  base::json::Writer w(text);
  write_json(w, s);
  // An unknown "ip", an unread "upgrade_count" and a missing "comm_diag" are written as null. The
  // git hash is the exception: while it isn't set, its member is left out.
  EXPECT_EQ(
      text,
      "{\"schema_version\":1,\"device_type\":\"ovix_hand_2\",\"sn\":\"ZH2K1\","
      "\"collected_at\":\"2026-12-28T10:15:00+00:00\","
      "\"identity\":{\"sn\":\"ZH2K1\",\"firmware_version\":\"2.8.0\",\"ip\":null,\"data_port\":"
      "7400,"
      "\"hw_version\":{\"major\":1,\"minor\":2,\"patch\":3},\"handedness\":\"left\","
      "\"tactile_models\":{\"thumb\":\"thumb\",\"index\":null,\"middle\":null,\"ring\":null,"
      "\"pinky\":null}},"
      "\"fault\":{\"error_codes\":[{\"nid\":1,\"error_code_current\":33}],"
      "\"running_state\":[{\"nid\":1,\"status_word\":7}],"
      "\"online\":{\"joints_online\":1048575,\"tactile_online_mask\":1}},"
      "\"conditions\":{\"bus_voltage\":[{\"nid\":1,\"vbus_v_fb\":null},{\"nid\":2,\"vbus_v_fb\":24."
      "5}],"
      "\"chip_temperature\":[{\"nid\":1,\"mcu_temp_c_fb\":null}]},"
      "\"history\":{\"flash_kv\":{\"boot_count\":1,\"last_reset_reason\":255,\"hard_fault\":2,"
      "\"bus_offline\":3,\"upgrade_fail\":4},\"upgrade_count\":null},"
      "\"comm_diag\":null,\"failures\":[{\"field\":\"comm_diag\",\"error\":\"busy\"}]}");
  s.firmware_git_hash = "abc123";
  s.failures.clear();
  // Emptied and given a new writer, so that the second document is searched without remains of the
  // first.
  text.clear();
  base::json::Writer again(text);
  write_json(again, s);
  EXPECT_NE(text.find("\"firmware_version\":\"2.8.0\",\"firmware_git_hash\":\"abc123\",\"ip\""),
            std::string::npos);
  // The closing brace in the pattern also shows that "failures" is the document's last member.
  EXPECT_NE(text.find("\"failures\":[]}"), std::string::npos) << "the list is there when empty";
}

// Runs the status rules on made-up errors, with no device involved. The two cases for all devices
// without a flash log differ just in `snapshot_written`, and this alone moves the status from
// "skipped" to "failed".
TEST(DeviceStepStatus, TheRulesOfTheTwoSteps) {
  const std::optional<std::string> none;
  const std::optional<std::string> snap = std::string("snapshot collection failed: x");
  const std::optional<std::string> flash = std::string("flash export failed: y");
  struct Case {
    const char* name;
    std::optional<std::string> snapshot_error;
    std::optional<std::string> flash_error;
    bool unsupported;
    bool snapshot_written;
    bool all;
    std::string status;
    std::optional<std::string> error;
  };
  // In the last case a snapshot error is passed in, yet the missing flash log is the error
  // expected back, because the device was selected.
  const Case cases[] = {
      {"both fine", none, none, false, true, true, "ok", none},
      {"both failed", snap, flash, false, false, false, "failed",
       "snapshot: snapshot collection failed: x; flash: flash export failed: y"},
      {"snapshot failed", snap, none, false, false, true, "failed", snap},
      {"no flash log, all devices, no snapshot", none, none, true, false, true, "skipped",
       std::string(kFlashUnsupportedText)},
      {"no flash log, all devices, a snapshot", none, none, true, true, true, "failed",
       std::string(kFlashUnsupportedText)},
      {"no flash log, selected", snap, none, true, false, false, "failed",
       std::string(kFlashUnsupportedText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DeviceStepStatus s = device_step_status(c.snapshot_error, c.flash_error, c.unsupported,
                                                  c.snapshot_written, c.all);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.error, c.error);
  }
  // A kind without device logs follows the same split: passed over when all devices are dumped, an
  // error when it was asked for.
  EXPECT_EQ(no_device_logs_status(true).status, "skipped");
  EXPECT_EQ(no_device_logs_status(false).error, std::string(kDeviceLogsUnsupportedText));
}

}  // namespace
}  // namespace ovix::cli::logs
