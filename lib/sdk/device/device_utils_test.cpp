/*
 * Checks the source id parser and the model reload check against real files in a temporary folder.
 * The reload tests drive the check in blocks of 30 calls, because the first 29 of a block return
 * nothing and do not run the lookup.
 */
#include "sdk/device/device_utils.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace ovix::sdk {
namespace {

TEST(RecordingSource, ExactIdsOnly) {
  EXPECT_EQ(parse_recording_source("ovix_cli").value(), RecordingSource::Cli);
  EXPECT_EQ(parse_recording_source("ovix_studio").value(), RecordingSource::Studio);
  EXPECT_EQ(parse_recording_source("ovix_sdk").value(), RecordingSource::Sdk);
  auto bad = parse_recording_source("OVIX_CLI");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("'OVIX_CLI'"), std::string::npos);
  EXPECT_NE(bad.error().message().find("ovix_cli, ovix_studio, or ovix_sdk"), std::string::npos);
}

TEST(ModelReload, LooksAtTheDiskEveryThirtiethFrame) {
  test::TempDir dir;
  const auto model = dir / "model";
  std::filesystem::create_directories(model);
  { std::ofstream(model / "contact.safetensors") << "a"; }
  int lookups = 0;
  ModelReloadCheck check([&]() -> std::optional<std::filesystem::path> {
    ++lookups;
    return model;
  });
  // The constructor has already run the lookup once, and with no contact.json the fallback name is
  // chosen.
  ASSERT_EQ(check.current().fingerprint.path, model / "contact.safetensors");
  EXPECT_EQ(lookups, 1);
  { std::ofstream(model / "contact.json") << "{}"; }
  for (int i = 1; i <= 29; ++i) EXPECT_FALSE(check.on_frame()) << i;
  EXPECT_EQ(lookups, 1);
  auto changed = check.on_frame();
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->fingerprint.path, model / "contact.json");
  // Not remembered (the reload was refused): the next poll reports it again.
  for (int i = 1; i <= 29; ++i) EXPECT_FALSE(check.on_frame()) << i;
  ASSERT_EQ(check.on_frame(), changed);
  check.remember(*changed);
  for (int i = 1; i <= 30; ++i) EXPECT_FALSE(check.on_frame()) << i;
  // One lookup from the constructor plus one from the 30th call of three rounds makes 4.
  EXPECT_EQ(lookups, 4);

  // A replaced file (new modification time) is one reload.
  std::filesystem::last_write_time(
      model / "contact.json",
      std::filesystem::file_time_type::clock::now() + std::chrono::seconds(5));
  int reloads = 0;
  // The counter stands at 0 here, so 60 calls hold two polls: the first reports the new time, the
  // second finds it remembered.
  for (int i = 0; i < 60; ++i) {
    if (auto next = check.on_frame()) {
      ++reloads;
      check.remember(*next);
    }
  }
  EXPECT_EQ(reloads, 1);
}

TEST(ModelReload, ADirectoryAppearingOrMovingIsAChangeEvenWithoutModelFiles) {
  test::TempDir dir;
  std::optional<std::filesystem::path> current;  // no SDK user yet
  // This constructor takes the starting folder as given and does not call the lookup.
  ModelReloadCheck check([&] { return current; }, current);
  auto poll = [&] {
    std::optional<ModelLocation> out;
    // Only the 30th result survives in `out`, which relies on the counter being 0 when a poll
    // starts.
    for (int i = 0; i < 30; ++i) out = check.on_frame();
    return out;
  };
  EXPECT_FALSE(poll());
  current = dir / "a" / "model";  // missing: no fingerprint either way
  auto changed = poll();
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->dir, current);
  EXPECT_FALSE(changed->fingerprint.modified);
  check.remember(*changed);
  EXPECT_FALSE(poll());  // two missing times are equal
  current = dir / "b" / "model";
  // Both folders are missing and their fingerprints equal, so the path alone makes the difference.
  EXPECT_TRUE(poll());
}

}  // namespace
}  // namespace ovix::sdk
