/*
 * Decides which IP address the viewer's servers use and builds the URLs and token that lead a
 * browser to them. Addresses travel as canonical text and are turned back into bytes whenever
 * their range has to be tested. The choice is loopback, an explicitly bound address, or a private
 * address found by asking the system which source it would use for the default route. The reserved
 * listener's port then goes into the proxy URL, which viewer_url embeds together with the token.
 */
#include "commands/viz/server/viewer_address.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "base/text/ascii.hpp"
#include "base/text/percent.hpp"
#include "base/text/utf8.hpp"
#include "base/uuid.hpp"

namespace ovix::cli::viz {

// Converts to binary and back, so different spellings of one address end up with equal text:
// "0:0:0:0:0:0:0:1" becomes "::1". IPv4 is tried first, and text that fits neither family gives
// nullopt.
std::optional<ViewerIp> parse_viewer_ip(std::string_view text) {
  const std::string s(text);
  char out[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ::inet_ntop(AF_INET, &v4, out, sizeof out);
    return ViewerIp{out, false};
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    ::inet_ntop(AF_INET6, &v6, out, sizeof out);
    return ViewerIp{out, true};
  }
  return std::nullopt;
}

namespace {

// Bytes are in network order, so b[0] is the leftmost part of the address. IPv4 fills the first
// four and leaves the rest zero. The text must match the family in ip.v6.
std::array<std::uint8_t, 16> bytes_of(const ViewerIp& ip) {
  std::array<std::uint8_t, 16> b{};
  ::inet_pton(ip.v6 ? AF_INET6 : AF_INET, ip.text.c_str(), b.data());
  return b;
}

}  // namespace

bool is_unspecified(const ViewerIp& ip) {
  const auto b = bytes_of(ip);
  const std::size_t n = ip.v6 ? 16 : 4;
  for (std::size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

bool is_loopback(const ViewerIp& ip) {
  const auto b = bytes_of(ip);
  if (!ip.v6) return b[0] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (b[i] != 0) return false;
  }
  return b[15] == 1;
}

// The masks keep just the prefix bits of a byte. For 172.20.x.x, 20 & 0xf0 is 16 and matches,
// while 172.32.x.x gives 32 and does not. For 100.100.x.x, 100 & 0xc0 is 64 and matches, while
// 100.128.x.x gives 128. For IPv6, 0xfe accepts both 0xfc and 0xfd.
bool is_private_address(const ViewerIp& ip) {
  const auto b = bytes_of(ip);
  if (ip.v6) return (b[0] & 0xfe) == 0xfc;
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
         (b[0] == 169 && b[1] == 254) || (b[0] == 100 && (b[1] & 0xc0) == 64);
}

// Only the three listed words switch the viewer off; another value, such as "no", leaves it on.
VizResult<> check_visualization_switch(std::optional<std::string_view> value) {
  if (!value) return {};
  const std::string lower = base::ascii_lower(*value);
  if (lower == "0" || lower == "false" || lower == "off") {
    return fail(VizError{fmt::format(
        "the live viewer is switched off by {}={}; unset {} or set it to 1 to enable it",
        kVizSwitchVariable, *value, kVizSwitchVariable)});
  }
  return {};
}

VizResult<> check_visualization_switch() {
  const char* raw = std::getenv(kVizSwitchVariable);
  // The null test must come first, since a string_view cannot be built from a null pointer.
  if (!raw || !base::is_valid_utf8(std::string_view(raw)))
    return check_visualization_switch(std::nullopt);
  return check_visualization_switch(std::string_view(raw));
}

namespace {

// Finds the source address the system would pick for a distant target of the given family. When a
// step fails, for instance because no route exists, the result stays empty, and the socket is
// closed on the same path either way.
std::optional<ViewerIp> route_source(bool v6) {
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<ViewerIp> result;
  // Zeroed storage with just the family set means the wildcard address and port 0, so the bind
  // leaves the choice of source to the connect.
  sockaddr_storage local{};
  sockaddr_storage target{};
  socklen_t length = 0;
  if (v6) {
    auto* l = reinterpret_cast<sockaddr_in6*>(&local);
    l->sin6_family = AF_INET6;
    auto* t = reinterpret_cast<sockaddr_in6*>(&target);
    t->sin6_family = AF_INET6;
    t->sin6_port = htons(9);
    ::inet_pton(AF_INET6, "2001:db8::1", &t->sin6_addr);
    length = sizeof(sockaddr_in6);
  } else {
    auto* l = reinterpret_cast<sockaddr_in*>(&local);
    l->sin_family = AF_INET;
    auto* t = reinterpret_cast<sockaddr_in*>(&target);
    t->sin_family = AF_INET;
    t->sin_port = htons(9);
    ::inet_pton(AF_INET, "192.0.2.1", &t->sin_addr);
    length = sizeof(sockaddr_in);
  }
  // Connecting a UDP socket sends nothing; it makes the system choose the route's source.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), length) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&target), length) == 0) {
    // The name is read after the connect, because before it the socket would still report the
    // wildcard address.
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) == 0) {
      char text[INET6_ADDRSTRLEN] = {};
      const void* addr =
          v6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&bound)->sin6_addr)
             : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&bound)->sin_addr);
      if (::inet_ntop(v6 ? AF_INET6 : AF_INET, addr, text, sizeof text))
        result = ViewerIp{text, v6};
    }
  }
  ::close(fd);
  return result;
}

}  // namespace

RouteProbe default_route_probe() {
  return RouteProbe{[] { return route_source(false); }, [] { return route_source(true); }};
}

VizResult<ViewerIp> choose_viewer_ip(bool lan, const std::optional<ViewerIp>& bind,
                                     const RouteProbe& probe) {
  if (!lan) {
    if (!bind) return ViewerIp{"127.0.0.1", false};
    // The address also becomes the host in the URLs, where an unspecified one would name no
    // particular machine.
    if (is_unspecified(*bind)) {
      return fail(VizError{"--bind requires a concrete IP address, not " + bind->text});
    }
    return *bind;
  }
  if (bind) return fail(VizError{"--bind cannot be used with --lan"});
  // IPv4 wins: the IPv6 probe is called only when the first gave no private address. A public
  // address is passed over, and an empty probe function is skipped because calling it would throw.
  for (const auto& candidate : {probe.ipv4, probe.ipv6}) {
    if (!candidate) continue;
    const auto ip = candidate();
    if (ip && is_private_address(*ip)) return *ip;
  }
  return fail(VizError{"--lan found no private address on the default route"});
}

VizResult<ovix::viz::http::Listener> reserve_proxy_port(const ViewerIp& ip) {
  return ovix::viz::http::Listener::bind(ip.text, 0);
}

std::string proxy_bind_host(const ViewerIp& ip) {
  return ovix::viz::http::url_host(ip.text, ip.v6);
}

std::string proxy_url(const ViewerIp& ip, std::uint16_t port) {
  return fmt::format("http://{}:{}/proxy", proxy_bind_host(ip), port);
}

std::string proxy_allowed_origin(const ViewerIp& ip) {
  return fmt::format("http://{}:*", proxy_bind_host(ip));
}

std::string viewer_url(std::string_view server_address_text,
                       const std::vector<std::string>& proxy_urls, std::string_view token) {
  std::string base = "http://" + std::string(server_address_text);
  while (base.ends_with('/')) base.pop_back();
  // The fixed theme parameter takes the "?", so the parameters after it can all start with "&".
  // Encoding turns the ":" and "/" of a proxy URL into %3A and %2F. The token is appended as it
  // is, which suits the hexadecimal digits of random_token.
  std::string url = base + "?theme=dark";
  for (const auto& p : proxy_urls) url += "&url=" + base::percent_encode(p);
  url += "&token=";
  url += token;
  return url;
}

std::string random_token() {
  std::array<std::uint8_t, 16> bytes{};
  base::fill_random_bytes(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The high half of each byte comes first, so 0x3c becomes "3c". Leading zeros are kept, which
  // makes the length 32 for every token.
  for (auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

}  // namespace ovix::cli::viz
