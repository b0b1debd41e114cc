// `ovix record teleop` against a running teleoperation pair (ovix-teleop-sim): what the user
// sees in JSON lines, on a terminal and without one, the run's manifest and lock while it records
// and after it, the file it leaves, and the ways the run ends (Ctrl+C, SIGTERM, the teleoperation
// ending, a command stream that pauses, stops or never starts, SIGKILL). The processes run in a
// network namespace of the test's own with only its loopback up, and in this test process's sharing
// namespace.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>
#include <tuple>

#include "sdk/telemetry/testing/queued_events.hpp"
#include "support/files.hpp"
#include "support/mcap/check_dir.hpp"
#include "support/mcap/reader.hpp"
#include "support/netns.hpp"
#include "support/ovix_run.hpp"
#include "support/param_name.hpp"
#include "support/process.hpp"
#include "support/sanitizers.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal_run.hpp"
#include "support/thread_cpu.hpp"
#include "support/zenoh_namespace.hpp"

namespace ovix::test::record_teleop_e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kGloveSn = "ZG1J000000000041";
constexpr const char* kHandSn = "ZH2K000000000041";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string json_string(const std::string& text, const std::string& key) {
  const std::string tag = "\"" + key + "\": \"";
  auto at = text.find(tag);
  if (at == std::string::npos) return {};
  at += tag.size();
  return text.substr(at, text.find('"', at) - at);
}

// Per channel topic, the header sequence numbers missing between consecutive messages of the
// file (in file order), counted over the channels whose messages carry one.
std::map<std::string, std::uint64_t> sequence_gaps(const mcap::StreamView& stream) {
  std::map<std::uint16_t, std::string> topics;
  for (const auto& channel : stream.channels) topics[channel.id] = channel.topic;
  std::map<std::uint16_t, std::uint64_t> last;
  std::map<std::string, std::uint64_t> gaps;
  for (const auto& message : stream.messages) {
    const auto at = message.data.find("\"seq\":");
    if (at == std::string::npos) continue;
    const std::uint64_t seq = std::strtoull(message.data.c_str() + at + 6, nullptr, 10);
    auto& missing = gaps[topics[message.channel_id]];
    auto previous = last.find(message.channel_id);
    if (previous != last.end() && seq > previous->second + 1) missing += seq - previous->second - 1;
    last[message.channel_id] = seq;
  }
  return gaps;
}

// What a terminal shows after `raw`: text, line feeds, carriage returns, ESC [nA (cursor up),
// ESC [J (erase below) and ESC [2K (erase the line). Other escape sequences are dropped.
std::string screen_of(std::string_view raw) {
  std::vector<std::vector<std::string>> rows(1);  // the characters of each row
  std::size_t row = 0, col = 0;
  for (std::size_t i = 0; i < raw.size();) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c == 0x1b && i + 1 < raw.size() && raw[i + 1] == '[') {
      std::size_t end = i + 2;
      while (end < raw.size() && (raw[end] < 0x40 || raw[end] > 0x7e)) ++end;
      if (end >= raw.size()) break;
      const int n = std::atoi(std::string(raw.substr(i + 2, end - i - 2)).c_str());
      auto& line = rows[row];
      switch (raw[end]) {
        case 'A':
          row -= std::min<std::size_t>(row, std::max(n, 1));
          break;
        case 'J':
          line.resize(std::min(col, line.size()));
          rows.resize(row + 1);
          break;
        case 'K':
          n == 2 ? line.clear() : line.resize(std::min(col, line.size()));
          break;
        default:
          break;
      }
      i = end + 1;
      continue;
    }
    if (c == '\r' || c == '\n') {
      col = 0;
      if (c == '\n' && ++row == rows.size()) rows.emplace_back();
      ++i;
      continue;
    }
    const std::size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (c >= 0x20) {
      auto& line = rows[row];
      if (line.size() <= col) line.resize(col + 1, " ");
      line[col++] = std::string(raw.substr(i, length));
    }
    i += length;
  }
  std::string out;
  for (const auto& line : rows) {
    for (const auto& glyph : line) out += glyph;
    out += '\n';
  }
  while (out.ends_with("\n\n")) out.pop_back();
  return out;
}

// `text` with what changes from run to run replaced: the home folder by "~", the run id, sizes,
// durations, and the padding and rules of the notes' frames (their width follows the text).
std::string normalized(std::string text, const fs::path& home) {
  for (std::size_t at; (at = text.find(home.string())) != std::string::npos;)
    text.replace(at, home.string().size(), "~");
  const std::pair<const char*, const char*> rules[] = {
      {R"(rec_\d{8}_\d{6}_\d+_\d{2,})", "<RUN>"},
      {R"(\d+(\.\d+)? (B|KiB|MiB|GiB))", "<SIZE>"},
      {R"(Duration: (\d+h )?(\d+m )?\d+s)", "Duration: <DURATION>"},
      {R"("duration_s": [0-9.e+-]+)", R"("duration_s": <N>)"},
      {R"("size_bytes": \d+)", R"("size_bytes": <N>)"},
      {R"( +│\n)", " │\n"},
      {"(─)+", "─"},
  };
  for (const auto& [pattern, replacement] : rules)
    text = std::regex_replace(text, std::regex(pattern), replacement);
  return text;
}

// Ctrl+C while `ovix record teleop` attaches to the pair or starts its recorder.
struct StartupCase {
  const char* what;
  std::vector<std::string> teleop;
  std::vector<std::string> args;
  bool starting;  // Ctrl+C while the recorder starts, else while attaching
};

// A way the pair ends a run: its fault options, the signal sent to the recording (0: none) and
// what the run ends with.
struct RunEnd {
  const char* what;
  std::vector<std::string> teleop;  // the pair's options
  int signal;                       // sent to the recording after the started line (0: none)
  std::string wait_for;             // a line that must come before the signal / the end
  int exit;
  std::string status, stop_reason;
};
void PrintTo(const RunEnd& end, std::ostream* os) { *os << end.what; }

// The ways to end a run take the way as their parameter.
class RecordTeleop : public ::testing::TestWithParam<RunEnd> {
 protected:
  void SetUp() override {
    if (!ns_.made()) GTEST_SKIP() << ns_.why();
  }

  std::map<std::string, std::optional<std::string>> env_of(const TempDir& home) {
    auto env = ovix_env(home);
    env["NO_COLOR"] = "1";
    return env;
  }

  // Starts the pair; false when it did not get ready.
  bool start_teleop(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--glove-sn", kGloveSn, "--hand-sn", kHandSn};
    args.insert(args.end(), extra.begin(), extra.end());
    teleop_ = std::make_unique<Child>(
        ns_.ip(), ns_.inside(bin_dir() / "ovix-teleop-sim", args),
        RunOptions{.env = env_of(teleop_home_), .stderr_file = teleop_home_.path() / "err.txt"});
    auto ready = teleop_->read_line(30s);
    return ready && ready->find(kHandSn) != std::string::npos;
  }

  std::unique_ptr<Child> start_record(std::vector<std::string> args) {
    return std::make_unique<Child>(
        ns_.ip(), ns_.inside(bin_dir() / "ovix", std::move(args)),
        RunOptions{.env = env_of(home_), .stderr_file = home_.path() / "record-err.txt"});
  }

  // Every line until the end of the output (at most `limit`).
  static std::vector<std::string> rest_of(Child& child, std::chrono::milliseconds limit = 60s) {
    std::vector<std::string> lines;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto line = child.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now()));
      if (!line) break;
      lines.push_back(*line);
    }
    return lines;
  }

  fs::path run_dir() {
    const fs::path root = home_.path() / ".ovix" / "recordings";
    for (const auto& entry : fs::directory_iterator(root)) return entry.path();
    return {};
  }

  std::string record_err() { return read_text(home_.path() / "record-err.txt"); }

  // Waits until the run's manifest says "recording".
  bool wait_recording(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const fs::path root = home_.path() / ".ovix" / "recordings";
      std::error_code ec;
      if (fs::exists(root, ec)) {
        const fs::path dir = run_dir();
        if (!dir.empty() && json_string(read_text(dir / "manifest.json"), "status") == "recording")
          return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The file's stream and indexed reads; left for the independent check as well.
  void check_file(const fs::path& file, const std::string& name, bool complete = true) {
    const std::string bytes = mcap::read_file_bytes(file.string());
    auto stream = mcap::read_stream(bytes, !complete);
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_EQ(stream->complete, complete);
    if (complete) {
      auto indexed = mcap::read_indexed(bytes);
      ASSERT_TRUE(indexed) << indexed.error();
    }
    mcap::leave_for_check(name, bytes, {.messages = stream->messages, .partial = !complete});
  }

  // One run of the startup cases below, Ctrl+C at its moment.
  void ctrl_c_during_startup(const StartupCase& c) {
    SCOPED_TRACE(c.what);
    const fs::path in_memory =
        fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    ASSERT_TRUE(start_teleop(c.teleop)) << read_text(teleop_home_.path() / "err.txt");
    TempDir home(in_memory);
    const fs::path logs = home.path() / "logs";
    const fs::path recordings = home.path() / ".ovix" / "recordings";
    auto env = env_of(home);
    env["OVIX_CLI_LOGS_DIR"] = logs.string();
    Child record(ns_.ip(), ns_.inside(bin_dir() / "ovix", c.args),
                 RunOptions{.env = env, .stderr_file = home.path() / "err.txt"});
    std::error_code ec;
    if (c.starting) {
      // The run directory's manifest is written just before the start.
      const auto end = std::chrono::steady_clock::now() + 30s;
      while (!fs::exists(recordings, ec) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
      ASSERT_TRUE(fs::exists(recordings, ec)) << read_text(home.path() / "err.txt");
      std::this_thread::sleep_for(500ms);
    } else {
      std::this_thread::sleep_for(1s);
    }
    const auto sent = std::chrono::steady_clock::now();
    record.kill(SIGINT);
    // Before the run directory exists the stop ends the run as an interrupt (exit code 130);
    // once the recorder starts it ends as a stop during the startup check does: the failure
    // "recording stopped during startup", exit status 1.
    const int status = record.wait();
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_LT(took, std::chrono::milliseconds(kSanitized ? 1000 : 200))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    std::string op_log;
    for (const auto& entry : fs::directory_iterator(logs, ec)) {
      if (entry.path().filename().string().starts_with("cli_")) op_log += read_text(entry.path());
    }
    EXPECT_NE(op_log.find("\"phase\":\"finished\""), std::string::npos) << op_log;
    const auto events = sdk::testing::queued_events_named(
        home.path() / ".ovix" / "telemetry" / "cli" / "queue", "behavior.cli_command");
    ASSERT_EQ(events.size(), 1u);
    if (c.starting) {
      EXPECT_EQ(status, 1) << read_text(home.path() / "err.txt");
      EXPECT_NE(op_log.find("\"exit_code\":1,"), std::string::npos) << op_log;
      std::string shown = read_text(home.path() / "err.txt");
      while (auto line = record.read_line(100ms)) shown += *line + "\n";
      EXPECT_NE(shown.find("recording stopped during startup"), std::string::npos) << shown;
    } else {
      EXPECT_EQ(status, -1) << "the run must end as an interrupt (exit code 130)";
      EXPECT_NE(op_log.find("\"exit_code\":130"), std::string::npos) << op_log;
      EXPECT_NE(events[0].properties.find("\"reason\":\"interrupted\""), std::string::npos)
          << events[0].properties;
      EXPECT_EQ(record.read_line(100ms), std::nullopt);
      EXPECT_EQ(read_text(home.path() / "err.txt"), "");
    }
    if (!c.starting) {
      EXPECT_FALSE(fs::exists(recordings, ec));
      return;
    }
    fs::path dir;
    for (const auto& entry : fs::directory_iterator(recordings, ec)) dir = entry.path();
    const std::string manifest = read_text(dir / "manifest.json");
    EXPECT_EQ(json_string(manifest, "status"), "failed") << manifest;
    EXPECT_EQ(json_string(manifest, "stop_reason"), "user") << manifest;
    EXPECT_NE(manifest.find("\"recording stopped during startup\""), std::string::npos) << manifest;
    EXPECT_FALSE(lock_is_held(dir / "active.lock")) << "the run's lock is given back";
  }

  LoopbackNamespace ns_{"rec"};
  TempDir home_, teleop_home_;
  std::unique_ptr<Child> teleop_;
};

TEST_F(RecordTeleop, JsonLinesFromStartToReportWithTheRunRecordingMeanwhile) {
  ASSERT_TRUE(start_teleop()) << read_text(teleop_home_.path() / "err.txt");
  auto record = start_record({"--jsonl", "record", "teleop"});
  auto started = record->read_line(30s);
  ASSERT_TRUE(started) << record_err();
  EXPECT_EQ(*started, R"({"event":"started","duration_s":null,"size_bytes":null})");

  // While it records: the manifest, the lock and the listing.
  const fs::path dir = run_dir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(json_string(read_text(dir / "manifest.json"), "status"), "recording");
  EXPECT_TRUE(lock_is_held(dir / "active.lock"));
  const RunResult listed =
      run_program(ns_.ip(), ns_.inside(bin_dir() / "ovix", {"--json", "record", "list"}),
                  {.env = env_of(home_)});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("\"status\": \"recording\""), std::string::npos) << listed.out;

  // Progress comes every 30 s without a terminal.
  auto progress = record->read_line(40s);
  ASSERT_TRUE(progress) << record_err();
  EXPECT_TRUE(progress->starts_with(R"({"event":"progress","duration_s":3)")) << *progress;
  record->kill(SIGINT);
  const auto lines = rest_of(*record);
  EXPECT_EQ(record->wait(), 0) << record_err();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with(R"({"event":"stopped","status":"completed",)"))
      << lines.back() << record_err();

  const std::string manifest = read_text(dir / "manifest.json");
  EXPECT_EQ(json_string(manifest, "status"), "completed") << manifest;
  EXPECT_EQ(json_string(manifest, "stop_reason"), "user");
  EXPECT_NE(manifest.find("\"complete\": true"), std::string::npos);
  const fs::path file = dir / "recording.mcap";
  EXPECT_NE(manifest.find("\"size_bytes\": " + std::to_string(fs::file_size(file))),
            std::string::npos)
      << manifest;
  const std::string bytes = mcap::read_file_bytes(file.string());
  auto indexed = mcap::read_indexed(bytes);
  ASSERT_TRUE(indexed) << indexed.error();
  EXPECT_NE(manifest.find("\"total_frames\": " + std::to_string(indexed->messages.size())),
            std::string::npos)
      << manifest;
  EXPECT_FALSE(lock_is_held(dir / "active.lock"));
  // Nothing lost over the half minute: every channel with a header sequence has no gap.
  auto stream = mcap::read_stream(bytes);
  ASSERT_TRUE(stream) << stream.error();
  const auto gaps = sequence_gaps(*stream);
  EXPECT_EQ(gaps.size(), 5u);
  for (const auto& [topic, missing] : gaps) EXPECT_EQ(missing, 0u) << topic;
  check_file(file, "record_teleop_jsonl");
}

// Reads lines until one contains `needle`; the lines read, the match last (none: not found).
std::pair<bool, std::vector<std::string>> read_until(Child& child, const std::string& needle,
                                                     std::chrono::milliseconds limit) {
  std::vector<std::string> lines;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto line = child.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now()));
    if (!line) break;
    lines.push_back(*line);
    if (line->find(needle) != std::string::npos) return {true, lines};
  }
  return {false, lines};
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

TEST_P(RecordTeleop, ThePairsWaysToEndARun) {
  const RunEnd& c = GetParam();
  const std::string command = std::string("/") + kHandSn + "/joint_command";
  ASSERT_TRUE(start_teleop(c.teleop)) << read_text(teleop_home_.path() / "err.txt");
  auto record = start_record({"--jsonl", "record", "teleop"});
  auto started = record->read_line(30s);
  ASSERT_TRUE(started) << record_err();
  const fs::path dir = run_dir();
  std::vector<std::string> lines;
  if (!c.wait_for.empty()) {
    auto [found, read] = read_until(*record, c.wait_for, 40s);
    lines = read;
    EXPECT_TRUE(found) << joined_lines(lines) << record_err();
  } else {
    std::this_thread::sleep_for(2s);
  }
  const auto stopped_at = std::chrono::steady_clock::now();
  if (c.signal != 0) record->kill(c.signal);
  auto rest = rest_of(*record);
  lines.insert(lines.end(), rest.begin(), rest.end());
  EXPECT_EQ(record->wait(), c.exit) << joined_lines(lines) << record_err();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with(R"({"event":"stopped","status":")" + c.status + "\""))
      << lines.back() << record_err();
  if (std::string(c.what) == "stopped for good") {
    // The required channel's stall reported dropped ends the run on that tick.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 10s);
    EXPECT_NE(record_err().find("required channel " + command +
                                " is no longer producing data; stopping recording"),
              std::string::npos)
        << record_err();
  }
  const std::string manifest = read_text(dir / "manifest.json");
  EXPECT_EQ(json_string(manifest, "status"), c.status) << manifest;
  EXPECT_EQ(json_string(manifest, "stop_reason"), c.stop_reason) << manifest;
  check_file(dir / "recording.mcap", "record_teleop_end_" + param_name(c.what));
}

INSTANTIATE_TEST_SUITE_P(
    , RecordTeleop,
    ::testing::Values(RunEnd{"paused 2 s",
                             {"--command-gap", "12000:2000"},
                             SIGINT,
                             R"("channel":"/)" + std::string(kHandSn) +
                                 R"(/joint_command","status":"interrupted")",
                             0,
                             "completed",
                             "user"},
                      RunEnd{"stopped for good",
                             {"--command-stop", "12000"},
                             0,
                             R"("status":"dropped")",
                             1,
                             "partial",
                             "channel_failed"},
                      RunEnd{"teleoperation exits",
                             {"--exit-after-ms", "12000"},
                             0,
                             R"("event":"teleoperation_ended")",
                             0,
                             "completed",
                             "teleop_ended"},
                      RunEnd{"SIGTERM", {}, SIGTERM, "", 0, "completed", "user"},
                      RunEnd{"SIGHUP", {}, SIGHUP, "", 0, "completed", "user"}),
    [](const ::testing::TestParamInfo<RunEnd>& info) { return param_name(info.param.what); });

// A further stop that comes while the run ends (its report out, its devices being let go) does
// not cut that ending short: the run ends by its outcome with its closing record, and the pair
// takes the next recording at once.
TEST_F(RecordTeleop, AStopWhileTheRunEndsLetsItEndAndFreesThePair) {
  ASSERT_TRUE(start_teleop()) << read_text(teleop_home_.path() / "err.txt");
  const fs::path logs = home_.path() / ".ovix" / "logs";
  const struct {
    int first, second;
  } stops[] = {{SIGINT, SIGTERM}, {SIGTERM, SIGHUP}, {SIGHUP, SIGINT}};
  for (const auto& [first, second] : stops) {
    SCOPED_TRACE(signal_name(first) + ", then " + signal_name(second) + " while it ends");
    auto record = start_record({"--jsonl", "record", "teleop"});
    ASSERT_TRUE(record->read_line(30s)) << "the pair is still held: " << record_err();
    std::this_thread::sleep_for(1s);
    record->kill(first);
    auto [stopped, lines] = read_until(*record, R"("event":"stopped","status":"completed")", 20s);
    ASSERT_TRUE(stopped) << joined_lines(lines) << record_err();
    record->kill(second);
    (void)rest_of(*record);
    EXPECT_EQ(record->wait(), 0) << record_err();
    EXPECT_EQ(record->term_signal(), 0) << record_err();
    EXPECT_NE(finished_log_line(logs).find("\"exit_code\":0"), std::string::npos)
        << finished_log_line(logs);
  }
  auto again = start_record({"--jsonl", "record", "teleop"});
  EXPECT_TRUE(again->read_line(30s)) << "the pair is still held: " << record_err();
  again->kill(SIGINT);
  EXPECT_EQ(again->wait(), 0) << record_err();
}

TEST_F(RecordTeleop, ACommandStreamThatNeverStartsFailsTheStartUp) {
  ASSERT_TRUE(start_teleop({"--no-command"})) << read_text(teleop_home_.path() / "err.txt");
  const RunResult run =
      run_program(ns_.ip(), ns_.inside(bin_dir() / "ovix", {"--json", "record", "teleop"}),
                  {.env = env_of(home_), .timeout = 60s});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  // --json: the error object on standard output.
  EXPECT_NE(
      run.out.find(
          std::string(R"("message": "teleoperation is not publishing all required channels: /)") +
          kHandSn + "/joint_command\""),
      std::string::npos)
      << run.out << run.err;
  const std::string manifest = read_text(run_dir() / "manifest.json");
  EXPECT_EQ(json_string(manifest, "status"), "failed") << manifest;
  EXPECT_EQ(json_string(manifest, "stop_reason"), "startup_failed") << manifest;

  // A silent teleoperation is no sign of a broken installation: no reinstall footer after it.
  fs::remove_all(run_dir());
  const RunResult human =
      run_program(ns_.ip(), ns_.inside(bin_dir() / "ovix", {"record", "teleop"}),
                  {.env = env_of(home_), .timeout = 60s});
  EXPECT_EQ(human.exit_code, 1) << human.err;
  EXPECT_NE(human.err.find("error: teleoperation is not publishing all required channels: /"),
            std::string::npos)
      << human.err;
  EXPECT_EQ(human.err.find("reinstall"), std::string::npos) << human.err;
}

// Ctrl+C while the run starts up ends it at once: while it attaches, as interrupted (exit code
// 130, the usage event's `interrupted`, nothing printed); once the recorder starts, as a stop
// during the startup check (exit status 1, "recording stopped during startup"); either way with
// the operation log's "finished" record. Default time-outs.
// The run's files (manifest, operation log, queued usage event) are written through to the
// disk before the run ends; the run's home is kept in memory (/dev/shm where there is one), so
// that what is timed is the command's own work: on this machine's disk, busy with other
// writers, one such write took 390 ms.
TEST_F(RecordTeleop, CtrlCWhileAttachingEndsTheRunAsInterruptedAtOnce) {
  // The pair's hand answers every read 2 s late, so the attach to it (which reads the hand
  // through the share) is still under way a second after the start: no recording is made.
  for (const StartupCase& c : {StartupCase{"json lines",
                                           {"--hand-sim", "--get-delay-ms", "--hand-sim", "2000"},
                                           {"--jsonl", "record", "teleop"},
                                           false},
                               StartupCase{"human",
                                           {"--hand-sim", "--get-delay-ms", "--hand-sim", "2000"},
                                           {"record", "teleop"},
                                           false}}) {
    ctrl_c_during_startup(c);
    if (HasFatalFailure()) return;
  }
}

TEST_F(RecordTeleop, CtrlCWhileStartingEndsTheRunAtOnceAsAStopDuringStartup) {
  // The pair's glove answers every read 2 s late, so the attach is quick and the recorder's
  // start (which opens the glove's pose streams, reading the glove) is under way once the run
  // directory is made: the run directory is finalised as stopped by the user during startup.
  for (const StartupCase& c : {StartupCase{"json lines",
                                           {"--glove-sim", "--get-delay-ms", "--glove-sim", "2000"},
                                           {"--jsonl", "record", "teleop"},
                                           true},
                               StartupCase{"human",
                                           {"--glove-sim", "--get-delay-ms", "--glove-sim", "2000"},
                                           {"record", "teleop"},
                                           true}}) {
    ctrl_c_during_startup(c);
    if (HasFatalFailure()) return;
  }
}

TEST_F(RecordTeleop, SigkillLeavesAnInterruptedRunWhoseFileStillReads) {
  ASSERT_TRUE(start_teleop()) << read_text(teleop_home_.path() / "err.txt");
  auto record = start_record({"--jsonl", "record", "teleop"});
  ASSERT_TRUE(record->read_line(30s)) << record_err();
  std::this_thread::sleep_for(3s);  // some chunks written
  record->kill(SIGKILL);
  record->wait();
  const RunResult listed =
      run_program(ns_.ip(), ns_.inside(bin_dir() / "ovix", {"--json", "record", "list"}),
                  {.env = env_of(home_)});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("\"status\": \"interrupted\""), std::string::npos) << listed.out;
  check_file(run_dir() / "recording.mcap", "record_teleop_sigkill", false);
}

// A run killed 1.5 s after it started keeps at least its first half second of every periodic
// stream: a chunk closes once it holds a second of log time, not only once it is full.
TEST_F(RecordTeleop, SigkillSoonAfterTheStartKeepsAllButTheLastSecondOfEveryStream) {
  ASSERT_TRUE(start_teleop()) << read_text(teleop_home_.path() / "err.txt");
  auto record = start_record({"--jsonl", "record", "teleop"});
  ASSERT_TRUE(record->read_line(30s)) << record_err();
  std::this_thread::sleep_for(1500ms);
  record->kill(SIGKILL);
  record->wait();
  const std::string bytes = mcap::read_file_bytes((run_dir() / "recording.mcap").string());
  auto stream = mcap::read_stream(bytes, true);
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_FALSE(stream->complete);
  // The streams whose messages carry a header sequence: the five the pair publishes.
  std::map<std::uint16_t, std::string> topics;
  for (const auto& channel : stream->channels) topics[channel.id] = channel.topic;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> spans;  // first and last log time
  for (const auto& message : stream->messages) {
    if (message.data.find("\"seq\":") == std::string::npos) continue;
    auto [at, fresh] =
        spans.try_emplace(topics[message.channel_id], message.log_time, message.log_time);
    at->second.first = std::min(at->second.first, message.log_time);
    at->second.second = std::max(at->second.second, message.log_time);
  }
  EXPECT_EQ(spans.size(), 5u);
  for (const auto& [topic, span] : spans)
    EXPECT_GE(span.second - span.first, 500'000'000u) << topic;
  mcap::leave_for_check("record_teleop_sigkill_early", bytes,
                        {.messages = stream->messages, .partial = true});
}

// While it records, every thread of the program but its main one is named after its job, and
// there are at most 24 of them (no pool that grows with the machine's cores beside the IK's).
TEST_F(RecordTeleop, EveryThreadWhileRecordingIsNamedAfterItsJob) {
  ASSERT_TRUE(start_teleop()) << read_text(teleop_home_.path() / "err.txt");
  auto record = start_record({"--jsonl", "record", "teleop"});
  ASSERT_TRUE(record->read_line(30s)) << record_err();
  std::this_thread::sleep_for(1s);  // the recording's tasks have all started
  // Threads that live for one blocking call each: the control-mode timeline's GET (every
  // 200 ms) and the hand's communication-diagnostics GET (every second; the device-log loader's
  // jobs at the start are named so too). They are named like every other thread, but do not
  // count towards the recording's threads: one of them is there at some moments only. A
  // thread starts with the name of the thread that made it and takes its own at once after, so a
  // thread counts where every look finds it, and is unnamed where every look finds "ovix".
  const std::set<std::string> one_call{"control-mode-ge", "sdk-blocking-jo"};
  const fs::path tasks = fs::path("/proc") / std::to_string(record->pid()) / "task";
  constexpr int kLooks = 5;
  std::map<std::string, std::vector<std::string>> names_by_task;  // a name per look that saw it
  for (int look = 0; look < kLooks; ++look) {
    if (look > 0) std::this_thread::sleep_for(100ms);
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
      const std::string id = task.path().filename().string();
      if (id == std::to_string(record->pid())) continue;  // the main thread
      std::string name = read_text(task.path() / "comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      names_by_task[id].push_back(name);
    }
  }
  record->kill(SIGINT);
  EXPECT_EQ(record->wait(), 0) << record_err();
  ASSERT_FALSE(names_by_task.empty()) << tasks;
  std::size_t lasting = 1;  // the main thread
  std::string listed;
  for (const auto& [id, names] : names_by_task) {
    listed += id + " " + names.back() + (names.size() == kLooks ? "\n" : " (not every look)\n");
    if (names.size() == kLooks && !one_call.contains(names.back())) ++lasting;
  }
  EXPECT_LE(lasting, 24u) << listed;
  for (const auto& [id, names] : names_by_task) {
    const bool unnamed = std::all_of(names.begin(), names.end(),
                                     [](const std::string& name) { return name == "ovix"; });
    EXPECT_FALSE(unnamed && names.size() > 1) << "an unnamed thread among:\n" << listed;
  }
}

// The reader of the JSON lines goes away while the run records (`ovix --jsonl record teleop |
// consumer`, and the consumer ends), or was gone before the run began (`| true`), or standard
// output cannot take the lines (a full disk, a closed descriptor): the lines are the run's
// output, so the run ends within moments, not at its next progress line 30 s later, as a failed
// write ends it: finalised as partial, its file whole, exit status 1, and why on standard error
// (the error document cannot reach standard output either), with the reason of a write that
// failed but by a gone reader.
TEST_F(RecordTeleop, TheReaderOfItsLinesGoingEndsTheRunAtOnce) {
  struct Case {
    const char* what;
    Stream stdout_to;  ///< ReaderGone: the reader leaves, while recording or before the start
    bool while_recording;
    const char* reason;
    const char* name;  ///< of the file left for the check
  };
  const Case cases[] = {
      {"gone while recording", Stream::ReaderGone, true, "", "record_teleop_reader_gone"},
      {"gone before the start", Stream::ReaderGone, false, "", "record_teleop_reader_gone_first"},
      {"a full disk", Stream::Full, false, ": No space left on device", "record_teleop_out_full"},
      {"a closed descriptor", Stream::Closed, false, ": Bad file descriptor",
       "record_teleop_out_closed"},
  };
  ASSERT_TRUE(start_teleop()) << read_text(teleop_home_.path() / "err.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool gone = c.stdout_to == Stream::ReaderGone;
    auto record = std::make_unique<Child>(
        ns_.ip(), ns_.inside(bin_dir() / "ovix", {"--jsonl", "record", "teleop"}),
        RunOptions{.env = env_of(home_),
                   .stderr_file = home_.path() / "record-err.txt",
                   .stdout_to = gone ? Stream::Read : c.stdout_to});
    if (c.while_recording) {
      ASSERT_TRUE(record->read_line(30s)) << record_err();
      std::this_thread::sleep_for(1s);
    }
    const auto closed = std::chrono::steady_clock::now();
    if (gone) record->close_output();
    EXPECT_EQ(record->wait(), 1) << record_err();
    EXPECT_LT(std::chrono::steady_clock::now() - closed, c.while_recording ? 10s : 40s);
    const fs::path dir = run_dir();
    EXPECT_EQ(json_string(read_text(dir / "manifest.json"), "status"), "partial");
    EXPECT_EQ(json_string(read_text(dir / "manifest.json"), "stop_reason"), "aborted");
    EXPECT_EQ(record_err(),
              "error: recording stopped early and was finalized as partial; data kept at " +
                  (dir / "recording.mcap").string() + ": failed to write to standard output" +
                  c.reason + "\n");
    check_file(dir / "recording.mcap", c.name, true);
    fs::remove_all(dir);
  }
}

// The recorded messages pass from the subscriptions to the encoder without a command worker in
// their path: over three seconds of the pair's streams (thousands of messages), the command's
// workers wake for the run's own timers and for the encoder, which runs there and takes what
// came in one pass every `kEncoderGather`, not once per message as when the whole recording ran
// on them (0.75 wake-ups per message then).
TEST_F(RecordTeleop, TheRecordedMessagesWakeNoCommandWorker) {
  ASSERT_TRUE(start_teleop()) << read_text(teleop_home_.path() / "err.txt");
  auto record = start_record({"--jsonl", "record", "teleop"});
  ASSERT_TRUE(record->read_line(30s)) << record_err();
  std::this_thread::sleep_for(1s);  // every channel streams
  // The voluntary context switches of the command's workers, by thread id.
  const auto worker_sleeps = [&] {
    std::map<std::string, double> sleeps;
    for (const auto& task : test::tasks_spent(std::to_string(record->pid()))) {
      if (task.name == "ovix-worker") sleeps[task.id] = task.spent.sleeps;
    }
    return sleeps;
  };
  const auto unix_ns = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  const auto before = worker_sleeps();
  const std::uint64_t from = unix_ns();
  std::this_thread::sleep_for(3s);
  const std::uint64_t to = unix_ns();
  const auto after = worker_sleeps();
  record->kill(SIGINT);
  ASSERT_EQ(record->wait(), 0) << record_err();
  ASSERT_EQ(before.size(), 2u) << "the command's two workers";
  double woken = 0;
  for (const auto& [id, count] : after) {
    if (before.contains(id)) woken += count - before.at(id);
  }
  const std::string bytes = mcap::read_file_bytes((run_dir() / "recording.mcap").string());
  auto stream = mcap::read_stream(bytes, false);
  ASSERT_TRUE(stream) << stream.error();
  const auto recorded =
      std::count_if(stream->messages.begin(), stream->messages.end(),
                    [&](const auto& m) { return m.log_time >= from && m.log_time < to; });
  ASSERT_GT(recorded, 3000) << "the pair's joint commands alone come at 1 kHz";
  EXPECT_LT(woken, 0.1 * static_cast<double>(recorded))
      << woken << " wake-ups of the command's workers for " << recorded << " messages";
}

// The human output on a terminal: the spinners of each step, the progress line redrawn in
// place, then the final note and the next steps, as the screen shows them at the end.
TEST_F(RecordTeleop, TheHumanOutputOnATerminal) {
  ASSERT_TRUE(start_teleop()) << read_text(teleop_home_.path() / "err.txt");
  auto env = env_of(home_);
  env["TERM"] = "xterm";
  env["LANG"] = "C.UTF-8";
  TerminalRun run(ns_.ip(), ns_.inside(bin_dir() / "ovix", {"record", "teleop"}), env);
  ASSERT_GT(run.pid, 0);
  const bool fifth = run.read(
      [](const std::string& raw) { return raw.find("Recording 00:00:05") != std::string::npos; },
      60s);
  ASSERT_TRUE(fifth) << run.raw;
  run.type("\x03");  // Ctrl+C
  run.read([](const std::string&) { return false; }, 30s);
  EXPECT_EQ(run.wait(5s), 0) << run.raw;

  // Each step's spinner was drawn before its line replaced it.
  for (const char* step :
       {"Finding the active teleoperation pair", "Attaching to Zede 2 and Glove (read-only)",
        "Starting MCAP recording",
        "Finalizing MCAP · Ctrl+C again to force quit (leaves a partial recording)"}) {
    bool drawn = false;
    for (const char* frame : {"◒", "◐", "◓", "◑"})
      drawn |= run.raw.find(std::string(frame) + "  " + step) != std::string::npos;
    EXPECT_TRUE(drawn) << step << "\n" << run.raw;
  }
  // The progress line: redrawn in place every 200 ms, its clock going up to the fifth second.
  static const std::regex progress(
      "\r\x1b\\[2KRecording (\\d\\d:\\d\\d:\\d\\d) · \\d+(\\.\\d)? (B|KiB|MiB) · Ctrl\\+C to stop");
  std::vector<std::string> clocks;
  for (auto it = std::sregex_iterator(run.raw.begin(), run.raw.end(), progress);
       it != std::sregex_iterator(); ++it) {
    clocks.push_back((*it)[1].str());
  }
  EXPECT_GE(clocks.size(), 10u) << run.raw;
  EXPECT_TRUE(std::is_sorted(clocks.begin(), clocks.end())) << run.raw;
  EXPECT_NE(std::find(clocks.begin(), clocks.end(), "00:00:05"), clocks.end()) << run.raw;

  // Devices reached through their Zenoh keys have no IP address to show.
  const std::string glove = std::string("│  ") + kGloveSn + "  ovix_glove │\n";
  const std::string hand = std::string("│  ") + kHandSn + "  ovix_hand_2 │\n";
  const std::string expected =
      "◇  Devices found\n"
      "│\n"
      "●  Select a Glove ─╮\n"
      "│ │\n" +
      glove +
      "│ │\n"
      "├─╯\n"
      "│\n"
      "●  Select a Zede 2 ─╮\n"
      "│ │\n" +
      hand +
      "│ │\n"
      "├─╯\n"
      "◇  Attached to Zede 2 and Glove (read-only)\n"
      "◇  Recording started\n"
      "│\n"
      "●  Recording finished ─╮\n"
      "│ │\n"
      "│ │\n"
      "│  Recording completed │\n"
      "│  Duration: <DURATION> │\n"
      "│  Size: <SIZE> │\n"
      "│  Output: ~/.ovix/recordings/<RUN>/recording.mcap │\n"
      "│ │\n"
      "├─╯\n"
      "Next steps:\n"
      "View recordings: ovix record list\n"
      "Export a recording: ovix logs export --recording <RUN_ID>\n";
  EXPECT_EQ(normalized(screen_of(run.raw), home_.path()), expected) << run.raw;
  check_file(run_dir() / "recording.mcap", "record_teleop_terminal");
}

// Without a terminal: the human note on standard output and one line on standard error; with
// `--json` only the report, one pretty document. With standard output a pipe whose reader left
// before the run began (`ovix record teleop | true`), the report, the run's only output there,
// counts as written: the run records until it is stopped and ends as the same run read to its
// end, with nothing more on standard error (no write failure, no reinstall footer). Into a full
// disk or a closed descriptor the report is lost: the recording stays completed, and the run
// fails with the reason on standard error, as any command whose output cannot be written.
TEST_F(RecordTeleop, TheHumanAndJsonOutputWithoutATerminal) {
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string out, err;
    Stream stdout_to = Stream::Read;  // ReaderGone: the reader leaves before the start
    int exit = 0;
  };
  std::vector<Case> cases = {
      {"human",
       {"record", "teleop"},
       "│\n"
       "●  Recording finished ─╮\n"
       "│ │\n"
       "│ │\n"
       "│  Recording completed │\n"
       "│  Duration: <DURATION> │\n"
       "│  Size: <SIZE> │\n"
       "│  Output: ~/.ovix/recordings/<RUN>/recording.mcap │\n"
       "│ │\n"
       "├─╯\n"
       "Next steps:\n"
       "View recordings: ovix record list\n"
       "Export a recording: ovix logs export --recording <RUN_ID>\n",
       "Recording started\n"},
      {"json",
       {"--json", "record", "teleop"},
       "{\n"
       "  \"event\": \"stopped\",\n"
       "  \"status\": \"completed\",\n"
       "  \"duration_s\": <N>,\n"
       "  \"size_bytes\": <N>,\n"
       "  \"output_path\": \"~/.ovix/recordings/<RUN>/recording.mcap\",\n"
       "  \"warnings\": []\n"
       "}\n",
       ""},
  };
  for (std::size_t i = 0, read = cases.size(); i < read; ++i) {
    Case gone = cases[i];
    gone.what += "_reader_gone";
    gone.out.clear();
    gone.stdout_to = Stream::ReaderGone;
    cases.push_back(std::move(gone));
    for (const auto& [to, name, reason] :
         {std::tuple{Stream::Full, "_full", "No space left on device"},
          std::tuple{Stream::Closed, "_closed", "Bad file descriptor"}}) {
      Case lost = cases[i];
      lost.what += name;
      lost.out.clear();
      lost.err += std::string("error: failed to write to standard output: ") + reason + "\n";
      lost.stdout_to = to;
      lost.exit = 1;
      cases.push_back(std::move(lost));
    }
  }
  ASSERT_TRUE(start_teleop()) << read_text(teleop_home_.path() / "err.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto env = env_of(home_);
    env["LANG"] = "C.UTF-8";
    const bool read = c.stdout_to == Stream::Read;
    auto record = std::make_unique<Child>(
        ns_.ip(), ns_.inside(bin_dir() / "ovix", c.args),
        RunOptions{.env = env,
                   .stderr_file = home_.path() / "record-err.txt",
                   .stdout_to = c.stdout_to == Stream::ReaderGone ? Stream::Read : c.stdout_to});
    if (c.stdout_to == Stream::ReaderGone) record->close_output();
    ASSERT_TRUE(wait_recording(30s)) << record_err();
    std::this_thread::sleep_for(2s);
    record->kill(SIGINT);
    const auto lines = read ? rest_of(*record) : std::vector<std::string>();
    EXPECT_EQ(record->wait(), c.exit) << record_err();
    EXPECT_EQ(normalized(joined_lines(lines), home_.path()), c.out);
    EXPECT_EQ(record_err(), c.err);
    const std::string manifest = read_text(run_dir() / "manifest.json");
    EXPECT_EQ(json_string(manifest, "status"), "completed") << manifest;
    EXPECT_EQ(json_string(manifest, "stop_reason"), "user") << manifest;
    check_file(run_dir() / "recording.mcap", "record_teleop_plain_" + c.what);
    fs::remove_all(run_dir());
  }
}

}  // namespace
}  // namespace ovix::test::record_teleop_e2e
