/*
 * Finds out which versions of the CLI, the SDK and Studio are installed and turns them into check
 * results. probe_installed_versions runs one thread per software under a common deadline; the CLI
 * and SDK probes start child processes through run_probe, which collects their output with
 * spawn_probe and wait_probe, and the parse functions read that text. Probes leave the latest
 * version null, and check_software_item needs it as a string before it can compare.
 * check_env_software then folds the items into one group, recognising advice by its exact text.
 */
#include "doctor/software_version.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/json/reader.hpp"
#include "base/semver.hpp"
#include "base/text/ascii.hpp"
#include "base/text/trim.hpp"
#include "base/thread_name.hpp"
#include "core/codec/json_value_impl.hpp"

// POSIX leaves the declaration of environ to the program; spawn_probe copies the child's
// environment from it.
extern char** environ;

namespace ovix::doctor {
namespace {

using namespace std::chrono_literals;

/// Why a probe's child gave no output.
struct ProbeError {
  // The kind steers probe_sdk: NotFound moves on to the next interpreter, TimedOut stops the
  // search, and Other is remembered while the next interpreter is still tried.
  enum class Kind { TimedOut, NotFound, Other };
  Kind kind;
  std::string text;
};

std::string_view trim(std::string_view s) { return base::trim_ascii_whitespace(s); }

// The range from '\t' to '\r' covers tab, newline, vertical tab, form feed and carriage return.
bool space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool blank(std::string_view s) { return trim(s).empty(); }

// True for empty text as well, so callers check the length themselves.
bool hex_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), base::is_ascii_hex_digit);
}

/// Appends what `fd` has now to `out` (up to the cap; the rest is dropped). False at its end.
bool drain(int fd, std::string& out) {
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      // Taking the minimum first keeps the unsigned subtraction from wrapping. Reading goes on
      // once the room is 0, because a child facing a full pipe would block and never exit.
      const std::size_t room = kProbeOutputCap - std::min(kProbeOutputCap, out.size());
      out.append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means the pipe is empty but still open. End of file and any other read error both
    // give false, after which wait_probe stops reading this stream.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

/// Starts `program` (looked up on PATH) with `args` and our environment with `LC_ALL=C`, in a
/// process group of its own with the signals at their defaults and none blocked; standard
/// input is /dev/null, the outputs go to `out_w` and `err_w`. Gives posix_spawnp's result.
int spawn_probe(const std::string& program, const std::vector<std::string>& args, int out_w,
                int err_w, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec, so a child of a process that ignores SIGPIPE, for
  // example, would inherit that. These three are put back to their default action.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  // The signal mask is inherited from the spawning thread; the empty set unblocks everything in
  // the child.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 makes the child the leader of a new group whose id equals its pid. The killpg(pid)
  // calls in wait_probe depend on this.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> env_text;
  for (char** e = environ; e && *e; ++e) {
    // An inherited LC_ALL is left out so that the entry added below is the only one and the
    // child's messages stay in the C locale.
    if (std::string_view(*e).starts_with("LC_ALL=")) continue;
    env_text.emplace_back(*e);
  }
  env_text.emplace_back("LC_ALL=C");
  // These arrays point into the strings of env_text and argv_text. Both vectors must be complete
  // before the pointers are taken, since growth could move the strings, and must live until the
  // spawn call returns.
  std::vector<char*> envp, argv;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The result is an error number, 0 on success; errno is not the place to look for it.
  const int spawned =
      ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return spawned;
}

/// What a probe wrote on its two streams and how it ended.
struct ProbeRun {
  std::string out_text;
  std::string err_text;
  int status = 0;
};

/// Reads the child's two streams (non-blocking read ends, left open) until it has ended and
/// both are closed, or until `deadline`, when the whole group is killed. Descendants left in
/// the group after the child ended are killed too, since they would hold the pipes open.
Result<ProbeRun, ProbeError> wait_probe(pid_t pid, int out_r, int err_r, std::string_view label,
                                        ProbeClock::time_point deadline) {
  using K = ProbeError::Kind;
  // The loop drains before it checks for the child's end, so a child with much output can't stall
  // on a full pipe while it is being waited for.
  ProbeRun run;
  bool out_open = true, err_open = true, reaped = false;
  for (;;) {
    if (out_open) out_open = drain(out_r, run.out_text);
    if (err_open) err_open = drain(err_r, run.err_text);
    if (!reaped) {
      const pid_t w = ::waitpid(pid, &run.status, WNOHANG);
      if (w == pid) {
        reaped = true;
        ::killpg(pid, SIGKILL);
      } else if (w < 0 && errno != EINTR) {
        // Saved first, because killpg may overwrite errno before the message is built.
        const int e = errno;
        ::killpg(pid, SIGKILL);
        return fail(
            ProbeError{K::Other, fmt::format("{}: wait failed: {}", label, std::strerror(e))});
      }
    }
    // Text written just before the exit may still sit in the pipes when the child is reaped, so
    // the end of the child alone does not finish the loop.
    if (reaped && !out_open && !err_open) return run;
    const auto now = ProbeClock::now();
    if (now >= deadline) {
      // The exit status is already known, so this counts as a finished run and not as a timeout.
      // It happens when a descendant has left the group and still holds a pipe.
      if (reaped) return run;  // the child ended; what its descendants kept open is given up
      // ESRCH means that the group is already gone, which is as good as a successful kill.
      const bool kill_failed = ::killpg(pid, SIGKILL) != 0 && errno != ESRCH;
      const int e = errno;
      if (!kill_failed) {
        // Collects the killed child so that no zombie remains. The blocking wait is skipped when
        // the kill failed, since the child might then run on indefinitely.
        while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
        }
      }
      if (kill_failed) {
        return fail(
            ProbeError{K::TimedOut, fmt::format("{}: kill failed: {}", label, std::strerror(e))});
      }
      return fail(ProbeError{K::TimedOut, fmt::format("{}: timed out", label)});
    }
    // poll ignores negative descriptors, so a closed stream is masked with -1; otherwise its
    // hang-up would wake the loop at once in every round.
    pollfd fds[2] = {{out_open ? out_r : -1, POLLIN, 0}, {err_open ? err_r : -1, POLLIN, 0}};
    // The cast rounds down, hence the added 1: 0.4 ms left becomes 1 ms, not a busy loop. With 500
    // ms left the wait is cut to 20 ms, because poll does not report the child's exit and waitpid
    // has to be asked again.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    ::poll(fds, 2, static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 1, 20)));
  }
}

// Gives the output of a child that exited with 0, and an error for everything else. Each message
// begins with the label, not with the program and its arguments.
Result<std::string, ProbeError> run_probe(const std::string& program,
                                          const std::vector<std::string>& args,
                                          std::string_view label, ProbeClock::time_point deadline) {
  using K = ProbeError::Kind;
  // Matters for a second run under the same deadline, such as the --long call in probe_cli: with
  // no time left, no process is started.
  if (ProbeClock::now() >= deadline) {
    return fail(ProbeError{K::TimedOut, fmt::format("{}: timed out before start", label)});
  }
  // O_CLOEXEC keeps these descriptors out of children started by other threads at the same time;
  // an inherited write end would delay the end of the stream. The dup2 actions in spawn_probe give
  // the child its own copies, which survive exec.
  int out[2], err[2];
  // Only our read ends are non-blocking: the child's ends stay ordinary.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return fail(ProbeError{K::Other, fmt::format("{}: {}", label, std::strerror(errno))});
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    // Kept because the close calls can change errno.
    const int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return fail(ProbeError{K::Other, fmt::format("{}: {}", label, std::strerror(e))});
  }
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  ::fcntl(err[0], F_SETFL, O_NONBLOCK);
  pid_t pid = -1;
  // The parent's write ends are closed right after this, whatever the result. While they stayed
  // open, drain would never see the end of either stream.
  const int spawned = spawn_probe(program, args, out[1], err[1], pid);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return fail(ProbeError{spawned == ENOENT ? K::NotFound : K::Other,
                           fmt::format("{}: {}", label, std::strerror(spawned))});
  }
  // wait_probe leaves the read ends open on all its paths, so they are closed here before the
  // result is looked at.
  auto run = wait_probe(pid, out[0], err[0], label, deadline);
  ::close(out[0]);
  ::close(err[0]);
  if (!run) return fail(std::move(run.error()));
  const int status = run->status;
  // Some programs print their version on standard error, so that stream stands in when standard
  // output is blank. The choice also decides which text a failure message quotes.
  const std::string& text = blank(run->out_text) ? run->err_text : run->out_text;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::string(text);
  // A child ended by a signal has no exit code; one killed by signal 9 is reported as "exit status
  // signal 9".
  const std::string code = WIFEXITED(status) ? fmt::format("{}", WEXITSTATUS(status))
                                             : fmt::format("signal {}", WTERMSIG(status));
  return fail(ProbeError{K::Other, fmt::format("{}: exit status {}, {}", label, code, trim(text))});
}

// The views point into the caller's text, which must outlive them. A final newline adds no extra
// line: "a\n\nb\n" gives "a", "" and "b". A '\r' before the newline is dropped.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Lines whose value has the wrong length or is not hexadecimal are passed over and the search goes
// on, so "commit: unknown" gives nullopt. With a minimum of 7, "commit: abcdef1" is accepted.
std::optional<std::string> commit_line(std::string_view output, std::size_t min, std::size_t max) {
  for (const auto line : lines(output)) {
    if (!line.starts_with("commit: ")) continue;
    const auto c = trim(line.substr(8));
    if (c.size() >= min && c.size() <= max && hex_digits(c)) return std::string(c);
  }
  return std::nullopt;
}

// A failed run, including a missing program, is reported as failed, while a run whose output holds
// no version is reported as not installed.
SoftwareVersion probe_cli(ProbeClock::time_point deadline) {
  SoftwareVersion v{SoftwareId::Cli, {}, base::json::Value(), std::nullopt};
  auto out = run_probe("ovix", {"--version"}, "ovix --version", deadline);
  if (!out) {
    v.current = VersionCurrent::failed(out.error().text);
    return v;
  }
  const auto parsed = parse_cli_version_output(*out);
  if (!parsed.version) {
    v.current = VersionCurrent::not_installed("ovix --version: 无法从输出解析版本");
    return v;
  }
  v.current = VersionCurrent::installed(*parsed.version);
  v.commit = parsed.commit;
  // A hash shorter than 40 digits leads to a second run for the full one. That run is optional: if
  // it fails, times out or prints no 40-digit hash, the short commit stays.
  if (v.commit && v.commit->size() < 40) {
    auto long_out = run_probe("ovix", {"--version", "--long"}, "ovix --version --long", deadline);
    if (long_out) {
      if (auto full = commit_line(*long_out, 40, 40)) v.commit = full;
    }
  }
  return v;
}

/// Prints one "OVIX_SDK_PROBE {json}" line about the module `ovix_sdk`.
constexpr const char* kSdkProbeScript = R"py(
import importlib.util, json
def emit(record):
    print("OVIX_SDK_PROBE " + json.dumps(record, separators=(",", ":")))
try:
    spec = importlib.util.find_spec("ovix_sdk")
except Exception:
    spec = None
if spec is None:
    emit({"status": "not_installed"})
else:
    try:
        import ovix_sdk
        emit({"status": "installed", "version": ovix_sdk.__version__,
              "commit": getattr(ovix_sdk, "__commit__", None)})
    except Exception as e:
        emit({"status": "failed", "error": str(e)})
)py";

SoftwareVersion probe_sdk(ProbeClock::time_point deadline) {
  SoftwareVersion v{SoftwareId::Sdk, {}, base::json::Value(), std::nullopt};
  std::optional<std::string> error;
  // Any successful run ends the search, even if its output then parses to a failure. If "python"
  // exits with an error and "python3" is not found, the first error is still the one reported.
  for (const char* interpreter : {"python", "python3"}) {
    auto out = run_probe(interpreter, {"-c", kSdkProbeScript}, "python ovix_sdk probe", deadline);
    if (out) {
      v.current = parse_sdk_probe_output(*out, &v.commit);
      return v;
    }
    if (out.error().kind == ProbeError::Kind::NotFound) continue;  // "Python was not found"
    // The deadline is shared, so another interpreter would have no time left.
    if (out.error().kind == ProbeError::Kind::TimedOut) {
      error = out.error().text;
      break;
    }
    error = out.error().text;
  }
  v.current = error ? VersionCurrent::failed(*error)
                    : VersionCurrent::not_installed("python interpreter not found");
  return v;
}

SoftwareVersion probe_studio() {
  return {SoftwareId::Studio,
          VersionCurrent::not_installed("ovix-studio 在当前平台不受支持且未安装"),
          base::json::Value(), std::nullopt};
}

/// Trimmed; "a.b" of two digit runs as "a.b.0".
std::optional<base::SemVer> comparable(std::string_view text) {
  const auto t = trim(text);
  const auto dot = t.find('.');
  // Exactly one dot is needed for the short form; "1.2" becomes 1.2.0, while "1.2.3" and "1.2-rc"
  // go to parse_semver.
  if (dot != std::string_view::npos && t.find('.', dot + 1) == std::string_view::npos) {
    const auto a = t.substr(0, dot), b = t.substr(dot + 1);
    const auto digits = [](std::string_view s) {
      return !s.empty() &&
             std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (digits(a) && digits(b)) {
      // The largest 64-bit value has 20 digits, so longer runs are refused here, even when they
      // are padded with zeros. A 20-digit run that is still too large is caught through ERANGE.
      if (a.size() > 20 || b.size() > 20) return std::nullopt;
      base::SemVer v;
      // strtoull sets errno on overflow but never clears it, so an old ERANGE would otherwise be
      // taken for a failure of this conversion.
      errno = 0;
      v.major = std::strtoull(std::string(a).c_str(), nullptr, 10);
      if (errno == ERANGE) return std::nullopt;
      v.minor = std::strtoull(std::string(b).c_str(), nullptr, 10);
      if (errno == ERANGE) return std::nullopt;
      return v;
    }
  }
  return base::parse_semver(t);
}

// check_env_software finds upgrade advice by comparing an item's fix with this text, so items must
// carry it unchanged. The same holds for kStudioFix.
constexpr std::string_view kUpgradeFix =
    "upgrade to the latest version to get the latest bug fixes and feature improvements";
constexpr std::string_view kStudioFix =
    "Ovix Studio has reached end of life and no longer receives updates; uninstall it and use "
    "Ovix CLI instead";

base::json::Value text_or_null(const std::optional<std::string>& s) {
  return s ? base::json::Value(*s) : base::json::Value();
}

}  // namespace

std::string_view display_name(SoftwareId id) {
  switch (id) {
    case SoftwareId::Cli:
      return "CLI";
    case SoftwareId::Sdk:
      return "SDK";
    case SoftwareId::Studio:
      return "Studio";
  }
  // Reached only by a value outside the enumerators, since the switch returns for each of them.
  return "CLI";
}

// Passes on only the error text; a caller can't tell a timeout from a missing program except by
// reading the message.
Result<std::string, std::string> run_probe_command(const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   std::string_view label,
                                                   ProbeClock::time_point deadline) {
  auto r = run_probe(program, args, label, deadline);
  if (!r) return fail(std::move(r.error().text));
  return std::move(*r);
}

// A "version: " line wins and its trimmed value is taken without a semver check. Failing that, the
// first whitespace-separated word that parses as semver after its leading "v"s are removed is
// used, so "ovix v1.2.3" gives "1.2.3".
CliVersionText parse_cli_version_output(std::string_view output) {
  CliVersionText out;
  for (const auto line : lines(output)) {
    if (line.starts_with("version: ")) {
      out.version = std::string(trim(line.substr(9)));
      break;
    }
  }
  if (!out.version) {
    std::string_view rest = output;
    while (!rest.empty()) {
      while (!rest.empty() && space(rest.front())) rest.remove_prefix(1);
      std::size_t end = 0;
      while (end < rest.size() && !space(rest[end])) ++end;
      std::string_view word = rest.substr(0, end);
      rest.remove_prefix(end);
      while (word.starts_with('v')) word.remove_prefix(1);
      if (!word.empty() && base::parse_semver(word)) {
        out.version = std::string(word);
        break;
      }
    }
  }
  // Accepts abbreviated hashes; probe_cli asks for the full one when this is shorter than 40
  // digits.
  out.commit = commit_line(output, 7, 40);
  return out;
}

// Every rejected record becomes a failed state with a reason. The commit is written only after all
// checks have passed and only if the pointer is not null, so after a failure the caller's value is
// unchanged.
VersionCurrent parse_sdk_probe_output(std::string_view output, std::optional<std::string>* commit) {
  constexpr std::string_view kMark = "OVIX_SDK_PROBE ";
  std::optional<std::string_view> record;
  std::size_t count = 0;
  // Importing the module may print text of its own, so unmarked lines are ignored.
  for (const auto line : lines(output)) {
    if (!line.starts_with(kMark)) continue;
    ++count;
    record = line.substr(kMark.size());
  }
  // Besides refusing none or several records, this guarantees that record holds a value when it is
  // dereferenced below.
  if (count != 1) {
    return VersionCurrent::failed("python3 ovix_sdk probe: expected exactly one protocol record");
  }
  auto json = base::json::parse(*record);
  if (!json) {
    return VersionCurrent::failed("python3 ovix_sdk probe: invalid JSON: " + json.error().text());
  }
  // Anything but an object with a string status leaves s empty and ends at "invalid status". Past
  // the status tests json is therefore known to be an object, and the later find calls rely on
  // that.
  const auto* status = json->is_object() ? json->find("status") : nullptr;
  const std::string_view s =
      status && status->is_string() ? std::string_view(status->as_string()) : "";
  if (s == "not_installed") return VersionCurrent::not_installed("ovix_sdk 未安装");
  if (s == "failed") {
    const auto* e = json->find("error");
    return VersionCurrent::failed(e && e->is_string() ? e->as_string() : "SDK import failed");
  }
  if (s != "installed") return VersionCurrent::failed("python3 ovix_sdk probe: invalid status");
  const auto* version = json->find("version");
  if (!version || version->is_null()) {
    return VersionCurrent::failed("python3 ovix_sdk probe: missing version");
  }
  if (!version->is_string() || !base::parse_semver(version->as_string())) {
    return VersionCurrent::failed("python3 ovix_sdk probe: invalid version");
  }
  const auto* c = json->find("commit");
  // A commit that is absent, null or "unknown" is accepted as no commit. Anything else must be a
  // string of exactly 40 hexadecimal digits, or the whole record is refused.
  if (c && !c->is_null() && !(c->is_string() && c->as_string() == "unknown")) {
    if (!c->is_string() || c->as_string().size() != 40 || !hex_digits(c->as_string())) {
      return VersionCurrent::failed("python3 ovix_sdk probe: invalid commit");
    }
    if (commit) *commit = c->as_string();
  }
  return VersionCurrent::installed(version->as_string());
}

std::vector<SoftwareVersion> probe_installed_versions(std::chrono::milliseconds limit) {
  // One absolute deadline serves all probes, so they share the limit and a slow one does not
  // extend the total.
  const auto deadline = ProbeClock::now() + limit;
  // Sized before the threads start. Each thread writes only its own element, so no lock is needed,
  // and the order is CLI, SDK, Studio whichever ends first.
  std::vector<SoftwareVersion> out(3);
  std::atomic<int> finished{0};
  auto guarded = [&](std::size_t i, SoftwareId id, auto probe) {
    base::name_this_thread("version-probe");
    // An exception leaving a thread's function would end the whole process, so it is turned into a
    // failed entry for this software alone.
    try {
      out[i] = probe();
    } catch (...) {
      out[i] = SoftwareVersion{id, VersionCurrent::failed("software version probe panicked"),
                               base::json::Value(), std::nullopt};
    }
    finished.fetch_add(1);
  };
  std::thread cli([&] { guarded(0, SoftwareId::Cli, [&] { return probe_cli(deadline); }); });
  std::thread sdk([&] { guarded(1, SoftwareId::Sdk, [&] { return probe_sdk(deadline); }); });
  std::thread studio([&] { guarded(2, SoftwareId::Studio, [] { return probe_studio(); }); });
  while (finished.load() < 3 && ProbeClock::now() < deadline) std::this_thread::sleep_for(20ms);
  // Each probe is bounded by the deadline itself.
  cli.join();
  sdk.join();
  studio.join();
  return out;
}

// Gives nullopt only for a Studio that is not installed, so it leaves no item behind. The order of
// the branches matters: an installed Studio is handled before any version comparison, while a
// failed Studio probe goes through the general failure branch.
std::optional<CheckResult> check_software_item(const SoftwareVersion& v, std::string label) {
  constexpr auto env = CheckLayer::Env;
  const auto& cur = v.current;
  SoftwareDetail detail{std::string(display_name(v.software)), text_or_null(cur.version), v.latest,
                        v.commit, std::nullopt};
  // The reason goes into the detail only when there is no installed version to show.
  if (cur.status != VersionStatus::Installed) detail.error = cur.reason;
  if (v.software == SoftwareId::Studio) {
    if (cur.status == VersionStatus::NotInstalled) return std::nullopt;
    if (cur.status == VersionStatus::Installed) {
      return CheckResult::item(std::move(label), env, CheckStatus::Warn,
                               fmt::format("{} (end-of-life, switch to Ovix CLI)", *cur.version))
          .with_fix(std::string(kStudioFix))
          .with_detail(detail);
    }
  }
  if (cur.status == VersionStatus::Failed) {
    return CheckResult::item(
               std::move(label), env, CheckStatus::Warn,
               fmt::format("failed to check software version: {}", cur.reason.value_or("")))
        .with_detail(detail);
  }
  if (cur.status == VersionStatus::NotInstalled) {
    return CheckResult::item(std::move(label), env, CheckStatus::Skip,
                             fmt::format("not installed or version undetectable (skipped): {}",
                                         cur.reason.value_or("")))
        .with_detail(detail);
  }
  // The branches above have dealt with the other states. An Installed entry must carry a version,
  // because it is dereferenced without a check.
  const std::string& installed = *cur.version;
  // The text shows at most 8 digits of the commit, while the detail keeps the full value.
  const std::string shown = v.commit && *v.commit != "unknown"
                                ? fmt::format("{} ({})", installed, v.commit->substr(0, 8))
                                : installed;
  // The probes set latest to null, so an entry that was never given a latest version ends here
  // with a warning.
  if (!v.latest.is_string()) {
    return CheckResult::item(std::move(label), env, CheckStatus::Warn,
                             fmt::format("{} (unable to check latest version)", shown))
        .with_detail(detail);
  }
  const std::string& latest = v.latest.as_string();
  const auto a = comparable(installed), b = comparable(latest);
  if (a && b) {
    // Only an older installed version warns: 1.2.0 against 1.3.0 offers the update, while 1.4.0
    // against 1.3.0 passes as up to date. Thanks to comparable, "1.2" and "1.2.0" are equal.
    if (base::compare_semver(*a, *b) < 0) {
      return CheckResult::item(std::move(label), env, CheckStatus::Warn,
                               fmt::format("{} < {} (update available)", shown, latest))
          .with_fix(std::string(kUpgradeFix))
          .with_detail(detail);
    }
    return CheckResult::item(std::move(label), env, CheckStatus::Pass,
                             fmt::format("{} (up to date)", shown))
        .with_detail(detail);
  }
  return CheckResult::item(std::move(label), env, CheckStatus::Warn,
                           fmt::format("unable to compare versions ({} vs {})", shown, latest))
      .with_detail(detail);
}

// The items are inspected first and moved into the group afterwards, so everything needed from
// them is gathered in the loop.
CheckResult check_env_software(std::vector<CheckResult> items) {
  if (items.empty()) {
    return CheckResult::make("env_software", "Software", CheckLayer::Env, CheckStatus::Skip,
                             "no software version checked");
  }
  int highest = 0;
  int warnings = 0;
  bool studio_warning = false, upgrade = false, studio = false;
  for (const auto& item : items) {
    // Uses the numeric order of CheckStatus as a ranking, so reordering its enumerators would
    // change which summary the switch below selects.
    highest = std::max(highest, static_cast<int>(item.status));
    if (item.status == CheckStatus::Warn) {
      ++warnings;
      if (item.fix == kStudioFix) studio_warning = true;
    }
    if (item.fix == kUpgradeFix) upgrade = true;
    if (item.fix == kStudioFix) studio = true;
  }
  std::string summary;
  switch (highest) {
    case 0:
      summary = "all up to date";
      break;
    case 1:
      // The Studio text appears only when its warning is the only one. With an outdated CLI as
      // well, warnings is 2 and the general text is used, but the fix still names both remedies.
      summary = warnings == 1 && studio_warning ? "Ovix Studio is end-of-life; switch to Ovix CLI"
                                                : "updates available or unable to verify latest";
      break;
    case 2:
      summary = "software version check failed";
      break;
    default:
      summary = "version info incomplete";
      break;
  }
  auto result = CheckResult::group("env_software", "Software", CheckLayer::Env, std::move(items))
                    .with_summary(std::move(summary));
  if (upgrade && studio) {
    result = std::move(result).with_fix(fmt::format("{}; {}", kUpgradeFix, kStudioFix));
  } else if (upgrade) {
    result = std::move(result).with_fix(std::string(kUpgradeFix));
  } else if (studio) {
    result = std::move(result).with_fix(std::string(kStudioFix));
  }
  return result;
}

}  // namespace ovix::doctor

namespace ovix::core::codec {
// Explicit instantiations that place the code for these two types in this unit, where
// json_value_impl.hpp is included. Units that see only a declaration of the template can link
// against them.
template base::json::Value to_json_value(const doctor::SoftwareDetail&);
template base::json::Value to_json_value(const doctor::SoftwareVersion&);
}  // namespace ovix::core::codec
