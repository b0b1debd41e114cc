#include "commands/common/data_dir.hpp"

#include <gtest/gtest.h>

#include "support/env.hpp"

namespace ovix::cli {
namespace {

TEST(DataDir, HomeDirectoryJoinedWithOvix) {
  test::ScopedEnv env({{"USERPROFILE", ""}, {"HOME", "/h"}});
  EXPECT_EQ(ovix_data_dir(), std::filesystem::path("/h/.ovix"));
  env.set("USERPROFILE", "/p");
  EXPECT_EQ(ovix_data_dir(), std::filesystem::path("/p/.ovix"));
  // A relative value is no home directory: the account's home is used instead.
  env.set("USERPROFILE", std::nullopt);
  env.set("HOME", "relative");
  const auto from_account = ovix_data_dir();
  ASSERT_TRUE(from_account);
  EXPECT_TRUE(from_account->is_absolute());
  EXPECT_EQ(from_account->filename(), ".ovix");
}

}  // namespace
}  // namespace ovix::cli
