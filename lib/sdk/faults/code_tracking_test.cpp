/*
 * Drives both registries through their public functions, without a device: frames are built by
 * hand and times are passed in, so nothing has to wait. The registries last for the whole process,
 * so each test removes its entry at the end.
 */
#include "sdk/faults/code_tracking.hpp"

#include <gtest/gtest.h>

namespace ovix::sdk {
namespace {

core::HmsCodesFrame codes_frame(std::vector<core::HmsErrorCode> codes,
                                std::uint32_t power_on_s = 600) {
  core::HmsCodesFrame f;
  f.power_on_s = power_on_s;
  f.codes = std::move(codes);
  return f;
}

TEST(CodeTracking, NewActivationsPerConnection) {
  register_code_tracking("SN-T", 5, 0x01);
  EXPECT_FALSE(new_code_activations("SN-T", 4, codes_frame({{7, 0x91}}), false, 64));
  auto first = new_code_activations(
      "SN-T", 5, codes_frame({{7, 0x91}, {2, 0x2002}, {7, 0x91}}, 725), false, 64);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->codes, (std::vector<std::string>{"01-07-0091", "01-02-2002"}));
  EXPECT_EQ(first->power_on_minutes, 12u);
  // Nothing is new, yet this frame matters: it drops component 2 from the active set, so its
  // return below counts as an activation.
  EXPECT_FALSE(new_code_activations("SN-T", 5, codes_frame({{7, 0x91}}), false, 64));
  // Back again after it cleared.
  auto again = new_code_activations("SN-T", 5, codes_frame({{2, 0x2002}}), false, 64);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->codes, (std::vector<std::string>{"01-02-2002"}));

  // An older connection does not replace a newer entry; a newer one does, with an empty set.
  register_code_tracking("SN-T", 3, 0x11);
  EXPECT_FALSE(new_code_activations("SN-T", 3, codes_frame({{1, 1}}), false, 64));
  register_code_tracking("SN-T", 9, 0x11);
  auto glove = new_code_activations("SN-T", 9, codes_frame({{1, 1}}), false, 64);
  ASSERT_TRUE(glove);
  EXPECT_EQ(glove->codes, (std::vector<std::string>{"11-01-0001"}));
  forget_code_tracking("SN-T");
  // Code 2 was not active before, so only the removed entry can explain the empty result.
  EXPECT_FALSE(new_code_activations("SN-T", 9, codes_frame({{1, 2}}), false, 64));
}

TEST(SdkRaisedCodes, SnapshotDropsExpiredCodes) {
  auto set = register_sdk_raised_codes("glove-a");
  const auto now = SdkRaisedCodes::Clock::now();
  set->raise(3, 0x2003, now + std::chrono::seconds(10));
  set->raise(1, 0x0003, now + std::chrono::seconds(1));
  auto codes = set->snapshot(now);
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_EQ(codes[0].code, 0x0003);
  // Two seconds on, the 1 s code has expired and the 10 s code remains.
  EXPECT_EQ(set->snapshot(now + std::chrono::seconds(2)).size(), 1u);
  EXPECT_EQ(find_sdk_raised_codes("glove-a"), set);
  auto newer = register_sdk_raised_codes("glove-a");
  remove_sdk_raised_codes("glove-a", set);  // not the current record: kept
  EXPECT_EQ(find_sdk_raised_codes("glove-a"), newer);
  remove_sdk_raised_codes("glove-a", newer);
  EXPECT_EQ(find_sdk_raised_codes("glove-a"), nullptr);
}

}  // namespace
}  // namespace ovix::sdk
