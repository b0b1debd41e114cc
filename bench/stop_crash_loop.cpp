// Stops the blocking user commands (`user create`, `user rename`, `user import`), each in a
// clean home of its own, by SIGINT, SIGTERM or SIGHUP at a random moment of their run, over and
// over, with busy loops on some cores beside them; counts the runs that die by a crash signal.
// A long run, not a timed test: it is not part of the suite.
//
//   stop_crash_loop [--runs N] [--workers W] [--busy B] [--window-us U] [--seed S]
//                   [--program PATH] [--commands create,rename,import]
//
// Each command's stop moment is drawn from a window of its own that spans its whole run, its
// end too: before the loop, the commands run unstopped as the loop runs them (in turn, W at a
// time, beside the busy loops), and a command's window is a quarter longer than the 90th
// percentile of its runs, so that some stops land as its work ends and some once it has ended.
// --window-us gives every command that window instead.
//
// It prints each command's unstopped run times and window, how each command ended per signal
// ("exit 0": the stop landed as the work ended, too late to stop it), every crashed run
// (command, signal, delay), and a closing line "N passed, M failed" (a failed run is one that
// crashed or hung); it exits 1 when one did.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/files.hpp"
#include "support/ovix_run.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using ovix::test::TempDir;

namespace {

struct Options {
  long runs = 1000;
  unsigned workers = 6;
  unsigned busy = 4;
  /// The stop window of every command; none: each command's own, measured.
  std::optional<long> window_us;
  unsigned long seed = std::random_device{}();
  fs::path program = ovix::test::bin_dir() / "ovix";
  std::vector<std::string> commands = {"create", "rename", "import"};
};

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

bool crash_signal(int signal) {
  return signal == SIGSEGV || signal == SIGBUS || signal == SIGABRT || signal == SIGILL ||
         signal == SIGFPE || signal == SIGSYS || signal == SIGTRAP;
}

/// How one run ended, as a short word for the tables: "exit N", "killed by SIGNAME" or "hung".
std::string ending(int status, bool hung) {
  if (hung) return "hung";
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = sigabbrev_np(WTERMSIG(status));
    return std::string("killed by SIG") + (name != nullptr ? name : "?");
  }
  return "other";
}

/// What every run of a command starts from: a home (copied afresh for each run) and the
/// command's arguments; the window its stop moments are drawn from.
struct Template {
  std::string name;
  TempDir home;
  std::vector<std::string> args;
  long window_us = 0;
};

std::map<std::string, std::optional<std::string>> env_of(const TempDir& home) {
  return ovix::test::ovix_env(
      home, {{"NO_COLOR", "1"}, {"TERM", "dumb"}, {"OVIX_CLI_LOGS_DIR", (home / "logs").string()}});
}

/// Runs `program args` in `home` to its end, unstopped; true when it exited 0.
bool prepare(const fs::path& program, const TempDir& home, const std::vector<std::string>& args) {
  const auto result = ovix::test::run_program(program, args, {.env = env_of(home)});
  if (result.exit_code != 0) {
    std::fprintf(stderr, "preparing `ovix %s %s` failed (%d): %s\n", args[0].c_str(),
                 args[1].c_str(), result.exit_code, result.err.c_str());
  }
  return result.exit_code == 0;
}

std::optional<fs::path> only_file_in(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) return entry.path();
  return std::nullopt;
}

struct Tally {
  std::mutex mutex;
  std::map<std::string, std::map<std::string, long>> endings;  // "create SIGINT" -> ending -> n
  std::vector<std::string> crashes;
};

/// Starts `t`'s command in `home` (a fresh copy of its home), its standard streams on
/// /dev/null; the moment it was started.
std::pair<pid_t, std::chrono::steady_clock::time_point> start_run(const Options& options,
                                                                  const Template& t,
                                                                  const TempDir& home) {
  fs::copy(t.home.path(), home.path(), fs::copy_options::recursive);
  const ovix::test::ChildEnvironment env(env_of(home));
  std::vector<std::string> argv = {options.program.string()};
  argv.insert(argv.end(), t.args.begin(), t.args.end());
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.envp());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", args[0], std::strerror(spawned));
    std::exit(2);
  }
  return {pid, started};
}

/// How long each command of `templates` takes unstopped, run as the loop runs them: `runs` runs
/// of each, `options.workers` at a time, the commands in turn. For each command, its runs'
/// times in microseconds from start to end, shortest first; exits 2 when a run fails.
std::vector<std::vector<long>> unstopped_runs_us(
    const Options& options, const std::vector<std::unique_ptr<Template>>& templates, long runs) {
  std::vector<std::vector<long>> took(templates.size());
  std::mutex mutex;
  std::atomic<long> next{0};
  const long total = runs * static_cast<long>(templates.size());
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < options.workers; ++w) {
    workers.emplace_back([&] {
      for (long run = next++; run < total; run = next++) {
        const std::size_t which = static_cast<std::size_t>(run) % templates.size();
        const Template& t = *templates[which];
        TempDir home;
        const auto [pid, started] = start_run(options, t, home);
        int status = 0;
        waitpid(pid, &status, 0);
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
          std::fprintf(stderr, "`ovix %s` failed unstopped: %s\n", t.name.c_str(),
                       ending(status, false).c_str());
          std::exit(2);
        }
        const std::lock_guard lock(mutex);
        took[which].push_back(static_cast<long>(us));
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  for (std::vector<long>& times : took) std::sort(times.begin(), times.end());
  return took;
}

void one_run(const Options& options, const Template& t, int signal, long delay_us, Tally& tally) {
  TempDir home;
  const auto [pid, started] = start_run(options, t, home);
  std::this_thread::sleep_until(started + std::chrono::microseconds(delay_us));
  int status = 0;
  bool before = false;
  if (waitpid(pid, &status, WNOHANG) == pid) {
    before = true;
  } else {
    ::kill(pid, signal);
  }
  bool hung = false;
  if (!before) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      if (waitpid(pid, &status, WNOHANG) == pid) break;
      if (std::chrono::steady_clock::now() > limit) {
        hung = true;
        ::kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  const std::string key = t.name + " " + ovix::test::signal_name(signal);
  const std::string how = before ? "ended before the stop" : ending(status, hung);
  std::lock_guard lock(tally.mutex);
  ++tally.endings[key][how];
  if (hung || (!before && WIFSIGNALED(status) && crash_signal(WTERMSIG(status)))) {
    tally.crashes.push_back(key + " at " + std::to_string(delay_us) + " us: " + how);
  }
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", argv[i]);
        std::exit(2);
      }
      return argv[++i];
    };
    if (flag == "--runs") {
      o.runs = std::stol(value());
    } else if (flag == "--workers") {
      o.workers = static_cast<unsigned>(std::stoul(value()));
    } else if (flag == "--busy") {
      o.busy = static_cast<unsigned>(std::stoul(value()));
    } else if (flag == "--window-us") {
      o.window_us = std::stol(value());
    } else if (flag == "--seed") {
      o.seed = std::stoul(value());
    } else if (flag == "--program") {
      o.program = value();
    } else if (flag == "--commands") {
      o.commands.clear();
      const std::string list = value();
      for (std::size_t from = 0; from <= list.size();) {
        const std::size_t comma = std::min(list.find(',', from), list.size());
        o.commands.push_back(list.substr(from, comma - from));
        from = comma + 1;
      }
    } else {
      std::fprintf(stderr, "unknown option %s (see the file's opening comment)\n", argv[i]);
      std::exit(2);
    }
  }
  if (o.workers == 0 || o.window_us.value_or(0) < 0 || o.runs < 0) {
    std::fprintf(stderr, "--workers must be at least 1, --runs and --window-us not negative\n");
    std::exit(2);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  std::vector<std::unique_ptr<Template>> templates;
  TempDir bundle_dir;
  for (const std::string& name : options.commands) {
    auto t = std::make_unique<Template>();
    t->name = name;
    if (name == "create") {
      t->args = {"user", "create", "newcomer"};
    } else if (name == "rename") {
      if (!prepare(options.program, t->home, {"user", "create", "victim", "--switch"})) {
        return 2;
      }
      t->args = {"user", "rename", "victim", "renamed"};
    } else if (name == "import") {
      TempDir source;
      if (!prepare(options.program, source, {"user", "create", "alice", "--switch"})) return 2;
      // A user with no hand model has nothing to export: she is given two.
      const std::string registry = ovix::test::read_file(source / ".ovix/sdk/users/registry.toml");
      std::smatch id;
      if (!std::regex_search(registry, id, std::regex("user_id = \"(u_[0-9a-f-]+)\""))) {
        std::fprintf(stderr, "alice is not in the registry:\n%s\n", registry.c_str());
        return 2;
      }
      const fs::path models = source / ".ovix/sdk/users" / id[1].str() / "models";
      fs::create_directories(models);
      ovix::test::write_file(models / "left_hand.urdf", "<robot name=\"left\"/>");
      ovix::test::write_file(models / "right_hand.urdf", "<robot name=\"right\"/>");
      if (!prepare(options.program, source, {"user", "export", bundle_dir.path().string()})) {
        return 2;
      }
      const auto bundle = only_file_in(bundle_dir.path());
      if (!bundle) {
        std::fprintf(stderr, "`user export` wrote no bundle\n");
        return 2;
      }
      t->args = {"user", "import", bundle->string()};
    } else {
      std::fprintf(stderr, "unknown command %s (create, rename or import)\n", name.c_str());
      return 2;
    }
    templates.push_back(std::move(t));
  }

  std::atomic<bool> done{false};
  std::vector<std::thread> busy;
  for (unsigned i = 0; i < options.busy; ++i) {
    busy.emplace_back([&done] {
      volatile unsigned long spin = 0;
      while (!done.load(std::memory_order_relaxed)) spin = spin + 1;
    });
  }
  // Each command's window, measured under the load the loop runs it in: a quarter longer than
  // the 90th percentile of its runs, so that the stops span its end, the few slower runs aside.
  if (options.window_us) {
    for (const auto& t : templates) t->window_us = *options.window_us;
  } else {
    const std::vector<std::vector<long>> took = unstopped_runs_us(options, templates, 40);
    for (std::size_t i = 0; i < templates.size(); ++i) {
      const std::vector<long>& times = took[i];
      const long p90 = times[times.size() * 9 / 10];
      templates[i]->window_us = p90 + p90 / 4;
      std::printf(
          "%s: unstopped runs %.1f to %.1f ms (median %.1f, 90th percentile %.1f, %zu runs), "
          "stops within %.1f ms\n",
          templates[i]->name.c_str(), static_cast<double>(times.front()) / 1000.0,
          static_cast<double>(times.back()) / 1000.0,
          static_cast<double>(times[times.size() / 2]) / 1000.0, static_cast<double>(p90) / 1000.0,
          times.size(), static_cast<double>(templates[i]->window_us) / 1000.0);
    }
    std::fflush(stdout);
  }
  Tally tally;
  std::atomic<long> next{0};
  std::vector<std::thread> workers;
  const auto began = std::chrono::steady_clock::now();
  for (unsigned w = 0; w < options.workers; ++w) {
    workers.emplace_back([&, w] {
      std::mt19937_64 random(options.seed + w);
      for (long run = next++; run < options.runs; run = next++) {
        const Template& t = *templates[static_cast<std::size_t>(run) % templates.size()];
        const int signal = kSignals[(run / templates.size()) % std::size(kSignals)];
        one_run(options, t, signal, std::uniform_int_distribution<long>(0, t.window_us)(random),
                tally);
        if ((run + 1) % 5000 == 0) {
          std::fprintf(stderr, "%ld runs\n", run + 1);
        }
      }
    });
  }
  for (std::thread& t : workers) t.join();
  done.store(true);
  for (std::thread& t : busy) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  std::printf("program %s, seed %lu, %u workers, %u busy loops, stops within",
              options.program.c_str(), options.seed, options.workers, options.busy);
  for (const auto& t : templates) {
    std::printf(" %ld us (%s)%s", t->window_us, t->name.c_str(),
                &t == &templates.back() ? "" : ",");
  }
  std::printf("\n");
  for (const auto& [key, endings] : tally.endings) {
    std::printf("%s:", key.c_str());
    for (const auto& [how, count] : endings) std::printf("  %s %ld;", how.c_str(), count);
    std::printf("\n");
  }
  for (const std::string& crash : tally.crashes) std::printf("CRASHED: %s\n", crash.c_str());
  const long failed = static_cast<long>(tally.crashes.size());
  std::printf("%.0f s\n", seconds);
  std::printf("%ld passed, %ld failed\n", options.runs - failed, failed);
  return failed == 0 ? 0 : 1;
}
