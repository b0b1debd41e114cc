/*
 * Checks the address logic behind the live viewer: the switch that can stop it, the choice of the
 * IP to bind, the private ranges, the URL texts and the token. The larger tests walk a table in a
 * loop and print the row's input on failure, so the failing row can be found. The lookup of the
 * default route is replaced by a RouteProbe whose lambdas give fixed addresses.
 */
#include "commands/viz/server/viewer_address.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ovix::cli::viz {
namespace {

// Dereferences the parse result without a check, so it is for literals known to parse. Texts that
// should be refused go to parse_viewer_ip directly.
ViewerIp ip(const char* text) { return *parse_viewer_ip(text); }

TEST(VisualizationSwitch, OffValuesInAnyCaseStopTheStart) {
  for (const char* off : {"0", "false", "off", "OFF", "False", "oFf"}) {
    const auto r = check_visualization_switch(std::string_view(off));
    ASSERT_FALSE(r) << off;
    // The message repeats the value as it was set, for example OVIX_VIZ=oFf, not a lower-cased
    // form.
    EXPECT_EQ(r.error().message,
              fmt::format("the live viewer is switched off by OVIX_VIZ={}; unset "
                          "OVIX_VIZ or set it to 1 to enable it",
                          off));
  }
  // Blanks are not trimmed, so " off" does not count as off, and neither does "no" or an empty
  // value.
  for (const char* on : {" off", "off ", "1", "on", "", "no"}) {
    EXPECT_TRUE(check_visualization_switch(std::string_view(on))) << '"' << on << '"';
  }
  EXPECT_TRUE(check_visualization_switch(std::nullopt));
}

// A nullopt for a family makes its lambda return no address, as on a host without such a route.
// The pointers are captured by value, so the lambdas stay usable after this function returns.
RouteProbe probe(std::optional<const char*> v4, std::optional<const char*> v6) {
  return RouteProbe{
      [v4]() -> std::optional<ViewerIp> { return v4 ? parse_viewer_ip(*v4) : std::nullopt; },
      [v6]() -> std::optional<ViewerIp> { return v6 ? parse_viewer_ip(*v6) : std::nullopt; }};
}

TEST(ChooseViewerIp, TableOfFlagsAndCandidates) {
  struct Case {
    bool lan;
    std::optional<const char*> bind;
    std::optional<const char*> v4, v6;
    std::string expected;  // the IP text, or the error
  };
  const Case cases[] = {
      {false, std::nullopt, "10.0.0.2", "fd00::1", "127.0.0.1"},
      {false, "0.0.0.0", std::nullopt, std::nullopt,
       "--bind requires a concrete IP address, not 0.0.0.0"},
      {false, "::", std::nullopt, std::nullopt, "--bind requires a concrete IP address, not ::"},
      {false, "192.168.1.7", std::nullopt, std::nullopt, "192.168.1.7"},
      {false, "fd00::5", std::nullopt, std::nullopt, "fd00::5"},
      {true, "192.168.1.7", "10.0.0.2", std::nullopt, "--bind cannot be used with --lan"},
      {true, std::nullopt, "8.8.4.4", std::nullopt,
       "--lan found no private address on the default route"},
      {true, std::nullopt, "8.8.4.4", "2001:4860::1",
       "--lan found no private address on the default route"},
      {true, std::nullopt, std::nullopt, std::nullopt,
       "--lan found no private address on the default route"},
      {true, std::nullopt, "100.64.0.1", std::nullopt, "100.64.0.1"},
      {true, std::nullopt, "169.254.3.4", std::nullopt, "169.254.3.4"},
      {true, std::nullopt, "192.168.5.9", "fd00::5", "192.168.5.9"},
      {true, std::nullopt, "8.8.4.4", "fd00::5", "fd00::5"},
      {true, std::nullopt, std::nullopt, "fd12:3456::9", "fd12:3456::9"},
  };
  for (const auto& c : cases) {
    const std::optional<ViewerIp> bind = c.bind ? parse_viewer_ip(*c.bind) : std::nullopt;
    const auto r = choose_viewer_ip(c.lan, bind, probe(c.v4, c.v6));
    EXPECT_EQ(r ? r->text : r.error().message, c.expected) << c.lan << " " << c.bind.value_or("-");
  }
}

TEST(PrivateAddress, RangeEdges) {
  const std::pair<const char*, bool> cases[] = {
      {"10.0.0.0", true},       {"9.255.255.255", false},  {"172.16.0.0", true},
      {"172.31.255.255", true}, {"172.15.255.255", false}, {"172.32.0.0", false},
      {"192.168.0.1", true},    {"192.169.0.1", false},    {"169.254.3.4", true},
      {"100.64.0.1", true},     {"100.127.255.255", true}, {"100.63.255.255", false},
      {"100.128.0.0", false},   {"127.0.0.1", false},      {"fc00::", true},
      {"fdff::1", true},        {"fe80::1", false},        {"::1", false},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(is_private_address(ip(text)), expected) << text;
}

TEST(ViewerAddressTexts, IPv4AndIPv6Forms) {
  EXPECT_EQ(proxy_url(ip("127.0.0.1"), 50123), "http://127.0.0.1:50123/proxy");
  EXPECT_EQ(proxy_url(ip("fd00::5"), 50123), "http://[fd00::5]:50123/proxy");
  EXPECT_EQ(proxy_bind_host(ip("fd00::5")), "[fd00::5]");
  EXPECT_EQ(proxy_bind_host(ip("10.1.2.3")), "10.1.2.3");
  EXPECT_EQ(proxy_allowed_origin(ip("10.1.2.3")), "http://10.1.2.3:*");
  EXPECT_EQ(proxy_allowed_origin(ip("fd00::5")), "http://[fd00::5]:*");
  EXPECT_TRUE(is_loopback(ip("127.5.0.1")));
  EXPECT_TRUE(is_loopback(ip("::1")));
  EXPECT_FALSE(is_loopback(ip("192.168.1.7")));
  EXPECT_TRUE(is_unspecified(ip("::")));
  // Brackets belong to the URL form: they are added on output and refused on input. Host names are
  // refused too.
  EXPECT_FALSE(parse_viewer_ip("[::1]"));
  EXPECT_FALSE(parse_viewer_ip("localhost"));
}

TEST(ViewerUrl, ThemeFollowsThePortAndProxyUrlsArePercentEncoded) {
  EXPECT_EQ(
      viewer_url("127.0.0.1:5000", {"http://127.0.0.1:6000/proxy"}, "ab12"),
      "http://127.0.0.1:5000?theme=dark&url=http%3A%2F%2F127.0.0.1%3A6000%2Fproxy&token=ab12");
  // The slash after the port is dropped before the query is added, and the brackets inside the
  // proxy URL become %5B and %5D.
  EXPECT_EQ(
      viewer_url("[fd00::5]:5000/", {"http://[fd00::5]:6000/proxy"}, "t"),
      "http://[fd00::5]:5000?theme=dark&url=http%3A%2F%2F%5Bfd00%3A%3A5%5D%3A6000%2Fproxy&token=t");
}

TEST(RandomToken, Is128BitsOfLowerCaseHex) {
  const std::string a = random_token();
  const std::string b = random_token();
  // Each hex digit carries 4 bits, so 32 digits make 128 bits.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace ovix::cli::viz
