// The model-asset cache: what is refused before any request, the cache's life (stored, used,
// replaced when invalid, refused when too large), links planted in it, and the byte limits.
#include "commands/viz/model/asset_cache.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "support/http/fake_code_host.hpp"
#include "support/temp_dir.hpp"

namespace ovix::cli::viz {
namespace {

namespace fs = std::filesystem;

// Forty hexadecimal digits, the length a commit must have. Files are registered on the fake host
// under commit, a slash and the path, so both constants together form the key.
const std::string kAssetCommit = "0123456789abcdef0123456789abcdef01234567";
const std::string kAssetMeshPath = "glove/mesh/rx.STL";

// A binary STL of one triangle.
std::string cache_stl_text(float x) {
  // Layout of the binary form: an 80-byte header, a 4-byte triangle count, then 50 bytes per
  // triangle, here 80 + 4 + 50 = 134 bytes. Spaces in the header keep it from starting with
  // "solid", the opening word of the text form.
  std::string s(80, ' ');
  const std::uint32_t count = 1;
  s.append(reinterpret_cast<const char*>(&count), 4);
  // The normal (0,0,1), then the corners (0,0,0), (x,0,0) and (0,x,0). A different x gives
  // different bytes of equal length, which is how the tests tell apart where a mesh came from.
  const float v[12] = {0, 0, 1, 0, 0, 0, x, 0, 0, 0, x, 0};
  s.append(reinterpret_cast<const char*>(v), sizeof v);
  s.append(2, '\0');
  return s;
}

// A file that cannot be opened reads as an empty string, so a comparison with a mesh then fails
// instead of throwing.
std::string cache_file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary, closed at the end of its statement, so the bytes are on disk before
// the caller goes on. Existing content is truncated.
void cache_write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Each test builds its own host and temporary directory, so request counts start from zero and no
// cached file carries over from another test.
struct CacheFixture {
  test::FakeCodeHost host;
  test::TempDir dir;
  AssetFetch fetch;
  CacheFixture() {
    fetch.cache_root = dir.path() / "assets";
    fetch.raw_address = host.raw_base() + "/" + host.repo;
    // The expected error texts below spell out this number, so both must change together.
    fetch.limit = 7'340'032;
    fetch.get = [](const std::string& url) { return http_get(url); };
  }
  // Counts only requests for raw files, which is how the tests tell a cache hit from a download.
  std::size_t raw_requests() const {
    std::size_t n = 0;
    for (const auto& r : host.requests()) n += r.path.starts_with("/raw/") ? 1 : 0;
    return n;
  }
  fs::path cached() const { return fetch.cache_root / kAssetCommit / kAssetMeshPath; }
};

TEST(ModelAssetCache, BadCommitsAndUnsafePathsAreRefusedBeforeAnyRequest) {
  CacheFixture f;
  // A valid mesh is served under the valid commit, so the refusals below cannot be blamed on a
  // host with nothing to offer.
  f.host.files[kAssetCommit + "/" + kAssetMeshPath] = cache_stl_text(1);
  struct Row {
    std::string commit;
    std::string path;
    std::string error;
  };
  const std::string unsafe = "unsafe model asset path ";
  // The first two commits have 39 digits, and 40 characters with a "g" among them. The paths are
  // empty, absolute, climbing with "..", holding a backslash, holding a colon, and holding an
  // empty component.
  const Row rows[] = {
      {kAssetCommit.substr(1), kAssetMeshPath,
       "invalid model asset source commit " + kAssetCommit.substr(1)},
      {"g" + kAssetCommit.substr(1), kAssetMeshPath,
       "invalid model asset source commit g" + kAssetCommit.substr(1)},
      {kAssetCommit, "", unsafe},
      {kAssetCommit, "/etc/passwd", unsafe + "/etc/passwd"},
      {kAssetCommit, "glove/../../x.STL", unsafe + "glove/../../x.STL"},
      {kAssetCommit, "glove\\x.STL", unsafe + "glove\\x.STL"},
      {kAssetCommit, "c:x.STL", unsafe + "c:x.STL"},
      {kAssetCommit, "glove//x.STL", unsafe + "glove//x.STL"},
  };
  for (const Row& row : rows) {
    auto got = fetch_model_asset(f.fetch, row.commit, row.path, true);
    ASSERT_FALSE(got) << row.path;
    EXPECT_EQ(got.error(), row.error);
  }
  EXPECT_EQ(f.raw_requests(), 0u);
  // Not even the root folder may appear: the checks come before anything is created on disk.
  EXPECT_FALSE(fs::exists(f.fetch.cache_root));
  // Upper-case digits are a commit.
  std::string upper = kAssetCommit;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  f.host.files[upper + "/" + kAssetMeshPath] = cache_stl_text(1);
  EXPECT_TRUE(fetch_model_asset(f.fetch, upper, kAssetMeshPath, true));
}

// The steps build on each other: each one starts from the cached file and request count the
// previous one left, so their order matters.
TEST(ModelAssetCache, StoredOnceUsedAfterwardsReplacedWhenInvalidRefusedWhenTooLarge) {
  CacheFixture f;
  f.host.files[kAssetCommit + "/" + kAssetMeshPath] = cache_stl_text(1);
  auto first = fetch_model_asset(f.fetch, kAssetCommit, kAssetMeshPath, true);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(f.raw_requests(), 1u);
  EXPECT_EQ(cache_file_text(f.cached()), cache_stl_text(1));
  // A commit never changes: the cached file is used, whatever the host says now.
  f.host.files[kAssetCommit + "/" + kAssetMeshPath] = cache_stl_text(2);
  auto again = fetch_model_asset(f.fetch, kAssetCommit, kAssetMeshPath, true);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(std::string(again->begin(), again->end()), cache_stl_text(1));
  EXPECT_EQ(f.raw_requests(), 1u);
  // A cached file that is no mesh is fetched again and replaced.
  cache_write_file(f.cached(), "not a mesh");
  auto mended = fetch_model_asset(f.fetch, kAssetCommit, kAssetMeshPath, true);
  ASSERT_TRUE(mended) << mended.error();
  EXPECT_EQ(f.raw_requests(), 2u);
  EXPECT_EQ(cache_file_text(f.cached()), cache_stl_text(2));
  // One as large as the limit is removed and reported, not fetched again.
  fs::resize_file(f.cached(), f.fetch.limit);
  auto large = fetch_model_asset(f.fetch, kAssetCommit, kAssetMeshPath, true);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error(),
            "cached model asset " + f.cached().string() +
                " is too large: model assets need 7340032 bytes, exceeding the 7340032-byte "
                "visualization history budget");
  EXPECT_FALSE(fs::exists(f.cached()));
  EXPECT_EQ(f.raw_requests(), 2u);
  // A download that is no mesh is refused and not stored.
  f.host.files[kAssetCommit + "/" + kAssetMeshPath] = "solid nothing\nendsolid\n";
  // The step before removed the cached file, so this call has to download. The text is a solid
  // without a single facet, which fails the rule that a mesh needs a triangle.
  auto invalid = fetch_model_asset(f.fetch, kAssetCommit, kAssetMeshPath, true);
  ASSERT_FALSE(invalid);
  // Only the start is compared, since the rest is the validator's own wording.
  EXPECT_TRUE(invalid.error().starts_with("invalid downloaded model asset for cache " +
                                          f.cached().string() + ": "))
      << invalid.error();
  EXPECT_FALSE(fs::exists(f.cached()));
  // A missing file: the status under the download contexts.
  auto missing = fetch_model_asset(f.fetch, kAssetCommit, "glove/mesh/none.STL", true);
  ASSERT_FALSE(missing);
  // Two contexts are nested: the outer one names the cache file, the inner one the path in the
  // repository.
  EXPECT_TRUE(missing.error().starts_with(
      "failed to download model asset for cache " +
      (f.fetch.cache_root / kAssetCommit / "glove/mesh/none.STL").string() +
      ": failed to download model asset glove/mesh/none.STL: "))
      << missing.error();
}

TEST(ModelAssetCache, LinksPlantedInTheCacheAreNeitherReadNorWrittenThrough) {
  CacheFixture f;
  f.host.files[kAssetCommit + "/" + kAssetMeshPath] = cache_stl_text(1);
  const fs::path outside = f.dir.path() / "outside";
  fs::create_directories(outside);
  // The cached file a link to a valid mesh elsewhere: downloaded instead, the target untouched.
  cache_write_file(outside / "rx.STL", cache_stl_text(3));
  fs::create_directories(f.cached().parent_path());
  fs::create_symlink(outside / "rx.STL", f.cached());
  auto linked_file = fetch_model_asset(f.fetch, kAssetCommit, kAssetMeshPath, true);
  ASSERT_TRUE(linked_file) << linked_file.error();
  EXPECT_EQ(std::string(linked_file->begin(), linked_file->end()), cache_stl_text(1));
  EXPECT_EQ(f.raw_requests(), 1u);
  EXPECT_EQ(cache_file_text(outside / "rx.STL"), cache_stl_text(3));
  // The commit's folder a link elsewhere: nothing is stored through it.
  const std::string other = "89abcdef0123456789abcdef0123456789abcdef";
  f.host.files[other + "/" + kAssetMeshPath] = cache_stl_text(1);
  // The link sits one level higher this time, at the commit's folder, while the mesh below it does
  // not exist yet.
  fs::create_symlink(outside, f.fetch.cache_root / other);
  auto linked_dir = fetch_model_asset(f.fetch, other, kAssetMeshPath, true);
  // The fetch still succeeds, because a store that fails does not fail the call. Writing through
  // the link would have created outside/glove/mesh/rx.STL.
  ASSERT_TRUE(linked_dir) << linked_dir.error();
  EXPECT_FALSE(fs::exists(outside / "glove"));
}

TEST(ModelAssetCache, BytesMustStayBelowTheLimitAndTheirDeclaredSize) {
  struct Row {
    const char* name;
    std::size_t body;
    std::optional<std::uint64_t> hint;
    std::string error;  // empty: accepted
  };
  const std::string over =
      "model assets need 7340032 bytes, exceeding the 7340032-byte visualization history budget";
  // Without a declared size, 7340031 bytes pass and 7340032 do not. A declared size is checked
  // first, so 7340032 fails although the body has only 10 bytes. With 10 declared, an eleventh
  // byte gives the download's own error text.
  const Row rows[] = {
      {"just below the limit", 7'340'031, std::nullopt, ""},
      {"at the limit", 7'340'032, std::nullopt, over},
      {"declared at the limit", 10, 7'340'032, over},
      {"longer than declared", 11, 10, "download exceeds 10 bytes, aborting"},
      {"as declared", 10, 10, ""},
  };
  for (const Row& row : rows) {
    // The reader takes this counter by reference and lowers it with each call. Once it is 0 the
    // reader returns 0, which ends the body.
    std::size_t left = row.body;
    const DownloadReader reader = [&left](std::span<char> out) -> Result<std::size_t, std::string> {
      const std::size_t n = std::min(left, out.size());
      std::memset(out.data(), 'x', n);
      left -= n;
      return n;
    };
    auto got = read_asset_bounded(reader, row.hint, 7'340'032);
    if (row.error.empty()) {
      ASSERT_TRUE(got) << row.name << ": " << got.error();
      EXPECT_EQ(got->size(), row.body) << row.name;
    } else {
      ASSERT_FALSE(got) << row.name;
      EXPECT_EQ(got.error(), row.error) << row.name;
    }
  }
}

TEST(ModelAssetCache, DescriptionsMustBeUtf8AndParse) {
  // The byte 0xff occurs nowhere in valid UTF-8, so the encoding is refused before the parser's
  // verdict matters.
  const std::string bad_utf8 = "<robot name=\"\xff\"/>";
  auto utf8 = validate_model_asset(
      false, {reinterpret_cast<const std::uint8_t*>(bad_utf8.data()), bad_utf8.size()},
      "urdf/x.urdf");
  ASSERT_FALSE(utf8);
  EXPECT_EQ(utf8.error(), "model URDF is not UTF-8");
  const std::string broken = "<robot";
  auto parse = validate_model_asset(
      false, {reinterpret_cast<const std::uint8_t*>(broken.data()), broken.size()}, "urdf/x.urdf");
  ASSERT_FALSE(parse);
  EXPECT_TRUE(parse.error().starts_with("invalid model URDF urdf/x.urdf: ")) << parse.error();
  // One named robot with a single link is enough to be accepted.
  const std::string ok = "<robot name=\"r\"><link name=\"a\"/></robot>";
  EXPECT_TRUE(validate_model_asset(
      false, {reinterpret_cast<const std::uint8_t*>(ok.data()), ok.size()}, "u"));
}

}  // namespace
}  // namespace ovix::cli::viz
