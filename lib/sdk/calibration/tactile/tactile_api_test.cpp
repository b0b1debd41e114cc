#include "sdk/calibration/tactile/tactile_api.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "client/testing/log_capture.hpp"
#include "core/device_class.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "support/temp_dir.hpp"

namespace ovix::sdk::glove::tactile_api_test {
namespace {

namespace fs = std::filesystem;
using client::testing::LogCapture;

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::trunc) << text;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(TactileBagPaths, FileNamesAndOverrides) {
  EXPECT_EQ(calibration_bag_file_name(3, "fist (tight)"), "step3_666973742028746967687429.bag");
  EXPECT_EQ(calibration_bag_file_name(1, "claw_curl"), "step1_636c61775f6375726c.bag");
  EXPECT_EQ(calibration_bag_file_name(12, "p\xC3\xA4m"), "step12_70c3a46d.bag");  // each byte of ä
  EXPECT_EQ(calibration_bag_file_name(2, "../x"), "step2_2e2e2f78.bag");  // no separator survives
  EXPECT_NE(calibration_bag_file_name(4, "a b"), calibration_bag_file_name(4, "a_b"));

  const fs::path base = "/data/cal";
  struct Case {
    const char* name;
    std::optional<fs::path> override_path;
    std::uint32_t step;
    fs::path expected;
  };
  const Case cases[] = {
      {"no override", std::nullopt, 1, "/data/cal/step1_666c6174.bag"},
      {"relative directory", fs::path("run2"), 1, "/data/cal/run2/step1_666c6174.bag"},
      {"absolute directory", fs::path("/x/y"), 2, "/x/y/step2_666c6174.bag"},
      {"absolute bag file, any step", fs::path("/x/one.bag"), 5, "/x/one.bag"},
      {"relative bag file", fs::path("a/b.bag"), 4, "/data/cal/a/b.bag"},
      {"another extension is a directory", fs::path("/x/data.bags"), 2,
       "/x/data.bags/step2_666c6174.bag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(calibration_bag_path(base, c.override_path, c.step, "flat"), c.expected);
  }
}

TEST(TactileBagPaths, TheCalibrationDataDirectoryAndItsOverride) {
  sdk::testing::TestHome home;
  const fs::path data =
      home.storage_root() / "users" / "alice" / "tactile" / "GLOVE-1" / "calibration-data";
  EXPECT_EQ(calibration_bag_dir("alice", "GLOVE-1", std::nullopt).value(), data);
  EXPECT_EQ(calibration_bag_dir("alice", "GLOVE-1", fs::path("extra")).value(), data / "extra");
  EXPECT_EQ(calibration_bag_dir("alice", "GLOVE-1", fs::path("/abs/dir")).value(),
            fs::path("/abs/dir"));
  auto bad = calibration_bag_dir("alice", "../GLOVE", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("Internal error: ")) << bad.error().message();
}

class TactilePromote : public ::testing::Test {
 protected:
  fs::path staged() const { return tmp_ / "staging" / "model.new"; }
  fs::path canonical() const { return tmp_ / "tactile" / "model"; }
  fs::path backup() const { return tmp_ / "tactile" / "model.promote-bak"; }
  void make_model(const fs::path& dir, const std::string& marker) {
    write_text(dir / "contact.json", marker);
  }
  std::string model_at(const fs::path& dir) const { return read_text(dir / "contact.json"); }
  test::TempDir tmp_;
};

TEST_F(TactilePromote, FirstInstallMovesTheStagedModelWithoutABackup) {
  make_model(staged(), "new");
  ASSERT_TRUE(promote_staged_model(staged(), canonical()));
  EXPECT_EQ(model_at(canonical()), "new");
  EXPECT_FALSE(fs::exists(staged()));
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(TactilePromote, ReplacingTakesABackupAndRemovesItOnceInstalled) {
  struct Case {
    const char* name;
    bool leftover;  // a backup of an earlier failed run beside the canonical model
  };
  for (const Case c : {Case{"plain", false}, Case{"leftover backup", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_.path() / "tactile");
    make_model(canonical(), "old");
    write_text(canonical() / "extra.txt", "old only");
    if (c.leftover) make_model(backup(), "stale");
    make_model(staged(), "new");
    ASSERT_TRUE(promote_staged_model(staged(), canonical()));
    EXPECT_EQ(model_at(canonical()), "new");
    EXPECT_FALSE(fs::exists(canonical() / "extra.txt"));
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_FALSE(fs::exists(staged()));
  }
}

TEST_F(TactilePromote, AFailedInstallPutsThePriorModelBack) {
  make_model(canonical(), "old");
  auto result = promote_staged_model(staged(), canonical());  // nothing staged
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with(
      "Internal error: tactile promote: install staged model: "))
      << result.error().message();
  EXPECT_EQ(model_at(canonical()), "old");
  EXPECT_FALSE(fs::exists(backup()));

  fs::remove_all(canonical());
  result = promote_staged_model(staged(), canonical());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with(
      "Internal error: tactile promote: install staged model: "));
}

TEST_F(TactilePromote, ABackupWithoutACanonicalModelIsRestoredNeverDeleted) {
  // An earlier promotion stopped after taking the backup.
  make_model(backup(), "prior");
  LogCapture logs;
  auto failed = promote_staged_model(staged(), canonical());  // and this one has nothing staged
  ASSERT_FALSE(failed);
  EXPECT_EQ(model_at(canonical()), "prior");
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_TRUE(logs.has("tactile promote: restored the prior model from " + backup().string() +
                       " to " + canonical().string()))
      << logs.all();

  fs::rename(canonical(), backup());
  make_model(staged(), "new");
  ASSERT_TRUE(promote_staged_model(staged(), canonical()));
  EXPECT_EQ(model_at(canonical()), "new");
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(TactilePromote, AParentThatCannotBeMadeFails) {
  write_text(tmp_ / "blocker", "a file");
  make_model(staged(), "new");
  auto result = promote_staged_model(staged(), tmp_ / "blocker" / "tactile" / "model");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("Internal error: tactile promote: mkdir " +
                                                   (tmp_ / "blocker" / "tactile").string() + ": "))
      << result.error().message();
  EXPECT_EQ(model_at(staged()), "new");
}

TEST(TactileResetStaleModelDir, OnlyAnotherDirectoryIsCleared) {
  sdk::testing::TestHome home;
  const fs::path installed = home.path() / "t" / "model";
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::string after;
    bool warned;
  };
  const Case cases[] = {
      {"absent", std::nullopt, "", false},
      {"empty", std::string(""), "", false},
      {"the same path written another way", (home.path() / "t" / "." / "model" / "").string(),
       (home.path() / "t" / "." / "model" / "").string(), false},
      {"another directory", std::string("/elsewhere/model"), "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A table written by an older program still carries the key.
    toml::table table;
    if (c.value)
      table.insert("algorithms",
                   toml::table{{"tactile_binary", toml::table{{"model_dir", *c.value}}}});
    auto store = std::make_shared<SdkParamStore>("GLOVE-1", core::kDeviceClassGlove,
                                                 std::string("alice"), std::move(table), false);
    LogCapture logs;
    ASSERT_TRUE(reset_stale_model_dir(*store, installed));
    EXPECT_EQ(store->get_string(kTactileModelDirKey).value_or(""), c.after);
    EXPECT_EQ(
        logs.has("tactile install: resetting stale explicit algorithms.tactile_binary.model_dir=" +
                 c.value.value_or("") + " to empty so the freshly installed model at " +
                 installed.string() + " takes effect (SN default load)"),
        c.warned)
        << logs.all();
    if (c.warned) {
      EXPECT_FALSE(store->dirty());  // saved
      EXPECT_FALSE(read_param_table("alice", "GLOVE-1").value().contains("algorithms"));
    }
  }
}

}  // namespace
}  // namespace ovix::sdk::glove::tactile_api_test
