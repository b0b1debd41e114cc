// Every way a user stops a long command (Ctrl+C, SIGTERM from a supervisor or `timeout`, SIGHUP
// from a closed terminal), sent at a moment of the command's work, as a user sends it: the run
// ends within its limit with the signal's exit status, leaves no file under HOME or TMPDIR but
// the ones it keeps on purpose, lets go of its device (another process's `get` right after is
// served), and closes its operation log with the "finished" record.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json/reader.hpp"
#include "param_e2e.hpp"
#include "sdk/telemetry/testing/queued_events.hpp"
#include "support/files.hpp"
#include "support/http/fake_code_host.hpp"
#include "support/netns.hpp"
#include "support/release_files.hpp"
#include "support/sanitizers.hpp"

namespace ovix::test {
namespace stop_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

/// Every file and folder below `root`, relative to it.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    out.insert(fs::relative(it->path(), root).string());
  }
  return out;
}

/// The usage events of the runs in `home` but `logs path`'s, by their payloads.
std::vector<base::json::Value> command_events(const fs::path& home) {
  std::vector<base::json::Value> out;
  const fs::path queue = home / ".ovix" / "telemetry" / "cli" / "queue";
  for (const auto& e : sdk::testing::queued_events_named(queue, "behavior.cli_command")) {
    auto properties = base::json::parse(e.properties);
    if (!properties || properties->find("payload") == nullptr) continue;
    const base::json::Value& payload = *properties->find("payload");
    const base::json::Value* command = payload.find("command");
    if (command != nullptr && command->is_string() && command->as_string() == "logs path") continue;
    out.push_back(payload);
  }
  return out;
}

/// Waits until `ready` holds, looking every millisecond; false after `limit`.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

/// Where the device of a row's namespace pair listens.
constexpr const char* kNetDevice = "10.203.49.2:7400";

/// The exit status a signal's stop ends with: the program raises the signal again once it has
/// cleaned up (-1 here; 130, 143 or 129 in a shell, which the operation log records).
int status_after(int /*signal*/) { return -1; }

/// What a row's command needs around it, made before it starts.
struct Stage {
  TempDir home;
  TempDir tmp;
  fs::path logs = home.path() / "logs";
  std::optional<SimDevice> sim;
  std::unique_ptr<FakeCodeHost> host;
  TempDir bin;       // the program copy `update` replaces
  fs::path program;  // the program the row runs; ovix itself unless a row sets it
  std::string fifo;  // a named pipe the row feeds
  std::unique_ptr<NamespacePair> pair;  // the command in one namespace, its device in the other
  std::unique_ptr<Child> netsim;        // the device of `pair`
  Env env() const {
    Env extra{{"NO_COLOR", "1"},
              {"TERM", "dumb"},
              {"OVIX_CLI_LOGS_DIR", logs.string()},
              {"TMPDIR", tmp.path().string()}};
    if (host) {
      extra.try_emplace("OVIX_RELEASES_API_URL", host->api_base());
      extra.try_emplace("OVIX_CLI_UPDATE_REPO", host->repo);
    }
    return ovix_env(home, std::move(extra));
  }
};

/// One command stopped at one moment of its work.
struct Row {
  std::string name;
  int signal = SIGINT;
  /// Starts what the command talks to; gives the command's arguments.
  std::function<std::vector<std::string>(Stage&)> prepare;
  /// Returns once the command is at the moment of the stop (false: it never got there).
  std::function<bool(Stage&, Child&)> reach;
  /// Runs right after the signal is sent (a row that must unblock the command's input).
  std::function<void(Stage&)> after_signal = {};
  /// Folders below HOME in which new files are kept on purpose, beside the logs and telemetry.
  std::vector<std::string> kept = {};
  bool operation_log = true;
  std::chrono::milliseconds limit = 1000ms;
  /// Checks of what the run left, beside the common ones.
  std::function<void(Stage&)> check = {};
  /// Whether the device must be free right after: another process's `get` is served (a device
  /// that answers late is told to answer promptly first, so that its late answers do not slow
  /// that `get` past its time-out).
  bool device_free = true;
  /// A further signal sent right after the first, while the command stops (0: none).
  int second_signal = 0;
  /// The further signal comes once the operation log has its closing record instead: the
  /// command has stopped and the process is ending.
  bool second_once_closed = false;
  /// The row creates network namespaces (the command searches by broadcast).
  bool needs_namespaces = false;
  /// Checks of what the run wrote on standard output (none: not read).
  std::function<void(const std::string&)> check_out = {};
};

std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.name; }

class StopSignals : public ::testing::TestWithParam<Row> {};

TEST_P(StopSignals, EndPromptlyWithTheirStatusAndLeaveNothingBehind) {
  const Row& row = GetParam();
  if (row.needs_namespaces && !find_ip_program()) GTEST_SKIP() << "the ip program is not installed";
  if (row.needs_namespaces) {
    if (const std::string why = enable_network_namespaces(); !why.empty()) GTEST_SKIP() << why;
  }
  Stage stage;
  stage.program = bin_dir() / "ovix";
  std::vector<std::string> args = row.prepare(stage);
  ASSERT_FALSE(HasFatalFailure());
  // A run first, so that the files every run keeps (logs, the SDK's state) are there before.
  (void)run_program(bin_dir() / "ovix", {"logs", "path"}, {.env = stage.env()});
  const std::set<std::string> home_before = tree(stage.home.path());
  const std::set<std::string> tmp_before = tree(stage.tmp.path());
  const std::string log_before = operation_log(stage.logs);

  Child child(stage.program, args,
              {.env = stage.env(), .stderr_file = stage.home.path() / "stderr.txt"});
  ASSERT_TRUE(row.reach(stage, child))
      << "the command never got to the moment of the stop; stderr: "
      << read_file(stage.home.path() / "stderr.txt");
  const auto sent = std::chrono::steady_clock::now();
  child.kill(row.signal);
  if (row.second_signal != 0) {
    if (row.second_once_closed) {
      EXPECT_TRUE(wait_until(
          [&] {
            return operation_log(stage.logs).find("\"phase\":\"finished\"", log_before.size()) !=
                   std::string::npos;
          },
          5s))
          << "the run's operation log never got its closing record";
    } else {
      std::this_thread::sleep_for(20ms);  // the first one is being handled
    }
    child.kill(row.second_signal);
  }
  if (row.after_signal) row.after_signal(stage);
  const int status = child.wait();
  const auto took = std::chrono::steady_clock::now() - sent;
  const std::string err = read_file(stage.home.path() / "stderr.txt");
  EXPECT_EQ(status, status_after(row.signal)) << err;
  EXPECT_EQ(child.term_signal(), row.signal) << "the process ends by the signal that stopped it";
  const auto limit = kSanitized ? row.limit * 3 : row.limit;
  EXPECT_LT(took, limit) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                         << " ms";

  // Nothing left behind but what a run keeps on purpose.
  for (const std::string& path : tree(stage.tmp.path())) {
    EXPECT_TRUE(tmp_before.contains(path)) << "left in TMPDIR: " << path;
  }
  std::vector<std::string> kept = {"logs", ".ovix/logs", ".ovix/telemetry", "stderr.txt"};
  kept.insert(kept.end(), row.kept.begin(), row.kept.end());
  for (const std::string& path : tree(stage.home.path())) {
    if (home_before.contains(path)) continue;
    bool on_purpose = false;
    for (const std::string& k : kept)
      on_purpose = on_purpose || path == k || path.starts_with(k + "/");
    EXPECT_TRUE(on_purpose) << "left in HOME: " << path;
  }

  // The operation log's closing record, with the signal's exit code.
  const std::string op_log = operation_log(stage.logs).substr(log_before.size());
  if (row.operation_log) {
    const int code = row.signal == SIGINT ? 130 : 128 + row.signal;
    EXPECT_NE(op_log.find("\"phase\":\"finished\""), std::string::npos) << op_log;
    EXPECT_NE(op_log.find("\"exit_code\":" + std::to_string(code)), std::string::npos) << op_log;
  }

  // The usage event tells the stop.
  const std::vector<base::json::Value> events = command_events(stage.home.path());
  ASSERT_EQ(events.size(), 1u) << "one usage event for the run";
  const base::json::Value* reason = events[0].find("reason");
  EXPECT_TRUE(reason != nullptr && reason->is_string() && reason->as_string() == "interrupted");
  const base::json::Value* code = events[0].find("exit_code");
  EXPECT_TRUE(code != nullptr && code->is_number() &&
              code->as_number().as_u64() ==
                  (row.signal == SIGINT ? 130u : 128u + static_cast<unsigned>(row.signal)));

  // The device is free for another process at once: nothing the stopped run was granted is
  // left held.
  if ((stage.sim || stage.netsim) && row.device_free) {
    Child& device = stage.sim ? *stage.sim->process : *stage.netsim;
    device.kill(SIGUSR1);
    const RunResult got =
        stage.sim ? run_program(bin_dir() / "ovix",
                                {"get", "hw_version", "--address", stage.sim->address},
                                {.env = stage.env()})
                  : run_program(stage.program,
                                {"netns", "exec", stage.pair->a(), (bin_dir() / "ovix").string(),
                                 "get", "hw_version", "--address", kNetDevice},
                                {.env = stage.env()});
    EXPECT_EQ(got.exit_code, 0) << "the device is still held: " << got.out << got.err;
    EXPECT_EQ(got.err.find("Session already exists"), std::string::npos) << got.err;
  }
  if (row.check) row.check(stage);
  if (row.check_out) {
    std::string out;
    while (const std::optional<std::string> line = child.read_line(1s)) out += *line + "\n";
    row.check_out(out);
  }
}

// --- what the rows share -------------------------------------------------------------------

/// A device whose every answer comes `delay_ms` late, traced.
std::function<std::vector<std::string>(Stage&)> late_device(const std::string& kind,
                                                            const char* delay_ms,
                                                            std::vector<std::string> args) {
  return [kind, delay_ms, args](Stage& stage) {
    std::vector<std::string> options = {"--reply-delay-ms", delay_ms, "--trace"};
    if (kind == "glove")
      options.insert(options.end(), {"--device-layer", "--sn", "ZG1J000000000031"});
    stage.sim = kind == "glove" ? start_sim("glove", options) : start_hand(options);
    std::vector<std::string> out = args;
    for (std::string& a : out) {
      if (a.starts_with("@/")) a = (stage.home.path() / a.substr(2)).string();
    }
    return at(*stage.sim, out);
  };
}

/// The device's trace shows `needle` (the request of the wait under way).
std::function<bool(Stage&, Child&)> device_saw(std::string needle) {
  return [needle](Stage& stage, Child&) {
    if (!stage.sim->wait_for(needle, 15s)) return false;
    std::this_thread::sleep_for(100ms);  // the command is inside the wait
    return true;
  };
}

/// The command printed `lines` lines on standard output.
std::function<bool(Stage&, Child&)> printed(int lines) {
  return [lines](Stage&, Child& child) {
    for (int i = 0; i < lines; ++i) {
      if (!child.read_line(20s)) return false;
    }
    return true;
  };
}

constexpr const char* kDiscover = R"("rx":"0x00")";
constexpr const char* kHello = R"("rx":"0x02")";
constexpr const char* kGranted = R"("rx":"0x20")";

/// Every calibration run of `home` ended "cancelled".
void runs_cancelled(Stage& stage) {
  const fs::path root = stage.home.path() / ".ovix" / "calibration" / "recordings";
  int runs = 0;
  std::error_code ec;
  for (const auto& run : fs::directory_iterator(root, ec)) {
    ++runs;
    const std::string manifest = read_file(run.path() / "manifest.json");
    EXPECT_NE(manifest.find("\"status\": \"cancelled\""), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("\"ended_at\""), std::string::npos) << manifest;
  }
  EXPECT_GT(runs, 0) << "no calibration run";
}

Row hand_model(int signal, int second_signal = 0, bool second_once_closed = false) {
  std::string name = "calib_hand_model_" + signal_name(signal);
  if (second_signal != 0) name += "_then_" + signal_name(second_signal);
  if (second_once_closed) name += "_once_closed";
  Row row{std::move(name),
          signal,
          [](Stage& stage) {
            stage.sim = start_sim("glove", {"--device-layer", "--sn", "ZG1J000000000031"});
            write_named_user(stage.home);
            return std::vector<std::string>{"--jsonl", "calib", "hand-model", "--address",
                                            stage.sim->address};
          },
          printed(3),
          {},
          {".ovix/calibration", ".ovix/sdk"},
          true,
          6000ms,
          runs_cancelled};
  row.second_signal = second_signal;
  row.second_once_closed = second_once_closed;
  return row;
}

/// Checks that `out` is the error document of a run its Ctrl+C ended: it says so and carries
/// the stop's code.
void says_interrupted(const std::string& out) {
  const auto document = base::json::parse(out);
  ASSERT_TRUE(document) << out;
  const base::json::Value* error = document->find("error");
  ASSERT_NE(error, nullptr) << out;
  const base::json::Value* reason = error->find("reason");
  const base::json::Value* code = error->find("code");
  EXPECT_TRUE(reason != nullptr && reason->is_string() && reason->as_string() == "interrupted")
      << out;
  EXPECT_TRUE(code != nullptr && code->is_number() && code->as_number().as_u64() == 130u) << out;
}

/// `user import` of a bundle that arrives through a named pipe, stopped while it copies; in
/// the output form `mode` ("--json", "--jsonl" or "" for the human one).
Row user_import(int signal, std::string mode = "") {
  auto writer = std::make_shared<int>(-1);
  Row row{
      "user_import_" + (mode.empty() ? "" : mode.substr(2) + "_") + signal_name(signal),
      signal,
      [mode](Stage& stage) {
        // A real bundle: exported from a home of its own.
        TempDir source;
        Env env = ovix_env(source, {{"NO_COLOR", "1"}, {"TMPDIR", stage.tmp.path().string()}});
        EXPECT_EQ(
            run_program(bin_dir() / "ovix", {"user", "create", "alice", "--switch"}, {.env = env})
                .exit_code,
            0);
        const std::string registry = read_file(source.path() / ".ovix/sdk/users/registry.toml");
        std::smatch m;
        EXPECT_TRUE(std::regex_search(
            registry, m, std::regex("user_id = \"(u_[0-9a-f-]+)\"\\s*display_name = \"alice\"")));
        const fs::path models = source.path() / ".ovix/sdk/users" / m[1].str() / "models";
        fs::create_directories(models);
        std::ofstream(models / "left_hand.urdf") << "<robot name=\"left\"/>";
        const fs::path bundle = source.path() / "alice.zip";
        EXPECT_EQ(run_program(bin_dir() / "ovix", {"user", "export", bundle.string()}, {.env = env})
                      .exit_code,
                  0);
        stage.fifo = (stage.bin.path() / "bundle.zip").string();
        EXPECT_EQ(::mkfifo(stage.fifo.c_str(), 0600), 0);
        fs::copy_file(bundle, stage.bin.path() / "whole.zip");
        std::vector<std::string> args = {"user", "import", stage.fifo, "--as", "cut"};
        if (!mode.empty()) args.insert(args.begin(), mode);
        return args;
      },
      [writer](Stage& stage, Child&) {
        *writer =
            ::open(stage.fifo.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the import to open it
        if (*writer < 0) return false;
        const std::string bytes = read_file(stage.bin.path() / "whole.zip");
        const std::string half = bytes.substr(0, bytes.size() / 2);
        if (::write(*writer, half.data(), half.size()) != static_cast<ssize_t>(half.size()))
          return false;
        // The working copy has begun.
        return wait_until([&] { return holds_file(stage.tmp.path(), ".tmp"); }, 10s);
      },
      // The writer stays silent after the stop: the import ends without its input's end (were
      // the pipe closed now, its end and the stop would race to the command).
      {},
      {".ovix/sdk"},
      true,
      1000ms,
      [writer](Stage& stage) {
        if (*writer >= 0) ::close(*writer);
        *writer = -1;
        const RunResult users =
            run_program(bin_dir() / "ovix", {"user", "list"}, {.env = stage.env()});
        EXPECT_EQ(users.out.find("cut"), std::string::npos) << users.out;
      }};
  // The copy the stop cut short is the stop's end, not a failure of the bundle's file.
  if (!mode.empty()) row.check_out = says_interrupted;
  return row;
}

/// A hand model of `n` bytes of random letters, which deflate shrinks by a quarter only.
std::string big_hand_model(std::size_t n, unsigned seed) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 next(seed);
  std::string out = "<robot name=\"big\">";
  out.reserve(n + 32);
  while (out.size() < n) out.push_back(kLetters[next() & 63]);
  return out + "</robot>";
}

/// Gives the current user "alice" of `home` two hand models of 16 MB each: a bundle of them is
/// about 24 MB.
void give_big_hand_models(const fs::path& home) {
  write_named_user(home);
  const fs::path models = home / ".ovix" / "sdk" / "users" / "u_alice" / "models";
  fs::create_directories(models);
  std::ofstream(models / "left_hand.urdf") << big_hand_model(16 << 20, 1);
  std::ofstream(models / "right_hand.urdf") << big_hand_model(16 << 20, 2);
}

/// Whether an entry whose name starts with `prefix` is in `dir`.
bool holds_entry(const fs::path& dir, const std::string& prefix) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with(prefix)) return true;
  }
  return false;
}

/// How many entries whose names start with `prefix` are in `dir`.
int entries_named(const fs::path& dir, const std::string& prefix) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    n += e.path().filename().string().starts_with(prefix) ? 1 : 0;
  return n;
}

/// The moments of a bundle's import, in their order.
enum class ImportMoment {
  Staging,     ///< the bundle checked: an extraction folder in TMPDIR
  Rewriting,   ///< the copy with the new owner written: a second copy there
  Installing,  ///< the new copy staged for the user's storage: an extraction folder beside both
};

const char* moment_name(ImportMoment moment) {
  switch (moment) {
    case ImportMoment::Staging:
      return "staging";
    case ImportMoment::Rewriting:
      return "rewriting";
    case ImportMoment::Installing:
      return "installing";
  }
  return "";
}

/// `user import` of a 24 MB bundle, stopped at `moment`; in the output form `mode` ("--json" or
/// "" for the human one).
Row big_import(int signal, ImportMoment moment, std::string mode = "") {
  Row row{"user_import_24MB_" + std::string(moment_name(moment)) + "_" +
              (mode.empty() ? "" : mode.substr(2) + "_") + signal_name(signal),
          signal,
          [mode](Stage& stage) {
            TempDir source;
            give_big_hand_models(source.path());
            const fs::path bundle = stage.bin.path() / "big.zip";
            Env env = ovix_env(source, {{"NO_COLOR", "1"}, {"TMPDIR", stage.tmp.path().string()}});
            EXPECT_EQ(
                run_program(bin_dir() / "ovix", {"user", "export", bundle.string()}, {.env = env})
                    .exit_code,
                0);
            EXPECT_GT(fs::file_size(bundle), 20u << 20);
            std::vector<std::string> args = {"user", "import", bundle.string(), "--as", "big"};
            if (!mode.empty()) args.insert(args.begin(), mode);
            return args;
          },
          [moment](Stage& stage, Child&) {
            return wait_until(
                [&] {
                  const bool extracting = holds_entry(stage.tmp.path(), "ovix-user-data-");
                  switch (moment) {
                    case ImportMoment::Staging:
                      return extracting;
                    case ImportMoment::Rewriting:
                      return entries_named(stage.tmp.path(), ".tmp") >= 2;
                    case ImportMoment::Installing:
                      return extracting && entries_named(stage.tmp.path(), ".tmp") >= 2;
                  }
                  return false;
                },
                20s);
          },
          {},
          {".ovix/sdk"},
          true,
          1000ms,
          [](Stage& stage) {
            const RunResult users =
                run_program(bin_dir() / "ovix", {"user", "list"}, {.env = stage.env()});
            EXPECT_EQ(users.out.find("big"), std::string::npos) << users.out;
            const fs::path dir = stage.home.path() / ".ovix" / "sdk" / "users";
            EXPECT_FALSE(holds_entry(dir, ".staged-")) << "a staged user stayed";
          }};
  // The step the stop cut short is the stop's end, not a failure of the bundle.
  if (!mode.empty()) row.check_out = says_interrupted;
  return row;
}

/// `user export` of 24 MB, stopped while the archive is compressed: no output file, or the
/// previous one as it was.
Row big_export(int signal, bool previous) {
  return {"user_export_24MB_" + std::string(previous ? "over_a_bundle_" : "") + signal_name(signal),
          signal,
          [previous](Stage& stage) {
            give_big_hand_models(stage.home.path());
            const fs::path out = stage.bin.path() / "out.zip";
            if (previous) std::ofstream(out) << "the previous bundle";
            return std::vector<std::string>{"user", "export", out.string(), "--force"};
          },
          [](Stage& stage, Child&) {
            // libzip's file beside the export's temporary one: the compression has begun.
            return wait_until([&] { return holds_entry(stage.bin.path(), ".out.zip."); }, 20s);
          },
          {},
          {".ovix/sdk"},
          true,
          1000ms,
          [previous](Stage& stage) {
            std::vector<std::string> names;
            for (const auto& e : fs::directory_iterator(stage.bin.path()))
              names.push_back(e.path().filename().string());
            if (previous) {
              EXPECT_EQ(names, std::vector<std::string>{"out.zip"});
              EXPECT_TRUE(read_file(stage.bin.path() / "out.zip") == "the previous bundle")
                  << "the previous bundle was replaced";
            } else {
              EXPECT_EQ(names, std::vector<std::string>{});
            }
          }};
}

/// `n` bytes that deflate leaves about as long: a download of them in a zip trickles for as
/// many chunks.
std::string incompressible(std::size_t n) {
  std::mt19937 next(7);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(next() & 0xFF);
  return out;
}

/// `update` of a release whose archive trickles, stopped while it is written.
Row update(int signal) {
  return {"update_" + signal_name(signal),
          signal,
          [](Stage& stage) {
            stage.host = std::make_unique<FakeCodeHost>();
            stage.program = stage.bin.path() / "ovix";
            fs::copy_file(bin_dir() / "ovix", stage.program);
            const std::string name = "ovix_2026.12.1_x86_64-unknown-linux-gnu.zip";
            // About 200 pauses long: the stop comes while the download is under way.
            const std::string archive = make_zip({{"ovix", incompressible(200 * 1024)}});
            stage.host->assets[name] = {archive, 0ms, std::nullopt, 5ms};
            stage.host->latest_status = 200;
            stage.host->latest_body = release_json(
                "v2026.12.1", "https://example.invalid/releases/v2026.12.1", std::nullopt,
                {{name, archive.size(), sha256_digest(archive), stage.host->download_url(name)}});
            return std::vector<std::string>{"update"};
          },
          [](Stage& stage, Child&) {
            return wait_until([&] { return holds_file(stage.bin.path(), ".ovix-update-"); }, 15s);
          },
          {},
          {".ovix/cli", ".ovix/sdk"},
          true,
          1000ms,
          [](Stage& stage) {
            std::vector<std::string> names;
            for (const auto& e : fs::directory_iterator(stage.bin.path()))
              names.push_back(e.path().filename().string());
            EXPECT_EQ(names, std::vector<std::string>{"ovix"});
          }};
}

Row connecting(std::string name, int signal, const std::string& kind, const char* delay_ms,
               const char* trace, std::vector<std::string> args, bool operation_log = true) {
  Row row{std::move(name) + "_" + signal_name(signal),
          signal,
          late_device(kind, delay_ms, std::move(args)),
          device_saw(trace),
          {},
          {".ovix/sdk"},
          operation_log,
          1000ms};
  return row;
}

/// A device that answers at once, stopped once its trace shows `needle`.
Row traced(std::string name, int signal, std::string needle, std::vector<std::string> args,
           std::chrono::milliseconds limit) {
  return {std::move(name) + "_" + signal_name(signal),
          signal,
          [args](Stage& stage) {
            stage.sim = start_hand({"--trace"});
            std::vector<std::string> out = args;
            for (std::string& a : out) {
              if (a.starts_with("@/")) a = (stage.home.path() / a.substr(2)).string();
            }
            return at(*stage.sim, out);
          },
          [needle](Stage& stage, Child&) { return stage.sim->wait_for(needle, 15s); },
          {},
          {".ovix/sdk"},
          true,
          limit};
}

/// A command that finds its device by serial number (a broadcast search): it runs in a network
/// namespace of the test's own, the device in the other, whose every answer is late.
Row searched(std::string name, int signal, std::string kind, std::string sn,
             std::vector<std::string> sim_args, std::vector<std::string> args, std::string needle) {
  Row row{std::move(name) + "_" + signal_name(signal),
          signal,
          [kind, sn, sim_args, args](Stage& stage) -> std::vector<std::string> {
            const auto ip = find_ip_program();
            stage.pair = std::make_unique<NamespacePair>(*ip, "10.203.49");
            EXPECT_EQ(stage.pair->error(), "");
            std::vector<std::string> device = {
                "netns",          "exec",   stage.pair->b(), (bin_dir() / "ovix-sim").string(),
                "--kind",         kind,     "--sn",          sn,
                "--device-layer", "--bind", kNetDevice,      "--discovery-bind",
                "0.0.0.0:50000",  "--trace"};
            device.insert(device.end(), sim_args.begin(), sim_args.end());
            stage.netsim = std::make_unique<Child>(*ip, device);
            EXPECT_TRUE(stage.netsim->read_line(10s)) << "ovix-sim did not start";
            stage.program = *ip;
            std::vector<std::string> out = {"netns", "exec", stage.pair->a(),
                                            (bin_dir() / "ovix").string()};
            for (const std::string& a : args)
              out.push_back(a == "@" ? stage.home.path().string() : a);
            return out;
          },
          [needle](Stage& stage, Child&) {
            for (;;) {
              const auto line = stage.netsim->read_line(15s);
              if (!line) return false;
              if (line->find(needle) != std::string::npos) break;
            }
            std::this_thread::sleep_for(300ms);  // the command is inside the wait
            return true;
          },
          {},
          {".ovix/sdk"},
          true,
          1000ms};
  row.needs_namespaces = true;
  return row;
}

Row streaming(std::string name, int signal, std::vector<std::string> args, bool operation_log) {
  return {std::move(name) + "_" + signal_name(signal),
          signal,
          [args](Stage& stage) {
            stage.sim = start_hand({});
            return at(*stage.sim, args);
          },
          printed(2),
          {},
          {".ovix/sdk"},
          operation_log,
          1000ms};
}

// --- the tables ----------------------------------------------------------------------------

INSTANTIATE_TEST_SUITE_P(
    Streaming, StopSignals,
    ::testing::Values(streaming("sub", SIGINT, {"--jsonl", "sub", "joint_states"}, false),
                      streaming("sub", SIGTERM, {"--jsonl", "sub", "joint_states"}, false),
                      streaming("sub", SIGHUP, {"--jsonl", "sub", "joint_states"}, false)),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Connecting, StopSignals,
    ::testing::Values(
        connecting("get", SIGTERM, "hand2", "800", kHello, {"get", "hw_version"}),
        connecting("resources", SIGHUP, "hand2", "800", kHello, {"resources"}),
        connecting("device_list", SIGTERM, "hand2", "800", kHello, {"device", "list"}),
        connecting("viz", SIGHUP, "hand2", "2000", kDiscover, {"viz"}),
        connecting("doctor", SIGTERM, "hand2", "800", kHello, {"--json", "doctor"}),
        connecting("upgrade", SIGHUP, "hand2", "800", kGranted, {"--json", "upgrade", "--check"}),
        connecting("upgrade_rollback", SIGTERM, "hand2", "2000", kDiscover,
                   {"upgrade", "rollback", "--yes"}),
        connecting("set", SIGTERM, "hand2", "800", kHello, {"set", "led/brightness", "200"}),
        connecting("logs_export", SIGTERM, "hand2", "2000", kDiscover,
                   {"logs", "export", "--output", "@/bundle.zip"})),
    [](const auto& info) { return info.param.name; });

// While the device's logs are read in the export's own session (its snapshot waits for
// frames).
INSTANTIATE_TEST_SUITE_P(
    Working, StopSignals,
    ::testing::Values(traced("logs_export", SIGINT, R"("rx":"0x32")",
                             {"logs", "export", "--output", "@/bundle.zip"}, 1000ms),
                      traced("logs_export", SIGHUP, R"("rx":"0x32")",
                             {"logs", "export", "--output", "@/bundle.zip"}, 1000ms)),
    [](const auto& info) { return info.param.name; });

// Found by serial number in namespaces of the test's own: while the session's first reads wait
// for their late answers, or while the search waits for the device.
const std::vector<std::string> kGetsLate = {"--get-delay-ms", "4000"};
const std::vector<std::string> kAllLate = {"--reply-delay-ms", "2000"};
constexpr const char* kTimeSync = R"("rx":"0x0C")";
INSTANTIATE_TEST_SUITE_P(
    Searching, StopSignals,
    ::testing::Values(searched("logs_dump", SIGTERM, "hand2", "ZH2K000000000048", kGetsLate,
                               {"--sn", "ZH2K000000000048", "logs", "dump", "--output", "@"},
                               kTimeSync),
                      searched("calib_tactile", SIGHUP, "glove", "ZG1J000000000048", kGetsLate,
                               {"--sn", "ZG1J000000000048", "calib", "tactile"}, kTimeSync),
                      searched("device_reboot", SIGTERM, "hand2", "ZH2K000000000048", kAllLate,
                               {"--sn", "ZH2K000000000048", "device", "reboot", "-y"}, kDiscover)),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Calibration, StopSignals,
                         ::testing::Values(hand_model(SIGTERM), hand_model(SIGHUP),
                                           hand_model(SIGINT, SIGTERM),
                                           hand_model(SIGINT, SIGTERM, true)),
                         [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Files, StopSignals,
                         ::testing::Values(user_import(SIGINT), user_import(SIGTERM),
                                           user_import(SIGINT, "--json"),
                                           user_import(SIGINT, "--jsonl"), update(SIGINT),
                                           update(SIGHUP)),
                         [](const auto& info) { return info.param.name; });

// A bundle of 24 MB imported or exported.
INSTANTIATE_TEST_SUITE_P(Bundles, StopSignals,
                         ::testing::Values(big_import(SIGINT, ImportMoment::Staging),
                                           big_import(SIGTERM, ImportMoment::Rewriting),
                                           big_import(SIGHUP, ImportMoment::Staging),
                                           big_import(SIGINT, ImportMoment::Staging, "--json"),
                                           big_import(SIGINT, ImportMoment::Rewriting, "--json"),
                                           big_import(SIGINT, ImportMoment::Installing, "--json"),
                                           big_export(SIGINT, false), big_export(SIGTERM, true),
                                           big_export(SIGHUP, false)),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace stop_e2e
}  // namespace ovix::test
