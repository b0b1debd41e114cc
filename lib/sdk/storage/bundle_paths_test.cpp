/*
 * Checks the bundle name builders and path checks by value, without creating files. The checks run
 * over tables that pair a text with its expected outcome, and refusals are compared by their full
 * message, so a change of wording in the library fails here too.
 */
#include "sdk/storage/bundle_paths.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovix::sdk {
namespace {

namespace fs = std::filesystem;

TEST(NormalizeBundlePath, KeepsPlainNamesAndRefusesEscapes) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;  // none: refused
  };
  // The last text states its length, 13 + 1 + 5 = 19 bytes, because a string built from the bare
  // literal would end at the NUL.
  const std::vector<Case> cases = {
      {"manifest.json", "manifest.json"},
      {"./manifest.json", "manifest.json"},
      {"devices//S1/./tactile/", "devices/S1/tactile"},
      {".", ""},
      {"", ""},
      {"a/.../b", "a/.../b"},  // "..." is a plain name
      {"../x", std::nullopt},
      {"devices/../../x", std::nullopt},
      {"devices/S1/..", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"C:/x", std::nullopt},
      {"c:x", std::nullopt},
      {"devices\\..\\x", std::nullopt},
      {std::string("manifest.json\0/../x", 19), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = normalize_bundle_path(c.text);
    if (c.expected) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, fs::path(*c.expected)) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      // The "Invalid data: " prefix comes from the error kind; the normalising function supplies
      // only the rest.
      EXPECT_EQ(got.error().message(), "Invalid data: unsafe zip entry: " + c.text);
    }
  }
}

TEST(ValidatePathSegment, OnePlainComponent) {
  // "Grüße" guards the control character test: its "ß" is C3 9F, and 9F is refused only after C2.
  // "a\0b" needs its explicit length of 3 to keep the NUL.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"SN-001", true},
      {"run_2026.01", true},
      {"Grüße", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"a\xc2\x85", false},
      {"a\xc2\xa0", true},  // NEL no, NBSP yes
      {std::string("a\0b", 3), false},
  };
  for (const auto& [text, ok] : cases) {
    auto got = validate_path_segment(text);
    EXPECT_EQ(static_cast<bool>(got), ok) << text;
    if (!got) {
      EXPECT_EQ(got.error().message(), "Invalid data: unsafe path segment: " + text);
    }
  }
}

TEST(CheckBundleHandModelPath, MustBeTheSidesEntry) {
  EXPECT_EQ(*check_bundle_hand_model_path(HandSide::Left, "./user/hand-models/left_hand.urdf"),
            fs::path("user/hand-models/left_hand.urdf"));
  // A well-formed path of the other side, so only the comparison can refuse it.
  auto wrong = check_bundle_hand_model_path(HandSide::Right, "user/hand-models/left_hand.urdf");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "Invalid data: hand model path user/hand-models/left_hand.urdf does not match "
            "expected user/hand-models/right_hand.urdf");
  // The normalising error is passed on unchanged and comes before any comparison with the expected
  // path.
  auto unsafe = check_bundle_hand_model_path(HandSide::Left, "../left_hand.urdf");
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().message(), "Invalid data: unsafe zip entry: ../left_hand.urdf");
}

TEST(IsCompleteTactileRun, NeedsRunPrefixAndAllFourSteps) {
  const std::vector<std::string> all = {"step1_a.bag", "step2_a.bag", "step3_b.bag", "step4_c.bag"};
  // "step3.bag" makes four names in total but lacks the underscore, so step 3 is still without a
  // bag.
  const std::vector<std::string> no_step3 = {"step1_a.bag", "step2_a.bag", "step4_c.bag",
                                             "step3.bag"};
  // "step3_b.bagx" has the right prefix and contains ".bag", but does not end in it.
  const std::vector<std::string> wrong_ext = {"step1_a.bag", "step2_a.bag", "step3_b.bagx",
                                              "step4_c.bag"};
  EXPECT_TRUE(is_complete_tactile_run("run_1", all));
  EXPECT_FALSE(is_complete_tactile_run("run_1.partial", all));
  EXPECT_FALSE(is_complete_tactile_run("calib_1", all));
  EXPECT_FALSE(is_complete_tactile_run("run_1", no_step3));
  EXPECT_FALSE(is_complete_tactile_run("run_1", wrong_ext));
}

TEST(BundleNames, EntryPathsLabelsAndSiblings) {
  EXPECT_EQ(bundle_device_entry_path("S1", "tactile/contact.npz"),
            "devices/S1/tactile/contact.npz");
  EXPECT_EQ(bundle_hand_model_entry_path(HandSide::Right), "user/hand-models/right_hand.urdf");
  EXPECT_EQ(bundle_hand_model_label(HandSide::Left), "hand_model.left");
  const std::string sibling = sibling_temp_dir("/a/run_1", "partial").string();
  // The id is random, so only its length of 32 and the text before it are compared.
  ASSERT_EQ(sibling.size(), std::string("/a/.run_1.partial.").size() + 32) << sibling;
  EXPECT_TRUE(sibling.starts_with("/a/.run_1.partial.")) << sibling;
  // With the trailing slash the path has no file name, so "dir" stands in for it and "/a" is the
  // parent.
  EXPECT_TRUE(sibling_temp_dir("/a/", "old").string().starts_with("/a/.dir.old."));
}

TEST(BundleArtifact, MakeKeepsAbsentReasonAndDisplaysThePath) {
  const auto a = BundleArtifact::make(std::nullopt, "hand_model.left", ArtifactState::Present,
                                      std::nullopt, fs::path("/h/left_hand.urdf"));
  // Absent values must remain absent, so that a user-level line can be told from a device's.
  EXPECT_FALSE(a.reason);
  EXPECT_FALSE(a.device_sn);
  EXPECT_EQ(a.path, "/h/left_hand.urdf");
}

}  // namespace
}  // namespace ovix::sdk
