/*
 * Covers the access check over both kinds of listing, together with the merging and naming of
 * marks beneath it. The first half feeds capability entries with raw access bits, and the second
 * feeds listed resources whose marks may be absent and several candidate names. Refusals are
 * compared by their full message, so the order of the operation names counts as well.
 */
#include "commands/param/resource_access.hpp"

#include <gtest/gtest.h>

#include "commands/param/resource_access_test_support.hpp"

namespace ovix::cli {
namespace {

// Sets only the path and the access bits, the two members that resource_access_entries reads.
client::ResourceEntry entry(std::string path, std::uint8_t access) {
  client::ResourceEntry e;
  e.path = std::move(path);
  e.access = access;
  return e;
}

TEST(ResourceAccess, EntriesOfOnePathAreMerged) {
  using namespace client;
  const std::vector<ResourceEntry> resources = {
      entry("other", kAccessPub), entry("gain", kAccessGet), entry("x", kAccessSet),
      entry("gain", kAccessSet), entry("gain", kAccessExec)};
  const auto entries = resource_access_entries(resources);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].flags, (AccessFlags{false, false, false, true, false}));
  // Starts behind the first "gain" entry, as the check itself does. What remains is "x" and two
  // more "gain" entries, which add set and exec to the get passed as `found`.
  const std::vector<ResourceAccessEntry> rest(entries.begin() + 2, entries.end());
  EXPECT_EQ(merged_access_flags(rest, "gain", entries[1].flags),
            (AccessFlags{true, true, false, false, true}));
  EXPECT_EQ(allowed_operation_names({true, true, true, true, true}),
            (std::vector<std::string>{"get", "set", "sub", "pub", "exec"}));
  EXPECT_TRUE(allowed_operation_names({}).empty());
}

TEST(ResourceAccess, Check) {
  using namespace client;
  // The marks of "sensor.gain" are spread over two entries: get comes from the first, sub and pub
  // from the second. Both get and sub therefore pass, while set is refused with "get, sub, pub".
  const std::vector<ResourceEntry> resources = {
      entry("sensor.gain", kAccessGet), entry("sensor.gain", kAccessSub | kAccessPub),
      entry("cmd", kAccessExec), entry("state", kAccessGet | kAccessSet)};
  EXPECT_FALSE(check_resource_access(resources, "sensor.gain", ResourceOperation::Get, "SN1"));
  EXPECT_FALSE(check_resource_access(resources, "sensor.gain", ResourceOperation::Sub, "SN1"));
  EXPECT_FALSE(check_resource_access(resources, "state", ResourceOperation::Set, "SN1"));
  // A path that is not listed passes.
  EXPECT_FALSE(check_resource_access(resources, "missing", ResourceOperation::Set, "SN1"));

  const auto refused =
      check_resource_access(resources, "sensor.gain", ResourceOperation::Set, "SN1");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message(),
            "'sensor.gain' does not support set. Supported operations: get, sub, pub. Run `ovix "
            "resources` to check what each resource supports");
  EXPECT_EQ(refused->device, "SN1");
  // An entry with no access bits is still a listed entry, so it is refused with "none", unlike the
  // missing path above.
  const auto none = check_resource_access({entry("cmd", 0)}, "cmd", ResourceOperation::Get, "SN2");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->message(),
            "'cmd' does not support get. Supported operations: none. Run `ovix resources` to check "
            "what each resource supports");
}

}  // namespace
}  // namespace ovix::cli

namespace ovix::cli {
namespace {

using test::listed;

// One constant for each mark, in the member order get, set, sub, pub, exec.
constexpr AccessFlags kGet{true, false, false, false, false};
constexpr AccessFlags kSet{false, true, false, false, false};
constexpr AccessFlags kSub{false, false, true, false, false};
constexpr AccessFlags kPub{false, false, false, true, false};
constexpr AccessFlags kExec{false, false, false, false, true};

TEST(ResourceAccessCandidates, TheFirstDecidingCandidateRules) {
  // "none" carries marks that are all false, so it decides and refuses. "blank" has a first entry
  // with no marks at all, so it does not decide, even though its second entry allows get. "split"
  // has one mark in each of two entries.
  const std::vector<ListedResource> resources = {
      listed("imu/palm", kSub),      listed("ctl", kExec),  listed("pub", kPub),
      listed("none", AccessFlags{}), listed("split", kGet), listed("split", kSet),
      listed("blank", std::nullopt), listed("blank", kGet), listed("a/b", kGet),
  };
  struct Case {
    std::vector<std::string> candidates;
    ResourceOperation op;
    // Empty means that the operation passes.
    std::optional<std::string> refused;  // the message, when refused
  };
  const std::vector<Case> cases = {
      {{"imu/palm"}, ResourceOperation::Sub, std::nullopt},
      {{"imu/palm"},
       ResourceOperation::Get,
       "'T' does not support get. Supported operations: sub. Run `ovix resources` to check what "
       "each resource supports"},
      {{"ctl"}, ResourceOperation::Set, std::nullopt},  // exec alone allows set
      {{"ctl"},
       ResourceOperation::Get,
       "'T' does not support get. Supported operations: exec. Run `ovix resources` to check what "
       "each resource supports"},
      {{"pub"},
       ResourceOperation::Sub,
       "'T' does not support sub. Supported operations: pub. Run `ovix resources` to check what "
       "each resource supports"},
      {{"none"},
       ResourceOperation::Get,
       "'T' does not support get. Supported operations: none. Run `ovix resources` to check what "
       "each resource supports"},
      {{"split"}, ResourceOperation::Get, std::nullopt},  // entries of one path merge
      {{"split"}, ResourceOperation::Set, std::nullopt},
      {{"missing"}, ResourceOperation::Set, std::nullopt},  // not listed: allowed
      // A first entry without marks does not decide; the path passes.
      {{"blank"}, ResourceOperation::Set, std::nullopt},
      // The dotted form is not listed; its slash form decides.
      {{"a.b", "a/b"}, ResourceOperation::Get, std::nullopt},
      {{"a.b", "a/b"},
       ResourceOperation::Sub,
       "'T' does not support sub. Supported operations: get. Run `ovix resources` to check what "
       "each resource supports"},
  };
  for (const Case& c : cases) {
    // "T" is none of the candidate names, so the messages show that a refusal names the path as
    // typed and not the candidate that decided.
    const auto refused = check_resource_access(resources, c.candidates, "T", c.op, "SN9");
    EXPECT_EQ(refused.has_value(), c.refused.has_value()) << c.candidates.front();
    // A mismatch is already reported by the line above, which lets the test go on; this guard
    // keeps the comparison from dereferencing an empty optional.
    if (refused && c.refused) {
      EXPECT_EQ(refused->message(), *c.refused);
      EXPECT_EQ(refused->device, "SN9");
    }
  }
}

}  // namespace
}  // namespace ovix::cli
