// Planning without a device: the transition thresholds and the plan that a probe and a catalog
// give, and the reports' documents.

#include "commands/upgrade/upgrade_plan.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/interrupt.hpp"
#include "base/json/reader.hpp"
#include "cli/progress.hpp"
#include "commands/upgrade/firmware_report.hpp"
#include "commands/upgrade/upgrade_command.hpp"
#include "core/compact/compact.hpp"
#include "output/report.hpp"
#include "output/stream.hpp"
#include "support/files.hpp"
#include "support/http/loopback_server.hpp"
#include "support/http/silent_server.hpp"
#include "support/own_process.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace ovix::cli {
namespace {

// Each row is put through all three functions, so one line of the table shows how their answers
// fit together: a device needs the transition, or it can't be told, or neither, and no row has
// both flags set.
TEST(UpgradeThresholds, Table) {
  struct Case {
    std::uint16_t type;
    std::optional<std::string> current;
    std::string target;
    // The first flag needs a readable current version below the threshold. The second stands for a
    // question that can't be answered: the target has a threshold but the current version is
    // absent or unreadable, or the target itself is unreadable.
    bool required, undeterminable;
    // Depends on type and target alone, so rows with the same pair share it whatever the device
    // runs now.
    std::optional<std::string> minimum;
  };
  // Type 1 going from 0.11.0 to 0.13.0 has to pass 0.12.0, so the transition is required; from
  // 0.12.0 it is already there and the same target needs none. Going to 0.12.0 itself has no
  // threshold. An unknown current version matters only where the target has one: for type 2 it is
  // undeterminable towards 2.14.0, yet plain false towards 2.13.0. Type 3 has no threshold for its
  // target here.
  const std::vector<Case> cases = {
      {1, "0.11.0", "0.13.0", true, false, "0.12.0"},
      {1, "0.12.0", "0.13.0", false, false, "0.12.0"},
      {1, "0.11.0", "0.12.0", false, false, std::nullopt},
      {1, std::nullopt, "0.13.0", false, true, "0.12.0"},
      {1, "garbage", "0.13.0", false, true, "0.12.0"},
      {1, std::nullopt, "0.11.0", false, false, std::nullopt},
      {1, "0.11.0", "not-a-version", false, true, std::nullopt},
      {2, "2.12.0", "2.14.0", true, false, "2.13.1"},
      {2, "2.12.0", "2.14.0-rc.1", false, false, std::nullopt},  // a pre-release has no threshold
      {2, "2.12.0", "98.0.0", false, false, std::nullopt},
      {2, std::nullopt, "2.14.0", false, true, "2.13.1"},
      {2, std::nullopt, "2.13.0", false, false, std::nullopt},
      {3, std::nullopt, "9.0.0", false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    // An absent current version shows as "-" in the trace, which keeps it apart from the
    // unreadable text "garbage".
    SCOPED_TRACE(std::to_string(c.type) + " " + c.current.value_or("-") + " -> " + c.target);
    EXPECT_EQ(transition_required(c.type, c.current, c.target), c.required);
    EXPECT_EQ(transition_undeterminable(c.type, c.current, c.target), c.undeterminable);
    EXPECT_EQ(minimum_version_for(c.type, c.target), c.minimum);
  }
}

// One catalog entry with just the fields planning and download look at in these tests; the default
// type code fits the glove used below, another one makes an entry for a different device type.
FirmwareInfo entry(std::string version, std::string code = "ZG1") {
  FirmwareInfo info;
  // Built before the next line moves `version` away; swapped, the id would be made from a
  // moved-from string.
  info.id = "id-" + version;
  info.version = std::move(version);
  info.device_type_code = std::move(code);
  // The length of a SHA-256 in hex. Every entry gets the same one, so it can't be used to tell two
  // entries apart; the download test derives its cache folder from it.
  info.sha256 = std::string(64, 'a');
  return info;
}

// A step whose package download ends while the stop comes. The stop kept the step from its
// upgrade only when it ended the download (its request cancelled, waiting for the response or
// for the body): "interrupted". A download that failed by itself failed, stop or not. None
// leaves an empty cache folder.
TEST(UpgradePlanDownloads, TheStopOnlyInterruptsADownloadItEnded) {
  // The moment at which the signal reaches the step: no byte of the response yet, part of the body
  // received, or while the cached file is read, before a download that is going to fail anyway.
  enum class When { AwaitingTheHead, AwaitingTheBody, AfterItFailed };
  for (const When when : {When::AwaitingTheHead, When::AwaitingTheBody, When::AfterItFailed}) {
    SCOPED_TRACE(static_cast<int>(when));
    // A case changes HOME, installs signal handling and signals its own process id. All of that is
    // process-wide and would reach the cases and tests after it, hence a process for each.
    test::in_own_process([when] {
      const test::TempDir dir;
      const std::filesystem::path& home = dir.path();
      ::setenv("HOME", home.c_str(), 1);
      ::unsetenv("USERPROFILE");
      (void)stop_wake_fd();  // the stop signals are caught from here on
      // Signals the whole process as Ctrl+C would. It is called from a helper thread or a server
      // thread, and the handler must be in place first: SIGINT's default action would end the
      // process.
      const auto stop = [] { ::kill(::getpid(), SIGINT); };
      FirmwareInfo firmware = entry("0.13.0");
      // Equal to the length the stalling server announces, so the size gives no reason of its own
      // to refuse the download.
      firmware.file_size = 100;
      // Worked out from the same home and hash the step uses, so that the test can plant a file
      // there and look at what is left at the end.
      const std::filesystem::path cache = firmware_cache_dir(home / ".ovix", firmware.sha256);
      // The server takes the request and never answers.
      test::SilentServer silent;
      // The server sends the head and 10 bytes of 100, then nothing more until the step ended.
      std::atomic<bool> done{false};
      // Declared after `done`, which its handler reads by reference: destruction runs in reverse
      // order, so the server goes before the flag does.
      test::LoopbackHttpServer stalling;
      stalling.server().Get("/packages/fw.zip", [&](const httplib::Request&,
                                                    httplib::Response& res) {
        // Announcing 100 bytes and delivering 10 leaves the client waiting for the other 90, which
        // is the state this case needs.
        res.set_content_provider(
            100, "application/zip", [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              // The provider is called again for the rest while bytes are outstanding; a call at
              // offset 10 is turned down, which breaks off the response.
              if (offset > 0) return false;
              sink.write("0123456789", 10);
              // Sent from inside the handler, after the first bytes were written, so the request
              // has been answered by the time the stop comes. This case therefore needs no helper
              // thread.
              stop();
              const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
              // Holds the connection open without sending, so that it is the stop and not a closed
              // connection that ends the download. The ten seconds bound the wait should the step
              // not come back.
              while (!done && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
              return false;
            });
      });
      stalling.start();
      // Stays empty in the case where the server's handler sends the stop, which is why the join
      // further down asks first.
      std::thread stopper;
      switch (when) {
        case When::AwaitingTheHead:
          firmware.download_url = silent.base() + "/packages/fw.zip";
          stopper = std::thread([&] {
            // Waits until the request has arrived, so the stop falls between request and response
            // and not before the download began. A timeout is recorded but doesn't leave the
            // thread early: the stop still goes out and lets the step end.
            EXPECT_TRUE(silent.wait_for_request("/packages/", std::chrono::seconds(10)));
            stop();
          });
          break;
        case When::AwaitingTheBody:
          firmware.download_url = stalling.base() + "/packages/fw.zip";
          break;
        case When::AfterItFailed:
          // The cached package is a FIFO, read while the stop comes: it is not the package,
          // and the download that follows fails by itself (a scheme no request takes).
          firmware.download_url = "httpx://127.0.0.1/packages/fw.zip";
          // mkfifo doesn't create parent folders, so the cache folder has to be there before it.
          std::filesystem::create_directories(cache);
          EXPECT_EQ(::mkfifo((cache / "firmware.zip").c_str(), 0600), 0);
          stopper = std::thread([&] {
            // Opening a FIFO for writing blocks until someone opens it for reading. The open
            // therefore returns once the step has begun to read its cached package, which times
            // the stop without any sleep.
            const int fd = ::open((cache / "firmware.zip").c_str(), O_WRONLY | O_CLOEXEC);
            // Comes before the write and the close: the reader sees the end of the file only after
            // the close, so the signal has been sent before the step can be done with the cached
            // file.
            stop();
            if (fd >= 0) {
              (void)!::write(fd, "not a package", 13);
              ::close(fd);
            }
          });
          break;
      }
      UpgradeStep step;
      // Copied after the switch, since the switch is what fills in the download URL.
      step.firmware = firmware;
      step.query.sn = "ZG1K4";
      // At the threshold for 0.13.0 already, so a plan of this single step is a complete one.
      step.current_version = "0.12.0";
      FlashEnvironment env;
      // The other members keep their defaults: no rescan setting and no record for the operation
      // log.
      env.mode = OutputMode::Json;
      const UpgradeRow row = test::run_task(run_device_plan(env, {step}, false));
      // Releases the stalling handler at its next 10 ms check; without it, taking the server down
      // could wait out the handler's ten seconds.
      done = true;
      // Destroying a thread that is still joinable ends the process through std::terminate, so a
      // started one has to be joined here.
      if (stopper.joinable()) stopper.join();
      // Holds in all three cases. In the last one it shows that the stop did arrive, so "failed"
      // there is a decision and not the result of a signal that came too late.
      EXPECT_TRUE(interrupted());
      if (when == When::AfterItFailed) {
        EXPECT_EQ(row.status, "failed");
        // The text names the URL's scheme, so the reported failure is the download's and not the
        // one of reading the cached file.
        EXPECT_NE(row.error.value_or("").find("failed to download httpx://"), std::string::npos)
            << row.error.value_or("");
      } else {
        EXPECT_EQ(row.status, "interrupted") << row.error.value_or("");
        EXPECT_EQ(row.error, std::string(kStoppedBeforeUpgrade));
      }
      // In the FIFO case the test made this folder itself, so the step has to clear away a bad
      // cached package and its folder as well as what it created.
      EXPECT_FALSE(std::filesystem::exists(cache)) << test::file_names(cache).size() << " left";
    });
  }
}

// One probe is used throughout and only its current version changes between the checks; catalog,
// requested version and force are passed to each call. First come the plans, then the outcomes
// that install nothing, then force and downgrade.
TEST(UpgradePlanning, FromProbeAndCatalog) {
  DeviceProbe glove;
  glove.target = {TargetRef::Kind::Serial, "ZG1K000000000001"};
  glove.sn = "ZG1K000000000001";
  // The type for which the threshold table gives 0.12.0 as the step before 0.13.0.
  glove.device_type = 1;
  glove.query = {glove.sn, "1.0.0"};
  // Newest first, the order in which the "not available" text below lists the versions.
  const std::vector<FirmwareInfo> catalog = {entry("0.13.0"), entry("0.12.0"), entry("0.11.0")};

  glove.current_version = "0.11.0";
  // std::get throws if a row came back in place of a plan, so a wrong outcome fails the test here
  // instead of being read as a plan.
  auto two = std::get<DevicePlan>(plan_from_probe(glove, catalog, std::nullopt, false));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].firmware.version, "0.12.0");
  EXPECT_EQ(two[0].transition_version, "0.12.0");
  // The transition's own step has no minimum, because 0.12.0 as a target has no threshold; the
  // step to 0.13.0 carries it.
  EXPECT_EQ(two[0].minimum_version, std::nullopt);
  EXPECT_EQ(two[1].firmware.version, "0.13.0");
  EXPECT_EQ(two[1].minimum_version, "0.12.0");
  EXPECT_FALSE(two[1].downgrade);

  glove.current_version = "0.12.0";
  auto one = std::get<DevicePlan>(plan_from_probe(glove, catalog, std::nullopt, false));
  ASSERT_EQ(one.size(), 1u);
  // The minimum stays on the step though the device already meets it: it follows from the type and
  // the target, not from what is installed.
  EXPECT_EQ(one[0].minimum_version, "0.12.0");

  struct Case {
    std::string name;
    std::optional<std::string> current;
    std::optional<std::string> to;
    bool force;
    std::vector<FirmwareInfo> catalog;
    std::string status, text;  // the row's status and its note or error
  };
  // Every way shown here to end without a plan, all with force off. "skipped" means there is
  // nothing to do, "failed" that the upgrade can't be planned. With 0.12.0 left out of the
  // catalog, or offered just for type code ZH2, a device on 0.11.0 gets no direct step to 0.13.0:
  // the whole plan fails.
  const std::vector<Case> rows = {
      {"current", "0.13.0", std::nullopt, false, catalog, "skipped", "already on 0.13.0"},
      {"ahead of latest", "0.14.0", std::nullopt, false, catalog, "skipped",
       "firmware 0.14.0 is ahead of latest 0.13.0 (use --force to downgrade)"},
      {"unknown current", std::nullopt, std::nullopt, false, catalog, "failed",
       "cannot determine firmware version required for this upgrade"},
      {"no transition image",
       "0.11.0",
       std::nullopt,
       false,
       {entry("0.13.0"), entry("0.11.0")},
       "failed",
       "firmware unavailable for this device"},
      {"transition image of another type",
       "0.11.0",
       std::nullopt,
       false,
       {entry("0.13.0"), entry("0.12.0", "ZH2")},
       "failed",
       "firmware unavailable for this device"},
      {"version not offered", "0.11.0", "0.15.0", false, catalog, "failed",
       "firmware version '0.15.0' not available for this device (available: 0.13.0, 0.12.0, "
       "0.11.0)"},
  };
  for (const Case& c : rows) {
    SCOPED_TRACE(c.name);
    glove.current_version = c.current;
    auto outcome = plan_from_probe(glove, c.catalog, c.to, c.force);
    // Must hold before the std::get below, which would throw on a plan.
    ASSERT_TRUE(std::holds_alternative<UpgradeRow>(outcome));
    const auto& row = std::get<UpgradeRow>(outcome);
    EXPECT_EQ(row.status, c.status);
    // A skipped row explains itself in `note`, a failed one in `error`.
    EXPECT_EQ(c.status == "skipped" ? row.note : row.error, c.text);
    // The probed version is passed through as it is, and stays absent when the probe had none.
    EXPECT_EQ(row.firmware_before, c.current);
  }

  // --force reinstalls; a requested older version is a downgrade and no skip.
  glove.current_version = "0.13.0";
  // Same version and catalog as the "current" row above, which was skipped; force alone turns it
  // into a one-step plan.
  auto again = std::get<DevicePlan>(plan_from_probe(glove, catalog, std::nullopt, true));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].firmware.version, "0.13.0");
  // Going from 0.13.0 to 0.12.0 needs no force because the version was asked for by name. Compare
  // the "ahead of latest" row, where nobody named a version and the device was left as it is.
  auto down = std::get<DevicePlan>(plan_from_probe(glove, catalog, "0.12.0", false));
  ASSERT_EQ(down.size(), 1u);
  EXPECT_TRUE(down[0].downgrade);
  const auto lines = plan_confirmation_lines({down});
  // Stops the test before index 3 is read from a shorter list.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "  ZG1K000000000001 (0.13.0 → 0.12.0)  ⚠ DOWNGRADE");
}

TEST(UpgradeReports, DocumentsAndStatusWords) {
  UpgradeReport report{
      {skipped_row("ZG1K1", "already on 0.13.0", "0.13.0"), failed_row("ZG1K2", "Disconnected")}};
  // Compared as one string, so the order of the members is fixed too. Absent values are written as
  // null, while the build commits, absent in both rows, don't appear.
  EXPECT_EQ(
      *report_text(OutputMode::Jsonl, report),
      R"({"devices":[{"sn":"ZG1K1","status":"skipped","firmware_before":"0.13.0","firmware_expected":null,)"
      R"("firmware_after":null,"duration_s":null,"note":"already on 0.13.0","error":null},)"
      R"({"sn":"ZG1K2","status":"failed","firmware_before":null,"firmware_expected":null,"firmware_after":null,)"
      R"("duration_s":null,"note":null,"error":"Disconnected"}]})");
  struct Case {
    std::optional<std::string> current, latest;
    std::string status;
  };
  // A leading "v" doesn't count in the comparison, so "v0.13.0" equals "0.13.0". Text that is no
  // version gives the same "unknown" as no version at all.
  for (const Case& c : std::vector<Case>{{"0.11.0", "0.13.0", "update available"},
                                         {"v0.13.0", "0.13.0", "up to date"},
                                         {"0.14.0", "0.13.0", "ahead"},
                                         {std::nullopt, "0.13.0", "unknown"},
                                         {"x", "0.13.0", "unknown"}}) {
    EXPECT_EQ(check_status(c.current, c.latest), c.status) << c.current.value_or("-");
  }
  // An error text of this kind gets the device-type hint added at its end; the plain
  // "Disconnected" below has to come back unchanged, without a hint.
  const UpgradeRow hinted =
      explain_flash_error("S", std::nullopt, std::nullopt, "Device SERVER ERROR 5");
  EXPECT_TRUE(hinted.error->ends_with("confirm the firmware matches the target device type"))
      << *hinted.error;
  EXPECT_EQ(explain_flash_error("S", std::nullopt, std::nullopt, "Disconnected").error,
            "Disconnected");
}

// The human tables as a user sees them without colour: the summary line over the table, the
// Detail and Error columns only when a row needs them.
TEST(UpgradeReports, HumanTables) {
  std::string unused;
  // A named object, so the capture lasts until the end of the test and covers each table; a
  // temporary would be gone after this line.
  const StreamCapture plain(Stream::Stdout,
                            unused);  // no terminal, no colour, whatever runs the test
  // Filled by position: sn, status, before, expected, after, duration, note, error. The build
  // commits come last in the struct and stay empty. A member put in between would shift these
  // values.
  UpgradeRow ok{"ZG1K1", "ok", "0.11.0", "0.13.0", "0.13.0", 42, std::nullopt, std::nullopt};
  UpgradeRow noted = ok;
  noted.sn = "ZG1K2";
  noted.note = "UNVERIFIED local file";
  noted.error = "Disconnected";
  noted.status = "failed";
  UpgradeRow skipped = skipped_row("ZG1K3", "already on 0.13.0", "0.13.0");
  // One row with an update and one with an error, so the count and the Error column are both
  // exercised; `quiet` has neither.
  UpgradeCheckReport check{
      {{"ZG1K1", "ovix_glove", "0.11.0", "0.13.0", "update available", std::nullopt},
       {"ZG1K2", std::nullopt, std::nullopt, std::nullopt, "failed", "catalog down"}}};
  UpgradeCheckReport quiet{
      {{"ZG1K1", "ovix_glove", "0.13.0", "0.13.0", "up to date", std::nullopt}}};
  // The one note brings in the Detail column for the whole table, and rows without a text get "-"
  // there. The expected version has no column.
  EXPECT_EQ(*report_text(OutputMode::Human, UpgradeReport{{ok, ok, skipped}}),
            "2 upgraded, 1 skipped (3 device(s))\n"
            "┌───────┬─────────┬────────┬────────┬──────────┬───────────────────┐\n"
            "│ SN    ┆ Status  ┆ Before ┆ After  ┆ Duration ┆ Detail            │\n"
            "╞═══════╪═════════╪════════╪════════╪══════════╪═══════════════════╡\n"
            "│ ZG1K1 ┆ ok      ┆ 0.11.0 ┆ 0.13.0 ┆ 42s      ┆ -                 │\n"
            "├╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
            "│ ZG1K1 ┆ ok      ┆ 0.11.0 ┆ 0.13.0 ┆ 42s      ┆ -                 │\n"
            "├╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
            "│ ZG1K3 ┆ skipped ┆ 0.13.0 ┆ -      ┆ -        ┆ already on 0.13.0 │\n"
            "└───────┴─────────┴────────┴────────┴──────────┴───────────────────┘")
      << "three rows, one skipped";
  EXPECT_EQ(*report_text(OutputMode::Human, UpgradeReport{{ok}}),
            "1 upgraded (1 device(s))\n"
            "┌───────┬────────┬────────┬────────┬──────────┐\n"
            "│ SN    ┆ Status ┆ Before ┆ After  ┆ Duration │\n"
            "╞═══════╪════════╪════════╪════════╪══════════╡\n"
            "│ ZG1K1 ┆ ok     ┆ 0.11.0 ┆ 0.13.0 ┆ 42s      │\n"
            "└───────┴────────┴────────┴────────┴──────────┘")
      << "one row, no detail";
  // With both texts set, the error comes first and the note after the dash. "0 upgraded" is
  // printed even at zero, whereas the other counts appear in these tables only when there are such
  // rows.
  EXPECT_EQ(
      *report_text(OutputMode::Human, UpgradeReport{{noted}}),
      "0 upgraded, 1 failed (1 device(s))\n"
      "┌───────┬────────┬────────┬────────┬──────────┬──────────────────────────────────────┐\n"
      "│ SN    ┆ Status ┆ Before ┆ After  ┆ Duration ┆ Detail                               │\n"
      "╞═══════╪════════╪════════╪════════╪══════════╪══════════════════════════════════════╡\n"
      "│ ZG1K2 ┆ failed ┆ 0.11.0 ┆ 0.13.0 ┆ 42s      ┆ Disconnected — UNVERIFIED local file │\n"
      "└───────┴────────┴────────┴────────┴──────────┴──────────────────────────────────────┘")
      << "error and note";
  // Counted under its own word in the summary, neither as failed nor as skipped.
  UpgradeRow kept = interrupted_row("ZG1K4", std::string(kStoppedBeforeUpgrade), "0.11.0");
  EXPECT_EQ(*report_text(OutputMode::Human, UpgradeReport{{ok, kept}}),
            "1 upgraded, 1 interrupted (2 device(s))\n"
            "┌───────┬─────────────┬────────┬────────┬──────────┬──────────────────────────────────"
            "───────────────────────────┐\n"
            "│ SN    ┆ Status      ┆ Before ┆ After  ┆ Duration ┆ Detail                           "
            "                           │\n"
            "╞═══════╪═════════════╪════════╪════════╪══════════╪══════════════════════════════════"
            "═══════════════════════════╡\n"
            "│ ZG1K1 ┆ ok          ┆ 0.11.0 ┆ 0.13.0 ┆ 42s      ┆ -                                "
            "                           │\n"
            "├╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌"
            "╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
            "│ ZG1K4 ┆ interrupted ┆ 0.11.0 ┆ -      ┆ -        ┆ stopped before the upgrade "
            "began; the firmware is unchanged │\n"
            "└───────┴─────────────┴────────┴────────┴──────────┴──────────────────────────────────"
            "───────────────────────────┘")
      << "a stopped run: the rows its stop kept from their upgrade";
  // The first number counts the rows with an update available, the second all rows, so the failed
  // device counts in the 2 but not in the 1.
  EXPECT_EQ(*report_text(OutputMode::Human, check),
            "1/2 device(s) have updates available\n"
            "┌───────┬─────────────┬─────────┬────────┬──────────────────┬──────────────┐\n"
            "│ SN    ┆ Device Type ┆ Current ┆ Latest ┆ Status           ┆ Error        │\n"
            "╞═══════╪═════════════╪═════════╪════════╪══════════════════╪══════════════╡\n"
            "│ ZG1K1 ┆ ovix_glove  ┆ 0.11.0  ┆ 0.13.0 ┆ update available ┆ -            │\n"
            "├╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
            "│ ZG1K2 ┆ -           ┆ -       ┆ -      ┆ failed           ┆ catalog down │\n"
            "└───────┴─────────────┴─────────┴────────┴──────────────────┴──────────────┘")
      << "check with an error";
  EXPECT_EQ(*report_text(OutputMode::Human, quiet),
            "0/1 device(s) have updates available\n"
            "┌───────┬─────────────┬─────────┬────────┬────────────┐\n"
            "│ SN    ┆ Device Type ┆ Current ┆ Latest ┆ Status     │\n"
            "╞═══════╪═════════════╪═════════╪════════╪════════════╡\n"
            "│ ZG1K1 ┆ ovix_glove  ┆ 0.13.0  ┆ 0.13.0 ┆ up to date │\n"
            "└───────┴─────────────┴─────────┴────────┴────────────┘")
      << "check without errors";
}

// The build commits: a version cell shows one beside its version; in the documents they sit
// after the version they belong to and are left out, not null, when the device names none.
TEST(UpgradeReports, BuildCommits) {
  struct Cell {
    std::optional<std::string> version, commit;
    std::string shown;
  };
  // An empty commit is treated like none, without empty brackets. A commit without a version isn't
  // shown at all: the cell is "-".
  for (const Cell& c : std::vector<Cell>{{"1.4.2", "abc123", "1.4.2 (abc123)"},
                                         {"1.4.2", "", "1.4.2"},
                                         {"1.4.2", std::nullopt, "1.4.2"},
                                         {std::nullopt, "abc123", "-"}}) {
    EXPECT_EQ(version_cell(c.version, c.commit), c.shown) << c.shown;
  }
  UpgradeRow row{"ZG1K1", "ok", "0.11.0", "0.13.0", "0.13.0", 42, std::nullopt, std::nullopt};
  // Set by name, as the two commits stand behind the members the initializer lists.
  row.firmware_git_hash_before = "aaaa1111";
  row.firmware_git_hash_after = "bbbb2222";
  // Each commit follows its own version in the document although both are declared at the end of
  // the struct, so the order comes from the writer and not from the declaration.
  EXPECT_EQ(
      *report_text(OutputMode::Jsonl, UpgradeReport{{row}}),
      R"({"devices":[{"sn":"ZG1K1","status":"ok","firmware_before":"0.11.0","firmware_git_hash_before":"aaaa1111",)"
      R"("firmware_expected":"0.13.0","firmware_after":"0.13.0","firmware_git_hash_after":"bbbb2222",)"
      R"("duration_s":42,"note":null,"error":null}]})");
  CheckRow check{"ZG1K1", "ovix_glove", "0.11.0", std::nullopt, "failed", "catalog down"};
  EXPECT_EQ(
      *report_text(OutputMode::Jsonl, UpgradeCheckReport{{check}}),
      R"({"devices":[{"sn":"ZG1K1","device_type":"ovix_glove","current_version":"0.11.0","latest_version":null,)"
      R"("status":"failed","error":"catalog down"}]})");
  // The same row again with a commit: the document gains that one member after current_version and
  // is otherwise unchanged.
  check.firmware_git_hash = "cccc3333";
  EXPECT_EQ(
      *report_text(OutputMode::Jsonl, UpgradeCheckReport{{check}}),
      R"({"devices":[{"sn":"ZG1K1","device_type":"ovix_glove","current_version":"0.11.0",)"
      R"("firmware_git_hash":"cccc3333","latest_version":null,"status":"failed","error":"catalog down"}]})");
  // An empty list of firmwares is still written, as [], unlike an absent commit.
  DeviceFirmwares listed{"ZG1K1", "0.11.0", std::nullopt, {}};
  listed.firmware_git_hash = "cccc3333";
  EXPECT_EQ(
      *report_text(OutputMode::Jsonl, UpgradeListReport{{listed}}),
      R"({"devices":[{"sn":"ZG1K1","current_version":"0.11.0","firmware_git_hash":"cccc3333","error":null,)"
      R"("firmwares":[]}]})");

  std::string unused;
  const StreamCapture plain(Stream::Stdout, unused);
  EXPECT_EQ(*report_text(OutputMode::Human, UpgradeReport{{row}}),
            "1 upgraded (1 device(s))\n"
            "┌───────┬────────┬───────────────────┬───────────────────┬──────────┐\n"
            "│ SN    ┆ Status ┆ Before            ┆ After             ┆ Duration │\n"
            "╞═══════╪════════╪═══════════════════╪═══════════════════╪══════════╡\n"
            "│ ZG1K1 ┆ ok     ┆ 0.11.0 (aaaa1111) ┆ 0.13.0 (bbbb2222) ┆ 42s      │\n"
            "└───────┴────────┴───────────────────┴───────────────────┴──────────┘");
}

// The list table as a user sees it without colour: one block per device, a failed device as
// one line, the marks of the latest and the current firmware, the notes' first line.
TEST(UpgradeReports, ListTable) {
  std::string unused;
  const StreamCapture plain(Stream::Stdout, unused);
  FirmwareInfo newest = entry("0.13.0");
  // 1.5 × 1024 × 1024 bytes, shown as "1.50 MiB". The 512 and 2048 below give "512 B" and "2.00
  // KiB", so the units step by 1024 and plain bytes have no decimals.
  newest.file_size = 1572864;
  // A full timestamp is cut to its day in the table; the entry below has a bare date, which shows
  // the same way.
  newest.manifest.release_date = "2026-11-02T08:00:00Z";
  // Of the two lines the table takes the first and drops its list mark: "* Faster pairing" becomes
  // "Faster pairing".
  newest.manifest.release_notes =
      *base::json::parse(R"({"en-US":{"update_description":"* Faster pairing\n- second line"}})");
  FirmwareInfo current = entry("0.12.0");
  current.file_size = 512;
  current.manifest.release_date = "2026-09-30";
  // Has neither date nor notes: those cells stay blank, without the "-" the other tables use.
  FirmwareInfo oldest = entry("0.11.0");
  oldest.file_size = 2048;
  // "v0.12.0" still finds the catalog's "0.12.0" for the current mark, while the heading keeps the
  // device's own spelling.
  DeviceFirmwares glove{"ZG1K1", "v0.12.0", std::nullopt, {newest, current, oldest}};
  glove.firmware_git_hash = "abc123";
  // The error replaces the table and is printed as it stands, including the space at its end.
  DeviceFirmwares unreachable{"ZG1K2", std::nullopt, "firmware API error (code 7): ", {}};
  // No version but no error either, so the device gets its table under "current: unknown". Its
  // only firmware is marked as the latest and none as the current one.
  DeviceFirmwares unknown{"ZG1K3", std::nullopt, std::nullopt, {current}};
  EXPECT_EQ(*report_text(OutputMode::Human, UpgradeListReport{{glove, unreachable, unknown}}),
            "ZG1K1 (current: v0.12.0 (abc123))\n"
            "┌──────────────────┬────────────┬──────────┬────────────────┐\n"
            "│ Version          ┆ Released   ┆ Size     ┆ Notes          │\n"
            "╞══════════════════╪════════════╪══════════╪════════════════╡\n"
            "│ 0.13.0 (latest)  ┆ 2026-11-02 ┆ 1.50 MiB ┆ Faster pairing │\n"
            "├╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
            "│ 0.12.0 (current) ┆ 2026-09-30 ┆ 512 B    ┆                │\n"
            "├╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
            "│ 0.11.0           ┆            ┆ 2.00 KiB ┆                │\n"
            "└──────────────────┴────────────┴──────────┴────────────────┘\n"
            "ZG1K2: failed — firmware API error (code 7): \n"
            "ZG1K3 (current: unknown)\n"
            "┌─────────────────┬────────────┬───────┬───────┐\n"
            "│ Version         ┆ Released   ┆ Size  ┆ Notes │\n"
            "╞═════════════════╪════════════╪═══════╪═══════╡\n"
            "│ 0.12.0 (latest) ┆ 2026-09-30 ┆ 512 B ┆       │\n"
            "└─────────────────┴────────────┴───────┴───────┘");
}

// The flash step's progress callback: "upgrade" events move the bar; piped, each new state is
// one line on standard output, a repeated state none; other actions' events and states past the
// table are not shown.
TEST(UpgradeProgress, StateLinesOncePerStateWhenPiped) {
  // Builds an event the way the callback reads it: each value is a byte in compact encoding
  // together with the schema id of its type.
  const auto event = [](std::string name, std::uint8_t state, std::uint8_t percent) {
    sdk::FeedbackEvent e(std::move(name));
    for (const auto& [key, value] : {std::pair{"state", state}, std::pair{"percent", percent}}) {
      e.values.insert_or_assign(key, sdk::ActionParamValue{core::schema_id_of<std::uint8_t>,
                                                           core::compact_to_bytes(value)});
    }
    return e;
  };
  // The same events run both ways: the bar has to move alike, and just the text on standard output
  // may differ.
  for (const bool lines : {true, false}) {
    SCOPED_TRACE(lines);
    std::string out;
    const StreamCapture capture(Stream::Stdout, out);
    // A total of 100 makes the bar's position equal to the percentage of the event.
    auto bar = std::make_shared<ProgressBar>(start_progress_bar(OutputMode::Human, 100, "x"));
    const auto callback = upgrade_progress_callback("SN1", bar, lines);
    callback(event("upgrade", 0, 0));
    callback(event("upgrade", 1, 10));
    // State 1 for the second time: the bar goes on from 10 to 30, but "Transferring" isn't printed
    // again.
    callback(event("upgrade", 1, 30));
    EXPECT_EQ(bar->position(), 30u);
    callback(event("rollback", 2, 90));  // another action's events are not looked at
    EXPECT_EQ(bar->position(), 30u);
    callback(event("upgrade", 7, 40));  // a state past the table: the bar moves, no line
    EXPECT_EQ(bar->position(), 40u);
    // States 2 and 3 were not reported for this action, and no lines are made up for them: state 4
    // prints its own name alone.
    callback(event("upgrade", 4, 85));
    bar->finish_and_clear();
    // Without `lines` the output is empty although the bar was drawn and cleared, so the bar
    // itself puts nothing on the captured standard output.
    EXPECT_EQ(out, lines ? "SN1: Preparing\nSN1: Transferring\nSN1: Waiting for reboot\n" : "");
  }
}

// The flag that the whole image went out is set at the transfer's report of the last chunk but
// one (or of an image's only chunk) by the report's chunk counts, whatever its message says; a
// report without counts, or another action's, leaves it.
TEST(UpgradeProgress, TheImageCountsAsSentByTheChunksAnswered) {
  struct Case {
    std::string name;
    std::string event;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> chunks;  // done, total
    std::string message;
    bool sent;
  };
  // The flag is due once done + 1 reaches the total: 2 of 4 gives 3 and is too early, 3 of 4 gives
  // 4 and sets it, and a single chunk sets it at 1 of 1. Two rows repeat the words of "three of
  // four", one without counts and one under another action, so a callback that went by the message
  // would fail them.
  const std::vector<Case> cases = {
      {"two of four", "upgrade", std::pair{2u, 4u}, "Transferring 2/4  (50.0%)", false},
      {"three of four", "upgrade", std::pair{3u, 4u}, "Transferring 3/4  (75.0%)", true},
      {"four of four", "upgrade", std::pair{4u, 4u}, "Transferring 4/4  (100.0%)", true},
      {"the only chunk", "upgrade", std::pair{1u, 1u}, "", true},
      {"three of four, other words", "upgrade", std::pair{3u, 4u}, "3 von 4 übertragen", true},
      {"the words without counts", "upgrade", std::nullopt, "Transferring 3/4  (75.0%)", false},
      {"another action", "rollback", std::pair{3u, 4u}, "Transferring 3/4  (75.0%)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sdk::FeedbackEvent e(c.event);
    // The same state in each case, which leaves the event's name and the counts to decide.
    e.with_u8("state", static_cast<std::uint8_t>(sdk::UpgradeState::Transferring));
    e.with_string("message", c.message);
    if (c.chunks)
      e.with_u32("chunks_done", c.chunks->first).with_u32("chunks_total", c.chunks->second);
    // Shared with the callback and made afresh for each case, so a flag set by one case can't
    // carry over into the next.
    auto sent = std::make_shared<std::atomic<bool>>(false);
    // Counts the calls of the inner callback, which has to run exactly once for an event whether
    // or not the flag is set by it.
    int passed_on = 0;
    const auto callback =
        noting_image_sent([&passed_on](const sdk::FeedbackEvent&) { ++passed_on; }, sent);
    callback(e);
    EXPECT_EQ(sent->load(), c.sent);
    EXPECT_EQ(passed_on, 1) << "every event goes on to the inner callback";
  }
}

}  // namespace
}  // namespace ovix::cli
