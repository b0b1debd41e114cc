/*
 * These tests check the structure and mirror symmetry of the built-in hand models, then which
 * model the online and offline paths choose. Each resolution test creates its TestHome first, puts
 * small model files on disk, builds a store with or without a user and may set
 * `calibration.hand_model_path` before asking for a model. The tiny models differ only in name and
 * transmitter offset, so comparing texts tells which file was used. Shared pointers are compared
 * as well, to tell a cached text from a freshly resolved one.
 */
#include "sdk/device/glove/handlers/hand_model.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "client/testing/log_capture.hpp"
#include "core/device_class.hpp"
#include "korvel/urdf/reader.hpp"
#include "sdk/storage/storage_test_home.hpp"

namespace ovix::sdk::glove {
namespace {

using client::testing::LogCapture;

// Parent directories are made first because ofstream does not create them. The stream is a
// temporary, so the file is flushed and closed when the statement ends, before a test reads it.
// Binary mode keeps the bytes equal to the text that is compared later.
void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A small valid model whose transmitter sits at `xyz` from the wrist.
std::string tiny_model(std::string_view name, std::string_view xyz) {
  // With a zero rpy the joint's origin is the whole wrist-to-transmitter transform, so an `xyz` of
  // "0.01 0.02 0.03" must come back as exactly that translation.
  return fmt::format(
      "<robot name=\"{}\"><link name=\"wrist\"/><link name=\"emf_tx_base\"/>"
      "<joint name=\"emf_tx_base_fixed\" type=\"fixed\"><parent link=\"wrist\"/>"
      "<child link=\"emf_tx_base\"/><origin xyz=\"{}\" rpy=\"0 0 0\"/></joint></robot>",
      name, xyz);
}

// No `user` leaves the store unbound, an empty string stands for the default user and "alice" for
// a named one. The table starts empty, so no model path is configured until a test sets it.
std::shared_ptr<SdkParamStore> store_of(std::optional<std::string> user) {
  return std::make_shared<SdkParamStore>("GLOVE-HM-1", core::kDeviceClassGlove, std::move(user),
                                         toml::table{}, false);
}

TEST(BuiltinHandModels, NamesCountsLimitsAndMirror) {
  auto right = korvel::urdf::parse_urdf(builtin_hand_urdf(HandSide::Right));
  auto left = korvel::urdf::parse_urdf(builtin_hand_urdf(HandSide::Left));
  ASSERT_TRUE(right) << right.error();
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(right->name, "right_hand");
  EXPECT_EQ(left->name, "left_hand");
  // Both sides must have the same shape. 47 joints for 48 links fits a tree in which every link
  // but the root hangs from one joint.
  for (const auto* robot : {&*right, &*left}) {
    EXPECT_EQ(robot->links.size(), 48u);
    EXPECT_EQ(robot->joints.size(), 47u);
    EXPECT_EQ(robot->links.front().name, "wrist");
    EXPECT_EQ(robot->joints.front().name, "emf_tx_base_fixed");
    std::size_t revolute = 0;
    for (const auto& joint : robot->joints) {
      // Other joint kinds are left out of both the limit check and the count, so 47 - 21 = 26
      // joints are not revolute.
      if (joint.kind != korvel::urdf::JointKind::Revolute) continue;
      ++revolute;
      ASSERT_TRUE(joint.limit) << joint.name;
      // The limits are compared exactly, not within a tolerance: the parsed text must give pi
      // rounded to ten decimals.
      EXPECT_EQ(joint.limit->lower, -3.1415926536) << joint.name;
      EXPECT_EQ(joint.limit->upper, 3.1415926536) << joint.name;
    }
    EXPECT_EQ(revolute, 21u);
  }
  // Joints are paired by index, so both models must list them in the same order; the name check
  // tells a reordering apart from a wrong origin.
  for (std::size_t i = 0; i < right->joints.size(); ++i) {
    const auto& r = right->joints[i].origin;
    const auto& l = left->joints[i].origin;
    SCOPED_TRACE(right->joints[i].name);
    EXPECT_EQ(left->joints[i].name, right->joints[i].name);
    EXPECT_NEAR(l.xyz[0], r.xyz[0], 1e-9);
    // Mirroring in Y negates y and the rotations about X and Z, while x, z and the rotation about
    // Y stay. A right-hand y of 0.02 becomes -0.02, a roll of 0.1 becomes -0.1.
    EXPECT_NEAR(l.xyz[1], -r.xyz[1], 1e-9);
    EXPECT_NEAR(l.xyz[2], r.xyz[2], 1e-9);
    EXPECT_NEAR(l.rpy[0], -r.rpy[0], 1e-9);
    EXPECT_NEAR(l.rpy[1], r.rpy[1], 1e-9);
    EXPECT_NEAR(l.rpy[2], -r.rpy[2], 1e-9);
  }
  for (HandSide side : {HandSide::Left, HandSide::Right}) {
    const std::string& text = builtin_hand_urdf(side);
    EXPECT_TRUE(text.starts_with("<?xml version='1.0' encoding='utf-8'?>\n<!-- Generated from"));
    EXPECT_EQ(&text, &builtin_hand_urdf(side));  // generated once
  }
}

// (Over 100 lines for its table alone: one row per user, configured path and side.)
TEST(HandModelResolution, WhichModelTheOnlinePathUses) {
  sdk::testing::TestHome home;
  const auto models = home.storage_root() / "users" / "alice" / "models";
  const auto elsewhere = home.path() / "elsewhere";
  // This is a readable, valid model, so the first row's refusal comes from the path naming the
  // other hand and not from a failed read.
  write_file(elsewhere / "Right_Hand_v2.urdf", tiny_model("right_hand", "0 0 0.01"));
  write_file(elsewhere / "notes.urdf", "this is not xml");
  // Only the right side has a user file, so alice's left-hand rows end at the built-in model. Its
  // offset of 0.02 tells it from the 0.01 of the file above.
  write_file(models / "right_hand.urdf", tiny_model("right_hand", "0 0 0.02"));
  std::filesystem::create_directories(elsewhere / "dir.urdf");

  struct Case {
    const char* name;
    std::optional<std::string> user;  // none: unbound
    std::optional<std::string> path;  // calibration.hand_model_path
    HandSide side;
    std::string expected;  // the text used
    // Expected beginnings of the log messages, in order.
    std::vector<std::string> lines;
  };
  const std::string left_builtin = builtin_hand_urdf(HandSide::Left);
  const std::string right_builtin = builtin_hand_urdf(HandSide::Right);
  // The second row's left_hand.urdf is never created, yet no read failure is expected: the
  // right-hand file beside it is loaded as the user's model. The two unreadable custom files fall
  // back to the built-in model even though alice has a right-hand file of her own.
  const Case cases[] = {
      {"opposite hand path on a left glove",
       "alice",
       (elsewhere / "Right_Hand_v2.urdf").string(),
       HandSide::Left,
       left_builtin,
       {"online hand_model: hand_side=Left but selected URDF path looks like opposite hand (" +
            (elsewhere / "Right_Hand_v2.urdf").string() + "), ignoring it",
        "hand_model: using built-in LEFT hand URDF"}},
      {"the user's left file on a right glove",
       "alice",
       (models / "left_hand.urdf").string(),
       HandSide::Right,
       tiny_model("right_hand", "0 0 0.02"),
       {"online hand_model: loading user hand model from " +
        (models / "right_hand.urdf").string()}},
      {"no path: the user's own file",
       "alice",
       std::nullopt,
       HandSide::Right,
       tiny_model("right_hand", "0 0 0.02"),
       {"online hand_model: loading user hand model from " +
        (models / "right_hand.urdf").string()}},
      {"no file for the side",
       "alice",
       std::nullopt,
       HandSide::Left,
       left_builtin,
       {"hand_model: using built-in LEFT hand URDF"}},
      {"not a URDF",
       "alice",
       (elsewhere / "notes.urdf").string(),
       HandSide::Right,
       right_builtin,
       {"online hand_model: loading custom hand_model_path from " +
            (elsewhere / "notes.urdf").string(),
        "online hand_model: failed to read custom hand_model_path (" +
            (elsewhere / "notes.urdf").string() +
            "), trying fallback: not a URDF robot description: ",
        "hand_model: using built-in RIGHT hand URDF"}},
      {"a directory",
       "alice",
       (elsewhere / "dir.urdf").string(),
       HandSide::Right,
       right_builtin,
       {"online hand_model: loading custom hand_model_path from " +
            (elsewhere / "dir.urdf").string(),
        "online hand_model: failed to read custom hand_model_path (" +
            (elsewhere / "dir.urdf").string() + "), trying fallback: not a regular file",
        "hand_model: using built-in RIGHT hand URDF"}},
      {"default user",
       "",
       std::nullopt,
       HandSide::Right,
       right_builtin,
       {"online hand_model: default SDK user uses built-in default URDF",
        "hand_model: using built-in RIGHT hand URDF"}},
      {"unbound store",
       std::nullopt,
       std::nullopt,
       HandSide::Left,
       left_builtin,
       {"online hand_model: SDK user unavailable (store unbound); using built-in default URDF",
        "hand_model: using built-in LEFT hand URDF"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store for each row keeps one row's cached text from answering the next.
    auto store = store_of(c.user);
    if (c.path) {
      ASSERT_TRUE(
          store->set_value("calibration.hand_model_path", toml::value<std::string>(*c.path)));
    }
    // Capturing starts after the store is set up, so the messages counted below come from the
    // resolution alone.
    LogCapture logs;
    auto text = hand_model_for_side(*store, c.side);
    EXPECT_EQ(*text, c.expected);
    auto messages = logs.messages();
    // This must stop the test on a mismatch, since the loop below indexes `c.lines` by the number
    // of messages.
    ASSERT_EQ(messages.size(), c.lines.size()) << logs.all();
    // Only the beginnings are compared, because the "not a URDF" row ends with the parser's own
    // reason.
    for (std::size_t i = 0; i < messages.size(); ++i)
      EXPECT_TRUE(messages[i].starts_with(c.lines[i])) << messages[i];
    // The built-in text is recorded too, not just a user's file.
    EXPECT_EQ(store->get_string("hand_model_content"), c.expected);
    // Equal pointers, not merely equal texts, show that the second call reused the first result.
    EXPECT_EQ(hand_model_for_side(*store, c.side), text);  // cached
  }
}

TEST(HandModelResolution, SettingThePathMovesTheGenerationAndEmptiesTheCache) {
  sdk::testing::TestHome home;
  auto store = store_of("alice");
  auto first = hand_model_for_side(*store, HandSide::Left);
  // Read after the first resolution, so that the difference below covers `set_value` alone.
  const std::uint64_t before = store->revision();
  const auto path = home.path() / "model_v3.urdf";
  write_file(path, tiny_model("left_hand", "0.01 0.02 0.03"));
  ASSERT_TRUE(
      store->set_value("calibration.hand_model_path", toml::value<std::string>(path.string())));
  EXPECT_EQ(store->revision(), before + 1);
  auto second = hand_model_for_side(*store, HandSide::Left);
  // `first` still holds the old text, so its address cannot be reused and differing pointers mean
  // a new result.
  EXPECT_NE(first, second);
  EXPECT_EQ(*second, tiny_model("left_hand", "0.01 0.02 0.03"));
  auto transform = wrist_to_emf_tx(*store, HandSide::Left);
  ASSERT_TRUE(transform);
  EXPECT_EQ(transform->translation, (std::array<float, 3>{0.01f, 0.02f, 0.03f}));
}

TEST(HandModelResolution, OfflinePath) {
  sdk::testing::TestHome home;
  auto store = store_of("alice");
  const auto path = home.path() / "explicit.urdf";
  write_file(path, tiny_model("right_hand", "0 0 0"));
  auto chosen = select_offline_hand_model(*store, HandSide::Right, path);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->source, HandModelSource::Explicit);
  // A missing explicit file is an error; it does not fall back to the user's or the built-in
  // model.
  auto missing = select_offline_hand_model(*store, HandSide::Right, home.path() / "none.urdf");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      missing.error().message().starts_with("Internal error: failed to read explicit urdf_path (" +
                                            (home.path() / "none.urdf").string() + "): "))
      << missing.error().message();
  LogCapture logs;
  auto builtin = select_offline_hand_model(*store, HandSide::Left, std::nullopt);
  ASSERT_TRUE(builtin);
  EXPECT_EQ(builtin->source, HandModelSource::BuiltIn);
  EXPECT_EQ(builtin->urdf, builtin_hand_urdf(HandSide::Left));
  EXPECT_TRUE(logs.has("offline hand_model: SN=GLOVE-HM-1 using built-in default URDF for Left"));
  // This holds after all three selections on the same store: explicit, failed and built-in.
  EXPECT_FALSE(store->get_string("hand_model_content"));  // the offline path records nothing
}

}  // namespace
}  // namespace ovix::sdk::glove
