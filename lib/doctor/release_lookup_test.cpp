/*
 * Checks the release lookups against the process environment and a loopback HTTP server with
 * canned replies. The first test covers only how the repository setting is chosen and refused; the
 * second sends real requests and changes the repository name to select the server's next
 * behaviour. The handlers are registered before the server starts, and the environment is pointed
 * at the server only after that, since its base address is used there.
 */
#include "doctor/release_lookup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/env.hpp"
#include "support/http/loopback_server.hpp"

namespace ovix::doctor {
namespace {

using namespace std::chrono_literals;

TEST(ReleaseLookup, UpdateRepoOrderAndRefusals) {
  test::ScopedEnv env({{"OVIX_CLI_UPDATE_REPO", std::nullopt}, {"OVIX_UPDATE_REPO", std::nullopt}});
  EXPECT_EQ(update_repo(), std::nullopt);  // this build configures no default
  env.set("OVIX_UPDATE_REPO", "acme/ovix-cli");
  EXPECT_EQ(update_repo(), "acme/ovix-cli");
  env.set("OVIX_CLI_UPDATE_REPO", "  other/Tool_2.x  ");
  EXPECT_EQ(update_repo(), "other/Tool_2.x");  // the first one wins, trimmed
  env.set("OVIX_CLI_UPDATE_REPO", "");
  EXPECT_EQ(update_repo(), "acme/ovix-cli");  // empty: the next one
  // OVIX_UPDATE_REPO still holds a valid name here, so nullopt also shows that a malformed first
  // setting does not fall through to the second.
  for (const char* bad :
       {"acme", "acme/", "/x", "a/b/c", "acme/..", "../x", "a b/c", "a/c?x=1", "a/%2e%2e"}) {
    env.set("OVIX_CLI_UPDATE_REPO", bad);
    EXPECT_EQ(update_repo(), std::nullopt) << bad;  // invalid: no lookup, no fallback
  }
}

TEST(ReleaseLookup, LoopbackLookups) {
  test::LoopbackHttpServer server;
  auto& s = server.server();
  // The doubled "v" shows that the whole run of them is removed, not just one.
  s.Get("/repos/acme/good/releases/latest", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(R"({"tag_name":"vv2.3.4","name":"x"})", "application/json");
  });
  s.Get("/repos/acme/garbage/releases/latest", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("<html>not json", "text/html");
  });
  // The body would be a valid release, so only the status check can make this lookup fail.
  s.Get("/repos/acme/broken/releases/latest", [](const httplib::Request&, httplib::Response& r) {
    r.status = 500;
    r.set_content(R"({"tag_name":"9.9.9"})", "application/json");
  });
  s.Get("/repos/acme/slow/releases/latest", [](const httplib::Request&, httplib::Response& r) {
    std::this_thread::sleep_for(1500ms);
    r.set_content(R"({"tag_name":"1.0.0"})", "application/json");
  });
  s.Get("/pypi/ovix-sdk/json", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(R"({"info":{"version":"1.5.0"}})", "application/json");
  });
  server.start();
  // The trailing slash on the first base must be dropped, or the request path would start with
  // "//" and miss the handler.
  test::ScopedEnv env({{"OVIX_RELEASES_API_URL", server.base() + "/"},
                       {"OVIX_PACKAGE_INDEX_URL", server.base()},
                       {"OVIX_UPDATE_REPO", std::nullopt},
                       {"OVIX_CLI_UPDATE_REPO", "acme/good"},
                       {"GH_TOKEN", "ghp_mustnotbesent000000000000"}});
  EXPECT_EQ(lookup_latest_version(SoftwareId::Cli), "2.3.4");
  EXPECT_EQ(lookup_latest_version(SoftwareId::Sdk), "1.5.0");
  EXPECT_EQ(lookup_latest_version(SoftwareId::Studio), std::nullopt);
  // A token is present in the environment during these lookups, yet no request may carry an
  // Authorization header.
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.header("User-Agent"), "ovix-doctor");
    EXPECT_FALSE(r.header("Authorization"));
  }
  // No handler exists for "acme/missing", so the server's own not-found reply is covered too.
  for (const char* repo : {"acme/garbage", "acme/broken", "acme/missing"}) {
    env.set("OVIX_CLI_UPDATE_REPO", repo);
    EXPECT_EQ(lookup_latest_version(SoftwareId::Cli), std::nullopt) << repo;
  }
  // A stalling service: the lookup gives up at its time limit (shortened here; the default
  // limit is exercised by the same code path with 10 s).
  env.set("OVIX_CLI_UPDATE_REPO", "acme/slow");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(lookup_latest_version(SoftwareId::Cli, 300ms), std::nullopt);
  // The bound lies between the 300 ms limit and the handler's 1500 ms sleep, so waiting for the
  // full reply would fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms);
  EXPECT_EQ(lookup_latest_version(SoftwareId::Cli), "1.0.0");  // within the default 10 s
  // Plain http is refused towards anything but loopback (nothing is sent).
  env.set("OVIX_RELEASES_API_URL", "http://192.0.2.1");
  // Back to the repository that succeeded earlier, so the base URL is what makes this lookup fail.
  env.set("OVIX_CLI_UPDATE_REPO", "acme/good");
  EXPECT_EQ(lookup_latest_version(SoftwareId::Cli), std::nullopt);
}

}  // namespace
}  // namespace ovix::doctor
