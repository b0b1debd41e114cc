/*
 * Tests the choice of repository and token, the version order and the release lookups. The first
 * three run tables of inputs against pure or environment-reading functions. The lookups send real
 * HTTP requests to servers on the local machine, which the environment variables point them to,
 * and then compare both the result and the requests that the server recorded. Failure texts are
 * compared at the front of the error chain, where the outermost context stands.
 */
#include "commands/update/release.hpp"

#include <gtest/gtest.h>

#include "support/env.hpp"
#include "support/http/fake_code_host.hpp"
#include "support/http/loopback_server.hpp"
#include "support/release_files.hpp"

namespace ovix::cli::update {
namespace {

using test::ScopedEnv;

/// The environment of one lookup: the fake host's API, its repository, no tokens.
struct HostEnv {
  test::FakeCodeHost host;
  ScopedEnv env;
  // `host` is built before this body runs, which needs its address and repository name. The other
  // three variables are cleared so that values from the developer's own shell cannot change a
  // result.
  HostEnv() {
    env.set("OVIX_RELEASES_API_URL", host.api_base());
    env.set("OVIX_CLI_UPDATE_REPO", host.repo);
    env.set("OVIX_UPDATE_REPO", std::nullopt);
    env.set("GH_TOKEN", std::nullopt);
    env.set("GITHUB_TOKEN", std::nullopt);
  }
};

// An empty first variable falls through to the second, but a malformed one does not: it is
// reported as an error. The row with a leading space shows that the value is not trimmed, unlike a
// token.
TEST(UpdateRepo, FirstUsableVariableThenTheFormCheck) {
  struct Case {
    std::optional<std::string> cli, plain;
    std::string expected;  // "!" + failure text for a refusal
  } cases[] = {
      {"maker/ovix", "other/repo", "maker/ovix"},
      {"", "other/repo", "other/repo"},
      {std::nullopt, "other/repo", "other/repo"},
      {std::nullopt, std::nullopt,
       "!no release repository is configured; set OVIX_CLI_UPDATE_REPO"},
      {"", "", "!no release repository is configured; set OVIX_CLI_UPDATE_REPO"},
      {"maker", std::nullopt, "!invalid update repository 'maker' (expected owner/name)"},
      {" maker/ovix", std::nullopt,
       "!invalid update repository ' maker/ovix' (expected owner/name)"},
      {"a/b/c", std::nullopt, "!invalid update repository 'a/b/c' (expected owner/name)"},
      {"../x", std::nullopt, "!invalid update repository '../x' (expected owner/name)"},
      {"a/..", std::nullopt, "!invalid update repository 'a/..' (expected owner/name)"},
      {"a/b?x=1", std::nullopt, "!invalid update repository 'a/b?x=1' (expected owner/name)"},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"OVIX_CLI_UPDATE_REPO", c.cli}, {"OVIX_UPDATE_REPO", c.plain}});
    const auto repo = update_repo();
    // Folds success and failure into one string, so that a single `expected` column can describe
    // both.
    const std::string got = repo ? *repo : "!" + repo.error();
    EXPECT_EQ(got, c.expected) << c.cli.value_or("<unset>") << " / " << c.plain.value_or("<unset>");
  }
}

// The row of three spaces matters most: a blank GH_TOKEN must not hide a usable GITHUB_TOKEN.
TEST(AccessToken, TrimmedFirstNonBlankOfTheTwoVariables) {
  struct Case {
    std::optional<std::string> gh, github, expected;
  } cases[] = {
      {" abc \n", "def", "abc"},
      {"   ", "def", "def"},
      {std::nullopt, "\tdef", "def"},
      {"", "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"GH_TOKEN", c.gh}, {"GITHUB_TOKEN", c.github}});
    EXPECT_EQ(access_token(), c.expected) << c.gh.value_or("<unset>");
  }
}

// Numbers compare as numbers, so 9 ranks below 23 and rc.10 above rc.9, where text order would say
// the opposite. "2026.12.01" has a leading zero and is no semantic version, hence not newer. Build
// metadata does count here: "+b.2" ranks above "+b.1", and either above none, although the SemVer
// standard ignores it for precedence. Only a small "v" is dropped, so "V2027.1.0" is refused.
TEST(IsNewerVersion, SemanticOrderAndNothingForOtherTexts) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  } cases[] = {
      {"v2026.12.1", "2026.11.23", true},
      {"2026.12.1", "2026.11.23", true},
      {"vv2026.12.1", "2026.11.23", true},
      {"2026.11.23", "2026.11.23", false},
      {"2026.11.9", "2026.11.23", false},
      {"2026.12.01", "2026.11.23", false},
      {"2026.12.1-rc.1", "2026.12.1", false},
      {"2026.12.1", "2026.12.1-rc.1", true},
      {"2026.12.1-rc.10", "2026.12.1-rc.9", true},
      {"2026.12.1+b.2", "2026.12.1+b.1", true},
      {"2026.12.1+b.1", "2026.12.1", true},
      {"v2027.1.0", "2026.11.23", true},
      {"latest", "2026.11.23", false},
      {"2027.1", "2026.11.23", false},
      {"V2027.1.0", "2026.11.23", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer_version(c.candidate, c.current), c.newer)
        << c.candidate << " vs " << c.current;
  }
}

TEST(FetchLatestRelease, SendsTheHeadersAndTheTokenOnlyWhenOneIsSet) {
  HostEnv h;
  h.host.latest_status = 200;
  h.host.latest_body = test::release_json("v2026.12.1", "https://example.invalid/r", "notes", {});
  auto release = fetch_latest_release(std::chrono::seconds(5));
  ASSERT_TRUE(release) << release.error().text();
  EXPECT_EQ(release->tag_name, "v2026.12.1");
  EXPECT_EQ(trim_version_prefix(*release), "2026.12.1");
  // The same host now gets a second lookup, with a blank first variable and a usable second one,
  // so the fallback is seen in the header that is sent.
  h.env.set("GH_TOKEN", "  ");
  h.env.set("GITHUB_TOKEN", "secret-token");
  ASSERT_TRUE(fetch_latest_release(std::chrono::seconds(5)));
  const auto requests = h.host.requests();
  // An ASSERT, because the indexing below needs both entries: 0 is the lookup without a token, 1
  // the one with it.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.path, "/api/repos/" + h.host.repo + "/releases/latest");
    // The version is written out here, so this line has to change along with `kCliVersion`.
    EXPECT_EQ(r.header("User-Agent"), "ovix-cli/2026.11.23");
    EXPECT_EQ(r.header("Accept"), "application/vnd.github+json");
  }
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer secret-token");
}

// The oversized row is well-formed JSON padded with `kApiBodyLimit` spaces, so only its length can
// make it fail. The last two rows parse and are refused afterwards, which is why their text
// differs.
TEST(FetchLatestRelease, RefusesWhatIsNoPublishedRelease) {
  HostEnv h;
  const std::string parse = "failed to parse GitHub release response";
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string outer;
  } cases[] = {
      {"404 reply", 404, R"({"message":"Not Found"})", parse},
      {"HTML page", 200, "<html><body>rate limited</body></html>", parse},
      {"tag of the wrong type", 200, R"({"tag_name":1,"html_url":"u"})", parse},
      {"no html_url", 200, R"({"tag_name":"v1.0.0"})", parse},
      {"asset size as text", 200,
       R"({"tag_name":"v1.0.0","html_url":"u","assets":[{"name":"a","size":"1","browser_download_url":"x"}]})",
       parse},
      {"release past the body limit", 200,
       R"({"tag_name":"v1.0.0","html_url":"u")" + std::string(kApiBodyLimit, ' ') + "}", parse},
      {"draft", 200, test::release_json("v2026.12.1", "u", std::nullopt, {}, true, false),
       "latest release is a draft or prerelease"},
      {"prerelease", 200, test::release_json("v2026.12.1", "u", std::nullopt, {}, false, true),
       "latest release is a draft or prerelease"},
  };
  for (const auto& c : cases) {
    h.host.latest_status = c.status;
    h.host.latest_body = c.body;
    auto release = fetch_latest_release(std::chrono::seconds(5));
    ASSERT_FALSE(release) << c.what;
    // Checks the outermost text only; the cause behind it differs from row to row.
    EXPECT_EQ(link_text(release.error().chain.front()), c.outer) << c.what;
  }
}

TEST(FetchLatestRelease, AnUnreachableOrSlowServiceIsAQueryFailure) {
  HostEnv h;
  h.host.latest_status = 200;
  h.host.latest_body = test::release_json("v2026.12.1", "u", std::nullopt, {});
  // The delay is five times the 300 ms time-out below. The 1200 ms bound lies between them: it
  // leaves a slow machine 900 ms of slack, yet fails if the lookup waits for the reply.
  h.host.api_delay = std::chrono::milliseconds(1500);
  const auto start = std::chrono::steady_clock::now();
  auto slow = fetch_latest_release(std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));
  ASSERT_FALSE(slow);
  EXPECT_EQ(link_text(slow.error().chain.front()),
            "failed to query " + h.host.api_base() + "/repos/" + h.host.repo + "/releases/latest");
  // The second half relies on nothing answering at this local port, so the failure comes from
  // connecting and not from the time-out.
  h.env.set("OVIX_RELEASES_API_URL", "http://127.0.0.1:9");
  auto refused = fetch_latest_release(std::chrono::seconds(2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(link_text(refused.error().chain.front()),
            "failed to query http://127.0.0.1:9/repos/" + h.host.repo + "/releases/latest");
}

TEST(FetchLatestRelease, WithATokenNoRedirectIsFollowed) {
  // The API answers with a redirect to another server: without a token it is followed; with
  // one the other server never sees a request (the token would go with it).
  test::LoopbackHttpServer elsewhere;
  elsewhere.server().Get(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(test::release_json("v2026.12.1", "u", std::nullopt, {}), "application/json");
  });
  elsewhere.start();
  test::LoopbackHttpServer api;
  // The handler answers any path with the redirect, so the test does not depend on the path that
  // the lookup builds.
  api.server().Get(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(elsewhere.base() + "/moved");
  });
  api.start();
  ScopedEnv env({{"OVIX_RELEASES_API_URL", api.base()},
                 {"OVIX_CLI_UPDATE_REPO", "maker/ovix"},
                 {"GH_TOKEN", std::nullopt},
                 {"GITHUB_TOKEN", std::nullopt}});
  ASSERT_TRUE(fetch_latest_release(std::chrono::seconds(5)));
  // Proves that the redirect works without a token; otherwise the unchanged count further down
  // would show nothing.
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  EXPECT_EQ(elsewhere.requests()[0].header("Authorization"), std::nullopt);
  env.set("GH_TOKEN", "secret-token");
  auto with_token = fetch_latest_release(std::chrono::seconds(5));
  EXPECT_FALSE(with_token);
  // Still the one request from the first lookup: the other server was not contacted again.
  EXPECT_EQ(elsewhere.requests().size(), 1u);
  ASSERT_FALSE(with_token.error().chain.empty());
  // The failure text can reach the user's terminal or a log, so it must not contain the token.
  EXPECT_EQ(with_token.error().text().find("secret-token"), std::string::npos);
}

// The stored release is marked as a prerelease and must still be returned: a lookup by tag does
// not apply the refusal that fetch_latest_release makes.
TEST(FetchReleaseByTag, AsksForTheTag) {
  HostEnv h;
  h.host.releases_by_tag["v2026.11.23"] =
      test::release_json("v2026.11.23", "u", std::nullopt, {}, false, true);
  auto found = fetch_release_by_tag("v2026.11.23", std::chrono::seconds(5));
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_TRUE(found->prerelease);
  // A tag the host does not know surfaces as the parse failure, since the status of the reply is
  // not judged.
  auto missing = fetch_release_by_tag("v2026.1.1", std::chrono::seconds(5));
  ASSERT_FALSE(missing);
  EXPECT_EQ(link_text(missing.error().chain.front()), "failed to parse GitHub release response");
}

}  // namespace
}  // namespace ovix::cli::update
