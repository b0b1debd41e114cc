// `ovix calib tactile` as a user runs it, against ovix-sim's glove, with a home of its own. The
// command takes its glove by serial number only (no --address), so each test joins ovix and
// the simulator by the real broadcast discovery: ovix in one network namespace, ovix-sim in
// another, on a veth pair that the test makes and deletes (needs `ip` and network namespaces,
// support/netns.hpp; skipped with a message otherwise). Tried: the hands-off run (human and --json,
// the model installed, the finished run directory, the stored sensitivity), the keys at the prompts
// on a terminal of its own, a run without a terminal, and Ctrl+C outside the prompts against a
// glove that answers late.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "base/json/write.hpp"
#include "sdk/telemetry/testing/queued_events.hpp"
#include "support/json.hpp"
#include "support/netns.hpp"
#include "support/ovix_run.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace ovix::test::calib_tactile_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kGloveSn = "ZG1J000000000038";
constexpr const char* kNet = "10.203.38";

std::vector<std::string> entry_names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The payloads of the "status.tactile_calib" events the runs in `home` queued, oldest first.
std::vector<base::json::Value> tactile_events(const fs::path& home) {
  std::vector<base::json::Value> out;
  for (const auto& e : sdk::testing::queued_events_named(
           home / ".ovix" / "telemetry" / "cli" / "queue", "status.tactile_calib")) {
    auto properties = base::json::parse(e.properties);
    const base::json::Value* payload = properties ? properties->find("payload") : nullptr;
    EXPECT_TRUE(payload && payload->is_object()) << e.properties;
    if (payload && payload->is_object()) out.push_back(*payload);
  }
  return out;
}

std::vector<std::string> tactile(std::vector<std::string> extra) {
  std::vector<std::string> out{"calib", "tactile", "--sn", kGloveSn};
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

/// Waits until `err` holds `text`, `limit` at most; whether it does.
bool shows(const fs::path& err, const std::string& text, std::chrono::milliseconds limit) {
  for (const auto end = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(2ms)) {
    if (read_text(err).find(text) != std::string::npos) return true;
  }
  return read_text(err).find(text) != std::string::npos;
}

class CalibTactile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    pair_ = namespace_pair_for_test(kNet, why);
    if (!pair_) GTEST_SKIP() << why;
    start(sim_options());
  }
  virtual std::vector<std::string> sim_options() const { return {}; }

  // ovix-sim's glove in namespace b, answering broadcast discovery on port 50000.
  void start(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"netns",
                                     "exec",
                                     pair_->b(),
                                     (bin_dir() / "ovix-sim").string(),
                                     "--kind",
                                     "glove",
                                     "--sn",
                                     kGloveSn,
                                     "--device-layer",
                                     "--bind",
                                     std::string(kNet) + ".2:7400",
                                     "--discovery-bind",
                                     "0.0.0.0:50000"};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_ = std::make_unique<Child>(pair_->ip(), args);
    ASSERT_TRUE(sim_->read_line(10s)) << "ovix-sim did not start";
  }

  // The command line that runs ovix `args` in namespace a.
  std::vector<std::string> in_a(const std::vector<std::string>& args) const {
    std::vector<std::string> full = {"netns", "exec", pair_->a(), (bin_dir() / "ovix").string()};
    full.insert(full.end(), args.begin(), args.end());
    return full;
  }
  RunResult ovix_in_a(const TempDir& home, const std::vector<std::string>& args,
                      std::map<std::string, std::optional<std::string>> extra = {}) {
    extra.try_emplace("NO_COLOR", "1");
    return run_program(pair_->ip(), in_a(args),
                       {.env = ovix_env(home, std::move(extra)), .timeout = 150s});
  }
  fs::path tactile_dir(const TempDir& home) const {
    return home.path() / ".ovix" / "sdk" / "tactile" / kGloveSn;
  }

  std::unique_ptr<NamespacePair> pair_;
  std::unique_ptr<Child> sim_;
};

TEST_F(CalibTactile, AHandsOffRunInstallsTheModelAndReportsIt) {
  TempDir home;
  const RunResult human = ovix_in_a(
      home,
      tactile({"--non-interactive", "--seconds", "2", "--epochs", "3", "--sensitivity", "1.5"}),
      {{"COLUMNS", "200"}});
  ASSERT_EQ(human.exit_code, 0) << human.err;
  EXPECT_TRUE(human.err.starts_with(
      "Ovix Glove tactile calibration\n  device serial number: ZG1J000000000038\n"
      "  operation: collect four guided actions, check data, train, and verify the model\n"
      "  collection time per action: 2.0s\n  training epochs: 3\n  install model: true\n"
      "  prompts: automatically accepted (--non-interactive)\n  abort: press Ctrl+C\n"))
      << human.err;
  EXPECT_TRUE(std::regex_search(
      human.err, std::regex("Collecting four_finger_L_thumb_in: [0-9]\\.[0-9]s / 2\\.0s, "
                            "[0-9]\\.[0-9]s remaining, [0-9]+ frames\n")))
      << human.err;
  EXPECT_NE(human.err.find("Collection complete for finger_to_palm: "), std::string::npos)
      << human.err;
  EXPECT_NE(human.err.find("Training tactile model\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(human.err,
                                std::regex("Training model: epoch 3 / 3, 0 epochs remaining, best "
                                           "validation loss -?[0-9]+\\.[0-9]{4}\n")))
      << human.err;
  EXPECT_NE(human.err.find("Tactile calibration complete\n"), std::string::npos);
  EXPECT_TRUE(
      human.out.starts_with("Tactile calibration succeeded for Ovix Glove ZG1J000000000038\n"))
      << human.out;
  for (const char* column :
       {"Poses", "Best Val Loss", "Verified Alive", "Model Dir", "claw_curl", "abduction"}) {
    EXPECT_NE(human.out.find(column), std::string::npos) << column << "\n" << human.out;
  }

  // The model in the user's tactile directory, the run without ".partial", the sensitivity.
  const fs::path model = tactile_dir(home) / "model";
  EXPECT_TRUE(fs::is_regular_file(model / "contact.safetensors"));
  const std::vector<std::string> runs = entry_names(tactile_dir(home) / "calibration-data");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(std::regex_match(runs[0], std::regex("run_[0-9]+"))) << runs[0];
  EXPECT_EQ(entry_names(tactile_dir(home) / "calibration-data" / runs[0]).size(), 4u);
  const RunResult stored =
      ovix_in_a(home, {"get", "algorithms.tactile_binary.sensitivity", "--sn", kGloveSn});
  EXPECT_EQ(stored.exit_code, 0) << stored.err;
  EXPECT_NE(stored.out.find("1.5"), std::string::npos) << stored.out;

  // --json: the report alone on standard output.
  const RunResult json =
      ovix_in_a(home, tactile({"--non-interactive", "--seconds", "2", "--epochs", "3", "--json"}));
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const base::json::Value doc = json_value(json.out);
  ASSERT_TRUE(doc.is_object()) << json.out;
  const auto& o = doc.as_object();
  EXPECT_TRUE(o.find("success")->as_bool());
  EXPECT_EQ(o.find("sn")->as_string(), kGloveSn);
  EXPECT_EQ(o.find("poses_collected")->as_number().as_u64(), 4u);
  EXPECT_EQ(o.find("frames_per_pose")->as_object().size(), 4u);
  EXPECT_EQ(o.find("epochs")->as_number().as_u64(), 3u);
  EXPECT_TRUE(o.find("installed")->as_bool());
  EXPECT_EQ(o.find("model_dir")->as_string(), model.string());
  EXPECT_TRUE(o.find("verified_alive_taxels")->is_number());
  EXPECT_TRUE(json.out.starts_with("{\n  \"success\": true,\n  \"sn\": ")) << json.out;
  EXPECT_EQ(json.err.find("Collecting"), std::string::npos) << "no progress lines under --json";
  EXPECT_EQ(entry_names(tactile_dir(home) / "calibration-data").size(), 2u);

  // One usage event a run, each with the report's metrics.
  const auto events = tactile_events(home.path());
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    const std::string text = base::json::to_compact(e);
    const auto* result = e.find("result");
    ASSERT_TRUE(result && result->is_string()) << text;
    EXPECT_EQ(result->as_string(), "success") << text;
    for (const char* key :
         {"duration_ms", "alive_taxels", "best_val_loss", "dead_pct", "verified_alive_taxels"}) {
      const auto* v = e.find(key);
      EXPECT_TRUE(v && v->is_number()) << key << " in " << text;
    }
    if (const auto* alive = e.find("alive_taxels"); alive && alive->is_number()) {
      EXPECT_EQ(alive->as_number().as_u64(), o.find("alive_taxels")->as_number().as_u64()) << text;
    }
  }
}

TEST_F(CalibTactile, WithoutATerminalThePromptsCannotBeAnswered) {
  TempDir home;
  const RunResult r = ovix_in_a(home, tactile({"--seconds", "2"}));
  EXPECT_EQ(r.term_signal, SIGINT) << r.err;  // exit code 130 ends as an interrupt
  EXPECT_NE(r.err.find("  abort: type q at a prompt, or press Ctrl+C\n"), std::string::npos)
      << r.err;
  EXPECT_NE(
      r.err.find(
          "Could not read input: tactile calibration prompts require an interactive terminal; use "
          "--non-interactive to automatically accept prompts\n"),
      std::string::npos)
      << r.err;
  EXPECT_TRUE(r.err.ends_with("tactile calibration cancelled\n")) << r.err;
  EXPECT_FALSE(fs::exists(tactile_dir(home) / "model"));
}

// `program ARGS` (ovix through `ip netns exec`) on a terminal of its own: keys are typed once a
// text shows.
class Terminal {
 public:
  Terminal(const TempDir& home, const fs::path& program, const std::vector<std::string>& args)
      : env_(ovix_env(home, {{"NO_COLOR", "1"}, {"TERM", "dumb"}})), environment_(env_) {
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& t : argv_text) argv.push_back(t.data());
    argv.push_back(nullptr);
    pid_ = ::forkpty(&fd_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::execve(argv[0], argv.data(), environment_.envp());
      ::_exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  /// Reads until `text` shows after what was already seen (at most `timeout`).
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout = 40s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (screen_.find(text, seen_) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end || !read_some()) return false;
    }
    seen_ = screen_.find(text, seen_) + text.size();
    return true;
  }
  void type(std::string_view keys) { (void)!::write(fd_, keys.data(), keys.size()); }
  /// Reads to the end; the wait status.
  int finish(std::chrono::milliseconds timeout = 60s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end && read_some()) {
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    ended_ = true;
    return status;
  }
  const std::string& screen() const { return screen_; }

 private:
  bool read_some() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) return true;
    char buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO: the far side closed
    screen_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  std::map<std::string, std::optional<std::string>> env_;
  ChildEnvironment environment_;
  int fd_ = -1;
  pid_t pid_ = -1;
  bool ended_ = false;
  std::string screen_;
  std::size_t seen_ = 0;
};

constexpr const char* kReady = "Press Enter when ready, or press q to abort: ";
constexpr const char* kReview =
    "Press Enter or k to keep and continue, r to re-record, or q to abort: ";

// A collection that the keys' tests go through: long enough for the 50 aligned frames that a
// collection needs even when the simulated glove's poses come late on a loaded machine (1.5 s
// gave 45 and 47 under the address sanitizer beside the other real-time tests).
constexpr const char* kKeysSeconds = "3";

bool ended_as_interrupt(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGINT; }

TEST_F(CalibTactile, ReadyKeysOnATerminal) {
  TempDir home;
  Terminal t(home, pair_->ip(), in_a(tactile({"--seconds", kKeysSeconds, "--epochs", "3"})));
  ASSERT_TRUE(t.wait_for("Action 1 / 4: four_finger_L_thumb_in")) << t.screen();
  ASSERT_TRUE(t.wait_for(kReady)) << t.screen();
  t.type("k");
  ASSERT_TRUE(t.wait_for("Invalid choice; please use one of the keys shown.")) << t.screen();
  ASSERT_TRUE(t.wait_for(kReady)) << t.screen();
  t.type("\x1b[A");
  ASSERT_TRUE(t.wait_for("Invalid key; please use one of the keys shown.")) << t.screen();
  ASSERT_TRUE(t.wait_for(kReady)) << t.screen();
  t.type(" ");  // space continues
  ASSERT_TRUE(t.wait_for("Review action 1 / 4: four_finger_L_thumb_in (")) << t.screen();
  ASSERT_TRUE(t.wait_for(kReview)) << t.screen();
  t.type("K");
  ASSERT_TRUE(t.wait_for("Action 2 / 4: claw_curl")) << t.screen();
  ASSERT_TRUE(t.wait_for(kReady)) << t.screen();
  t.type("Q");
  ASSERT_TRUE(t.wait_for("tactile calibration cancelled")) << t.screen();
  EXPECT_TRUE(ended_as_interrupt(t.finish())) << t.screen();
  const std::vector<std::string> runs = entry_names(tactile_dir(home) / "calibration-data");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0].ends_with(".partial")) << runs[0];
}

TEST_F(CalibTactile, ReviewKeysOnATerminal) {
  TempDir home;
  Terminal t(home, pair_->ip(), in_a(tactile({"--seconds", kKeysSeconds, "--epochs", "3"})));
  ASSERT_TRUE(t.wait_for(kReady)) << t.screen();
  t.type("\r");
  ASSERT_TRUE(t.wait_for(kReview)) << t.screen();
  t.type("R");  // re-record: the same action is asked for again
  ASSERT_TRUE(t.wait_for("Action 1 / 4: four_finger_L_thumb_in")) << t.screen();
  ASSERT_TRUE(t.wait_for(kReady)) << t.screen();
  t.type("\r");
  ASSERT_TRUE(t.wait_for("Review action 1 / 4: four_finger_L_thumb_in (")) << t.screen();
  ASSERT_TRUE(t.wait_for(kReview)) << t.screen();
  t.type("q");
  ASSERT_TRUE(t.wait_for("tactile calibration cancelled")) << t.screen();
  EXPECT_TRUE(ended_as_interrupt(t.finish())) << t.screen();
}

TEST_F(CalibTactile, CtrlCAtAPromptCancels) {
  TempDir home;
  Terminal t(home, pair_->ip(), in_a(tactile({"--seconds", "1.5"})));
  ASSERT_TRUE(t.wait_for(kReady)) << t.screen();
  t.type("\x03");
  ASSERT_TRUE(t.wait_for("tactile calibration cancelled")) << t.screen();
  EXPECT_TRUE(ended_as_interrupt(t.finish())) << t.screen();
  EXPECT_EQ(t.screen().find("Cancelling tactile calibration"), std::string::npos)
      << "the key, not a signal";
}

// A stop that lands as the first action's collection ends (its last progress and its completion
// are due within some 30 ms), while the model trains (an epoch every few tens of ms), or once the
// model's install has begun: once the cancellation notice is written, nothing of the work follows
// it. A stop before the install ends the run by the signal with no model installed and no
// sensitivity stored; an install that had begun is finished and reported, with the run's own
// code.
TEST_F(CalibTactile, AStopEndsTheWorkAndInstallsOnlyWhatHadBegun) {
  struct Case {
    const char* name;
    std::string aim;                  // the line the stop is aimed from
    std::chrono::milliseconds after;  // how long after it the stop is sent
    bool installed;
  };
  // Each action collects for 2 s: some 85 frames where 50 are needed (at 1.2 s, 51, and frames
  // the pose pipeline drops on a loaded machine failed the run).
  const Case cases[] = {
      {"as a collection ends", "Collecting four_finger_L_thumb_in...\n", 1970ms, false},
      {"while the model trains", "Training model: epoch 1 / 3", 0ms, false},
      {"once the install began", "Installing tactile model", 0ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const fs::path err = home.path() / "stderr.txt";
    const fs::path out = home.path() / "stdout.txt";
    Child child(pair_->ip(),
                in_a(tactile({"--non-interactive", "--seconds", "2", "--epochs", "3",
                              "--sensitivity", "1.5"})),
                {.env = ovix_env(home, {{"NO_COLOR", "1"}}),
                 .stderr_file = err,
                 .stdout_to = Stream::File,
                 .stdout_file = out});
    ASSERT_TRUE(shows(err, c.aim, 40s)) << read_text(err);
    std::this_thread::sleep_for(c.after);
    child.kill(SIGTERM);
    const int code = child.wait();
    const std::string text = read_text(err);
    // A run whose install had begun may end before its stop is heard: no notice then.
    const std::size_t notice = text.find("Cancelling tactile calibration");
    if (!c.installed) {
      ASSERT_NE(notice, std::string::npos) << text;
    }
    const std::string after = notice == std::string::npos ? "" : text.substr(notice);
    for (const char* work : {"Collecting ", "Collection complete", "Training model", "Checking",
                             "Validating", "Installing", "Tactile calibration complete"}) {
      EXPECT_EQ(after.find(work), std::string::npos) << work << " after the stop: " << after;
    }
    const RunResult stored =
        ovix_in_a(home, {"get", "algorithms.tactile_binary.sensitivity", "--sn", kGloveSn});
    EXPECT_EQ(fs::exists(tactile_dir(home) / "model"), c.installed);
    if (c.installed) {
      EXPECT_EQ(code, 0) << after;
      EXPECT_EQ(stored.exit_code, 0) << stored.err;
      EXPECT_TRUE(read_text(out).starts_with("Tactile calibration succeeded for Ovix Glove "))
          << read_text(out);
      EXPECT_NE(stored.out.find("1.5"), std::string::npos) << stored.out;
    } else {
      EXPECT_EQ(child.term_signal(), SIGTERM) << text;
      EXPECT_TRUE(text.ends_with("tactile calibration cancelled\n")) << after;
      EXPECT_EQ(read_text(out), "");
      EXPECT_EQ(stored.out.find("1.5"), std::string::npos) << "stored: " << stored.out;
    }
  }
}

class CalibTactileLate : public CalibTactile {
 protected:
  std::vector<std::string> sim_options() const override {
    return {"--get-delay-ms", "300"};
  }  // reads answered late
};

TEST_F(CalibTactileLate, OneCtrlCWaitsForTheSdkAndTwoEndAtOnce) {
  for (const bool twice : {false, true}) {
    SCOPED_TRACE(twice ? "twice" : "once");
    TempDir home;
    const fs::path err = home.path() / "stderr.txt";
    Child child(pair_->ip(), in_a(tactile({"--non-interactive", "--seconds", "30"})),
                {.env = ovix_env(home, {{"NO_COLOR", "1"}}), .stderr_file = err});
    const auto collecting = [&] {
      return read_text(err).find("Collecting four_finger_L_thumb_in: ") != std::string::npos;
    };
    for (auto end = std::chrono::steady_clock::now() + 40s;
         !collecting() && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(collecting()) << read_text(err);
    child.kill(SIGINT);
    if (twice) {
      for (auto end = std::chrono::steady_clock::now() + 5s;
           read_text(err).find("press Ctrl+C again") == std::string::npos &&
           std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(20ms);
      }
      child.kill(SIGINT);
    }
    const auto signalled = std::chrono::steady_clock::now();
    EXPECT_EQ(child.wait(), -1) << "an interrupt (exit code 130); stderr: " << read_text(err);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);
    const std::string text = read_text(err);
    EXPECT_NE(
        text.find("\nCancelling tactile calibration; waiting for the SDK to finish safely...\n"
                  "  press Ctrl+C again to exit without waiting for the SDK\n"),
        std::string::npos)
        << text;
    // Once: the SDK's clean finish, then the cancellation text. Twice: the process ends at
    // once as an interrupt (whether the run had already finished by then is a race the test
    // cannot steer; the listener's logic is tested on its own in races_test.cpp).
    if (!twice) {
      EXPECT_TRUE(text.ends_with("tactile calibration cancelled\n")) << text;
      // The cancelled run's usage event: aborted, no metrics.
      const auto events = tactile_events(home.path());
      ASSERT_EQ(events.size(), 1u);
      const std::string json = base::json::to_compact(events[0]);
      const auto* result = events[0].find("result");
      ASSERT_TRUE(result && result->is_string()) << json;
      EXPECT_EQ(result->as_string(), "aborted") << json;
      EXPECT_EQ(events[0].find("alive_taxels"), nullptr) << json;
      EXPECT_EQ(events[0].find("best_val_loss"), nullptr) << json;
    }
  }
}

TEST_F(CalibTactileLate, TwoCtrlCLeaveTheGloveFreeForTheNextCommand) {
  // The second Ctrl+C ends the process without the SDK's clean finish and without closing the
  // session: the glove is told the session is over all the same, so that a command right after
  // is neither refused as "Session already exists" nor kept waiting for the glove to let the
  // session go. Six runs, as the first of them may finish before the second Ctrl+C comes.
  int ended_at_once = 0;
  for (int run = 1; run <= 6; ++run) {
    SCOPED_TRACE(run);
    TempDir home;
    const fs::path err = home.path() / "stderr.txt";
    Child child(pair_->ip(), in_a(tactile({"--non-interactive", "--seconds", "30"})),
                {.env = ovix_env(home, {{"NO_COLOR", "1"}}), .stderr_file = err});
    ASSERT_TRUE(shows(err, "Collecting four_finger_L_thumb_in: ", 40s)) << read_text(err);
    child.kill(SIGINT);
    ASSERT_TRUE(shows(err, "press Ctrl+C again", 5s)) << read_text(err);
    child.kill(SIGINT);
    EXPECT_EQ(child.wait(), -1) << read_text(err);
    // A run that finished first ends with the cancellation's text.
    if (!read_text(err).ends_with("tactile calibration cancelled\n")) ++ended_at_once;

    const auto started = std::chrono::steady_clock::now();
    const RunResult next = ovix_in_a(home, {"get", "hw_version", "--sn", kGloveSn});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(next.exit_code, 0) << next.err;
    EXPECT_EQ(next.err.find("Session already exists"), std::string::npos) << next.err;
    EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms";
  }
  EXPECT_GT(ended_at_once, 0) << "no run was ended by its second Ctrl+C";
}

}  // namespace
}  // namespace ovix::test::calib_tactile_e2e
