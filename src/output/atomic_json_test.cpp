/*
 * Runs two writes to one path in a temporary directory: the first must produce exact bytes, the
 * second must fail with its own message and add no file.
 */
#include "output/atomic_json.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "support/temp_dir.hpp"

namespace ovix::cli {
namespace {

namespace fs = std::filesystem;

TEST(AtomicJson, WritesPrettyJsonWithOneFinalNewlineAndLeavesNothingElse) {
  const test::TempDir temp;
  const fs::path& dir = temp.path();
  const fs::path target = dir / "manifest.json";
  // Both writes may replace an existing file, so the file left by the first does not get in the
  // way of the second.
  const auto target_of = [&] {
    return platform::AtomicTarget::make(target, platform::Overwrite::ReplaceExisting);
  };

  // The keys are given with "schema_version" first, but the expected text starts with "channels":
  // the value form sorts them.
  ASSERT_TRUE(write_json_atomically(
      target_of(), base::json::Value::object(
                       {{"schema_version", 1}, {"channels", base::json::Value::array({})}})));
  std::ifstream in(target, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(text, "{\n  \"channels\": [],\n  \"schema_version\": 1\n}\n");

  const auto failed =
      write_json_atomically(target_of(), [](base::json::Writer&) -> Result<void, std::string> {
        return fail(std::string("duration is not finite"));
      });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, platform::AtomicWriteError::Kind::Content);
  EXPECT_EQ(failed.error().text, "duration is not finite");
  // One entry is the first write's manifest.json; a leftover temporary file would make it two.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace ovix::cli
