// `ovix upgrade` with the firmware catalog, as a user runs it: OVIX_API_URL names a catalog on
// a loopback port, ovix-sim plays a glove whose new image boots the version written in the
// image. --check and --list, the installation in two steps, the download cache, downloads
// that are cut or altered, the confirmation and the re-plan when the catalog changes.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "firmware_e2e.hpp"
#include "param_e2e.hpp"
#include "sdk/storage/test_zip.hpp"
#include "support/bytes.hpp"
#include "support/catalog/firmware_catalog.hpp"
#include "support/files.hpp"
#include "support/param_name.hpp"

namespace ovix::test {
namespace {

using namespace std::chrono_literals;

// Serial number given to every simulated glove here. The expected reports, error prefixes, catalog
// queries and log lines are built from it, so the simulator and the expectations cannot drift
// apart. The hands use literal serials of their own, and their catalog entries are made with
// "ZH2".
constexpr const char* kCatalogSn = "ZG1K000000000139";

// Starts the simulated glove shared by these tests. With --upgrade-to image the version it boots
// comes from the image it received, so a read-back of 0.13.0 shows that the 0.13.0 image arrived.
// A failed start shows as an empty address, which the callers assert on before they run any
// command.
SimDevice start_glove(const std::string& version, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {
      "--sn",       kCatalogSn, "--upgrade",    "--upgrade-to", "image",       "--fw", version,
      "--erase-ms", "300",      "--process-ms", "300",          "--reboot-ms", "300",  "--trace"};
  // Options for a single test go after the common ones, for example --get-delay-ms 300 for the run
  // that is stopped while planning.
  args.insert(args.end(), extra.begin(), extra.end());
  return start_sim("glove", args);
}

// Environment that points the command at the test's own catalog. The catalog object must stay
// alive for as long as commands run with this environment, since it answers their requests.
std::map<std::string, std::optional<std::string>> catalog_env(const FirmwareCatalog& catalog) {
  // The two slashes added to the base are deliberate: CheckAndListReadTheCatalog still expects
  // request paths that begin with exactly "/v2/firmwares?", so the client has to join base and
  // path without doubling slashes. NO_COLOR and the dumb terminal keep colour sequences out of the
  // output, which the tests search as plain text.
  return {{"OVIX_API_URL", catalog.base() + "//"}, {"NO_COLOR", "1"}, {"TERM", "dumb"}};
}

// The cache folder is named by the SHA-256 of the package, not by its version. The hash is taken
// from the package as the test built it, so when the catalog serves altered bytes this still names
// the folder for the announced package.
std::filesystem::path cache_dir(const TempDir& home, const CatalogFirmware& fw) {
  return home / ".ovix" / "cli" / "firmware" / base::sha256_hex(fw.package);
}

// The catalogue's installation stopped before its flash began leaves the device alone and ends
// by the signal: stopped while it plans, it prints nothing; stopped at the flash's own connect,
// its report says the device was kept from its upgrade.
TEST(UpgradeCatalogRun, AStopBeforeTheFlashLeavesTheDeviceAlone) {
  FirmwareCatalog catalog;
  catalog.add(catalog_firmware(0, 12, 0));
  catalog.add(catalog_firmware(0, 13, 0));
  catalog.set_latest("id-0.13.0");
  // Trace text that marks one connect at the simulator. Each case repeats it as many times as
  // connects must be seen before the signal goes out: with 3 copies the first two are the plans
  // and the third is the flash's own.
  const std::string hello = "\"rx\":\"0x02\"";
  struct Case {
    std::string name;
    int signal;
    std::size_t hellos;  // the connect the stop comes at: planned twice with --yes, then flashed
    std::string status, error;
  };
  const std::vector<Case> cases = {
      {"planning", SIGTERM, 1, "<none>", "<none>"},
      {"the flash's connect", SIGHUP, 3, "\"interrupted\"",
       "\"stopped before the upgrade began; the firmware is unchanged\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The slowed replies stretch the planning, so the signal can land while the command is still
    // at work and not after it has moved on.
    SimDevice sim = start_glove("0.12.0", {"--get-delay-ms", "300"});
    ASSERT_FALSE(sim.address.empty()) << "ovix-sim did not start";
    const StoppedRun r = stop_ovix_at(at(sim, {"--json", "upgrade", "-y"}), c.signal,
                                      at_stages(sim, std::vector<std::string>(c.hellos, hello)),
                                      catalog_env(catalog));
    // Without a delivered signal the remaining checks would judge a run that ended by itself, so
    // the test stops here.
    ASSERT_TRUE(r.signalled);
    // The process must die of the signal it was sent, SIGTERM or SIGHUP, and not turn it into an
    // ordinary exit code; a calling shell can then tell a stop from a failure.
    EXPECT_EQ(r.term_signal, c.signal) << r.out;
    EXPECT_LT(r.after_signal, 5s) << r.out;
    EXPECT_EQ(report_member(r.out, "status"), c.status) << r.out;
    EXPECT_EQ(report_member(r.out, "error"), c.error) << r.out;
    // Proving an absence means waiting it out: each case spends the full 300 ms here when it
    // passes.
    EXPECT_FALSE(sim.wait_for("upgrade_prepare", 300ms)) << "nothing reached the device";
  }
}

// The installation through the transition version, stopped while the device installs the
// transition image: that step runs on to its read-back, the target's step never begins, and
// the row says what the device now runs (never that it is unchanged) in each output form.
TEST(UpgradeCatalogRun, AStopDuringTheTransitionSaysWhatTheDeviceRuns) {
  FirmwareCatalog catalog;
  catalog.add(catalog_firmware(0, 11, 0));
  catalog.add(catalog_firmware(0, 12, 0));
  catalog.add(catalog_firmware(0, 13, 0));
  catalog.set_latest("id-0.13.0");
  struct Case {
    std::string form;
    std::vector<std::string> args;
    std::vector<std::string> shown;  // what the report holds
  };
  // Kept without quotes because three forms use it: the JSON forms wrap it in quotes as the whole
  // error, while the table continues it with a dash and the start of the note.
  const std::string stopped = "stopped before the upgrade to 0.13.0 began";
  const std::string note = "the transition firmware 0.12.0 was installed first";
  // One outcome in three forms. The two JSON forms differ in spacing, "status": "interrupted"
  // against "status":"interrupted", so their fragments cannot be shared. In each, the version
  // after is 0.12.0, neither the starting 0.11.0 nor the target 0.13.0.
  const std::vector<Case> cases = {
      {"human",
       {"upgrade", "-y"},
       {"0 upgraded, 1 interrupted (1 device(s))",
        std::string("│ ") + kCatalogSn + " ┆ interrupted ┆ 0.11.0 ┆ 0.12.0 ┆",
        stopped + " — the"}},  // the table wraps the rest of the detail
      {"json",
       {"--json", "upgrade", "-y"},
       {"\"status\": \"interrupted\"", "\"firmware_before\": \"0.11.0\"",
        "\"firmware_after\": \"0.12.0\"", "\"error\": \"" + stopped + "\"",
        "\"note\": \"" + note + "\""}},
      {"jsonl",
       {"--jsonl", "upgrade", "-y"},
       {"\"status\":\"interrupted\"", "\"firmware_before\":\"0.11.0\"",
        "\"firmware_after\":\"0.12.0\"", "\"error\":\"" + stopped + "\"",
        "\"note\":\"" + note + "\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    SimDevice sim = start_glove("0.11.0");
    ASSERT_FALSE(sim.address.empty()) << "ovix-sim did not start";
    // The signal is sent once the simulator reports that it booted 0.12.0. At that point the
    // transition image is installed but the command has not yet finished that step, which is the
    // only moment when the version before, the version after and the target all differ.
    const StoppedRun r =
        stop_ovix_at(at(sim, c.args), SIGTERM, at_stages(sim, {"\"upgrade_booted\":\"0.12.0\""}),
                     catalog_env(catalog));
    ASSERT_TRUE(r.signalled);
    EXPECT_EQ(r.term_signal, SIGTERM) << r.out << r.err;
    for (const std::string& text : c.shown)
      EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    // The message for a stop before any flash says that the firmware is unchanged. Here it would
    // be false, since the device moved from 0.11.0 to 0.12.0.
    EXPECT_EQ(r.out.find("unchanged"), std::string::npos) << r.out;
    EXPECT_FALSE(sim.wait_for("upgrade_prepare", 300ms)) << "the target's step began";
    // A separate command asks the device itself, so the version in the report is checked against
    // the device and not just against the report's own wording.
    const RunResult version = run_ovix(at(sim, {"--json", "get", "firmware_version"}));
    EXPECT_EQ(report_member(version.out, "value"), "\"0.12.0\"") << version.out << version.err;
  }
}

// (Over 100 lines for its table alone: one row per latest entry and catalog reply.)
TEST(UpgradeCatalogRun, CheckAndListReadTheCatalog) {
  FirmwareCatalog catalog;
  // The entries are added out of version order, 0.11.0, 0.13.0, 0.12.0, so the order expected from
  // --list further down cannot come from simply repeating the order in which they were added.
  catalog.add(catalog_firmware(0, 11, 0));
  catalog.add(catalog_firmware(0, 13, 0));
  catalog.add(catalog_firmware(0, 12, 0));
  catalog.set_latest("id-0.13.0");
  SimDevice sim = start_glove("0.12.0");
  ASSERT_FALSE(sim.address.empty()) << "ovix-sim did not start";
  TempDir home;
  const auto env = catalog_env(catalog);

  const RunResult check = ovix(home, at(sim, {"--json", "upgrade", "--check"}), env);
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  EXPECT_EQ(report_member(check.out, "sn"), std::string("\"") + kCatalogSn + "\"");
  EXPECT_EQ(report_member(check.out, "device_type"), "\"ovix_glove\"");
  EXPECT_EQ(report_member(check.out, "current_version"), "\"0.12.0\"");
  EXPECT_EQ(report_member(check.out, "latest_version"), "\"0.13.0\"");
  EXPECT_EQ(report_member(check.out, "status"), "\"update available\"");
  // Taken before the table of cases runs, because the catalog goes on recording. A single --check
  // makes exactly two requests: the compatible list first, then the latest entry.
  const auto requests = catalog.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The question mark is part of the check: it tells the list path from "/v2/firmwares/latest?",
  // which begins with the same words.
  EXPECT_TRUE(requests[0].starts_with(std::string("/v2/firmwares?"))) << requests[0];
  EXPECT_NE(requests[0].find(std::string("sn=") + kCatalogSn), std::string::npos) << requests[0];
  EXPECT_TRUE(requests[1].starts_with("/v2/firmwares/latest?")) << requests[1];
  // The agent is compared whole, version included, so this text has to change together with the
  // one the client sends.
  for (const auto& agent : catalog.user_agents()) EXPECT_EQ(agent, "ovix-cli/2026.11.23");

  // One --check against a device that stays on 0.12.0. An empty list_reply leaves the catalog's
  // normal list in place; a set one replaces it with that HTTP status and body. The last three
  // strings are raw JSON values, so a missing value is written null and text carries its quotes.
  struct Case {
    std::string name;
    std::string latest;
    std::optional<FirmwareCatalog::Reply> list_reply;
    int exit_code;
    std::string status, latest_version, error;
  };
  // The first two rows compare 0.12.0 with an equal and an older latest entry; neither is an
  // error, so both exit 0. The others break the list query in different layers: HTTP status, the
  // code inside a 200 reply, then the shape of the body. An HTTP error without a readable message
  // falls back to "request failed", while a code without a message leaves the text after the colon
  // empty.
  const std::vector<Case> cases = {
      {"current", "id-0.12.0", std::nullopt, 0, "\"up to date\"", "\"0.12.0\"", "null"},
      {"ahead", "id-0.11.0", std::nullopt, 0, "\"ahead\"", "\"0.11.0\"", "null"},
      {"catalog failing", "id-0.13.0", FirmwareCatalog::Reply{500, R"({"msg":"catalog down"})"}, 1,
       "\"failed\"", "null",
       std::string("\"") + kCatalogSn +
           ": failed to query compatible firmware list: firmware API HTTP 500: catalog down\""},
      {"error status without message", "id-0.13.0", FirmwareCatalog::Reply{404, "not json"}, 1,
       "\"failed\"", "null",
       std::string("\"") + kCatalogSn +
           ": failed to query compatible firmware list: firmware API HTTP 404: request failed\""},
      {"catalog error code", "id-0.13.0",
       FirmwareCatalog::Reply{200, R"({"code":7,"msg":"no such device","data":null})"}, 1,
       "\"failed\"", "null",
       std::string("\"") + kCatalogSn +
           ": failed to query compatible firmware list: firmware API error (code 7): no such "
           "device\""},
      {"catalog error code without a message", "id-0.13.0",
       FirmwareCatalog::Reply{200, R"({"code":7})"}, 1, "\"failed\"", "null",
       std::string("\"") + kCatalogSn +
           ": failed to query compatible firmware list: firmware API error (code 7): \""},
      {"entry of the wrong type", "id-0.13.0",
       FirmwareCatalog::Reply{200, R"({"code":0,"msg":"ok","data":[{"id":1}]})"}, 1, "\"failed\"",
       "null",
       std::string("\"") + kCatalogSn +
           ": failed to query compatible firmware list: failed to parse firmware API response"},
      {"cut body", "id-0.13.0",
       FirmwareCatalog::Reply{200, R"({"code":0,"msg":"ok","data":[{"id":)"}, 1, "\"failed\"",
       "null",
       std::string("\"") + kCatalogSn +
           ": failed to query compatible firmware list: failed to parse firmware API response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    catalog.set_latest(c.latest);
    // Set on every pass, also when empty, so that a broken reply from the case before does not
    // carry over.
    catalog.set_list_reply(c.list_reply);
    const RunResult r = ovix(home, at(sim, {"--json", "upgrade", "--check"}), env);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_EQ(report_member(r.out, "status"), c.status) << r.out;
    EXPECT_EQ(report_member(r.out, "latest_version"), c.latest_version) << r.out;
    // The version read from the device is reported even when the catalog query fails, so a failing
    // catalog does not hide what the device runs.
    EXPECT_EQ(report_member(r.out, "current_version"), "\"0.12.0\"") << r.out;
    // A prefix match serves both kinds of expectation. Where the expected text ends in a closing
    // quote it fixes the whole message, as for code 7 with nothing after the colon; the two parse
    // failures leave the quote off, so any detail that follows is accepted.
    EXPECT_TRUE(report_member(r.out, "error").starts_with(c.error)) << r.out;
  }
  // The last case leaves a cut body in place, and --list needs the real entries again.
  catalog.set_list_reply(std::nullopt);

  // The latest entry goes first, then newest to oldest.
  catalog.set_latest("id-0.12.0");
  const RunResult list = ovix(home, at(sim, {"--json", "upgrade", "--list"}), env);
  EXPECT_EQ(list.exit_code, 0) << list.err;
  // The quote before version matters: it keeps these searches from matching "current_version" or
  // "latest_version", which could hold the same number earlier in the output.
  const auto v12 = list.out.find("\"version\": \"0.12.0\"");
  const auto v13 = list.out.find("\"version\": \"0.13.0\"");
  const auto v11 = list.out.find("\"version\": \"0.11.0\"");
  // Checking v11 alone is enough. A failed find gives npos, the largest value, so once v11 is a
  // real position, v12 < v13 < v11 can hold only if the other two were found as well.
  ASSERT_NE(v11, std::string::npos) << list.out;
  EXPECT_LT(v12, v13);
  EXPECT_LT(v13, v11);
  // The link is listed as a path without the catalog's base in front of it.
  EXPECT_NE(list.out.find("\"download_url\": \"/packages/id-0.13.0.zip\""), std::string::npos)
      << list.out;

  const RunResult human = ovix(home, at(sim, {"upgrade", "--list"}), env);
  EXPECT_EQ(human.exit_code, 0) << human.err;
  EXPECT_NE(human.out.find(std::string(kCatalogSn) + " (current: 0.12.0)\n"), std::string::npos)
      << human.out;
  EXPECT_NE(
      human.out.find(
          "│ 0.12.0 (latest, current) ┆ 2026-10-01 ┆ 1.50 KiB ┆ Steadier tracking in 0.12.0 │"),
      std::string::npos)
      << human.out;
  // The padding is part of the check: "0.12.0 (latest, current)" takes 24 characters, so "0.13.0"
  // is filled with 18 spaces, plus the cell's own one, to keep the column straight.
  EXPECT_NE(human.out.find("│ 0.13.0                   ┆ 2026-10-01 ┆"), std::string::npos)
      << human.out;
}

TEST(UpgradeCatalogRun, InstallsInTwoStepsAndKeepsTheCache) {
  FirmwareCatalog catalog;
  // These entries are kept in variables because the cache folder is found from the hash of the
  // package itself, which cache_dir needs for 0.13.0.
  const CatalogFirmware v12 = catalog_firmware(0, 12, 0);
  const CatalogFirmware v13 = catalog_firmware(0, 13, 0);
  catalog.add(catalog_firmware(0, 11, 0));
  catalog.add(v12);
  catalog.add(v13);
  TempDir home;
  const auto env = catalog_env(catalog);
  {
    SimDevice sim = start_glove("0.11.0");
    ASSERT_FALSE(sim.address.empty()) << "ovix-sim did not start";
    const RunResult r = ovix(home, at(sim, {"--json", "upgrade", "-y"}), env);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(report_member(r.out, "status"), "\"ok\"") << r.out;
    EXPECT_EQ(report_member(r.out, "firmware_before"), "\"0.11.0\"");
    EXPECT_EQ(report_member(r.out, "firmware_expected"), "\"0.13.0\"");
    EXPECT_EQ(report_member(r.out, "firmware_after"), "\"0.13.0\"");
    // The transition image went first, then the target.
    EXPECT_TRUE(sim.wait_for("\"upgrade_booted\":\"0.12.0\"", 1s));
    EXPECT_TRUE(sim.wait_for("\"upgrade_booted\":\"0.13.0\"", 1s));
    // One request for each image, counted by its exact path. The counts also give the base for the
    // second run, which must not add to them.
    EXPECT_EQ(catalog.count_prefix("/packages/id-0.12.0.zip"), 1u);
    EXPECT_EQ(catalog.count_prefix("/packages/id-0.13.0.zip"), 1u);
    EXPECT_TRUE(std::filesystem::exists(cache_dir(home, v13) / "firmware.zip"));

    // Now current: a skipped row, exit 0, nothing downloaded.
    const RunResult again = ovix(home, at(sim, {"--json", "upgrade", "-y"}), env);
    EXPECT_EQ(again.exit_code, 0) << again.out;
    EXPECT_EQ(report_member(again.out, "status"), "\"skipped\"") << again.out;
    EXPECT_EQ(report_member(again.out, "note"), "\"already on 0.13.0\"");
    // The total over both runs: the transition and the target package from the first, none from
    // the second.
    EXPECT_EQ(catalog.count_prefix("/packages/"), 2u);
  }
}

// A later upgrade to the cached version, each case from a home whose cache an upgrade to it
// filled, the cache damaged or not: the cached package reused, a damaged image rewritten from
// it, a wrong package fetched again; the device always gets the verified image.
struct CachedUpgrade {
  const char* name;
  const char* file;       // the cached file damaged, in the version's cache folder (none: null)
  const char* contents;   // what it then holds
  std::size_t downloads;  // package requests this run makes
};
// GoogleTest finds this through the parameter's namespace and prints the case's name in its
// messages. Without it the struct would be shown as raw bytes.
void PrintTo(const CachedUpgrade& c, std::ostream* os) { *os << c.name; }

// Holds nothing of its own; it only ties the parameter type to the test below.
class UpgradeCatalogCache : public ::testing::TestWithParam<CachedUpgrade> {};

// Two upgrades share one home. The first starts at 0.12.0, needs no transition, and leaves the
// 0.13.0 package in the cache; the second runs after the case's damage and is the one being
// judged. The setup uses ASSERT, since without a filled cache the second run would prove nothing
// about reuse.
TEST_P(UpgradeCatalogCache, AnUpgradeToTheCachedVersionUsesTheVerifiedCache) {
  const CachedUpgrade& c = GetParam();
  FirmwareCatalog catalog;
  const CatalogFirmware v13 = catalog_firmware(0, 13, 0);
  catalog.add(catalog_firmware(0, 11, 0));
  catalog.add(catalog_firmware(0, 12, 0));
  catalog.add(v13);
  TempDir home;
  const auto env = catalog_env(catalog);
  {
    SimDevice sim = start_glove("0.12.0");
    ASSERT_FALSE(sim.address.empty()) << "ovix-sim did not start";
    const RunResult r = ovix(home, at(sim, {"--json", "upgrade", "-y"}), env);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_TRUE(std::filesystem::exists(cache_dir(home, v13) / "firmware.zip"));
  }
  // A fresh glove on 0.12.0 is needed, because the first one now runs 0.13.0 and would only give a
  // skipped row. The home, and with it the cache, stays the same.
  SimDevice sim = start_glove("0.12.0");
  ASSERT_FALSE(sim.address.empty());
  // The null test also protects the path expression, which must not be built from a null pointer.
  // Opening the file for output empties it first, so the contents replace it entirely, and the
  // temporary stream closes at the end of the statement, before the command reads the file.
  if (c.file != nullptr)
    std::ofstream(cache_dir(home, v13) / c.file, std::ios::binary) << c.contents;
  // The filling run has already fetched a package, so only the difference to this count belongs to
  // the second run: 0 while the cached package is good, 1 when it has to be fetched again.
  const std::size_t before = catalog.count_prefix("/packages/");
  const RunResult r = ovix(home, at(sim, {"--json", "upgrade", "-y"}), env);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(report_member(r.out, "firmware_after"), "\"0.13.0\"") << r.out;
  EXPECT_EQ(catalog.count_prefix("/packages/") - before, c.downloads);
  // The version alone would not show which bytes were sent, so the hash the simulator reports is
  // compared with that of the intact image.
  EXPECT_TRUE(sim.wait_for("\"sha256\":\"" + base::sha256_hex(image_of(0, 13, 0)) + "\"", 1s))
      << "the device received the verified image";
}

// The empty first argument leaves the test names without an instantiation prefix. The zip case
// begins with the usual zip signature, so a look at the first bytes is not enough to reject it;
// its hash is what differs.
INSTANTIATE_TEST_SUITE_P(, UpgradeCatalogCache,
                         ::testing::Values(CachedUpgrade{"cached package reused", nullptr, "", 0},
                                           CachedUpgrade{"damaged image in the cache rewritten",
                                                         "firmware.bin", "XIVO garbage", 0},
                                           CachedUpgrade{"wrong cached package fetched again",
                                                         "firmware.zip", "PK\x03\x04 not it", 1}),
                         [](const ::testing::TestParamInfo<CachedUpgrade>& info) {
                           // GoogleTest allows only letters, digits and underscores in a parameter
                           // name and wants each one unique, so the readable phrases cannot be
                           // used as they are.
                           return param_name(info.param.name);
                         });

TEST(UpgradeCatalogRun, ACutOrAlteredDownloadIsNeverUsed) {
  FirmwareCatalog catalog;
  const CatalogFirmware v13 = catalog_firmware(0, 13, 0);
  catalog.add(v13);
  // One home serves all three cases. That works only because a refused download leaves nothing in
  // the cache; a leftover would also be there for the next case.
  TempDir home;
  const auto env = catalog_env(catalog);
  struct Case {
    std::string name;
    std::string served;
    std::string error_start;
  };
  // The altered package swaps the byte at offset 100 and keeps its length, so only the hash can
  // reveal it. The cut one is half as long and is reported as a hash mismatch too. The third has
  // 70000 bytes too many and fails as a download error, before any hash is compared.
  const std::vector<Case> cases = {
      {"altered", v13.package.substr(0, 100) + "X" + v13.package.substr(101),
       "\"firmware zip sha256 mismatch: expected " + base::sha256_hex(v13.package) + ", got "},
      {"cut", v13.package.substr(0, v13.package.size() / 2),
       "\"firmware zip sha256 mismatch: expected " + base::sha256_hex(v13.package) + ", got "},
      {"longer than announced", v13.package + std::string(70000, 'x'), "\"download from "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the bytes served change. The catalog entry still announces the hash of the original
    // package, which is the "expected" value in the error.
    catalog.serve_package("id-0.13.0", c.served);
    SimDevice sim = start_glove("0.12.0");
    ASSERT_FALSE(sim.address.empty());
    const RunResult r = ovix(home, at(sim, {"--json", "upgrade", "-y"}), env);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(report_member(r.out, "status"), "\"failed\"") << r.out;
    // The row names the device by the serial number planning read, not by the address given.
    EXPECT_EQ(report_member(r.out, "sn"), std::string("\"") + kCatalogSn + "\"") << r.out;
    EXPECT_EQ(report_member(r.out, "firmware_before"), "\"0.12.0\"") << r.out;
    // Only the start is fixed; what follows, such as the hash actually found, is left open.
    EXPECT_TRUE(report_member(r.out, "error").starts_with(c.error_start)) << r.out;
    // Neither the package nor a temporary file is left behind, nor the folder made for them.
    EXPECT_FALSE(std::filesystem::exists(cache_dir(home, v13)))
        << file_names(cache_dir(home, v13)).size() << " left";
    EXPECT_FALSE(sim.wait_for("upgrade_prepare", 300ms)) << "nothing was sent to the device";
  }
}

TEST(UpgradeCatalogRun, OptionsConfirmationAndReplan) {
  FirmwareCatalog catalog;
  catalog.add(catalog_firmware(0, 12, 0));
  catalog.add(catalog_firmware(0, 13, 0));
  TempDir home;
  const auto env = catalog_env(catalog);
  SimDevice sim = start_glove("0.12.0");
  ASSERT_FALSE(sim.address.empty());

  struct Refusal {
    std::vector<std::string> args;
    int exit_code;
    std::string text;
  };
  // All three end with exit code 2 although the device is there and could be upgraded. The last
  // message lists --all before --force, not in the order typed.
  const std::vector<Refusal> refusals = {
      {{"--json", "upgrade"},
       2,
       "refusing to upgrade without --yes in non-interactive output mode (--json/--jsonl)"},
      {{"--json", "upgrade", "-y", "--to", "newest"},
       2,
       "invalid version 'newest' (expected e.g. 0.11.0); to flash a local file use --file <PATH>"},
      {{"--json", "upgrade", "--force", "--all", "rollback"},
       2,
       "`upgrade rollback` does not accept upgrade flags: --all, --force"},
  };
  for (const Refusal& c : refusals) {
    const RunResult r = ovix(home, at(sim, c.args), env);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    // Both streams are searched together, so the check does not depend on which of them carries
    // the refusal.
    EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << r.out << r.err;
  }
  const RunResult all = ovix(home, {"--json", "upgrade", "--all", "--sn", kCatalogSn}, env);
  EXPECT_NE(all.out.find("--all cannot be combined with --sn / --address / --handedness / --type"),
            std::string::npos)
      << all.out;
  // This has to come before the runs that install, because the request record covers the whole
  // life of the catalog.
  EXPECT_EQ(catalog.requests().size(), 0u) << "no refusal asked the catalog";

  // An older version asked for by --to (leading v dropped) installs without --force.
  const RunResult down =
      ovix(home, at(sim, {"--json", "upgrade", "-y", "--to", "v0.12.0", "--force"}), env);
  EXPECT_EQ(down.exit_code, 0) << down.out << down.err;
  // The glove was started on 0.12.0 and ends there again, which the next run relies on when it
  // expects "0.12.0 → 0.13.0".
  EXPECT_EQ(report_member(down.out, "firmware_expected"), "\"0.12.0\"") << down.out;

  // A release that appears between the confirmation and the re-plan is shown and confirmed again.
  const std::size_t latest_so_far = catalog.count_prefix("/v2/firmwares/latest");
  catalog.add(catalog_firmware(0, 14, 0));
  catalog.set_latest("id-0.13.0");
  // The next request for the latest entry, the one behind the first confirmation, is still
  // answered with 0.13.0, and those after it with 0.14.0. Counting from the requests already made
  // keeps this right however many the earlier runs needed.
  catalog.set_latest_after(latest_so_far + 1, "id-0.14.0");
  // One answer for each of the two confirmations, in the short and the long spelling. With a
  // single line the second question would meet the end of the input.
  RunOptions answered{.env = ovix_env(home, env), .stdin_text = "y\nyes\n"};
  const RunResult yes = run_program(ovix_program(env), at(sim, {"upgrade"}), answered);
  EXPECT_EQ(yes.exit_code, 0) << yes.out << yes.err;
  EXPECT_NE(
      yes.err.find(
          "firmware: 0.13.0 (1.50 KiB, released 2026-10-01)\n  - Steadier tracking in 0.13.0\n\n"
          "device(s) to upgrade (1):\n  " +
          std::string(kCatalogSn) + " (0.12.0 → 0.13.0)\n\nproceed? [y/N] "),
      std::string::npos)
      << yes.err;
  EXPECT_NE(yes.err.find("firmware: 0.14.0 (1.50 KiB, released 2026-10-01)"), std::string::npos)
      << yes.err;
  // Exactly two: a missing second question would mean that 0.14.0 was installed on a consent given
  // for 0.13.0.
  EXPECT_EQ(occurrences(yes.err, "proceed? [y/N] "), 2u) << yes.err;
  EXPECT_NE(yes.out.find("1 upgraded (1 device(s))\n"), std::string::npos) << yes.out;
  // The row must show the version confirmed last, 0.14.0, and not the 0.13.0 of the first
  // question.
  EXPECT_NE(yes.out.find("┆ ok     ┆ 0.12.0 ┆ 0.14.0 ┆"), std::string::npos) << yes.out;
  // Questions go to the error stream, so standard output redirected to a file holds the report
  // alone.
  EXPECT_EQ(yes.out.find("proceed?"), std::string::npos);

  // Refused: no report, exit 0, nothing flashed.
  answered.stdin_text = "n\n";
  // The glove now runs 0.14.0, the latest, and a current device would normally just be skipped;
  // --force gives the command something to ask about.
  const RunResult no = run_program(ovix_program(env), at(sim, {"upgrade", "--force"}), answered);
  EXPECT_EQ(no.exit_code, 0) << no.err;
  EXPECT_EQ(no.out, "");
  EXPECT_NE(no.err.find("aborted"), std::string::npos) << no.err;
}

// The second-generation hand: the same command takes the bundle path on the device, with the
// hand's own transition version.
TEST(UpgradeCatalogRun, TheHandTakesItsBundleAndItsTransition) {
  FirmwareCatalog catalog;
  catalog.add(catalog_firmware(2, 13, 1, "ZH2"));
  catalog.add(catalog_firmware(2, 14, 0, "ZH2"));
  TempDir home;
  const auto env = catalog_env(catalog);
  struct Case {
    std::string from;
    std::vector<std::string> booted;  // the versions the hand ran after each restart
  };
  // From 2.13.1 the hand goes straight to 2.14.0. From 2.12.0 it must boot 2.13.1 first, so two
  // restarts are expected, in the order listed.
  for (const Case& c :
       std::vector<Case>{{"2.13.1", {"2.14.0"}}, {"2.12.0", {"2.13.1", "2.14.0"}}}) {
    SCOPED_TRACE(c.from);
    SimDevice sim =
        start_sim("hand2", {"--sn", "ZH2K000000000139", "--device-layer", "--upgrade",
                            "--upgrade-to", "image", "--fw", c.from, "--erase-ms", "300",
                            "--process-ms", "300", "--reboot-ms", "300", "--trace"});
    ASSERT_FALSE(sim.address.empty());
    const RunResult r = ovix(home, at(sim, {"--json", "upgrade", "-y"}), env);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(report_member(r.out, "status"), "\"ok\"") << r.out;
    EXPECT_EQ(report_member(r.out, "firmware_before"), "\"" + c.from + "\"");
    EXPECT_EQ(report_member(r.out, "firmware_after"), "\"2.14.0\"");
    // The text stops before the closing brace, so further members on the same trace line do not
    // break the match.
    EXPECT_TRUE(sim.wait_for(R"({"bundle_target":"020000efbdf70001")", 1s))
        << "the bundle target of the whole hand";
    // The final report names only the first and last versions, so the step in between can be seen
    // only in the simulator's trace.
    for (const auto& version : c.booted)
      EXPECT_TRUE(sim.wait_for("\"upgrade_booted\":\"" + version + "\"", 1s)) << version;
  }
}

// After an upgrade that stopped mid-transfer the rollback runs (the lock is free), but the backup
// slot is the one the upgrade erased: the master restarts on the firmware it ran, the readback
// finds no switch, and the report says "unknown", never "ok".
TEST(UpgradeCatalogRun, ARollbackAfterAFailedUpgradeIsUnknown) {
  FirmwareCatalog catalog;
  catalog.add(catalog_firmware(2, 14, 0, "ZH2"));
  TempDir home;
  const auto env = catalog_env(catalog);
  // The hand runs 2.13.1 and holds 2.13.0 as its backup, two different versions, so a restart
  // shows which of them was booted. The fault makes it refuse a chunk of the upgrade, which leaves
  // the transfer unfinished.
  SimDevice sim = start_sim("hand2", {"--sn",
                                      "ZH2K000000000140",
                                      "--device-layer",
                                      "--upgrade",
                                      "--upgrade-to",
                                      "image",
                                      "--fw",
                                      "2.13.1",
                                      "--rollback",
                                      "--backup",
                                      "2.13.0",
                                      "--erase-ms",
                                      "300",
                                      "--process-ms",
                                      "300",
                                      "--reboot-ms",
                                      "300",
                                      "--upgrade-fault",
                                      "fail-chunk:1",
                                      "--trace",
                                      "--tactile-offline",
                                      "thumb",
                                      "--tactile-offline",
                                      "index",
                                      "--tactile-offline",
                                      "middle",
                                      "--tactile-offline",
                                      "ring",
                                      "--tactile-offline",
                                      "pinky"});
  ASSERT_FALSE(sim.address.empty());
  const RunResult upgrade = ovix(home, at(sim, {"--json", "upgrade", "-y"}), env);
  EXPECT_EQ(upgrade.exit_code, 1) << upgrade.out << upgrade.err;
  EXPECT_EQ(report_member(upgrade.out, "status"), "\"failed\"") << upgrade.out;
  // Confirms that the upgrade failed at the refused chunk. Had it failed earlier, the backup would
  // not be in the state the rollback is meant to meet.
  EXPECT_TRUE(sim.wait_for(R"({"upgrade_chunk_refused":1})", 1s));

  const RunResult rollback = ovix(home, at(sim, {"--json", "upgrade", "rollback", "-y"}), env);
  EXPECT_EQ(rollback.exit_code, 1) << rollback.out << rollback.err;
  EXPECT_EQ(report_member(rollback.out, "status"), "\"unknown\"") << rollback.out << rollback.err;
  // The rollback report writes the version with a leading v, unlike the upgrade reports, and the
  // comparison is exact.
  EXPECT_EQ(report_member(rollback.out, "firmware_before"), "\"v2.13.1\"");
  // No version is claimed after an unconfirmed rollback: the member is there, but null.
  EXPECT_EQ(report_member(rollback.out, "firmware_after"), "null");
  const std::string error = report_member(rollback.out, "error");
  EXPECT_TRUE(error.starts_with("\"rollback outcome unconfirmed — do NOT retry blindly")) << error;
  EXPECT_NE(
      error.find("Rollback outcome unconfirmed. Check the firmware versions before retrying."),
      std::string::npos)
      << error;
  // The device's own account: it came back on 2.13.1 with its backup marked invalid, so 2.13.0 was
  // not booted.
  EXPECT_TRUE(sim.wait_for(R"({"rollback_booted":"2.13.1","backup_invalid":true})", 1s));
}

// Every run that found its device names it in the operation log's "finished" line, whatever it
// did with it: the installations (asked, with -y, in JSON, to a version, from a file), a device
// already current, --check and --list, on the glove and on the hand. Where the form alone
// differs, the device refuses the image's first chunk: the run found the device all the same,
// and it ends within a second instead of waiting for the restart.
TEST(UpgradeCatalogRun, TheOperationLogNamesTheDevice) {
  // One catalog for each kind of device, since the loop below mixes gloves and hands and picks the
  // catalog by the case.
  FirmwareCatalog gloves;
  gloves.add(catalog_firmware(0, 12, 0));
  gloves.add(catalog_firmware(0, 13, 0));
  FirmwareCatalog hands;
  hands.add(catalog_firmware(2, 14, 0, "ZH2"));
  TempDir files;
  const std::filesystem::path raw = files / "glove.bin";
  // The --file case is given the bare image and not a catalog package. The temporary stream is
  // closed at the end of this statement, so the file is complete before any command opens it.
  std::ofstream(raw, std::ios::binary) << image_of(0, 13, 0);
  // The whole device object is matched, serial number and type together, so a line naming the
  // right serial with the wrong type fails.
  const std::string glove =
      std::string(R"("device":{"sn":")") + kCatalogSn + R"(","device_type":"ovix_glove"})";
  const std::string hand = R"("device":{"sn":"ZH2K000000000139","device_type":"ovix_hand_2"})";
  const std::vector<std::string> refused = {"--upgrade-fault", "fail-chunk:1"};
  struct Case {
    std::string form;
    bool is_glove;
    std::string version;  // the firmware the simulator runs
    std::vector<std::string> faults;
    std::vector<std::string> args;
    std::string answers;  // typed at the confirmation
    int exit_code;
  };
  // Exit code 1 goes with the cases whose first chunk is refused, and 0 with the rest. The log
  // must name the device in both, which is why the loop checks the two separately.
  const std::vector<Case> cases = {
      {"asked", true, "0.12.0", refused, {"upgrade"}, "y\n", 1},
      {"-y", true, "0.12.0", refused, {"upgrade", "-y"}, "", 1},
      {"json", true, "0.12.0", {}, {"--json", "upgrade", "-y"}, "", 0},
      {"--to", true, "0.12.0", refused, {"--json", "upgrade", "-y", "--to", "0.13.0"}, "", 1},
      {"--file",
       true,
       "0.12.0",
       refused,
       {"--json", "upgrade", "-y", "--file", raw.string()},
       "",
       1},
      {"already current", true, "0.13.0", {}, {"--json", "upgrade", "-y"}, "", 0},
      {"--check", true, "0.12.0", {}, {"--json", "upgrade", "--check"}, "", 0},
      {"--list", true, "0.12.0", {}, {"--json", "upgrade", "--list"}, "", 0},
      {"hand", false, "2.13.1", {}, {"--json", "upgrade", "-y"}, "", 0},
      {"hand --check", false, "2.13.1", {}, {"--json", "upgrade", "--check"}, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    std::vector<std::string> options = {"--upgrade", "--upgrade-to", "image", "--fw", c.version};
    for (const char* step : {"--erase-ms", "--process-ms", "--reboot-ms"})
      options.insert(options.end(), {step, "300"});
    options.insert(options.end(), {"--sn", c.is_glove ? kCatalogSn : "ZH2K000000000139"});
    if (!c.is_glove) options.push_back("--device-layer");
    options.insert(options.end(), c.faults.begin(), c.faults.end());
    SimDevice sim = start_sim(c.is_glove ? "glove" : "hand2", options);
    ASSERT_FALSE(sim.address.empty()) << "ovix-sim did not start";
    // A new home for each case gives each run its own log folder, so the finished line found there
    // can only come from that run.
    TempDir home;
    auto env = catalog_env(c.is_glove ? gloves : hands);
    env["OVIX_CLI_LOGS_DIR"] = (home / "logs").string();
    const RunResult r = run_program(ovix_program(env), at(sim, c.args),
                                    {.env = ovix_env(home, env), .stdin_text = c.answers});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    const std::string finished = finished_log_line(home / "logs");
    EXPECT_NE(finished.find(c.is_glove ? glove : hand), std::string::npos) << finished;
  }

  // A run that found no device names none.
  TempDir home;
  auto env = catalog_env(gloves);
  env["OVIX_CLI_LOGS_DIR"] = (home / "logs").string();
  const RunResult r = ovix(home, {"--json", "upgrade", "--check", "--address", "127.0.0.1:9"}, env);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const std::string finished = finished_log_line(home / "logs");
  // This comes first for a reason: if no line were found, the check that "device" is absent would
  // pass on empty text.
  EXPECT_NE(finished.find("\"phase\":\"finished\""), std::string::npos) << finished;
  EXPECT_EQ(finished.find("\"device\""), std::string::npos) << finished;
}

}  // namespace
}  // namespace ovix::test
