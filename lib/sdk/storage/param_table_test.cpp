/*
 * Tests normalisation with a table of before and after texts, and the dotted-key helpers with one
 * table that is edited step by step. The normalisation cases are independent, as each parses its
 * own input. The dotted-key test is a sequence: later checks rely on what earlier inserts and
 * removals left behind.
 */
#include "sdk/storage/param_table.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ovix::sdk {
namespace {

toml::table parse(std::string_view text) { return toml::parse(text); }

// One run of normalize_param_table: the TOML text going in, the text expected to remain, and the
// expected return value. The last is separate because the table can lose its meta while the
// function still reports no change.
struct NormalizeCase {
  const char* name;
  std::uint8_t device_class;
  const char* before;
  const char* after;
  bool changed;
};

// Pairs each rewrite with a near miss that must survive, such as sensitivity 1.0 against 2.0, or
// matching against mixed offsets. The integer variants check that 1 and [0, 0, -90] are recognised
// as the defaults. The last case runs glove keys under another device class and expects them
// untouched.
TEST(NormalizeParamTable, AppliesTheGloveMigrationsAndDropsDefaults) {
  const std::vector<NormalizeCase> cases = {
      {"only meta", core::kDeviceClassGlove, "[meta]\ndevice_sn = \"X\"\n", "", true},
      {"empty tables only", core::kDeviceClassHand2, "[a.b]\n[c]\n", "", true},
      {"empty file", core::kDeviceClassGlove, "", "", false},
      {"unchanged", core::kDeviceClassGlove, "[calibration]\nhand_model_path = \"/m.urdf\"\n",
       "[calibration]\nhand_model_path = \"/m.urdf\"\n", false},
      // Dropping `meta` alone is no change: the next save writes it afresh anyway.
      {"meta beside values", core::kDeviceClassHand2, "x = 1\n[meta]\ndevice_sn = \"X\"\n",
       "x = 1\n", false},
      {"runtime and legacy keys", core::kDeviceClassGlove,
       "hand_model_content = \"<robot/>\"\n[calibration]\ntip_offsets = [1.0]\n"
       "[algorithms.tactile_binary]\nmodel_dir = \"/d\"\n",
       "", true},
      {"blank model paths", core::kDeviceClassGlove,
       "[calibration]\nhand_model_path = \"  \"\n[calibration.hand_model_paths]\n"
       "ovixhand = \"\"\novixhand2 = \"/k\"\n",
       "[calibration.hand_model_paths]\novixhand2 = \"/k\"\n", true},
      {"hand_1 moves to ovixhand", core::kDeviceClassGlove,
       "[calibration.hand_model_paths]\nhand_1 = \"/a.urdf\"\n",
       "[calibration.hand_model_paths]\novixhand = \"/a.urdf\"\n", true},
      {"ovixhand already set keeps its path", core::kDeviceClassGlove,
       "[calibration.hand_model_paths]\nhand_1 = \"/a.urdf\"\novixhand = \"/b.urdf\"\n",
       "[calibration.hand_model_paths]\novixhand = \"/b.urdf\"\n", true},
      {"ovixhand holding a non-string stays", core::kDeviceClassGlove,
       "[calibration.hand_model_paths]\nhand_2 = \"/a.urdf\"\novixhand2 = 3\n",
       "[calibration.hand_model_paths]\novixhand2 = 3\n", true},
      {"blank hand_2 is dropped", core::kDeviceClassGlove,
       "[calibration.hand_model_paths]\nhand_2 = \" \"\n", "", true},
      {"profile 2", core::kDeviceClassGlove, "[calibration]\nhand_profile = 2\n",
       "[calibration]\nhand_profile = \"ovixhand2\"\n", true},
      {"profile 1", core::kDeviceClassGlove, "[calibration]\nhand_profile = 1\n",
       "[calibration]\nhand_profile = \"ovixhand\"\n", true},
      {"profile 7 stays", core::kDeviceClassGlove, "[calibration]\nhand_profile = 7\n",
       "[calibration]\nhand_profile = 7\n", false},
      {"profile ovixhand1", core::kDeviceClassGlove,
       "[calibration]\nhand_profile = \" ovixhand1 \"\n",
       "[calibration]\nhand_profile = \"ovixhand\"\n", true},
      {"profile blank", core::kDeviceClassGlove, "[calibration]\nhand_profile = \"   \"\n", "",
       true},
      {"sensitivity 1.0", core::kDeviceClassGlove,
       "[algorithms.tactile_binary]\nsensitivity = 1.0\n", "", true},
      {"sensitivity integer 1", core::kDeviceClassGlove,
       "[algorithms.tactile_binary]\nsensitivity = 1\n", "", true},
      {"sensitivity 2 stays", core::kDeviceClassGlove,
       "[algorithms.tactile_binary]\nsensitivity = 2.0\n",
       "[algorithms.tactile_binary]\nsensitivity = 2.0\n", false},
      {"left default offsets with integers", core::kDeviceClassGlove,
       "[visualization.waist_to_wrist_offset]\nposition = [0.1, 0.15, 0.05]\nrpy = [0, 0, -90]\n",
       "", true},
      {"right default offsets", core::kDeviceClassGlove,
       "[visualization.waist_to_wrist_offset]\nposition = [0.1, -0.15, 0.05]\n"
       "rpy = [0.0, 0.0, 90.0]\n",
       "", true},
      {"mixed offsets stay", core::kDeviceClassGlove,
       "[visualization.waist_to_wrist_offset]\nposition = [0.1, 0.15, 0.05]\nrpy = [0, 0, 90]\n",
       "[visualization.waist_to_wrist_offset]\nposition = [0.1, 0.15, 0.05]\nrpy = [0, 0, 90]\n",
       false},
      {"other classes keep glove keys", core::kDeviceClassHand2,
       "hand_model_content = \"x\"\n[calibration]\nhand_profile = 1\n",
       "hand_model_content = \"x\"\n[calibration]\nhand_profile = 1\n", false},
  };
  for (const NormalizeCase& c : cases) {
    // Adds the case name to a failure message, since all cases share the same two expectations.
    SCOPED_TRACE(c.name);
    toml::table table = parse(c.before);
    EXPECT_EQ(normalize_param_table(c.device_class, table), c.changed);
    // Compares parsed tables rather than text, so key order and layout in the expected string do
    // not matter. On failure the actual table is printed.
    EXPECT_EQ(table, parse(c.after)) << table;
  }
}

// Covers the helpers together, because removal and pruning are best checked on a table that
// insertion has already extended.
TEST(DottedKeys, FindInsertRemove) {
  toml::table t = parse("a = 1\n[b]\nc = \"x\"\n");
  EXPECT_EQ(find_dotted(t, "b.c")->value<std::string>(), "x");
  EXPECT_EQ(find_dotted(t, "a.c"), nullptr);  // through a value
  EXPECT_EQ(find_dotted(t, "b.none"), nullptr);
  // An empty key is looked up as a single empty name, which this table does not have.
  EXPECT_EQ(find_dotted(t, ""), nullptr);

  // Neither d nor d.e exists yet, so this also checks that the missing tables on the way are
  // created.
  ASSERT_TRUE(insert_dotted(t, "d.e.f", toml::value<double>(2.5)));
  EXPECT_EQ(find_dotted(t, "d.e.f")->value<double>(), 2.5);

  // A full copy taken before the failing insert, to show afterwards that no part of "a.x.y" was
  // created.
  const toml::table before = t;
  const auto conflict = insert_dotted(t, "a.x.y", toml::value<bool>(true));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(),
            "Internal error: path conflict: expected table but found value");
  EXPECT_EQ(t, before);

  struct Segment {
    std::string_view key;
    std::optional<std::string_view> holding_value;
  };
  // The first three keys run through a value at their first, second and third segment; "d.e.f.g"
  // needs the 2.5 inserted above. "a" and "b.c" give none although they hold values, because just
  // the segments before the last are examined. A missing segment also gives none, since an insert
  // could create it.
  const Segment segments[] = {
      {"a.x.y", "a"},           {"b.c.d", "b.c"},      {"d.e.f.g", "d.e.f"},
      {"a", std::nullopt},      {"b.c", std::nullopt}, {"b.none.x", std::nullopt},
      {"none.x", std::nullopt},
  };
  for (const Segment& c : segments)
    EXPECT_EQ(segment_holding_value(t, c.key), c.holding_value) << c.key;

  const TomlNodePtr removed = remove_dotted(t, "b.c");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->value<std::string>(), "x");
  // The second removal finds the table b but no c in it. The next one fails earlier, because a
  // holds the integer 1 and cannot be a parent.
  EXPECT_EQ(remove_dotted(t, "b.c"), nullptr);
  EXPECT_EQ(remove_dotted(t, "a.b"), nullptr);
  // Removing b.c left b as an empty table, which pruning drops. d and d.e stay because f still
  // holds a value.
  prune_empty_tables(t);
  EXPECT_EQ(t, parse("a = 1\n[d.e]\nf = 2.5\n"));
}

}  // namespace
}  // namespace ovix::sdk
