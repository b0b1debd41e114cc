// `ovix calib hand-model` as a user runs it, against ovix-sim's glove on a free loopback port:
// the Default user's refusal, the time limit and Ctrl+C during the collection, and whole runs of
// the glove's calibration session (tests/support/sim/scenarios) to the published hand model.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "base/json/reader.hpp"
#include "base/sha256.hpp"
#include "sdk/storage/paths.hpp"
#include "sdk/storage/user_registry.hpp"
#include "sdk/telemetry/testing/queued_events.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/mcap/check_dir.hpp"
#include "support/mcap/reader.hpp"
#include "support/ovix_run.hpp"
#include "support/process.hpp"
#include "support/sanitizers.hpp"
#include "support/sim/launch.hpp"
#include "support/sim/scenarios/calibration_session.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal_run.hpp"
#include "support/terminal_text.hpp"

namespace ovix::test {
namespace {

constexpr const char* kGloveSn = "ZG1J000000000031";  // a left glove

std::vector<std::string> calib_at(const SimDevice& sim, std::vector<std::string> args) {
  std::vector<std::string> out = std::move(args);
  out.insert(out.end(), {"calib", "hand-model", "--address", sim.address});
  return out;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class CalibHandModel : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = start_sim("glove", {"--device-layer", "--sn", kGloveSn});
    ASSERT_FALSE(sim_.address.empty()) << "ovix-sim did not start";
  }
  SimDevice sim_;
};

TEST_F(CalibHandModel, TheDefaultUserIsRefusedBeforeAnySession) {
  TempDir home;
  const RunResult r = ovix(home, calib_at(sim_, {"--json"}), {{"NO_COLOR", "1"}});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_EQ(
      r.out,
      "{\n  \"schema_version\": 3,\n  \"event\": \"error\",\n  \"operation\": \"calibrate\",\n"
      "  \"calibration\": \"hand_model\",\n  \"status\": \"failed\",\n  \"error\": {\n    "
      "\"code\": 2,\n"
      "    \"kind\": \"usage\",\n    \"reason\": \"protected_object\",\n    \"message\": \"the "
      "default SDK user "
      "cannot run hand model calibration; create a named user with `ovix user create <name> "
      "--switch`, or "
      "select one with `ovix user switch <name>` first\",\n    \"hint\": \"\",\n"
      "    \"failure\": \"default_user\"\n  }\n}\n");
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".ovix" / "calibration"));
}

// A new user's first try: the simulator as it comes (its default serial number) playing its
// built-in calibration session, a user made with the command, and the calibration to its end.
TEST(CalibHandModelFirstTry, TheSimulatorsBuiltInSessionCalibratesAHandModel) {
  SimDevice sim = start_sim("glove", {"--device-layer", "--glove-session", "calibration"});
  ASSERT_FALSE(sim.address.empty()) << "ovix-sim did not start";
  TempDir home;
  ASSERT_EQ(ovix(home, {"user", "create", "newcomer", "--switch"}).exit_code, 0);
  const RunResult r = run_program(
      bin_dir() / "ovix", calib_at(sim, {"--json"}),
      {.env = ovix_env(home, {{"NO_COLOR", "1"}}), .timeout = std::chrono::seconds(150)});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto doc = base::json::parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_EQ(doc->find("status")->as_string(), "ok") << r.out;
  EXPECT_NE(r.out.find(sim.sn), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("simulated_hand"), std::string::npos) << r.out;
}

TEST_F(CalibHandModel, TheTimeLimitEndsTheRunNotReached) {
  TempDir home;
  write_named_user(home);
  const RunResult limited = ovix(home,
                                 [&] {
                                   auto args = calib_at(sim_, {"--jsonl"});
                                   args.insert(args.end(), {"--timeout-s", "5"});
                                   return args;
                                 }(),
                                 {{"NO_COLOR", "1"}});
  EXPECT_EQ(limited.exit_code, 4) << limited.err;
  // Progress lines, one per event, then the error line.
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < limited.out.size()) {
    const std::size_t end = limited.out.find('\n', at);
    lines.push_back(limited.out.substr(at, end - at));
    at = end == std::string::npos ? limited.out.size() : end + 1;
  }
  ASSERT_GE(lines.size(), 2u) << limited.out;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with(R"({"schema_version":3,"event":"progress",)")) << lines[i];
  }
  EXPECT_EQ(
      lines.back(),
      R"({"schema_version":3,"event":"error","operation":"calibrate","calibration":"hand_model",)"
      R"("status":"failed","device":{"sn":"ZG1J000000000031"},"user":{"user_id":"u_alice","display_name":"alice"},)"
      R"("error":{"code":4,"kind":"unavailable","reason":"not_reached",)"
      R"("message":"hand model calibration timed out after 5 seconds","hint":"","failure":"timeout"}})");
  // The run's recording ends "cancelled": the action stopped on the cancellation.
  const auto root = home.path() / ".ovix" / "calibration" / "recordings";
  ASSERT_TRUE(std::filesystem::exists(root));
  for (const auto& run : std::filesystem::directory_iterator(root)) {
    EXPECT_NE(read_text(run.path() / "manifest.json").find("\"status\": \"cancelled\""),
              std::string::npos);
  }
}

// Each way the glove answers wrongly before anything is collected, as the run ends for the
// user: its last line, the exit code, no recording, and the user's older model left as it was.
TEST(CalibHandModelDeviceFaults, EachEndsTheRunWithItsReportAndExitCode) {
  struct Case {
    std::vector<std::string> fault;
    std::string message;  // the error's message, as the JSON line writes it
  };
  const std::string busy = R"(Resource busy: Device returned error: Device busy (0x000C))";
  const std::vector<Case> cases = {
      {{"--glove-hand-side", "Left"},
       R"(Execute error [calibrate] (0x4205): device returned unknown hand_side \"Left\"; expected \"left\" or )"
       R"(\"right\". Fix the device-side metadata before retrying calibrate.)"},
      {{"--refuse-get", "hand_side"},
       "Execute error [calibrate] (0x4100): Failed to subscribe to emf_poses: " + busy},
      {{"--refuse-get-after", "hand_side:1"},
       "Execute error [calibrate] (0x4204): Failed to GET hand_side from device: " + busy},
      {{"--refuse-rate", "emf_raw_data"},
       "Execute error [calibrate] (0x4109): failed to force 'emf_poses' to full rate before "
       "collection (previous "
       "'emf_raw_data' rate: device default): " +
           busy},
  };
  constexpr const char* kOlder = "<robot name=\"older\"/>\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault[0]);
    std::vector<std::string> args = {"--device-layer", "--sn", kGloveSn};
    args.insert(args.end(), c.fault.begin(), c.fault.end());
    SimDevice sim = start_sim("glove", args);
    ASSERT_FALSE(sim.address.empty()) << "ovix-sim did not start";
    TempDir home;
    write_named_user(home);
    const auto model =
        home.path() / ".ovix" / "sdk" / "users" / "u_alice" / "models" / "left_hand.urdf";
    std::filesystem::create_directories(model.parent_path());
    std::ofstream(model) << kOlder;
    const RunResult r = ovix(home, calib_at(sim, {"--jsonl"}), {{"NO_COLOR", "1"}});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const std::size_t last = r.out.rfind('\n', r.out.size() >= 2 ? r.out.size() - 2 : 0);
    const std::string line = r.out.substr(last == std::string::npos ? 0 : last + 1);
    EXPECT_EQ(
        line,
        R"({"schema_version":3,"event":"error","operation":"calibrate","calibration":"hand_model",)"
        R"("status":"failed","device":{"sn":"ZG1J000000000031"},"user":{"user_id":"u_alice",)"
        R"("display_name":"alice"},"error":{"code":1,"kind":"failed","reason":"sdk_error","message":")" +
            c.message +
            R"(","hint":"","failure":"execution"}})"
            "\n");
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".ovix" / "calibration" / "recordings"));
    EXPECT_EQ(read_text(model), kOlder);
  }
}

TEST_F(CalibHandModel, CtrlCDuringTheCollectionEndsCancelled) {
  TempDir home;
  write_named_user(home);
  const std::filesystem::path err = home.path() / "stderr.txt";
  Child child(bin_dir() / "ovix", calib_at(sim_, {"--jsonl"}),
              {.env = ovix_env(home, {{"NO_COLOR", "1"}}), .stderr_file = err});
  std::string last;
  for (int i = 0; i < 3; ++i) {
    auto line = child.read_line(std::chrono::seconds(20));
    ASSERT_TRUE(line) << "no progress line; stderr: " << read_text(err);
    EXPECT_TRUE(line->starts_with(R"({"schema_version":3,"event":"progress",)")) << *line;
  }
  child.kill(SIGINT);
  std::optional<std::string> line;
  while ((line = child.read_line(std::chrono::seconds(10)))) last = *line;
  EXPECT_EQ(child.wait(), -1) << "the run must end as an interrupt (exit code 130); stderr: "
                              << read_text(err);
  EXPECT_EQ(
      last,
      R"({"schema_version":3,"event":"cancelled","operation":"calibrate","calibration":"hand_model",)"
      R"("status":"cancelled","device":{"sn":"ZG1J000000000031"},"user":{"user_id":"u_alice","display_name":"alice"},)"
      R"("reason":"interrupt"})");
  const auto root = home.path() / ".ovix" / "calibration" / "recordings";
  for (const auto& run : std::filesystem::directory_iterator(root)) {
    const std::string manifest = read_text(run.path() / "manifest.json");
    EXPECT_NE(manifest.find("\"status\": \"cancelled\""), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("\"ended_at\""), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".ovix" / "sdk" / "users" / "u_alice" /
                                       "models" / "left_hand.urdf"));
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A glove playing the calibration session for a named user "bob" of the test's home, made
// through the SDK's user calls (no command creates users), with an older model of the side.
class CalibrationSessionRun : public ::testing::Test {
 protected:
  void start(std::vector<std::string> extra = {}) {
    auto script = sim_scenarios::calibration_session_script({.right = false});
    ASSERT_TRUE(script);
    const fs::path file = home_.path() / "session.json";
    std::ofstream(file) << glove_synth::glove_script_json(*script);
    ScopedEnv at_home("HOME", home_.path().string());
    auto user = sdk::create_sdk_user("bob", std::nullopt, std::nullopt);
    ASSERT_TRUE(user) << user.error().message();
    ASSERT_TRUE(sdk::switch_sdk_user(user->user_id));
    user_id_ = user->user_id;
    auto model = sdk::write_user_hand_model(user_id_, sdk::HandSide::Left, kOldModel);
    ASSERT_TRUE(model) << model.error().message();
    model_ = *model;
    std::vector<std::string> args{"--device-layer",   "--sn",        kGloveSn,
                                  "--glove-script",   file.string(), "--rate-log",
                                  rate_log().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_ = start_sim("glove", args);
    ASSERT_FALSE(sim_.address.empty()) << "ovix-sim did not start";
  }

  fs::path run_dir() const {
    const fs::path root = home_.path() / ".ovix" / "calibration" / "recordings";
    std::vector<fs::path> runs;
    for (const auto& e : fs::directory_iterator(root)) runs.push_back(e.path());
    EXPECT_EQ(runs.size(), 1u);
    return runs.empty() ? fs::path() : runs[0];
  }

  // An MCAP file of the run: it reads through its index, each channel has a schema of its own
  // named by the schema's own name (the poses' and the transforms' types); left for the
  // independent readers too.
  void check_mcap(const fs::path& file, const std::string& check_name) {
    SCOPED_TRACE(file.string());
    const std::string bytes = mcap::read_file_bytes(file.string());
    auto indexed = mcap::read_indexed(bytes);
    ASSERT_TRUE(indexed) << indexed.error();
    EXPECT_FALSE(indexed->messages.empty());
    std::set<std::uint16_t> schemas;
    for (const auto& c : indexed->channels) {
      EXPECT_TRUE(schemas.insert(c.schema_id).second) << c.topic << " shares a schema";
      bool named = false;
      const std::string type =
          c.topic.ends_with("emf_poses") ? "ovix.EmfPoseArray" : "ovix.FrameTransforms";
      for (const auto& s : indexed->schemas)
        named = named || (s.id == c.schema_id && s.name == type);
      EXPECT_TRUE(named) << c.topic;
    }
    mcap::leave_for_check(check_name, bytes, {indexed->messages});
  }

  // The glove's rate log: every rate request it took, "PATH ASKED GRANTED".
  fs::path rate_log() const { return home_.path() / "rates.log"; }
  // The requests the glove took for its raw EMF stream, as "ASKED GRANTED".
  std::vector<std::string> emf_rate_requests() const {
    std::vector<std::string> out;
    std::istringstream in(read_text(rate_log()));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("emf_raw_data ")) out.push_back(line.substr(13));
    }
    return out;
  }

  static constexpr const char* kOldModel = "<robot name=\"older\"/>\n";
  TempDir home_;
  SimDevice sim_;
  std::string user_id_;
  fs::path model_;
};

// (Over 100 lines: one calibration run, its lines, model, recording and telemetry checked in
// turn; a run takes too long to repeat for each.)
TEST_F(CalibrationSessionRun, JsonLinesFromTheFirstPoseToThePublishedModel) {
  start();
  const fs::path err = home_.path() / "stderr.txt";
  // A reader polling the model the whole run: it finds the older model or the new one, whole.
  std::atomic<bool> done{false};
  std::set<std::string> seen;
  std::thread reader([&] {
    while (!done) {
      seen.insert(read_text(model_));
      std::this_thread::sleep_for(2ms);
    }
  });
  Child child(bin_dir() / "ovix", calib_at(sim_, {"--jsonl"}),
              {.env = ovix_env(home_, {{"NO_COLOR", "1"}}), .stderr_file = err});
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> lines;
  std::vector<std::string> rates_while_collecting;
  while (auto line = child.read_line(120s)) {
    lines.emplace_back(*line, std::chrono::steady_clock::now());
    if (lines.size() == 1) rates_while_collecting = emf_rate_requests();
  }
  const int code = child.wait();
  done = true;
  reader.join();
  ASSERT_EQ(code, 0) << read_text(err)
                     << (lines.empty() ? std::string("no line") : lines.back().first);
  ASSERT_GE(lines.size(), 2u);

  // Progress lines as they happen (the first long before the end), then one result line.
  EXPECT_GT(lines.back().second - lines.front().second, 5s);
  std::map<std::uint64_t, std::vector<std::string>> states;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    ASSERT_TRUE(lines[i].first.starts_with(
        R"({"schema_version":3,"event":"progress","operation":"calibrate","calibration":"hand_model",)"
        R"("device":{"sn":"ZG1J000000000031"},"user":{"user_id":")" +
        user_id_ + R"(","display_name":"bob"},"feedback":{)"))
        << lines[i].first;
    auto doc = base::json::parse(lines[i].first);
    ASSERT_TRUE(doc) << lines[i].first;
    const auto& feedback = doc->find("feedback")->as_object();
    auto& mine = states[feedback.find("step_index")->as_number().as_u64().value()];
    const std::string state = feedback.find("state")->as_string();
    if (mine.empty() || mine.back() != state) mine.push_back(state);
  }
  ASSERT_EQ(states.size(), 6u);
  for (const auto& [step, seq] : states) {
    EXPECT_EQ(seq.front() == "waiting_movement", step > 0)
        << "pose " << step << " starts " << seq.front();
    EXPECT_EQ(seq.back(), "done") << "pose " << step;
  }
  auto result = base::json::parse(lines.back().first);
  ASSERT_TRUE(result) << lines.back().first;
  EXPECT_TRUE(lines.back().first.starts_with(
      R"({"schema_version":3,"event":"result","operation":"calibrate","calibration":"hand_model","status":"ok",)"))
      << lines.back().first;
  const auto& r = result->find("result")->as_object();
  EXPECT_EQ(r.find("quality_grade")->as_string(), "A") << lines.back().first;
  EXPECT_EQ(r.find("handedness")->as_string(), "left");
  EXPECT_EQ(r.find("calibrated_urdf")->as_string(), model_.string());
  const auto& per_pose = r.find("frames_per_pose")->as_object();
  EXPECT_EQ(per_pose.size(), 6u);
  for (std::string_view pose : sim_scenarios::kCalibrationPoseOrder) {
    const auto* n = per_pose.find(std::string(pose));
    ASSERT_NE(n, nullptr) << pose;
    EXPECT_GE(n->as_number().as_u64().value(), 100u) << pose;  // a second at the glove's rate
  }

  // The raw EMF stream forced to full rate (asked 0) while collecting, then asked back to the
  // rate it had before: nothing had set one, so its native rate (asked 0 again).
  EXPECT_EQ(rates_while_collecting, (std::vector<std::string>{"0 130"}));
  EXPECT_EQ(emf_rate_requests(), (std::vector<std::string>{"0 130", "0 130"}))
      << "the rate was not restored";

  // The model: published whole, nothing temporary beside it.
  const std::string model = read_text(model_);
  EXPECT_NE(model, kOldModel);
  EXPECT_NE(model.find("<robot"), std::string::npos);
  seen.erase("");  // none while the test wrote it; kept out of the comparison anyway
  for (const std::string& s : seen) EXPECT_TRUE(s == kOldModel || s == model) << s.substr(0, 200);
  for (const auto& e : fs::directory_iterator(model_.parent_path())) {
    EXPECT_EQ(e.path().filename(), model_.filename()) << "left beside the model: " << e.path();
  }

  // The recording: "success", the whole run and six steps.
  const fs::path run = run_dir();
  auto manifest = base::json::parse(read_text(run / "manifest.json"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->find("status")->as_string(), "success") << read_text(run / "manifest.json");
  EXPECT_TRUE(manifest->find("ended_at")->is_string());
  check_mcap(run / "full.mcap", "calib_session_full");
  std::vector<fs::path> steps;
  for (const auto& e : fs::directory_iterator(run / "steps")) steps.push_back(e.path());
  std::sort(steps.begin(), steps.end());
  ASSERT_EQ(steps.size(), 6u);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].filename().string(),
              fmt::format("{:03}-{}.mcap", i, sim_scenarios::kCalibrationPoseOrder[i]));
    check_mcap(steps[i], fmt::format("calib_session_step_{}", i));
  }

  // The poses as usage telemetry: one "data.ik_calibration" event, the user's id and the
  // published model only as references, one blob per pose.
  const auto events = sdk::testing::queued_events_named(
      home_.path() / ".ovix" / "telemetry" / "cli" / "queue", "data.ik_calibration");
  ASSERT_EQ(events.size(), 1u);
  auto properties = base::json::parse(events[0].properties);
  ASSERT_TRUE(properties) << events[0].properties;
  EXPECT_EQ(properties->find("event_type")->as_string(), "data");
  const base::json::Value* payload = properties->find("payload");
  ASSERT_TRUE(payload && payload->is_object()) << events[0].properties;
  EXPECT_EQ(payload->find("profile_ref")->as_string(), base::sha256_hex(user_id_));
  base::Sha256 calibration;
  calibration.update(base::sha256(user_id_));
  calibration.update(std::string_view(model));
  EXPECT_EQ(payload->find("calibration_ref")->as_string(), base::hex_lower(calibration.finish()));
  const auto& blobs = payload->find("action_data")->as_object();
  EXPECT_EQ(blobs.size(), 6u);
  for (std::string_view pose : sim_scenarios::kCalibrationPoseOrder) {
    const auto* blob = blobs.find(pose);
    EXPECT_TRUE(blob && blob->is_string() && !blob->as_string().empty()) << pose;
  }
  EXPECT_EQ(events[0].properties.find(user_id_), std::string::npos)
      << "the user's id never in the clear";
}

// Ctrl+C while the third pose is held, against a glove whose every answer comes late: the run
// ends cancelled within the grace, the older model stays and the raw EMF stream is asked back
// to its rate.
TEST_F(CalibrationSessionRun, CtrlCDuringTheThirdPoseLeavesTheOlderModel) {
  start({"--reply-delay-ms", "200"});
  const fs::path err = home_.path() / "stderr.txt";
  Child child(bin_dir() / "ovix", calib_at(sim_, {"--jsonl"}),
              {.env = ovix_env(home_, {{"NO_COLOR", "1"}}), .stderr_file = err});
  bool third = false;
  while (auto line = child.read_line(60s)) {
    if (line->find(R"("step_index":2,)") != std::string::npos) {
      third = true;
      break;
    }
  }
  ASSERT_TRUE(third) << read_text(err);
  EXPECT_EQ(emf_rate_requests(), (std::vector<std::string>{"0 130"}))
      << "forced to full rate while collecting";
  const auto interrupted = std::chrono::steady_clock::now();
  child.kill(SIGINT);
  std::string last;
  while (auto line = child.read_line(15s)) last = *line;
  EXPECT_EQ(child.wait(), -1) << "the run must end as an interrupt (exit code 130); stderr: "
                              << read_text(err);
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 6s);
  EXPECT_EQ(
      last,
      R"({"schema_version":3,"event":"cancelled","operation":"calibrate","calibration":"hand_model",)"
      R"("status":"cancelled","device":{"sn":"ZG1J000000000031"},"user":{"user_id":")" +
          user_id_ + R"(","display_name":"bob"},"reason":"interrupt"})");
  EXPECT_EQ(emf_rate_requests(), (std::vector<std::string>{"0 130", "0 130"}))
      << "the rate was not restored";
  EXPECT_EQ(read_text(model_), kOldModel);
  const std::string manifest = read_text(run_dir() / "manifest.json");
  EXPECT_NE(manifest.find("\"status\": \"cancelled\""), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("\"ended_at\""), std::string::npos);
}

// A stop as soon as the new model is saved, while the action still finishes its result: the save
// is not undone, and the run reports its result with its own code rather than as stopped. Not
// under the sanitizers: a whole session takes long there.
TEST_F(CalibrationSessionRun, AStopOnceTheModelIsSavedReportsTheResult) {
  if (kSanitized) GTEST_SKIP() << "a whole calibration session";
  start();
  const fs::path err = home_.path() / "stderr.txt";
  const fs::path logs = home_.path() / "logs";
  Child child(bin_dir() / "ovix", calib_at(sim_, {"--jsonl"}),
              {.env = ovix_env(home_, {{"NO_COLOR", "1"}, {"OVIX_CLI_LOGS_DIR", logs.string()}}),
               .stderr_file = err});
  std::string last;
  std::thread reader([&] {
    while (auto line = child.read_line(150s)) last = *line;
  });
  const auto end = std::chrono::steady_clock::now() + 150s;
  while (read_text(model_) == kOldModel && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1ms);
  }
  child.kill(SIGTERM);
  reader.join();
  EXPECT_EQ(child.wait(), 0) << read_text(err);
  EXPECT_NE(read_text(model_), kOldModel);
  EXPECT_TRUE(last.starts_with(R"({"schema_version":3,"event":"result",)")) << last;
  EXPECT_NE(operation_log(logs).find("\"exit_code\":0"), std::string::npos) << operation_log(logs);
}

TEST_F(CalibrationSessionRun, WithoutThePalmImuTheRunIsPartialAndJsonPrintsOnlyTheResult) {
  start({"--glove-no-palm-imu"});
  const RunResult r = run_program(bin_dir() / "ovix", calib_at(sim_, {"--json"}),
                                  {.env = ovix_env(home_, {{"NO_COLOR", "1"}}), .timeout = 150s});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // One pretty document, nothing before it.
  EXPECT_TRUE(r.out.starts_with("{\n  \"schema_version\": 3,\n  \"event\": \"result\",")) << r.out;
  auto doc = base::json::parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_EQ(doc->find("status")->as_string(), "ok");
  const fs::path run = run_dir();
  const std::string text = read_text(run / "manifest.json");
  auto manifest = base::json::parse(text);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->find("status")->as_string(), "partial") << text;
  EXPECT_NE(text.find("no /tf messages were captured during calibration"), std::string::npos)
      << text;
  // Each step's file is checked too: none has the transforms of its window.
  for (std::string_view pose : sim_scenarios::kCalibrationPoseOrder) {
    EXPECT_NE(text.find(fmt::format(
                  "calibration step {} has no /tf messages in its effective frame window", pose)),
              std::string::npos)
        << pose;
  }
}

// The interactive flavour, on a terminal of its own as a user at the glove sees it.
class CalibrationOnATerminal : public CalibrationSessionRun {
 protected:
  std::unique_ptr<TerminalRun> run(unsigned short rows, unsigned short columns,
                                   std::map<std::string, std::optional<std::string>> extra = {},
                                   const fs::path& program = bin_dir() / "ovix") {
    extra.try_emplace("NO_COLOR", "1");
    extra.try_emplace("TERM", "xterm-256color");
    return std::make_unique<TerminalRun>(
        program, std::vector<std::string>{"calib", "hand-model", "--address", sim_.address},
        ovix_env(home_, std::move(extra)), rows, columns);
  }
  // The terminal's text without its escape sequences (colours the notes force, cursor moves).
  static std::string plain(std::string_view raw) {
    static const std::regex escapes("\x1b\\[[0-9;?]*[A-Za-z]");
    return std::regex_replace(std::string(raw), escapes, "");
  }
  // The cells of the last progress bar drawn after `from`.
  static std::size_t last_bar_cells(const std::string& raw, std::size_t from) {
    const std::size_t end = raw.rfind("\r\n");
    const std::size_t line = raw.rfind("s  ", end);
    if (end == std::string::npos || line == std::string::npos || line < from) return 0;
    std::size_t cells = 0;
    // "■" and "□" are E2 96 A0 and E2 96 A1.
    for (std::size_t at = line; (at = raw.find("\xe2\x96", at)) != std::string::npos && at < end;
         at += 3) {
      if (raw[at + 2] == '\xa0' || raw[at + 2] == '\xa1') ++cells;
    }
    return cells;
  }
  static constexpr std::string_view kEnter = "\r";
  static constexpr std::string_view kDown = "\x1b[B";
  static constexpr std::string_view kEsc = "\x1b";
};

TEST_F(CalibrationOnATerminal, AWholeSessionThenRecalibrateAndEsc) {
  start();
  auto t = run(40, 120);
  ASSERT_TRUE(t->read_until("What do you want?", 20s)) << t->raw;
  EXPECT_NE(t->raw.find("Hand Model Calibration"), std::string::npos) << t->raw;
  EXPECT_NE(t->raw.find("Current User Calibration Info"), std::string::npos);
  EXPECT_NE(t->raw.find("User name: bob"), std::string::npos) << t->raw;
  EXPECT_NE(t->raw.find("Left Hand: Calibrated"), std::string::npos) << t->raw;
  EXPECT_NE(t->raw.find("Right Hand: Uncalibrated"), std::string::npos) << t->raw;
  // The menu's items are drawn after its question, possibly in a later read.
  EXPECT_TRUE(t->read_until("User Switch", 10s)) << t->raw;
  EXPECT_NE(t->raw.find("Continue as bob"), std::string::npos);
  t->type(kEnter);
  ASSERT_TRUE(
      t->read_until("Recalibration will overwrite the existing left-hand URDF. Continue?", 20s))
      << t->raw;
  EXPECT_NE(t->raw.find("Connected to "), std::string::npos) << t->raw;
  EXPECT_NE(t->raw.find("Selected Device"), std::string::npos);
  EXPECT_NE(t->raw.find("SN: ZG1J000000000031"), std::string::npos);
  EXPECT_NE(t->raw.find("Handedness: left"), std::string::npos);
  const std::size_t before_guide = t->raw.size();
  t->type(kEnter);
  ASSERT_TRUE(t->read_until(
      "Step 1/6 \u00b7 Pinch thumb + index \u00b7 Touch thumb tip to index fingertip.", 30s,
      before_guide))
      << t->raw.substr(before_guide);
  // The pose's picture at 120 × 40, and a bar of 16 cells.
  ASSERT_TRUE(
      t->read([&](const std::string& raw) { return last_bar_cells(raw, before_guide) != 0; }, 10s));
  EXPECT_EQ(last_bar_cells(t->raw, before_guide), 16u);
  EXPECT_NE(t->raw.find("\u2847", before_guide), std::string::npos) << "a Braille drawing";
  EXPECT_EQ(t->raw.find("GUIDE HIDDEN", before_guide), std::string::npos);
  // The solve's spinner ends with the optimiser's summary; the solver's own lines never show.
  ASSERT_TRUE(t->read_until("Hand model optimized \u00b7 ", 150s, before_guide))
      << t->raw.substr(t->raw.size() - 2000);
  ASSERT_TRUE(t->read_until("What do you want?", 20s, t->raw.find("Hand model optimized")));
  // The menu's title may come in one read and its choices in the next.
  ASSERT_TRUE(t->read_until("Recalibrate", 10s, t->raw.find("What do you want?", before_guide)))
      << t->raw.substr(t->raw.size() - 2000);
  const std::string session = plain(t->raw.substr(before_guide));
  EXPECT_EQ(session.find("[lm]"), std::string::npos);
  EXPECT_NE(session.find("Optimizing hand model"), std::string::npos);
  for (std::string_view title :
       {"Pinch thumb + index", "Pinch thumb + middle", "Pinch thumb + ring", "Pinch thumb + pinky",
        "Four-finger 90-degree bend", "Flat open hand"}) {
    EXPECT_NE(session.find(std::string("finished \u00b7 ") + std::string(title)), std::string::npos)
        << title;
  }
  EXPECT_NE(session.find("Calibration finished"), std::string::npos);
  EXPECT_NE(session.find("\u2022 User: bob"), std::string::npos) << session;
  EXPECT_NE(session.find("\u2022 Handedness: Left Hand"), std::string::npos);
  EXPECT_NE(session.find("\u2022 URDF Result: " + model_.string()), std::string::npos);
  EXPECT_NE(session.find("Recalibrate"), std::string::npos);
  const std::string model = read_text(model_);
  EXPECT_NE(model, kOldModel);
  // User show, then Recalibrate: back at the user menu (no second intro); Esc there keeps the
  // first result: exit 0.
  const std::size_t menu = t->raw.size();
  t->type(kDown);
  t->type(kEnter);
  ASSERT_TRUE(t->read_until("User Show", 10s, menu)) << t->raw.substr(menu);
  ASSERT_TRUE(t->read_until("left_hand.urdf", 10s, menu)) << t->raw.substr(menu);
  ASSERT_TRUE(t->read_until("Recalibrate", 10s, t->raw.find("User Show", menu)));
  EXPECT_NE(plain(t->raw.substr(menu)).find("Left : calibrated  left_hand.urdf"), std::string::npos)
      << plain(t->raw.substr(menu));
  t->type(kEnter);
  const std::size_t again = t->raw.size();
  ASSERT_TRUE(t->read_until("Current User Calibration Info", 10s, again)) << t->raw.substr(again);
  ASSERT_TRUE(t->read_until("What do you want?", 10s, again));
  t->type(kEsc);
  EXPECT_EQ(t->wait(20s), 0) << t->raw.substr(again);
  EXPECT_EQ(t->raw.find("Hand Model Calibration", before_guide), std::string::npos) << "one intro";
  EXPECT_EQ(read_text(model_), model);
}

TEST_F(CalibrationOnATerminal, NoToTheOverwriteQuestionEndsCancelledWithExitZero) {
  start();
  auto t = run(40, 120);
  ASSERT_TRUE(t->read_until("What do you want?", 20s)) << t->raw;
  t->type(kEnter);
  ASSERT_TRUE(t->read_until("Continue?", 20s)) << t->raw;
  t->type(kDown);
  t->type(kEnter);
  EXPECT_EQ(t->wait(20s), 0) << t->raw;
  EXPECT_NE(t->raw.find("The previously saved hand model remains active."), std::string::npos)
      << t->raw;
  EXPECT_NE(t->raw.find("Calibration cancelled"), std::string::npos) << t->raw;
  EXPECT_EQ(read_text(model_), kOldModel);
  EXPECT_FALSE(fs::exists(home_.path() / ".ovix" / "calibration" / "recordings"))
      << "no attempt ran";
}

TEST_F(CalibrationOnATerminal, TheGuideIsHiddenOnASmallOrDumbTerminalAndCtrlCCancelsASlowGlove) {
  struct Case {
    unsigned short columns;
    const char* term;
    std::size_t cells;  // of the progress bar at that width
  };
  const Case cases[] = {{70, "xterm-256color", 9}, {80, "xterm-256color", 9}, {100, "dumb", 16}};
  // A glove whose every answer comes late: Ctrl+C still ends the run within the grace.
  start({"--reply-delay-ms", "200"});
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} columns, TERM={}", c.columns, c.term));
    auto t = run(40, c.columns, {{"TERM", c.term}});
    ASSERT_TRUE(t->read_until("What do you want?", 20s)) << t->raw;
    t->type(kEnter);
    ASSERT_TRUE(t->read_until("Continue?", 20s)) << t->raw;
    t->type(kEnter);
    ASSERT_TRUE(t->read_until(
        "GUIDE HIDDEN Enlarge the terminal to at least 81 columns \u00d7 38 rows and rerun "
        "ovix calib hand-model to view the gesture guide.",
        30s))
        << t->raw;
    const std::size_t hidden = t->raw.find("GUIDE HIDDEN");
    ASSERT_TRUE(
        t->read([&](const std::string& raw) { return last_bar_cells(raw, hidden) != 0; }, 10s))
        << t->raw;
    EXPECT_EQ(last_bar_cells(t->raw, hidden), c.cells) << t->raw.substr(hidden);
    const auto interrupted = std::chrono::steady_clock::now();
    t->type("\x03");
    EXPECT_EQ(t->wait(20s), 130) << t->raw;
    EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 6s);
    EXPECT_NE(t->raw.find("Calibration cancelled"), std::string::npos) << t->raw;
    EXPECT_EQ(read_text(model_), kOldModel);
  }
}

// In a colour terminal (no NO_COLOR): the menus, the notes, the guide and the cancel line are
// styled, and nothing shows a style as text or lets a raw control byte through.
TEST_F(CalibrationOnATerminal, InAColourTerminalTheScreensAreStyledNotEscaped) {
  start();
  auto t = run(40, 120, {{"NO_COLOR", std::nullopt}});
  ASSERT_TRUE(t->read_until("What do you want?", 20s)) << t->raw;
  ASSERT_TRUE(t->read_until("User Switch", 10s)) << t->raw;
  t->type(kEnter);
  ASSERT_TRUE(t->read_until("Continue?", 20s)) << t->raw;
  const std::size_t before_guide = t->raw.size();
  t->type(kEnter);
  ASSERT_TRUE(t->read_until("Collecting", 30s, before_guide)) << t->raw.substr(before_guide);
  t->type("\x03");
  EXPECT_EQ(t->wait(20s), 130) << t->raw;
  EXPECT_EQ(screen_fault(t->raw), "");
  EXPECT_NE(t->raw.find("\x1b[38;"), std::string::npos) << "styled";
  const std::string screen = without_styles(t->raw);
  for (const char* text :
       {"Current User Calibration Info", "User name: bob", "SN: ZG1J000000000031",
        "Step 1/6 \u00b7 Pinch thumb + index", "Calibration cancelled"}) {
    EXPECT_NE(screen.find(text), std::string::npos) << text;
  }
}

TEST_F(CalibrationOnATerminal, UserCreateRefusesBadAndExistingNames) {
  start();
  auto t = run(40, 120);
  ASSERT_TRUE(t->read_until("What do you want?", 20s)) << t->raw;
  t->type(kDown);
  t->type(kEnter);
  ASSERT_TRUE(t->read_until("letters, digits, '_' or '-'", 10s)) << t->raw;
  EXPECT_NE(t->raw.find("User name"), std::string::npos);
  t->type("-x");
  t->type(kEnter);
  ASSERT_TRUE(
      t->read_until("user name must be 1\u201332 chars of letters, digits, '_' or '-', and must "
                    "not start with '-'",
                    10s))
      << t->raw;
  t->type("\x7f\x7f");
  const std::size_t retyped = t->raw.size();
  t->type("bob");
  t->type(kEnter);
  ASSERT_TRUE(t->read_until("user 'bob' already exists", 10s, retyped)) << t->raw.substr(retyped);
  // Esc at the prompt: no outro, the cancellation's exit code.
  t->type(kEsc);
  EXPECT_EQ(t->wait(20s), 130) << t->raw;
  EXPECT_EQ(t->raw.find("Calibration cancelled", retyped), std::string::npos);
}

// The terminal closed at each prompt before the attempt ends the run as the hang-up's SIGHUP
// does, whichever of the two the prompt saw first: 129 within the stop's bound, the operation
// log closed with it, the glove free for the next program and the older model kept.
TEST_F(CalibrationOnATerminal, ClosingTheTerminalAtAPromptEndsTheRunAsItsHangUp) {
  struct Case {
    const char* prompt;
    std::vector<std::string_view> keys;  // typed once the user menu shows all its items
    const char* shown;                   // the prompt's last text
  };
  const Case cases[] = {
      {"the user menu", {}, "Exit"},
      {"the user name", {kDown, kEnter}, "letters, digits, '_' or '-'"},
      {"the recalibration question", {kEnter}, "Continue?"},
  };
  const auto bound = kSanitized ? 3s : 1s;
  start();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    const fs::path logs = home_.path() / ("logs" + std::to_string(n++));
    auto t = run(40, 120, {{"OVIX_CLI_LOGS_DIR", logs.string()}});
    ASSERT_TRUE(t->read_until("User Switch", 20s)) << t->raw;
    const std::size_t menu = t->raw.find("What do you want?");
    ASSERT_TRUE(t->read_until("Exit", 10s, menu)) << t->raw;
    const std::size_t typed = t->raw.size();
    for (std::string_view key : c.keys) t->type(key);
    ASSERT_TRUE(t->read_until(c.shown, 20s, c.keys.empty() ? menu : typed)) << t->raw.substr(menu);
    std::this_thread::sleep_for(50ms);  // inside the prompt's read
    const auto closed = std::chrono::steady_clock::now();
    ::close(t->parent);
    t->parent = -1;
    const int status = t->wait(20s);
    EXPECT_LT(std::chrono::steady_clock::now() - closed, bound);
    EXPECT_EQ(status, 129) << t->raw;
    const std::string log = operation_log(logs);
    EXPECT_NE(log.find("\"phase\":\"finished\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"exit_code\":129"), std::string::npos) << log;
    const RunResult next = ovix(home_, {"get", "hw_version", "--address", sim_.address});
    EXPECT_EQ(next.exit_code, 0) << "the glove is still held: " << next.err;
    EXPECT_EQ(read_text(model_), kOldModel);
  }
}

// The terminal closed at the menu after a calibration: the run's result is complete (the new
// model saved and reported), so the run keeps its own code, as a SIGHUP there does, and closes
// its operation log with it. Not under the sanitizers: a whole session takes long there, and the
// prompt's hang-up is the same as at the prompts before it.
TEST_F(CalibrationOnATerminal, ClosingTheTerminalAtTheMenuAfterACalibrationKeepsItsResult) {
  if (kSanitized) GTEST_SKIP() << "a whole calibration session";
  start();
  const fs::path logs = home_.path() / "logs";
  auto t = run(40, 120, {{"OVIX_CLI_LOGS_DIR", logs.string()}});
  ASSERT_TRUE(t->read_until("User Switch", 20s)) << t->raw;
  t->type(kEnter);
  ASSERT_TRUE(t->read_until("Continue?", 20s)) << t->raw;
  const std::size_t before_guide = t->raw.size();
  t->type(kEnter);
  ASSERT_TRUE(t->read_until("Calibration finished", 150s, before_guide))
      << t->raw.substr(t->raw.size() - 2000);
  ASSERT_TRUE(t->read_until("Finish", 10s, t->raw.find("Calibration finished", before_guide)));
  std::this_thread::sleep_for(50ms);  // inside the menu's read
  ::close(t->parent);
  t->parent = -1;
  EXPECT_EQ(t->wait(20s), 0);
  const std::string log = operation_log(logs);
  EXPECT_NE(log.find("\"phase\":\"finished\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"exit_code\":0"), std::string::npos) << log;
  EXPECT_NE(read_text(model_), kOldModel);
  const RunResult next = ovix(home_, {"get", "hw_version", "--address", sim_.address});
  EXPECT_EQ(next.exit_code, 0) << "the glove is still held: " << next.err;
}

// A stop that lands while the glove's hand side is read, for a user with no model of that side
// (no question follows): the flow takes no further step, so the attempt never begins (no guide,
// no recording, no report of a cancelled calibration) and the run ends by the signal.
TEST_F(CalibrationOnATerminal, AStopBeforeTheAttemptBeginsEndsTheRunWithoutIt) {
  start({"--reply-delay-ms", "100"});
  ASSERT_EQ(ovix(home_, {"user", "create", "carol", "--switch"}).exit_code, 0);
  auto t = run(40, 120);
  ASSERT_TRUE(t->read_until("Continue as carol", 20s)) << t->raw;
  ASSERT_TRUE(t->read_until("Exit", 10s, t->raw.find("Continue as carol"))) << t->raw;
  const std::size_t chosen = t->raw.size();
  t->type(kEnter);
  // Connected: the hand side's read is on its way and answered 100 ms late.
  ASSERT_TRUE(t->read_until("Connected to ", 20s, chosen)) << t->raw.substr(chosen);
  ::kill(t->pid, SIGTERM);
  EXPECT_EQ(t->wait(20s), 143) << t->raw.substr(chosen);
  const std::string after = plain(t->raw.substr(chosen));
  EXPECT_EQ(after.find("Step 1/6"), std::string::npos) << after;
  EXPECT_EQ(after.find("Calibration cancelled"), std::string::npos) << after;
  EXPECT_FALSE(fs::exists(home_.path() / ".ovix" / "calibration" / "recordings"));
  sim_.process->kill(SIGUSR1);  // its answers come promptly from here on
  const RunResult next = ovix(home_, {"get", "hw_version", "--address", sim_.address});
  EXPECT_EQ(next.exit_code, 0) << "the glove is still held: " << next.err;
}

TEST_F(CalibrationOnATerminal, ADrawingFailureIsOneWarningAndTheRunGoesOn) {
  start();
  auto t = run(40, 120, {{"OVIX_TEST_HAND_MODEL_DRAW_FAILS", "1"}}, bin_dir() / "ovix-test-hooks");
  ASSERT_TRUE(t->read_until("What do you want?", 20s)) << t->raw;
  t->type(kEnter);
  ASSERT_TRUE(t->read_until("Continue?", 20s)) << t->raw;
  t->type(kEnter);
  ASSERT_TRUE(t->read_until("Step 1/6", 30s)) << t->raw;
  // The run goes on after the failed drawing: the glove's calibration run keeps recording.
  const fs::path root = home_.path() / ".ovix" / "calibration" / "recordings";
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(t->wait(1ms), -1) << "the run ended after a drawing failure: " << t->raw;
  t->type("\x03");
  EXPECT_EQ(t->wait(20s), 130) << t->raw;
  const std::string warning =
      "hand model progress rendering failed: cannot write to standard error";
  const std::size_t at = t->raw.find(warning);
  ASSERT_NE(at, std::string::npos) << t->raw;
  EXPECT_EQ(t->raw.find(warning, at + 1), std::string::npos) << "one warning";
  EXPECT_TRUE(fs::exists(root));
}

}  // namespace
}  // namespace ovix::test
