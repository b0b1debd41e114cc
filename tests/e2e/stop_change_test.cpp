// A stop signal at any moment of a command that changes something: a user created, switched,
// renamed or deleted, a value written to a device, a support bundle written, the program
// replaced, a device rebooted. Whatever the moment (from a millisecond after the start to the
// device's receipt of the change), the run tells the truth about what it did: it either ends by
// its signal with nothing changed, or ends by its own code with the change made and reported.
// Never changed and reported as stopped; never reported done and not changed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/reader.hpp"
#include "param_e2e.hpp"
#include "support/files.hpp"
#include "support/netns.hpp"
#include "support/ovix_run.hpp"
#include "support/process.hpp"
#include "support/sanitizers.hpp"
#include "support/temp_dir.hpp"
#include "support/user_bundle.hpp"
#include "support/zip_entries.hpp"
#include "update_stage.hpp"

namespace ovix::test {
namespace stop_change_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Env = std::map<std::string, std::optional<std::string>>;
using update_stage::kAssetName;
using update_stage::kSilent;

constexpr const char* kNetSubnet = "10.203.64";
constexpr const char* kNetDevice = "10.203.64.2:7400";
constexpr const char* kRebootSn = "ZH2K000000000071";

/// The code a run stopped by `signal` ends with (the shell's status of the signal).
int code_of(int signal) { return signal == SIGINT ? 130 : 128 + signal; }

/// What one row's run needs and what it shows: the command's home and device, the run, and
/// whether the change was made.
class Stage {
 public:
  virtual ~Stage() = default;
  /// The program and arguments of the command.
  virtual std::pair<fs::path, std::vector<std::string>> command() = 0;
  virtual Env env() const {
    return ovix_env(
        home,
        {{"NO_COLOR", "1"}, {"TERM", "dumb"}, {"OVIX_CLI_LOGS_DIR", (home / "logs").string()}});
  }
  /// Returns once the run has reached the row's phase (true), or never did (false).
  virtual bool reach(const std::string& /*phase*/) { return true; }
  /// Whether the command made its change, looked at once the run has ended.
  virtual bool changed() = 0;
  /// What the command prints (either stream) when it reports its change done.
  virtual std::string done_text() const = 0;
  /// The codes it may end with when done: 0, and for some a code that says a part of its work
  /// failed.
  virtual std::vector<int> done_codes() const { return {0}; }
  /// Whether the run sends itself its stop (a test build's hook), so that none is sent to it.
  virtual bool stops_itself() const { return false; }
  /// Text that a run stopped after its change had begun prints with its stop (the device
  /// told to reboot), or empty when no such run ends by its stop.
  virtual std::string stopped_after_change_text() const { return {}; }

  TempDir home;
};

/// A user command on a home holding the users "victim" and "keeper" ("keeper" current).
class UserStage : public Stage {
 public:
  enum Verb { Create, Delete, Switch, Rename };
  explicit UserStage(Verb verb) : verb_(verb) {
    for (const char* name : {"victim", "keeper"}) {
      const RunResult made =
          run_program(bin_dir() / "ovix", {"user", "create", name, "--switch"}, {.env = env()});
      EXPECT_EQ(made.exit_code, 0) << made.err;
    }
  }
  std::pair<fs::path, std::vector<std::string>> command() override {
    switch (verb_) {
      case Create:
        return {bin_dir() / "ovix", {"user", "create", "newcomer"}};
      case Delete:
        return {bin_dir() / "ovix", {"user", "delete", "victim", "--yes"}};
      case Switch:
        return {bin_dir() / "ovix", {"user", "switch", "victim"}};
      case Rename:
        break;
    }
    return {bin_dir() / "ovix", {"user", "rename", "victim", "renamed"}};
  }
  bool changed() override {
    const std::string registry = registry_of(home.path());
    switch (verb_) {
      case Create:
        return !user_id_of(registry, "newcomer").empty();
      case Delete:
        return user_id_of(registry, "victim").empty();
      case Switch:
        return registry.find("current_user_id = \"" + user_id_of(registry, "victim") + "\"") !=
               std::string::npos;
      case Rename:
        break;
    }
    return !user_id_of(registry, "renamed").empty();
  }
  std::string done_text() const override {
    switch (verb_) {
      case Create:
        return "Created user 'newcomer'";
      case Delete:
        return "Deleted user 'victim'";
      case Switch:
        return "Switched to user 'victim'";
      case Rename:
        break;
    }
    return "Renamed user 'victim' to 'renamed'";
  }

 private:
  Verb verb_;
};

/// `user export` of a user with two hand models into a folder of its own, or `user import` of
/// her bundle into a home without her.
class BundleStage : public Stage {
 public:
  enum Verb { Export, Import };
  explicit BundleStage(Verb verb) : verb_(verb) {
    bundle_ =
        export_alice_bundle(ovix_env(source_, {{"NO_COLOR", "1"}}), source_.path(), made_.path(),
                            "<robot name=\"left\"/>", "<robot name=\"right\"/>");
  }
  std::pair<fs::path, std::vector<std::string>> command() override {
    if (verb_ == Export) return {bin_dir() / "ovix", {"user", "export", out_.path().string()}};
    return {bin_dir() / "ovix", {"user", "import", bundle_.string()}};
  }
  Env env() const override {
    Env e = Stage::env();
    if (verb_ == Export) e["HOME"] = source_.path().string();
    return e;
  }
  bool changed() override {
    if (verb_ == Import) return !user_id_of(registry_of(home.path()), "alice").empty();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(out_.path(), ec)) {
      if (entry.path().extension() == ".zip") return true;
    }
    return false;
  }
  std::string done_text() const override {
    return verb_ == Export ? "calib_bundle_alice_" : "alice";
  }

 private:
  Verb verb_;
  TempDir source_;  // alice's home
  TempDir made_;    // the bundle to import
  TempDir out_;     // where the export writes
  fs::path bundle_;
};

/// The device's trace lines read while it lives, so that a phase and the end can both look.
class TracedDevice {
 public:
  void start(SimDevice device) {
    device_ = std::move(device);
    reader_ = std::thread([this] {
      while (!done_.load()) {
        if (auto line = device_.read_line(20ms)) {
          std::lock_guard lock(mutex_);
          lines_ += *line + "\n";
        }
      }
    });
  }
  ~TracedDevice() {
    done_.store(true);
    if (reader_.joinable()) reader_.join();
  }
  const SimDevice& device() const { return device_; }
  /// Its answers come promptly from here on.
  void answer_promptly() { device_.process->kill(SIGUSR1); }
  std::size_t count(const std::string& needle) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (std::size_t at = lines_.find(needle); at != std::string::npos;
         at = lines_.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }
  /// Waits until the trace holds `needle` `nth` times.
  bool wait_for(const std::string& needle, std::size_t nth, std::chrono::milliseconds limit) {
    for (const auto end = Clock::now() + limit; Clock::now() < end;) {
      if (count(needle) >= nth) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

 private:
  SimDevice device_;
  std::thread reader_;
  std::atomic<bool> done_{false};
  mutable std::mutex mutex_;
  std::string lines_;
};

/// A phase "rx:0x22:1": the device has received its first request of type 0x22.
bool reach_request(TracedDevice& trace, const std::string& phase) {
  if (phase.empty()) return true;
  const std::size_t colon = phase.rfind(':');
  const std::string type = phase.substr(3, colon - 3);
  const auto nth = static_cast<std::size_t>(std::stoul(phase.substr(colon + 1)));
  return trace.wait_for(R"("rx":")" + type + "\"", nth, 30s);
}

/// `logs export --with-dump -o out/mine.zip` of a hand over a file already at that path. For
/// the phase "packing" (the packing's temporary is beside the file) a communication dump that
/// does not compress lies in the logs folder, so that packing lasts (48 MiB; 16 MiB under the
/// sanitizers, which pack slower). With `moment` the test build's hook sends the stop `signal`
/// itself at that moment of the bundle.
class LogsExportOverStage : public Stage {
 public:
  explicit LogsExportOverStage(std::string moment = {}, int signal = 0)
      : moment_(std::move(moment)), signal_(signal) {
    trace_.start(start_hand({"--trace"}));
    std::mt19937_64 random(7);
    std::string dump(moment_.empty() ? (kSanitized ? 16u : 48u) << 20 : 4096u, '\0');
    for (std::size_t i = 0; i + 8 <= dump.size(); i += 8) {
      const std::uint64_t word = random();
      std::memcpy(dump.data() + i, &word, 8);
    }
    write_file(home / "logs" / ("device_" + utc_today() + ".bin"), dump);
    write_file(target(), kOld);
  }
  std::pair<fs::path, std::vector<std::string>> command() override {
    return {bin_dir() / (moment_.empty() ? "ovix" : "ovix-test-hooks"),
            {"logs", "export", "--with-dump", "-o", target().string(), "--address",
             trace_.device().address}};
  }
  Env env() const override {
    Env e = Stage::env();
    e["TZ"] = "UTC";
    if (!moment_.empty()) e["OVIX_TEST_STOP_AT_BUNDLE"] = moment_ + ":" + std::to_string(signal_);
    return e;
  }
  bool stops_itself() const override { return !moment_.empty(); }
  bool reach(const std::string& phase) override {
    if (phase != "packing") return true;
    for (const auto end = Clock::now() + 60s; Clock::now() < end;) {
      if (!temporaries().empty()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // What is at the path is the old file or a whole new bundle, and no temporary stays.
  bool changed() override {
    EXPECT_EQ(temporaries(), std::vector<std::string>{}) << "left beside the bundle";
    if (!fs::exists(target())) {
      ADD_FAILURE() << "the file that was at the output path is gone";
      return false;
    }
    if (read_file(target()) == kOld) return false;
    EXPECT_TRUE(unzip(target()).contains("manifest.json")) << "not a whole bundle";
    return true;
  }
  std::string done_text() const override { return "Output: " + target().string(); }
  std::vector<int> done_codes() const override { return {0, 1}; }

 private:
  static constexpr const char* kOld = "the bundle that was there";
  static std::string utc_today() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return text;
  }
  fs::path target() const { return out_ / "mine.zip"; }
  std::vector<std::string> temporaries() const {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(out_.path(), ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".ovix-zip-")) found.push_back(name);
    }
    return found;
  }

  std::string moment_;
  int signal_;
  TracedDevice trace_;
  TempDir out_;
};

/// `set led/brightness 200` against a hand answering each request `delay_ms` late (its
/// brightness is 128 until written).
class SetStage : public Stage {
 public:
  explicit SetStage(int delay_ms) {
    trace_.start(start_hand({"--reply-delay-ms", std::to_string(delay_ms), "--trace"}));
  }
  std::pair<fs::path, std::vector<std::string>> command() override {
    return {bin_dir() / "ovix",
            {"set", "led/brightness", "200", "--address", trace_.device().address}};
  }
  bool reach(const std::string& phase) override { return reach_request(trace_, phase); }
  bool changed() override {
    trace_.answer_promptly();
    const RunResult got = run_program(
        bin_dir() / "ovix",
        {"--json", "get", "led/brightness", "--address", trace_.device().address}, {.env = env()});
    EXPECT_EQ(got.exit_code, 0) << got.err;
    return got.out.find(R"("value": 200)") != std::string::npos;
  }
  // A write prints nothing when done: its code says it.
  std::string done_text() const override { return {}; }

 private:
  TracedDevice trace_;
};

/// `logs export --output DIR` of a hand answering each request `delay_ms` late.
class LogsExportStage : public Stage {
 public:
  explicit LogsExportStage(int delay_ms) {
    trace_.start(start_hand({"--reply-delay-ms", std::to_string(delay_ms), "--trace"}));
  }
  std::pair<fs::path, std::vector<std::string>> command() override {
    return {
        bin_dir() / "ovix",
        {"logs", "export", "--output", out_.path().string(), "--address", trace_.device().address}};
  }
  bool reach(const std::string& phase) override { return reach_request(trace_, phase); }
  bool changed() override {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(out_.path(), ec)) {
      if (entry.path().extension() == ".zip") return true;
    }
    return false;
  }
  std::string done_text() const override { return "Output: "; }
  // 1: written, with what it could not gather noted in the bundle.
  std::vector<int> done_codes() const override { return {0, 1}; }

 private:
  TracedDevice trace_;
  TempDir out_;
};

/// A run of `update` against the test's release host (`stage_`), its log folder in the home.
class UpdateHostStage : public Stage {
 public:
  Env env() const override {
    Env e = stage_.env();
    e["OVIX_CLI_LOGS_DIR"] = (home / "logs").string();
    return e;
  }

 protected:
  update_stage::UpdateStage stage_;
};

/// `update` of a copy of the program, the newer release's stand-in taking `check_ms` to
/// answer its version check. With `old_skills`, the home's skills are of the running version,
/// so that the replaced program's skills are synced next, their installer's download going
/// silent after its first KiB.
class UpdateChangeStage : public UpdateHostStage {
 public:
  UpdateChangeStage(int check_ms, bool old_skills) {
    stage_.publish_newer(
        version_script("ovix 2026.12.1", "sleep " + std::to_string(check_ms / 1000.0) + "\n"));
    if (old_skills) {
      const fs::path skill = stage_.home.path() / ".agents" / "skills" / "ovix-cli-core";
      fs::create_directories(skill);
      write_file(skill / "SKILL.md",
                 "---\nmetadata:\n  author: ovix-robotics\n  version: 2026.11.23\n---\n");
      const std::string body = "#!/bin/sh\nexit 0\n# " + std::string(8 * 1024, 'p') + "\n";
      stage_.host.assets["install-skills.sh"] = {.bytes = body, .chunk_pause = kSilent};
      stage_.host.releases_by_tag["v2026.12.1"] =
          release_json("v2026.12.1", "u", std::nullopt,
                       {{"install-skills.sh", body.size(), sha256_digest(body),
                         stage_.host.download_url("install-skills.sh")}});
      stage_.host.skills_by_ref["v2026.12.1"] = listing_json({"ovix-cli-core"});
    }
    struct stat st {};
    ::stat(stage_.program.c_str(), &st);
    original_ = st.st_ino;
  }
  std::pair<fs::path, std::vector<std::string>> command() override {
    return {stage_.program, {"update"}};
  }
  /// "download": the archive has been asked for; "skills": the skills' installer has.
  bool reach(const std::string& phase) override {
    if (phase.empty()) return true;
    const std::string path =
        "/download/" + std::string(phase == "skills" ? "install-skills.sh" : kAssetName);
    for (const auto end = Clock::now() + 30s; Clock::now() < end;) {
      if (stage_.host.count(path) > 0) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  bool changed() override {
    struct stat st {};
    return ::stat(stage_.program.c_str(), &st) == 0 && st.st_ino != original_;
  }
  std::string done_text() const override { return "upgraded"; }

 private:
  ino_t original_ = 0;
};

/// `update --skills` of a home whose skill is older than the running program, its installer
/// writing the running version's SKILL.md (whole, by a rename), then taking `linger_s` more to
/// end: a stop after the write lands while the installer still runs, or after it ended.
class SkillsSyncStage : public UpdateHostStage {
 public:
  explicit SkillsSyncStage(const std::string& linger_s) {
    fs::create_directories(skill_file().parent_path());
    write_file(skill_file(), skill_text("2026.11.1"));
    stage_.publish_installer(
        "f=\"$HOME/.agents/skills/ovix-cli-core/SKILL.md\"\n"
        "printf -- '---\\nmetadata:\\n  author: ovix-robotics\\n  version: %s\\n---\\n' "
        "\"$VERSION\" > \"$f.new\"\n"
        "mv \"$f.new\" \"$f\"\n"
        "sleep " +
        linger_s + "\n");
  }
  std::pair<fs::path, std::vector<std::string>> command() override {
    return {stage_.program, {"update", "--skills"}};
  }
  /// "written": the installer has put the running version's SKILL.md in place.
  bool reach(const std::string& phase) override {
    if (phase.empty()) return true;
    for (const auto end = Clock::now() + 30s; Clock::now() < end;) {
      if (changed()) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }
  bool changed() override { return read_file(skill_file()) == skill_text(kRunningVersion); }
  std::string done_text() const override {
    return std::string("Ovix CLI Skills: ") + kRunningVersion + " (up to date)";
  }

 private:
  static constexpr const char* kRunningVersion = "2026.11.23";
  fs::path skill_file() const {
    return stage_.home.path() / ".agents" / "skills" / "ovix-cli-core" / "SKILL.md";
  }
  static std::string skill_text(const std::string& version) {
    return "---\nmetadata:\n  author: ovix-robotics\n  version: " + version + "\n---\n";
  }
};

/// `device reboot -y`, or `device set-ip` (with `--no-reboot`: written only), of a hand found by
/// a search in a network namespace of the test's own.
class DeviceOpStage : public Stage {
 public:
  enum Op { Reboot, SetIp, SetIpNoReboot };
  /// `leading`: the program's options before the command (an output form).
  explicit DeviceOpStage(Op op, int delay_ms = 0, std::vector<std::string> leading = {})
      : op_(op), leading_(std::move(leading)) {
    std::string why;
    pair_ = namespace_pair_for_test(kNetSubnet, why);
    if (!pair_) {
      skipped = why;
      return;
    }
    trace_.start(start_sim_in(*pair_, "hand2", kNetDevice,
                              {"--sn", kRebootSn, "--reboot-ms", "300", "--reply-delay-ms",
                               std::to_string(delay_ms), "--trace"}));
  }
  std::pair<fs::path, std::vector<std::string>> command() override {
    std::vector<std::string> args = leading_;
    args.insert(args.end(), {"--sn", kRebootSn, "device"});
    if (op_ == Reboot) {
      args.insert(args.end(), {"reboot", "-y"});
    } else {
      args.insert(args.end(), {"set-ip", kNewAddress, op_ == SetIp ? "-y" : "--no-reboot"});
    }
    return ovix_in(*pair_, args);
  }
  bool reach(const std::string& phase) override { return reach_request(trace_, phase); }
  // The device's line of a change it took may be read a little after the run's end.
  bool changed() override { return change_seen(300ms); }
  /// Whether the device's trace shows the change taken within `limit`.
  bool change_seen(std::chrono::milliseconds limit) {
    const std::string line = op_ == Reboot ? std::string(R"("rebooting":true)")
                                           : std::string(R"("saved_ip":")") + kNewAddress + R"(")";
    return trace_.wait_for(line, 1, limit);
  }
  std::string done_text() const override { return op_ == SetIpNoReboot ? "written" : "ok"; }
  std::string stopped_after_change_text() const override {
    if (op_ == SetIpNoReboot) return "";
    const std::string rebooting =
        "interrupted while waiting for the device; it may still be rebooting";
    if (op_ == Reboot) return rebooting;
    return std::string("the new address ") + kNewAddress + ":7400 was written; " + rebooting;
  }

  std::string skipped;

 private:
  static constexpr const char* kNewAddress = "10.203.64.9";
  Op op_;
  std::vector<std::string> leading_;
  std::unique_ptr<NamespacePair> pair_;
  TracedDevice trace_;
};

struct Row {
  std::string name;
  std::function<std::unique_ptr<Stage>()> stage;
  /// The stop comes this long after the start, or after `phase` was reached.
  int delay_ms = 0;
  std::string phase;
  int signal = SIGTERM;
  /// Instead: the program stops itself by `signal` at its change gate ("before": right before
  /// it looks for the stop; "after": right after it let the change begin).
  std::string stop_at;
};

std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.name; }

class StopChange : public ::testing::TestWithParam<Row> {};

TEST_P(StopChange, EndsByItsStopUnchangedOrByItsCodeWithItsChange) {
  const Row& row = GetParam();
  std::unique_ptr<Stage> stage = row.stage();
  if (auto* op = dynamic_cast<DeviceOpStage*>(stage.get()); op && !op->skipped.empty()) {
    GTEST_SKIP() << op->skipped;
  }
  ASSERT_FALSE(HasFailure());
  auto [program, args] = stage->command();
  Env env = stage->env();
  if (!row.stop_at.empty()) {
    program = bin_dir() / "ovix-test-hooks";
    env["OVIX_TEST_STOP_AT_CHANGE"] = row.stop_at + ":" + std::to_string(row.signal);
  }
  const fs::path out_path = stage->home / "stdout.txt";
  const fs::path err_path = stage->home / "stderr.txt";
  Child child(
      program, args,
      {.env = env, .stderr_file = err_path, .stdout_to = Stream::File, .stdout_file = out_path});
  if (row.stop_at.empty()) {
    const auto started = Clock::now();
    ASSERT_TRUE(stage->reach(row.phase)) << "never reached " << row.phase;
    std::this_thread::sleep_until((row.phase.empty() ? started : Clock::now()) +
                                  std::chrono::milliseconds(row.delay_ms));
    if (!stage->stops_itself()) child.kill(row.signal);
  }
  const int exit_status = child.wait();
  const int status = child.term_signal() != 0 ? 128 + child.term_signal() : exit_status;
  const std::string shown = read_file(out_path) + read_file(err_path);
  const bool changed = stage->changed();
  if (stage->stops_itself()) {
    EXPECT_NE(shown.find("test hook: stopping"), std::string::npos) << "never stopped: " << shown;
  }
  if (!row.stop_at.empty()) {
    // The stop landed where the row says: before the gate it ends the run, after it the
    // change goes on to its report.
    EXPECT_EQ(status == code_of(row.signal), row.stop_at == "before")
        << "stopped " << row.stop_at << " the gate, ended with " << status << ": " << shown;
  }
  if (status == code_of(row.signal)) {
    const std::string told = stage->stopped_after_change_text();
    if (changed) {
      EXPECT_TRUE(!told.empty() && shown.find(told) != std::string::npos)
          << "changed, and reported as stopped: " << shown;
    } else if (!told.empty()) {
      EXPECT_EQ(shown.find(told), std::string::npos) << "not changed, yet said so: " << shown;
    }
  } else {
    const std::vector<int> done = stage->done_codes();
    EXPECT_NE(std::find(done.begin(), done.end(), status), done.end())
        << "ended neither by its stop nor as done (" << status << "): " << shown;
    EXPECT_TRUE(changed) << "reported done, and not changed: " << shown;
    EXPECT_NE(shown.find(stage->done_text()), std::string::npos) << shown;
  }
}

// --- the table --------------------------------------------------------------------------------

std::vector<Row> rows() {
  struct Command {
    std::string name;
    std::function<std::unique_ptr<Stage>()> stage;
    std::vector<std::string> phases;  // as `reach` takes them, after the timed rows
    bool gated = false;               // a row stops it at each side of its change gate
    bool timed = true;                // false: its phases' rows only
  };
  const auto user = [](UserStage::Verb verb) {
    return [verb] { return std::unique_ptr<Stage>(std::make_unique<UserStage>(verb)); };
  };
  const std::vector<Command> commands = {
      {"user_create", user(UserStage::Create), {}, true},
      {"user_delete", user(UserStage::Delete), {}, true},
      {"user_switch", user(UserStage::Switch), {}, true},
      {"user_rename", user(UserStage::Rename), {}, true},
      {"user_export",
       [] { return std::unique_ptr<Stage>(std::make_unique<BundleStage>(BundleStage::Export)); },
       {}},
      {"user_import",
       [] { return std::unique_ptr<Stage>(std::make_unique<BundleStage>(BundleStage::Import)); },
       {},
       true},
      // The write's request, its reply 300 ms late: the stop lands while it is on its way.
      {"set_300ms",
       [] { return std::unique_ptr<Stage>(std::make_unique<SetStage>(300)); },
       {"rx:0x02:1", "rx:0x20:3", "rx:0x22:1"}},
      {"set",
       [] { return std::unique_ptr<Stage>(std::make_unique<SetStage>(0)); },
       {"rx:0x22:1", "rx:0x06:1"}},
      // The last requests before the bundle is packed: the stop lands around the packing.
      {"logs_export",
       [] { return std::unique_ptr<Stage>(std::make_unique<LogsExportStage>(0)); },
       {"rx:0x06:1", "rx:0x06:2"}},
      // Over a file at the output path, stopped while the bundle is packed.
      {"logs_export_over",
       [] { return std::unique_ptr<Stage>(std::make_unique<LogsExportOverStage>()); },
       {"packing"},
       false,
       false},
      // The version check of the new program takes 300 ms: the stop lands in it or after it.
      {"update",
       [] { return std::unique_ptr<Stage>(std::make_unique<UpdateChangeStage>(300, false)); },
       {"download"}},
      // The program replaced, its skills' sync under way: the stop lands after the change.
      {"update_skills",
       [] { return std::unique_ptr<Stage>(std::make_unique<UpdateChangeStage>(0, true)); },
       {"skills"}},
      // The skills written, the installer still running (half a second more) or ending at once:
      // the stop lands after the sync's change.
      {"update_skills_only_lingering",
       [] { return std::unique_ptr<Stage>(std::make_unique<SkillsSyncStage>("0.5")); },
       {"written"}},
      {"update_skills_only",
       [] { return std::unique_ptr<Stage>(std::make_unique<SkillsSyncStage>("0")); },
       {"written"}},
      {"device_reboot",
       [] {
         return std::unique_ptr<Stage>(std::make_unique<DeviceOpStage>(DeviceOpStage::Reboot));
       },
       {"rx:0x02:1", "rx:0x20:4"}},
      // The reboot's request, its reply 300 ms late: the stop lands while it is on its way.
      {"device_reboot_300ms",
       [] {
         return std::unique_ptr<Stage>(std::make_unique<DeviceOpStage>(DeviceOpStage::Reboot, 300));
       },
       {"rx:0x22:1"}},
      // The address's write (its request, then the readback's) and the reboot after it.
      {"device_set_ip",
       [] { return std::unique_ptr<Stage>(std::make_unique<DeviceOpStage>(DeviceOpStage::SetIp)); },
       {"rx:0x20:4", "rx:0x22:1"}},
      {"device_set_ip_no_reboot",
       [] {
         return std::unique_ptr<Stage>(
             std::make_unique<DeviceOpStage>(DeviceOpStage::SetIpNoReboot));
       },
       {"rx:0x22:1"}},
  };
  const int delays[] = {1, 2, 4, 7, 10, 14, 20};
  // The user commands end within a few tens of milliseconds: every millisecond of their first
  // twenty is a row, so that stops land all along their work.
  const auto quick = [](const std::string& name) { return name.starts_with("user_"); };
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  // Under the sanitizers one timed row per command and one stop per phase: the other rows
  // repeat the same paths with other timings, which the plain suite covers.
  const std::size_t timed = kSanitized ? 1 : std::size(delays);
  const std::vector<int> afters = kSanitized ? std::vector<int>{5} : std::vector<int>{0, 5, 40};
  std::vector<Row> out;
  std::size_t turn = 0;
  for (const Command& c : commands) {
    const std::size_t count = !c.timed ? 0 : !kSanitized && quick(c.name) ? 20 : timed;
    for (std::size_t i = 0; i < count; ++i) {
      const int signal = signals[turn++ % 3];
      const int delay =
          count == 20 ? static_cast<int>(i) + 1 : delays[(i + turn) % std::size(delays)];
      out.push_back({c.name + "_" + std::to_string(delay) + "ms_" + signal_name(signal), c.stage,
                     delay, "", signal});
    }
    for (const std::string& phase : c.phases) {
      for (const int after : afters) {
        const int signal = signals[turn++ % 3];
        std::string label = phase;
        for (char& ch : label) {
          if (ch == ':') ch = '_';
        }
        out.push_back(
            {c.name + "_" + label + "_then_" + std::to_string(after) + "ms_" + signal_name(signal),
             c.stage, after, phase, signal});
      }
    }
    if (!c.gated) continue;
    for (const char* side : {"before", "after"}) {
      for (const int signal : signals) {
        out.push_back({c.name + "_stopped_" + side + "_its_gate_" + signal_name(signal), c.stage, 0,
                       "", signal, side});
      }
    }
  }
  // The bundle's last moments, where the program stops itself: packed whole before its change,
  // and its change begun before it is at its path.
  for (const char* moment : {"packed", "placing"}) {
    for (const int signal : signals) {
      out.push_back({std::string("logs_export_over_at_") + moment + "_" + signal_name(signal),
                     [moment = std::string(moment), signal] {
                       return std::unique_ptr<Stage>(
                           std::make_unique<LogsExportOverStage>(moment, signal));
                     },
                     0, "", signal});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Commands, StopChange, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return info.param.name; });

/// A device operation stopped once its device took the change, in a structured output form.
struct JsonCodeRow {
  DeviceOpStage::Op op;
  std::string form;
  int signal = SIGTERM;
};

std::ostream& operator<<(std::ostream& out, const JsonCodeRow& row) {
  return out << (row.op == DeviceOpStage::Reboot ? "reboot" : "set_ip") << row.form << "_"
             << signal_name(row.signal);
}

/// The error objects of the documents `out` holds: the whole text (`--json`) or each line.
std::vector<base::json::Value> error_objects(const std::string& out, const std::string& form) {
  std::vector<std::string> documents;
  if (form == "--json") {
    documents.push_back(out);
  } else {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) documents.push_back(line);
  }
  std::vector<base::json::Value> found;
  for (const std::string& text : documents) {
    auto document = base::json::parse(text);
    if (!document || !document->is_object()) continue;
    if (const base::json::Value* error = document->find("error"); error && error->is_object())
      found.push_back(*error);
  }
  return found;
}

// The report of a stopped run carries its error's code: the code the process ends with, 130,
// 143 or 129 by the signal that stopped it, never 130 for all three.
class StoppedJsonCode : public ::testing::TestWithParam<JsonCodeRow> {};

TEST_P(StoppedJsonCode, TheErrorsCodeIsTheExitCode) {
  const JsonCodeRow& row = GetParam();
  DeviceOpStage stage(row.op, 0, {row.form});
  if (!stage.skipped.empty()) GTEST_SKIP() << stage.skipped;
  const auto [program, args] = stage.command();
  const fs::path out_path = stage.home / "stdout.txt";
  const fs::path err_path = stage.home / "stderr.txt";
  Child child(program, args,
              {.env = stage.env(),
               .stderr_file = err_path,
               .stdout_to = Stream::File,
               .stdout_file = out_path});
  ASSERT_TRUE(stage.change_seen(30s)) << "the device never took the change";
  std::this_thread::sleep_for(20ms);  // the command waits for the device to come back
  child.kill(row.signal);
  const int exit_status = child.wait();
  const int status = child.term_signal() != 0 ? 128 + child.term_signal() : exit_status;
  const std::string out = read_file(out_path);
  EXPECT_EQ(status, code_of(row.signal)) << out << read_file(err_path);
  const std::vector<base::json::Value> errors = error_objects(out, row.form);
  ASSERT_EQ(errors.size(), 1u) << out;
  const base::json::Value* code = errors[0].find("code");
  ASSERT_TRUE(code && code->is_number()) << out;
  EXPECT_EQ(code->as_number().as_u64(), static_cast<std::uint64_t>(status)) << out;
  const base::json::Value* reason = errors[0].find("reason");
  ASSERT_TRUE(reason && reason->is_string()) << out;
  EXPECT_EQ(reason->as_string(), "interrupted") << out;
  const base::json::Value* kind = errors[0].find("kind");
  ASSERT_TRUE(kind && kind->is_string()) << out;
  EXPECT_EQ(kind->as_string(), "cancelled") << out;
}

std::vector<JsonCodeRow> json_code_rows() {
  std::vector<JsonCodeRow> out;
  for (const DeviceOpStage::Op op : {DeviceOpStage::SetIp, DeviceOpStage::Reboot}) {
    for (const char* form : {"--json", "--jsonl"}) {
      for (const int signal : {SIGINT, SIGTERM, SIGHUP}) out.push_back({op, form, signal});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(DeviceOps, StoppedJsonCode, ::testing::ValuesIn(json_code_rows()),
                         [](const auto& info) {
                           const JsonCodeRow& row = info.param;
                           return std::string(row.op == DeviceOpStage::Reboot ? "reboot"
                                                                              : "set_ip") +
                                  "_" + row.form.substr(2) + "_" + signal_name(row.signal);
                         });

}  // namespace
}  // namespace stop_change_e2e
}  // namespace ovix::test
