#include "sdk/net/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "support/http/loopback_server.hpp"

namespace ovix::sdk::net {
namespace {

using namespace std::chrono_literals;
using Kind = HttpError::Kind;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

TEST(HttpClient, RequestUrlsAreHttpsOrLoopbackHttp) {
  const struct {
    const char* url;
    bool accepted;
  } cases[] = {
      {"https://example.invalid/x", true},
      {"http://127.0.0.1:1/x", true},
      {"http://localhost:8/", true},
      {"http://[::1]:8/", true},
      {"http://192.0.2.1/x", false},
      {"http://example.invalid/", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto checked = check_request_url(c.url);
    EXPECT_EQ(static_cast<bool>(checked), c.accepted) << c.url;
    if (!checked) {
      EXPECT_EQ(checked.error().kind, Kind::InvalidUrl) << c.url;
    }
  }
  // The refusal comes before any connection: nothing is sent to a non-loopback http host.
  HttpAgent agent({});
  const auto r = agent.get("http://192.0.2.1/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::InvalidUrl);
}

TEST(HttpClient, HeadThenBodyInPiecesStatusesAndCap) {
  test::LoopbackHttpServer fake;
  const std::string big = pattern(300 * 1024 + 17);
  fake.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Thing", "  one ");
    res.set_content(big, "application/octet-stream");
  });
  fake.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("nope", "text/plain");
  });
  fake.start();
  HttpAgent agent({.user_agent = "ua-test/1"});
  auto r = agent.get(fake.base() + "/big", {{"Accept", "application/vnd.test"}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(r->header("x-thing"), "one");
  EXPECT_EQ(r->content_length(), big.size());
  std::string got;
  char piece[1000];
  for (;;) {
    auto n = r->read(piece);
    ASSERT_TRUE(n) << n.error().message;
    if (*n == 0) break;
    EXPECT_LE(*n, sizeof piece);
    got.append(piece, *n);
  }
  EXPECT_EQ(got, big);
  const auto logged = fake.requests();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].header("User-Agent"), "ua-test/1");
  EXPECT_EQ(logged[0].header("Accept"), "application/vnd.test");

  // An error status is a response; the caller judges it.
  auto missing = agent.get(fake.base() + "/missing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status(), 404);
  EXPECT_EQ(missing->read_all(100), "nope");

  // The cap: exactly the size passes, one byte less fails naming the cap.
  auto exact = agent.get(fake.base() + "/big");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->read_all(big.size()).value_or(""), big);
  auto over = agent.get(fake.base() + "/big");
  ASSERT_TRUE(over);
  const auto capped = over->read_all(big.size() - 1);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().message,
            "response body larger than " + std::to_string(big.size() - 1) + " bytes");
}

TEST(HttpClient, RedirectsAreFollowedUpToTheLimitEachHopChecked) {
  test::LoopbackHttpServer fake;
  fake.server().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("arrived", "text/plain");
    } else {
      res.set_redirect("/hop/" + std::to_string(n - 1));
    }
  });
  fake.server().Get("/away", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://192.0.2.1/elsewhere");
  });
  fake.start();
  HttpAgent agent({.max_redirects = 5});
  auto five = agent.get(fake.base() + "/hop/5");
  ASSERT_TRUE(five) << five.error().message;
  EXPECT_EQ(five->read_all(100), "arrived");
  EXPECT_EQ(five->url(), fake.base() + "/hop/0");
  const auto six = agent.get(fake.base() + "/hop/6");
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().kind, Kind::TooManyRedirects);
  EXPECT_EQ(six.error().message, "more than 5 redirects");
  const auto away = agent.get(fake.base() + "/away");
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().kind, Kind::InvalidUrl);
  // Without redirects a 3xx is the response.
  HttpAgent plain({});
  auto one = plain.get(fake.base() + "/hop/1");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status(), 302);
}

TEST(HttpClient, OneAgentReusesItsConnectionAndIgnoresProxySettings) {
  test::LoopbackHttpServer fake;
  fake.server().Get("/a", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("a", "text/plain");
  });
  fake.start();
  // A proxy named by the environment would swallow the requests: it must not be used.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  HttpAgent agent({});
  for (int i = 0; i < 3; ++i) {
    auto r = agent.get(fake.base() + "/a");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->read_all(10), "a");
  }
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
  std::set<int> ports;
  for (const auto& r : fake.requests()) ports.insert(r.remote_port);
  EXPECT_EQ(fake.requests().size(), 3u);
  EXPECT_EQ(ports.size(), 1u);
}

TEST(HttpClient, TimeOutsAndCancellationEndAWaitingRequest) {
  test::LoopbackHttpServer fake;
  std::atomic<bool> release{false};
  const auto hang = [&](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(10ms);
    res.set_content("late", "text/plain");
  };
  fake.server().Get("/hang", hang);
  fake.server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink& sink) {
      sink.write("first", 5);
      for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(10ms);
      sink.done();
      return true;
    });
  });
  fake.start();
  {
    HttpAgent agent({.total_timeout = 300ms});
    const auto started = std::chrono::steady_clock::now();
    const auto r = agent.get(fake.base() + "/hang");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::TimedOut) << r.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  }
  std::atomic<bool> cancel{false};
  HttpAgent agent({.cancelled = [&] { return cancel.load(); }});
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    cancel = true;
  });
  auto started = std::chrono::steady_clock::now();
  const auto head = agent.get(fake.base() + "/hang");
  stopper.join();
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind, Kind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

  // A body that stalls after its first bytes is cancelled the same way.
  cancel = false;
  auto body = agent.get(fake.base() + "/stall");
  ASSERT_TRUE(body) << body.error().message;
  std::thread stopper2([&] {
    std::this_thread::sleep_for(200ms);
    cancel = true;
  });
  started = std::chrono::steady_clock::now();
  const auto all = body->read_all(1000);
  stopper2.join();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().kind, Kind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  release = true;
}

}  // namespace
}  // namespace ovix::sdk::net
