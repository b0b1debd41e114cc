#include "cli/download/download.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "support/http/loopback_server.hpp"

namespace ovix::cli {
namespace {

using namespace std::chrono_literals;

// A reader that gives `reads` in turn (each a count of bytes, or -1 for a read error).
struct ScriptedBody {
  std::deque<long> reads;
  DownloadReader reader() {
    return [this](std::span<char> out) -> Result<std::size_t, std::string> {
      if (reads.empty()) return std::size_t{0};
      const long n = reads.front();
      reads.pop_front();
      if (n < 0) return fail(std::string("connection reset"));
      const auto count = std::min<std::size_t>(static_cast<std::size_t>(n), out.size());
      std::fill_n(out.data(), count, 'x');
      return count;
    };
  }
};

TEST(CopyDownloadBody, LimitsChunksProgressAndFailures) {
  constexpr auto k = kDownloadChunk;
  const struct {
    const char* name;
    std::vector<long> reads;
    std::uint64_t max;
    std::uint64_t copied;   // on success
    std::string error;      // else the failure text
    std::uint64_t written;  // bytes in the sink either way
    std::vector<std::uint64_t> progress;
  } cases[] = {
      {"empty body", {}, 10, 0, "", 0, {}},
      {"exactly the limit", {100, 50}, 150, 150, "", 150, {100, 50}},
      {"one byte over", {100, 51}, 150, 0, "download exceeds 150 bytes, aborting", 100, {100}},
      {"short reads copied read by read", {7, 1, 300}, 0, 308, "", 308, {7, 1, 300}},
      {"a read error", {10, -1}, 0, 0, "download interrupted: connection reset", 10, {10}},
      {"zero means 256 MiB", std::vector<long>(4097, static_cast<long>(k)), 0, 0,
       "download exceeds 268435456 bytes, aborting", 4096 * k, std::vector<std::uint64_t>(4096, k)},
      {"above 256 MiB means 256 MiB", std::vector<long>(4097, static_cast<long>(k)),
       kMaxDownloadBytes + 1, 0, "download exceeds 268435456 bytes, aborting", 4096 * k,
       std::vector<std::uint64_t>(4096, k)},
  };
  for (const auto& c : cases) {
    ScriptedBody body{{c.reads.begin(), c.reads.end()}};
    std::uint64_t written = 0;
    std::vector<std::uint64_t> progress;
    const auto r = copy_download_body(
        body.reader(),
        [&](std::span<const char> chunk) -> Result<void, std::string> {
          written += chunk.size();
          return {};
        },
        c.max, [&](std::uint64_t n) { progress.push_back(n); });
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, c.copied) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
    EXPECT_EQ(written, c.written) << c.name;
    EXPECT_EQ(progress, c.progress) << c.name;
  }
}

TEST(CopyDownloadBody, AWriteFailureAndTheDeadline) {
  ScriptedBody body{{5, 5}};
  const auto r = copy_download_body(body.reader(),
                                    [](std::span<const char>) -> Result<void, std::string> {
                                      return fail(std::string("disk full"));
                                    },
                                    0, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "write failed: disk full");

  // A transfer still running 600 s after its start fails before its next read.
  auto now = std::chrono::steady_clock::time_point{};
  ScriptedBody slow{{5, 5, 5}};
  int reads = 0;
  auto reader = slow.reader();
  const auto timed = copy_download_body(
      [&](std::span<char> out) {
        ++reads;
        now += 301s;  // each read takes 301 s
        return reader(out);
      },
      [](std::span<const char>) -> Result<void, std::string> { return {}; }, 0, {},
      [&] { return now; });
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().text(), "download timed out after 600s");
  EXPECT_EQ(reads, 2);
}

TEST(HttpGet, SharedAgentUserAgentStatusesAndReuse) {
  test::LoopbackHttpServer fake;
  fake.server().Get("/file", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("body", "text/plain");
  });
  fake.server().Get("/gone", [](const httplib::Request&, httplib::Response& res) {
    res.status = 410;
    res.set_content("gone", "text/plain");
  });
  fake.server().Get(
      "/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/file"); });
  fake.start();
  EXPECT_EQ(&shared_http_agent(), &shared_http_agent());
  auto ok = http_get(fake.base() + "/moved");
  ASSERT_TRUE(ok) << ok.error().text();
  std::string got;
  const auto copied =
      copy_download_body(response_reader(*ok),
                         [&](std::span<const char> chunk) -> Result<void, std::string> {
                           got.append(chunk.data(), chunk.size());
                           return {};
                         },
                         0, {});
  ASSERT_TRUE(copied);
  EXPECT_EQ(got, "body");
  auto again = http_get(fake.base() + "/file");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->read_all(10), "body");
  const auto gone = http_get(fake.base() + "/gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().status, 410);
  ASSERT_TRUE(gone.error().response);
  EXPECT_EQ(gone.error().text(), "HTTP status 410");
  const auto logged = fake.requests();
  ASSERT_EQ(logged.size(), 4u);
  std::set<int> ports;
  for (const auto& r : logged) {
    EXPECT_EQ(r.header("User-Agent"), "ovix-cli/2026.11.23") << r.path;
    ports.insert(r.remote_port);
  }
  EXPECT_EQ(ports.size(), 1u);  // one connection, reused
  const auto refused = http_get("http://192.0.2.1/x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.kind, sdk::net::HttpError::Kind::InvalidUrl);
}

}  // namespace
}  // namespace ovix::cli
