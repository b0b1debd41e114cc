/*
 * Pins the name rules with tables of accepted and refused names, the exact error texts, and the
 * shape of generated ids. The length limits are tested on both sides, and a generated user id is
 * fed back into the validator so that the two cannot drift apart.
 */
#include "sdk/storage/ids.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovix::sdk {
namespace {

struct NameCase {
  std::string name;
  bool valid;
};

// 80 bytes pass and 81 fail. The name with a NUL is built with an explicit length of 3, since a
// plain literal would end at the NUL and test just "a".
TEST(UserStorageId, AcceptsSafeNamesAndTheDefaultUser) {
  const std::vector<NameCase> cases = {
      {"", true},
      {"u_0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"alice.B_2-x", true},
      {std::string(80, 'a'), true},
      {std::string(81, 'a'), false},
      {".", false},
      {"..", false},
      {"...", true},
      {"registry.toml", false},
      {"registry.lock", false},
      {"registry.toml.tmp", false},
      {"registry.TOML", true},
      {"a/b", false},
      {"..\\x", false},
      {"a b", false},
      {std::string("a\0b", 3), false},
      {"caf\xc3\xa9", false},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_user_storage_id(c.name), c.valid);
  }
  const auto refused = validate_user_storage_id("../x");
  ASSERT_FALSE(refused);
  // The "Internal error: " prefix comes from `SdkError::message`, not from the storage code.
  EXPECT_EQ(refused.error().message(), "Internal error: invalid SDK user id for storage: ../x");
}

// Unlike a user id, an empty serial number is refused: no default device exists.
TEST(DeviceSn, AcceptsOneToSixtyFourSafeBytes) {
  const std::vector<NameCase> cases = {
      {"ZH2J001", true},
      {"SIM-hand.2_a", true},
      {std::string(64, '9'), true},
      {std::string(65, '9'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"../etc", false},
      {"a/b", false},
      {"C:x", false},
      {"sn\n", false},
      {std::string("sn\0", 3), false},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_device_sn(c.name), c.valid);
  }
  const auto refused = validate_device_sn("..");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            SdkError::internal("invalid device serial number '..'; expected a non-empty safe "
                               "device serial name"));
}

TEST(GeneratedIds, HaveTheirForms) {
  const std::string user = new_sdk_user_id();
  ASSERT_EQ(user.size(), 38u);
  EXPECT_EQ(user.substr(0, 2), "u_");
  // Index 16 follows "u_" (2), eight digits and a hyphen (9), and four digits and a hyphen (5).
  EXPECT_EQ(user[16], '4');  // version nibble
  EXPECT_TRUE(is_valid_user_storage_id(user));
  EXPECT_NE(user, new_sdk_user_id());

  const std::string temp = temporary_name_id();
  ASSERT_EQ(temp.size(), 32u);
  EXPECT_EQ(temp.find_first_not_of("0123456789abcdef"), std::string::npos) << temp;
}

}  // namespace
}  // namespace ovix::sdk
