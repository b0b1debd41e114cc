/*
 * Builds small user data directories in a temporary folder and checks what read_calibration_status
 * reports for them, then checks missing_tactile_model_files on its own with plain sets. A case
 * first lays out its files and only then reads, because the returned status reflects the disk at
 * the time of the call. The directory is handed over directly, so no registered user is needed.
 */
#include "commands/user/calibration_status.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace ovix::cli::user {
namespace {

namespace fs = std::filesystem;

// The parent folders are made on the way, so a case can name a deep path at once. The one-byte
// default text serves files whose presence alone matters.
void write(const fs::path& path, std::string_view text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

sdk::UserInfo status_user(bool is_default) {
  sdk::UserInfo u;
  u.user_id = is_default ? "" : "u_1";
  u.display_name = is_default ? "Default" : "ann";
  u.is_default = is_default;
  return u;
}

TEST(CalibrationStatus, HandModelsAreRegularFilesOfANamedUserOnly) {
  test::TempDir dir;
  write(dir / "models" / "left_hand.urdf", "<robot/>");
  fs::create_directories(dir / "models" / "right_hand.urdf");  // a folder: not a model

  const CalibrationStatus named = read_calibration_status(status_user(false), dir.path());
  ASSERT_TRUE(named.left_hand);
  EXPECT_EQ(named.left_hand->file_name, "left_hand.urdf");
  // The text "<robot/>" written above is eight bytes long.
  EXPECT_EQ(named.left_hand->size_bytes, 8u);
  EXPECT_TRUE(named.left_hand->modified);
  EXPECT_FALSE(named.right_hand);

  // The directory is unchanged, so only is_default can make the left model disappear.
  const CalibrationStatus def = read_calibration_status(status_user(true), dir.path());
  EXPECT_FALSE(def.left_hand);
  EXPECT_FALSE(def.right_hand);
}

TEST(CalibrationStatus, TactileSerialsFromFoldersAndSensitivityFiles) {
  test::TempDir dir;
  write(dir / "params" / "ABC.toml", "[algorithms.tactile_binary]\nsensitivity = 1.5\n");
  // The content is as valid as ABC's; the upper-case extension alone keeps this serial out.
  write(dir / "params" / "UPPER.TOML", "[algorithms.tactile_binary]\nsensitivity = 1.5\n");
  write(dir / "params" / "NOSENS.toml", "[algorithms]\nother = 1\n");
  // Not parseable as TOML: the file is skipped and the other serials are still read.
  write(dir / "params" / "BROKEN.toml", "[[[");
  write(dir / "tactile" / "ONLYJSON" / "model" / "contact.json");
  write(dir / "tactile" / "FULL" / "model" / "contact.json");
  write(dir / "tactile" / "FULL" / "model" / "contact.npz");
  write(dir / "tactile" / "FULL" / "model" / "contact.safetensors");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "tactile" / "XYZ");

  const CalibrationStatus status = read_calibration_status(status_user(false), dir.path());
  // Seven candidates leave three entries. The check is fatal because the indexing below relies on
  // the size.
  ASSERT_EQ(status.tactile.size(), 3u);
  EXPECT_EQ(status.tactile[0].sn, "ABC");
  // ABC is known from its parameter file alone, so all three names are missing, in their fixed
  // order.
  EXPECT_EQ(status.tactile[0].missing_files,
            (std::vector<std::string>{"contact.safetensors", "contact.npz", "contact.json"}));
  EXPECT_FALSE(status.tactile[0].present());
  EXPECT_EQ(status.tactile[1].sn, "FULL");
  EXPECT_TRUE(status.tactile[1].complete());
  EXPECT_TRUE(status.tactile[1].model_time);
  EXPECT_EQ(status.tactile[2].sn, "ONLYJSON");
  EXPECT_TRUE(status.tactile[2].present());
  EXPECT_FALSE(status.tactile[2].complete());
  // contact.json exists here, but a time is given only for a complete model.
  EXPECT_FALSE(status.tactile[2].model_time);
}

TEST(CalibrationStatus, MissingModelFilesOfAListing) {
  EXPECT_EQ(missing_tactile_model_files(std::nullopt).size(), 3u);
  EXPECT_EQ(
      missing_tactile_model_files(std::set<std::string>{"contact.json", "contact.safetensors"}),
      std::vector<std::string>{"contact.npz"});
}

}  // namespace
}  // namespace ovix::cli::user
