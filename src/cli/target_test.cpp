/*
 * Tests target resolution from the smallest helpers up to the resolve functions, and also the
 * session options and hints from cli/session.hpp. Devices are built by hand through udp_device and
 * selections through selection_for, so the filters, messages and prompt rows are checked without a
 * scan. The resolution tests stay off the network as well, by naming an address or a serial
 * number, or by setting the device-I/O switch. Messages and hints are compared in full, so a
 * change of wording in target.cpp has to be repeated here.
 */
#include "cli/target.hpp"

#include <gtest/gtest.h>

#include "cli/session.hpp"

namespace ovix::cli {
namespace {

using std::chrono::milliseconds;

// The kind name comes from the serial number, as type code 0 does not decide it. The IP address
// and USB port stay unset, and a test that needs them sets them itself.
FoundDevice udp_device(std::string sn, std::string address = "10.0.0.2:7400") {
  FoundDevice d;
  d.serial_number = std::move(sn);
  d.kind_name = kind_name_for_device(0, d.serial_number);
  d.transport = "Udp";
  d.address = std::move(address);
  return d;
}

DeviceSelection selection_for(std::string_view path) {
  DeviceSelection s;
  s.spec = command_spec_for(path);
  // The same arguments are used whatever the path. They matter for the retry hint, which
  // NoMatchSaysWhy expects as "ovix get handedness --sn SIM-1".
  s.argv = {"ovix", "get", "handedness"};
  return s;
}

TEST(TargetTransport, NamesKindsLabelsAndConnectAddresses) {
  const struct {
    std::string_view name;
    unsigned kind;
    std::string_view label;
  } cases[] = {{"Udp", 0, "udp"},     {"Usb", 1, "usb"}, {"Native", 1, "usb"},
               {"Zenoh", 2, "zenoh"}, {"Sim", 3, "sim"}, {"Serial-X", 4, "serial-x"}};
  for (const auto& c : cases) {
    EXPECT_EQ(transport_kind_of(c.name), c.kind) << c.name;
    EXPECT_EQ(transport_label(c.name), c.label) << c.name;
  }
  EXPECT_EQ(strip_link_prefix("udp/10.0.0.1:7400"), "10.0.0.1:7400");
  EXPECT_EQ(strip_link_prefix("tcp/10.0.0.1:7447"), "10.0.0.1:7447");
  // A scheme is not a link prefix, so this address comes back whole.
  EXPECT_EQ(strip_link_prefix("zenoh://ZH2"), "zenoh://ZH2");

  FoundDevice usb = udp_device("ZG1K1", "/dev/ttyACM0");
  usb.transport = "Usb";
  usb.usb_port = "/dev/ttyACM0";
  EXPECT_EQ(connect_address_text(usb), "/dev/ttyACM0");
  // The link prefix is replaced by a scheme rather than kept next to it.
  EXPECT_EQ(connect_address_text(udp_device("ZG1K1", "udp/10.0.0.2:7400")), "udp://10.0.0.2:7400");
  FoundDevice zenoh = udp_device("ZH2K1", "zenoh://ZH2K1");
  zenoh.transport = "Zenoh";
  EXPECT_EQ(connect_address_text(zenoh), "zenoh://ZH2K1");
  FoundDevice sim = udp_device("SIM-1", "sim-socket");
  sim.transport = "Sim";
  EXPECT_EQ(connect_address_text(sim), "sim-socket");
}

TEST(TargetKinds, SerialChecksAgainstTheCommand) {
  const CommandSpec& reboot = *command_spec_for("ovix device reboot");
  const CommandSpec& get = *command_spec_for("ovix get");
  // An empty optional means that the serial number is accepted. The next line shows that an
  // unrecognised prefix is accepted too.
  EXPECT_FALSE(check_serial_applies("ZH2K0001", reboot));
  EXPECT_FALSE(check_serial_applies("XX9-unknown", reboot));
  const auto legacy = check_serial_applies("ZH1J0001", reboot);
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->reason, CliErrorCode::NotApplicable);
  EXPECT_EQ(legacy->message,
            "ZH1J0001 is ovix_hand; this command applies to ovix_hand_2, ovix_glove");
  const auto sim = check_serial_applies("SIM-7", reboot);
  ASSERT_TRUE(sim);
  EXPECT_EQ(sim->message,
            "SIM-7 is simulated_hand; this command applies to ovix_hand_2, ovix_glove");
  // The same simulated hand that reboot refuses is fine here when named directly, although a scan
  // for this command would leave it out.
  EXPECT_FALSE(check_serial_applies("SIM-7", get));
  EXPECT_EQ(kind_name_for_device(1, "ZH2K1"), "ovix_glove");  // the type code wins
  EXPECT_EQ(kind_name_for_device(0, "ZH2K1"), "ovix_hand_2");
  EXPECT_EQ(kind_name_for_device(0, "Q"), "unknown");
}

TEST(TargetScanMatches, CandidatesAreDistinctRealDevicesOfTheCommand) {
  // Of these five entries the second repeats a serial number, the third is simulated and the
  // fourth is of a kind the command does not apply to, which leaves the first and the last.
  const std::vector<FoundDevice> found = {udp_device("ZH2K1"), udp_device("ZH2K1", "10.0.0.9:7400"),
                                          udp_device("SIM-1"), udp_device("ZH1J1"),
                                          udp_device("ZG1E2")};
  const auto got = applicable_devices(found, *command_spec_for("ovix get"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].address, "10.0.0.2:7400");  // the first entry of a serial wins
  EXPECT_EQ(got[1].serial_number, "ZG1E2");
}

TEST(TargetScanMatches, NoMatchSaysWhy) {
  // Each row reaches one way of finding nothing. The third pairs a simulated hand with a type
  // filter, to show that the filter's text takes the place of the "only simulated hands" one.
  const struct {
    std::vector<FoundDevice> found;
    std::optional<HandSide> side;
    std::optional<DeviceKind> type;
    std::string message;
    std::string hint;
  } cases[] = {
      {{}, {}, {}, "no device found on the network", "ovix doctor"},
      {{udp_device("SIM-1"), udp_device("SIM-2")},
       {},
       {},
       "only simulated hands found; name one with --sn to use it",
       "ovix get handedness --sn SIM-1"},
      {{udp_device("SIM-1")},
       {},
       kOvixGlove,
       "no device found that this command applies to of type ovix_glove",
       "ovix device list"},
      {{udp_device("ZH2K1")},
       HandSide::Left,
       {},
       "no device found that this command applies to matching handedness=left",
       "ovix device list"},
      {{udp_device("ZH2K1")},
       {},
       kOvixGlove,
       "no device found that this command applies to of type ovix_glove",
       "ovix device list"},
      {{udp_device("ZH1J1")},
       {},
       {},
       "no device found that this command applies to",
       "ovix device list"},
  };
  for (const auto& c : cases) {
    DeviceSelection s = selection_for("ovix get");
    s.target.handedness = c.side;
    s.target.device_type = c.type;
    const auto got = matching_devices(s, c.found);
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error().reason, CliErrorCode::NoDevice);
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_EQ(got.error().hint, c.hint);
  }
  // The right-hand filter drops ZH2J1 and keeps the other two in scan order, so ZG1F1 moves to the
  // front.
  DeviceSelection s = selection_for("ovix get");
  s.target.handedness = HandSide::Right;
  const auto got =
      matching_devices(s, {udp_device("ZH2J1"), udp_device("ZG1F1"), udp_device("ZH2K2")});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].serial_number, "ZG1F1");
}

TEST(TargetResolution, AddressAndSerialTargetsNeedNoScan) {
  DeviceSelection s = selection_for("ovix get");
  s.target.address = "127.0.0.1:7400";
  auto single = resolve_single_target(s);
  ASSERT_TRUE(single);
  EXPECT_EQ(*single, (TargetRef{TargetRef::Kind::Address, "127.0.0.1:7400"}));

  DeviceSelection r = selection_for("ovix device reboot");
  // This kind is refused from the serial number alone, before any device is contacted.
  r.target.sn = {"ZH1K0001"};
  auto refused = resolve_single_target(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, CliErrorCode::NotApplicable);
  r.target.sn = {"ZH2K0001"};
  EXPECT_EQ(*resolve_single_target(r), (TargetRef{TargetRef::Kind::Serial, "ZH2K0001"}));
  // The repetition is refused although reboot is resolved to one target here, because the serial
  // numbers are checked before the list is cut to its first entry.
  r.target.sn = {"ZH2K0001", "ZH2K0001"};
  auto twice = resolve_single_target(r);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "--sn values refer to the same device ZH2K0001");
}

TEST(TargetResolution, TheDeviceIoSwitchFindsNothingWithoutScanning) {
  DeviceSelection s = selection_for("ovix get");
  s.device_io_off = "";
  // Were a scan sent, it would go to this port on loopback only; none is.
  s.where.interfaces = {{{"lo", "127.0.0.1"}}};
  s.where.broadcast_target = "127.0.0.1";
  s.where.port = 9;
  // The switch yields an empty scan, and the error is then made from that by matching_devices,
  // just as for a real scan without results.
  const auto got = resolve_single_target(s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().reason, CliErrorCode::NoDevice);
  EXPECT_EQ(got.error().message, "no device found on the network");
  // At this level finding nothing is a success with an empty list, not a failure.
  auto scanned = scan_with_timeout(s);
  ASSERT_TRUE(scanned);
  EXPECT_TRUE(scanned->empty());
}

TEST(TargetErrors, AmbiguousDeviceListsTheSerials) {
  const CliError e = ambiguous_device_error(2, {"ZH2K1", "ZH2J2"});
  EXPECT_EQ(e.reason, CliErrorCode::AmbiguousDevice);
  EXPECT_EQ(e.message, "found 2 devices; choose one with --sn: ZH2K1, ZH2J2");
  EXPECT_EQ(e.hint, "ovix device list");
}

TEST(TargetTimeouts, LargerTimeoutSuggestion) {
  using std::chrono::seconds;
  EXPECT_EQ(larger_timeout_seconds(std::nullopt), 20.0);
  EXPECT_EQ(larger_timeout_seconds(seconds(10)), 20.0);
  EXPECT_EQ(larger_timeout_seconds(seconds(20)), 40.0);
  EXPECT_EQ(larger_timeout_seconds(seconds(60)), 120.0);
  // Twice 50000 would be 100000, which the cap of one day cuts to 86400.
  EXPECT_EQ(larger_timeout_seconds(seconds(50000)), 86400.0);
  // At the cap there is no larger value left, so nothing is suggested.
  EXPECT_EQ(larger_timeout_seconds(seconds(86400)), std::nullopt);
  EXPECT_EQ(seconds_text(20.0), "20");
  EXPECT_EQ(seconds_text(2.5), "2.5");
}

// The widest texts set the padding for all rows: 8 cells for "ZH2K0001", 11 for "ovix_hand_2" and
// 12 for an IP column with its title.
TEST(TargetPrompt, RowsPadIdentityColumnsAndListDetails) {
  FoundDevice a = udp_device("ZH2K0001", "10.0.0.2:7400");
  a.kind_name = "ovix_hand_2";
  a.ip = "10.0.0.2";
  FoundDevice b = udp_device("ZG1E1", "/dev/ttyACM0");
  b.kind_name = "";  // column 1 has a value, though an empty one
  b.transport = "Usb";
  b.usb_port = "/dev/ttyACM0";
  FoundDevice c;  // only columns 0 and 2
  c.serial_number = "X";
  c.kind_name = "ovix_glove";
  c.ip = "10.0.0.3";
  const auto rows = device_prompt_rows({a, b, c});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].label, "ZH2K0001  ovix_hand_2  IP: 10.0.0.2");
  EXPECT_EQ(rows[0].hint, "Transport: Udp\nAddress: 10.0.0.2:7400");
  // Five characters, three spaces of padding and the two of the separator, followed by the empty
  // kind name. That column is the last with a value, so it is not padded to 11.
  EXPECT_EQ(rows[1].label, "ZG1E1     ");
  EXPECT_EQ(rows[1].hint, "Transport: Usb\nUSB Port: /dev/ttyACM0\nAddress: /dev/ttyACM0");
  // "X" is padded from 1 to 8 cells and "ovix_glove" from 10 to 11; each is followed by the
  // two-space separator.
  EXPECT_EQ(rows[2].label, "X         ovix_glove   IP: 10.0.0.3");
  // Hidden hints leave the labels as they were.
  const auto bare = device_prompt_rows({a, b, c}, true);
  ASSERT_EQ(bare.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(bare[i].label, rows[i].label) << i;
    EXPECT_EQ(bare[i].hint, "") << i;
  }
}

// The pickers' rows as a scan gives their devices: column 2 is the IP address alone, and a
// device reached through a Zenoh key or a serial port has none.
TEST(TargetPrompt, TheIpColumnOfAScannedDeviceIsItsAddressAlone) {
  struct Case {
    client::DeviceTransport transport;
    const char* address;
    std::optional<std::string> ip;
    const char* label;
  };
  const Case cases[] = {
      {client::DeviceTransport::Udp, "10.77.1.2:7400", "10.77.1.2",
       "ZG1K000000000003  ovix_glove  IP: 10.77.1.2"},
      {client::DeviceTransport::Udp, "udp://10.77.1.2:7400", "10.77.1.2",
       "ZG1K000000000003  ovix_glove  IP: 10.77.1.2"},
      {client::DeviceTransport::Zenoh, "zenoh://ZG1K000000000003", std::nullopt,
       "ZG1K000000000003  ovix_glove"},
      {client::DeviceTransport::Usb, "/dev/ttyACM0", std::nullopt, "ZG1K000000000003  ovix_glove"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    client::DeviceInfo info;
    info.serial_number = "ZG1K000000000003";
    info.device_type = 1;
    info.transport = c.transport;
    info.address = c.address;
    // Goes through both conversions a real scan result takes, so the test covers how the IP
    // address is derived and not just how it is displayed.
    const FoundDevice found = found_device_from(client::scanned_device_from_info(info));
    EXPECT_EQ(found.ip, c.ip);
    EXPECT_EQ(found.address, c.address);  // the address itself is kept whole
    // With one device there is nothing to align to. Without an IP address the label ends right
    // after the kind.
    EXPECT_EQ(device_prompt_rows({found}).at(0).label, c.label);
  }
}

// JSON mode rules out prompting whether or not the test runs in a terminal, so the outcome does
// not depend on where it runs.
TEST(TargetPrompt, WithoutTerminalSeveralDevicesAreRefused) {
  auto none = select_device(OutputMode::Json, {}, "Select a device");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no device found");
  // One device needs no question, so it is chosen even where a prompt is impossible.
  auto one = select_device(OutputMode::Json, {udp_device("ZH2K1")}, "Select a device");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->device.serial_number, "ZH2K1");
  auto two = select_device(OutputMode::Json, {udp_device("ZH2K1"), udp_device("ZH2K2")},
                           "Select a device");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().reason, CliErrorCode::AmbiguousDevice);
  EXPECT_EQ(two.error().message,
            "multiple devices found; specify one with `--sn <SN>` (run `ovix devices` to inspect "
            "available devices)");
}

// The attempts, one more than the retries, have to fit in the time-out together. 2500 ms gives
// three attempts of 833 ms, which is 2499 ms in all, and 1001 ms gives two of 500 ms. An attempt
// lasts at most 1000 ms in these cases and at least 1 ms, even for 10 ns. For 70000 s the retries
// stop at 65535, the largest value of their 16-bit type.
TEST(SessionOptions, HandshakeFitsTheTimeout) {
  const struct {
    std::chrono::nanoseconds timeout;
    std::uint16_t attempt_ms;
    std::uint16_t retries;
  } cases[] = {
      {milliseconds(500), 500, 0},
      {milliseconds(2500), 833, 2},
      {std::chrono::seconds(10), 1000, 9},
      {std::chrono::seconds(5), 1000, 4},
      {std::chrono::nanoseconds(10), 1, 0},
      {milliseconds(1001), 500, 1},
      {std::chrono::seconds(70000), 1000, 65535},
  };
  for (const auto& c : cases) {
    const SessionOptions o = connect_options_for_timeout(exclusive_session_options(), c.timeout);
    EXPECT_EQ(o.handshake_attempt_timeout_ms, c.attempt_ms) << c.timeout.count();
    EXPECT_EQ(o.handshake_retries, c.retries) << c.timeout.count();
    // Fitting the handshake must leave the exclusive mode it started from unchanged.
    EXPECT_EQ(o.session_mode, 1);
  }
  // Read-only sessions are the shared kind: they allow the shared fallback and turn Zenoh sharing
  // on, whereas the exclusive options below leave sharing off and take role 1.
  const SessionOptions ro = read_only_session_options();
  EXPECT_TRUE(ro.shared_session_fallback);
  EXPECT_EQ(ro.session_mode, 0);
  const sdk::SdkConnectOptions sdk = sdk_options_of(ro);
  EXPECT_TRUE(sdk.zenoh_sharing);
  EXPECT_EQ(sdk.zenoh_session_role, 0);
  EXPECT_EQ(sdk.heartbeat_miss_limit, 3);
  const sdk::SdkConnectOptions ex = sdk_options_of(exclusive_session_options());
  EXPECT_FALSE(ex.zenoh_sharing);
  EXPECT_EQ(ex.zenoh_session_role, 1);
  // The handshake fields reach the SDK (they once stopped at the command line).
  EXPECT_EQ(ex.handshake_attempt_timeout_ms, 1000);
  // These are the values without a time-out; the fitted options below replace them with one
  // attempt of 500 ms and no retry.
  EXPECT_EQ(ex.handshake_retries, 3);
  const sdk::SdkConnectOptions fitted = sdk_options_of(
      connect_options_for_timeout(exclusive_session_options(), std::chrono::milliseconds(500)));
  EXPECT_EQ(fitted.handshake_attempt_timeout_ms, 500);
  EXPECT_EQ(fitted.handshake_retries, 0);
}

// The hint repeats the way the device was named, by serial number or by address, so that it can be
// run as printed.
TEST(SessionHints, DoctorHintOnlyForRequestTimeouts) {
  const TargetRef by_sn{TargetRef::Kind::Serial, "ZH2K1"};
  const TargetRef by_address{TargetRef::Kind::Address, "10.0.0.2:7400"};
  EXPECT_EQ(add_doctor_hint(CliError::make(CliErrorCode::RequestTimeout, "t"), by_sn).hint,
            "ovix doctor --sn ZH2K1");
  EXPECT_EQ(add_doctor_hint(CliError::make(CliErrorCode::RequestTimeout, "t"), by_address).hint,
            "ovix doctor --address 10.0.0.2:7400");
  // A hint that is already there is kept, as it was written closer to the cause.
  EXPECT_EQ(
      add_doctor_hint(CliError::make(CliErrorCode::RequestTimeout, "t").with_hint("x"), by_sn).hint,
      "x");
  // Other reasons get no hint at all, even when the target is known.
  EXPECT_EQ(add_doctor_hint(CliError::make(CliErrorCode::NoData, "t"), by_sn).hint, std::nullopt);
}

}  // namespace
}  // namespace ovix::cli
