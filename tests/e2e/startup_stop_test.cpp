// A stop signal that comes while a command starts up, before its work has begun: the moment the
// device sees a given request of the start-up, or the moment the viewer of `viz` opens the
// browser. The start-up goes no further: the device is asked for nothing the work would need (a
// further subscription, a stream's rate), nothing is printed as if the work began (the viewer's
// address, a stream's rate or announcement, a calibration step), the step the stop cut short is
// not reported as a failure of its own (a time-out), and the run ends by the stop within its
// bound, with its operation log closed and the device free for the next program.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "param_e2e.hpp"
#include "support/files.hpp"
#include "support/sanitizers.hpp"
#include "support/stop_bounds.hpp"

namespace ovix::test {
namespace startup_stop_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// What the device receives: a subscription, and a write (a stream's rate among them); the line
/// it traces for each stream rate it grants.
constexpr const char* kSub = R"("rx":"0x32")";
constexpr const char* kSet = R"("rx":"0x22")";
constexpr const char* kRate = R"("rate_request")";

/// One start-up stopped at one of its requests.
struct Row {
  std::string name;
  std::string kind;               // "hand2" or "glove"
  std::vector<std::string> sim;   // the simulator's options beside the delay and the trace
  std::vector<std::string> args;  // the command, run against the simulator's address
  /// The device's trace line at which the stop is sent: its first (or `nth`) one once standard
  /// error holds `once` (the phase before is over), or at all when `once` is empty. None:
  /// the test build stops itself as its viewer opens the browser (it then prints `kBrowserStop`
  /// and sends itself `signal`).
  const char* at = kSub;
  std::string once;
  int nth = 1;
  /// A request the start-up would make next, which the device must not see after the stop.
  const char* never_after = nullptr;
  /// Texts the run's output (either stream) must not hold: the work's beginning, the step the
  /// stop cut short reported by its own failure.
  std::vector<std::string> unprinted;
  bool named_user = false;  // the home's current user is a named one (for calibrations)
  bool operation_log = true;
  int signal = SIGINT;
  /// Its path is one that other rows take under the sanitizers too: left to the plain suite.
  bool repeat = false;
};

std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.name; }

/// What `viz` prints once its start-up is over; the part of it that comes once the viewer runs.
const std::vector<std::string> kVizStarted = {
    "Viewer:", "Press Ctrl+C to stop.", "Stream:", "Operation timeout", "failed to subscribe"};
const std::vector<std::string> kVizViewing = {"Device:", "Viewer:", "Press Ctrl+C to stop."};

/// What the test build prints as it stops itself at the browser's opening.
constexpr const char* kBrowserStop = "test hook: stopping as the browser opens";

class StartupStop : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    const Row& row = GetParam();
    logs_ = home_.path() / "logs";
    if (row.named_user) write_named_user(home_.path());
    std::vector<std::string> sim = row.sim;
    sim.insert(sim.end(), {"--reply-delay-ms", "100", "--trace"});
    device_ = start_sim(row.kind, sim);
    ASSERT_FALSE(device_.address.empty()) << "ovix-sim did not start";
  }

  std::map<std::string, std::optional<std::string>> env() const {
    return ovix_env(home_, {{"NO_COLOR", "1"},
                            {"TERM", "dumb"},
                            {"OVIX_CLI_LOGS_DIR", logs_.string()},
                            {"TMPDIR", tmp_.path().string()}});
  }

  std::vector<std::string> with_address(std::vector<std::string> args) const {
    args.insert(args.end(), {"--address", device_.address});
    return args;
  }

  TempDir home_;
  TempDir tmp_;
  fs::path logs_;
  SimDevice device_;
};

TEST_P(StartupStop, GoesNoFurtherAndEndsByTheStop) {
  const Row& row = GetParam();
  const fs::path err_path = home_.path() / "stderr.txt";
  const bool self_stopped = row.at == nullptr;
  auto child_env = env();
  if (self_stopped) child_env["OVIX_TEST_STOP_AT_BROWSER"] = std::to_string(row.signal);
  Child child(bin_dir() / (self_stopped ? "ovix-test-hooks" : "ovix"), with_address(row.args),
              {.env = child_env, .stderr_file = err_path});
  const auto shows = [&](const std::string& text) {
    return read_file(err_path).find(text) != std::string::npos;
  };
  bool reached = false;
  if (self_stopped) {
    for (const auto end = std::chrono::steady_clock::now() + 60s;
         !reached && std::chrono::steady_clock::now() < end;) {
      reached = shows(kBrowserStop);
      if (!reached) std::this_thread::sleep_for(2ms);
    }
  } else {
    reached = true;
    for (int n = 0; reached && n < row.nth; ++n) {
      reached = wait_for_request(
          device_, row.at, [&] { return row.once.empty() || shows(row.once); }, 60s);
    }
  }
  ASSERT_TRUE(reached) << "the start-up never reached its stop; stderr: " << read_file(err_path);
  const auto sent = std::chrono::steady_clock::now();
  if (!self_stopped) child.kill(row.signal);
  const int status = child.wait();
  const auto took = std::chrono::steady_clock::now() - sent;
  std::string out;
  while (auto line = child.read_line(100ms)) out += *line + "\n";
  const std::string err = read_file(err_path);
  // What the device saw from the stop on (the run is over: its last request is in).
  std::vector<std::string> after;
  while (auto line = device_.read_line(300ms)) after.push_back(*line);

  const auto limit = kStopBound;  // the stop's bound
  EXPECT_LT(took, limit) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                         << " ms; stderr: " << err;
  // Ended by the stop: by its signal, or by the code of that signal.
  const int code = row.signal == SIGINT ? 130 : 128 + row.signal;
  if (child.term_signal() != 0) {
    EXPECT_EQ(child.term_signal(), row.signal) << err;
  } else {
    EXPECT_EQ(status, code) << err;
  }
  for (const std::string& text : row.unprinted) {
    EXPECT_EQ(out.find(text), std::string::npos) << "printed after the stop: " << out;
    EXPECT_EQ(err.find(text), std::string::npos) << "printed after the stop: " << err;
  }
  if (row.never_after != nullptr) {
    for (const std::string& line : after) {
      EXPECT_EQ(line.find(row.never_after), std::string::npos)
          << "the start-up went on after the stop: " << line << "; stderr: " << err;
    }
  }
  EXPECT_EQ(err.find("Internal error"), std::string::npos) << err;
  if (row.operation_log) {
    const std::string log = operation_log(logs_);
    EXPECT_NE(log.find("\"phase\":\"finished\""), std::string::npos)
        << "no closing record; stderr: " << err;
    EXPECT_NE(log.find("\"exit_code\":" + std::to_string(code)), std::string::npos) << log;
  }

  // The next program is served at once: the stopped run let its session go.
  const RunResult got =
      run_program(bin_dir() / "ovix", with_address({"get", "hw_version"}), {.env = env()});
  EXPECT_EQ(got.exit_code, 0) << "the device is still held: " << got.out << got.err;
}

// --- the table --------------------------------------------------------------------------------

std::vector<Row> rows() {
  const std::vector<std::string> viz = {"viz", "--no-open"};
  const std::vector<std::string> glove = {"--device-layer"};
  std::vector<Row> all = {
      // The hand's joint stream: its subscription, then its rate.
      {.name = "hand_viz_at_subscription",
       .kind = "hand2",
       .args = viz,
       .at = kSub,
       .never_after = kSet,
       .unprinted = kVizStarted},
      {.name = "hand_viz_at_rate",
       .kind = "hand2",
       .args = viz,
       .at = kSet,
       .unprinted = kVizStarted,
       .signal = SIGTERM},
      // The glove's six subscriptions (each of several requests), once its model is loaded,
      // then the four rates.
      {.name = "glove_viz_at_subscriptions",
       .kind = "glove",
       .sim = glove,
       .args = viz,
       .at = kSub,
       .once = "Using a standard model",
       .never_after = kSet,
       .unprinted = kVizStarted,
       .signal = SIGHUP},
      // The subscription of the first topic (after the session's own two): that topic's set-up
      // ends, and no further topic is subscribed.
      {.name = "glove_viz_at_first_topic",
       .kind = "glove",
       .sim = glove,
       .args = viz,
       .at = kSub,
       .nth = 3,
       .never_after = kSub,
       .unprinted = kVizStarted,
       .signal = SIGTERM,
       .repeat = true},
      {.name = "glove_viz_at_rates",
       .kind = "glove",
       .sim = glove,
       .args = viz,
       .at = kRate,
       .never_after = kRate,
       .unprinted = kVizStarted},
      // The viewer started, its browser opening: nothing reports the viewer or its device.
      {.name = "hand_viz_at_browser",
       .kind = "hand2",
       .args = {"viz"},
       .at = nullptr,
       .unprinted = kVizViewing,
       .signal = SIGTERM},
      {.name = "glove_viz_at_browser",
       .kind = "glove",
       .sim = glove,
       .args = {"viz"},
       .at = nullptr,
       .unprinted = kVizViewing,
       .signal = SIGHUP},
      // A subscription the stop lands on, answered after it: no stream is announced, of a
      // device's own topic or of one the program makes of it.
      {.name = "sub_device_topic_at_subscription",
       .kind = "hand2",
       .args = {"sub", "realtime_stream"},
       .at = kSub,
       .unprinted = {"subscribed to"},
       .operation_log = false,
       .repeat = true},
      {.name = "sub_virtual_topic_at_subscription",
       .kind = "hand2",
       .args = {"sub", "joint_states"},
       .at = kSub,
       .unprinted = {"subscribed to"},
       .operation_log = false,
       .signal = SIGTERM,
       .repeat = true},
      // The calibration's own start-up: the pose stream's subscription, then its full rate.
      {.name = "hand_model_at_pose_stream",
       .kind = "glove",
       .sim = {"--device-layer", "--glove-session", "calibration"},
       .args = {"--jsonl", "calib", "hand-model"},
       .at = kSub,
       .never_after = kSet,
       .unprinted = {R"("event":"progress")", "pinch_index"},
       .named_user = true,
       .signal = SIGTERM},
  };
  std::vector<Row> out;
  for (Row& row : all) {
    if (!kSanitized || !row.repeat) out.push_back(std::move(row));
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Commands, StartupStop, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace startup_stop_e2e
}  // namespace ovix::test
