// Runs that end in parsing start no thread; a command's run does start the runtime's workers.
// A run that makes no HTTP request does not load the HTTP library.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/ovix_run.hpp"
#include "support/process.hpp"
#include "support/sanitizers.hpp"
#include "support/temp_dir.hpp"

namespace ovix::test {
namespace {

struct ThreadCount {
  int exit_code;
  bool probed;  ///< the probe was loaded into the run (else `threads` counts nothing)
  int threads;
};

// A sanitizer runtime must come first among the libraries of a process, so a preloaded probe
// cannot run beside it (kSanitized).

/// Runs ovix with the thread probe preloaded; counts the threads it started. The probe is named
/// by its file name and found through the library path: LD_PRELOAD splits its value at spaces,
/// which a path to the build may hold.
ThreadCount run_counting_threads(const std::vector<std::string>& args) {
  TempDir home;
  const std::filesystem::path probe_file = home.path() / "threads.txt";
  const RunResult r =
      run_program(bin_dir() / "ovix", args,
                  {.env = ovix_env(home, {{"LD_PRELOAD", "libovix_thread_probe.so"},
                                          {"LD_LIBRARY_PATH", bin_dir().string()},
                                          {"OVIX_THREAD_PROBE_FILE", probe_file.string()}})});
  std::ifstream in(probe_file);
  ThreadCount count{r.exit_code, false, 0};
  for (std::string line; std::getline(in, line);) {
    if (line == "loaded") count.probed = true;
    if (line == "thread") ++count.threads;
  }
  return count;
}

TEST(CliStartup, RunsThatEndInParsingStartNoThread) {
  if (kSanitized) GTEST_SKIP() << "the thread probe cannot be preloaded beside a sanitizer";
  struct Row {
    std::vector<std::string> args;
    int exit_code;
  };
  const Row rows[] = {
      {{"--version"}, 0},
      {{"--version", "--json"}, 0},
      {{"completions", "bash"}, 0},
      {{"--help"}, 0},
      {{"--bogus"}, 2},
  };
  for (const Row& row : rows) {
    const ThreadCount r = run_counting_threads(row.args);
    EXPECT_EQ(r.exit_code, row.exit_code) << row.args[0];
    EXPECT_TRUE(r.probed) << row.args[0] << ": the thread probe was not loaded";
    EXPECT_EQ(r.threads, 0) << row.args[0];
  }
}

TEST(CliStartup, ACommandStartsTheTwoRuntimeWorkers) {
  if (kSanitized) GTEST_SKIP() << "the thread probe cannot be preloaded beside a sanitizer";
  // The probe sees them (so the check above is no accident), and there are two, not one per
  // processor.
  const ThreadCount r = run_counting_threads({"user", "list"});
  ASSERT_TRUE(r.probed) << "the thread probe was not loaded";
  EXPECT_GE(r.threads, 2);
  // The two workers, the SDK log's writer, the telemetry worker and the thread the synchronous
  // command runs on while a worker listens for a stop signal.
  EXPECT_LE(r.threads, 5);
}

TEST(CliStartup, RunsWithoutAnHttpRequestNeverLoadTheHttpLibrary) {
  // libcurl and the two dozen libraries under it are opened by the HTTP client on its first
  // request; the loader's own trace lists every object a run maps.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, std::vector<std::string>{"user", "list"}}) {
    TempDir home;
    const RunResult r =
        run_program(bin_dir() / "ovix", args, {.env = ovix_env(home, {{"LD_DEBUG", "files"}})});
    EXPECT_EQ(r.exit_code, 0) << args[0];
    EXPECT_NE(r.err.find("file=libfmt"), std::string::npos) << args[0] << ": no loader trace";
    EXPECT_EQ(r.err.find("libcurl"), std::string::npos) << args[0];
  }
}

}  // namespace
}  // namespace ovix::test
