// Planning without a device: the transition thresholds and the plan that a probe and a catalog
// give, and the reports' documents.

#include "commands/upgrade/upgrade_plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "cli/progress.hpp"
#include "commands/upgrade/firmware_report.hpp"
#include "commands/upgrade/upgrade_command.hpp"
#include "core/compact/compact.hpp"
#include "output/report.hpp"
#include "output/stream.hpp"

namespace ovix::cli {
namespace {

TEST(UpgradeThresholds, Table) {
  struct Case {
    std::uint16_t type;
    std::optional<std::string> current;
    std::string target;
    bool required, undeterminable;
    std::optional<std::string> minimum;
  };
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
    SCOPED_TRACE(std::to_string(c.type) + " " + c.current.value_or("-") + " -> " + c.target);
    EXPECT_EQ(transition_required(c.type, c.current, c.target), c.required);
    EXPECT_EQ(transition_undeterminable(c.type, c.current, c.target), c.undeterminable);
    EXPECT_EQ(minimum_version_for(c.type, c.target), c.minimum);
  }
}

FirmwareInfo entry(std::string version, std::string code = "ZG1") {
  FirmwareInfo info;
  info.id = "id-" + version;
  info.version = std::move(version);
  info.device_type_code = std::move(code);
  info.sha256 = std::string(64, 'a');
  return info;
}

TEST(UpgradePlanning, FromProbeAndCatalog) {
  DeviceProbe glove;
  glove.target = {TargetRef::Kind::Serial, "ZG1K000000000001"};
  glove.sn = "ZG1K000000000001";
  glove.device_type = 1;
  glove.query = {glove.sn, "1.0.0"};
  const std::vector<FirmwareInfo> catalog = {entry("0.13.0"), entry("0.12.0"), entry("0.11.0")};

  glove.current_version = "0.11.0";
  auto two = std::get<DevicePlan>(plan_from_probe(glove, catalog, std::nullopt, false));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].firmware.version, "0.12.0");
  EXPECT_EQ(two[0].transition_version, "0.12.0");
  EXPECT_EQ(two[0].minimum_version, std::nullopt);
  EXPECT_EQ(two[1].firmware.version, "0.13.0");
  EXPECT_EQ(two[1].minimum_version, "0.12.0");
  EXPECT_FALSE(two[1].downgrade);

  glove.current_version = "0.12.0";
  auto one = std::get<DevicePlan>(plan_from_probe(glove, catalog, std::nullopt, false));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].minimum_version, "0.12.0");

  struct Case {
    std::string name;
    std::optional<std::string> current;
    std::optional<std::string> to;
    bool force;
    std::vector<FirmwareInfo> catalog;
    std::string status, text;  // the row's status and its note or error
  };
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
    ASSERT_TRUE(std::holds_alternative<UpgradeRow>(outcome));
    const auto& row = std::get<UpgradeRow>(outcome);
    EXPECT_EQ(row.status, c.status);
    EXPECT_EQ(c.status == "skipped" ? row.note : row.error, c.text);
    EXPECT_EQ(row.firmware_before, c.current);
  }

  // --force reinstalls; a requested older version is a downgrade and no skip.
  glove.current_version = "0.13.0";
  auto again = std::get<DevicePlan>(plan_from_probe(glove, catalog, std::nullopt, true));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].firmware.version, "0.13.0");
  auto down = std::get<DevicePlan>(plan_from_probe(glove, catalog, "0.12.0", false));
  ASSERT_EQ(down.size(), 1u);
  EXPECT_TRUE(down[0].downgrade);
  const auto lines = plan_confirmation_lines({down});
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "  ZG1K000000000001 (0.13.0 → 0.12.0)  ⚠ DOWNGRADE");
}

TEST(UpgradeReports, DocumentsAndStatusWords) {
  UpgradeReport report{
      {skipped_row("ZG1K1", "already on 0.13.0", "0.13.0"), failed_row("ZG1K2", "Disconnected")}};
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
  for (const Case& c : std::vector<Case>{{"0.11.0", "0.13.0", "update available"},
                                         {"v0.13.0", "0.13.0", "up to date"},
                                         {"0.14.0", "0.13.0", "ahead"},
                                         {std::nullopt, "0.13.0", "unknown"},
                                         {"x", "0.13.0", "unknown"}}) {
    EXPECT_EQ(check_status(c.current, c.latest), c.status) << c.current.value_or("-");
  }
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
  const StreamCapture plain(Stream::Stdout,
                            unused);  // no terminal, no colour, whatever runs the test
  UpgradeRow ok{"ZG1K1", "ok", "0.11.0", "0.13.0", "0.13.0", 42, std::nullopt, std::nullopt};
  UpgradeRow noted = ok;
  noted.sn = "ZG1K2";
  noted.note = "UNVERIFIED local file";
  noted.error = "Disconnected";
  noted.status = "failed";
  UpgradeRow skipped = skipped_row("ZG1K3", "already on 0.13.0", "0.13.0");
  UpgradeCheckReport check{
      {{"ZG1K1", "ovix_glove", "0.11.0", "0.13.0", "update available", std::nullopt},
       {"ZG1K2", std::nullopt, std::nullopt, std::nullopt, "failed", "catalog down"}}};
  UpgradeCheckReport quiet{
      {{"ZG1K1", "ovix_glove", "0.13.0", "0.13.0", "up to date", std::nullopt}}};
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
  EXPECT_EQ(
      *report_text(OutputMode::Human, UpgradeReport{{noted}}),
      "0 upgraded, 1 failed (1 device(s))\n"
      "┌───────┬────────┬────────┬────────┬──────────┬──────────────────────────────────────┐\n"
      "│ SN    ┆ Status ┆ Before ┆ After  ┆ Duration ┆ Detail                               │\n"
      "╞═══════╪════════╪════════╪════════╪══════════╪══════════════════════════════════════╡\n"
      "│ ZG1K2 ┆ failed ┆ 0.11.0 ┆ 0.13.0 ┆ 42s      ┆ Disconnected — UNVERIFIED local file │\n"
      "└───────┴────────┴────────┴────────┴──────────┴──────────────────────────────────────┘")
      << "error and note";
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
  for (const Cell& c : std::vector<Cell>{{"1.4.2", "abc123", "1.4.2 (abc123)"},
                                         {"1.4.2", "", "1.4.2"},
                                         {"1.4.2", std::nullopt, "1.4.2"},
                                         {std::nullopt, "abc123", "-"}}) {
    EXPECT_EQ(version_cell(c.version, c.commit), c.shown) << c.shown;
  }
  UpgradeRow row{"ZG1K1", "ok", "0.11.0", "0.13.0", "0.13.0", 42, std::nullopt, std::nullopt};
  row.firmware_git_hash_before = "aaaa1111";
  row.firmware_git_hash_after = "bbbb2222";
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
  check.firmware_git_hash = "cccc3333";
  EXPECT_EQ(
      *report_text(OutputMode::Jsonl, UpgradeCheckReport{{check}}),
      R"({"devices":[{"sn":"ZG1K1","device_type":"ovix_glove","current_version":"0.11.0",)"
      R"("firmware_git_hash":"cccc3333","latest_version":null,"status":"failed","error":"catalog down"}]})");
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
  newest.file_size = 1572864;
  newest.manifest.release_date = "2026-11-02T08:00:00Z";
  newest.manifest.release_notes =
      *base::json::parse(R"({"en-US":{"update_description":"* Faster pairing\n- second line"}})");
  FirmwareInfo current = entry("0.12.0");
  current.file_size = 512;
  current.manifest.release_date = "2026-09-30";
  FirmwareInfo oldest = entry("0.11.0");
  oldest.file_size = 2048;
  DeviceFirmwares glove{"ZG1K1", "v0.12.0", std::nullopt, {newest, current, oldest}};
  glove.firmware_git_hash = "abc123";
  DeviceFirmwares unreachable{"ZG1K2", std::nullopt, "firmware API error (code 7): ", {}};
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
  const auto event = [](std::string name, std::uint8_t state, std::uint8_t percent) {
    sdk::FeedbackEvent e(std::move(name));
    for (const auto& [key, value] : {std::pair{"state", state}, std::pair{"percent", percent}}) {
      e.values.insert_or_assign(key, sdk::ActionParamValue{core::schema_id_of<std::uint8_t>,
                                                           core::compact_to_bytes(value)});
    }
    return e;
  };
  for (const bool lines : {true, false}) {
    SCOPED_TRACE(lines);
    std::string out;
    const StreamCapture capture(Stream::Stdout, out);
    auto bar = std::make_shared<ProgressBar>(start_progress_bar(OutputMode::Human, 100, "x"));
    const auto callback = upgrade_progress_callback("SN1", bar, lines);
    callback(event("upgrade", 0, 0));
    callback(event("upgrade", 1, 10));
    callback(event("upgrade", 1, 30));
    EXPECT_EQ(bar->position(), 30u);
    callback(event("rollback", 2, 90));  // another action's events are not looked at
    EXPECT_EQ(bar->position(), 30u);
    callback(event("upgrade", 7, 40));  // a state past the table: the bar moves, no line
    EXPECT_EQ(bar->position(), 40u);
    callback(event("upgrade", 4, 85));
    bar->finish_and_clear();
    EXPECT_EQ(out, lines ? "SN1: Preparing\nSN1: Transferring\nSN1: Waiting for reboot\n" : "");
  }
}

}  // namespace
}  // namespace ovix::cli
