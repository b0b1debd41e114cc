// `ovix logs export` of a week of logs beside `zip`: 200 MiB of dated text logs in 30 files,
// with secrets planted on every few lines, exported (redacted, ZIP level 6) as a user runs it
// (the test build with device I/O switched off, so nothing is scanned), against `zip -r -6 -q`
// of the same files; then the packing alone: zip_directory of the redacted files against `zip`
// of them. Each prints wall and CPU seconds of both and the ratios ours / zip (the goals: 1.5
// and 1.1 for the whole export on 8 cores; packing at least as fast as zip), and how many
// planted secrets the bundle still holds (0 expected). Wall time is the manual time.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "doctor/zip_directory.hpp"
#include "support/ovix_run.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ovix::test::TempDir;

constexpr std::size_t kTotalBytes = 200u << 20;
constexpr int kFiles = 30;
constexpr const char* kSecret = "sk_live_9f8e7d6c5b4a39281706";

std::string utc_date(int days_ago) {
  const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days_ago) * 86400;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

/// One log file of `bytes`: ordinary lines with an API key, a bearer token and a password
/// planted every fourth line.
void write_log(const fs::path& path, std::size_t bytes) {
  static const std::string kLines[] = {
      "2026-12-20T10:00:00.123Z INFO ovix_sdk::device: connected to device port 50000 frame 123456 "
      "len 744\n",
      "2026-12-20T10:00:00.456Z DEBUG ovix_client::stream: frame 123457 len 744 lag 3 ms queue 12 "
      "of 256\n",
      std::string("2026-12-20T10:00:01.000Z WARN cli: request api_key=") + kSecret +
          " retried after 200 ms\n",
      "2026-12-20T10:00:02.000Z INFO ovix_sdk::storage: saved calibration of user default in 4 "
      "ms\n",
      std::string("2026-12-20T10:00:03.000Z INFO net: Authorization: Bearer ") + kSecret +
          " host api\n",
      "2026-12-20T10:00:04.000Z INFO ovix_sdk::device: joint 7 temperature 41.5 C current 0.21 A\n",
      std::string("2026-12-20T10:00:05.000Z ERROR auth: password=") + kSecret + " refused\n",
      "2026-12-20T10:00:06.000Z DEBUG ovix_client::rpc: GET hw_version answered in 850 us\n",
  };
  std::string text;
  text.reserve(bytes + 256);
  for (std::size_t i = 0; text.size() < bytes; ++i) text += kLines[i % std::size(kLines)];
  std::ofstream(path, std::ios::binary)
      .write(text.data(), static_cast<std::streamsize>(text.size()));
}

/// The week of logs, made once: 4 sources on 7 days and two more files today.
struct LogWeek {
  TempDir home;
  fs::path logs = home.path() / ".ovix" / "logs";
  LogWeek() {
    fs::create_directories(logs);
    const char* sources[] = {"sdk", "stderr", "studio", "cli"};
    std::vector<fs::path> files;
    for (int day = 0; day < 7; ++day) {
      for (const char* s : sources)
        files.push_back(logs / (std::string(s) + "_" + utc_date(day) + ".log"));
    }
    files.push_back(logs / ("sdk_" + utc_date(0) + ".txt"));
    files.push_back(logs / ("cli_" + utc_date(0) + ".txt"));
    for (const fs::path& f : files) write_log(f, kTotalBytes / kFiles);
  }
};

const LogWeek& week() {
  static const LogWeek w;
  return w;
}

double child_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double self_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Timed {
  double wall = 0;
  double cpu = 0;
};

/// A program run to its end, timed: wall and the CPU of the child and its children.
Timed run_timed(const fs::path& program, const std::vector<std::string>& args,
                const ovix::test::RunOptions& options, ovix::test::RunResult* result = nullptr) {
  const double cpu0 = child_cpu_seconds();
  const auto t0 = Clock::now();
  ovix::test::RunResult r = ovix::test::run_program(program, args, options);
  const auto t1 = Clock::now();
  if (result) *result = std::move(r);
  return {seconds(t1 - t0), child_cpu_seconds() - cpu0};
}

ovix::test::RunOptions zip_options(const fs::path& cwd) {
  ovix::test::RunOptions o;
  o.env = {{"PATH", "/usr/bin:/bin"}};
  o.cwd = cwd;
  o.timeout = std::chrono::minutes(10);
  return o;
}

std::size_t occurrences_in(const fs::path& dir, const std::string& needle) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1))
      ++n;
  }
  return n;
}

void BM_LogsExportWeekVsZip(benchmark::State& state) {
  const LogWeek& w = week();
  TempDir out;
  const auto env = ovix::test::ovix_env(w.home, {{"OVIX_CLI_TEST_DISABLE_DEVICE_IO", "1"},
                                                 {"NO_COLOR", "1"},
                                                 {"TZ", "UTC"},
                                                 {"TMPDIR", out.path().string()}});
  ovix::test::RunOptions options;
  options.env = env;
  options.timeout = std::chrono::minutes(10);
  Timed ours, zip;
  double secrets = -1;
  for (auto _ : state) {
    fs::remove_all(out.path() / "bundle");
    fs::create_directories(out.path() / "bundle");
    ovix::test::RunResult r;
    ours = run_timed(ovix::test::ovix_program(env),
                     {"--json", "logs", "export", "--days", "7", "--output",
                      (out.path() / "bundle").string() + "/"},
                     options, &r);
    if (r.exit_code != 0) {
      state.SkipWithError(("logs export failed: " + r.err).c_str());
      return;
    }
    fs::remove(out.path() / "anchor.zip");
    zip =
        run_timed("/usr/bin/zip", {"-r", "-6", "-q", (out.path() / "anchor.zip").string(), "logs"},
                  zip_options(w.logs.parent_path()));
    state.SetIterationTime(ours.wall);
    // What the bundle holds: its text logs, for the planted secrets.
    std::smatch m;
    if (std::regex_search(r.out, m, std::regex("\"output_path\": \"([^\"]+)\""))) {
      fs::remove_all(out.path() / "unpacked");
      (void)ovix::test::run_program("/usr/bin/unzip",
                                    {"-q", m[1].str(), "-d", (out.path() / "unpacked").string()},
                                    zip_options(out.path()));
      secrets = static_cast<double>(occurrences_in(out.path() / "unpacked", kSecret));
    }
  }
  state.counters["ours_wall_s"] = ours.wall;
  state.counters["zip_wall_s"] = zip.wall;
  state.counters["wall_ratio"] = ours.wall / zip.wall;
  state.counters["ours_cpu_s"] = ours.cpu;
  state.counters["zip_cpu_s"] = zip.cpu;
  state.counters["cpu_ratio"] = ours.cpu / zip.cpu;
  state.counters["secrets_left"] = secrets;
}
BENCHMARK(BM_LogsExportWeekVsZip)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(2);

void BM_PackingRedactedLogsVsZip(benchmark::State& state) {
  const LogWeek& w = week();
  TempDir out;
  // The redacted logs, as the export stages them.
  const auto env = ovix::test::ovix_env(w.home, {{"OVIX_CLI_TEST_DISABLE_DEVICE_IO", "1"},
                                                 {"NO_COLOR", "1"},
                                                 {"TZ", "UTC"},
                                                 {"TMPDIR", out.path().string()}});
  ovix::test::RunOptions options;
  options.env = env;
  options.timeout = std::chrono::minutes(10);
  const auto r = ovix::test::run_program(
      ovix::test::ovix_program(env),
      {"--json", "logs", "export", "--days", "7", "--output", (out.path() / "bundle.zip").string()},
      options);
  const fs::path redacted = out.path() / "redacted";
  (void)ovix::test::run_program(
      "/usr/bin/unzip",
      {"-q", (out.path() / "bundle.zip").string(), "logs/*", "-d", redacted.string()},
      zip_options(out.path()));
  if (r.exit_code != 0 || !fs::exists(redacted / "logs")) {
    state.SkipWithError(("no redacted logs: " + r.err).c_str());
    return;
  }
  Timed ours, zip;
  for (auto _ : state) {
    fs::remove(out.path() / "ours.zip");
    const double cpu0 = self_cpu_seconds();
    const auto t0 = Clock::now();
    auto packed = ovix::doctor::zip_directory(redacted, out.path() / "ours.zip", 6);
    const auto t1 = Clock::now();
    ours = {seconds(t1 - t0), self_cpu_seconds() - cpu0};
    if (!packed) {
      state.SkipWithError(packed.error().message.c_str());
      return;
    }
    fs::remove(out.path() / "anchor.zip");
    zip =
        run_timed("/usr/bin/zip", {"-r", "-6", "-q", (out.path() / "anchor.zip").string(), "logs"},
                  zip_options(redacted));
    state.SetIterationTime(ours.wall);
  }
  state.counters["ours_wall_s"] = ours.wall;
  state.counters["zip_wall_s"] = zip.wall;
  state.counters["wall_ratio"] = ours.wall / zip.wall;
  state.counters["ours_cpu_s"] = ours.cpu;
  state.counters["zip_cpu_s"] = zip.cpu;
  state.counters["cpu_ratio"] = ours.cpu / zip.cpu;
}
BENCHMARK(BM_PackingRedactedLogsVsZip)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(2);

}  // namespace
