// A stop signal at each moment of a run that its device can see: the connect, each read,
// subscription and write of the command's set-up, the first frame, its work and its ending,
// against a device that answers at once, in 100 ms or in 300 ms; a stop at a prompt (Ctrl+C
// typed on the terminal, or a signal sent); and a stop at the user pickers. Whatever the
// command waits on returns as interrupted: the run ends within the stop's bound by its signal
// (or by its own code where its result was already complete), closes its operation log with
// that code, prints nothing more of its work, and leaves the device free for the next program.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ranges>
#include <string>
#include <thread>
#include <vector>

#include "param_e2e.hpp"
#include "support/files.hpp"
#include "support/netns.hpp"
#include "support/sanitizers.hpp"
#include "support/stop_bounds.hpp"
#include "support/terminal_run.hpp"

namespace ovix::test {
namespace stop_at_phase_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Env = std::map<std::string, std::optional<std::string>>;

/// The stop's bound: from the signal to the end of the process.
constexpr auto kBound = kStopBound;
/// The bound where the stop comes while the command moves its device or runs a procedure on it:
/// what puts the device back (the hand's safe shutdown, a calibration's wind-down) is never cut
/// by the stop's bound and ends by its own time-outs.
const auto kPutBackBound = kSanitized ? 10000ms : 5000ms;

/// Where the device of a namespace row listens.
constexpr const char* kNetSubnet = "10.203.62";
constexpr const char* kNetDevice = "10.203.62.2:7400";

/// The teleoperation pair of the recording rows.
constexpr const char* kTeleopGlove = "ZG1J000000000063";
constexpr const char* kTeleopHand = "ZH2K000000000063";

/// The request types as the simulator's trace prints them (`"rx":"0x02"`).
constexpr const char* kDiscover = "0x00";
constexpr const char* kHello = "0x02";
constexpr const char* kTimeSync = "0x0C";
constexpr const char* kNodeTypes = "0x08";
constexpr const char* kNodeList = "0x0A";
constexpr const char* kGet = "0x20";
constexpr const char* kSet = "0x22";
constexpr const char* kPub = "0x30";
constexpr const char* kSub = "0x32";
constexpr const char* kCancel = "0x34";
constexpr const char* kClose = "0x06";
constexpr const char* kStreamData = "0x50";

/// Lines a child prints, read on a thread of their own while it lives (so that a child that
/// writes much never blocks on a full pipe), each with the time it was read.
class Lines {
 public:
  explicit Lines(Child& child)
      : thread_([this, &child] {
          while (!done_.load()) {
            if (auto line = child.read_line(20ms)) {
              std::lock_guard lock(mutex_);
              lines_.push_back({Clock::now(), std::move(*line)});
              changed_.notify_all();
            }
          }
        }) {}
  ~Lines() {
    done_.store(true);
    thread_.join();
  }
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;

  /// Waits until `enough` holds of the lines read so far, or `limit` passes.
  bool wait(const std::function<bool(const Lines&)>& enough, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return enough(*this); });
  }
  /// The lines that hold `needle` (the caller holds the lock inside `wait`, else none does).
  std::size_t count_unlocked(const std::string& needle) const {
    return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
      return l.text.find(needle) != std::string::npos;
    }));
  }
  std::size_t count(const std::string& needle) const {
    std::lock_guard lock(mutex_);
    return count_unlocked(needle);
  }
  /// Every line read at or after `from`.
  std::string since(Clock::time_point from) const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& l : lines_) {
      if (l.at >= from) out += l.text + "\n";
    }
    return out;
  }
  std::string all() const { return since(Clock::time_point::min()); }
  /// The last `n` lines, for a failure's message.
  std::string tail(std::size_t n) const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (std::size_t i = lines_.size() > n ? lines_.size() - n : 0; i < lines_.size(); ++i) {
      out += lines_[i].text + "\n";
    }
    return out;
  }

 private:
  struct Line {
    Clock::time_point at;
    std::string text;
  };
  std::atomic<bool> done_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Line> lines_;
  std::thread thread_;
};

/// A command that opens a session, as the rows run it.
struct Command {
  std::string name;
  std::string kind;               // "hand2" or "glove"
  std::vector<std::string> sim;   // the simulator's options beside the delay and the trace
  std::vector<std::string> args;  // the command; "@" stands for the row's home
  /// A text of its output (either stream) that shows its result complete: a run that shows it
  /// may end by its own code rather than by the signal.
  std::string result;
  /// The command prints nothing when done (a write): its code 0 shows its result complete (the
  /// stop change table checks that the change was then made).
  bool done_by_code = false;
  /// Texts that only the command's work prints (a frame, a step's progress): none may come
  /// after the stop.
  std::vector<std::string> work;
  /// The command finds its device by a broadcast search: it runs in a network namespace of
  /// the test's own, the device in the other.
  bool searched = false;
  bool named_user = false;  // the home's current user is a named one (for calibrations)
  bool operation_log = true;
};

/// Where a row's stop lands.
struct Phase {
  std::string name;
  /// The device receives its `nth` request of this type (`"rx":"0x20"`)...
  const char* rx = nullptr;
  int nth = 1;
  /// ...or sends its first stream frame...
  bool first_frame = false;
  /// ...or the command prints this text (either stream)...
  std::string output;
  /// ...or the command asks "proceed? [y/N]" on its terminal.
  bool prompt = false;
  /// At the prompt, Ctrl+C typed on the terminal rather than the signal sent to the process.
  bool typed = false;
  /// At the prompt, the terminal closed (its SIGHUP the kernel's) rather than a signal sent.
  bool hung_up = false;
  /// The stop comes while a put-back runs or must run (`kPutBackBound`).
  bool put_back = false;
  /// The stop comes once the device took a change it cannot undo: the command finishes it
  /// within `kPutBackBound` and ends by its own code, its work going on after the stop.
  bool finishes = false;
  /// A finish whose own pauses take longer than `kPutBackBound` (a rollback from its modules'
  /// step): the bound instead, when set.
  std::chrono::milliseconds finish_bound{0};
  /// The stop comes before such a change, while the command still sends its parts: the device
  /// answers each within this at the least, so that the parts left when the stop lands take
  /// longer than a loaded machine takes to deliver it (at 0 ms the whole image can be taken
  /// first, and the row then tells a finish, not a stop).
  int min_delay_ms = 0;
};

struct Row {
  std::string name;
  Command command;
  Phase phase;
  /// The command's phases after this one, known by a request of theirs, at which a stop takes
  /// longer (a put-back, a finish): where a loaded machine may deliver the row's stop instead.
  std::vector<Phase> later;
  int signal = SIGINT;
  int delay_ms = 100;
};

std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.name; }

/// The time from the stop to the end of the process that a stop at `phase` may take, its
/// device answering each request `delay_ms` late.
std::chrono::milliseconds bound_of(const Phase& phase, int delay_ms) {
  return phase.finish_bound.count() != 0 ? phase.finish_bound
         : phase.put_back                ? kPutBackBound
         : delay_ms >= kLateDeviceMs     ? kLateStopBound
                                         : kBound;
}

/// The code a run stopped by `signal` ends with (the shell's status of the signal).
int code_of(int signal) { return signal == SIGINT ? 130 : 128 + signal; }

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

/// The texts no stopped run prints: a stop is not a time-out, and no fault of the program.
void expect_no_fault_text(const std::string& text) {
  EXPECT_EQ(lower(text).find("timeout"), std::string::npos) << text;
  EXPECT_EQ(lower(text).find("timed out"), std::string::npos) << text;
  EXPECT_EQ(text.find("panicked"), std::string::npos) << text;
  EXPECT_EQ(text.find("Internal error"), std::string::npos) << text;
}

long long ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

/// `child.wait()`, killing the child (SIGKILL) once `limit` has passed: a run that never
/// hears its stop fails its row rather than holding the suite.
int wait_at_most(Child& child, std::chrono::milliseconds limit) {
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
  std::thread watch([&] {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, limit, [&] { return ended; })) child.kill(SIGKILL);
  });
  const int status = child.wait();
  {
    std::lock_guard lock(mutex);
    ended = true;
  }
  changed.notify_all();
  watch.join();
  return status;
}

/// Waits for process `pid` on a thread of its own, so that the time of its end is the time it
/// was reaped, whatever the caller does meanwhile.
class Reaper {
 public:
  explicit Reaper(pid_t pid)
      : thread_([this, pid] {
          int status = 0;
          if (::waitpid(pid, &status, 0) == pid) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          }
          ended_ = Clock::now();
          done_.store(true);
        }) {}
  ~Reaper() { thread_.join(); }
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  bool done() const { return done_.load(); }
  int status() const { return status_; }
  Clock::time_point ended() const { return ended_; }

 private:
  std::atomic<bool> done_{false};
  int status_ = -1;
  Clock::time_point ended_;
  std::thread thread_;
};

class StopAtPhase : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    const Row& row = GetParam();
    logs_ = home_.path() / "logs";
    // The image of the upgrade rows: a raw file, flashed unverified.
    std::string image = "XIVO";
    for (int i = 0; i < 5000; ++i) image.push_back(static_cast<char>(i * 7 + i / 13));
    write_file(home_.path() / "fw.bin", image);
    if (row.command.named_user) write_named_user(home_.path());
    std::vector<std::string> sim = row.command.sim;
    sim.insert(sim.end(), {"--reply-delay-ms", std::to_string(row.delay_ms), "--trace"});
    if (row.phase.first_frame) sim.push_back("--trace-sends");
    if (!row.command.searched) {
      device_ = start_sim(row.command.kind, sim);
      ASSERT_FALSE(device_.address.empty()) << "ovix-sim did not start";
    } else {
      std::string why;
      pair_ = namespace_pair_for_test(kNetSubnet, why);
      if (!pair_) GTEST_SKIP() << why;
      device_ = start_sim_in(*pair_, row.command.kind, kNetDevice, sim);
      ASSERT_FALSE(device_.address.empty()) << "ovix-sim did not start";
    }
    trace_.emplace(*device_.process);
  }

  Env env() const {
    return ovix_env(home_, {{"NO_COLOR", "1"},
                            {"TERM", GetParam().phase.prompt ? "xterm-256color" : "dumb"},
                            {"OVIX_CLI_LOGS_DIR", logs_.string()},
                            {"TMPDIR", tmp_.path().string()}});
  }

  /// The program and arguments that run `ovix args` beside the row's device.
  std::pair<fs::path, std::vector<std::string>> command(std::vector<std::string> args) const {
    for (std::string& a : args) {
      if (a == "@") a = home_.path().string();
      if (a.starts_with("@/")) a = (home_.path() / a.substr(2)).string();
    }
    if (!pair_) {
      args.insert(args.end(), {"--address", device_.address});
      return {bin_dir() / "ovix", args};
    }
    return ovix_in(*pair_, args);
  }

  /// Whether the device's trace shows the row's phase (or `phase`).
  bool at_phase(const Lines& trace) const { return at_phase(trace, GetParam().phase); }
  static bool at_phase(const Lines& trace, const Phase& phase) {
    if (phase.first_frame) return trace.count_unlocked(R"("sent":")") > 0;
    if (phase.rx == nullptr) return false;
    const std::string needle = std::string(R"("rx":")") + phase.rx + "\"";
    return trace.count_unlocked(needle) >= static_cast<std::size_t>(phase.nth);
  }

  /// What every stopped row checks once the run has ended: its code, its closing record, its
  /// output, and the device free for the next program.
  void check_end(int status, Clock::duration took, const std::string& out, const std::string& err,
                 const std::string& after_stop, const Phase& landed) {
    const Row& row = GetParam();
    const std::string trace = trace_->tail(25);  // the stopped run's last requests
    const int stopped = code_of(row.signal);
    const bool complete =
        (row.command.done_by_code && status == 0) ||
        (!row.command.result.empty() && (out.find(row.command.result) != std::string::npos ||
                                         err.find(row.command.result) != std::string::npos));
    if (row.phase.finishes) {
      EXPECT_TRUE(complete) << "the change was not finished; stderr: " << err
                            << "\nstdout: " << out;
      EXPECT_EQ(status, 0) << "stderr: " << err << "\nstdout: " << out;
    } else if (!complete) {
      EXPECT_EQ(status, stopped) << "ended as if it was not stopped; stderr: " << err
                                 << "\nstdout: " << out;
    } else if (status != stopped) {
      EXPECT_LT(status, 128) << "a signal other than the stop's ended it; stderr: " << err;
    }
    if (row.command.operation_log) {
      const std::string log = operation_log(logs_);
      EXPECT_NE(log.find("\"phase\":\"finished\""), std::string::npos)
          << "no closing record; stderr: " << err;
      EXPECT_NE(log.find("\"exit_code\":" + std::to_string(status)), std::string::npos)
          << "ended with " << status << "; " << log;
      // A run its stop ended says why, whichever way it ended (its own code, a failure while it
      // connected, or the safety net).
      if (!complete && status == stopped) {
        EXPECT_NE(log.find("\"error\":\""), std::string::npos)
            << "a stopped run's closing record without its error; " << log;
      }
    }
    expect_no_fault_text(err);
    expect_no_fault_text(out);
    std::vector<std::string> work = landed.finishes ? std::vector<std::string>{} : row.command.work;
    work.push_back("Press Ctrl+C to stop.");
    for (const std::string& text : work) {
      EXPECT_EQ(after_stop.find(text), std::string::npos)
          << "the work went on after the stop: " << after_stop;
    }

    device_.process->kill(SIGUSR1);  // its answers come promptly from here on
    std::vector<std::string> next = {"get", "hw_version"};
    if (pair_) next.insert(next.end(), {"--address", kNetDevice});
    const auto [next_program, next_args] = command(next);
    const RunResult got = run_program(next_program, next_args, {.env = env()});
    EXPECT_EQ(got.exit_code, 0) << "the device is still held: " << got.out << got.err;
    EXPECT_EQ(got.err.find("Session already exists"), std::string::npos) << got.err;
    if (HasFailure()) {
      ADD_FAILURE() << "ended with " << status << " " << ms(took)
                    << " ms after the stop; the device's last lines then:\n"
                    << trace;
    }
  }

  TempDir home_;
  TempDir tmp_;
  fs::path logs_;
  SimDevice device_;
  std::unique_ptr<NamespacePair> pair_;
  std::optional<Lines> trace_;
};

/// Time allowed to reach a row's phase: the rows at a device's work wait for its set-up,
/// each request as late as the row's device answers.
constexpr auto kReach = 90s;

TEST_P(StopAtPhase, EndsByItsStopAndLeavesTheDeviceFree) {
  const Row& row = GetParam();
  if (row.phase.prompt) {
    // The prompt asks on the terminal's standard error; Ctrl+C is typed there.
    const auto [program, args] = command(row.command.args);
    TerminalRun terminal(program, args, env());
    ASSERT_TRUE(terminal.read_until("proceed? [y/N]", kReach)) << terminal.raw << "\ntrace:\n"
                                                               << trace_->tail(25);
    std::this_thread::sleep_for(50ms);  // inside the prompt's read
    const auto sent = Clock::now();
    if (row.phase.typed) {
      terminal.type("\x03");
    } else if (row.phase.hung_up) {
      ::close(terminal.parent);
      terminal.parent = -1;
    } else {
      ::kill(terminal.pid, row.signal);
    }
    const pid_t pid = terminal.pid;
    terminal.pid = -1;  // reaped below
    const auto nothing = [](const std::string&) { return false; };
    int status = -1;
    Clock::duration took{};
    std::size_t at_grace = std::string::npos;
    {
      const Reaper reaper(pid);
      for (const auto end = sent + 20s; !reaper.done() && Clock::now() < end;) {
        terminal.read(nothing, 20ms);
        if (at_grace == std::string::npos && Clock::now() - sent >= 50ms) {
          at_grace = terminal.raw.size();
        }
      }
      if (!reaper.done()) ::kill(pid, SIGKILL);
      while (!reaper.done()) std::this_thread::sleep_for(5ms);
      status = reaper.status();
      took = reaper.ended() - sent;
    }
    terminal.read(nothing, 100ms);  // what it wrote last
    EXPECT_LT(took, kBound) << ms(took) << " ms; terminal: " << terminal.raw;
    const std::string after = at_grace < terminal.raw.size() ? terminal.raw.substr(at_grace) : "";
    check_end(status, took, "", terminal.raw, after, row.phase);
    return;
  }
  const auto [program, args] = command(row.command.args);
  const fs::path err_path = home_.path() / "stderr.txt";
  Child child(program, args, {.env = env(), .stderr_file = err_path});
  std::optional<Lines> output(std::in_place, child);
  const auto shows = [&](const std::string& text) {
    return output->count(text) > 0 || read_file(err_path).find(text) != std::string::npos;
  };
  bool reached = false;
  if (!row.phase.output.empty()) {
    for (const auto end = Clock::now() + kReach; !reached && Clock::now() < end;) {
      reached = shows(row.phase.output);
      if (!reached) std::this_thread::sleep_for(2ms);
    }
  } else {
    reached = trace_->wait([&](const Lines& trace) { return at_phase(trace); }, kReach);
  }
  ASSERT_TRUE(reached) << "the run never reached " << row.phase.name
                       << "; stderr: " << read_file(err_path) << "\ntrace:\n"
                       << trace_->tail(25);
  const auto sent = Clock::now();
  child.kill(row.signal);
  // What comes within 50 ms of the signal may have been on its way; anything later is the
  // work going on.
  std::this_thread::sleep_for(50ms);
  const std::size_t err_at_stop = read_file(err_path).size();
  const auto grace = Clock::now();
  const int exit_status = wait_at_most(child, 20s);
  const auto took = Clock::now() - sent;
  std::this_thread::sleep_for(30ms);  // its last lines read
  const std::string out = output->all();
  const std::string out_after = output->since(grace);
  output.reset();
  const std::string err = read_file(err_path);
  // The phase the stop landed at: the row's, or, where the run took longer than that allows,
  // the furthest of its later phases whose request the device received (on a loaded machine
  // the signal may come once the command went on to it: the 4th read of a calibration's
  // set-up and its first subscription reach the device at once). A command that goes on past
  // its stop there still shows its work after the stop.
  const Phase* landed = &row.phase;
  if (took >= bound_of(row.phase, row.delay_ms)) {
    for (const Phase& later : row.later) {
      if (trace_->wait([&](const Lines& trace) { return at_phase(trace, later); }, 2s) &&
          bound_of(later, row.delay_ms) > bound_of(*landed, row.delay_ms)) {
        landed = &later;
      }
    }
  }
  EXPECT_LT(took, bound_of(*landed, row.delay_ms))
      << ms(took) << " ms, stopped at " << landed->name << "; stderr: " << err;
  const int status = child.term_signal() != 0 ? 128 + child.term_signal() : exit_status;
  check_end(status, took, out, err, out_after + err.substr(std::min(err_at_stop, err.size())),
            *landed);
}

// --- the table --------------------------------------------------------------------------------

Phase at(std::string name, const char* rx, int nth = 1) {
  return {.name = std::move(name), .rx = rx, .nth = nth};
}
Phase first_frame() { return {.name = "first_frame", .first_frame = true}; }
Phase putting_back(Phase phase) {
  phase.put_back = true;
  return phase;
}
Phase finishing(Phase phase) {
  phase.put_back = true;
  phase.finishes = true;
  return phase;
}
/// A rollback finished from its modules' step on: its procedure's own pauses (the modules'
/// polls, the joints' grace, the master's restart) take 6 to 10 s.
Phase finishing_rollback(Phase phase) {
  phase = finishing(std::move(phase));
  phase.finish_bound = kSanitized ? 30000ms : 15000ms;
  return phase;
}
Phase mid_transfer(Phase phase) {
  phase.min_delay_ms = 100;
  return phase;
}
Phase printed(std::string name, std::string text) {
  return {.name = std::move(name), .output = std::move(text)};
}

/// The connect that every command's session begins with, as the device sees it: its HELLO and
/// the reads of the session's set-up; `extra` one more of its requests.
std::vector<Phase> connect(Phase extra) {
  return {extra, at("hello", kHello), at("get1", kGet, 1), at("get2", kGet, 2),
          at("get3", kGet, 3)};
}
/// The connect's other requests, one per command in turn.
Phase connect_request(std::size_t n) {
  const Phase phases[] = {at("discover", kDiscover), at("time_sync", kTimeSync),
                          at("node_types", kNodeTypes), at("node_list", kNodeList)};
  return phases[n % 4];
}

std::vector<Phase> operator+(std::vector<Phase> a, const std::vector<Phase>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

constexpr const char* kRollbackSn = "ZH2K000000000065";
constexpr const char* kOppositionSn = "ZH2K000000000066";

std::vector<std::string> rollback_hand() {
  std::vector<std::string> sim = {"--sn",         kRollbackSn, "--device-layer", "--rollback",
                                  "--backup",     "2.7.0",     "--fw",           "2.8.0",
                                  "--process-ms", "500",       "--reboot-ms",    "300"};
  for (const char* finger : {"thumb", "index", "middle", "ring", "pinky"}) {
    sim.insert(sim.end(), {"--tactile-offline", finger});
  }
  return sim;
}
std::vector<std::string> opposition_hand() {
  return {"--device-layer", "--hand-plant", "--realtime-hz", "200", "--sn", kOppositionSn};
}

/// The rows that run under the sanitizers: a read, a stream's first frames, a glove's many
/// streams, a transfer and a prompt (the threads and buffers that a stop tears down).
bool sanitized_row(const std::string& name) {
  for (const char* kept : {"get_get4_", "sub_first_frame_", "viz_glove_first_frame_",
                           "upgrade_file_transfer_", "upgrade_rollback_prompt_ctrl_c_"}) {
    if (name.starts_with(kept)) return true;
  }
  return false;
}

/// A command of the table and the phases at which it is stopped, one row each.
struct CommandPhases {
  Command command;
  std::vector<Phase> phases;
};

/// The commands whose work is one session's: each stopped within its connect and as it closes.
/// `n` counts the connects of the table so far, so that each stops at a request of its own.
std::vector<CommandPhases> one_session_commands(std::size_t& n) {
  return {
      {{.name = "device_list",
        .kind = "hand2",
        .args = {"device", "list"},
        .result = "found 1 device"},
       connect(connect_request(n++)) + std::vector{at("close", kClose)}},
      {{.name = "resources", .kind = "hand2", .args = {"resources"}, .result = "Params:"},
       connect(connect_request(n++)) + std::vector{at("close", kClose)}},
      {{.name = "get", .kind = "hand2", .args = {"get", "handedness"}, .result = "handedness = "},
       connect(connect_request(n++)) + std::vector{at("get4", kGet, 4), at("close", kClose)}},
      {{.name = "set",
        .kind = "hand2",
        .args = {"set", "led/brightness", "200"},
        .done_by_code = true},
       connect(connect_request(n++)) + std::vector{at("set1", kSet), at("close", kClose)}},
      {{.name = "sub",
        .kind = "hand2",
        .args = {"--jsonl", "sub", "joint_states", "--count", "50"},
        .result = R"("seq":49,)",
        .work = {R"("frame_id")"},
        .operation_log = false},
       connect(connect_request(n++)) + std::vector{at("sub1", kSub), first_frame(),
                                                   printed("work", R"("seq":1,)"),
                                                   at("cancel", kCancel)}},
      {{.name = "upgrade_check",
        .kind = "hand2",
        .args = {"--json", "upgrade", "--check"},
        .result = R"("devices")"},
       connect(connect_request(n++)) + std::vector{at("close", kClose)}},
  };
}

/// The firmware changes: stopped before, while and after the device takes the change.
std::vector<CommandPhases> upgrade_commands() {
  return {
      {{.name = "upgrade_file",
        .kind = "glove",
        .sim = {"--sn", "ZG1K000000000065", "--upgrade", "--upgrade-to", "0.13.0", "--fw", "0.11.0",
                "--erase-ms", "300", "--process-ms", "300", "--reboot-ms", "300"},
        .args = {"upgrade", "--file", "@/fw.bin", "-y"},
        .result = "upgraded (",
        .work = {": Transferring", ": Waiting for reboot", ": Done"}},
       {at("hello", kHello), at("get4", kGet, 4), at("sub1", kSub), at("prepare", kSet, 1),
        mid_transfer(at("transfer", kSet, 2)), mid_transfer(at("last_chunk", kSet, 4)),
        // Once the device took the whole image the flash runs on to the version read back.
        finishing(printed("reboot", ": Waiting for reboot")), finishing(at("reconnect", kHello, 2)),
        at("close", kClose)}},
      {{.name = "upgrade_rollback",
        .kind = "hand2",
        .sim = rollback_hand(),
        .args = {"upgrade", "rollback", "--yes"},
        .result = "Duration"},
       {at("hello", kHello), at("get5", kGet, 5), at("sub1", kSub), at("sub3", kSub, 3),
        // Once its modules were told to roll back the rollback runs on to its read-back.
        finishing_rollback(at("slave_rollback", kSet, 1)),
        finishing_rollback(at("master_rollback", kSet, 2)),
        finishing_rollback(at("reboot", kClose, 1)), finishing(at("reconnect", kHello, 2)),
        at("close", kClose, 2)}},
      {{.name = "upgrade_rollback",
        .kind = "hand2",
        .sim = rollback_hand(),
        .args = {"upgrade", "rollback"}},
       {{.name = "prompt_ctrl_c", .prompt = true, .typed = true},
        {.name = "prompt", .prompt = true}}},
  };
}

/// The checks, a quick one stopped as a one-session command (`n` as there) and a long one at
/// its prompt and while it drives the hand.
std::vector<CommandPhases> doctor_commands(std::size_t& n) {
  return {
      {{.name = "doctor", .kind = "hand2", .args = {"--json", "doctor"}, .result = R"("verdict")"},
       connect(connect_request(n++)) + std::vector{at("close", kClose)}},
      // Its ending comes after half a minute of driving the hand: the ending table stops it there.
      {{.name = "doctor_thumb_opposition",
        .kind = "hand2",
        .sim = opposition_hand(),
        .args = {"--json", "doctor", "thumb_opposition", "-y"},
        .result = R"("verdict")"},
       {at("hello", kHello), at("get6", kGet, 6), at("sub1", kSub), at("sub3", kSub, 3),
        at("tactile_query", kSet, 1), at("pub", kPub),
        putting_back(at("command_frame", kStreamData))}},
      {{.name = "doctor_thumb_opposition",
        .kind = "hand2",
        .sim = opposition_hand(),
        .args = {"doctor", "thumb_opposition"}},
       {{.name = "prompt_ctrl_c", .prompt = true, .typed = true},
        {.name = "prompt", .prompt = true},
        {.name = "prompt_hang_up", .prompt = true, .hung_up = true}}},
  };
}

/// The calibrations, stopped as they collect.
std::vector<CommandPhases> calibration_commands() {
  return {
      // Its steps take a minute: the ending table stops it as it ends.
      {{.name = "calib_hand_model",
        .kind = "glove",
        .sim = {"--device-layer", "--glove-session", "calibration", "--sn", "ZG1J000000000065"},
        .args = {"--jsonl", "calib", "hand-model"},
        .work = {R"("event":"progress")"},
        .named_user = true},
       {at("hello", kHello), at("get4", kGet, 4), at("sub1", kSub), at("sub3", kSub, 3),
        at("set1", kSet), first_frame(), printed("work", R"("event":"progress")")}},
      {{.name = "calib_tactile",
        .kind = "glove",
        .sim = {"--device-layer", "--sn", "ZG1J000000000066"},
        .args = {"--sn", "ZG1J000000000066", "calib", "tactile", "--non-interactive", "--seconds",
                 "2", "--epochs", "3"},
        .result = "Tactile calibration succeeded for",
        .work = {"Collection complete for", "Training tactile model"},
        .searched = true},
       // From its first subscription on the calibration runs: its wind-down is a put-back.
       {at("hello", kHello), at("get4", kGet, 4), putting_back(at("sub1", kSub)),
        putting_back(at("between_actions", kCancel)), putting_back(first_frame()),
        putting_back(printed("work", "Collecting ")), at("close", kClose)}},
  };
}

/// The log collections, stopped within each device's reads.
std::vector<CommandPhases> logs_commands() {
  return {
      {{.name = "logs_export",
        .kind = "hand2",
        .args = {"logs", "export", "--output", "@"},
        .result = "Output: "},
       {at("hello", kHello), at("get3", kGet, 3), at("probe_close", kClose, 1),
        at("reconnect", kHello, 2), at("sub1", kSub), at("get4", kGet, 4), at("close", kClose, 2)}},
      {{.name = "logs_dump",
        .kind = "hand2",
        .sim = {"--device-layer", "--sn", "ZH2K000000000065"},
        .args = {"--sn", "ZH2K000000000065", "logs", "dump", "--output", "@"},
        .result = " device(s): ",
        .searched = true},
       {at("discover", kDiscover), at("hello", kHello), at("get3", kGet, 3), at("get4", kGet, 4),
        at("close", kClose)}},
  };
}

/// The viewer, stopped as it sets up and once it streams.
std::vector<CommandPhases> viz_commands() {
  return {
      {{.name = "viz_hand", .kind = "hand2", .args = {"--json", "viz", "--no-open"}},
       {at("hello", kHello), at("get4", kGet, 4), at("sub1", kSub), at("set1", kSet), first_frame(),
        printed("work", "Press Ctrl+C to stop.")}},
      {{.name = "viz_glove",
        .kind = "glove",
        .sim = {"--device-layer", "--sn", "ZG1E00000065"},
        .args = {"--json", "viz", "--no-open"}},
       {at("hello", kHello), at("get4", kGet, 4), at("sub1", kSub), at("sub3", kSub, 3),
        at("sub6", kSub, 6), at("set1", kSet, 1), at("set4", kSet, 4), first_frame(),
        printed("work", "Press Ctrl+C to stop.")}},
  };
}

std::vector<Row> rows() {
  std::size_t n = 0;
  // A braced list is evaluated in its order: the connects are counted along the table.
  const std::vector<std::vector<CommandPhases>> table = {
      one_session_commands(n), upgrade_commands(), doctor_commands(n),
      calibration_commands(),  logs_commands(),    viz_commands()};
  // The delay and the signal take turns along the table, so that each phase of each kind meets
  // each delay and each signal somewhere without multiplying the rows.
  const int delays[] = {0, 100, kLateDeviceMs};
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  std::vector<Row> out;
  std::size_t turn = 0;
  for (const CommandPhases& t : std::views::join(table)) {
    for (auto phase = t.phases.begin(); phase != t.phases.end(); ++phase) {
      Row row{.command = t.command, .phase = *phase};
      for (auto later = std::next(phase); later != t.phases.end(); ++later) {
        if (later->rx != nullptr && (later->put_back || later->finishes)) {
          row.later.push_back(*later);
        }
      }
      // A finish asks many more requests after the stop: its rows' device answers within 100 ms
      // (at 300 ms the finish alone takes 6 to 10 s, its own time-outs still far off).
      row.delay_ms = phase->finishes ? std::min(delays[turn % 3], 100) : delays[turn % 3];
      row.delay_ms = std::max(row.delay_ms, phase->min_delay_ms);
      row.signal = phase->typed ? SIGINT : phase->hung_up ? SIGHUP : signals[(turn / 3 + turn) % 3];
      ++turn;
      row.name = t.command.name + "_" + phase->name + "_" + std::to_string(row.delay_ms) + "ms_" +
                 signal_name(row.signal);
      if (!kSanitized || sanitized_row(row.name)) out.push_back(std::move(row));
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Phases, StopAtPhase, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return info.param.name; });

// --- the user pickers -------------------------------------------------------------------------

struct PickerRow {
  std::string name;
  std::string verb;  // "delete" or "switch"
  int signal;
};
std::ostream& operator<<(std::ostream& out, const PickerRow& row) { return out << row.name; }

/// A stop signal while `ovix user delete` or `ovix user switch` shows its picker of two users on
/// a terminal: the run ends by it at once, and nothing was deleted or switched.
class StopAtPicker : public ::testing::TestWithParam<PickerRow> {};

TEST_P(StopAtPicker, EndsByItsStopAndChangesNoUser) {
  const PickerRow& row = GetParam();
  TempDir home;
  const fs::path logs = home.path() / "logs";
  const Env env = ovix_env(
      home, {{"NO_COLOR", "1"}, {"TERM", "xterm-256color"}, {"OVIX_CLI_LOGS_DIR", logs.string()}});
  for (const char* name : {"alice", "bob"}) {
    const RunResult made = run_program(bin_dir() / "ovix", {"user", "create", name}, {.env = env});
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  const fs::path registry = home.path() / ".ovix" / "sdk" / "users" / "registry.toml";
  const std::string before = read_file(registry);
  TerminalRun terminal(bin_dir() / "ovix", {"user", row.verb}, env);
  ASSERT_TRUE(terminal.read_until("Cancel operation", 10s)) << terminal.raw;
  std::this_thread::sleep_for(50ms);  // inside the picker's read
  const auto sent = Clock::now();
  ::kill(terminal.pid, row.signal);
  const pid_t pid = terminal.pid;
  terminal.pid = -1;  // reaped below
  int status = -1;
  Clock::duration took{};
  {
    const Reaper reaper(pid);
    for (const auto end = sent + 20s; !reaper.done() && Clock::now() < end;) {
      terminal.read([](const std::string&) { return false; }, 20ms);
    }
    if (!reaper.done()) ::kill(pid, SIGKILL);
    while (!reaper.done()) std::this_thread::sleep_for(5ms);
    status = reaper.status();
    took = reaper.ended() - sent;
  }
  EXPECT_LT(took, kBound) << ms(took) << " ms; terminal: " << terminal.raw;
  EXPECT_EQ(status, code_of(row.signal)) << terminal.raw;
  expect_no_fault_text(terminal.raw);
  EXPECT_EQ(read_file(registry), before) << "a stopped picker changed the users";
}

std::vector<PickerRow> picker_rows() {
  std::vector<PickerRow> out;
  for (const char* verb : {"delete", "switch"}) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      PickerRow row{std::string("user_") + verb + "_" + signal_name(signal), verb, signal};
      // Under the sanitizers: one picker, stopped by the signal of a supervisor.
      if (!kSanitized || (row.verb == "switch" && signal == SIGTERM)) out.push_back(row);
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Pickers, StopAtPicker, ::testing::ValuesIn(picker_rows()),
                         [](const auto& info) { return info.param.name; });

// --- the recording ----------------------------------------------------------------------------

/// `record teleop` reaches its devices through the pair that holds them, so its phases are the
/// pair's and its own: the attach to the hand (whose reads the pair's hand answers 2 s late),
/// the recorder's start (the glove's reads 2 s late) and the recording.
struct RecordRow {
  std::string name;
  std::vector<std::string> teleop;  // the pair's options
  enum { Attaching, Starting, Recording } at;
  int signal;
};
std::ostream& operator<<(std::ostream& out, const RecordRow& row) { return out << row.name; }

class StopAtPhaseRecord : public ::testing::TestWithParam<RecordRow> {
 protected:
  void SetUp() override {
    if (!ns_.made()) GTEST_SKIP() << ns_.why();
  }
  Env env_of(const TempDir& home) const {
    return ovix_env(home, {{"NO_COLOR", "1"},
                           {"TERM", "dumb"},
                           {"OVIX_CLI_LOGS_DIR", (home.path() / "logs").string()}});
  }
  LoopbackNamespace ns_{"phase-rec"};
};

TEST_P(StopAtPhaseRecord, EndsByItsStopAndFreesThePair) {
  const RecordRow& row = GetParam();
  TempDir teleop_home, home;
  std::vector<std::string> teleop_args = {"--glove-sn", kTeleopGlove, "--hand-sn", kTeleopHand};
  teleop_args.insert(teleop_args.end(), row.teleop.begin(), row.teleop.end());
  Child teleop(ns_.ip(), ns_.inside(bin_dir() / "ovix-teleop-sim", teleop_args),
               {.env = env_of(teleop_home), .stderr_file = teleop_home.path() / "err.txt"});
  const auto ready = teleop.read_line(30s);
  ASSERT_TRUE(ready && ready->find(kTeleopHand) != std::string::npos)
      << read_file(teleop_home.path() / "err.txt");

  const fs::path err_path = home.path() / "err.txt";
  Child record(ns_.ip(), ns_.inside(bin_dir() / "ovix", {"--jsonl", "record", "teleop"}),
               {.env = env_of(home), .stderr_file = err_path});
  std::optional<Lines> output(std::in_place, record);
  const fs::path recordings = home.path() / ".ovix" / "recordings";
  std::error_code ec;
  bool reached = false;
  switch (row.at) {
    case RecordRow::Attaching:  // a second into the hand's first read
      std::this_thread::sleep_for(1s);
      reached = !fs::exists(recordings, ec);
      break;
    case RecordRow::Starting:  // the run's folder made, the glove's reads under way
      for (const auto end = Clock::now() + 30s; !reached && Clock::now() < end;) {
        reached = fs::exists(recordings, ec);
        if (!reached) std::this_thread::sleep_for(10ms);
      }
      std::this_thread::sleep_for(500ms);
      break;
    case RecordRow::Recording:
      reached =
          output->wait([](const Lines& l) { return l.count_unlocked(R"("started")") > 0; }, 30s);
      std::this_thread::sleep_for(1s);
      break;
  }
  ASSERT_TRUE(reached) << "the run never reached " << row.name << "; " << read_file(err_path);
  const auto sent = Clock::now();
  record.kill(row.signal);
  const int exit_status = wait_at_most(record, 20s);
  const auto took = Clock::now() - sent;
  std::this_thread::sleep_for(30ms);
  const std::string out = output->all();
  output.reset();
  const std::string err = read_file(err_path);
  EXPECT_LT(took, kBound) << ms(took) << " ms; " << err;
  const int status = record.term_signal() != 0 ? 128 + record.term_signal() : exit_status;
  // A recording under way is complete at its stop: it ends by its own code with its file. A
  // stop while the recorder starts fails its startup ("recording stopped during startup", exit
  // status 1); one while it attaches ends it as interrupted.
  const int expected = row.at == RecordRow::Recording  ? 0
                       : row.at == RecordRow::Starting ? 1
                                                       : code_of(row.signal);
  EXPECT_EQ(status, expected) << out << err;
  if (row.at == RecordRow::Starting) {
    EXPECT_NE((out + err).find("recording stopped during startup"), std::string::npos)
        << out << err;
  }
  const std::string log = finished_log_line(home.path() / "logs");
  EXPECT_NE(log.find("\"exit_code\":" + std::to_string(expected)), std::string::npos) << log;
  expect_no_fault_text(out + err);

  // The pair is free for the next recording; its devices answer promptly from here on.
  teleop.kill(SIGUSR1);
  TempDir next_home;
  Child next(ns_.ip(), ns_.inside(bin_dir() / "ovix", {"--jsonl", "record", "teleop"}),
             {.env = env_of(next_home), .stderr_file = next_home.path() / "err.txt"});
  const auto started = next.read_line(30s);
  EXPECT_TRUE(started && started->find(R"("started")") != std::string::npos)
      << "the pair is still held: " << read_file(next_home.path() / "err.txt");
  next.kill(SIGINT);
  while (next.read_line(20s)) {
  }
  EXPECT_EQ(next.wait(), 0) << read_file(next_home.path() / "err.txt");
}

/// Not under the sanitizers: a recording's handlers need more of the machine than the sanitized
/// suite leaves them (the recording tests of their own run there).
std::vector<RecordRow> record_rows() {
  if (kSanitized) return {};
  return {{"record_teleop_attach_SIGTERM",
           {"--hand-sim", "--get-delay-ms", "--hand-sim", "2000"},
           RecordRow::Attaching,
           SIGTERM},
          {"record_teleop_start_SIGHUP",
           {"--glove-sim", "--get-delay-ms", "--glove-sim", "2000"},
           RecordRow::Starting,
           SIGHUP},
          {"record_teleop_recording_SIGINT", {}, RecordRow::Recording, SIGINT}};
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(StopAtPhaseRecord);
INSTANTIATE_TEST_SUITE_P(Phases, StopAtPhaseRecord, ::testing::ValuesIn(record_rows()),
                         [](const auto& info) { return info.param.name; });
}  // namespace
}  // namespace stop_at_phase_e2e
}  // namespace ovix::test
