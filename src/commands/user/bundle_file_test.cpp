/*
 * Drives the bundle reading and rewriting functions end to end on small archives built in
 * temporary folders, where an entry's declared size, packed bytes and checksum can be set apart
 * from its content. Refusals are told apart by failure kind and by message, mostly by its opening
 * words, since parser or library detail may follow. The tests of stopping and sweeping also look
 * at the directory afterwards, because a file left behind is itself a failure. Where TMPDIR is
 * redirected, that happens before a working copy is made, so that the copy lands in a folder the
 * test controls.
 */
#include "commands/user/bundle_file.hpp"

#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <atomic>
#include <fstream>
#include <future>

#include "platform/temp_entry.hpp"
#include "sdk/storage/test_zip.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace ovix::cli::user {
namespace {

namespace fs = std::filesystem;
using sdk::testing::ZipEntry;

// Returns the path of a finished file: the unnamed stream is destroyed at the end of its
// statement, which flushes and closes it before a reader can open it. A name used again in the
// same folder replaces the earlier archive, which the loops over cases rely on.
fs::path write_zip(const test::TempDir& dir, const std::string& name,
                   const std::vector<ZipEntry>& entries) {
  const fs::path path = dir / name;
  std::ofstream(path, std::ios::binary) << sdk::testing::build_zip(entries);
  return path;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The manifest.json text of an archive.
std::string manifest_of(const fs::path& zip) {
  // An archive that cannot be opened and one without a manifest both give an empty string, so a
  // search in the result fails instead of crashing.
  auto reader = open_bundle_zip(zip);
  if (!reader) return {};
  archive_entry* entry = nullptr;
  while (archive_read_next_header(reader->get(), &entry) == ARCHIVE_OK) {
    if (std::string(archive_entry_pathname(entry)) != "manifest.json") continue;
    std::string data(static_cast<std::size_t>(archive_entry_size(entry)), '\0');
    archive_read_data(reader->get(), data.data(), data.size());
    return data;
  }
  return {};
}

// The keys are deliberately out of order and the owner carries an extra field, so a rewrite of
// this text shows both the sorting and the keeping of fields it does not set.
const char* kManifest =
    R"({"user":{},"owner":{"sdkUserId":"u_old","displayName":"old","isDefault":false,"extra":1},)"
    R"("manifestVersion":3,"kind":"ovix_user_data","devices":[],"createdAt":"2026-12-01T00:00:00Z"})";

// A manifest that parses but has fields of the wrong type is still a success with those fields
// left empty. The version must fit 32 bits: 4294967295 is returned, while 4294967296, -1, 3.5 and
// the string "3" give no version. Even an array as the whole document passes.
TEST(BundleFile, SummaryReadsOwnerAndVersionLoosely) {
  test::TempDir dir;
  const struct {
    std::string manifest;
    std::string owner;
    std::optional<std::uint32_t> version;
  } cases[] = {
      {kManifest, "u_old", 3},
      {R"({"owner":"u_x","manifestVersion":"3"})", "", std::nullopt},
      {R"({"owner":{"sdkUserId":7},"manifestVersion":-1})", "", std::nullopt},
      {R"({"manifestVersion":3.5})", "", std::nullopt},
      {R"({"manifestVersion":4294967296})", "", std::nullopt},
      {R"({"manifestVersion":4294967295})", "", 4294967295u},
      {R"([1,2])", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const fs::path zip = write_zip(dir, "b.zip", {{"manifest.json", c.manifest}});
    auto summary = read_bundle_summary(zip);
    ASSERT_TRUE(summary) << c.manifest << ": " << summary.error().message;
    EXPECT_EQ(summary->owner_sdk_user_id, c.owner) << c.manifest;
    EXPECT_EQ(summary->manifest_version, c.version) << c.manifest;
    // Taken by value, because the path is needed after the object that owns the file has been
    // moved away and destroyed.
    const fs::path copy = summary->working_copy.path();
    EXPECT_EQ(copy.parent_path(), fs::temp_directory_path());
    EXPECT_TRUE(copy.filename().string().starts_with(".tmp"));
    // ".tmp", six random characters, the writer's pid (swept once it is gone), ".zip".
    const std::string pid_part = "." + std::to_string(::getpid()) + ".zip";
    EXPECT_EQ(copy.filename().string().size(), 4u + 6u + pid_part.size());
    EXPECT_TRUE(copy.filename().string().ends_with(pid_part)) << copy;
    // The working copy is the bundle byte for byte; reading the manifest does not repack it.
    EXPECT_EQ(slurp(copy), slurp(zip));
    { BundleSummary gone = std::move(*summary); }
    // Moving the summary into the inner block hands over the file, and the end of that block
    // removes it. The moved-from summary has an empty path and owns nothing when it goes later.
    EXPECT_FALSE(fs::exists(copy));
  }
}

TEST(BundleFile, SummaryRefusals) {
  test::TempDir dir;
  const fs::path not_zip = dir / "text.zip";
  std::ofstream(not_zip) << "hello";
  // The text around the filler is 8 bytes, so a filler of the limit minus 7 makes a manifest one
  // byte too large. The "bomb.zip" entry declares 100 bytes but inflates to 1 MiB over the limit,
  // so it is refused only if the inflated bytes are counted.
  const struct {
    fs::path path;
    BundleFileFailure::Kind kind;
    std::string starts;
  } cases[] = {
      {dir / "absent.zip", BundleFileFailure::Kind::Unreadable, "No such file or directory"},
      {not_zip, BundleFileFailure::Kind::Invalid, "invalid bundle zip: "},
      {write_zip(dir, "none.zip", {{"other.txt", "x"}}), BundleFileFailure::Kind::Invalid,
       "missing manifest: "},
      {write_zip(dir, "bad.zip", {{"manifest.json", "{nope"}}), BundleFileFailure::Kind::Invalid,
       "bad manifest: "},
      {write_zip(
           dir, "big.zip",
           {{"manifest.json", "{\"p\":\"" + std::string(kBundleEntryBytesLimit - 7, 'x') + "\"}",
             ZipEntry::Method::Deflate}}),
       BundleFileFailure::Kind::Invalid, "bundle entry too large: manifest.json"},
      {write_zip(dir, "bomb.zip",
                 {{"manifest.json", std::string(kBundleEntryBytesLimit + (1 << 20), ' '),
                   ZipEntry::Method::Deflate, std::nullopt, 100}}),
       BundleFileFailure::Kind::Invalid, "bundle entry too large: manifest.json"},
  };
  for (const auto& c : cases) {
    auto summary = read_bundle_summary(c.path);
    ASSERT_FALSE(summary) << c.path;
    EXPECT_EQ(summary.error().kind, c.kind) << c.path;
    EXPECT_TRUE(summary.error().message.starts_with(c.starts)) << summary.error().message;
  }
  // A manifest of exactly the limit passes.
  const std::string exact = "{\"p\":\"" + std::string(kBundleEntryBytesLimit - 8, 'x') + "\"}";
  // Guards the arithmetic: 6 bytes before the filler and 2 after it bring the limit minus 8 back
  // to the limit, so this is the largest manifest accepted.
  ASSERT_EQ(exact.size(), kBundleEntryBytesLimit);
  EXPECT_TRUE(read_bundle_summary(write_zip(dir, "exact.zip", {{"manifest.json", exact}})));
}

TEST(BundleFile, AStopEndsTheCopyWhileItsInputIsSilent) {
  // A bundle read from a pipe whose writer has sent some bytes and then holds the rest back:
  // once the command is being stopped, the copy ends without waiting for the writer.
  using namespace std::chrono_literals;
  test::TempDir dir;
  test::TempDir tmp;
  // Gives the working copy a folder of its own, so that the size check and the final emptiness
  // check below see no file of another process. It has to be set before the thread starts.
  test::ScopedEnv env("TMPDIR", tmp.path().string());
  const fs::path fifo = dir / "bundle.zip";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> stop{false};
  // The copy runs on its own thread because opening a FIFO for reading waits for a writer, and the
  // writer is this test.
  auto copy = std::async(std::launch::async,
                         [&] { return read_bundle_summary(fifo, [&] { return stop.load(); }); });
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // once the copy opens it
  ASSERT_GE(writer, 0);
  // Small enough to fit in the empty pipe, so the write returns without depending on how fast the
  // copy reads.
  const std::string some(4096, 'z');
  ASSERT_EQ(::write(writer, some.data(), some.size()), static_cast<ssize_t>(some.size()));
  // The bytes sent are in the working copy: the copy waits for the next ones.
  const bool copied = test::wait_until([&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmp.path(), ec)) {
      // A failed size query returns the largest value, not 4096, so a file that vanishes in
      // between is not taken for the copy.
      if (e.file_size(ec) == some.size()) return true;
    }
    return false;
  });
  // Set even when the wait above timed out, so that the thread gets its chance to end. The
  // assertions wait until after the close below: a failed one returns from the test, and the
  // destructor of a future from std::async blocks until its task is done.
  stop = true;
  const bool ended = copy.wait_for(5s) == std::future_status::ready;
  ::close(writer);  // lets a copy that missed the stop end
  ASSERT_TRUE(copied);
  ASSERT_TRUE(ended) << "the copy waited for its silent writer";
  auto summary = copy.get();
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().message, "interrupted");
  // A copy that was interrupted must remove its partly written file before it reports the failure.
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "the working copy stayed";
}

TEST(BundleFile, ANewCopySweepsWhatGoneWritersAndTheirZipLibraryLeft) {
  test::TempDir tmp;
  test::ScopedEnv env("TMPDIR", tmp.path().string());
  // A child that exits at once and is then reaped supplies a process id that belonged to a real
  // writer now gone. Without the reaping it would linger as a zombie, whose id still exists.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const std::string gone = std::to_string(child);
  const std::string mine = std::to_string(::getpid());
  // What decides is the hold, not the process id in the name: the unheld files of living pid 1 are
  // swept. A library file stays if either it or its copy is held. The last three names miss the
  // pattern by a suffix of four characters, a missing dot and a different prefix, and must be left
  // alone.
  const struct {
    std::string name;
    bool swept;
  } cases[] = {
      {".tmpAb12Cd." + gone + ".zip", true},
      // libzip's temporary file beside the copy it rewrites.
      {".tmpAb12Cd." + gone + ".zip.x9Y8z7", true},
      // A copy in use (held) and libzip's file beside it.
      {".tmpAb12Cd." + mine + ".zip", false},
      {".tmpAb12Cd." + mine + ".zip.x9Y8z7", false},
      // Named with a living process's id (pid 1) but held by no one.
      {".tmpZz12Cd.1.zip", true},
      {".tmpZz12Cd.1.zip.x9Y8z7", true},
      // libzip's file held while the copy it goes with is gone.
      {".tmpQq12Cd.1.zip.x9Y8z7", false},
      {".tmpAb12Cd." + gone + ".zip.x9Y8", false},
      {".tmpAb12Cd." + gone + ".zipx9Y8z7", false},
      {"other." + gone + ".zip.x9Y8z7", false},
  };
  for (const auto& c : cases) std::ofstream(tmp / c.name) << "x";
  // Keeps the descriptors open to the end of the test, so the two files are still held while the
  // sweep runs.
  std::vector<platform::File> held;
  for (const std::string& name :
       std::vector<std::string>{".tmpAb12Cd." + mine + ".zip", ".tmpQq12Cd.1.zip.x9Y8z7"}) {
    held.emplace_back(::open((tmp / name).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(platform::hold_entry_at(AT_FDCWD, (tmp / name).c_str(), held.back().fd()));
  }
  // The sweep is part of creating a copy; there is no separate call for it.
  auto copy = TempZipFile::create();
  ASSERT_TRUE(copy) << copy.error().message;
  for (const auto& c : cases) EXPECT_EQ(fs::exists(tmp / c.name), !c.swept) << c.name;
}

TEST(BundleFile, AStopEndsTheRewriteAndLeavesNoFileOfTheZipLibrary) {
  test::TempDir dir;
  const std::string big(4 << 20, 'q');
  const fs::path src = write_zip(dir, "src.zip", {{"manifest.json", kManifest}, {"user/a", big}});
  const fs::path out = dir / "out.zip";
  // The first four questions are answered no and the fifth yes, which lets the rewrite get under
  // way before it is stopped.
  int asked = 0;
  // The stop comes once the writing has begun.
  auto rewritten = rewrite_bundle_owner(src, out, "u_new", "New", [&] { return ++asked > 4; });
  ASSERT_FALSE(rewritten);
  EXPECT_EQ(rewritten.error().message, "interrupted");
  // The folder of the output is listed because libzip writes its temporary file beside the
  // destination. Neither that file nor a partial out.zip may remain, just the source.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"src.zip"});
}

// A listed name has exactly four parts with a non-empty serial. "devices//tactile/contact.npz" has
// no serial, "devices/A1/tactile/sub/contact.npz" has five parts, and notes.txt is not a contact
// model file, so these three are dropped. The manifest "{}" shows that no owner is needed for
// listing.
TEST(BundleFile, TactileModelsListedByTheFourPartRule) {
  test::TempDir dir;
  const fs::path zip = write_zip(dir, "t.zip",
                                 {{"manifest.json", "{}"},
                                  {"devices/A1/tactile/contact.npz", "n"},
                                  {"devices/A1/tactile/contact.json", "j"},
                                  {"devices/A1/tactile/notes.txt", "x"},
                                  {"devices//tactile/contact.npz", "x"},
                                  {"devices/A1/tactile/sub/contact.npz", "x"},
                                  {"devices/B2/tactile/contact.safetensors", "s"}});
  auto models = list_bundle_tactile_models(zip);
  ASSERT_TRUE(models) << models.error().message;
  const std::map<std::string, std::set<std::string>> expected = {
      {"A1", {"contact.json", "contact.npz"}}, {"B2", {"contact.safetensors"}}};
  EXPECT_EQ(*models, expected);
}

TEST(BundleFile, RewriteReplacesTheOwnerAndKeepsEverythingElse) {
  test::TempDir dir;
  const fs::path src = write_zip(dir, "src.zip",
                                 {{"manifest.json", kManifest},
                                  {"devices/", "", ZipEntry::Method::Store},
                                  {"devices/A1/tactile/contact.npz", "npz-bytes"},
                                  {"user/hand-models/left_hand.urdf", "<robot/>"}});
  const fs::path out = dir / "out.zip";
  // The destination exists beforehand with content that is not a ZIP archive, which the rewrite
  // must replace rather than try to open and extend.
  std::ofstream(out) << "old content";
  ASSERT_TRUE(rewrite_bundle_owner(src, out, "u_new", "ann"));

  auto reader = open_bundle_zip(out);
  ASSERT_TRUE(reader);
  std::vector<std::string> names;
  std::string manifest;
  archive_entry* entry = nullptr;
  while (archive_read_next_header(reader->get(), &entry) == ARCHIVE_OK) {
    names.emplace_back(archive_entry_pathname(entry));
    std::string data(static_cast<std::size_t>(archive_entry_size(entry)), '\0');
    // The folder entry "devices/" has no bytes, so there is nothing to read for it.
    if (!data.empty()) archive_read_data(reader->get(), data.data(), data.size());
    if (names.back() == "manifest.json") manifest = data;
    if (names.back() == "devices/A1/tactile/contact.npz") {
      EXPECT_EQ(data, "npz-bytes");
    }
  }
  // Compares order as well as presence, folder entry included.
  EXPECT_EQ(names,
            (std::vector<std::string>{"manifest.json", "devices/", "devices/A1/tactile/contact.npz",
                                      "user/hand-models/left_hand.urdf"}));
  // Compact and sorted at both levels. Just the three owner fields are set; "extra" and the
  // top-level fields come through unchanged.
  EXPECT_EQ(manifest,
            R"({"createdAt":"2026-12-01T00:00:00Z","devices":[],"kind":"ovix_user_data",)"
            R"("manifestVersion":3,"owner":{"displayName":"ann","extra":1,"isDefault":false,)"
            R"("sdkUserId":"u_new"},"user":{}})");
  // No permission bits in the central directory.
  zip_t* zip = zip_open(out.c_str(), ZIP_RDONLY, nullptr);
  ASSERT_NE(zip, nullptr);
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 1;
    ASSERT_EQ(
        zip_file_get_external_attributes(zip, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes),
        0);
    // For entries made on Unix, the upper 16 bits of the external attributes hold the file mode,
    // so zero there means no permissions are recorded.
    EXPECT_EQ(attributes >> 16, 0u) << i;
  }
  zip_discard(zip);
  // The first local header: deflate (8), DOS time 0 and date 1980-01-01.
  const std::string bytes = slurp(out);
  // The header is little-endian: the method is at offset 8, the time at 10 and the date at 12. A
  // date packs years since 1980, month and day as year * 512 + month * 32 + day, so 0x0021 is 33 =
  // 0 + 32 + 1, the first of January 1980.
  ASSERT_GT(bytes.size(), 14u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04", 4));
  EXPECT_EQ(static_cast<unsigned char>(bytes[8]), 8);
  EXPECT_EQ(bytes.substr(10, 4), std::string("\x00\x00\x21\x00", 4));

  // An empty id marks the default user.
  ASSERT_TRUE(rewrite_bundle_owner(src, out, "", "Default"));
  auto summary = read_bundle_summary(out);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->owner_sdk_user_id, "");
  // The summary also gives an empty owner when the id is absent or not a string, so the text
  // itself is checked. Sorted keys put the two fields side by side, and one search covers both.
  EXPECT_NE(manifest_of(out).find(R"("isDefault":true,"sdkUserId":"")"), std::string::npos);
}

TEST(BundleFile, RewriteRefusals) {
  test::TempDir dir;
  const std::string big(kBundleEntryBytesLimit + (1 << 20), '\0');
  std::vector<ZipEntry> many;
  many.push_back({"manifest.json", kManifest});
  // Together with the manifest this makes one entry more than the limit, 65537 against 65536.
  for (std::uint64_t i = 0; i < kBundleEntryCountLimit; ++i) {
    many.push_back({"devices/d" + std::to_string(i), "", ZipEntry::Method::Store});
  }
  const struct {
    std::string label;
    std::vector<ZipEntry> entries;
    std::string message;
  } cases[] = {
      {"owner a string", {{"manifest.json", R"({"owner":"x"})"}}, "manifest missing owner"},
      {"no owner", {{"manifest.json", R"({"kind":"x"})"}}, "manifest missing owner"},
      {"bad json", {{"manifest.json", "{"}}, "bad manifest: "},
      {"lying size",
       {{"manifest.json", kManifest},
        {"devices/A1/x.bag", big, ZipEntry::Method::Deflate, std::nullopt, 10}},
       "bundle entry too large: devices/A1/x.bag"},
      {"too many entries", many, "bundle has more than 65536 entries"},
  };
  // Each case is an invalid bundle, not a local failure. The "lying size" entry declares 10 bytes
  // and inflates past the limit, so trusting the declared size would let it through.
  for (const auto& c : cases) {
    const fs::path src = write_zip(dir, "src.zip", c.entries);
    auto r = rewrite_bundle_owner(src, dir / "out.zip", "u", "n");
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().kind, BundleFileFailure::Kind::Invalid) << c.label;
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << c.label << ": " << r.error().message;
  }
}

TEST(BundleFile, RewriteCountsTheInflatedTotal) {
  test::TempDir dir;
  // 33 entries of 64 MiB of zeros each: 2 GiB + 64 MiB inflated from a small file.
  const std::string zeros(kBundleEntryBytesLimit, '\0');
  // The block is compressed and its checksum computed once, then shared by the 33 entries, which
  // spares packing 2 GiB.
  const std::string packed = sdk::testing::internal::deflate_raw(zeros);
  const auto zeros_crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size())));
  std::vector<ZipEntry> entries{{"manifest.json", kManifest}};
  for (int i = 0; i < 33; ++i) {
    // Each entry is exactly at the entry limit and declares its true size and checksum, so no
    // check on a single entry can refuse it and the sum has to.
    ZipEntry e{"devices/A1/bag" + std::to_string(i),
               "",
               ZipEntry::Method::Deflate,
               std::nullopt,
               static_cast<std::uint32_t>(kBundleEntryBytesLimit),
               packed,
               zeros_crc};
    entries.push_back(std::move(e));
  }
  const fs::path src = write_zip(dir, "bomb.zip", entries);
  // Shows that the archive itself is small, under 10 MiB, so its size on disk says nothing about
  // what it inflates to.
  ASSERT_LT(fs::file_size(src), 10u << 20);
  auto r = rewrite_bundle_owner(src, dir / "out.zip", "u", "n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "bundle uncompressed size exceeds limit");
}

}  // namespace
}  // namespace ovix::cli::user
