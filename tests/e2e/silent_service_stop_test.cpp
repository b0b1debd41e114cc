// A command stopped while one of its HTTP requests waits on a service that took the connection
// and never answers (each request's own limit is 10 s or more): the firmware catalog of
// `upgrade --check`, `upgrade --list` and an installation's plan, an installation's package
// download, the latest-version lookups of `doctor` (the CLI's and the SDK's), the firmware symbol
// file a device's log asks for, the hand-model description `viz` fetches and the telemetry
// upload beside a command. Stopped by Ctrl+C, a supervisor's SIGTERM or a closed terminal's SIGHUP,
// each ends within a second of the signal, by that signal, and closes its operation log as
// interrupted. A stopped download leaves nothing in its store (no empty folder either).
// (`update`'s own requests are tried the same way beside its other waits.)

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "firmware_e2e.hpp"
#include "param_e2e.hpp"
#include "support/catalog/firmware_catalog.hpp"
#include "support/files.hpp"
#include "support/http/silent_server.hpp"
#include "support/ovix_run.hpp"
#include "support/process.hpp"
#include "support/sanitizers.hpp"
#include "support/temp_dir.hpp"

namespace ovix::test {
namespace silent_service_stop_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr const char* kGloveSn = "ZG1K000000000139";

/// What a row's run talks to: the silent service, and the device and catalog it needs; `bin`
/// holds the programs a row puts on PATH.
struct Stage {
  SilentServer silent;
  FirmwareCatalog catalog;
  std::optional<SimDevice> device;
  TempDir bin;
};

/// One request that waits on the silent service.
struct Wait {
  std::string name;
  /// Starts the row's device (when it needs one) and points the command at the silent service;
  /// gives the command's arguments and the settings beside `ovix_env`'s.
  std::function<std::pair<std::vector<std::string>, Env>(Stage&)> arrange;
  /// The start of the request's target on the silent service.
  std::string path;
  /// The command keeps an operation log (`sub` keeps none).
  bool operation_log = true;
  /// The store (below HOME) that the request would have filled: nothing is left in it.
  std::string store;
};

/// The glove the firmware commands read (its serial number names the catalog's device type).
SimDevice& start_glove(Stage& stage) {
  stage.device = start_sim("glove", {"--sn", kGloveSn, "--upgrade", "--fw", "0.12.0"});
  return *stage.device;
}

Wait catalog_wait(std::string name, std::vector<std::string> args) {
  return {
      std::move(name),
      [args](Stage& stage) {
        return std::pair{at(start_glove(stage), args), Env{{"OVIX_API_URL", stage.silent.base()}}};
      },
      "/v2/firmwares"};
}

const Wait kPackage{"package_download",
                    [](Stage& stage) {
                      stage.catalog.add(catalog_firmware(0, 13, 0));
                      stage.catalog.set_download_base(stage.silent.base());
                      return std::pair{at(start_glove(stage), {"upgrade", "-y"}),
                                       Env{{"OVIX_API_URL", stage.catalog.base()}}};
                    },
                    "/packages/", true, ".ovix/cli/firmware"};

// The CLI's own version is found on PATH: then its latest one is looked up.
const Wait kDoctorLookup{"doctor_lookup",
                         [](Stage& stage) {
                           return std::pair{at(start_glove(stage), {"doctor"}),
                                            Env{{"OVIX_RELEASES_API_URL", stage.silent.base()},
                                                {"OVIX_CLI_UPDATE_REPO", "ovix-dev/ovix"},
                                                {"PATH", bin_dir().string() + ":/usr/bin:/bin"}}};
                         },
                         "/repos/ovix-dev/ovix/releases/latest"};

// An SDK is installed (the `python` on PATH reports one): then its latest version is looked up.
const Wait kDoctorSdkLookup{
    "doctor_sdk_lookup",
    [](Stage& stage) {
      const fs::path python = stage.bin / "python";
      std::ofstream(python)
          << "#!/bin/sh\necho 'OVIX_SDK_PROBE "
             "{\"status\":\"installed\",\"version\":\"1.0.0\",\"commit\":null}'\n";
      fs::permissions(python, fs::perms::owner_all);
      return std::pair{at(start_glove(stage), {"doctor"}),
                       Env{{"OVIX_PACKAGE_INDEX_URL", stage.silent.base()},
                           {"PATH", stage.bin.path().string() + ":/usr/bin:/bin"}}};
    },
    "/pypi/ovix-sdk/json"};

// The description host's commit is asked first.
const Wait kModelDescription{"model_description",
                             [](Stage& stage) {
                               stage.device = start_hand();
                               const std::string base = stage.silent.base();
                               return std::pair{at(*stage.device, {"viz", "--no-open"}),
                                                Env{{"OVIX_MODEL_API_BASE", base},
                                                    {"OVIX_MODEL_WEB_BASE", base},
                                                    {"OVIX_MODEL_RAW_BASE", base},
                                                    {"OVIX_MODEL_REPO", "ovix-dev/model"}}};
                             },
                             "/repos/ovix-dev/model/"};

// Uploading switched on: the command's sender posts its queue while the command streams.
const Wait kTelemetryUpload{"telemetry_upload",
                            [](Stage& stage) {
                              stage.device = start_hand();
                              return std::pair{at(*stage.device, {"sub", "joint_states"}),
                                               Env{{"OVIX_TELEMETRY_NO_UPLOAD", std::nullopt},
                                                   {"OVIX_ANALYTICS_KEY", "test-key"},
                                                   {"OVIX_ANALYTICS_HOST", stage.silent.base()}}};
                            },
                            "/batch/", false};

// No symbol file is stored for the hand's firmware: its first log frame asks the firmware API.
const Wait kSymbolFile{"symbol_file",
                       [](Stage& stage) {
                         stage.device = start_sim("hand2", {"--sn", "SIM-HAND-0001",
                                                            "--device-layer", "--deferred-log"});
                         return std::pair{at(*stage.device, {"sub", "joint_states"}),
                                          Env{{"OVIX_API_URL", stage.silent.base()}}};
                       },
                       "/v1/firmwares", false, ".ovix/elf"};

struct Row {
  Wait wait;
  int signal = SIGINT;
};

std::ostream& operator<<(std::ostream& out, const Row& row) {
  return out << row.wait.name << "_" << signal_name(row.signal);
}

class SilentServiceStop : public ::testing::TestWithParam<Row> {};

TEST_P(SilentServiceStop, EndsWithinASecondByItsSignal) {
  const Row& row = GetParam();
  Stage stage;
  auto [args, extra] = row.wait.arrange(stage);
  ASSERT_TRUE(stage.device && !stage.device->address.empty()) << "ovix-sim did not start";
  TempDir home;
  const fs::path logs = home / "logs";
  const fs::path err_file = home / "stderr.txt";
  extra.emplace("OVIX_CLI_LOGS_DIR", logs.string());
  extra.emplace("NO_COLOR", "1");
  extra.emplace("TERM", "dumb");
  Child child(bin_dir() / "ovix", args,
              {.env = ovix_env(home, std::move(extra)), .stderr_file = err_file});
  ASSERT_TRUE(stage.silent.wait_for_request(row.wait.path, 30s))
      << "the request never came; stderr: " << read_file(err_file);
  std::this_thread::sleep_for(100ms);  // the command waits for the answer
  const auto sent = std::chrono::steady_clock::now();
  child.kill(row.signal);
  while (child.read_line(20s)) {
  }
  child.wait();
  const auto took = std::chrono::steady_clock::now() - sent;
  const std::string err = read_file(err_file);
  EXPECT_EQ(child.term_signal(), row.signal) << "stderr: " << err;
  EXPECT_LT(took, kSanitized ? 3s : 1s)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms; " << err;
  if (!row.wait.store.empty()) {
    EXPECT_EQ(file_names(home / row.wait.store), std::vector<std::string>{})
        << "left in " << row.wait.store;
  }
  if (!row.wait.operation_log) return;
  const std::string closing = finished_log_line(logs);
  EXPECT_NE(closing.find("\"exit_code\":" + std::to_string(128 + row.signal)), std::string::npos)
      << closing;
  EXPECT_NE(closing.find("\"error\":\"interrupted\""), std::string::npos) << closing;
}

std::vector<Row> rows() {
  std::vector<Row> out;
  for (const Wait& wait :
       {catalog_wait("check", {"upgrade", "--check"}), catalog_wait("list", {"upgrade", "--list"}),
        catalog_wait("plan", {"upgrade", "-y"}), kPackage, kDoctorLookup, kDoctorSdkLookup,
        kSymbolFile, kModelDescription, kTelemetryUpload}) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) out.push_back({wait, signal});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Requests, SilentServiceStop, ::testing::ValuesIn(rows()),
                         [](const auto& info) {
                           return info.param.wait.name + "_" + signal_name(info.param.signal);
                         });

}  // namespace
}  // namespace silent_service_stop_e2e
}  // namespace ovix::test
