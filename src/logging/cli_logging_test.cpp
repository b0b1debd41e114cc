#include "logging/cli_logging.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "sdk/logs/sdk_logger.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/own_process.hpp"
#include "support/temp_dir.hpp"

namespace ovix::cli {
namespace {

namespace fs = std::filesystem;

// The command line's test binary does not link the shared test support: a scratch folder of
// its own.
using ScratchDir = test::TempDir;

EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

TEST(CliLogDir, VariablesInOrderOfPrecedence) {
  const fs::path cwd = fs::current_path();
  struct Row {
    std::map<std::string, std::string> env;
    fs::path expected;
  };
  const Row rows[] = {
      {{{"OVIX_CLI_LOGS_DIR", "/var/cli"}, {"OVIX_LOGS_DIR", "/var/all"}}, "/var/cli"},
      {{{"OVIX_CLI_LOGS_DIR", "   "}, {"OVIX_LOGS_DIR", "/var/all"}}, "/var/all"},
      {{{"OVIX_CLI_LOGS_DIR", "\t\u3000"}, {"OVIX_LOGS_DIR", "/var/all"}}, "/var/all"},
      {{{"OVIX_LOGS_DIR", "/var/all"}}, "/var/all"},
      {{{"OVIX_CLI_LOGS_DIR", "logs2"}}, cwd / "logs2"},
      // The value is used untrimmed, and a value that is not UTF-8 is used as it is.
      {{{"OVIX_CLI_LOGS_DIR", " /var/cli "}}, cwd / " /var/cli "},
      {{{"OVIX_CLI_LOGS_DIR", "\xff"}, {"OVIX_LOGS_DIR", "/var/all"}}, cwd / "\xff"},
  };
  for (const Row& row : rows) {
    auto dir = compute_cli_log_dir(env_of(row.env));
    ASSERT_TRUE(dir) << dir.error().message;
    EXPECT_EQ(*dir, row.expected);
  }
}

TEST(CliLogDir, DefaultsToTheHomeDirectory) {
  ScratchDir home;
  test::ScopedEnv env({{"USERPROFILE", std::nullopt}, {"HOME", home.path().string()}});
  auto dir = compute_cli_log_dir(env_of({{"OVIX_CLI_LOGS_DIR", ""}}));
  env.set("USERPROFILE", "relative");
  env.set("HOME", std::nullopt);
  auto from_account = compute_cli_log_dir(env_of({}));
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, home / ".ovix" / "logs");
  ASSERT_TRUE(from_account);
  EXPECT_TRUE(from_account->is_absolute());
  EXPECT_EQ(from_account->filename(), "logs");
}

TEST(CliLogging, OvixLogOffValues) {
  for (const char* off : {"off", "OFF", "Off", " off ", "\toff\n", "\u00a0off"}) {
    EXPECT_TRUE(log_switched_off(std::string(off))) << off;
  }
  for (const char* on : {"false", "0", "of", "offf", "o ff", "",
                         "\xff"
                         "off"}) {
    EXPECT_FALSE(log_switched_off(std::string(on))) << on;
  }
  EXPECT_FALSE(log_switched_off(std::nullopt));
}

TEST(CliLogging, TodaysOperationLogIsNamedByTheLocalDate) {
  const std::string name = todays_operation_log("/logs").filename().string();
  ASSERT_EQ(name.size(), std::string("cli_2026-12-21.jsonl").size());
  EXPECT_TRUE(name.starts_with("cli_"));
  EXPECT_TRUE(name.ends_with(".jsonl"));
  EXPECT_EQ(todays_operation_log("/logs").parent_path(), "/logs");
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

using test::read_file;

// Start-up starts the process's one logger, so each case runs in a child process of its own.
class CliLoggingStartUp : public ::testing::Test {
 protected:
  // In the child: prepares eight operation logs of earlier days and one SDK file, runs the
  // start-up step with OVIX_LOG set to `ovix_log` (unset when null), and expects the directory
  // then to hold what `expect_sdk_log` says.
  static void run(const fs::path& home, const char* ovix_log, bool expect_sdk_log) {
    const fs::path logs = home / "logs";
    fs::create_directories(logs);
    for (int day = 1; day <= 8; ++day) {
      std::ofstream(logs / ("cli_2020-01-0" + std::to_string(day) + ".jsonl")) << "{}\n";
    }
    std::ofstream(logs / "sdk_2020-01-01.log") << "old\n";
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("USERPROFILE");
    ::setenv("OVIX_CLI_LOGS_DIR", logs.c_str(), 1);
    ::unsetenv("OVIX_LOG_FILTER");
    if (ovix_log) {
      ::setenv("OVIX_LOG", ovix_log, 1);
    } else {
      ::unsetenv("OVIX_LOG");
    }
    auto setup = init_cli_logging();
    ASSERT_TRUE(setup) << "setup failed: " << setup.error().message;
    sdk::flush_sdk_log();

    const auto names = names_in(logs);
    bool ok = !names.contains("cli_2020-01-01.jsonl") && names.contains("cli_2020-01-02.jsonl") &&
              names.contains("cli_2020-01-08.jsonl") && names.contains("sdk_2020-01-01.log");
    int sdk_files = 0;
    std::string sdk_text;
    for (const auto& name : names) {
      if (name.starts_with("sdk_") && name != "sdk_2020-01-01.log") {
        ++sdk_files;
        sdk_text = read_file(logs / name);
      }
    }
    if (expect_sdk_log) {
      ok = ok && sdk_files == 1 &&
           sdk_text.find(" INFO  ovix_sdk] SDK log file: ") != std::string::npos &&
           sdk_text.find(" INFO  ovix_sdk] Ovix SDK 2026.11.9 (") != std::string::npos;
    } else {
      ok = ok && sdk_files == 0 && !sdk::sdk_logger_started();
    }
    if (!ok) {
      for (const auto& name : names) std::fprintf(stderr, "%s\n", name.c_str());
      std::fprintf(stderr, "%s", sdk_text.c_str());
    }
    // The child's end runs no destructor: it removes the folder it may have made itself (a
    // death test's re-run builds its own fixture).
    std::error_code ignored;
    fs::remove_all(home, ignored);
    EXPECT_TRUE(ok);
  }

  ScratchDir home;
};

TEST_F(CliLoggingStartUp, StartsTheSdkLoggerAtInfoAndCleansOldOperationLogs) {
  test::in_own_process([this] { run(home.path(), nullptr, true); });
}

TEST_F(CliLoggingStartUp, OvixLogOffStartsNoFileLogging) {
  test::in_own_process([this] { run(home.path(), " OFF ", false); });
}

TEST_F(CliLoggingStartUp, OtherOvixLogValuesStillLog) {
  test::in_own_process([this] { run(home.path(), "false", true); });
}

}  // namespace
}  // namespace ovix::cli
