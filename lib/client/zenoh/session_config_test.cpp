/*
 * Checks the configuration builders by reading their settings back as compact JSON, and the
 * refused endpoints by their exact messages. The scouting override is covered twice: its decision
 * directly, through a table of texts, and its process-wide value by running this same test binary
 * again as a child for each environment value. The child is needed because the override is fixed
 * at its first use and cannot be reset within a process.
 */
#include "client/zenoh/session_config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <iostream>

#include "base/json/write.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/zenoh_namespace.hpp"

namespace ovix::client::zenoh {
namespace {

// JSON strings come back with their quotes, so the bare word "absent" cannot be mistaken for a
// setting's value.
std::string at(const ::ovix::zenoh::Config& c, const char* key) {
  const auto* v = c.get(key);
  return v ? base::json::to_compact(*v) : "absent";
}

TEST(ZenohSessionConfig, BaseCarriesTheFixedSettings) {
  auto c = base_zenoh_config();
  ASSERT_TRUE(c.has_value()) << c.error().message();
  // The keys are expected in sorted order, not in the order in which the builder writes them.
  EXPECT_EQ(at(*c, "listen/endpoints"),
            R"({"client":[],"peer":["tcp/0.0.0.0:0"],"router":["tcp/0.0.0.0:0"]})");
  EXPECT_EQ(at(*c, "transport/unicast/lowlatency"), "true");
  EXPECT_EQ(at(*c, "transport/unicast/qos/enabled"), "false");
  // Compared with the live value instead of 3000, so the check still holds if the lease was
  // changed earlier in the process.
  EXPECT_EQ(at(*c, "transport/link/tx/lease"), std::to_string(zenoh_lease_ms.load()));
  EXPECT_EQ(at(*c, "transport/unicast/open_timeout"), "2000");
  EXPECT_EQ(at(*c, "transport/unicast/accept_timeout"), "2000");
  // The base never sets the mode; this pins the library default on which the peer and
  // client-attach roles rely.
  EXPECT_EQ(at(*c, "mode"), "\"peer\"");
}

TEST(ZenohSessionConfig, RolesSetTheirKeys) {
  auto peer = peer_zenoh_config(std::nullopt, false);
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(at(*peer, "scouting/multicast/enabled"), "false");
  // A fresh `Config` supplies the expected value, which shows that the key was left untouched
  // without spelling out the library's default.
  EXPECT_EQ(at(*peer, "connect/endpoints"), at(::ovix::zenoh::Config(), "connect/endpoints"));

  auto attach = client_attach_zenoh_config(std::string("unix/router-1"));
  ASSERT_TRUE(attach.has_value());
  EXPECT_EQ(at(*attach, "connect/endpoints"), R"(["unix/router-1"])");
  EXPECT_EQ(at(*attach, "scouting/multicast/enabled"), "true");
  EXPECT_EQ(at(*attach, "scouting/multicast/autoconnect"), R"(["router"])");
  EXPECT_EQ(at(*attach, "scouting/gossip/autoconnect"), R"(["router"])");

  auto router = router_zenoh_config(std::nullopt, {}, true);
  ASSERT_TRUE(router.has_value());
  EXPECT_EQ(at(*router, "mode"), "\"router\"");
  // An empty array, not the base's object with its TCP listeners: the router role overwrites the
  // key even when no listen endpoint is given.
  EXPECT_EQ(at(*router, "listen/endpoints"), "[]");
  EXPECT_EQ(at(*router, "connect/endpoints"), at(::ovix::zenoh::Config(), "connect/endpoints"));

  // Two connect endpoints of different protocols must come back in the order given, next to the
  // one listen endpoint.
  auto two = router_zenoh_config(std::string("tcp/0.0.0.0:0"),
                                 {"tcp/10.0.0.2:7447", "udp/10.0.0.3:7447"}, false);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(at(*two, "listen/endpoints"), R"(["tcp/0.0.0.0:0"])");
  EXPECT_EQ(at(*two, "connect/endpoints"), R"(["tcp/10.0.0.2:7447","udp/10.0.0.3:7447"])");
  EXPECT_EQ(at(*two, "scouting/multicast/enabled"), "false");
}

TEST(ZenohSessionConfig, HostileEndpointsNeverReachTheConfiguration) {
  struct Case {
    ConfigResult result;
    const char* message;
  };
  // Pasted in raw, the first text would close the string and the array and add a mode of its own.
  // The second tries path characters in a socket name. The third puts a valid endpoint before a
  // bad one, showing that one bad entry refuses the whole list.
  Case cases[] = {
      {peer_zenoh_config(std::string("tcp/1.2.3.4:1\"],mode:\"router"), true),
       "Failed to set router endpoint: invalid endpoint \"tcp/1.2.3.4:1\"],mode:\"router\": "
       "invalid port"},
      {router_zenoh_config(std::string("unix/../../etc/x"), {}, true),
       "Failed to set listen endpoints: invalid endpoint \"unix/../../etc/x\": socket names hold "
       "letters, digits and \".:_-\""},
      {router_zenoh_config(std::nullopt, {"tcp/10.0.0.2:7447", "10.0.0.3"}, true),
       "Failed to set connect endpoints: invalid endpoint \"10.0.0.3\": expected "
       "<protocol>/<address>"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.message;
    // `message()` puts "Protocol error: " before the builder's text, so the table holds only the
    // part that differs.
    EXPECT_EQ(c.result.error().message(), std::string("Protocol error: ") + c.message);
  }
}

TEST(ZenohSessionConfig, ScoutingAddressIsApplied) {
  auto c =
      apply_scouting_address(peer_zenoh_config(std::nullopt, true), std::string("239.1.2.3:7446"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(at(*c, "scouting/multicast/address"), "\"239.1.2.3:7446\"");
  // Without an address the configuration passes unchanged.
  auto same = apply_scouting_address(std::move(c), std::nullopt);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(at(*same, "scouting/multicast/address"), "\"239.1.2.3:7446\"");
  // The earlier error must come out unchanged although an address is given, so the address step
  // may not run on a failed configuration.
  auto failed =
      apply_scouting_address(fail(ClientError::protocol("first")), std::string("239.1.2.3:1"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Protocol error: first");
}

// Run only as the child of the next test: the override is computed once per process from the
// environment its parent gave it, so a fresh process shows it without another test's leftover.
TEST(ZenohSessionConfigChild, DISABLED_PrintsTheBaseScoutingAddress) {
  // This first build fixes the override. The variable is changed only afterwards, so the second
  // build must still show the first address.
  auto first = base_zenoh_config();
  ASSERT_TRUE(first.has_value());
  ::setenv(std::string(kScoutingAddressEnv).c_str(), "239.9.9.9:1", 1);  // too late to count
  auto second = base_zenoh_config();
  ASSERT_TRUE(second.has_value());
  std::cout << "address " << at(*first, "scouting/multicast/address") << " then "
            << at(*second, "scouting/multicast/address") << std::endl;
}

TEST(ZenohSessionConfig, TheBaseConfigurationHoldsTheProcesssOverride) {
  // Read from an untouched `Config`, so the cases expect whatever default the library has.
  const std::string fallback = at(::ovix::zenoh::Config(), "scouting/multicast/address");
  struct Case {
    std::optional<std::string> value;
    std::string address;
  };
  // The expected addresses carry JSON quotes because the child prints them through `at`. Blanks
  // around a valid address are trimmed; a unicast address, blanks alone and an unset variable all
  // leave the default.
  const Case cases[] = {
      {"  239.1.2.3:7446 \t", "\"239.1.2.3:7446\""},
      {"[ff02::1]:7446", "\"[ff02::1]:7446\""},
      {std::nullopt, fallback},
      {"192.168.1.10:7446", fallback},
      {"   ", fallback},
  };
  test::TempDir home;
  for (const Case& c : cases) {
    test::RunOptions o;
    o.env = {{"HOME", home.path().string()},
             {std::string(kScoutingAddressEnv), c.value},
             {std::string(test::kZenohNamespaceGiven), "1"}};  // the child keeps what it is given
    // "/proc/self/exe" is the running test binary. The filter alone would not start the child
    // test, as its DISABLED_ prefix also needs the second flag.
    auto r = test::run_program(
        "/proc/self/exe",
        {"--gtest_filter=ZenohSessionConfigChild.*", "--gtest_also_run_disabled_tests"}, o);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // The exit code alone would also be 0 if no test had run; the printed line proves that the
    // child built both configurations and that the address stayed the same.
    EXPECT_NE(r.out.find("address " + c.address + " then " + c.address + "\n"), std::string::npos)
        << c.value.value_or("(unset)") << "\n"
        << r.out;
  }
}

TEST(ZenohSessionConfig, ScoutingOverrideAcceptsOnlyMulticastGroups) {
  using L = base::log::Level;
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> address;
    std::optional<L> level;
    std::string message;
  };
  const std::string v = "OVIX_ZENOH_SCOUTING_ADDRESS=";
  const std::string fallback = "; falling back to the default multicast scouting address";
  const Case cases[] = {
      {"  239.1.2.3:7446 \t", "239.1.2.3:7446", L::Info,
       "multicast scouting address overridden to 239.1.2.3:7446 via OVIX_ZENOH_SCOUTING_ADDRESS"},
      {"[ff02::1]:7446", "[ff02::1]:7446", L::Info,
       "multicast scouting address overridden to [ff02::1]:7446 via OVIX_ZENOH_SCOUTING_ADDRESS"},
      {"192.168.1.10:7446", std::nullopt, L::Warn,
       v + "192.168.1.10:7446 is not a multicast group address" + fallback},
      {"239.1.2.3", std::nullopt, L::Warn,
       v + "239.1.2.3 is not a valid ip:port (invalid socket address syntax)" + fallback},
      {"239.1.2.3:99999", std::nullopt, L::Warn,
       v + "239.1.2.3:99999 is not a valid ip:port (invalid socket address syntax)" + fallback},
      {"[fe80::1]:7446", std::nullopt, L::Warn,
       v + "[fe80::1]:7446 is not a multicast group address" + fallback},
      {"   ", std::nullopt, std::nullopt, ""},
      {std::nullopt, std::nullopt, std::nullopt, ""},
      {std::string("239.1.2.3:1\xff"), std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const ScoutingOverride got = decide_scouting_override(c.value);
    EXPECT_EQ(got.address, c.address) << c.value.value_or("(unset)");
    EXPECT_EQ(got.level, c.level) << c.value.value_or("(unset)");
    // The message is compared in the silent cases as well, where it must stay empty.
    EXPECT_EQ(got.message, c.message);
  }
}

}  // namespace
}  // namespace ovix::client::zenoh
