// A device's deferred-formatting log as a user finds it: any command that talks to the device
// (here `sub`) loads the firmware's symbol file from ~/.ovix/elf and writes the decoded lines
// into the SDK log; without a usable symbol file the frames are only saved.

#include "support/sim/device_log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/ovix_run.hpp"
#include "support/process.hpp"
#include "support/sim/launch.hpp"
#include "support/temp_dir.hpp"

namespace ovix::test {
namespace {

namespace fs = std::filesystem;

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// Everything the SDK logged in the folder, and whether a device log file was saved there.
struct LogFolder {
  std::string sdk;
  bool device_file = false;
};
LogFolder read_log_folder(const fs::path& dir) {
  LogFolder out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("sdk_")) out.sdk += read_whole(e.path());
    if (name.starts_with("device_") && name.ends_with(".bin") && fs::file_size(e.path()) > 0)
      out.device_file = true;
  }
  return out;
}

TEST(DeviceLogDecodingCli, TheFirmwareElfInTheHomeFolderDecodesTheDevicesLog) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint8_t>> elf;  ///< the stored symbol file, if any
    std::vector<std::string> decoded;              ///< lines the SDK log holds
    std::string warning;                           ///< the one line saying why not, if any
  };
  const std::vector<std::string> lines = {
      "] [Info] boot 2.8.0 after reset 0", "] [Warn] joint 1 temperature 42 C",
      "] [Error] bus can0 offline for 2 ms (true)", "] [] heartbeat -3"};
  const Case cases[] = {
      {"stored ELF", sim::sim_firmware_elf(), lines, "ELF loaded, device log decoding enabled"},
      {"ELF64", sim::sim_firmware_elf(true), lines, "ELF loaded, device log decoding enabled"},
      {"no ELF, no download", std::nullopt, {}, "Failed to download ELF for SIM- v2.8.0: "},
      {"no table",
       sim::elf_file({{".text", std::vector<std::uint8_t>(16, 1)}}),
       {},
       "Failed to parse ELF: no log table in the ELF file. Logs saved but not decoded."},
      {"unknown class",
       std::vector<std::uint8_t>{0x7f, 'E', 'L', 'F', 9, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       {},
       "Failed to parse ELF: ELF reader: unknown ELF class 9. Logs saved but not decoded."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    if (c.elf) {
      const fs::path dir = home.path() / ".ovix" / "elf" / "SIM-";
      fs::create_directories(dir);
      std::ofstream(dir / "gboard-SIM--v2.8.0.elf", std::ios::binary)
          .write(reinterpret_cast<const char*>(c.elf->data()),
                 static_cast<std::streamsize>(c.elf->size()));
    }
    // The symbol files are kept by the serial number's first four characters ("SIM-").
    SimDevice sim =
        start_sim("hand2", {"--sn", "SIM-HAND-0001", "--device-layer", "--deferred-log"});
    ASSERT_FALSE(sim.address.empty());
    // 150 joint frames at 100 Hz: the log stream (5 Hz) sends its first frames meanwhile.
    const RunResult r =
        ovix(home, {"--address", sim.address, "--json", "sub", "joint_states", "--count", "150"},
             {{"NO_COLOR", "1"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const LogFolder folder = read_log_folder(home.path() / ".ovix" / "logs");
    EXPECT_TRUE(folder.device_file) << "the frames are saved whatever happens";
    std::size_t at = 0;
    for (const std::string& line : c.decoded) {
      at = folder.sdk.find(line, at);
      ASSERT_NE(at, std::string::npos) << line << "\n" << folder.sdk;
    }
    if (c.decoded.empty()) {
      EXPECT_EQ(folder.sdk.find("] [Info] boot 2.8.0"), std::string::npos) << folder.sdk;
    }
    EXPECT_NE(folder.sdk.find(c.warning), std::string::npos) << folder.sdk;
  }
}

}  // namespace
}  // namespace ovix::test
