/*
 * Checks the tables of virtual resources and the rules that decide which of their entries a device
 * lists. The tests look up single records by device class and name, or pass a class table and a
 * set of real resource names through available_virtual_entries and compare the names that come
 * back. The helpers full_glove and names supply the fullest input and turn the returned records
 * into strings. Counts and names are compared exactly, so a change to a table has to be matched
 * here.
 */
#include "sdk/device/virtual_resources.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "sdk/subscription_hub/subscription_hub.hpp"

namespace ovix::sdk {
namespace {

// The real resources of a glove with every input the glove table names.
std::unordered_set<std::string> full_glove() {
  // Fifteen names. With all of them present the glove listing reaches its full 47 entries, so a
  // test that erases one sees just the effect of that name.
  return {"emf_raw_data",    "emf_calib_data", "emf_spatial_calib_data",
          "hand_side",       "upgrade_data",   "upgrade_status",
          "upgrade_control", "imu_raw/palm",   "imu_raw/thumb",
          "imu_raw/index",   "imu_raw/middle", "imu_raw/ring",
          "imu_raw/pinky",   "tactile_zones",  "tactile"};
}

// The names the hub lists for a device of `device_class` with resources `real`.
std::vector<std::string> names(std::uint8_t device_class,
                               const std::unordered_set<std::string>& real, bool hidden,
                               bool topics) {
  std::vector<std::string> out;
  // The order of the returned records is kept, which lets a test check the first and last name.
  for (const auto* spec :
       available_virtual_entries(virtual_resource_specs(device_class), real, hidden, topics)) {
    out.emplace_back(spec->name);
  }
  return out;
}

bool listed(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

TEST(VirtualResources, TablesPerClass) {
  // The glove count is asserted again in the listing test, so a new glove entry changes both
  // numbers.
  EXPECT_EQ(virtual_resource_specs(core::kDeviceClassGlove).size(), 47u);
  EXPECT_EQ(virtual_resource_specs(core::kDeviceClassHand2).size(), 13u);
  EXPECT_EQ(virtual_resource_specs(core::kDeviceClassExample).size(), 1u);
  EXPECT_TRUE(virtual_resource_specs(core::kDeviceClassDefault).empty());
  EXPECT_TRUE(virtual_resource_specs(core::kDeviceClassHand1).empty());
  // Every glove resource and the hidden flag are given here, and still nothing is listed, since
  // this class has an empty table.
  EXPECT_TRUE(names(core::kDeviceClassDefault, full_glove(), true, false).empty());
}

TEST(VirtualResources, FlagWordAndAccess) {
  const auto* tf_static = find_virtual_spec(core::kDeviceClassGlove, "tf_static");
  ASSERT_NE(tf_static, nullptr);
  EXPECT_EQ(tf_static->value_schema_id(), 0x8004);
  EXPECT_TRUE(tf_static->is_global());
  EXPECT_FALSE(tf_static->is_hidden());
  EXPECT_EQ(virtual_interval_ms(*tf_static), 1000u);
  EXPECT_TRUE(tf_static->can_sub());
  EXPECT_FALSE(tf_static->can_get());

  // A record that is read and written but not subscribed to, where tf_static is subscribed to but
  // not read.
  const auto* sensitivity =
      find_virtual_spec(core::kDeviceClassGlove, "algorithms.tactile_binary.sensitivity");
  ASSERT_NE(sensitivity, nullptr);
  EXPECT_TRUE(sensitivity->can_get());
  EXPECT_TRUE(sensitivity->can_set());
  EXPECT_FALSE(sensitivity->can_sub());
  EXPECT_EQ(sensitivity->value_schema_id(), 10);

  const auto* upgrade = find_virtual_spec(core::kDeviceClassGlove, "upgrade");
  ASSERT_NE(upgrade, nullptr);
  EXPECT_TRUE(upgrade->can_exec());
  EXPECT_TRUE(upgrade->is_hidden());
  EXPECT_EQ(upgrade->value_schema_id(), 0);

  const auto* image = find_virtual_spec(core::kDeviceClassHand2, "fingertip/ring/image");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->value_schema_id(), 0x8103);
  EXPECT_TRUE(image->is_hidden());
  // The size is asserted before inputs[0] is read, since an empty list must not be indexed.
  ASSERT_EQ(image->inputs.size(), 1u);
  EXPECT_EQ(image->inputs[0], "fingertip/ring/data");
  EXPECT_EQ(virtual_interval_ms(*find_virtual_spec(core::kDeviceClassHand2, "diagnostics")), 1000u);
  // A record without an interval gives no value, not an interval of 0.
  EXPECT_EQ(virtual_interval_ms(*find_virtual_spec(core::kDeviceClassHand2, "joint_states")),
            std::nullopt);
  // The lookup stays within one class: tf is a glove entry, as the listing test shows, and is not
  // found for this one.
  EXPECT_EQ(find_virtual_spec(core::kDeviceClassHand2, "tf"), nullptr);
}

TEST(VirtualResources, GloveListingFollowsInputs) {
  auto all = names(core::kDeviceClassGlove, full_glove(), false, false);
  // Without the hidden flag 21 of the 47 entries remain, so 26 are listed only on request.
  EXPECT_EQ(all.size(), 21u);
  EXPECT_EQ(names(core::kDeviceClassGlove, full_glove(), true, false).size(), 47u);

  auto without_calib = full_glove();
  without_calib.erase("emf_calib_data");
  auto list = names(core::kDeviceClassGlove, without_calib, true, false);
  // One missing real resource takes nine entries with it. An input may itself be a virtual entry,
  // so a loss can pass on to entries that need the erased name only through another one.
  for (const char* gone :
       {"emf_poses", "hand_joint_angles", "hand_skeleton", "tip_poses", "tactile_point_cloud",
        "tactile_residual", "tactile_binary", "emf_poses_structural", "synthesized/tip_poses"}) {
    EXPECT_FALSE(listed(list, gone)) << gone;
  }
  EXPECT_TRUE(listed(list, "imu_data/palm"));
  EXPECT_TRUE(listed(list, "tf"));

  // The optional parameter is not an input: emf_poses stays.
  auto without_spatial = full_glove();
  without_spatial.erase("emf_spatial_calib_data");
  list = names(core::kDeviceClassGlove, without_spatial, false, false);
  EXPECT_TRUE(listed(list, "emf_poses"));
  EXPECT_TRUE(listed(list, "tactile_binary"));

  // With topics set, calibration.tip_offsets is absent, while tf_static, which can be subscribed
  // to, is listed.
  auto topics = names(core::kDeviceClassGlove, full_glove(), false, true);
  EXPECT_FALSE(listed(topics, "calibration.tip_offsets"));
  EXPECT_TRUE(listed(topics, "tf_static"));
  // Listing keeps table order.
  EXPECT_EQ(all.front(), "visualization.waist_to_wrist_offset.position");
  EXPECT_EQ(all.back(), "tf");
}

TEST(VirtualResources, HandListing) {
  // Only the thumb has its data resource, so one image entry appears and none for the other
  // fingers. The whole vector is compared, so order and extra entries count too.
  std::unordered_set<std::string> real = {"realtime_stream", "fingertip/thumb/data"};
  auto list = names(core::kDeviceClassHand2, real, true, true);
  EXPECT_EQ(list, (std::vector<std::string>{"joint_states", "joint_diagnostics", "diagnostics",
                                            "fingertip/thumb/image"}));
}

TEST(VirtualResources, GlobalTopics) {
  // The check takes a name without a device class, and an unknown name is simply not global.
  EXPECT_TRUE(is_global_virtual_topic("tf"));
  EXPECT_TRUE(is_global_virtual_topic("tf_static"));
  EXPECT_FALSE(is_global_virtual_topic("emf_poses"));
  EXPECT_FALSE(is_global_virtual_topic("joint_states"));
  EXPECT_FALSE(is_global_virtual_topic("nothing"));
}

TEST(VirtualResources, ExecutorSpecs) {
  // An action without an executor gives null, as calibrate_imu does at the end of this test.
  const auto* upgrade = executor_spec_for_action("upgrade");
  ASSERT_NE(upgrade, nullptr);
  ASSERT_EQ(upgrade->required.size(), 1u);
  EXPECT_EQ(upgrade->required[0], "file_path");
  const auto* calibrate = executor_spec_for_action("calibrate");
  ASSERT_NE(calibrate, nullptr);
  EXPECT_TRUE(std::find(calibrate->accepted.begin(), calibrate->accepted.end(),
                        "recording_source") != calibrate->accepted.end());
  EXPECT_EQ(calibrate->device_type, 1);
  EXPECT_EQ(executor_spec_for_action("rollback")->device_type, 2);
  EXPECT_EQ(executor_spec_for_action("calibrate_imu"), nullptr);
}

}  // namespace
}  // namespace ovix::sdk

namespace ovix::sdk {
namespace {

// The class tables are checked acyclic when compiled; a table that is not (a test catalog)
// lists neither record of a cycle nor one that needs it, and the rest as usual.
TEST(VirtualResources, ACycleIsUnavailable) {
  static constexpr std::string_view a_in[] = {"real", "b"};
  static constexpr std::string_view b_in[] = {"a"};
  static constexpr std::string_view c_in[] = {"real"};
  static constexpr std::string_view d_in[] = {"c", "a"};
  // a needs b and b needs a, so neither can be settled first. c needs only real and is listed. d
  // has c but also needs a, so it falls with the cycle.
  const VirtualResourceSpec table[] = {
      {"a", a_in, {}, {Access::Sub}, 0},
      {"b", b_in, {}, {Access::Sub}, 0},
      {"c", c_in, {}, {Access::Sub}, 0},
      {"d", d_in, {}, {Access::Sub}, 0},
  };
  // This vector hides the helper function of the same name for the rest of the test.
  std::vector<std::string> listed;
  for (const auto* spec : available_virtual_entries(table, {"real"}, false, true)) {
    listed.emplace_back(spec->name);
  }
  EXPECT_EQ(listed, std::vector<std::string>{"c"});
  // With no real resource c loses its only input as well, and nothing is left.
  EXPECT_TRUE(available_virtual_entries(table, {}, false, true).empty());
}

}  // namespace
}  // namespace ovix::sdk
