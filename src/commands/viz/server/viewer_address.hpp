#pragma once

// Where the viewer's two servers listen and the texts built from that address: the
// visualization switch, the viewer IP (loopback, the default route's private address with
// --lan, or --bind), the proxy port held open until the stream server adopts it, and the proxy
// and viewer URLs.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "viz/error.hpp"
#include "viz/http/listener.hpp"

namespace ovix::cli::viz {

using ovix::viz::VizError;
using ovix::viz::VizResult;

/// An IPv4 or IPv6 address, kept as its canonical text.
struct ViewerIp {
  std::string text;
  bool v6 = false;
  friend bool operator==(const ViewerIp&, const ViewerIp&) = default;
};

/// Parses an IPv4 or IPv6 address (no brackets, no port).
std::optional<ViewerIp> parse_viewer_ip(std::string_view text);
bool is_unspecified(const ViewerIp& ip);
bool is_loopback(const ViewerIp& ip);
/// 10/8, 172.16/12, 192.168/16, 169.254/16, 100.64/10, fc00::/7.
bool is_private_address(const ViewerIp& ip);

/// The switch variable of the visualization layer.
inline constexpr const char* kVizSwitchVariable = "OVIX_VIZ";
/// Fails when the value (of OVIX_VIZ; none when unset or not UTF-8) lower-cased in ASCII is
/// "0", "false" or "off".
VizResult<> check_visualization_switch(std::optional<std::string_view> value);
/// The same with the process's OVIX_VIZ.
VizResult<> check_visualization_switch();

/// The two candidates of --lan: the local address a UDP socket gets when connected towards a
/// documentation address of each family (nothing is sent). Injectable for tests.
struct RouteProbe {
  std::function<std::optional<ViewerIp>()> ipv4;
  std::function<std::optional<ViewerIp>()> ipv6;
};
RouteProbe default_route_probe();

/// 127.0.0.1; --bind as given (not unspecified); with --lan the first private candidate.
VizResult<ViewerIp> choose_viewer_ip(bool lan, const std::optional<ViewerIp>& bind,
                                     const RouteProbe& probe);

/// A TCP listener on the IP with a port of the system's choice; it stays open for the stream
/// server to adopt.
VizResult<ovix::viz::http::Listener> reserve_proxy_port(const ViewerIp& ip);

/// "http://" + socket address text + "/proxy".
std::string proxy_url(const ViewerIp& ip, std::uint16_t port);
/// Dotted IPv4, or IPv6 in brackets.
std::string proxy_bind_host(const ViewerIp& ip);
/// "http://" + proxy_bind_host + ":*".
std::string proxy_allowed_origin(const ViewerIp& ip);

/// "http://" + the server's socket address text (trailing "/" removed) + "?theme=dark", then
/// "&url=" + each proxy URL percent-encoded (base::percent_encode), then "&token=" + the token.
std::string viewer_url(std::string_view server_address_text,
                       const std::vector<std::string>& proxy_urls, std::string_view token);

/// 128 random bits from getrandom as 32 lower-case hexadecimal digits.
std::string random_token();

}  // namespace ovix::cli::viz
