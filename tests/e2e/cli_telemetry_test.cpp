// The command line's usage telemetry as a user's machine sees it: the queue files a run leaves
// in its home folder, and what a later run with an analytics key posts to the (loopback) fake
// ingestion endpoint.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/write.hpp"
#include "base/sha256.hpp"
#include "base/uuid.hpp"
#include "cli/device_io_switch.hpp"
#include "sdk/telemetry/batch_upload.hpp"
#include "sdk/telemetry/queue.hpp"
#include "sdk/telemetry/queue_ledger.hpp"
#include "sdk/telemetry/testing/queued_events.hpp"
#include "support/files.hpp"
#include "support/http/fake_ingestion.hpp"
#include "support/ovix_run.hpp"
#include "support/process.hpp"
#include "support/sim/launch.hpp"
#include "support/temp_dir.hpp"

namespace ovix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

const std::string kTestKey = "phc_" + std::string(43, 't');

fs::path queue_of(const TempDir& home) {
  return home.path() / ".ovix" / "telemetry" / "cli" / "queue";
}

Env device_io_off(Env env = {}) {
  env.emplace(cli::kDisableDeviceIoVariable, "1");
  return env;
}

// Uploading on, to the fake.
Env uploading_to(const FakeIngestion& fake, Env env = {}, bool device_io = false) {
  env["OVIX_TELEMETRY_NO_UPLOAD"] = std::nullopt;
  env["OVIX_ANALYTICS_KEY"] = kTestKey;
  env["OVIX_ANALYTICS_HOST"] = fake.host();
  return device_io ? env : device_io_off(std::move(env));
}

// The payloads of the queued command events.
std::vector<base::json::Value> command_events(const TempDir& home) {
  std::vector<base::json::Value> out;
  for (const auto& e : sdk::testing::queued_events_named(queue_of(home), "behavior.cli_command")) {
    auto properties = base::json::parse(e.properties);
    EXPECT_TRUE(properties) << e.properties;
    if (properties) out.push_back(std::move(*properties));
  }
  return out;
}

std::string text(const base::json::Value& object, std::string_view key) {
  const base::json::Value* v = object.find(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string("<absent>");
}

constexpr std::uint64_t kAsRun = 1000;

TEST(CliTelemetry, TheCommandEventOfEachRun) {
  struct Case {
    std::vector<std::string> args;
    std::string command;
    std::string invoked_as;
    std::string result;
    std::uint64_t exit_code;
    std::string reason;
    std::string target_kind;
    std::string output_mode;
  };
  const Case cases[] = {
      {{"--json", "devices"}, "device list", "devices", "success", 0, "<absent>", "none", "json"},
      {{"device", "list", "--jsonl"},
       "device list",
       "<absent>",
       "success",
       0,
       "<absent>",
       "none",
       "jsonl"},
      {{"ping"}, "device list", "ping", "success", 0, "<absent>", "none", "human"},
      // No device answers with device I/O off: the run fails as the get command says (exit
      // code and reason "*" are taken from the run itself).
      {{"--json", "get", "gain.kp", "--sn", "GL0001"},
       "get",
       "<absent>",
       "fail",
       kAsRun,
       "*",
       "sn",
       "json"},
      {{"--json", "get", "gain.kp"}, "get", "<absent>", "fail", kAsRun, "*", "auto", "json"},
      {{"--json", "frobnicate"},
       "unknown_command",
       "<absent>",
       "fail",
       2,
       "unknown_command",
       "none",
       "json"},
      {{"--json", "--frobnicate"},
       "unresolved_command",
       "<absent>",
       "fail",
       2,
       "unknown_option",
       "none",
       "json"},
      // Selectors the checks refuse: recorded before the command runs, with no target.
      {{"--json", "get", "gain.kp", "--sn", "GL0001", "--address", "127.0.0.1:9"},
       "get",
       "<absent>",
       "fail",
       2,
       "conflicting_options",
       "none",
       "json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    TempDir home;
    const RunResult run = ovix(home, c.args, device_io_off());
    const std::uint64_t exit_code =
        c.exit_code == kAsRun ? static_cast<std::uint64_t>(run.exit_code) : c.exit_code;
    EXPECT_EQ(run.exit_code, static_cast<int>(exit_code)) << run.out << run.err;
    const auto events = command_events(home);
    ASSERT_EQ(events.size(), 1u);
    const base::json::Value& e = events[0];
    const base::json::Value* payload = e.find("payload");
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(text(*payload, "command"), c.command);
    EXPECT_EQ(text(*payload, "invoked_as"), c.invoked_as);
    EXPECT_EQ(text(*payload, "result"), c.result);
    EXPECT_EQ(payload->find("exit_code")->as_number().as_u64(), exit_code);
    if (c.reason == "*") {
      EXPECT_NE(text(*payload, "reason"), "<absent>");
      EXPECT_NE(run.out.find("\"reason\": \"" + text(*payload, "reason") + "\""), std::string::npos)
          << run.out;
    } else {
      EXPECT_EQ(text(*payload, "reason"), c.reason);
    }
    EXPECT_EQ(text(*payload, "target_kind"), c.target_kind);
    EXPECT_EQ(text(*payload, "output_mode"), c.output_mode);
    ASSERT_NE(payload->find("duration_ms"), nullptr);
    EXPECT_LT(*payload->find("duration_ms")->as_number().as_u64(), 30'000u);
    EXPECT_EQ(text(e, "event_type"), "behavior");
    EXPECT_EQ(text(e, "plat_source"), "cli");
    EXPECT_EQ(text(e, "software_version"), "2026.11.23");
    EXPECT_EQ(text(e, "env"), "production");
    EXPECT_EQ(text(e, "system"), "Linux");
    EXPECT_EQ(text(e, "session_id").size(), 36u);
    EXPECT_TRUE(e.find("seq")->is_number());
  }
}

TEST(CliTelemetry, HelpRecordsNothingAndTheDisableSwitchLeavesNoTrace) {
  {
    TempDir home;
    const RunResult help = ovix(home, {"device", "--help"}, device_io_off());
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_FALSE(fs::exists(home.path() / ".ovix" / "telemetry"));
  }
  FakeIngestion fake;
  TempDir home;
  for (const char* value : {"1", "TRUE"}) {
    const RunResult run = ovix(home, {"--json", "device", "list"},
                               uploading_to(fake, {{"OVIX_TELEMETRY_DISABLE", value}}));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err.find("Privacy Notice"), std::string::npos);
  }
  const RunResult usage =
      ovix(home, {"--json", "frobnicate"}, uploading_to(fake, {{"OVIX_TELEMETRY_DISABLE", "1"}}));
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_FALSE(fs::exists(home.path() / ".ovix" / "telemetry"));
  EXPECT_TRUE(fake.posts().empty());
}

// Runs `args` with uploading to `fake` until the fake has received `posts` posts (each run's
// sender starts its first pass at once, but a short run may end before its post is made).
std::vector<RunResult> run_until_posted(const TempDir& home, FakeIngestion& fake, std::size_t posts,
                                        const std::vector<std::string>& args, Env env = {}) {
  std::vector<RunResult> runs;
  for (int i = 0; i < 40 && fake.posts().size() < posts; ++i) {
    // A run naming an address talks to it (loopback only); the others run without device I/O.
    const bool device_io = std::find(args.begin(), args.end(), "--address") != args.end();
    runs.push_back(ovix(home, args, uploading_to(fake, env, device_io)));
    fake.wait_for_posts(posts, 200ms);
  }
  return runs;
}

// What a batch document holds for one event.
struct Posted {
  std::string uuid;
  std::string event;
  std::string distinct_id;
  base::json::Value properties;
};

std::vector<Posted> posted_events(const std::vector<FakeIngestion::Post>& posts) {
  std::vector<Posted> out;
  for (const auto& post : posts) {
    auto doc = base::json::parse(post.body);
    EXPECT_TRUE(doc) << post.body;
    if (!doc) continue;
    EXPECT_EQ(text(*doc, "api_key"), kTestKey);
    EXPECT_FALSE(doc->find("historical_migration")->as_bool());
    for (const auto& e : doc->find("batch")->as_array()) {
      out.push_back(Posted{text(e, "uuid"), text(e, "event"), text(e, "$distinct_id"),
                           *e.find("properties")});
    }
  }
  return out;
}

TEST(CliTelemetry, ALaterRunWithAKeyPostsTheQueueAndAFailedPostKeepsItsFile) {
  TempDir home;
  const RunResult first = ovix(home, {"--json", "device", "list"}, device_io_off());
  ASSERT_EQ(first.exit_code, 0);
  const auto queued = sdk::queue_list_files(queue_of(home)).value();
  ASSERT_FALSE(queued.empty());
  std::map<std::string, std::string> first_run;  // UUID -> event name
  for (const auto& e : sdk::testing::queued_events(queue_of(home))) {
    first_run[base::uuid_hyphenated(sdk::telemetry_event_uuid(e))] = e.event;
  }
  const std::string id = read_file(home.path() / ".ovix" / "telemetry" / "telemetry_id");
  EXPECT_EQ(id.size(), 36u);

  // The service fails: the files stay, and what was posted were the first run's events.
  FakeIngestion fake;
  fake.status = 500;
  run_until_posted(home, fake, 1, {"--json", "device", "list"});
  ASSERT_GE(fake.posts().size(), 1u);
  for (const auto& file : queued) EXPECT_TRUE(fs::exists(file)) << file;
  const auto refused = posted_events({fake.posts().front()});
  ASSERT_FALSE(refused.empty());
  for (const auto& p : refused) EXPECT_EQ(first_run.count(p.uuid), 1u) << p.event;

  // It accepts: the first run's files go, their events posted with the same UUIDs again.
  fake.status = 200;
  auto gone = [&] {
    for (const auto& file : queued) {
      if (fs::exists(file)) return false;
    }
    return true;
  };
  // A run that waits a second for a device that never answers (loopback): time enough for its
  // sender to go through the queue before the run ends (a shorter run may abandon its post).
  const std::vector<std::string> waiting = {"--json",      "get",       "gain.kp", "--address",
                                            "127.0.0.1:9", "--timeout", "1"};
  for (int i = 0; i < 10 && !gone(); ++i)
    run_until_posted(home, fake, fake.posts().size() + 1, waiting);
  EXPECT_TRUE(gone());
  std::set<std::string> seen;
  const Posted* command = nullptr;
  const auto all = posted_events(fake.posts());
  for (const auto& p : all) {
    EXPECT_EQ(p.distinct_id, id);  // one identity across the runs
    if (first_run.count(p.uuid) == 0) continue;
    seen.insert(p.uuid);
    if (p.event == "behavior.cli_command") command = &p;
  }
  EXPECT_EQ(seen.size(), first_run.size());
  ASSERT_NE(command, nullptr);
  const base::json::Value& props = command->properties;
  const base::json::Value* payload = props.find("payload");
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(text(*payload, "command"), "device list");
  EXPECT_EQ(text(*payload, "result"), "success");
  EXPECT_EQ(payload->find("exit_code")->as_number().as_u64(), 0u);
  EXPECT_EQ(text(*payload, "output_mode"), "json");
  EXPECT_TRUE(payload->find("duration_ms")->is_number());
  EXPECT_EQ(text(props, "event_type"), "behavior");
  EXPECT_TRUE(props.find("seq")->is_number());
  EXPECT_EQ(text(props, "plat_source"), "cli");
  EXPECT_EQ(text(props, "software_version"), "2026.11.23");
  EXPECT_EQ(text(props, "env"), "production");
  EXPECT_EQ(text(props, "system"), "Linux");
  EXPECT_EQ(text(props, "session_id").size(), 36u);
  EXPECT_EQ(fake.posts().front().content_type, "application/json");
}

TEST(CliTelemetry, ARunEndsAtOnceWhileTheServiceHangs) {
  TempDir home;
  ASSERT_EQ(ovix(home, {"--json", "device", "list"}, device_io_off()).exit_code, 0);
  FakeIngestion fake;
  fake.hang = true;
  for (int i = 0; i < 10 && fake.posts().empty(); ++i) {
    const auto started = std::chrono::steady_clock::now();
    const RunResult run = ovix(home, {"--json", "device", "list"}, uploading_to(fake));
    EXPECT_EQ(run.exit_code, 0);
    // A run that waited on the hanging post would last the flush's 5 s or the request's 10 s
    // time-out; a whole process under a sanitizer on a loaded machine can take 2 s by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    fake.wait_for_posts(1, 200ms);
  }
  EXPECT_FALSE(fake.posts().empty());
  // The hanging post was abandoned: the file it carried is still queued.
  EXPECT_FALSE(sdk::queue_list_files(queue_of(home)).value().empty());
  fake.release();
}

// Queue files that another program put into the queue count towards its bound at the next run,
// however recently the run before counted the queue: 60 MiB, a run, 10 MiB more by hand, and
// the next run leaves the queue within 64 MiB.
TEST(CliTelemetry, QueueFilesPutInByHandCountTowardsTheBoundAtTheNextRun) {
  TempDir home;
  const fs::path queue = queue_of(home);
  const auto queue_bytes = [&queue] {
    std::uint64_t total = 0;
    const auto files = sdk::queue_list_files(queue);
    for (const fs::path& file : files.value()) total += fs::file_size(file);
    return total;
  };
  const std::string mib(1 << 20, 'q');
  const auto put_by_hand = [&](std::uint64_t first, int count) {
    for (int i = 0; i < count; ++i) write_file(queue / std::to_string(first + i), mib);
  };
  put_by_hand(1'000'000'000'000, 60);
  ASSERT_EQ(ovix(home, {"--json", "device", "list"}, device_io_off()).exit_code, 0);
  ASSERT_TRUE(fs::exists(sdk::detail::queue_ledger_path(queue)));  // the run counted the queue
  put_by_hand(1'000'000'000'100, 10);
  ASSERT_GT(queue_bytes(), sdk::kQueueSizeLimit);
  ASSERT_EQ(ovix(home, {"--json", "device", "list"}, device_io_off()).exit_code, 0);
  EXPECT_LE(queue_bytes(), sdk::kQueueSizeLimit);
}

// With a key, each run's worker makes its analytics client (the HTTP library loaded, TLS
// initialised) and posts the queue while the command runs; a run as short as this one reaches
// its exit soon after the start. The exit never overlaps the library's initialisation (its
// destructors would run under it): every run ends by its own exit, none by a signal.
TEST(CliTelemetry, ShortRunsWithAKeyAllEndByTheirOwnExit) {
  TempDir home;
  ASSERT_EQ(ovix(home, {"--json", "device", "list"}, device_io_off()).exit_code, 0);
  FakeIngestion fake;
  fake.hang = true;
  for (int i = 0; i < 200; ++i) {
    const RunResult run = ovix(home, {"--json", "device", "list"}, uploading_to(fake));
    ASSERT_EQ(run.term_signal, 0) << "run " << i << " ended by a signal; stderr: " << run.err;
    ASSERT_EQ(run.exit_code, 0) << "run " << i << "; stderr: " << run.err;
  }
  fake.release();
}

TEST(CliTelemetry, ThePrivacyNoticeIsShownOncePerHomeAndOnlyWhenUploading) {
  FakeIngestion fake;
  TempDir home;
  const RunResult quiet = ovix(home, {"--json", "device", "list"}, device_io_off());
  EXPECT_EQ(quiet.err.find("Privacy Notice"), std::string::npos);  // no key: nothing is sent
  const RunResult first = ovix(home, {"--json", "device", "list"}, uploading_to(fake));
  EXPECT_NE(first.err.find("Privacy Notice"), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("OVIX_TELEMETRY_DISABLE=1 <your_command>"), std::string::npos);
  const RunResult second = ovix(home, {"--json", "device", "list"}, uploading_to(fake));
  EXPECT_EQ(second.err.find("Privacy Notice"), std::string::npos);
  TempDir other;
  const RunResult elsewhere = ovix(other, {"--json", "device", "list"}, uploading_to(fake));
  EXPECT_NE(elsewhere.err.find("Privacy Notice"), std::string::npos);
}

// One status.doctor_check per result of the checkup: the environment's without a device, the
// glove's with its keys.
TEST(CliTelemetry, TheDoctorRecordsEachCheckOfItsReport) {
  constexpr const char* kGlove = "ZG1K000000000046";
  SimDevice glove = start_sim("glove", {"--sn", kGlove, "--device-layer"});
  ASSERT_FALSE(glove.address.empty());
  TempDir home;
  TempDir bin;  // nothing on PATH: the software checks find no programs
  const RunResult r = ovix(home, {"doctor", "--json", "--address", glove.address},
                           {{"PATH", bin.path().string()}, {"NO_COLOR", "1"}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto doc = base::json::parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  // The report's checks: environment nodes, then one group per device holding its checks.
  std::vector<std::pair<std::string, bool>> expected;  // id, names the device
  for (const auto& node : doc->find("checks")->as_array()) {
    const std::string id = text(node, "id");
    if (id.starts_with("device_")) {
      for (const auto& child : node.find("children")->as_array())
        expected.emplace_back(text(child, "id"), true);
    } else {
      expected.emplace_back(id, false);
    }
  }
  std::vector<std::pair<std::string, bool>> recorded;
  for (const auto& e : sdk::testing::queued_events_named(queue_of(home), "status.doctor_check")) {
    const auto properties = base::json::parse(e.properties);
    ASSERT_TRUE(properties);
    const base::json::Value* payload = properties->find("payload");
    ASSERT_NE(payload, nullptr);
    EXPECT_NE(text(*payload, "layer"), "<absent>");
    EXPECT_NE(text(*payload, "result"), "<absent>");
    EXPECT_EQ(text(*properties, "event_type"), "status");
    const bool device = properties->find("sn") != nullptr;
    if (device) {
      EXPECT_EQ(text(*properties, "sn"), base::sha256_hex(std::string_view(kGlove)));
      EXPECT_EQ(text(*payload, "layer"), "device");
    }
    recorded.emplace_back(text(*payload, "check_id"), device);
  }
  std::sort(expected.begin(), expected.end());
  std::sort(recorded.begin(), recorded.end());
  EXPECT_EQ(recorded, expected);
  EXPECT_GE(recorded.size(), 5u);
  // No plain serial number anywhere in the queue.
  for (const auto& e : sdk::testing::queued_events(queue_of(home))) {
    EXPECT_EQ(e.properties.find(kGlove), std::string::npos) << e.event;
  }
}

// Ctrl+C in `sub`: the run's event says fail, 130, "interrupted"; its session event names the
// topic.
TEST(CliTelemetry, AnInterruptedSubscriptionRecordsItsOutcome) {
  SimDevice hand = start_sim("hand2", {"--sn", "ZH2K000000000046"});
  ASSERT_FALSE(hand.address.empty());
  TempDir home;
  Child child(bin_dir() / "ovix", {"--jsonl", "--address", hand.address, "sub", "realtime_stream"},
              {.env = ovix_env(home, {{"NO_COLOR", "1"}}), .stderr_file = home.path() / "err.txt"});
  ASSERT_TRUE(child.read_line(std::chrono::seconds(10))) << "no frame arrived";
  child.kill(SIGINT);
  EXPECT_EQ(child.wait(), -1) << "the run ends as an interrupt";
  const auto events = command_events(home);
  ASSERT_EQ(events.size(), 1u);
  const base::json::Value& payload = *events[0].find("payload");
  EXPECT_EQ(text(payload, "command"), "sub");
  EXPECT_EQ(text(payload, "result"), "fail");
  EXPECT_EQ(payload.find("exit_code")->as_number().as_u64(), 130u);
  EXPECT_EQ(text(payload, "reason"), "interrupted");
  EXPECT_EQ(text(payload, "target_kind"), "address");
  EXPECT_EQ(text(payload, "output_mode"), "jsonl");
  const auto sessions =
      sdk::testing::queued_events_named(queue_of(home), "behavior.cli_sub_session");
  ASSERT_EQ(sessions.size(), 1u);
  const auto properties = base::json::parse(sessions[0].properties);
  ASSERT_TRUE(properties);
  EXPECT_EQ(base::json::to_compact(*properties->find("payload")), R"({"topic":"realtime_stream"})");
}

}  // namespace
}  // namespace ovix::test
