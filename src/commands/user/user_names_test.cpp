/*
 * Pins down the name rules, the import suggestions and the mapping from failure kinds to error and
 * exit codes. The users are built in memory, so no test reads the real registry.
 */
#include "commands/user/user_names.hpp"

#include <gtest/gtest.h>

namespace ovix::cli::user {
namespace {

// Builds a user with just an id and a display name. The shared default id is enough for tests that
// compare names only.
sdk::UserInfo named(std::string name, std::string id = "u_x") {
  sdk::UserInfo u;
  u.user_id = std::move(id);
  u.display_name = std::move(name);
  return u;
}

TEST(UserNames, TheNameRule) {
  const std::string rule =
      "user name must be 1\u201332 chars of letters, digits, '_' or '-', and must not start with "
      "'-'";
  // Covers both sides of each limit: 32 characters pass and 33 fail, and '-' is accepted inside or
  // at the end but not in front. The accented name fails because its first letter is two non-ASCII
  // bytes.
  const struct {
    std::string name;
    bool accepted;
  } cases[] = {
      {"a", true},       {std::string(32, 'x'), true},  {"al-1_ce", true}, {"a-", true},
      {"", false},       {std::string(33, 'x'), false}, {"-alice", false}, {"al ice", false},
      {"al.ice", false}, {"\xc3\xa9lise", false},  // é
      {"al/ice", false},
  };
  for (const auto& c : cases) {
    auto r = check_user_name(c.name);
    EXPECT_EQ(static_cast<bool>(r), c.accepted) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().message, rule);
      EXPECT_EQ(r.error().code(), CliErrorCode::InvalidValue);
    }
  }
}

TEST(UserNames, LookupIsExactAndChecksTheNameFirst) {
  // Two users share the name "alice" so that the test can show which one a lookup returns.
  const std::vector<sdk::UserInfo> users = {named("Default", ""), named("alice", "u_a"),
                                            named("alice", "u_b")};
  auto found = resolve_user_by_name(users, "alice");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->user_id, "u_a");  // the first in registry order

  auto other_case = resolve_user_by_name(users, "Alice");
  ASSERT_FALSE(other_case);
  EXPECT_EQ(other_case.error().message,
            "user 'Alice' not found; run `ovix user list` to see available users");
  EXPECT_EQ(other_case.error().code(), CliErrorCode::ObjectNotFound);

  // No user is called "-x" either, so `BadName` rather than `NotFound` proves that the shape is
  // checked before the search.
  auto refused = resolve_user_by_name(users, "-x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, UserFailureKind::BadName);

  // "Alice" counts as free beside "alice", the same exact comparison that the lookup uses.
  EXPECT_TRUE(ensure_user_name_free(users, "Alice", "taken"));
  auto taken = ensure_user_name_free(users, "alice", "user 'alice' already exists");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code(), CliErrorCode::ObjectExists);
}

TEST(UserNames, FirstFreeImportNameIgnoresAsciiCase) {
  // The first number is taken exactly and the second only when case is ignored, so the search must
  // reach 3 and leave the counter at 4.
  const std::vector<sdk::UserInfo> users = {named("Default", ""), named("imported_1"),
                                            named("IMPORTED_2")};
  std::int32_t counter = 1;
  EXPECT_EQ(first_free_import_name(counter, users), "imported_3");
  EXPECT_EQ(counter, 4);
  std::int32_t fresh = 1;
  EXPECT_EQ(first_free_import_name(fresh, std::vector<sdk::UserInfo>{named("Default", "")}),
            "imported_1");
}

TEST(UserNames, ATakenImportNameSuggestsTheRetry) {
  const std::vector<sdk::UserInfo> users = {named("Default", ""), named("ann")};
  // The message repeats the name as asked for, "Ann", although the registered user is "ann".
  const UserFailure quoted = import_name_taken_failure(users, "Ann", "/tmp/it's here.zip");
  EXPECT_EQ(quoted.message, "user 'Ann' already exists");
  EXPECT_EQ(quoted.code(), CliErrorCode::ObjectExists);
  EXPECT_EQ(quoted.hint, "ovix user import --as imported_1 -- '/tmp/it''s here.zip'");

  // The byte 0xff never occurs in valid UTF-8, so this path takes the hint that leaves the path
  // out.
  const UserFailure raw = import_name_taken_failure(users, "ann", "/tmp/\xff.zip");
  EXPECT_EQ(raw.hint, "Retry the same bundle path with --as imported_1.");
}

TEST(UserFailures, KindsGiveTheirCodesUnlessOverridden) {
  UserFailure f = UserFailure::make(UserFailureKind::NotFound, "x");
  EXPECT_EQ(f.code(), CliErrorCode::ObjectNotFound);
  EXPECT_EQ(exit_code_of_error(f.cli_error()), 2);
  // The kind is still `NotFound`; the override alone moves the exit code from 2 to 1.
  f.code_override = CliErrorCode::SdkError;
  EXPECT_EQ(exit_code_of_error(f.cli_error()), 1);
  const UserFailure quiet = UserFailure::interrupted("Cancelled.");
  EXPECT_TRUE(quiet.quiet);
  EXPECT_EQ(exit_code_of_error(quiet.cli_error()), 130);
  // Declining counts as a normal end with exit code 0, unlike the interrupted prompt above with
  // 130.
  EXPECT_EQ(exit_code_of_error(UserFailure::make(UserFailureKind::Cancelled, "c").cli_error()), 0);
  const UserFailure sdk = UserFailure::from_sdk(sdk::SdkError::internal("SDK user 'u' not found"));
  EXPECT_EQ(sdk.message, "Internal error: SDK user 'u' not found");
  EXPECT_EQ(sdk.code(), CliErrorCode::SdkError);
}

}  // namespace
}  // namespace ovix::cli::user
