/*
 * Checks the shared command helpers with fixed inputs and exact expected results, and also the
 * texts of UnsupportedOperation. The cases sit mostly at the edges: port limits, pre-release
 * order, blank serial numbers and repeated paths. Most tests call plain functions on local values;
 * the home directory test also changes environment variables through test::ScopedEnv.
 */
#include "commands/shared.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "commands/cli_definition.hpp"
#include "support/env.hpp"

namespace ovix::cli {
namespace {

TEST(SharedRoutines, RetryCommandQuotesForPosixShells) {
  const args::Command root = cli_command();
  // The new words go in front of "--", while the operand "x" stays behind it.
  EXPECT_EQ(sn_retry_command(root, {"ovix", "get", "sensor.gain", "--", "x"}, "SN1"),
            "ovix 'get' 'sensor.gain' '--sn' 'SN1' '--' 'x'");
  // The global flag is skipped when the command path is looked up, yet it is kept in the repeated
  // command line.
  EXPECT_EQ(sn_retry_command(root, {"ovix", "--json", "sub", "it's"}, "S"),
            "ovix '--json' 'sub' 'it'\\''s' '--sn' 'S'");
  EXPECT_EQ(sn_retry_command(root, {"ovix", "viz"}, "SN1"), "ovix device list --sn SN1");
  EXPECT_EQ(posix_single_quoted("a b"), "'a b'");
}

TEST(SharedRoutines, Addresses) {
  EXPECT_EQ(parse_set_ip_address("192.168.1.20"), (SetIpTarget{{192, 168, 1, 20}, std::nullopt}));
  EXPECT_EQ(parse_set_ip_address("192.168.1.20:7400"), (SetIpTarget{{192, 168, 1, 20}, 7400}));
  EXPECT_EQ(parse_set_ip_address("192.168.1.20:+65535"), (SetIpTarget{{192, 168, 1, 20}, 65535}));
  // Covers the port just below the lower limit, the excluded port, one above 65535, a missing
  // fourth part, a part above 255, and a colon without a port.
  for (const char* bad : {"192.168.1.20:7399", "192.168.1.20:50000", "192.168.1.20:65536",
                          "192.168.1", "300.1.1.1", "192.168.1.20:", "x"}) {
    EXPECT_FALSE(parse_set_ip_address(bad)) << bad;
  }
  EXPECT_EQ(parse_device_address("udp://10.0.0.5:50001"), (DeviceAddress{{10, 0, 0, 5}, 50001}));
  EXPECT_EQ(parse_device_address("10.0.0.5:50001"), (DeviceAddress{{10, 0, 0, 5}, 50001}));
  EXPECT_FALSE(parse_device_address("10.0.0.5"));
  EXPECT_FALSE(parse_device_address("tcp://10.0.0.5:1"));

  // The fields are current address, current port, data port and saved address, so this device has
  // nothing saved and runs on its data port.
  DeviceAddresses d{{10, 0, 0, 5}, 50001, 50001, std::nullopt};
  EXPECT_EQ(address_change_state(d, {{10, 0, 0, 5}, 50001}), 0);
  EXPECT_EQ(address_change_state(d, {{10, 0, 0, 6}, 50001}), 2);
  // The data port now matches the target while the current port is still 50001: stored, but not in
  // effect.
  d.data_port = 7440;
  EXPECT_EQ(address_change_state(d, {{10, 0, 0, 5}, 7440}), 1);
  d.saved_address = std::array<std::uint8_t, 4>{10, 0, 0, 9};
  EXPECT_EQ(address_change_state(d, {{10, 0, 0, 9}, 7440}), 1);
  EXPECT_EQ(address_change_state(d, {{10, 0, 0, 5}, 7440}), 2);
}

TEST(SharedRoutines, VersionsAndNetworks) {
  EXPECT_EQ(format_version_with_detail("1.2.0", "abc"), "1.2.0 (abc)");
  EXPECT_EQ(format_version_with_detail("1.2.0", ""), "1.2.0");
  EXPECT_FALSE(format_version_with_detail(std::nullopt, "abc"));
  // Both directions are checked, because a text comparison would put "1.2.10" before "1.2.9".
  EXPECT_FALSE(version_less("1.2.10", "1.2.9"));
  EXPECT_TRUE(version_less("1.2.9", "1.2.10"));
  EXPECT_TRUE(version_less("1.0.0-rc.1", "1.0.0"));
  // When all shared identifiers are equal, the version with fewer of them is the lesser.
  EXPECT_TRUE(version_less("1.0.0-alpha", "1.0.0-alpha.1"));
  EXPECT_TRUE(version_less("1.0.0-2", "1.0.0-11"));
  EXPECT_FALSE(any_setting_given(std::nullopt, std::nullopt, std::nullopt));
  // A setting given as false still counts as given.
  EXPECT_TRUE(any_setting_given(std::nullopt, false, std::nullopt));
  using Net = std::pair<std::array<std::uint8_t, 4>, unsigned>;
  EXPECT_EQ(usable_ipv4_network("192.168.1.20/24"), (Net{{192, 168, 1, 20}, 24}));
  // A prefix of 0 is accepted as long as the address itself is not 0.0.0.0.
  EXPECT_EQ(usable_ipv4_network("10.0.0.5/0"), (Net{{10, 0, 0, 5}, 0}));
  for (const char* dropped : {"127.0.0.1/8", "127.5.5.5/32", "0.0.0.0/0", "10.0.0.5/33", "10.0.0.5"}) {
    EXPECT_FALSE(usable_ipv4_network(dropped)) << dropped;
  }
}

TEST(SharedRoutines, HomeAndRawArguments) {
  {
    // An empty USERPROFILE is passed over in favour of HOME; once it has a value, it wins over
    // HOME.
    test::ScopedEnv env({{"USERPROFILE", ""}, {"HOME", "/h"}});
    EXPECT_EQ(ovix_data_dir(), std::filesystem::path("/h/.ovix"));
    env.set("USERPROFILE", "/p");
    EXPECT_EQ(ovix_data_dir(), std::filesystem::path("/p/.ovix"));
    // A relative value is no home directory: the account's home is used instead.
    env.set("USERPROFILE", std::nullopt);
    env.set("HOME", "relative");
    const auto from_account = ovix_data_dir();
    // Must hold before the optional is dereferenced below. The account's real home varies by
    // machine, so only its form and last component are checked.
    ASSERT_TRUE(from_account);
    EXPECT_TRUE(from_account->is_absolute());
    EXPECT_EQ(from_account->filename(), ".ovix");
  }
  // The literals are split because a hex escape takes every hex digit that follows, and 'b' is
  // one. The byte 0xFF is never valid in UTF-8, and EF BF BD is the encoding of U+FFFD.
  EXPECT_EQ(raw_argument_texts({"ok", "a\xff" "b"}),
            (std::vector<std::string>{"ok", "a\xEF\xBF\xBD" "b"}));
}

}  // namespace
}  // namespace ovix::cli

#include "commands/command_errors.hpp"

namespace ovix::cli {
namespace {

TEST(CommandErrors, UnsupportedOperationTexts) {
  UnsupportedOperation e{"sensor.gain", ResourceOperation::Set, "SN1", {"get", "sub"}};
  EXPECT_EQ(e.message(),
            "'sensor.gain' does not support set. Supported operations: get, sub. Run `ovix "
            "resources` to check what each resource supports");
  // An empty list has to read as "none" rather than leave a gap in the sentence.
  e.capabilities.clear();
  EXPECT_EQ(e.message(),
            "'sensor.gain' does not support set. Supported operations: none. Run `ovix resources` "
            "to check what each resource supports");
  const base::json::Object d = e.details();
  EXPECT_EQ(d.size(), 5u);
}

}  // namespace
}  // namespace ovix::cli

namespace ovix::cli {
namespace {

TEST(SharedRoutines, DeviceIdentity) {
  using Read = Result<HardwareVersionBytes, std::string>;
  // The bytes are printed as decimal numbers, so 10 becomes "10" and not a control character.
  const auto ok = device_identity("ZH2K0001", Read(std::array<std::uint8_t, 3>{2, 10, 0}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (DeviceIdentity{"ZH2K0001", "2.10.0"}));
  // A read that succeeds without a version is no failure; the identity just lacks one.
  EXPECT_EQ(device_identity("ZH2K0001", Read(std::nullopt)).value(),
            (DeviceIdentity{"ZH2K0001", std::nullopt}));

  // The read's own error must survive as the cause, joined to the context by a colon.
  const auto unread = device_identity("ZH2K0001", Read(fail(std::string("request timed out"))));
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().text(),
            "failed to read device hardware version; firmware compatibility is unknown: request "
            "timed out");
  // The version read succeeds here, so the error can only come from the serial number check.
  for (const char* blank : {"   ", "", "\t\n"}) {
    const auto empty = device_identity(blank, Read(std::array<std::uint8_t, 3>{1, 0, 0}));
    ASSERT_FALSE(empty) << blank;
    EXPECT_EQ(empty.error().text(), "device reported an empty serial number");
  }
}

TEST(SharedRoutines, ItemCandidates) {
  // A type filter that ZH2K0001 passes and ZG1E0001 fails in the cases below.
  const auto hand2 = DeviceKind{1, 2};
  struct Case {
    const char* serial;
    std::optional<std::string_view> item_kind;
    std::optional<DeviceKind> type;
    std::optional<HandSide> side;
    bool matches;
  };
  // Each row gives serial number, item kind, wanted type, wanted side and the expected answer.
  // XYZ00001 fails when the item names a device kind, but passes with no kind or with "tactile",
  // which is not a kind name.
  const Case cases[] = {
      {"XYZ00001", "ovix_hand_2", std::nullopt, std::nullopt, false},
      {"SIM-0001", "ovix_hand_2", std::nullopt, std::nullopt, false},
      {"ZG1E0001", "ovix_hand_2", std::nullopt, std::nullopt, false},
      {"ZH2K0001", "ovix_hand_2", std::nullopt, std::nullopt, true},
      {"ZH2K0001", "ovix_hand_2", hand2, HandSide::Right, true},
      {"ZH2K0001", "ovix_hand_2", std::nullopt, HandSide::Left, false},
      {"ZH1J0001", "ovix_hand", std::nullopt, HandSide::Left, true},
      {"SIM-0001", std::nullopt, kSimulatedHand, std::nullopt, true},
      {"XYZ00001", std::nullopt, std::nullopt, std::nullopt, true},
      {"XYZ00001", "tactile", std::nullopt, std::nullopt, true},
      {"ZG1E0001", std::nullopt, hand2, std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(item_candidate_matches(c.serial, c.item_kind, c.type, c.side), c.matches)
        << c.serial << " " << c.item_kind.value_or("-");
  }
}

TEST(SharedRoutines, SchemaIdOfPathMatchesExactly) {
  // Two entries share a path with different ids, which shows that the earlier one, 40, is
  // returned. Another letter case or a mere prefix of a path finds nothing.
  std::vector<client::ResourceEntry> resources(3);
  resources[0].path = "sensor.gain";
  resources[0].schema_id = 17;
  resources[1].path = "joint.state";
  resources[1].schema_id = 40;
  resources[2].path = "joint.state";
  resources[2].schema_id = 41;
  EXPECT_EQ(schema_id_of_path(resources, "joint.state"), 40);
  EXPECT_EQ(schema_id_of_path(resources, "Sensor.Gain"), std::nullopt);
  EXPECT_EQ(schema_id_of_path(resources, "sensor"), std::nullopt);
  EXPECT_EQ(schema_id_of_path({}, "sensor.gain"), std::nullopt);
}

}  // namespace
}  // namespace ovix::cli
