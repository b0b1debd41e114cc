// A hand-model calibration killed (SIGKILL) while it records, against ovix-sim's glove playing
// its calibration session: its run's manifest stays at "recording", and the support bundle of
// `logs export` lists the run as "interrupted", where the same run while its calibration still
// ran was listed as "recording".

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "base/json/reader.hpp"
#include "cli/device_io_switch.hpp"
#include "support/files.hpp"
#include "support/ovix_run.hpp"
#include "support/process.hpp"
#include "support/sim/launch.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_entries.hpp"

namespace ovix::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class InterruptedCalibration : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = start_sim(
        "glove", {"--device-layer", "--sn", "ZG1J000000000031", "--glove-session", "calibration"});
    ASSERT_FALSE(sim_.address.empty()) << "ovix-sim did not start";
    ASSERT_EQ(ovix(home_, {"user", "create", "carol", "--switch"}).exit_code, 0);
  }

  /// The only run directory of the home, once its manifest says "recording".
  fs::path recording_run(std::chrono::milliseconds limit) const {
    const fs::path root = home_.path() / ".ovix" / "calibration" / "recordings";
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(root, ec)) {
        if (read_file(e.path() / "manifest.json").find("\"status\": \"recording\"") !=
            std::string::npos)
          return e.path();
      }
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }

  /// The status of each calibration run in a new support bundle's manifest, as "<run id>
  /// <status>" lines.
  std::string exported_statuses() {
    const RunResult r =
        ovix(home_, {"--json", "logs", "export", "--output", out_.path().string() + "/"},
             {{cli::kDisableDeviceIoVariable, "1"},
              {"NO_COLOR", "1"},
              {"TZ", "UTC"},
              {"TMPDIR", tmp_.path().string()}});
    std::smatch m;
    if (!std::regex_search(r.out, m, std::regex("\"output_path\": \"([^\"]+)\""))) {
      ADD_FAILURE() << r.out << r.err;
      return {};
    }
    const auto entries = unzip(m[1].str());
    fs::remove(m[1].str());
    const auto manifest =
        base::json::parse(entries.count("manifest.json") ? entries.at("manifest.json") : "");
    if (!manifest) {
      ADD_FAILURE() << "no bundle manifest";
      return {};
    }
    const auto* section = manifest->find("collections")->as_object().find("calibration_recordings");
    if (section == nullptr) {
      ADD_FAILURE() << "no calibration recordings in the bundle";
      return {};
    }
    std::string out;
    for (const auto& run : section->as_object().find("runs")->as_array()) {
      out += run.as_object().find("run_id")->as_string() + " " +
             run.as_object().find("status")->as_string() + "\n";
    }
    return out;
  }

  SimDevice sim_;
  TempDir home_, out_, tmp_;
};

TEST_F(InterruptedCalibration, AKilledRunIsExportedAsInterrupted) {
  Child child(
      bin_dir() / "ovix", {"--jsonl", "calib", "hand-model", "--address", sim_.address},
      {.env = ovix_env(home_, {{"NO_COLOR", "1"}}), .stderr_file = home_.path() / "stderr.txt"});
  ASSERT_TRUE(child.read_line(20s))
      << "no progress line; " << read_file(home_.path() / "stderr.txt");
  const fs::path run = recording_run(10s);
  ASSERT_FALSE(run.empty()) << "no run at \"recording\"";
  const std::string id = run.filename().string();
  EXPECT_EQ(exported_statuses(), id + " recording\n");

  child.kill(SIGKILL);
  child.wait();
  EXPECT_NE(read_file(run / "manifest.json").find("\"status\": \"recording\""), std::string::npos)
      << "a killed run cannot finish its manifest";
  EXPECT_EQ(exported_statuses(), id + " interrupted\n");
}

}  // namespace
}  // namespace ovix::test
