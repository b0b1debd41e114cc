// `ovix sub` as a user runs it, against ovix-sim on a free loopback port.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "param_e2e.hpp"
#include "support/files.hpp"
#include "support/sanitizers.hpp"

namespace ovix::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class SubCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = start_hand();
    ASSERT_FALSE(sim_.address.empty()) << "ovix-sim did not start";
  }
  SimDevice sim_;
};

TEST_F(SubCommand, ADeviceStreamInEveryMode) {
  const RunResult human = run_ovix(at(sim_, {"sub", "realtime_stream", "--count", "3"}));
  ASSERT_EQ(human.exit_code, 0) << human.err;
  const auto rows = lines_of(human.out);
  ASSERT_EQ(rows.size(), 3u) << human.out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_TRUE(rows[i].starts_with("[" + std::to_string(i) + "] {\"header\":{")) << rows[i];
  }
  EXPECT_EQ(human.err, "subscribed to 'realtime_stream' (Ctrl+C to stop)\n");

  const RunResult jsonl = run_ovix(at(sim_, {"--jsonl", "sub", "realtime_stream", "--count", "3"}));
  ASSERT_EQ(jsonl.exit_code, 0) << jsonl.err;
  for (const std::string& line : lines_of(jsonl.out)) {
    EXPECT_TRUE(line.starts_with("{\"header\":{\"frame_id\":\"realtime_stream\"")) << line;
    // The joint ids of a hand: 1-4, 6-9, 11-14, 16-19, 21-24.
    EXPECT_NE(line.find("\"nid\":24"), std::string::npos) << line;
    EXPECT_EQ(line.find("\"nid\":5,"), std::string::npos) << line;
  }
  EXPECT_EQ(lines_of(jsonl.out).size(), 3u);

  const RunResult json = run_ovix(at(sim_, {"--json", "sub", "realtime_stream", "--count", "3"}));
  ASSERT_EQ(json.exit_code, 0) << json.err;
  std::size_t documents = 0;
  for (std::size_t at = json.out.find("{\n  \"len\": "); at != std::string::npos;
       at = json.out.find("{\n  \"len\": ", at + 1)) {
    ++documents;
  }
  EXPECT_EQ(documents, 3u) << json.out;
  EXPECT_NE(json.out.find("\n  \"seq\": 2,\n  \"value\": {\n"), std::string::npos) << json.out;
}

TEST_F(SubCommand, AVirtualTopicThroughItsTypedSubscription) {
  const RunResult r = run_ovix(at(sim_, {"--jsonl", "sub", "joint_states", "--count", "3"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "subscribed to 'joint_states' (virtual, Ctrl+C to stop)\n");
  const auto rows = lines_of(r.out);
  ASSERT_EQ(rows.size(), 3u) << r.out;
  for (const std::string& row : rows) EXPECT_TRUE(row.starts_with("{")) << row;
}

// A glove topic whose handler refuses what it is given: the error names the handler's own
// cause instead of calling the device silent or the topic unknown. A model that does not load
// is known as soon as the subscription is set up, so that error comes at once.
TEST(SubGloveTopics, AHandlerThatRefusesItsInputIsNamedAsTheCause) {
  constexpr const char* kSn = "ZG1J000000000066";
  const struct {
    std::string label;
    std::vector<std::string> sim;
    std::string topic;
    bool damaged_model;
    std::string text;
  } cases[] = {
      {"the legacy tactile layout",
       {"--glove-tactile-values", "768"},
       "tactile_binary",
       false,
       "error: no frame received within 1s; tactile_len_mismatch: legacy 768 firmware/recording "
       "detected; expected "
       "744 (24x31). sn=ZG1J000000000066 topic=tactile schema_id=0x0100 actual=768"},
      {"no palm IMU",
       {"--glove-no-palm-imu"},
       "tf",
       false,
       "error: Dependency not met for virtual resource 'imu_data/palm': missing 'imu_raw/palm'"},
      {"a model that does not load",
       {},
       "tactile_binary",
       true,
       "error: tactile_binary: contact calibration INCOMPATIBLE for sn=ZG1J000000000066: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> options = {"--sn", kSn, "--device-layer"};
    options.insert(options.end(), c.sim.begin(), c.sim.end());
    SimDevice sim = start_sim("glove", options);
    ASSERT_FALSE(sim.address.empty());
    TempDir home;
    const fs::path model = home.path() / ".ovix" / "sdk" / "tactile" / kSn / "model";
    if (c.damaged_model) {
      fs::create_directories(model);
      // The first half of each file of a model: neither part loads.
      std::ofstream(model / "contact.safetensors", std::ios::binary)
          << std::string("\x40\x00\x00\x00\x00", 5);
      std::ofstream(model / "contact.npz", std::ios::binary) << std::string("PK\x03\x04", 4);
      std::ofstream(model / "contact.json") << "{\"schema\":";
    }
    const auto started = std::chrono::steady_clock::now();
    const RunResult r = ovix(
        home, at(sim, {"sub", c.topic, "--count", "1", "--timeout", c.damaged_model ? "5" : "1"}),
        {{"NO_COLOR", "1"}, {"TERM", "dumb"}});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_NE(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    if (c.damaged_model) {
      EXPECT_NE(r.err.find(model.string()), std::string::npos) << "the model's place is named\n"
                                                               << r.err;
      EXPECT_LT(took, std::chrono::seconds(4)) << "no wait for a frame that cannot come";
    }
    EXPECT_EQ(r.err.find("online but silent"), std::string::npos) << r.err;
  }
}

TEST(SubJointFaults, JointDiagnosticsCarryTheFaultCodesOfTheirJoints) {
  SimDevice sim = start_hand({"--joint-fault", "6:0x2101", "--joint-fault", "24:7"});
  ASSERT_FALSE(sim.address.empty());
  const RunResult r = run_ovix(at(sim, {"--jsonl", "sub", "joint_diagnostics", "--count", "1"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Twenty joints under their hand ids; the two with a fault carry its code, the others 0.
  for (const int nid : {1, 4, 6, 9, 11, 14, 16, 19, 21, 24}) {
    EXPECT_NE(r.out.find("\"nid\":" + std::to_string(nid) + ","), std::string::npos) << nid;
  }
  EXPECT_EQ(r.out.find("\"nid\":5,"), std::string::npos);
  EXPECT_NE(r.out.find("\"error_code_current\":8449,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"error_code_current\":7,"), std::string::npos) << r.out;
  std::size_t faulted = 0;
  for (std::size_t at = r.out.find("\"error_code_current\":"); at != std::string::npos;
       at = r.out.find("\"error_code_current\":", at + 1)) {
    if (r.out.compare(at + 21, 2, "0,") != 0) ++faulted;
  }
  EXPECT_EQ(faulted, 2u) << r.out;
}

TEST_F(SubCommand, CountZeroSubscribesAndEnds) {
  const RunResult r = run_ovix(at(sim_, {"sub", "realtime_stream", "--count", "0"}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "subscribed to 'realtime_stream' (Ctrl+C to stop)\n");
}

TEST_F(SubCommand, CtrlCEndsTheRunAsInterrupted) {
  TempDir home;
  const std::filesystem::path err = home.path() / "stderr.txt";
  Child child(bin_dir() / "ovix", at(sim_, {"--jsonl", "sub", "realtime_stream"}),
              {.env = ovix_env(home, {{"NO_COLOR", "1"}}), .stderr_file = err});
  ASSERT_TRUE(child.read_line(std::chrono::seconds(10))) << "no frame arrived";
  child.kill(SIGINT);
  EXPECT_EQ(child.wait(), -1) << "the run must end as an interrupt (exit code 130)";
  std::ifstream in(err);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            "subscribed to 'realtime_stream' (Ctrl+C to stop)\n\ninterrupted, disconnecting...\n");
}

TEST_F(SubCommand, AReaderThatGoesAwayEndsTheRun) {
  TempDir home;
  Child child(bin_dir() / "ovix", at(sim_, {"--jsonl", "sub", "realtime_stream"}),
              {.env = ovix_env(home, {{"NO_COLOR", "1"}}), .stderr_file = home.path() / "err.txt"});
  ASSERT_TRUE(child.read_line(std::chrono::seconds(10))) << "no frame arrived";
  child.close_output();
  EXPECT_EQ(child.wait(), 0);
  std::ifstream in(home.path() / "err.txt");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "subscribed to 'realtime_stream' (Ctrl+C to stop)\n");
}

TEST(SubStalledReader, CtrlCEndsTheRunWhileItsReaderDoesNotRead) {
  // Standard output is a pipe that nobody reads: it fills, and the frame being written waits.
  SimDevice sim = start_hand({"--trace"});
  ASSERT_FALSE(sim.address.empty());
  TempDir home;
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const int err =
      ::open((home.path() / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(err, 0);
  const ChildEnvironment environment(ovix_env(home, {{"NO_COLOR", "1"}}));
  std::vector<std::string> argv_text = at(sim, {"sub", "joint_states"});
  argv_text.insert(argv_text.begin(), (bin_dir() / "ovix").string());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execve(argv[0], argv.data(), environment.envp());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err);
  // Full: frames arrive at about 100 a second, yet the pipe has taken nothing for 300 ms.
  int queued = 0;
  int before = -1;
  for (int i = 0; i < 100 && (queued < 16384 || queued != before); ++i) {
    before = queued;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(::ioctl(out[0], FIONREAD, &queued), 0);
  }
  ASSERT_TRUE(queued >= 16384 && queued == before) << "the pipe did not fill: " << queued;

  const auto sent = std::chrono::steady_clock::now();
  ::kill(pid, SIGINT);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0 &&
         std::chrono::steady_clock::now() - sent < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const auto took = std::chrono::steady_clock::now() - sent;
  if (!WIFSIGNALED(status) && !WIFEXITED(status)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::close(out[0]);
  // 200 ms in the plain build; a sanitized build runs the shutdown several times slower (about
  // 310 ms measured under asan), so its bound is scaled, still far below the stall it must not
  // wait for.
  EXPECT_LT(took, std::chrono::milliseconds(kSanitized ? 1000 : 200))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
  EXPECT_TRUE(sim.wait_for(R"("rx":"0x06")", std::chrono::seconds(5)))
      << "the session was not closed";
  std::ifstream in(home.path() / "stderr.txt");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(
      text,
      "subscribed to 'joint_states' (virtual, Ctrl+C to stop)\n\ninterrupted, disconnecting...\n");
}

TEST_F(SubCommand, ARunningSubOfOneDeviceHoldsItsFixedThreads) {
  // The process's threads, whatever the number of CPUs: the main thread ("ovix") and two
  // command workers, the SDK log writer, the telemetry worker, the subscription hub, the
  // connection's runtime (which also runs the hand's diagnostics task), the sharing bridge's
  // two workers and its Zenoh session's I/O thread, and the error-code history writer (the
  // simulator's hand has no diagnostics frame, which is logged there).
  const std::map<std::string, int> expected = {{"ovix", 1},
                                               {"ovix-worker", 2},
                                               {"ovix-log-writer", 1},
                                               {"telemetry-worke", 1},
                                               {"subscription-hu", 1},
                                               {"ovix-client", 1},
                                               {"ovix-bridge", 2},
                                               {"zenoh-io", 1},
                                               {"ovix-error-hist", 1}};
  TempDir home;
  Child child(bin_dir() / "ovix", at(sim_, {"--jsonl", "sub", "joint_states"}),
              {.env = ovix_env(home, {{"NO_COLOR", "1"}}), .stderr_file = home.path() / "err.txt"});
  ASSERT_TRUE(child.read_line(std::chrono::seconds(10))) << "no frame arrived";
  std::map<std::string, int> seen;
  EXPECT_TRUE(threads_become(child.pid(), expected, std::chrono::seconds(10), seen, [&] {
    (void)child.read_line(std::chrono::milliseconds(10));
  })) << thread_list(seen);
  child.kill(SIGINT);
  EXPECT_EQ(child.wait(), -1);
}

TEST(SubThreads, ARunningSubOfOneDeviceWithItsErrorCodeTasksHoldsItsFixedThreads) {
  // As for the hand above: the main thread ("ovix") and two command workers, the SDK log
  // writer, the telemetry worker, the subscription hub, the connection's runtime (which also
  // runs the device's error-code and diagnostics tasks), the sharing bridge's two workers and
  // its Zenoh session's I/O thread, and the error-code history writer. The simulator's glove
  // has no fault-code stream (its task looks at the SDK's own codes once a second); the hand
  // with its device layer streams fault codes and diagnostics frames and serves its log, whose
  // writer is one thread more.
  const std::map<std::string, int> common = {{"ovix", 1},
                                             {"ovix-worker", 2},
                                             {"ovix-log-writer", 1},
                                             {"telemetry-worke", 1},
                                             {"subscription-hu", 1},
                                             {"ovix-client", 1},
                                             {"ovix-bridge", 2},
                                             {"zenoh-io", 1},
                                             {"ovix-error-hist", 1}};
  struct Row {
    std::string kind;
    std::vector<std::string> sim_options;
    std::string topic;
    std::map<std::string, int> more;
  };
  const std::vector<Row> rows = {
      {"glove", {}, "glove/imu", {}},
      {"hand2", {"--device-layer"}, "joint_states", {{"ovix-devlog-wri", 1}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    SimDevice sim = start_sim(row.kind, row.sim_options);
    ASSERT_FALSE(sim.address.empty());
    std::map<std::string, int> expected = common;
    expected.insert(row.more.begin(), row.more.end());
    TempDir home;
    Child child(
        bin_dir() / "ovix", at(sim, {"--jsonl", "sub", row.topic}),
        {.env = ovix_env(home, {{"NO_COLOR", "1"}}), .stderr_file = home.path() / "err.txt"});
    ASSERT_TRUE(child.read_line(std::chrono::seconds(10))) << "no frame arrived";
    std::map<std::string, int> seen;
    EXPECT_TRUE(threads_become(child.pid(), expected, std::chrono::seconds(10), seen, [&] {
      (void)child.read_line(std::chrono::milliseconds(10));
    })) << thread_list(seen);
    child.kill(SIGINT);
    EXPECT_EQ(child.wait(), -1);
  }
}

TEST(SubSilence, AStreamThatFallsSilentOnAnAnsweringDevice) {
  SimDevice sim = start_hand({"--streams-silent-after", "2"});
  ASSERT_FALSE(sim.address.empty());
  const RunResult r = run_ovix(at(sim, {"--timeout", "1", "sub", "realtime_stream"}));
  EXPECT_EQ(r.exit_code, 4) << r.err;
  EXPECT_EQ(lines_of(r.out).size(), 2u) << r.out;
  EXPECT_NE(r.err.find("error: no frame received within 1s; device is online but silent\n"),
            std::string::npos)
      << r.err;
}

TEST(SubSilence, ADeviceThatFallsSilentAltogether) {
  // The simulator streams three messages, then answers nothing at all.
  SimDevice sim = start_hand({"--silent-after-streamed", "3"});
  ASSERT_FALSE(sim.address.empty());
  const RunResult r = run_ovix(at(sim, {"--jsonl", "--timeout", "1.5", "sub", "realtime_stream"}));
  EXPECT_EQ(r.exit_code, 4) << r.err;
  EXPECT_TRUE(r.out.ends_with(
      R"({"error":{"code":4,"hint":"","kind":"unavailable","message":"no frame received within )"
      R"(1.5s; device may be offline","reason":"connection_lost"}})"
      "\n"))
      << r.out;
}

TEST(SubSilence, AStreamOfADeviceThatWentAwayEnds) {
  // Silent altogether after three messages: the client gives the session up after its missed
  // heartbeats, well before the frame time-out, and the stream ends.
  SimDevice sim = start_hand({"--silent-after-streamed", "3"});
  ASSERT_FALSE(sim.address.empty());
  const RunResult r =
      run_ovix(at(sim, {"--jsonl", "--timeout", "20", "sub", "realtime_stream", "--count", "10"}));
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.out.find(R"("message":"stream ended after 3/10 frames: )"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(R"("reason":"sdk_error")"), std::string::npos) << r.out;
}

TEST_F(SubCommand, TopicsThatCannotBeSubscribed) {
  struct Case {
    std::string topic;
    int exit_code;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"debug/internal", 2, "object_not_found"},  // internal
      {"handedness", 2, "access_not_supported"},  // a parameter
      {"no/such/topic", 2, "object_not_found"},   // unlisted
  };
  for (const Case& c : cases) {
    const RunResult r = run_ovix(at(sim_, {"--jsonl", "sub", c.topic, "--count", "1"}));
    EXPECT_EQ(r.exit_code, c.exit_code) << c.topic << ": " << r.out << r.err;
    EXPECT_NE(r.out.find("\"reason\":\"" + c.reason + "\""), std::string::npos) << r.out;
  }
}

// The hand's diagnostics sample the host link once a second, whole seconds after the start: a
// Ctrl+C that lands then closes the session while they sample it. A session that the command
// closes is no lost link: the error-code log gets no HostLinkDown, whether the device answers
// the close at once or its answer is lost (the close then lasts until the stop's bound).
TEST(SubHostLink, ACtrlCWhileTheLinkIsSampledRecordsNoLostLink) {
  using namespace std::chrono_literals;
  const struct {
    std::vector<std::string> sim_options;
    std::chrono::milliseconds at;
  } rows[] = {
      {{}, 1000ms},
      {{}, 2000ms},
      {{"--drop-first-reply", "6"}, 1000ms},
      {{"--drop-first-reply", "6"}, 2000ms},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.at.count()) + " ms" +
                 (row.sim_options.empty() ? "" : ", the close's answer lost"));
    SimDevice sim = start_hand(row.sim_options);
    ASSERT_FALSE(sim.address.empty());
    TempDir home;
    const auto started = std::chrono::steady_clock::now();
    Child child(bin_dir() / "ovix", at(sim, {"sub", "joint_states"}),
                {.env = ovix_env(home, {{"NO_COLOR", "1"}}), .stderr_file = home.path() / "err"});
    // Its frames are read meanwhile, as a terminal would.
    while (std::chrono::steady_clock::now() < started + row.at) {
      (void)child.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
          started + row.at - std::chrono::steady_clock::now()));
    }
    child.kill(SIGINT);
    EXPECT_EQ(child.wait(), -1) << read_file(home.path() / "err");
    const std::string codes = read_file(home.path() / ".ovix" / "logs" / "error_codes.log");
    EXPECT_EQ(codes.find("HostLinkDown"), std::string::npos) << codes;
  }
}

// A device that stops answering while the hand's diagnostics sample the link: its heartbeats
// go unanswered and the session ends without the command closing it, a lost link that the
// error-code log lists before the command ends.
TEST(SubHostLink, ADeviceThatFallsSilentRecordsALostLink) {
  using namespace std::chrono_literals;
  SimDevice sim = start_hand();
  ASSERT_FALSE(sim.address.empty());
  TempDir home;
  Child child(bin_dir() / "ovix", at(sim, {"sub", "joint_states"}),
              {.env = ovix_env(home, {{"NO_COLOR", "1"}}), .stderr_file = home.path() / "err"});
  ASSERT_TRUE(child.read_line(10s)) << read_file(home.path() / "err");
  const auto sampled = std::chrono::steady_clock::now() + 1500ms;  // a sample or more taken
  while (std::chrono::steady_clock::now() < sampled) (void)child.read_line(100ms);

  sim.process->kill(SIGSTOP);
  // The command ends on its own once the session is lost (three heartbeats, a second apart):
  // its output ends then.
  while (child.read_line(10s)) {
  }
  sim.process->kill(SIGCONT);
  EXPECT_EQ(child.wait(), 1) << read_file(home.path() / "err");
  const std::string codes = read_file(home.path() / ".ovix" / "logs" / "error_codes.log");
  EXPECT_NE(codes.find("HostLinkDown"), std::string::npos) << codes;
}

}  // namespace
}  // namespace ovix::test
