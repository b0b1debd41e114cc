// `ovix upgrade --file` as a user runs it, against ovix-sim playing a glove with the upgrade
// resources on a free loopback port: a raw image and a package flashed, the device-type
// refusal, the confirmation, the state lines of a piped run, and Ctrl+C typed on the terminal
// at each wait against a device that answers late.

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "firmware_e2e.hpp"
#include "param_e2e.hpp"
#include "sdk/storage/test_zip.hpp"
#include "support/sanitizers.hpp"

namespace ovix::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFileGloveSn = "ZG1K000000000039";

SimDevice start_upgrade_glove(std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {
      "--sn",       kFileGloveSn, "--upgrade",    "--upgrade-to", "0.13.0",      "--fw", "0.11.0",
      "--erase-ms", "300",        "--process-ms", "300",          "--reboot-ms", "300",  "--trace"};
  args.insert(args.end(), extra.begin(), extra.end());
  return start_sim("glove", args);
}

std::string image_bytes() {
  std::string image = "XIVO";
  for (int i = 0; i < 5000; ++i) image.push_back(static_cast<char>(i * 7 + i / 13));
  return image;
}

std::string package_bytes(const std::string& image, const std::string& device_type,
                          const std::string& version = "0.13.0") {
  const std::string manifest =
      R"({"version":")" + version + R"(","device_type":")" + device_type +
      R"(","digest":{"value":")" + base::sha256_hex(image) +
      R"(","algorithm":"sha256"},"size":5004,"release_date":"2026-10-01T00:00:00Z",)"
      R"("release_notes":null})";
  return sdk::testing::build_zip({{"fw/glove.bin", image}, {"manifest.json", manifest}});
}

std::filesystem::path write(const TempDir& dir, const std::string& name, const std::string& bytes) {
  const auto path = dir / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

/// What of an upgrade reached the device.
enum class Reached { Nothing, Prepared, Image };

/// One `upgrade --file` run against a fresh glove and what its report and the device show.
struct FileCase {
  std::string name;
  std::string file_bytes;
  int exit_code;
  std::string status, expected, after, note, error;
  Reached reached;
  std::string boots = "0.13.0";          // what the simulated device runs after the upgrade
  std::vector<std::string> faults = {};  // how the device's upgrade goes wrong
};

/// Runs each case; against a device that runs each retransmitted copy again (`Copies::Run`)
/// only that the row says what the device runs afterwards: "ok" with the version it expected,
/// any other row without it.
void run_file_cases(const std::vector<FileCase>& cases, Copies copies = Copies::Kept) {
  TempDir files;
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--upgrade-to", c.boots};
    args.insert(args.end(), c.faults.begin(), c.faults.end());
    SimDevice sim = start_upgrade_glove(with_copies(args, copies));
    ASSERT_FALSE(sim.address.empty()) << "ovix-sim did not start";
    const auto path = write(files, "fw.file", c.file_bytes);
    const RunResult r = run_ovix(at(sim, {"--json", "upgrade", "--file", path.string(), "-y"}));
    if (copies == Copies::Run) {
      const RunResult version = run_ovix(at(sim, {"--json", "get", "firmware_version"}));
      const std::string runs = report_member(version.out, "value");
      ASSERT_NE(runs, "<none>") << version.out << version.err;
      EXPECT_EQ(report_member(r.out, "status") == "\"ok\"", runs == c.expected)
          << r.out << "\nthe device runs " << runs;
      EXPECT_EQ(r.exit_code == 0, report_member(r.out, "status") == "\"ok\"") << r.out;
      continue;
    }
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_EQ(report_member(r.out, "sn"), std::string("\"") + kFileGloveSn + "\"") << r.out;
    EXPECT_EQ(report_member(r.out, "status"), c.status) << r.out;
    EXPECT_EQ(report_member(r.out, "firmware_before"), "\"0.11.0\"");
    EXPECT_EQ(report_member(r.out, "firmware_expected"), c.expected);
    EXPECT_EQ(report_member(r.out, "firmware_after"), c.after);
    EXPECT_EQ(report_member(r.out, "note"), c.note);
    EXPECT_EQ(report_member(r.out, "error"), c.error);
    if (c.reached == Reached::Image) {
      // The device received exactly the image's bytes.
      EXPECT_TRUE(sim.wait_for("\"sha256\":\"" + base::sha256_hex(image_bytes()) + "\"", 1s))
          << "image digest at the device";
    } else if (c.reached == Reached::Prepared) {
      EXPECT_TRUE(sim.wait_for("upgrade_prepare", 1s)) << "the upgrade was prepared";
      EXPECT_FALSE(sim.wait_for("\"upgrade_image\"", 300ms))
          << "the image did not reach the device whole";
    } else {
      EXPECT_FALSE(sim.wait_for("upgrade_prepare", 300ms)) << "nothing reached the device";
    }
  }
}

TEST(UpgradeFileRun, FlashesRawImagesAndPackages) {
  const std::string image = image_bytes();
  run_file_cases({
      {"raw image", image, 0, "\"ok\"", "null", "\"0.13.0\"",
       "\"UNVERIFIED local file (no manifest, no digest/type/version check)\"", "null",
       Reached::Image},
      {"package for gloves", package_bytes(image, "ZG1"), 0, "\"ok\"", "\"0.13.0\"", "\"0.13.0\"",
       "null", "null", Reached::Image},
      {"package without device type", package_bytes(image, ""), 0, "\"ok\"", "\"0.13.0\"",
       "\"0.13.0\"", "\"type check skipped: package declares no device_type\"", "null",
       Reached::Image},
      {"package for hands", package_bytes(image, "ZH2"), 1, "\"failed\"", "null", "null", "null",
       "\"firmware device type 'ZH2' does not match device SN 'ZG1K000000000039'\"",
       Reached::Nothing},
  });
}

// The version the device reports afterwards decides: one that is known and is not the one
// installed fails the row. Without an expected version only a changed one shows the install: a
// glove restarts between two status polls, so the host never sees it report the install, and
// the same version as before leaves it unconfirmed.
TEST(UpgradeFileRun, AnUpgradeTheDeviceDidNotTakeFails) {
  const std::string image = image_bytes();
  run_file_cases({
      {"package the device did not take", package_bytes(image, "ZG1"), 1, "\"failed\"",
       "\"0.13.0\"", "\"0.11.0\"", "null",
       "\"the device reports firmware 0.11.0 after the upgrade, expected 0.13.0; the new firmware "
       "did not take\"",
       Reached::Image, "0.11.0"},
      {"raw image, old version read back", image, 1, "\"failed\"", "null", "\"0.11.0\"",
       "\"UNVERIFIED local file (no manifest, no digest/type/version check)\"",
       "\"upgrade unconfirmed: the link to the device was lost while it processed the image, "
       "before it reported the install, and it reports firmware 0.11.0 after the upgrade, as "
       "before; the image may not be installed\"",
       Reached::Image, "0.11.0"},
  });
}

// How the device's upgrade goes wrong decides the row: a device that takes the image without
// a reboot is read back all the same, and each failure of a step ends the row failed with that
// step's error, nothing read back.
TEST(UpgradeFileRun, EachDeviceFaultEndsInItsRow) {
  const std::string package = package_bytes(image_bytes(), "ZG1");
  const auto fault = [](const char* name) {
    return std::vector<std::string>{"--upgrade-fault", name};
  };
  run_file_cases({
      {"no reboot", package, 0, "\"ok\"", "\"0.13.0\"", "\"0.13.0\"", "null", "null",
       Reached::Image, "0.13.0", fault("no-reboot")},
      {"erase failed", package, 1, "\"failed\"", "\"0.13.0\"", "null", "null",
       "\"Internal error: Device preparation failed: Flash erase failed (code=0x0009)\"",
       Reached::Prepared, "0.13.0", fault("erase-fail:9")},
      {"a chunk refused", package, 1, "\"failed\"", "\"0.13.0\"", "null", "null",
       "\"Operation timeout - device not responding\"", Reached::Prepared, "0.13.0",
       fault("fail-chunk:1")},
      {"processing failed", package, 1, "\"failed\"", "\"0.13.0\"", "null", "null",
       "\"Internal error: Device upgrade failed: Slave upgrade failed (joint/tactile node failure) "
       "(code=0x000C)\"",
       Reached::Image, "0.13.0", fault("fail:12")},
  });
}

// The link lost at a chosen moment (the device restarts and is found again over UDP): while it
// processes the whole image, a restart the host only infers, after which a raw image's version
// read back the same as before proves no install; during the erase, a device back Idle with its
// erase lost, whose refusal of the image says nothing of the lost link by itself.
TEST(UpgradeFileRun, ALostLinkLeavesARowOfWhatWasSeen) {
  const std::string image = image_bytes();
  const std::string package = package_bytes(image, "ZG1");
  const std::vector<std::string> while_processing = {"--upgrade-fault", "restart-while-processing"};
  run_file_cases({
      {"raw image, the link lost while it processes", image, 1, "\"failed\"", "null", "\"0.11.0\"",
       "\"UNVERIFIED local file (no manifest, no digest/type/version check)\"",
       "\"upgrade unconfirmed: the link to the device was lost while it processed the image, "
       "before it reported the install, and it reports firmware 0.11.0 after the upgrade, as "
       "before; the image may not be installed\"",
       Reached::Image, "0.13.0", while_processing},
      {"package, the link lost while it processes", package, 1, "\"failed\"", "\"0.13.0\"",
       "\"0.11.0\"", "null",
       "\"the device reports firmware 0.11.0 after the upgrade, expected 0.13.0; the new firmware "
       "did not take\"",
       Reached::Image, "0.13.0", while_processing},
      {"package, the link lost during the erase",
       package,
       1,
       "\"failed\"",
       "\"0.13.0\"",
       "null",
       "null",
       "\"Internal error: Device upgrade failed: Invalid device state for upgrade operation "
       "(code=0x0008); the link to the device was lost during the erase, and the device came back "
       "Idle, not Ready, its erase unconfirmed; it now runs firmware 0.11.0\"",
       Reached::Prepared,
       "0.13.0",
       {"--upgrade-fault", "erase-lost"}},
  });
}

// Answers that come late while the device takes the image and restarts, no stop sent: the last
// chunk's answer after the chunk's time-out of 1 s is a lost answer, not a failure, and every
// answer later than a scan's own wait (400 ms) still finds the device after its restart. What
// the device runs then decides the row, against a device that keeps its answers for copies of a
// request and against one that runs each copy again.
class UpgradeFileLateAnswer : public ::testing::TestWithParam<Copies> {};

TEST_P(UpgradeFileLateAnswer, EndsInTheRowOfWhatTheDeviceRuns) {
  const std::string package = package_bytes(image_bytes(), "ZG1");
  const auto late = [](const char* last_chunk, const char* every_answer = "0") {
    return std::vector<std::string>{"--upgrade-fault", std::string("last-chunk-late:") + last_chunk,
                                    "--reply-delay-ms", every_answer};
  };
  const std::string not_taken =
      "\"the device reports firmware 0.11.0 after the upgrade, expected 0.13.0; the new firmware "
      "did not take\"";
  run_file_cases(
      {
          {"the last chunk answered 1.1 s late", package, 0, "\"ok\"", "\"0.13.0\"", "\"0.13.0\"",
           "null", "null", Reached::Image, "0.13.0", late("1100")},
          {"the last chunk answered 1.5 s late", package, 0, "\"ok\"", "\"0.13.0\"", "\"0.13.0\"",
           "null", "null", Reached::Image, "0.13.0", late("1500")},
          {"every answer 400 ms late", package, 0, "\"ok\"", "\"0.13.0\"", "\"0.13.0\"", "null",
           "null", Reached::Image, "0.13.0", late("250", "400")},
          // Its copy is answered as the chunk was, or, by a device that runs copies again,
          // taken a second time.
          {"a chunk's answer lost once",
           package,
           0,
           "\"ok\"",
           "\"0.13.0\"",
           "\"0.13.0\"",
           "null",
           "null",
           Reached::Image,
           "0.13.0",
           {"--drop-reply", "0x22:3"}},
          {"the last chunk answered late, the old firmware booted", package, 1, "\"failed\"",
           "\"0.13.0\"", "\"0.11.0\"", "null", not_taken, Reached::Image, "0.11.0", late("1100")},
      },
      GetParam());
}

INSTANTIATE_TEST_SUITE_P(Copies, UpgradeFileLateAnswer,
                         ::testing::Values(Copies::Kept, Copies::Run), [](const auto& info) {
                           return info.param == Copies::Run ? "copies_run" : "copies_kept";
                         });

TEST(UpgradeFileRun, APackageThatNamesNoVersionIsRefusedBeforeAnythingIsSent) {
  TempDir files;
  SimDevice sim = start_upgrade_glove();
  ASSERT_FALSE(sim.address.empty()) << "ovix-sim did not start";
  for (const std::string version : {"not-a-version", "", "1.2"}) {
    SCOPED_TRACE(version);
    const auto path = write(files, "fw.zip", package_bytes(image_bytes(), "ZG1", version));
    const RunResult r = run_ovix(at(sim, {"--json", "upgrade", "--file", path.string(), "-y"}));
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_EQ(report_member(r.out, "reason"), "\"invalid_input_file\"") << r.out;
    EXPECT_NE(r.out.find("firmware package declares invalid version '" + version +
                         "' (expected e.g. 0.11.0)"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(report_member(r.out, "status"), "<none>") << "no report row: " << r.out;
  }
  EXPECT_FALSE(sim.wait_for("upgrade_prepare", 300ms)) << "nothing reached the device";
}

TEST(UpgradeFileRun, ADeviceRefusalCarriesTheDeviceTypeHint) {
  TempDir files;
  const auto raw = write(files, "raw.bin", image_bytes());
  SimDevice sim = start_upgrade_glove({"--upgrade-fault", "fail:13"});
  ASSERT_FALSE(sim.address.empty()) << "ovix-sim did not start";
  const RunResult r = run_ovix(at(sim, {"--json", "upgrade", "--file", raw.string(), "-y"}));
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(report_member(r.out, "status"), "\"failed\"");
  EXPECT_EQ(report_member(r.out, "error"),
            "\"Internal error: Device upgrade failed: Firmware product does not match this device "
            "(code=0x000D); if "
            "this firmware targets a different device type, the device rejects it with a generic "
            "error — confirm the "
            "firmware matches the target device type\"")
      << r.out;
  EXPECT_EQ(report_member(r.out, "firmware_after"), "null");
}

TEST(UpgradeFileRun, RefusalsConfirmationAndStateLines) {
  TempDir files;
  const auto raw = write(files, "raw.bin", image_bytes());
  SimDevice sim = start_upgrade_glove();
  ASSERT_FALSE(sim.address.empty()) << "ovix-sim did not start";

  const RunResult no_yes = run_ovix(at(sim, {"--json", "upgrade", "--file", raw.string()}));
  EXPECT_EQ(no_yes.exit_code, 2) << no_yes.out;
  EXPECT_NE(
      no_yes.out.find(
          "refusing to upgrade without --yes in non-interactive output mode (--json/--jsonl)"),
      std::string::npos)
      << no_yes.out;
  const auto three = write(files, "three.bin", "XIV");
  const RunResult not_firmware =
      run_ovix(at(sim, {"--json", "upgrade", "--file", three.string(), "-y"}));
  EXPECT_NE(not_firmware.exit_code, 0);
  EXPECT_NE(
      not_firmware.out.find(
          "is not a firmware file; expected an official .zip package or a binary .bin firmware"),
      std::string::npos)
      << not_firmware.out;

  TempDir home;
  const auto env = ovix_env(home, {{"NO_COLOR", "1"}, {"TERM", "dumb"}});
  RunOptions answered{.env = env, .stdin_text = "\n"};
  const RunResult refused =
      run_program(ovix_program(env), at(sim, {"upgrade", "--file", raw.string()}), answered);
  EXPECT_EQ(refused.exit_code, 0);  // operation_cancelled
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find(
                "warning: UNVERIFIED local file (no manifest, no digest/type/version check)\n"),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find(
                "firmware: " + raw.string() +
                " (4.89 KiB) — UNVERIFIED local file (no manifest, no digest/type/version check)\n"
                "device(s) to upgrade (1): " +
                sim.address + "\n\nproceed? [y/N] "),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("aborted"), std::string::npos) << refused.err;
  EXPECT_FALSE(sim.wait_for("upgrade_prepare", 300ms)) << "nothing was sent after the refusal";

  // Confirmed, standard output piped: the table, and the state lines before it.
  answered.stdin_text = "Y\n";
  const RunResult yes =
      run_program(ovix_program(env), at(sim, {"upgrade", "--file", raw.string()}), answered);
  EXPECT_EQ(yes.exit_code, 0) << yes.err;
  const auto transferring = yes.out.find(std::string(kFileGloveSn) + ": Transferring\n");
  const auto done = yes.out.find(std::string(kFileGloveSn) + ": Done\n");
  const auto table = yes.out.find("1 upgraded (1 device(s))\n");
  EXPECT_NE(transferring, std::string::npos) << yes.out;
  EXPECT_LT(transferring, done) << yes.out;
  EXPECT_LT(done, table) << yes.out;
  EXPECT_EQ(yes.out.find(std::string(kFileGloveSn) + ": Transferring\n", transferring + 1),
            std::string::npos)
      << "each state once";
  EXPECT_NE(yes.out.find("│ ZG1K000000000039 ┆ ok     ┆ 0.11.0 ┆ 0.13.0 ┆"), std::string::npos)
      << yes.out;
  EXPECT_EQ(yes.out.find("proceed?"), std::string::npos) << "the prompt goes to standard error";

  // The next command finds the device free: the session the upgrade kept after the restart
  // was released, and the image reaches the device again. (It runs 0.13.0 before and after
  // that flash, which leaves the raw image's install unconfirmed.)
  while (sim.read_line(300ms)) continue;  // the trace of the flash before
  const RunResult next =
      run_ovix(at(sim, {"--json", "upgrade", "--file", raw.string(), "-y", "--force"}));
  EXPECT_EQ(report_member(next.out, "firmware_before"), "\"0.13.0\"") << next.out << next.err;
  EXPECT_TRUE(sim.wait_for("\"upgrade_image\"", 5s)) << next.out << next.err;
}

/// The firmware the device at `sim` reports, as `get` prints it in JSON ("<none>" when the run
/// fails): the next command finds the device free.
std::string device_version(const SimDevice& sim) {
  const RunResult r = run_ovix(at(sim, {"--json", "get", "firmware_version"}));
  return r.exit_code == 0 ? report_member(r.out, "value") : "<none>: " + r.out + r.err;
}

// A stop that comes once the device reported its flash done keeps the report and the run's
// own code, whichever signal it is: the flash is finished.
TEST(UpgradeFileRun, AStopAfterTheFlashIsDoneKeepsItsReport) {
  TempDir files;
  const auto raw = write(files, "raw.bin", image_bytes());
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_name(signal));
    SimDevice sim = start_upgrade_glove({"--upgrade-fault", "no-reboot"});
    ASSERT_FALSE(sim.address.empty()) << "ovix-sim did not start";
    const StoppedRun r = stop_ovix_at(at(sim, {"upgrade", "--file", raw.string(), "-y"}), signal,
                                      at_line(std::string(kFileGloveSn) + ": Done"));
    ASSERT_TRUE(r.signalled) << r.out;
    EXPECT_EQ(r.term_signal, 0) << r.out;
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("1 upgraded (1 device(s))\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("│ ZG1K000000000039 ┆ ok     ┆ 0.11.0 ┆ 0.13.0 ┆"), std::string::npos)
        << r.out;
    EXPECT_EQ(device_version(sim), "\"0.13.0\"");
  }
}

// A stop once the device has taken the whole image (the status read that follows it) lets the
// flash run on to its end, whichever signal it is: the row "ok" at the version read back, the
// summary, the run's own code, and one line telling that a second Ctrl+C stops the wait. The
// last run's device restarts with the simulator's default delays.
TEST(UpgradeFileRun, AStopOnceTheDeviceTookTheImageFinishesTheFlash) {
  TempDir files;
  const auto raw = write(files, "raw.bin", image_bytes());
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_name(signal));
    SimDevice sim = signal != SIGHUP
                        ? start_upgrade_glove()
                        : start_sim("glove", {"--sn", kFileGloveSn, "--upgrade", "--upgrade-to",
                                              "0.13.0", "--fw", "0.11.0", "--trace"});
    ASSERT_FALSE(sim.address.empty()) << "ovix-sim did not start";
    const StoppedRun r = stop_ovix_at(at(sim, {"upgrade", "--file", raw.string(), "-y"}), signal,
                                      at_stages(sim, {"\"upgrade_image\"", "\"rx\":\"0x04\""}));
    ASSERT_TRUE(r.signalled) << r.out;
    EXPECT_EQ(r.term_signal, 0) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // The device's processing, restart and read-back after the stop: 8 to 10 s here.
    EXPECT_LT(r.after_signal, 15s) << r.out;
    EXPECT_NE(r.out.find("1 upgraded (1 device(s))\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("│ ZG1K000000000039 ┆ ok     ┆ 0.11.0 ┆ 0.13.0 ┆"), std::string::npos)
        << r.out;
    const std::string notice = "press Ctrl+C again to stop waiting";
    const auto first = r.err.find(notice);
    EXPECT_NE(first, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(notice, first + 1), std::string::npos) << r.err;
    EXPECT_EQ(device_version(sim), "\"0.13.0\"");
  }
}

// A stop before the flash began leaves the device alone, one during it cuts the flash short,
// as does any further stop while the device installs the image it took (a second Ctrl+C, a
// supervisor's second SIGTERM, a closed terminal's SIGHUP), within the stop's bound of it:
// either way the report's row says "interrupted" and where, and the run ends by the first
// signal. A stop once the last chunk went out, before its answer, leaves a device that installs
// the image: the row says it may.
TEST(UpgradeFileRun, AStopBeforeOrDuringTheFlashEndsByItsSignal) {
  TempDir files;
  const auto raw = write(files, "raw.bin", image_bytes());
  struct Case {
    std::string name;
    int signal;
    std::vector<std::string> sim_args;
    std::vector<std::string> stages;
    std::string error;
    bool image_sent = false;
    /// A further stop signal once the run tells it waits for the device's installation.
    int again = 0;
    /// The device installs the image after the stop.
    bool installs = false;
  };
  const std::string processing_error =
      "\"stopped at \\\"Transferring\\\", before the upgrade finished; the device's firmware was "
      "not read back (it took the new image and may go on to install it)\"";
  const std::string sent_error =
      "\"stopped at \\\"Transferring\\\", before the upgrade finished; the device's firmware was "
      "not read back (it was sent the whole new image and may go on to install it)\"";
  std::vector<Case> cases = {
      {"connect",
       SIGINT,
       {"--get-delay-ms", "300"},
       {"\"rx\":\"0x00\""},
       "\"stopped before the upgrade began; the firmware is unchanged\""},
      // The second chunk: the first one's answer reported the transfer.
      {"transfer",
       SIGTERM,
       {"--reply-delay-ms", "300"},
       {"\"upgrade_first_chunk\"", "\"len\":1411"},
       "\"stopped at \\\"Transferring\\\", before the upgrade finished; the device's firmware "
       "was not read back\""},
      {"erase",
       SIGHUP,
       {"--erase-ms", "600000"},
       {"\"upgrade_prepare\""},
       "\"stopped at \\\"Preparing\\\", before the upgrade finished; the device's firmware "
       "was not read back\""},
      // The status read that follows the whole image: the device never installs it, and the
      // wait for it ends at the further stop.
      {"processing, then Ctrl+C",
       SIGTERM,
       {"--upgrade-fault", "idle-forever"},
       {"\"upgrade_image\"", "\"rx\":\"0x04\""},
       processing_error,
       true,
       SIGINT},
      {"processing, then a second SIGTERM",
       SIGTERM,
       {"--upgrade-fault", "idle-forever"},
       {"\"upgrade_image\"", "\"rx\":\"0x04\""},
       processing_error,
       true,
       SIGTERM},
      {"processing, then the terminal's end",
       SIGINT,
       {"--upgrade-fault", "idle-forever"},
       {"\"upgrade_image\"", "\"rx\":\"0x04\""},
       processing_error,
       true,
       SIGHUP},
      // The run's status read once the device began to install, then the next keep-alive: the
      // run has seen "Writing".
      {"installing, then a second SIGTERM",
       SIGTERM,
       {"--process-ms", "600000"},
       {"\"upgrade_image\"", "\"upgrade_state\":2", "\"rx\":\"0x20\"", "\"rx\":\"0x04\""},
       "\"stopped at \\\"Writing\\\", before the upgrade finished; the device's firmware was not "
       "read back (it took the new image and may go on to install it)\"",
       true,
       SIGTERM},
  };
  // The last chunk has reached the device, whose answer to it leaves 800 ms later (a chunk's
  // time-out is 1 s); the device processes the image meanwhile and restarts into it.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    cases.push_back({std::string("the last chunk's answer, ") + signal_name(signal),
                     signal,
                     {"--upgrade-fault", "last-chunk-late:800"},
                     {"\"upgrade_image\""},
                     sent_error,
                     true,
                     0,
                     true});
  }
  // From the further stop to the end, as from any stop.
  const auto bound = kSanitized ? 3s : 1s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDevice sim = start_upgrade_glove(c.sim_args);
    ASSERT_FALSE(sim.address.empty()) << "ovix-sim did not start";
    const StoppedRun r =
        stop_ovix_at(at(sim, {"--json", "upgrade", "--file", raw.string(), "-y"}), c.signal,
                     at_stages(sim, c.stages), {}, c.again ? "press Ctrl+C again" : "", c.again);
    ASSERT_TRUE(r.signalled);
    EXPECT_EQ(r.term_signal, c.signal) << r.out;
    EXPECT_LT(r.after_signal, c.again ? bound : 5s) << r.out << r.err;
    EXPECT_EQ(report_member(r.out, "status"), "\"interrupted\"") << r.out;
    EXPECT_EQ(report_member(r.out, "error"), c.error) << r.out;
    if (!c.image_sent) {
      EXPECT_FALSE(sim.wait_for("\"upgrade_image\"", 300ms)) << "the image was not sent whole";
    }
    if (c.installs) {
      EXPECT_TRUE(sim.wait_for("\"upgrade_booted\":\"0.13.0\"", 10s)) << "the device installed it";
    }
    EXPECT_EQ(device_version(sim), c.installs ? "\"0.13.0\"" : "\"0.11.0\"");
  }
}

TEST(UpgradeFileRun, CtrlCOnTheTerminalEndsEachWait) {
  TempDir files;
  const auto raw = write(files, "raw.bin", image_bytes());
  struct Case {
    std::string stage_name;
    std::vector<std::string> sim_args;
    std::vector<std::string> stages;
    /// Once the device took the image the first Ctrl+C waits for it: the second ends the run.
    bool twice = false;
  };
  const std::vector<std::string> taken = {"\"upgrade_image\"", "\"rx\":\"0x04\""};
  const std::vector<Case> cases = {
      {"erase", {"--erase-ms", "600000"}, {"\"upgrade_prepare\""}},
      {"transfer", {"--reply-delay-ms", "300"}, {"\"upgrade_first_chunk\""}},
      {"processing", {"--upgrade-fault", "idle-forever"}, taken, true},
      {"reboot wait", {"--net-admin", "--reboot-to", "never"}, taken, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage_name);
    std::vector<std::string> sim_args = c.sim_args;
    sim_args.insert(sim_args.end(), {"--get-delay-ms", "300"});
    SimDevice sim = start_upgrade_glove(sim_args);
    ASSERT_FALSE(sim.address.empty()) << "ovix-sim did not start";
    const PtyRun r = ctrl_c_at(sim, at(sim, {"upgrade", "--file", raw.string(), "-y"}), c.stages,
                               c.twice ? "press Ctrl+C again" : "");
    ASSERT_TRUE(r.stage_seen) << r.screen;
    EXPECT_EQ(r.screen.find("press Ctrl+C again") != std::string::npos, c.twice) << r.screen;
    ASSERT_TRUE(WIFSIGNALED(r.status)) << "the process must end by SIGINT: " << r.status << "\n"
                                       << r.screen;
    EXPECT_EQ(WTERMSIG(r.status), SIGINT);
    EXPECT_LT(r.after_ctrl_c, 5s) << r.screen;
  }
}

}  // namespace
}  // namespace ovix::test
