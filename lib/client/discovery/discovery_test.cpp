#include "client/discovery/discovery.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "client/testing/log_capture.hpp"
#include "client/transport/udp.hpp"
#include "client/transport/usb.hpp"
#include "client/zenoh/session_open.hpp"
#include "core/frame.hpp"
#include "support/discover_reply.hpp"
#include "support/env.hpp"
#include "support/holding_child.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/zenoh_namespace.hpp"
#include "zenoh/session.hpp"

namespace ovix::client {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using asio::ip::udp;
namespace fs = std::filesystem;

using Capture = testing::LogCapture;

using test::reply_frame;
using test::ReplySpec;

TEST(DiscoverReply, DecodesTheDeviceIdentity) {
  ReplySpec s;
  s.port = 50001;
  s.ip = {192, 168, 1, 20};
  s.hand = 1;
  auto r = parse_discover_reply(reply_frame(s));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (DiscoverReply{"ZH2J0001", "192.168.1.20:50001", 2, kHandLeft, 2, 7, 1}));
}

TEST(DiscoverReply, FieldRules) {
  struct Row {
    const char* name;
    ReplySpec spec;
    std::optional<std::string> serial;  // none: no reply at all
    std::uint8_t hand = kHandUnknown;
    std::optional<std::string> endpoint;
  };
  ReplySpec right;
  right.hand = 2;
  ReplySpec odd_hand;
  odd_hand.hand = 7;
  ReplySpec failed;
  failed.status = 3;
  ReplySpec wrong_type;
  wrong_type.type = core::MsgType::HELLO_RESP;
  ReplySpec inner_nul;
  inner_nul.serial = {'A', 0, 'B'};
  ReplySpec invalid_utf8;
  invalid_utf8.serial = {'S', 0xFF, 'N', 0xE2, 0x82};
  const std::vector<Row> rows = {
      {"right hand", right, "ZH2J0001", kHandRight, std::nullopt},
      {"unknown hand byte", odd_hand, "ZH2J0001", kHandUnknown, std::nullopt},
      {"no hand byte", ReplySpec{}, "ZH2J0001", kHandUnknown, std::nullopt},
      {"nonzero status", failed, std::nullopt},
      {"not a DISCOVER reply", wrong_type, std::nullopt},
      {"NULs inside stay, trailing go", inner_nul, std::string("A\0B", 3)},
      {"invalid UTF-8", invalid_utf8, "S\xEF\xBF\xBDN\xEF\xBF\xBD"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = parse_discover_reply(reply_frame(row.spec));
    ASSERT_EQ(r.has_value(), row.serial.has_value());
    if (!r) continue;
    EXPECT_EQ(r->serial_number, *row.serial);
    EXPECT_EQ(r->handedness, row.hand);
    EXPECT_EQ(r->endpoint, row.endpoint);
  }
  Bytes bad_crc = reply_frame(ReplySpec{});
  bad_crc.back() ^= 1;
  EXPECT_FALSE(parse_discover_reply(bad_crc));
  EXPECT_FALSE(parse_discover_reply(Bytes(10, 0x5A)));
}

TEST(DiscoverRequest, IsTheDiscoverFrameWithTheReplyPort) {
  auto request = encode_discover_request(0);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->size(), 22u);
  EXPECT_EQ((*request)[2], 0x00);
  EXPECT_EQ((*request)[8], 1);  // sequence 1
  EXPECT_EQ((*request)[18], 0x01);
  EXPECT_EQ((*request)[19], 0x00);
}

TEST(SameSubnet, ComparesTheFirstThreePartsAsText) {
  EXPECT_TRUE(same_subnet("192.168.1.20", "192.168.1.7"));
  EXPECT_FALSE(same_subnet("192.168.2.20", "192.168.1.7"));
  EXPECT_FALSE(same_subnet("192.168.01.20", "192.168.1.7"));
  EXPECT_FALSE(same_subnet("192.168.1", "192.168.1.7"));
  EXPECT_FALSE(same_subnet("192.168.1.7.1", "192.168.1.7"));
}

TEST(AliveKey, DeviceIdOfThreePartKeys) {
  EXPECT_EQ(device_id_from_alive_key("ovix/ZH2J0001/@alive"), "ZH2J0001");
  EXPECT_FALSE(device_id_from_alive_key("ovix/ZH2J0001/@alive/x"));
  EXPECT_FALSE(device_id_from_alive_key("other/ZH2J0001/@alive"));
  EXPECT_FALSE(device_id_from_alive_key("ovix/ZH2J0001/@status"));
}

DeviceInfo device(std::string address, std::optional<std::string> sn, std::uint8_t hand,
                  DeviceTransport transport) {
  DeviceInfo d;
  d.address = std::move(address);
  d.serial_number = std::move(sn);
  d.handedness = hand;
  d.transport = transport;
  return d;
}

TEST(MergeDiscoveredDevices, Rules) {
  // A direct entry wins over a Zenoh one of the same device ('.' read as '_'), whichever
  // comes first, and a known hand side fills an unknown one.
  auto zenoh = device("zenoh://ZH2.J1", "ZH2_J1", kHandUnknown, DeviceTransport::Zenoh);
  auto direct = device("10.0.0.5:50001", "ZH2.J1", kHandRight, DeviceTransport::Udp);
  auto merged = merge_discovered_devices({zenoh, direct});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].address, "10.0.0.5:50001");
  merged = merge_discovered_devices({direct, zenoh});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].address, "10.0.0.5:50001");

  auto usb = device("/dev/ttyACM0", "S1", kHandUnknown, DeviceTransport::Usb);
  auto udp = device("10.0.0.6:50001", "S1", kHandLeft, DeviceTransport::Udp);
  merged = merge_discovered_devices({usb, udp});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].address, "/dev/ttyACM0");
  EXPECT_EQ(merged[0].handedness, kHandLeft);

  auto anon1 = device("/dev/ttyACM1", std::nullopt, kHandUnknown, DeviceTransport::Usb);
  auto anon2 = device("/dev/ttyACM2", std::nullopt, kHandUnknown, DeviceTransport::Usb);
  EXPECT_EQ(merge_discovered_devices({anon1, anon2}).size(), 2u);
}

// A device stand-in on a loopback address that answers the first DISCOVERs with `replies`,
// one each, every answer `delay` after its request.
class LoopbackDevice {
 public:
  explicit LoopbackDevice(std::vector<Bytes> replies, const char* ip = "127.0.0.1",
                          std::chrono::milliseconds delay = 0ms)
      : socket_(context_, udp::endpoint(asio::ip::make_address(ip), 0)),
        replies_(std::move(replies)) {
    thread_ = std::thread([this, delay] {
      for (const auto& reply : replies_) {
        Bytes buffer(1500);
        udp::endpoint from;
        std::error_code ec;
        const auto n = socket_.receive_from(asio::buffer(buffer), from, 0, ec);
        if (ec || n < 22) return;
        std::uint32_t port = buffer[19] & 0x7F;
        if (buffer[19] & 0x80) port |= static_cast<std::uint32_t>(buffer[20] & 0x7F) << 7;
        if (buffer[20] & 0x80) port |= static_cast<std::uint32_t>(buffer[21] & 0x7F) << 14;
        std::this_thread::sleep_for(delay);
        socket_.send_to(asio::buffer(reply),
                        udp::endpoint(from.address(), static_cast<std::uint16_t>(port)), 0, ec);
      }
    });
  }
  // Stopped by a message (a datagram too short to be a request), never by closing the socket
  // under the receiving thread; then joined, so the socket is closed by its only user.
  ~LoopbackDevice() {
    asio::io_context context;
    udp::socket stopper(context, udp::endpoint(socket_.local_endpoint().address(), 0));
    std::error_code ec;
    const std::uint8_t stop[1] = {0};
    stopper.send_to(asio::buffer(stop), socket_.local_endpoint(), 0, ec);
    thread_.join();
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  std::string address() const { return endpoint_text(socket_.local_endpoint()); }

 private:
  asio::io_context context_;
  udp::socket socket_;
  std::vector<Bytes> replies_;
  std::thread thread_;
};

DiscoveryOptions loopback_options(std::uint16_t port,
                                  std::vector<std::pair<std::string, std::string>> interfaces) {
  DiscoveryOptions o;
  o.interfaces = std::move(interfaces);
  o.broadcast_target = "127.0.0.1";
  o.port = port;
  o.udp_timeout = 100ms;
  o.serial_roots = {"/nonexistent-sys", "/dev"};
  return o;
}

TEST(UdpBroadcastScan, BuildsRecordsFromReplies) {
  Capture log;
  ReplySpec plain;  // endpoint port 0: the reply's source address is used
  plain.hand = 2;
  LoopbackDevice dev({reply_frame(plain)});
  auto found = udp_broadcast_scan(loopback_options(dev.port(), {{"lo", "127.0.0.1"}}));
  ASSERT_EQ(found.size(), 1u);
  DeviceInfo expected;
  expected.address = dev.address();
  expected.serial_number = "ZH2J0001";
  expected.local_ip = "127.0.0.1";
  expected.firmware_version = "2.7.1";
  expected.handedness = kHandRight;
  expected.transport = DeviceTransport::Udp;
  expected.device_type = 2;
  EXPECT_EQ(found[0], expected);
  EXPECT_TRUE(log.has("Broadcast from lo (127.0.0.1)"));
  EXPECT_TRUE(log.has(fmt::format(
      "UDP scan: found device at {} - SN: ZH2J0001 (local_ip: 127.0.0.1)", dev.address())));
  EXPECT_TRUE(log.has("UDP scan: found 1 devices"));
}

TEST(UdpBroadcastScan, OldFirmwareOnTheZenohPortIsAZenohDevice) {
  struct Row {
    std::uint16_t type;
    std::array<std::uint8_t, 3> fw;
    DeviceTransport expected;
    std::optional<std::string> firmware;
  };
  const Row rows[] = {
      {2, {2, 6, 9}, DeviceTransport::Zenoh, "2.6.9"},
      {2, {2, 7, 0}, DeviceTransport::Udp, "2.7.0"},
      {1, {2, 6, 9}, DeviceTransport::Udp, "2.6.9"},
      {9, {0, 0, 0}, DeviceTransport::Zenoh, std::nullopt},
  };
  for (const auto& row : rows) {
    ReplySpec s;
    s.device_type = row.type;
    s.fw = row.fw;
    s.port = kZenohDefaultPort;
    s.ip = {10, 1, 2, 3};
    LoopbackDevice dev({reply_frame(s)});
    auto found = udp_broadcast_scan(loopback_options(dev.port(), {{"lo", "127.0.0.1"}}));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].address, "10.1.2.3:7447");
    EXPECT_EQ(found[0].transport, row.expected);
    EXPECT_EQ(found[0].firmware_version, row.firmware);
    EXPECT_EQ(found[0].device_type, row.type > 3 ? 0 : row.type);
  }
}

TEST(UdpBroadcastScan, ADeviceSeenOnTwoInterfacesKeepsTheOneOnItsSubnet) {
  // The device at 127.0.0.9 answers on each interface in the order given: an entry on its
  // subnet (127.0.0.x) replaces one that is not; otherwise the first one seen is kept.
  struct Row {
    std::vector<std::pair<std::string, std::string>> interfaces;
    std::string kept;
    bool replaced;
  };
  const Row rows[] = {
      {{{"a", "127.0.1.1"}, {"b", "127.0.0.1"}}, "127.0.0.1", true},
      {{{"a", "127.0.0.1"}, {"b", "127.0.1.1"}}, "127.0.0.1", false},
      {{{"a", "127.0.1.1"}, {"b", "127.0.2.1"}}, "127.0.1.1", false},
      {{{"a", "127.0.0.1"}, {"b", "127.0.0.2"}}, "127.0.0.1", false},
  };
  // A scan looking for the device keeps the same entry: it ends at an answer only where no
  // later one could replace it.
  for (const Row& row : rows) {
    for (const std::optional<std::string>& wanted :
         {std::optional<std::string>(), std::optional<std::string>("ZH2J0001")}) {
      SCOPED_TRACE(row.interfaces[0].second + " then " + row.interfaces[1].second +
                   (wanted ? ", looking for it" : ""));
      Capture log;
      ReplySpec s;
      s.port = 50001;
      s.ip = {127, 0, 0, 9};
      LoopbackDevice dev({reply_frame(s), reply_frame(s)});
      auto options = loopback_options(dev.port(), row.interfaces);
      options.wanted_serial = wanted;
      auto found = udp_broadcast_scan(options);
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found[0].local_ip, row.kept);
      EXPECT_EQ(
          log.has(
              R"(Replacing device ZH2J0001 local_addr: Some("127.0.1.1") -> Some("127.0.0.1") (same subnet preferred))"),
          row.replaced);
      EXPECT_EQ(log.all().find("same subnet preferred") != std::string::npos, row.replaced)
          << log.all();
    }
  }
}

// A scan that looks for one device ends at that device's answer, and the interfaces after the
// one it answered on are not asked; any other scan collects to its windows' end, and no window
// runs past the scan's end.
TEST(UdpBroadcastScan, LookingForOneDeviceEndsAtItsAnswer) {
  struct Row {
    std::string name;
    std::optional<std::string> wanted;
    std::optional<std::chrono::milliseconds> ends_in;
    bool quick;  // well within one window of the two
    std::vector<std::pair<std::string, std::string>> interfaces = {{"a", "127.0.0.1"},
                                                                   {"b", "127.0.0.1"}};
  };
  const std::vector<Row> rows = {
      {"the device answering", "ZH2J0001", std::nullopt, true},
      {"another device", "ZH2J0002", std::nullopt, false},
      {"every device", std::nullopt, std::nullopt, false},
      {"every device, the scan ending early", std::nullopt, 200ms, true},
      // An answer through an interface off the device's subnet ends the scan only when no
      // interface is left to ask.
      {"the device, off the subnet of the only interface",
       "ZH2J0001",
       std::nullopt,
       true,
       {{"a", "127.0.1.1"}}},
      {"the device, off the subnet of the first interface",
       "ZH2J0001",
       std::nullopt,
       false,
       {{"a", "127.0.1.1"}, {"b", "127.0.0.1"}}},
  };
  constexpr auto kWindow = 2s;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoopbackDevice dev({reply_frame(ReplySpec{})});  // answers the first request only
    auto options = loopback_options(dev.port(), row.interfaces);
    options.udp_timeout = kWindow;
    options.wanted_serial = row.wanted;
    const auto started = std::chrono::steady_clock::now();
    if (row.ends_in) options.ends_by = started + *row.ends_in;
    const auto found = udp_broadcast_scan(options);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].serial_number, "ZH2J0001");
    if (row.quick) {
      EXPECT_LT(took, kWindow / 2);
    } else {
      EXPECT_GE(took, static_cast<int>(row.interfaces.size()) * kWindow)
          << "each interface's window is waited out";
    }
  }
}

TEST(UdpBroadcastScan, NoInterfaces) {
  Capture log;
  EXPECT_TRUE(udp_broadcast_scan(loopback_options(9, {})).empty());
  EXPECT_TRUE(log.has("No local interfaces found"));
}

// A fake sysfs that lists one pseudo-terminal as a port of the device's USB interface.
class FakeUsbDevice {
 public:
  FakeUsbDevice() {
    char name[256] = {};
    // The terminal side stays open: with no terminal descriptor left, reads of the
    // controlling side fail at once.
    EXPECT_EQ(::openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    path_ = name;
    const fs::path usb = dir_ / "devices" / "usb1" / "1-1";
    fs::create_directories(usb / "1-1:1.0");
    std::ofstream(usb / "idVendor") << "0483\n";
    std::ofstream(usb / "idProduct") << "5a00\n";
    std::ofstream(usb / "serial") << "DESCRIPTOR-SN\n";
    const fs::path tty = dir_ / "class" / "tty" / fs::path(path_).filename();
    fs::create_directories(tty);
    fs::create_directory_symlink(usb / "1-1:1.0", tty / "device");
  }
  ~FakeUsbDevice() {
    // Closing the terminal side ends a reply thread still waiting for a request (its read of
    // the controlling side fails once no terminal descriptor is left).
    if (slave_ >= 0) ::close(slave_);
    slave_ = -1;
    if (thread_.joinable()) thread_.join();
    hang_up();
  }
  // The device is unplugged: its port stays listed, and opening it fails.
  void hang_up() {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
    master_ = slave_ = -1;
  }
  platform::SerialRoots roots() const { return {dir_.path(), fs::path(path_).parent_path()}; }
  const std::string& path() const { return path_; }

  // Answers the next request with `reply` after some noise and a false start, `delay` after
  // the request.
  void answer_with(Bytes reply, std::chrono::milliseconds delay = 0ms) {
    thread_ = std::thread([this, reply = std::move(reply), delay] {
      // Wait for the whole 22-byte request (it may come in pieces).
      std::size_t got = 0;
      Bytes buffer(64);
      while (got < 22) {
        const ssize_t n = ::read(master_, buffer.data() + got, buffer.size() - got);
        if (n <= 0) return;
        got += static_cast<std::size_t>(n);
      }
      std::this_thread::sleep_for(delay);
      Bytes noise = {0x00, 0x5A, 0x10, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xD0, 0x05};
      noise.insert(noise.end(), reply.begin(), reply.end());
      (void)::write(master_, noise.data(), noise.size());
    });
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  test::TempDir dir_;  // the fake sysfs root
  std::thread thread_;
};

TEST(UsbScan, FindsTheDeviceBehindNoiseAndTakesTheReplySerialNumber) {
  Capture log;
  FakeUsbDevice usb;
  ReplySpec s;
  s.device_type = 1;
  s.serial = {'Z', 'G', '1', 'E', '7'};
  usb.answer_with(reply_frame(s));
  DiscoveryOptions options;
  options.serial_roots = usb.roots();
  auto found = usb_scan(options);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].address, usb.path());
  EXPECT_EQ(found[0].serial_number, "ZG1E7");
  EXPECT_EQ(found[0].device_type, 1);
  EXPECT_EQ(found[0].transport, DeviceTransport::Usb);
  EXPECT_TRUE(log.has(fmt::format("USB scan: discovered device SN 'ZG1E7' on {}", usb.path())));
}

TEST(UsbScan, APortHeldByAnotherProcessIsProbedAgainUntilItsHoldEnds) {
  ReplySpec s;
  s.serial = {'Z', 'H', '2', 'K', '9'};
  {
    // Another process's probe: the port is free again within a reply window.
    FakeUsbDevice usb;
    test::SerialPortHolder probe(usb.path(), 150ms);
    ASSERT_TRUE(probe.holds());
    usb.answer_with(reply_frame(s));
    DiscoveryOptions options;
    options.serial_roots = usb.roots();
    auto found = usb_scan(options);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].serial_number, "ZH2K9");
    EXPECT_TRUE(usb_ports_not_opened().empty());
  }
  {
    // A session: the port stays held, and its device is left to the holder's share.
    FakeUsbDevice usb;
    test::SerialPortHolder session(usb.path());
    ASSERT_TRUE(session.holds());
    DiscoveryOptions options;
    options.serial_roots = usb.roots();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(usb_scan(options).empty());
    EXPECT_GE(std::chrono::steady_clock::now() - start, kHeldPortPatience);
    EXPECT_EQ(usb_ports_not_opened(),
              (std::vector<UnopenedUsbPort>{{usb.path(), "held by another process", true, false}}));
  }
}

TEST(UsbScan, ASilentPortIsDroppedAfterTheReplyWindow) {
  Capture log;
  FakeUsbDevice usb;
  DiscoveryOptions options;
  options.serial_roots = usb.roots();
  options.usb_reply_window = 100ms;
  EXPECT_TRUE(usb_scan(options).empty());
  EXPECT_TRUE(log.has(
      fmt::format("USB scan: no DISCOVER response on {}, device will be ignored", usb.path())));
}

TEST(BoundedZenohScan, TimesOutSkipsWhileInFlightAndReportsAMissingResult) {
  Capture log;
  std::atomic<bool> release{false};
  auto slow = run_bounded_zenoh_scan<int>(
      [&] {
        // Wedged until the test releases it; the backstop only keeps a faulty run from hanging.
        test::wait_until([&] { return release.load(); }, 10s, 1ms);
        return std::vector<int>{1};
      },
      30ms);
  EXPECT_TRUE(slow.empty());
  EXPECT_TRUE(
      log.has("zenoh scan hard-timeout after 30ms; abandoning wedged thread, no zenoh "
              "devices this round (bug 7057673752)"));
  EXPECT_TRUE(run_bounded_zenoh_scan<int>([] { return std::vector<int>{2}; }, 1s).empty());
  EXPECT_TRUE(
      log.has("zenoh scan skipped: a previous scan thread is still in flight (possibly wedged)"));
  release = true;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (internal::zenoh_scan_in_flight()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the released scan never ended";
    std::this_thread::sleep_for(1ms);
  }

  EXPECT_EQ(run_bounded_zenoh_scan<int>([] { return std::vector<int>{3}; }, 1s),
            std::vector<int>{3});
  EXPECT_TRUE(run_bounded_zenoh_scan<int>(
                  []() -> std::vector<int> { throw std::runtime_error("boom"); }, 1s)
                  .empty());
  EXPECT_TRUE(log.has("Zenoh scan failed: boom"));
  EXPECT_TRUE(log.has("zenoh scan thread ended without a result (panicked?)"));
}

TEST(DiscoverDevices, MergesTheScansAndLogsEachDevice) {
  Capture log;
  // The Zenoh leg meets only the sessions of this test process's own scouting group.
  test::process_zenoh_namespace();
  FakeUsbDevice usb;
  ReplySpec usb_reply;
  usb_reply.serial = {'S', '1'};
  usb.answer_with(reply_frame(usb_reply));
  ReplySpec udp_reply;  // the same device over the network, and another one
  udp_reply.serial = {'S', '1'};
  udp_reply.hand = 1;
  LoopbackDevice dev({reply_frame(udp_reply)});
  auto options = loopback_options(dev.port(), {{"lo", "127.0.0.1"}});
  options.serial_roots = usb.roots();
  auto found = discover_devices(options);
  ASSERT_EQ(found.size(), 1u) << log.all();
  EXPECT_EQ(found[0].transport, DeviceTransport::Usb) << log.all();
  EXPECT_EQ(found[0].handedness, kHandLeft);
  EXPECT_TRUE(log.has("Found 1 USB devices"));
  EXPECT_TRUE(log.has("Found 1 UDP devices"));
  EXPECT_TRUE(log.has("Found 0 Zenoh devices"));
  EXPECT_TRUE(log.has(fmt::format("  - S1 (USB: {})", usb.path())));
  EXPECT_TRUE(log.has("discovery::scan UDP+USB count: 1"));
}

// Looking for one device, the leg that found it ends the other one: a device found over USB
// does not wait for a silent network, nor one found over the network for a silent port.
TEST(DiscoverDevices, TheLegThatFoundTheWantedDeviceEndsTheOther) {
  test::process_zenoh_namespace();
  constexpr auto kWindow = 3s;
  for (const bool over_usb : {true, false}) {
    SCOPED_TRACE(over_usb ? "over USB" : "over the network");
    Capture log;
    FakeUsbDevice usb;
    ReplySpec reply;
    reply.serial = {'S', '1'};
    if (over_usb) usb.answer_with(reply_frame(reply));
    LoopbackDevice dev(over_usb ? std::vector<Bytes>{} : std::vector<Bytes>{reply_frame(reply)});
    auto options = loopback_options(dev.port(), {{"lo", "127.0.0.1"}});
    options.serial_roots = usb.roots();
    options.udp_timeout = kWindow;
    options.usb_reply_window = kWindow;
    options.wanted_serial = "S1";
    const auto started = std::chrono::steady_clock::now();
    const auto found = discover_devices(options);
    EXPECT_LT(std::chrono::steady_clock::now() - started, kWindow / 2);
    ASSERT_EQ(found.size(), 1u) << log.all();
    EXPECT_EQ(found[0].serial_number, "S1");
    EXPECT_EQ(found[0].transport, over_usb ? DeviceTransport::Usb : DeviceTransport::Udp);
    EXPECT_EQ(log.all().find("scan failed"), std::string::npos) << "the cut leg is no failure";
  }
}

// How a peer of a scan's leg lets the scan down.
enum class Peer { Silent, Late, Gone };

std::string peer_name(Peer p) {
  return p == Peer::Silent ? "silent" : p == Peer::Late ? "answers too late" : "gone";
}

constexpr auto kScanBudget = 400ms;
// Past the budget, room for a busy machine; well below what any of the peers below holds a
// scan that does not end by its budget.
constexpr auto kScanEndBound = 2s;

// A reconnect's scan ends by its end whatever a peer of its USB or UDP leg does: a port or
// device that never answers, one that answers after the end, one that is gone.
TEST(DiscoverDevices, AScanWithAnEndEndsByItOnTheDirectLegs) {
  test::process_zenoh_namespace();
  for (const bool usb_leg : {true, false}) {
    for (const Peer peer : {Peer::Silent, Peer::Late, Peer::Gone}) {
      SCOPED_TRACE(std::string(usb_leg ? "USB" : "UDP") + ", " + peer_name(peer));
      Capture log;
      ReplySpec reply;
      reply.serial = {'S', '9'};
      DiscoveryOptions options;
      std::optional<FakeUsbDevice> usb;
      std::optional<LoopbackDevice> dev;
      if (usb_leg) {
        usb.emplace();
        if (peer == Peer::Late) usb->answer_with(reply_frame(reply), 2500ms);
        if (peer == Peer::Gone) usb->hang_up();
        options = loopback_options(9, {});
        options.serial_roots = usb->roots();
      } else {
        std::uint16_t port = 0;
        if (peer == Peer::Gone) {
          asio::io_context context;
          udp::socket socket(context, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
          port = socket.local_endpoint().port();  // closed again: nobody is there
        } else {
          dev.emplace(
              peer == Peer::Late ? std::vector<Bytes>{reply_frame(reply)} : std::vector<Bytes>{},
              "127.0.0.1", 2500ms);
          port = dev->port();
        }
        options = loopback_options(port, {{"lo", "127.0.0.1"}});
      }
      options.udp_timeout = 5s;
      options.usb_reply_window = 5s;
      options.wanted_serial = "S9";
      const auto started = std::chrono::steady_clock::now();
      options.ends_by = started + kScanBudget;
      const auto found = discover_devices(options);
      EXPECT_LT(std::chrono::steady_clock::now() - started, kScanEndBound) << log.all();
      EXPECT_TRUE(found.empty()) << found.front().address;
    }
  }
}

// A stand-in for a session of this process's sharing group, at a socket of the group's
// folder: it never speaks (the shared session's open waits for its greeting), speaks too late
// (closes the link after a while), or is gone (its socket is left, nobody listens on it).
class GroupPeer {
 public:
  explicit GroupPeer(Peer peer) {
    auto folder = ::ovix::zenoh::group_folder(test::process_zenoh_namespace().group);
    EXPECT_TRUE(folder.has_value());
    path_ = *folder + "/stand-in.peer";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    EXPECT_LT(path_.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    if (peer == Peer::Gone) {
      ::close(fd_);
      fd_ = -1;
    } else if (peer == Peer::Late) {
      thread_ = std::thread([this] {
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, 5000) != 1) return;
        const int link = ::accept(fd_, nullptr, nullptr);
        std::this_thread::sleep_for(2500ms);
        if (link >= 0) ::close(link);
      });
    }
  }
  ~GroupPeer() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
};

// The same for the Zenoh part of the scan: the shared session, not open yet, meets a peer of
// its group that never greets it, one that lets it wait past the scan's end, one that is gone.
TEST(DiscoverDevices, AScanWithAnEndEndsByItOnTheZenohLeg) {
  test::process_zenoh_namespace();
  if (zenoh::shared_zenoh_session_if_open()) GTEST_SKIP() << "the shared session is open already";
  for (const Peer peer : {Peer::Silent, Peer::Late, Peer::Gone}) {
    SCOPED_TRACE(peer_name(peer));
    // A gone peer's socket is cleared away and the session opens: that row comes last.
    if (peer != Peer::Gone) {
      ASSERT_EQ(zenoh::shared_zenoh_session_if_open(), nullptr) << "an earlier row opened it";
    }
    Capture log;
    {
      GroupPeer stand_in(peer);
      auto options = loopback_options(9, {});
      options.serial_roots = {"/nonexistent-sys", "/nonexistent-dev"};
      options.wanted_serial = "S9";
      const auto started = std::chrono::steady_clock::now();
      options.ends_by = started + kScanBudget;
      EXPECT_TRUE(discover_devices(options).empty());
      EXPECT_LT(std::chrono::steady_clock::now() - started, kScanEndBound) << log.all();
      // The scan's thread runs on; the next row starts once it ended.
      EXPECT_TRUE(test::wait_until([] { return !internal::zenoh_scan_in_flight(); }, 10s, 5ms));
    }
  }
}

// A scan's wait for its Zenoh part ends by the scan's end, quietly: the caller has no time left
// for it; the thread runs on and keeps its place until it ends, as after the hard time-out.
TEST(BoundedZenohScan, ItsWaitEndsByTheScansEnd) {
  Capture log;
  std::atomic<bool> release{false};
  const auto started = std::chrono::steady_clock::now();
  auto cut = run_bounded_zenoh_scan<int>(
      [&] {
        test::wait_until([&] { return release.load(); }, 10s, 1ms);
        return std::vector<int>{1};
      },
      5s, started + 100ms);
  EXPECT_TRUE(cut.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, kScanEndBound);
  EXPECT_TRUE(log.has("zenoh scan not done by the end of the scan; no zenoh devices this round"));
  EXPECT_FALSE(log.has("hard-timeout")) << log.all();
  EXPECT_TRUE(internal::zenoh_scan_in_flight());
  release = true;
  EXPECT_TRUE(test::wait_until([] { return !internal::zenoh_scan_in_flight(); }, 5s, 1ms));
  // An end later than the hard time-out leaves the hard time-out in charge.
  EXPECT_EQ(run_bounded_zenoh_scan<int>([] { return std::vector<int>{2}; }, 1s,
                                        std::chrono::steady_clock::now() + 1h),
            std::vector<int>{2});
}

}  // namespace
}  // namespace ovix::client
