// The device handle's background services against the simulated device on loopback, through
// the SDK manager: the communication diagnostics renewed each second, the device's own log in
// its file and in the SDK log.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "client/testing/log_capture.hpp"
#include "core/compact/compact.hpp"
#include "sdk/device/hand2/diagnostics/comm_diag.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/device_log/device_log_loader.hpp"
#include "sdk/faults/error_code_log.hpp"
#include "sdk/logs/log_dir.hpp"
#include "sdk/logs/sdk_logger.hpp"
#include "sdk/manager/sdk_manager.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "support/env.hpp"
#include "support/sim/device_log.hpp"
#include "support/sim/launch.hpp"
#include "support/wait.hpp"

namespace ovix::sdk {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

SdkConnectOptions loopback_options() {
  SdkConnectOptions o;
  o.auto_time_sync_interval_ms = std::nullopt;
  o.zenoh_sharing = false;
  return o;
}

/// The payloads of a device log file's records (8-byte value, 16-bit length, payload).
std::vector<Bytes> file_payloads(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const Bytes data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<Bytes> out;
  std::size_t at = 0;
  while (data.size() - at >= 10) {
    const std::size_t length = data[at + 8] | (std::size_t{data[at + 9]} << 8);
    if (data.size() - at - 10 < length) break;
    out.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at + 10),
                     data.begin() + static_cast<std::ptrdiff_t>(at + 10 + length));
    at += 10 + length;
  }
  return out;
}

std::optional<std::filesystem::path> find_text_log(const std::filesystem::path& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("device_text_") && name.ends_with(".bin")) return e.path();
  }
  return std::nullopt;
}

class DeviceServicesSim : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log directory is the process's: an earlier test may have set it to a folder of its
    // own, so each test here sets the one it reads.
    ASSERT_TRUE(set_sdk_log_dir(log_dir()));
    std::vector<std::string> args = {"--device-layer", "--sn", serial_};
    for (const std::string& a : extra_sim_args()) args.push_back(a);
    sim_ = test::start_sim("hand2", args);
    ASSERT_FALSE(sim_.address.empty());
    auto device =
        SdkManager::global().connect("svc_hand", ByAddress{sim_.address}, loopback_options());
    ASSERT_TRUE(device) << device.error().message();
    device_.emplace(std::move(*device));
  }
  void TearDown() override {
    stop_comm_diag_poll(serial_);
    stop_device_log(serial_);
    reset_device_log_state(serial_);
    if (device_) {
      EXPECT_TRUE(SdkManager::global().disconnect("svc_hand"));
    }
    flush_error_code_log(std::chrono::seconds(2));  // before the home folder goes
  }

  std::filesystem::path log_dir() const { return home_.path() / ".ovix" / "logs"; }
  virtual std::vector<std::string> extra_sim_args() const { return {}; }

  testing::TestHome home_;
  client::testing::LogCapture logs_;
  std::string serial_ = "SIM-SVC-" + std::to_string(::getpid() % 100000);
  test::SimDevice sim_;
  std::optional<OvixDevice> device_;
};

TEST_F(DeviceServicesSim, TheCommDiagSnapshotIsRenewedEachSecond) {
  // The state of a device outlives its connections: a snapshot of an earlier run may be there.
  const auto started = std::chrono::steady_clock::now();
  start_comm_diag_poll(*device_);
  std::vector<CommDiagSnapshot> seen;
  ASSERT_TRUE(test::wait_until(
      [&] {
        CommDiagSnapshot s = comm_diag_snapshot(serial_);
        if (!s.diagnostics_present || *s.last_success < started) return false;
        if (seen.empty() || *s.last_success != *seen.back().last_success) seen.push_back(s);
        return seen.size() == 3;
      },
      5s, 10ms));
  for (std::size_t i = 1; i < seen.size(); ++i) {
    const auto gap = *seen[i].last_success - *seen[i - 1].last_success;
    EXPECT_GT(gap, 800ms) << i;
    EXPECT_LT(gap, 1600ms) << i;
    // The simulated counters move each second.
    EXPECT_GT(seen[i].diagnostics.fingers[0].tx_frame_total,
              seen[i - 1].diagnostics.fingers[0].tx_frame_total);
    ASSERT_TRUE(seen[i].request_counters);
    EXPECT_GT((*seen[i].request_counters)[0], (*seen[i - 1].request_counters)[0]);
  }
  EXPECT_EQ(seen.back().failed_reads, 0);
  EXPECT_TRUE(logs_.has("[svc_hand] comm-diag poll task started"));

  // A second start while the poll runs keeps the one task.
  start_comm_diag_poll(*device_);
  EXPECT_TRUE(logs_.has("[svc_hand] comm-diag poll task is still running, not restarting it"));
}

TEST_F(DeviceServicesSim, TheDevicesVersionOneLogReachesItsFileAndTheSdkLog) {
  start_device_log(*device_);
  const std::filesystem::path dir = log_dir();
  std::vector<Bytes> payloads;
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto file = find_text_log(dir);
        if (!file) return false;
        payloads = file_payloads(*file);
        return payloads.size() >= 8;
      },
      6s, 20ms))
      << logs_.all();
  // Each record holds a frame's payload, in the order the device sent them.
  for (std::uint32_t seq = 0; seq < 8; ++seq) {
    const Bytes frame = sim::sim_log_frame(seq, 0);
    EXPECT_EQ(payloads[seq], Bytes(frame.begin() + 11, frame.end())) << seq;
  }
  // The SDK log carries the same lines, the line break of the eighth escaped.
  std::vector<std::string> lines;
  ASSERT_TRUE(test::wait_until(
      [&] {
        lines.clear();
        for (const auto& l : logs_.lines()) {
          if (l.target == kDeviceLogEntryTarget) lines.push_back(l.message);
        }
        return lines.size() >= 8;
      },
      3s));
  EXPECT_EQ(lines[0], "[svc_hand] [Trace] [boot] status 0");
  EXPECT_EQ(lines[2], "[svc_hand] [Info] [imu] status 2");
  EXPECT_EQ(lines[7], "[svc_hand] [Info] [motor] status 7\\nall joints nominal");
  EXPECT_TRUE(logs_.has("[svc_hand] Loading device log"));
  const std::string firmware = device_->connection()->firmware_version();
  EXPECT_TRUE(logs_.has("[svc_hand] Device log load started (type=SIM-, version=" +
                        (firmware.empty() ? std::string("0.0.0") : firmware) + ")"))
      << logs_.all();
  // Late subscribers find the recent entries.
  const auto kept = device_log_state(serial_)->hub().replay();
  ASSERT_GE(kept.size(), 8u);
  EXPECT_EQ(kept[7].message, "[motor] status 7\nall joints nominal");
}

/// The hand with firmware of the deferred-formatting log.
class DeviceServicesDeferredLogSim : public DeviceServicesSim {
 protected:
  std::vector<std::string> extra_sim_args() const override { return {"--deferred-log"}; }
};

TEST_F(DeviceServicesDeferredLogSim, TheStoredFirmwareElfDecodesTheDevicesLog) {
  stop_device_log(serial_);  // the connection's own run, started before the ELF was stored
  reset_device_log_state(serial_);
  const std::string firmware = device_->connection()->firmware_version();
  const auto elf =
      ElfManager().elf_path("SIM-", firmware.empty() ? std::string("0.0.0") : firmware);
  const Bytes image = sim::sim_firmware_elf();
  std::filesystem::create_directories(elf.parent_path());
  std::ofstream(elf, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()),
             static_cast<std::streamsize>(image.size()));
  start_device_log(*device_);
  std::vector<std::string> lines;
  ASSERT_TRUE(test::wait_until(
      [&] {
        lines.clear();
        for (const auto& l : logs_.lines()) {
          if (l.target == kDeviceLogEntryTarget) lines.push_back(l.message);
        }
        return lines.size() >= 4;
      },
      6s, 20ms))
      << logs_.all();
  EXPECT_TRUE(logs_.has("[svc_hand] ELF loaded, device log decoding enabled"));
  // The stream's first four frames, one of each entry of the firmware's table.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
            (std::vector<std::string>{"[svc_hand] [Info] boot 2.8.0 after reset 0",
                                      "[svc_hand] [Warn] joint 1 temperature 42 C",
                                      "[svc_hand] [Error] bus can0 offline for 2 ms (true)",
                                      "[svc_hand] [] heartbeat -3"}));
  // The file keeps the packets as the device sent them.
  std::vector<Bytes> payloads;
  ASSERT_TRUE(test::wait_until(
      [&] {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(log_dir(), ec)) {
          const std::string name = e.path().filename().string();
          if (name.starts_with("device_2") && name.ends_with(".bin"))
            payloads = file_payloads(e.path());
        }
        return payloads.size() >= 4;
      },
      3s, 20ms));
  for (std::uint32_t seq = 0; seq < 4; ++seq)
    EXPECT_EQ(payloads[seq], sim::sim_log_packet(seq)) << seq;
}

TEST_F(DeviceServicesDeferredLogSim, WithoutItsElfTheDevicesLogIsSavedUndecoded) {
  // The store has no file and the firmware API is a closed loopback port: no download.
  test::ScopedEnv api({{"OVIX_API_URL", std::string("http://127.0.0.1:9")}});
  stop_device_log(serial_);
  reset_device_log_state(serial_);
  start_device_log(*device_);
  ASSERT_TRUE(test::wait_until(
      [&] {
        for (const auto& m : logs_.messages()) {
          if (m.starts_with("[svc_hand] Failed to download ELF for SIM- v") &&
              m.ends_with(". Logs saved but not decoded.")) {
            return true;
          }
        }
        return false;
      },
      15s, 20ms))
      << logs_.all();
  std::vector<Bytes> payloads;
  ASSERT_TRUE(test::wait_until(
      [&] {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(log_dir(), ec)) {
          const std::string name = e.path().filename().string();
          if (name.starts_with("device_2") && name.ends_with(".bin"))
            payloads = file_payloads(e.path());
        }
        return payloads.size() >= 2;
      },
      3s, 20ms));
  EXPECT_EQ(payloads[0], sim::sim_log_packet(0));
  for (const auto& l : logs_.lines()) EXPECT_NE(l.target, kDeviceLogEntryTarget) << l.message;
}

// The device's log state outlives its runs; each run writes its files to the SDK log
// directory of the moment it starts.
TEST_F(DeviceServicesSim, EachRunOfTheDeviceLogWritesToTheSdkLogDirectoryOfItsStart) {
  stop_device_log(serial_);  // the run the connection started, with the state it made
  for (const char* folder : {"first", "second"}) {
    const std::filesystem::path dir = home_.path() / folder;
    ASSERT_TRUE(set_sdk_log_dir(dir));
    start_device_log(*device_);
    EXPECT_TRUE(test::wait_until(
        [&] {
          auto file = find_text_log(dir);
          return file && !file_payloads(*file).empty();
        },
        6s, 20ms))
        << folder << "\n"
        << logs_.all();
    stop_device_log(serial_);  // as a disconnect does: the state stays
  }
}

// The SDK logger of a test, behind the log router: the connection's threads, which may still
// log after the test, reach it only while the capture lives.
struct SdkLoggerHolder {
  explicit SdkLoggerHolder(SdkLoggerOptions options) : sdk_logger(std::move(options)) {}
  SdkLogger sdk_logger;
};
class SdkLoggerCapture final : private SdkLoggerHolder, public client::testing::LogCapture {
 public:
  explicit SdkLoggerCapture(SdkLoggerOptions options)
      : SdkLoggerHolder(std::move(options)), LogCapture(Deferred{}) {
    install();
  }
  ~SdkLoggerCapture() override { remove(); }
  bool enabled(const base::log::Metadata& m) const noexcept override {
    return m.level <= base::log::Level::Info && sdk_logger.enabled(m);
  }
  void log(const base::log::Record& r) noexcept override { sdk_logger.log(r); }
  SdkLogger& logger() { return sdk_logger; }
};

TEST_F(DeviceServicesSim, TheDevicesLinesAreWrittenToTheSdkLogFile) {
  SdkLoggerOptions options;
  options.directory = home_.path() / "sdk-log";
  std::string text;
  bool found = false;
  {
    SdkLoggerCapture capture(options);
    SdkLogger& logger = capture.logger();
    found = test::wait_until(
        [&] {
          logger.flush();
          std::ifstream in(logger.start_file());
          text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
          return text.find("all joints nominal") != std::string::npos;
        },
        6s, 50ms);
    stop_device_log(serial_);
  }
  logs_.install();
  ASSERT_TRUE(found) << text;
  // One record per line: the device's line break stays inside its record.
  EXPECT_EQ(text.find("\nall joints nominal"), std::string::npos) << text;
  EXPECT_NE(text.find("[svc_hand] [Info] [motor] status "), std::string::npos) << text;
  EXPECT_NE(text.find("\\nall joints nominal"), std::string::npos) << text;
}

TEST(DeviceServicesSimAction, IdentifyRunsOnTheDeviceForAnEmptyBodyOrTrue) {
  testing::TestHome home;
  auto sim = test::start_sim("glove", {"--device-layer", "--trace"});
  ASSERT_FALSE(sim.address.empty());
  auto device =
      SdkManager::global().connect("svc_glove", ByAddress{sim.address}, loopback_options());
  ASSERT_TRUE(device) << device.error().message();
  ASSERT_TRUE(device->execute("identify")) << "an ACTION without a body";
  EXPECT_TRUE(sim.wait_for(R"({"action":"identify"})", 3s));
  const std::uint8_t yes[] = {1};
  EXPECT_TRUE(device->connection()->set_resource_raw("identify", yes));
  EXPECT_TRUE(sim.wait_for(R"({"action":"identify"})", 3s));
  const std::uint8_t no[] = {0};
  auto refused = device->connection()->set_resource_raw("identify", no);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Protocol error: Device returned error: Invalid argument (0x0002)");
  EXPECT_FALSE(device->get_raw("identify"));  // an action only
  EXPECT_TRUE(SdkManager::global().disconnect("svc_glove"));
}

}  // namespace
}  // namespace ovix::sdk
