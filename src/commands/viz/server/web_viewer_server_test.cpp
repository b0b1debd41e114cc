/*
 * Starts the web viewer server on loopback and checks its routes, landing page, browser opening
 * and release over real connections. Served sets up a server on a port of its own with a fixed
 * file table, and records URLs instead of opening a browser. The redirect page is tested apart
 * from the server, in temporary folders and with a shell script in the browser's place. The two
 * release tests destroy a Served while a large response is under way.
 */
#include "commands/viz/server/web_viewer_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "commands/viz/server/landing_page.hpp"
#include "support/temp_dir.hpp"
#include "support/viz/raw_client.hpp"
#include "support/wait.hpp"

namespace ovix::cli::viz {
namespace {

using namespace std::chrono_literals;
using test::viz::body_of;
using test::viz::header_of;
using test::viz::raw_exchange;
using test::viz::RawClient;
using test::viz::status_of;

const std::string kPage = "<!doctype html><title>viewer</title>";
// 32 MiB, so that the response is not finished by the time the release tests let go of the server.
const std::vector<unsigned char> kBig(32 * 1024 * 1024, 'x');

std::vector<ViewerAsset> assets() {
  // The spans point into the strings passed in, so those must outlive the table; kPage lives as
  // long as the program.
  auto bytes = [](const std::string& s) {
    return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()),
                                          s.size());
  };
  return {{"/viewer/", "text/html; charset=utf-8", bytes(kPage)},
          {"/viewer/index.html", "text/html; charset=utf-8", bytes(kPage)},
          {"/signed-in", "text/html; charset=utf-8", bytes(kPage)},
          {"/big", "application/octet-stream", kBig}};
}

struct Served {
  // Declared before the server and so destroyed after it: the options hold only a span over this
  // table.
  std::vector<ViewerAsset> table = assets();
  std::vector<std::string> opened;
  std::unique_ptr<WebViewerServer> server;
  std::uint16_t port = 0;

  explicit Served(bool open_browser = false, std::chrono::milliseconds grace = 2000ms) {
    WebViewerOptions o;
    o.assets = table;
    o.stop_grace = grace;
    o.open_url = [this](const std::string& url) { opened.push_back(url); };
    // The proxy URL only ends up in the query of the viewer URL; these tests do not connect to it.
    auto s = start_web_viewer_server(*parse_viewer_ip("127.0.0.1"), {"http://127.0.0.1:1/proxy"},
                                     "tok", open_browser, o);
    EXPECT_TRUE(s);
    server = std::move(*s);
    const auto& a = server->socket_address_text();
    port = static_cast<std::uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
  }
  // Puts the target into the request line unchanged, so paths such as "//viewer/" or "%2E" arrive
  // exactly as written. The Host header names the server's own address, because another host is
  // refused with 403.
  std::string ask(std::string_view method, std::string_view target) const {
    return raw_exchange(
        "127.0.0.1", port,
        fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", method,
                    target, port));
  }
};

// A file that does not exist yet reads as an empty string, which lets a test poll for its content.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WebViewerServer, TheBrowserIsGivenAPrivatePageInsteadOfTheTokenOnItsCommandLine) {
  test::TempDir dir;
  // The quote and the tag at the end would break out of the attribute if they were copied
  // unescaped.
  const std::string url = "http://127.0.0.1:5/?url=http://a/proxy&token=s3cret\"<b>";
  auto page = write_redirect_page(dir.path(), url);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(*page, dir / "viewer.html");
  struct stat st {};
  ASSERT_EQ(::stat(page->c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string html = file_text(*page);
  // The URL, escaped for the attribute: the page leads on to it and nowhere else.
  EXPECT_NE(html.find("content=\"0;url=http://127.0.0.1:5/?url=http://a/"
                      "proxy&amp;token=s3cret&quot;&lt;b&gt;\""),
            std::string::npos)
      << html;
  EXPECT_EQ(html.find("<b>"), std::string::npos) << html;

  // A page already there, or a link put in its place, is never written through.
  EXPECT_FALSE(write_redirect_page(dir.path(), url));
  test::TempDir other;
  std::ofstream(other / "kept") << "kept";
  // The link has the page's name and leads to another file. The call must fail and that file must
  // keep its text.
  std::filesystem::create_symlink(other / "kept", other / "viewer.html");
  EXPECT_FALSE(write_redirect_page(other.path(), url));
  EXPECT_EQ(file_text(other / "kept"), "kept");

  // The browser's command line holds the page's path, not the URL.
  const auto browser = dir / "browser";
  // The script writes its arguments, one per line, to a file named after itself, here
  // browser.args. A second argument would show up as an extra line.
  std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n";
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  open_in_browser(*page, browser.string());
  // open_in_browser does not wait for the program, so the test polls; the final newline tells that
  // the line is complete.
  ASSERT_TRUE(test::wait_until([&] { return file_text(dir / "browser.args").ends_with('\n'); }));
  EXPECT_EQ(file_text(dir / "browser.args"), page->string() + "\n");
}

TEST(WebViewerServer, HeadOfTheLandingPageGivesItsLengthWithoutABody) {
  Served s;
  const auto r = s.ask("HEAD", "/");
  EXPECT_EQ(status_of(r), 200);
  EXPECT_EQ(header_of(r, "Content-Type"), "text/html; charset=utf-8");
  // The byte length of the landing page, so any edit that changes its size changes this number
  // here and in the next test. HEAD reports the length that GET would send.
  EXPECT_EQ(header_of(r, "X-Ovix-Final-Length"), "1565");
  EXPECT_EQ(header_of(r, "Content-Length"), "1565");
  EXPECT_EQ(body_of(r), "");
}

TEST(WebViewerServer, LandingPageStoresTheVersionAndFramesTheViewerWithItsQuery) {
  Served s;
  const auto body = body_of(s.ask("GET", "/index.html"));
  EXPECT_EQ(body.size(), 1565u);
  EXPECT_EQ(body, landing_page());
  EXPECT_NE(body.find("localStorage.setItem(\"ovix_viewer_version\", \"2026.11.23\")"),
            std::string::npos);
  // The page hands its own query on to the framed viewer, which is how the theme, proxy URL and
  // token get there.
  EXPECT_NE(body.find("\"/viewer/index.html\" + window.location.search"), std::string::npos);
  EXPECT_NE(body.find("<title>Ovix Visualization</title>"), std::string::npos);
}

TEST(WebViewerServer, RoutesMatchByteForByte) {
  Served s;
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string body;
  };
  // The query is left out of the match, but case, the final slash, doubled slashes and escapes
  // count: "/viewer/" is found and "/viewer" is not. A method other than GET or HEAD gives 405
  // even on a known route.
  const Case cases[] = {
      {"GET", "/viewer/index.html?x=1", 200, kPage},
      {"GET", "/viewer/", 200, kPage},
      {"GET", "/signed-in", 200, kPage},
      {"GET", "/VIEWER/", 404, ""},
      {"GET", "/viewer", 404, ""},
      {"GET", "/viewer/index%2Ehtml", 404, ""},
      {"GET", "/viewer/index.html/", 404, ""},
      {"GET", "//viewer/", 404, ""},
      {"POST", "/", 405, ""},
      {"FOO", "/", 405, ""},
      {"DELETE", "/viewer/", 405, ""},
  };
  for (const auto& c : cases) {
    const auto r = s.ask(c.method, c.target);
    EXPECT_EQ(status_of(r), c.status) << c.method << " " << c.target;
    EXPECT_EQ(body_of(r), c.body) << c.method << " " << c.target;
  }
  // A request that names a foreign host is refused although its path exists. This keeps a web page
  // whose host name resolves to this address from reading the files.
  const auto other_host = raw_exchange(
      "127.0.0.1", s.port, "GET / HTTP/1.1\r\nHost: attacker.example\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_of(other_host), 403);
}

TEST(WebViewerServer, OpensTheBrowserOnlyWhenAskedAndAlwaysReturnsTheUrl) {
  Served quiet(false);
  EXPECT_TRUE(quiet.opened.empty());
  const std::string expected_prefix =
      fmt::format("http://127.0.0.1:{}?theme=dark&url=", quiet.port);
  EXPECT_EQ(quiet.server->url(), expected_prefix + "http%3A%2F%2F127.0.0.1%3A1%2Fproxy&token=tok");
  Served loud(true);
  ASSERT_EQ(loud.opened.size(), 1u);
  EXPECT_EQ(loud.opened[0], loud.server->url());
}

// The error must come back as a value, and no server object is made.
TEST(WebViewerServer, RefusesAnUnspecifiedHost) {
  const auto r = start_web_viewer_server(*parse_viewer_ip("0.0.0.0"), {}, "t", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "web viewer host must be a concrete IP address, not 0.0.0.0");
}

TEST(WebViewerServer, KeepAliveConnectionsDoNotStallASecondBrowser) {
  Served s;
  httplib::Client first("127.0.0.1", s.port);
  first.set_keep_alive(true);
  ASSERT_EQ(first.Get("/viewer/")->status, 200);  // this connection stays open and idle
  httplib::Client second("127.0.0.1", s.port);
  // Turns a stall into a failed check after two seconds, instead of a long wait.
  second.set_read_timeout(2, 0);
  auto r = second.Get("/viewer/index.html");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_EQ(first.Get("/signed-in")->status, 200);  // and still serves its next request
}

TEST(WebViewerServer, ReleaseLetsTheCurrentResponseFinishThenEnds) {
  auto s = std::make_unique<Served>();
  RawClient c("127.0.0.1", s->port);
  c.send(fmt::format("GET /big HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", s->port));
  // Having the response headers proves that the response began before the release. Part of the
  // body may already be in this text, so the rest is appended to it.
  std::string got = c.read_until("\r\n\r\n", 2000ms);
  ASSERT_EQ(status_of(got), 200);
  // The reset blocks until the server's thread has ended, and the response can end only while this
  // side reads. The two therefore run on separate threads.
  std::thread release([&] { s.reset(); });
  got += c.read_all(5000ms);  // until the server closes after the response
  release.join();
  EXPECT_EQ(body_of(got).size(), kBig.size());
}

TEST(WebViewerServer, ReleaseDoesNotWaitLongForAPeerThatStoppedReading) {
  // The grace of 200 ms replaces the default of 2000 ms, so a release in under 2 s also shows that
  // the option is honoured.
  auto s = std::make_unique<Served>(false, 200ms);
  RawClient c("127.0.0.1", s->port, 4096);
  c.send(fmt::format("GET /big HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", s->port));
  ASSERT_EQ(status_of(c.read_until("\r\n\r\n", 2000ms)), 200);
  const auto t0 = std::chrono::steady_clock::now();
  s.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

}  // namespace
}  // namespace ovix::cli::viz
