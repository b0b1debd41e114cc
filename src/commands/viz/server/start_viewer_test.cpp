/*
 * Runs the whole viewer start-up against real loopback sockets. The tests read the proxy port and
 * token back out of the viewer URL, as a browser page would have to, and use them in raw HTTP
 * requests. Each test sets OVIX_VIZ for its own scope, because start_viewer reads the process
 * environment.
 */
#include "commands/viz/server/start_viewer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/env.hpp"
#include "support/viz/raw_client.hpp"
#include "support/viz/stream_client.hpp"

namespace ovix::cli::viz {
namespace {

using namespace std::chrono_literals;

ViewerOptions quiet_options() {
  ViewerOptions o;
  o.open_browser = false;
  o.recording_name = "Ovix Glove ZG1E0001";
  o.batching.flush_interval = 0ns;
  return o;
}

// Looks for "&name=", so it cannot find the first parameter, which follows "?" instead. The 2
// added to the start covers "&" and "=". For the last parameter the inner find returns npos, and
// substr then runs to the end of the text. The value comes back still percent-encoded.
std::string query_value(const std::string& url, const std::string& name) {
  const auto at = url.find("&" + name + "=");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 2;
  return url.substr(start, url.find('&', start) - start);
}

TEST(StartViewer, TheSwitchOffStartsNothing) {
  // The mixed case shows that the comparison ignores case while the message quotes the value as it
  // was set.
  test::ScopedEnv env("OVIX_VIZ", "Off");
  bool logged = false;
  auto r = start_viewer(quiet_options(), [&](ovix::viz::RecordingStream&) -> VizResult<> {
    logged = true;
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("OVIX_VIZ=Off"), std::string::npos);
  EXPECT_FALSE(logged);
}

TEST(StartViewer, ServesTheStreamItsContentWentToBehindTheUrlsToken) {
  test::ScopedEnv env("OVIX_VIZ", std::nullopt);
  auto r = start_viewer(quiet_options(), [](ovix::viz::RecordingStream& s) {
    return s.log_static_archetypes("world", ovix::viz::ViewCoordinates{"RFU"});
  });
  ASSERT_TRUE(r) << r.error().message;
  const auto& v = **r;
  EXPECT_FALSE(v.lan);
  ASSERT_TRUE(v.url.starts_with("http://127.0.0.1:"));
  const std::string proxy = query_value(v.url, "url");
  const std::string token = query_value(v.url, "token");
  // The token is 16 random bytes at two hexadecimal digits each.
  ASSERT_EQ(token.size(), 32u);
  const std::string prefix = "http%3A%2F%2F127.0.0.1%3A";
  ASSERT_TRUE(proxy.starts_with(prefix)) << proxy;
  ASSERT_TRUE(proxy.ends_with("%2Fproxy"));
  // The 8 is the length of "%2Fproxy", so what remains between prefix and suffix is the port
  // number.
  const std::string port_text = proxy.substr(prefix.size(), proxy.size() - prefix.size() - 8);
  const auto port = static_cast<std::uint16_t>(std::stoi(port_text));
  // Flushing first pushes the logged content out of the stream before the client asks for it.
  ASSERT_TRUE(v.stream->flush(1s));

  test::viz::RawClient c("127.0.0.1", port);
  c.send(fmt::format("GET /proxy?token={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", token, port));
  const std::string got = c.read_until("\"replay_end\"", 100ms) + c.read_all(300ms);
  EXPECT_EQ(test::viz::status_of(got), 200);
  // The first chunk is the hello frame with the recording's name.
  EXPECT_NE(got.find("Ovix Glove ZG1E0001"), std::string::npos);
  EXPECT_NE(got.find("ViewCoordinates:xyz"), std::string::npos);

  // A token of the right length with other digits must be refused, which shows that the value
  // itself is compared.
  const auto refused = test::viz::raw_exchange(
      "127.0.0.1", port,
      fmt::format("GET /proxy?token={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n",
                  std::string(32, '0'), port));
  EXPECT_EQ(test::viz::status_of(refused), 403);
}

TEST(StartViewer, AnIPv6BindIsBracketedAndEncodedInTheUrl) {
  test::ScopedEnv env("OVIX_VIZ", std::nullopt);
  auto o = quiet_options();
  o.bind = parse_viewer_ip("::1");
  auto r = start_viewer(o, {});
  // Only the system's "Cannot assign" error, given when the machine lacks the address, skips the
  // test; another failure still fails the assertion below.
  if (!r && r.error().message.find("Cannot assign") != std::string::npos) {
    GTEST_SKIP() << "no IPv6 loopback here: " << r.error().message;
  }
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE((*r)->url.starts_with("http://[::1]:"));
  // The brackets and colons of the host are encoded inside the url parameter, though they stay
  // plain in the viewer's own address above.
  EXPECT_NE((*r)->url.find("&url=http%3A%2F%2F%5B%3A%3A1%5D%3A"), std::string::npos);
  // An explicit bind does not make the viewer count as lan; only the address decides, and ::1 is
  // loopback.
  EXPECT_FALSE((*r)->lan);
}

TEST(StartViewer, AFailureOfTheSceneContentEndsTheStartUp) {
  test::ScopedEnv env("OVIX_VIZ", std::nullopt);
  // The callback's error must come back unchanged, without the prefix that server start failures
  // get.
  auto r = start_viewer(quiet_options(), [](ovix::viz::RecordingStream&) -> VizResult<> {
    return fail(VizError{"failed to log the Ovix world coordinate system"});
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "failed to log the Ovix world coordinate system");
}

}  // namespace
}  // namespace ovix::cli::viz
