/*
 * Runs the description download against a fake code host and checks which source names the commit,
 * what is requested and which error comes back. Most tests set the host's replies, turn the host
 * into settings with one helper, fetch, and then inspect the result and the recorded requests. The
 * last test goes further and loads a whole hand model, following the description, its meshes, the
 * asset cache and the fallback to the embedded model.
 */
#include "commands/viz/model/description_fetch.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "commands/viz/model/model_load.hpp"
#include "sdk/storage/model_assets.hpp"
#include "support/http/fake_code_host.hpp"
#include "support/temp_dir.hpp"

namespace ovix::cli::viz {
namespace {

using namespace std::chrono_literals;

// Two different commits, one for the ref and one for the feed, so the commit in a result shows
// which source was used.
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";
const std::string kOther = "89abcdef0123456789abcdef0123456789abcdef";

// With the default argument the cache path stays empty, which selects the data root's folder;
// tests that load meshes pass a temporary one instead.
DescriptionHosts hosts_of(const test::FakeCodeHost& host, const std::filesystem::path& cache = {}) {
  DescriptionHosts h;
  h.asset_cache = cache;
  h.api_base = host.api_base();
  h.web_base = host.web_base();
  h.raw_base = host.raw_base();
  h.repo = host.repo;
  return h;
}

TEST(DescriptionFetch, TheCommitComesFromTheRefElseTheFeed) {
  test::FakeCodeHost host;
  // The same path holds different text at each commit, so the text also proves that the file was
  // read at the commit that was found.
  host.files[kCommit + "/urdf/right.urdf"] = "<robot at ref/>";
  host.files[kOther + "/urdf/right.urdf"] = "<robot at feed/>";
  host.ref_status = 200;
  // The raw literal is split around the commit; the quotes just inside the two inner delimiters
  // are the JSON quotes around the sha.
  host.ref_body =
      R"({"ref":"refs/heads/main","object":{"sha":")" + kCommit + R"(","type":"commit"}})";
  auto from_ref = fetch_description_file(hosts_of(host), "urdf/right.urdf");
  ASSERT_TRUE(from_ref) << from_ref.error();
  EXPECT_EQ(from_ref->commit, kCommit);
  EXPECT_EQ(from_ref->text, "<robot at ref/>");
  EXPECT_EQ(host.count("/web/maker/descriptions/commits/main.atom"), 0u)
      << "no feed once the ref named a commit";
  for (const auto& r : host.requests()) {
    EXPECT_EQ(r.header("User-Agent"), "ovix-sdk-model-assets") << r.path;
    // No access token may be sent with any of these requests.
    EXPECT_FALSE(r.header("Authorization")) << r.path;
  }
  // A ref reply without the sha: the feed's first commit.
  host.ref_body = R"({"object":{}})";
  host.feed_status = 200;
  host.feed_body =
      "<feed><entry><id>tag:github.com,2008:Grit::Commit/" + kOther + "</id></entry></feed>";
  auto from_feed = fetch_description_file(hosts_of(host), "urdf/right.urdf");
  ASSERT_TRUE(from_feed) << from_feed.error();
  EXPECT_EQ(from_feed->commit, kOther);
  EXPECT_EQ(from_feed->text, "<robot at feed/>");
}

TEST(DescriptionFetch, NoCommitAnywhereAndFailingRequests) {
  test::FakeCodeHost host;
  // The first entry's id has 39 digits and then a quote; a later complete one does not count.
  host.feed_status = 200;
  // The first id offers 39 digits and is then cut by a quote. The search must stop there, although
  // the second id holds a full commit whose file the host could serve.
  host.feed_body =
      "<id>Grit::Commit/" + kCommit.substr(0, 39) + "\"</id><id>Grit::Commit/" + kOther + "</id>";
  host.files[kOther + "/urdf/right.urdf"] = "x";
  const auto none = fetch_description_file(hosts_of(host), "urdf/right.urdf");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "GitHub ref API and Atom fallback returned no commit");
  EXPECT_EQ(host.requests().size(), 2u) << "ref, feed, and no raw request";
  // A missing raw file is the fetch's error; so is a feed that fails.
  host.feed_body = "<id>Grit::Commit/" + kOther + "</id>";
  // The feed now names a complete commit, so the lookup succeeds and the failure comes from the
  // raw request for a file the host does not have.
  const auto missing = fetch_description_file(hosts_of(host), "urdf/left.urdf");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("answered HTTP status 404"), std::string::npos) << missing.error();
  // With no commit from the ref either, a failing feed ends the fetch.
  host.feed_status = 500;
  EXPECT_FALSE(fetch_description_file(hosts_of(host), "urdf/right.urdf"));
}

TEST(DescriptionFetch, EachRequestHasItsLimit) {
  test::FakeCodeHost host;
  host.ref_status = 200;
  host.ref_body = R"({"object":{"sha":")" + kCommit + R"("}})";
  host.files[kCommit + "/a.urdf"] = "slow";
  // Only raw answers are delayed, so the commit lookup stays quick and the limit is tested on the
  // last request.
  host.raw_delay = 1500ms;
  // At the default of 10 s a 1.5 s answer arrives.
  auto slow = fetch_description_file(hosts_of(host), "a.urdf");
  ASSERT_TRUE(slow) << slow.error();
  EXPECT_EQ(slow->text, "slow");
  // A shorter limit cuts the request off.
  DescriptionHosts hosts = hosts_of(host);
  hosts.request_timeout = 300ms;
  const auto started = std::chrono::steady_clock::now();
  const auto cut = fetch_description_file(hosts, "a.urdf");
  ASSERT_FALSE(cut);
  // The bound of 1200 ms lies between the 300 ms limit and the 1500 ms delay: passing it shows
  // that the request was cut off and not merely waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1200ms);
}

TEST(DescriptionFetch, WithoutSettingsNothingIsConfigured) {
  // Cleared first, so variables inherited from the caller's environment cannot change the result.
  for (const char* name :
       {"OVIX_MODEL_API_BASE", "OVIX_MODEL_WEB_BASE", "OVIX_MODEL_RAW_BASE", "OVIX_MODEL_REPO"}) {
    ::unsetenv(name);
  }
  EXPECT_FALSE(description_hosts_from_environment().configured())
      << "this build names no description hosts";
  EXPECT_EQ(description_hosts_from_environment().request_timeout, 10s);
  ::setenv("OVIX_MODEL_API_BASE", "http://127.0.0.1:1/api/", 1);
  ::setenv("OVIX_MODEL_WEB_BASE", "http://127.0.0.1:1/web", 1);
  ::setenv("OVIX_MODEL_RAW_BASE", "http://127.0.0.1:1/raw", 1);
  ::setenv("OVIX_MODEL_REPO", "a/b", 1);
  const auto set = description_hosts_from_environment();
  EXPECT_TRUE(set.configured());
  // The variable was set with a trailing slash, which must be gone.
  EXPECT_EQ(set.api_base, "http://127.0.0.1:1/api");
  // The environment belongs to the whole process, so it is cleared again for the tests that run
  // after this one.
  for (const char* name :
       {"OVIX_MODEL_API_BASE", "OVIX_MODEL_WEB_BASE", "OVIX_MODEL_RAW_BASE", "OVIX_MODEL_REPO"}) {
    ::unsetenv(name);
  }
}

TEST(DescriptionFetch, TheSelectedWalkFetchesEachPathOnceAndFallsBackToTheEmbeddedModel) {
  test::FakeCodeHost host;
  test::TempDir cache;
  host.ref_status = 200;
  host.ref_body = R"({"object":{"sha":")" + kCommit + R"("}})";
  // The repository holds the hand's description where its rule points, with the meshes beside.
  const std::string urdf_path = "hand2/hand2_2/body/urdf/right.urdf";
  // The embedded description is served as the online one, so the test needs no model data of its
  // own.
  const auto embedded = sdk::embedded_model_asset("assets/viz/hand2/urdf/right.urdf");
  ASSERT_TRUE(embedded);
  const std::string urdf(reinterpret_cast<const char*>(embedded->data()), embedded->size());
  host.files[kCommit + "/" + urdf_path] = urdf;
  // The same text is validated under two paths. Mesh references resolve relative to the
  // description, so each mesh name maps to a repository path here and to an embedded asset path
  // below.
  auto online = sdk::validate_urdf(urdf_path, urdf);
  ASSERT_TRUE(online);
  auto local = sdk::validate_urdf("assets/viz/hand2/urdf/right.urdf", urdf);
  ASSERT_TRUE(local);
  // Joins the two maps by mesh name: the bytes come from the embedded asset and are published at
  // the repository path, so every mesh the description refers to can be downloaded.
  for (const auto& [name, path] : online->mesh_references) {
    const auto bytes = sdk::embedded_model_asset(local->mesh_references.at(name));
    ASSERT_TRUE(bytes) << name;
    host.files[kCommit + "/" + path] =
        std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  }
  // Its serial's rule names the same path as its own model and as the kind's default entry.
  const std::string sn = "ZH2KA00000000001";
  auto loaded =
      load_viewer_hand_model(sn, 1, 8 * 1024 * 1024, hosts_of(host, cache.path() / "assets"));
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_FALSE(loaded->standard) << "built from the fetched description";
  // Two candidates lead to this path, so a count of 1 shows that the walk does not repeat a
  // request.
  EXPECT_EQ(host.count("/raw/maker/descriptions/" + kCommit + "/" + urdf_path), 1u)
      << "the same path is fetched once";
  EXPECT_EQ(host.count("/raw/maker/descriptions/" + kCommit +
                       "/hand2/hand2_2/body/mesh/right/r_wrist.STL"),
            1u);
  // The description walk uses its own client; the meshes go through the download agent.
  for (const auto& r : host.requests()) {
    // The user agent tells the two clients apart by file type: meshes end in ".STL", while the ref
    // and the description do not.
    if (r.path.ends_with(".STL")) {
      EXPECT_TRUE(r.header("User-Agent").value_or("").starts_with("ovix-cli/")) << r.path;
    } else {
      EXPECT_EQ(r.header("User-Agent"), "ovix-sdk-model-assets") << r.path;
    }
  }
  // The meshes were stored in the cache: a second load fetches none of them.
  EXPECT_TRUE(std::filesystem::is_regular_file(cache.path() / "assets" / kCommit /
                                               "hand2/hand2_2/body/mesh/right/r_wrist.STL"));
  // Taken before the second load, so an unchanged count afterwards means the mesh came from the
  // cache.
  const std::size_t mesh_requests = host.count("/raw/maker/descriptions/" + kCommit +
                                               "/hand2/hand2_2/body/mesh/right/r_wrist.STL");
  auto cached =
      load_viewer_hand_model(sn, 1, 8 * 1024 * 1024, hosts_of(host, cache.path() / "assets"));
  ASSERT_TRUE(cached) << cached.error();
  EXPECT_EQ(host.count("/raw/maker/descriptions/" + kCommit +
                       "/hand2/hand2_2/body/mesh/right/r_wrist.STL"),
            mesh_requests);
  // The description missing from the repository: the embedded model, marked standard.
  host.files.erase(kCommit + "/" + urdf_path);
  auto fallback =
      load_viewer_hand_model(sn, 1, 8 * 1024 * 1024, hosts_of(host, cache.path() / "assets"));
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_TRUE(fallback->standard);
  // Without configured hosts no request is made at all.
  const std::size_t before = host.requests().size();
  // Default settings have four empty strings, so configured() is false and the embedded model is
  // used at once.
  auto quiet = load_viewer_hand_model(sn, 1, 8 * 1024 * 1024, DescriptionHosts{});
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->standard);
  EXPECT_EQ(host.requests().size(), before);
}

}  // namespace
}  // namespace ovix::cli::viz
