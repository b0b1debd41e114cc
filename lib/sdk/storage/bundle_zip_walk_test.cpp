#include "sdk/storage/bundle_zip_walk.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sdk/storage/test_zip.hpp"

namespace ovix::sdk {
namespace {

using testing::ZipEntry;

/// Where a walk ended and which entries it handed on.
struct Walked {
  std::vector<std::size_t> visited;
  std::optional<std::string> failure;  ///< none: the walk reached the archive's end
};

/// Walks `bytes` (read as the seekable ZIP reader reads bundle files); the visitor fails at
/// entry `fail_at`.
Walked walk(const std::string& bytes, std::optional<std::size_t> fail_at = std::nullopt) {
  ArchiveReader a(archive_read_new());
  archive_read_support_format_zip_seekable(a.get());
  EXPECT_EQ(archive_read_open_memory(a.get(), bytes.data(), bytes.size()), ARCHIVE_OK);
  Walked walked;
  auto result = walk_bundle_zip(
      a.get(),
      [&](archive_entry*, std::size_t index) -> Result<void, std::string> {
        walked.visited.push_back(index);
        if (index == fail_at) return fail("visitor at " + std::to_string(index));
        return {};
      },
      [](BundleZipFault fault, std::size_t index) {
        return (fault == BundleZipFault::TooManyEntries ? "too many at " : "unreadable at ") +
               std::to_string(index);
      });
  if (!result) walked.failure = result.error();
  return walked;
}

std::vector<ZipEntry> folders(std::size_t count) {
  std::vector<ZipEntry> entries;
  for (std::size_t i = 0; i < count; ++i) {
    entries.push_back({"devices/d" + std::to_string(i) + "/", "", ZipEntry::Method::Store});
  }
  return entries;
}

std::vector<std::size_t> up_to(std::size_t count) {
  std::vector<std::size_t> indexes(count);
  for (std::size_t i = 0; i < count; ++i) indexes[i] = i;
  return indexes;
}

// The limit admits a bundle of exactly kBundleEntryCountLimit entries and refuses one more
// before it is handed on; a visitor's failure ends the walk at its entry.
TEST(BundleZipWalk, HandsOnEveryEntryUpToTheCountLimit) {
  const std::size_t limit = kBundleEntryCountLimit;
  EXPECT_EQ(bundle_entry_count_text(), "bundle has more than 65536 entries");

  const Walked at_limit = walk(testing::build_zip(folders(limit)));
  EXPECT_EQ(at_limit.visited, up_to(limit));
  EXPECT_EQ(at_limit.failure, std::nullopt);

  const Walked past_limit = walk(testing::build_zip(folders(limit + 1)));
  EXPECT_EQ(past_limit.visited, up_to(limit));
  EXPECT_EQ(past_limit.failure, "too many at 65536");

  const Walked stopped = walk(testing::build_zip(folders(3)), 1);
  EXPECT_EQ(stopped.visited, up_to(2));
  EXPECT_EQ(stopped.failure, "visitor at 1");
}

// A header that cannot be read ends the walk with its index; the entries before it were
// handed on.
TEST(BundleZipWalk, EndsAtAnUnreadableHeader) {
  std::string bytes = testing::build_zip(folders(3));
  // The second entry's local header loses its signature ("devices/d0/" is 11 bytes).
  const std::size_t second = 30 + 11;
  ASSERT_EQ(bytes.substr(second, 4), std::string("PK\x03\x04"));
  bytes[second] = 'X';
  const Walked walked = walk(bytes);
  EXPECT_EQ(walked.visited, up_to(1));
  EXPECT_EQ(walked.failure, "unreadable at 1");
}

}  // namespace
}  // namespace ovix::sdk
