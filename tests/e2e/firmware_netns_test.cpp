// `ovix upgrade` and `ovix upgrade rollback` as a user runs them with the real broadcast
// discovery: ovix and the firmware catalog in one network namespace, ovix-sim in another,
// joined by a veth pair on a 10.x.y.0/24 network that the test makes (and deletes). Every
// restart of the device is found again by its serial number through the scan, as on a
// network. A second device sits in a third namespace on a network of its own, so that each
// simulator answers discovery on port 50000 in its own namespace and one scan from ovix's
// namespace finds both. Needs `ip` and network namespaces (support/netns.hpp); skipped with a
// message otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "firmware_e2e.hpp"
#include "support/files.hpp"
#include "support/netns.hpp"
#include "support/ovix_run.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace ovix::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPairNet = "10.203.9";
const std::string kPairDevice = std::string(kPairNet) + ".2:7400";

class FirmwareNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    pair_ = namespace_pair_for_test(kPairNet, why);
    if (!pair_) GTEST_SKIP() << why;
    // The catalog listens on the loopback of namespace a, where ovix runs.
    const std::string entered =
        run_in_namespace(pair_->a(), [&] { catalog_ = std::make_unique<FirmwareCatalog>(); });
    ASSERT_TRUE(entered.empty()) << entered;
  }

  /// Starts ovix-sim in namespace b at the pair's device address, answering broadcast
  /// discovery on port 50000, with its trace lines.
  void start_device(const std::string& kind, const std::string& sn,
                    std::vector<std::string> extra) {
    std::vector<std::string> args = {"netns",
                                     "exec",
                                     pair_->b(),
                                     (bin_dir() / "ovix-sim").string(),
                                     "--kind",
                                     kind,
                                     "--sn",
                                     sn,
                                     "--bind",
                                     kPairDevice,
                                     "--discovery-bind",
                                     "0.0.0.0:50000",
                                     "--trace"};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_.process = std::make_unique<Child>(pair_->ip(), args);
    ready_ = sim_.process->read_line(10s).value_or("");
  }

  /// Runs ovix in namespace a with its own HOME and the catalog, in an otherwise empty
  /// environment.
  RunResult ovix_in_a(const std::vector<std::string>& args) {
    std::vector<std::string> full = {"netns", "exec", pair_->a(), (bin_dir() / "ovix").string()};
    full.insert(full.end(), args.begin(), args.end());
    RunOptions options;
    options.env =
        ovix_env(home_, {{"OVIX_API_URL", catalog_->base()}, {"NO_COLOR", "1"}, {"TERM", "dumb"}});
    options.timeout = 180s;
    return run_program(pair_->ip(), full, options);
  }

  /// `ovix ARGS` as `ovix_in_a` runs it, sent `signal` at `moment`.
  StoppedRun stop_ovix_in_a(const std::vector<std::string>& args, int signal,
                            const StopMoment& moment) {
    std::vector<std::string> full = {"netns", "exec", pair_->a(), (bin_dir() / "ovix").string()};
    full.insert(full.end(), args.begin(), args.end());
    const auto env =
        ovix_env(home_, {{"OVIX_API_URL", catalog_->base()}, {"NO_COLOR", "1"}, {"TERM", "dumb"}});
    return stop_run_at(pair_->ip(), full, env, signal, moment);
  }

  /// Starts ovix-sim in a namespace of its own, joined to a on the network `subnet` (its
  /// device at `subnet`.2:7400), answering broadcast discovery on port 50000 there too: a
  /// second device seen by the same scan. Empty address when it could not be made.
  SimDevice start_second_device(const std::string& subnet, const std::string& kind,
                                const std::string& sn, std::vector<std::string> extra) {
    SimDevice sim;
    const std::string ns = pair_->add_peer(subnet);
    if (ns.empty()) {
      ADD_FAILURE() << pair_->error();
      return sim;
    }
    const std::string device = subnet + ".2:7400";
    std::vector<std::string> args = {"netns",
                                     "exec",
                                     ns,
                                     (bin_dir() / "ovix-sim").string(),
                                     "--kind",
                                     kind,
                                     "--sn",
                                     sn,
                                     "--bind",
                                     device,
                                     "--discovery-bind",
                                     "0.0.0.0:50000",
                                     "--trace"};
    args.insert(args.end(), extra.begin(), extra.end());
    sim.process = std::make_unique<Child>(pair_->ip(), args);
    const std::string ready = sim.process->read_line(10s).value_or("");
    if (ready.find(device) != std::string::npos) sim.address = device;
    return sim;
  }

  std::unique_ptr<NamespacePair> pair_;
  std::unique_ptr<FirmwareCatalog> catalog_;
  SimDevice sim_;
  std::string ready_;
  TempDir home_;
};

// The glove from 0.11.0 to 0.13.0 through its transition release: two images, two restarts,
// each found again by the scan; then nothing left to do.
TEST_F(FirmwareNetns, TheGloveUpgradesInTwoStepsAcrossItsRestarts) {
  catalog_->add(catalog_firmware(0, 11, 0));
  catalog_->add(catalog_firmware(0, 12, 0));
  catalog_->add(catalog_firmware(0, 13, 0));
  start_device("glove", "ZG1K000000000391",
               {"--upgrade", "--upgrade-to", "image", "--fw", "0.11.0", "--erase-ms", "300",
                "--process-ms", "300", "--reboot-ms", "1500"});
  ASSERT_NE(ready_.find(kPairDevice), std::string::npos) << ready_;
  const RunResult r = ovix_in_a({"--json", "upgrade", "-y", "--sn", "ZG1K000000000391"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(report_member(r.out, "status"), "\"ok\"") << r.out;
  EXPECT_EQ(report_member(r.out, "firmware_before"), "\"0.11.0\"");
  EXPECT_EQ(report_member(r.out, "firmware_after"), "\"0.13.0\"");
  EXPECT_TRUE(sim_.wait_for("\"upgrade_booted\":\"0.12.0\"", 1s));
  EXPECT_TRUE(sim_.wait_for("\"upgrade_booted\":\"0.13.0\"", 1s));

  const RunResult again = ovix_in_a({"--json", "upgrade", "-y", "--sn", "ZG1K000000000391"});
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(report_member(again.out, "status"), "\"skipped\"") << again.out;
}

/// The rows of an upgrade's JSON report by serial number: each member as its string, "null"
/// for null, "<other>" for any other kind.
std::map<std::string, std::map<std::string, std::string>> rows_by_sn(const std::string& out) {
  std::map<std::string, std::map<std::string, std::string>> rows;
  auto doc = base::json::parse(out);
  if (!doc) return rows;
  const base::json::Value* devices = doc->find("devices");
  if (!devices || !devices->is_array()) return rows;
  for (const auto& row : devices->as_array()) {
    const base::json::Value* sn = row.find("sn");
    if (!sn || !sn->is_string()) continue;
    auto& members = rows[sn->as_string()];
    for (const char* key : {"status", "firmware_before", "firmware_after", "error", "note"}) {
      const base::json::Value* v = row.find(key);
      members[key] = !v               ? "<absent>"
                     : v->is_string() ? v->as_string()
                     : v->is_null()   ? "null"
                                      : "<other>";
    }
  }
  return rows;
}

// Two devices on two networks of the host where ovix runs, both found by one scan: --all on
// devices that are current skips each (exit 0, nothing sent); a glove that is behind upgrades
// while the other refuses the image with the generic error, whose row carries the device-type
// hint (exit 1).
TEST_F(FirmwareNetns, EveryDeviceOfTheScanHasItsRow) {
  catalog_->add(catalog_firmware(0, 12, 0));
  catalog_->add(catalog_firmware(0, 13, 0));
  catalog_->add(catalog_firmware(2, 14, 0, "ZH2"));
  catalog_->set_latest_for("ZG1", "id-0.13.0");
  const std::vector<std::string> timings = {"--upgrade",  "--upgrade-to", "image",
                                            "--erase-ms", "300",          "--process-ms",
                                            "300",        "--reboot-ms",  "1500"};
  const auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), timings.begin(), timings.end());
    return args;
  };
  start_device("glove", "ZG1K000000000394", with({"--fw", "0.13.0"}));
  ASSERT_NE(ready_.find(kPairDevice), std::string::npos) << ready_;
  SimDevice hand = start_second_device("10.203.10", "hand2", "ZH2K000000000394",
                                       with({"--device-layer", "--fw", "2.14.0"}));
  ASSERT_FALSE(hand.address.empty()) << "the second ovix-sim did not start";

  const RunResult current = ovix_in_a({"--json", "upgrade", "-y", "--all"});
  EXPECT_EQ(current.exit_code, 0) << current.out << current.err;
  using Rows = std::map<std::string, std::map<std::string, std::string>>;
  const Rows skipped = {
      {"ZG1K000000000394",
       {{"status", "skipped"},
        {"firmware_before", "0.13.0"},
        {"firmware_after", "null"},
        {"error", "null"},
        {"note", "already on 0.13.0"}}},
      {"ZH2K000000000394",
       {{"status", "skipped"},
        {"firmware_before", "2.14.0"},
        {"firmware_after", "null"},
        {"error", "null"},
        {"note", "already on 2.14.0"}}},
  };
  EXPECT_EQ(rows_by_sn(current.out), skipped) << current.out;
  EXPECT_FALSE(sim_.wait_for("upgrade_prepare", 300ms)) << "nothing reached the glove";
  EXPECT_FALSE(hand.wait_for("upgrade_prepare", 300ms)) << "nothing reached the hand";

  const RunResult human = ovix_in_a({"upgrade", "-y", "--all"});
  EXPECT_EQ(human.exit_code, 0) << human.out << human.err;
  EXPECT_TRUE(human.out.starts_with("0 upgraded, 2 skipped (2 device(s))\n")) << human.out;
  for (const char* row :
       {"│ ZG1K000000000394 ┆ skipped ┆ 0.13.0 ┆ -     ┆ -        ┆ already on 0.13.0 │\n",
        "│ ZH2K000000000394 ┆ skipped ┆ 2.14.0 ┆ -     ┆ -        ┆ already on 2.14.0 │\n"}) {
    EXPECT_NE(human.out.find(row), std::string::npos) << row << human.out;
  }

  // Two gloves behind the catalog: one takes 0.13.0, the other refuses the image.
  sim_ = SimDevice{};
  hand = SimDevice{};
  start_device("glove", "ZG1K000000000395", with({"--fw", "0.12.0"}));
  ASSERT_NE(ready_.find(kPairDevice), std::string::npos) << ready_;
  SimDevice refusing = start_second_device("10.203.11", "glove", "ZG1K000000000396",
                                           with({"--fw", "0.12.0", "--upgrade-fault", "fail:13"}));
  ASSERT_FALSE(refusing.address.empty()) << "the second ovix-sim did not start";
  const RunResult mixed = ovix_in_a({"--json", "upgrade", "-y", "--all"});
  EXPECT_EQ(mixed.exit_code, 1) << mixed.out << mixed.err;
  const Rows rows = {
      {"ZG1K000000000395",
       {{"status", "ok"},
        {"firmware_before", "0.12.0"},
        {"firmware_after", "0.13.0"},
        {"error", "null"},
        {"note", "null"}}},
      {"ZG1K000000000396",
       {{"status", "failed"},
        {"firmware_before", "0.12.0"},
        {"firmware_after", "null"},
        {"error",
         "Internal error: Device upgrade failed: Firmware product does not match this device "
         "(code=0x000D); if this "
         "firmware targets a different device type, the device rejects it with a generic error — "
         "confirm the "
         "firmware matches the target device type"},
        {"note", "null"}}},
  };
  EXPECT_EQ(rows_by_sn(mixed.out), rows) << mixed.out;
  EXPECT_TRUE(sim_.wait_for("\"upgrade_booted\":\"0.13.0\"", 1s));
}

/// `bytes` written to the file `name` in `folder`; its path.
std::string written(const TempDir& folder, const std::string& name, const std::string& bytes) {
  const auto path = folder / name;
  write_file(path, bytes);
  return path.string();
}

// Two gloves found where one is needed: the refusal names both and offers only what the
// command accepts, `--all` only to the upgrade to the latest firmware (`--to` and `--file`
// refuse it). Nothing reaches either device.
TEST_F(FirmwareNetns, TwoDevicesFoundAreRefusedWithAHintTheCommandAccepts) {
  catalog_->add(catalog_firmware(0, 12, 0));
  start_device("glove", "ZG1K000000000381", {"--upgrade", "--fw", "0.11.0"});
  ASSERT_NE(ready_.find(kPairDevice), std::string::npos) << ready_;
  SimDevice other = start_second_device("10.203.13", "glove", "ZG1K000000000382",
                                        {"--upgrade", "--fw", "0.11.0"});
  ASSERT_FALSE(other.address.empty()) << "the second ovix-sim did not start";
  TempDir files;
  const std::string package = written(files, "fw.zip", catalog_firmware(0, 12, 0).package);
  const std::string raw = written(files, "fw.bin", image_of(0, 12, 0));
  const std::string one = "\nspecify one with --sn or --address\n";
  const std::string or_all =
      "\nspecify one with --sn or --address, or use --all to upgrade every "
      "device\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string prefix;  // the text before the two serial numbers
    std::string tail;    // the text after them
  };
  const Case cases[] = {
      {"the latest", {"upgrade", "-y"}, "error: found 2 devices: ", or_all},
      {"a version", {"upgrade", "-y", "--to", "0.12.0"}, "error: found 2 devices: ", one},
      {"a package", {"upgrade", "-y", "--file", package}, "error: found 2 devices: ", one},
      {"a raw image", {"upgrade", "-y", "--file", raw}, "error: found 2 devices: ", one},
      {"a raw image for a type",
       {"--type", "ovix_glove", "upgrade", "-y", "--file", raw},
       "error: raw .bin flashing requires a single device, found 2 devices: ",
       one},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult r = ovix_in_a(c.args);
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    const auto at = r.err.find(c.prefix);
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string named = r.err.substr(at + c.prefix.size());
    const auto end = named.find('\n');
    ASSERT_NE(end, std::string::npos) << r.err;
    const std::string serials = named.substr(0, end);
    EXPECT_TRUE(serials == "ZG1K000000000381, ZG1K000000000382" ||
                serials == "ZG1K000000000382, ZG1K000000000381")
        << r.err;
    EXPECT_TRUE(named.substr(end).starts_with(c.tail)) << r.err;
  }
  // What the hints leave out is what the command refuses.
  for (const auto& refused : {std::vector<std::string>{"upgrade", "-y", "--all", "--to", "0.12.0"},
                              std::vector<std::string>{"upgrade", "-y", "--all", "--file", raw}}) {
    EXPECT_EQ(ovix_in_a(refused).exit_code, 2) << refused.back();
  }
  EXPECT_FALSE(sim_.wait_for("upgrade_prepare", 300ms)) << "nothing reached the device";
}

// --all stopped while it flashes its second device: the first device's row says it upgraded,
// the second's that the stop cut its flash short, and the run ends by the signal.
TEST_F(FirmwareNetns, AStopDuringTheSecondDeviceKeepsTheFirstOnesRow) {
  catalog_->add(catalog_firmware(0, 12, 0));
  catalog_->add(catalog_firmware(0, 13, 0));
  catalog_->set_latest_for("ZG1", "id-0.13.0");
  const std::vector<std::string> timings = {
      "--upgrade", "--upgrade-to",    "image",     "--fw",
      "0.12.0",    "--erase-ms",      "300",       "--process-ms",
      "300",       "--upgrade-fault", "no-reboot", "--reply-delay-ms",
      "100"};
  start_device("glove", "ZG1K000000000397", timings);
  ASSERT_NE(ready_.find(kPairDevice), std::string::npos) << ready_;
  SimDevice other = start_second_device("10.203.12", "glove", "ZG1K000000000398", timings);
  ASSERT_FALSE(other.address.empty()) << "the second ovix-sim did not start";
  // Whichever device is flashed first, the stop comes at the other's second chunk.
  SimDevice* second = nullptr;
  const StopMoment at_second_transfer = [&](Child&, std::string&) {
    for (const auto end = std::chrono::steady_clock::now() + 60s;
         !second && std::chrono::steady_clock::now() < end;) {
      if (sim_.wait_for("\"upgrade_prepare\"", 50ms)) second = &other;
      if (!second && other.wait_for("\"upgrade_prepare\"", 50ms)) second = &sim_;
    }
    return second && second->wait_for("\"upgrade_first_chunk\"", 60s) &&
           second->wait_for("\"len\":1411", 10s);
  };
  const StoppedRun r =
      stop_ovix_in_a({"--json", "upgrade", "-y", "--all"}, SIGTERM, at_second_transfer);
  ASSERT_TRUE(r.signalled) << r.out;
  EXPECT_EQ(r.term_signal, SIGTERM) << r.out;
  const std::string first_sn = second == &other ? "ZG1K000000000397" : "ZG1K000000000398";
  const std::string second_sn = second == &other ? "ZG1K000000000398" : "ZG1K000000000397";
  using Rows = std::map<std::string, std::map<std::string, std::string>>;
  const Rows rows = {
      {first_sn,
       {{"status", "ok"},
        {"firmware_before", "0.12.0"},
        {"firmware_after", "0.13.0"},
        {"error", "null"},
        {"note", "null"}}},
      {second_sn,
       {{"status", "interrupted"},
        {"firmware_before", "0.12.0"},
        {"firmware_after", "null"},
        {"error",
         "stopped at \"Transferring\", before the upgrade finished; the device's firmware was "
         "not read back"},
        {"note", "null"}}},
  };
  EXPECT_EQ(rows_by_sn(r.out), rows) << r.out;
  EXPECT_FALSE(second->wait_for("\"upgrade_image\"", 300ms)) << "the image was not sent whole";
}

// Local files across the pair: a package (checked by digest and type) and then a raw image,
// each followed by its restart found again by the scan; a package for another device type is
// refused before anything is sent.
TEST_F(FirmwareNetns, LocalFilesFlashAcrossTheRestarts) {
  start_device("glove", "ZG1K000000000393",
               {"--upgrade", "--upgrade-to", "image", "--fw", "0.11.0", "--erase-ms", "300",
                "--process-ms", "300", "--reboot-ms", "1500"});
  ASSERT_NE(ready_.find(kPairDevice), std::string::npos) << ready_;
  TempDir files;
  const std::string package = written(files, "fw.zip", catalog_firmware(0, 12, 0).package);
  const std::string raw = written(files, "fw.bin", image_of(0, 13, 0));
  const std::string other = written(files, "hand.zip", catalog_firmware(2, 14, 0, "ZH2").package);

  const RunResult refused =
      ovix_in_a({"--json", "upgrade", "-y", "--file", other, "--sn", "ZG1K000000000393"});
  EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
  EXPECT_EQ(report_member(refused.out, "error"),
            "\"firmware device type 'ZH2' does not match device SN 'ZG1K000000000393'\"")
      << refused.out;
  EXPECT_FALSE(sim_.wait_for("upgrade_prepare", 300ms)) << "nothing reached the device";
  for (const auto& [file, after] : {std::pair{package, "0.12.0"}, std::pair{raw, "0.13.0"}}) {
    SCOPED_TRACE(file);
    const RunResult r =
        ovix_in_a({"--json", "upgrade", "-y", "--file", file, "--sn", "ZG1K000000000393"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(report_member(r.out, "status"), "\"ok\"") << r.out;
    EXPECT_EQ(report_member(r.out, "firmware_after"), std::string("\"") + after + "\"") << r.out;
  }
}

// The second-generation hand takes its bundle upgrade, comes back on the new firmware, and the
// rollback switches it back to the firmware it ran before, confirmed by the readback.
TEST_F(FirmwareNetns, TheHandUpgradesAndRollsBack) {
  catalog_->add(catalog_firmware(2, 14, 0, "ZH2"));
  std::vector<std::string> extra = {"--device-layer",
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
                                    "1500"};
  for (const char* finger : {"thumb", "index", "middle", "ring", "pinky"}) {
    extra.push_back("--tactile-offline");
    extra.push_back(finger);
  }
  start_device("hand2", "ZH2K000000000392", extra);
  ASSERT_NE(ready_.find(kPairDevice), std::string::npos) << ready_;
  const RunResult up = ovix_in_a({"--json", "upgrade", "-y", "--sn", "ZH2K000000000392"});
  EXPECT_EQ(up.exit_code, 0) << up.out << up.err;
  EXPECT_EQ(report_member(up.out, "status"), "\"ok\"") << up.out;
  EXPECT_EQ(report_member(up.out, "firmware_after"), "\"2.14.0\"");
  EXPECT_TRUE(sim_.wait_for(R"({"bundle_target":"020000efbdf70001")", 1s));

  const RunResult back =
      ovix_in_a({"--json", "upgrade", "rollback", "-y", "--sn", "ZH2K000000000392"});
  EXPECT_EQ(back.exit_code, 0) << back.out << back.err;
  EXPECT_EQ(report_member(back.out, "status"), "\"ok\"") << back.out;
  EXPECT_EQ(report_member(back.out, "firmware_before"), "\"v2.14.0\"");
  EXPECT_EQ(report_member(back.out, "firmware_after"), "\"v2.13.1\"");
  EXPECT_TRUE(sim_.wait_for(R"({"rollback_booted":"2.13.1"})", 1s));
}

}  // namespace
}  // namespace ovix::test
