// The device probe: its handshake attempts per form, names, transport guesses and texts, and
// the outcomes against a simulated device, a silent address and the test switch.
#include "cli/probe.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/target.hpp"
#include "output/stream.hpp"
#include "sdk/manager/sdk_manager.hpp"
#include "support/env.hpp"
#include "support/sim/launch.hpp"
#include "support/sim/loopback_scan.hpp"
#include "support/temp_dir.hpp"

namespace ovix::cli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The expected values follow from whole-millisecond division. The retry count is one less than the
// number of attempts, since the first attempt is not a retry.
TEST(Probe, HandshakeAttemptsShareTheTimeOut) {
  struct Row {
    std::chrono::milliseconds timeout;
    std::uint16_t address_attempt_ms, address_retries, serial_attempt_ms;
  };
  // For the address form, 1001 ms no longer fits one attempt of at most 1000 ms, so it becomes two
  // of 500 ms (one retry), and 2500 ms becomes three of 833 ms. The last row would need 65537
  // attempts, that is 65536 retries, which is one more than 16 bits hold, so 65535 is expected.
  // For the serial form a quarter of 3 ms rounds down to 0 and is raised to 1.
  const Row rows[] = {
      {3ms, 3, 0, 1},
      {500ms, 500, 0, 125},
      {1000ms, 1000, 0, 250},
      {1001ms, 500, 1, 250},
      {2500ms, 833, 2, 250},
      {10000ms, 1000, 9, 250},
      {65'537'000ms, 1000, 65535, 250},
  };
  for (const Row& row : rows) {
    const auto address = address_probe_options(row.timeout);
    EXPECT_EQ(address.handshake_attempt_timeout_ms, row.address_attempt_ms) << row.timeout.count();
    EXPECT_EQ(address.handshake_retries, row.address_retries) << row.timeout.count();
    EXPECT_FALSE(address.auto_time_sync_interval_ms) << row.timeout.count();
    const auto serial = serial_probe_options(row.timeout);
    EXPECT_EQ(serial.handshake_attempt_timeout_ms, row.serial_attempt_ms) << row.timeout.count();
    // Fixed at four attempts whatever the time-out; only the length of an attempt changes in this
    // form.
    EXPECT_EQ(serial.handshake_retries, 3) << row.timeout.count();
    EXPECT_FALSE(serial.auto_time_sync_interval_ms) << row.timeout.count();
  }
}

TEST(Probe, TransportGuessesTextsAndClientNames) {
  // The edges of the port rule: an empty text after the colon, 70000 just like "12a", and an
  // address without a colon are no ports, while 65535 is the last value accepted and a leading "+"
  // does no harm.
  const std::pair<const char*, const char*> guesses[] = {
      {"127.0.0.1:9000", "udp"}, {"127.0.0.1:+80", "udp"},   {"COM7", "usb"},
      {"127.0.0.1:", "usb"},     {"127.0.0.1:70000", "usb"}, {"127.0.0.1:65535", "udp"},
      {"/dev/ttyACM0", "usb"},   {"h:12a", "usb"},
  };
  for (const auto& [address, guess] : guesses)
    EXPECT_EQ(probe_transport_guess(address), guess) << address;
  EXPECT_EQ(probe_transport_text(client::DeviceTransport::Udp), "udp");
  EXPECT_EQ(probe_transport_text(client::DeviceTransport::Usb), "usb");
  EXPECT_EQ(probe_transport_text(client::DeviceTransport::Native), "usb");
  EXPECT_EQ(probe_transport_text(client::DeviceTransport::Zenoh), "zenoh");
  EXPECT_EQ(serial_probe_client_name("ZH2K.01/x"), "cli_probe_ZH2K_01_x");
}

TEST(Probe, ZeroTimeOutAndTheTestSwitchProbeNothing) {
  // The upper bound matters as much as the outcome: a zero time-out must return at once, not after
  // a minimal handshake attempt.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(probe_address(sdk::SdkManager::global(), "127.0.0.1:9", 0ns).kind,
            AddressProbeOutcome::Kind::NotProbed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 50ms);
  // With device I/O off: failed at once, nothing sent.
  const AddressProbeOutcome address =
      probe_address(sdk::SdkManager::global(), "127.0.0.1:9", 1s, true);
  // The switch is passed as an argument, so the outcome does not depend on how the environment of
  // the test run sets the default.
  const std::map<std::string, SerialProbeOutcome> serials =
      probe_serial_numbers(sdk::SdkManager::global(), {"A", "B"}, 1s, true);
  EXPECT_EQ(address.kind, AddressProbeOutcome::Kind::Failed);
  EXPECT_EQ(address.message, "device transport disabled for tests");
  // Checked first because the loop below would pass without testing anything on an empty map.
  ASSERT_EQ(serials.size(), 2u);
  for (const auto& [sn, o] : serials) {
    EXPECT_EQ(o.kind, SerialProbeOutcome::Kind::Failed) << sn;
    EXPECT_EQ(o.message, "device transport disabled for tests") << sn;
  }
}

TEST(Probe, ASimulatedDeviceIsReachableAndItsUdpReleaseUnconfirmed) {
  // Declared before the simulator, so that the simulator is destroyed first and the directory that
  // HOME names outlives it.
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path().string());
  test::SimDevice sim = test::start_sim("hand2", {"--sn", "ZH2K000000000021"});
  ASSERT_FALSE(sim.address.empty());
  std::string err;
  AddressProbeOutcome with_scheme, without;
  {
    // The capture lives in a block of its own; the text is compared after it has ended, with both
    // probes inside it.
    StreamCapture capture(Stream::Stderr, err);
    with_scheme = probe_address(sdk::SdkManager::global(), "udp://" + sim.address, 3s);
    // Follows directly on the first probe of the same device, so it can be reachable only if that
    // session no longer holds the device.
    without = probe_address(sdk::SdkManager::global(), sim.address, 3s);
  }
  for (const auto* o : {&with_scheme, &without}) {
    EXPECT_EQ(o->kind, AddressProbeOutcome::Kind::Reachable) << o->message;
    EXPECT_EQ(o->serial_number, "ZH2K000000000021");
    EXPECT_EQ(o->transport, "udp");
  }
  // The whole of standard error is compared: one warning for each of the two probes and nothing
  // else.
  EXPECT_EQ(err,
            "warning: probe cleanup completed locally; peer session release is unconfirmed; the "
            "next command may find "
            "the device busy\n"
            "warning: probe cleanup completed locally; peer session release is unconfirmed; the "
            "next command may find "
            "the device busy\n");
}

TEST(Probe, ADeviceHeldByAnotherClientIsHeldInBothForms) {
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path().string());
  test::SimDevice sim = test::start_sim("hand2", {"--sn", "ZH2K000000000022"});
  ASSERT_FALSE(sim.address.empty());
  sdk::SdkManager& manager = sdk::SdkManager::global();
  // The scan over loopback comes first so that the serial number is already known when the second
  // form below asks for it.
  ASSERT_TRUE(manager.scan(255, test::loopback_scan(sim.address)).has_value());
  // The holder has to stay connected across both probes. Its options for 3 s give three attempts
  // of 1000 ms.
  auto holder = manager.connect("holder", sdk::ByAddress{sim.address}, address_probe_options(3s));
  ASSERT_TRUE(holder.has_value()) << holder.error().message();
  const AddressProbeOutcome by_address = probe_address(manager, sim.address, 3s);
  EXPECT_EQ(by_address.kind, AddressProbeOutcome::Kind::Held) << by_address.message;
  EXPECT_EQ(by_address.transport, "udp");  // the address's guess
  const auto by_serial = probe_serial_numbers(manager, {"ZH2K000000000022"}, 2s);
  ASSERT_EQ(by_serial.size(), 1u);
  EXPECT_EQ(by_serial.at("ZH2K000000000022").kind, SerialProbeOutcome::Kind::Held)
      << by_serial.at("ZH2K000000000022").message;
  // Released explicitly, so that a disconnect that fails also fails the test.
  ASSERT_TRUE(holder->disconnect().has_value());
}

TEST(Probe, SerialNumbersFoundByAScanAreReachableOnceEach) {
  // Only serial numbers the loopback scan found: one it did not find sends the SDK's own scan
  // to every interface.
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path().string());
  test::SimDevice sim = test::start_sim("hand2", {"--sn", "ZH2K000000000023"});
  ASSERT_FALSE(sim.address.empty());
  sdk::SdkManager& manager = sdk::SdkManager::global();
  ASSERT_TRUE(manager.scan(255, test::loopback_scan(sim.address)).has_value());
  const auto started = std::chrono::steady_clock::now();
  // Asked for many times over, the device is still probed once: two probes of one device at
  // once would refuse each other as held.
  const std::vector<std::string> asked(8, "ZH2K000000000023");
  // Repeating the call also checks the release: a session left over from one round would make the
  // next one report the device as held.
  for (int round = 0; round < 3; ++round) {
    const auto outcomes = probe_serial_numbers(manager, asked, 2s);
    // The start is taken once before the loop, so the limit grows with the rounds: 4 s, 8 s, then
    // 12 s in total.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s * (round + 1));
    ASSERT_EQ(outcomes.size(), 1u);  // one entry
    const SerialProbeOutcome& found = outcomes.at("ZH2K000000000023");
    EXPECT_EQ(found.kind, SerialProbeOutcome::Kind::Reachable)
        << "round " << round << ": " << found.message;
    EXPECT_TRUE(found.serial_matches);
    EXPECT_TRUE(found.firmware_version.has_value());
  }
}

// Pseudo-terminals listed in a fake sysfs as serial ports of the devices' USB family, so that
// a scan finds the simulated devices behind them over "USB" and nothing on the network.
class FakeUsbPorts {
 public:
  // Builds one port as a chain of directories. For "/dev/pts/5" and index 0, "class/tty/5/device"
  // links to "devices/usb1/1-1/1.0", and the ids lie one level above the link's target, in "1-1".
  // The index must differ between calls so that each terminal gets a USB device of its own.
  void add(const std::string& terminal, std::size_t index) {
    // Overwritten by each call, so the terminals added must all lie in the same directory.
    dev_ = fs::path(terminal).parent_path();
    const fs::path usb = dir_.path() / "devices" / "usb1" / ("1-" + std::to_string(index + 1));
    fs::create_directories(usb / "1.0");
    std::ofstream(usb / "idVendor") << "0483\n";
    std::ofstream(usb / "idProduct") << "5a00\n";
    const fs::path tty = dir_.path() / "class" / "tty" / fs::path(terminal).filename();
    fs::create_directories(tty);
    fs::create_directory_symlink(usb / "1.0", tty / "device");
  }
  // Meaningful after the first `add`, since the device directory is empty before it. The object
  // must outlive the scan, because the temporary directory goes with it.
  platform::SerialRoots roots() const { return {dir_.path(), dev_}; }

 private:
  test::TempDir dir_;
  fs::path dev_;
};

TEST(Probe, TwentySilentDevicesTakeEightWorkersAndTheRestAreNotProbed) {
  // Twenty devices that answer the scan and nothing after it: the first eight serial numbers
  // each take the whole time-out (four attempts of 250 ms) and fail; by then the deadline has
  // passed for the other twelve, which are not probed.
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path().string());
  std::vector<test::SimDevice> sims;
  std::vector<std::string> serials;
  FakeUsbPorts ports;
  for (std::size_t i = 0; i < 20; ++i) {
    // The two-digit suffix runs from 00 to 19 and keeps all serial numbers 16 characters long.
    serials.push_back(fmt::format("ZH2K0000000001{:02}", i));
    sims.push_back(
        test::start_sim("hand2", {"--pty", "--sn", serials.back(), "--silent-after", "1"}));
    ASSERT_FALSE(sims.back().address.empty()) << i;
    // With "--pty" the simulator's address is the path of its terminal, which is what the fake
    // tree needs.
    ports.add(sims.back().address, i);
  }
  // An interface list that is present but empty differs from one left unset: it names no interface
  // to scan.
  client::DiscoveryOptions where;
  where.interfaces = std::vector<std::pair<std::string, std::string>>{};  // no network leg
  where.serial_roots = ports.roots();
  sdk::SdkManager& manager = sdk::SdkManager::global();
  auto scanned = manager.scan(255, where);
  ASSERT_TRUE(scanned.has_value());
  // All twenty must be known before the probes start, or the time measured below would include
  // further scans.
  ASSERT_EQ(scanned->size(), 20u);

  // Taken after the scan, so the launch of twenty simulators and the scan itself do not count.
  const auto started = std::chrono::steady_clock::now();
  const auto outcomes = probe_serial_numbers(manager, serials, 1s);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("20 serial numbers probed in %.2f s\n", took);
  ASSERT_EQ(outcomes.size(), 20u);
  for (std::size_t i = 0; i < serials.size(); ++i) {
    const SerialProbeOutcome& o = outcomes.at(serials[i]);
    // The probes start in list order, so the index alone decides which outcome is due.
    if (i < kMaxParallelProbes) {
      EXPECT_EQ(o.kind, SerialProbeOutcome::Kind::Failed) << serials[i];
      EXPECT_FALSE(o.message.empty()) << serials[i];
    } else {
      EXPECT_EQ(o.kind, SerialProbeOutcome::Kind::NotProbed) << serials[i] << ": " << o.message;
    }
  }
  if (!outcomes.empty())
    std::printf("first failure: %s\n", outcomes.at(serials[0]).message.c_str());
  // Four attempts of 250 ms make 1 s, less a small margin. One after another, the eight would take
  // about 8 s, far over the upper limit.
  EXPECT_GT(took, 0.9) << "the first eight probes each take the whole time-out";
  EXPECT_LT(took, 3.0) << "the probes of the first eight ran side by side";
}

TEST(Probe, ASilentAddressEndsAtItsDeadline) {
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path().string());
  // A simulator that receives everything and answers nothing.
  test::SimDevice sim = test::start_sim("hand2", {"--never-reply"});
  ASSERT_FALSE(sim.address.empty());
  const auto started = std::chrono::steady_clock::now();
  // 600 ms gives a single attempt of 600 ms, so the handshake's own failure and the caller's
  // deadline fall together.
  const auto o = probe_address(sdk::SdkManager::global(), sim.address, 600ms);
  const auto took = std::chrono::steady_clock::now() - started;
  // Either may come first, so both outcomes are accepted.
  EXPECT_TRUE(o.kind == AddressProbeOutcome::Kind::NotProbed ||
              o.kind == AddressProbeOutcome::Kind::Failed)
      << static_cast<int>(o.kind);
  // The lower limit shows that the probe did wait for an answer; the upper one leaves room for a
  // slow machine.
  EXPECT_GT(took, 300ms);
  EXPECT_LT(took, 1500ms);
}

}  // namespace
}  // namespace ovix::cli
