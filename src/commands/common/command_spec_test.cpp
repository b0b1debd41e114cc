/*
 * Checks the device and selector rules from two sides: through the help of the real command tree,
 * and directly through the record lookup. The real tree is built once and shared read-only; the
 * test that places the "Applies to:" line in a made-up text annotates a small tree of its own.
 * Expected values are written out by hand instead of being read from the records, so an edit to a
 * record must be repeated here.
 */
#include "commands/common/command_spec.hpp"

#include <gtest/gtest.h>

#include "args/help.hpp"
#include "commands/common/cli_definition.hpp"

namespace ovix::cli {
namespace {

// Built on the first call and const from then on, so no test can change what another sees. The
// tests expect cli_command() to return a tree that is already annotated.
const args::Command& root() {
  static const args::Command tree = cli_command();
  return tree;
}

// An empty path gives the root. An unknown word throws with that word in the message, which fails
// the test instead of following a null pointer.
const args::Command& command_at(std::vector<std::string> path) {
  const args::Command* cmd = &root();
  for (const std::string& w : path) {
    cmd = cmd->find_subcommand(w);
    if (cmd == nullptr) throw std::runtime_error("no command " + w);
  }
  return *cmd;
}

/// The long option names of the selectors that the command's help still lists.
std::vector<std::string> visible_selectors(const args::Command& cmd) {
  std::vector<std::string> out;
  // Looks up by id but collects long names, which differ for one selector: the id "device_type"
  // has the long name "type". That is why the expected lists below say "type".
  for (const char* id : {"sn", "handedness", "device_type", "address", "timeout"}) {
    const args::Arg* a = cmd.find_arg(id);
    if (a != nullptr && !a->hidden) out.push_back(a->long_name);
  }
  return out;
}

// Returns the first such line without its newline, or an empty string when there is none. The line
// may be the last one with no newline after it, hence the second npos case.
std::string applies_line(const args::Command& cmd) {
  const std::size_t at = cmd.after_help.find("Applies to: ");
  if (at == std::string::npos) return "";
  const std::size_t end = cmd.after_help.find('\n', at);
  return cmd.after_help.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(CommandSpec, HelpAnnotationPerCommand) {
  struct Case {
    std::vector<std::string> path;
    std::string applies;
    std::vector<std::string> selectors;
  };
  const std::vector<std::string> all = {"sn", "handedness", "type", "address", "timeout"};
  // The first five cases have no record, so they show no line and keep all five selectors. "logs
  // list" and "user" do have a record, with selectors 0, so they also show no line but list no
  // selector. The two outcomes must stay distinct.
  const Case cases[] = {
      {{}, "", all},
      {{"device"}, "", all},
      {{"logs"}, "", all},
      {{"calib"}, "", all},
      {{"record"}, "", all},
      {{"device", "list"}, "Applies to: ovix_glove, ovix_hand_2, simulated_hand", all},
      {{"set"},
       "Applies to: ovix_glove, ovix_hand_2, simulated_hand",
       {"sn", "address", "timeout"}},
      {{"upgrade"},
       "Applies to: ovix_hand, ovix_hand_2, ovix_glove",
       {"sn", "handedness", "type", "address"}},
      {{"upgrade", "rollback"}, "Applies to: ovix_hand_2", {"sn", "address"}},
      {{"viz"}, "Applies to: ovix_hand_2, ovix_glove", all},
      {{"logs", "dump"}, "Applies to: ovix_glove, ovix_hand_2, simulated_hand", {"sn"}},
      {{"logs", "list"}, "", {}},
      {{"user", "list"}, "", {}},
      {{"user"}, "", {}},
      {{"completions"}, "", {}},
      {{"calib", "tactile"}, "Applies to: ovix_glove", {"sn", "timeout"}},
      {{"device", "reboot"}, "Applies to: ovix_hand_2, ovix_glove", {"sn"}},
  };
  for (const Case& c : cases) {
    const args::Command& cmd = command_at(c.path);
    EXPECT_EQ(applies_line(cmd), c.applies) << cmd.name;
    EXPECT_EQ(visible_selectors(cmd), c.selectors) << cmd.name;
  }
}

// Both paths use the same record. The whole after-help is compared, so text added to only one of
// the two commands fails as well.
TEST(CommandSpec, SubIsAnnotatedLikeGet) {
  EXPECT_EQ(command_at({"sub"}).after_help, command_at({"get"}).after_help);
  EXPECT_EQ(visible_selectors(command_at({"sub"})), visible_selectors(command_at({"get"})));
}

TEST(CommandSpec, AppliesLineGoesBeforeTheFirstDocsLine) {
  args::Command cmd("get", "Read");
  // The trailing newline is deliberate input: splitting and joining drops it, so the expected text
  // ends at "four".
  cmd.after_help = "one\ntwo\nDocs: https://x\nfour\n";
  args::Command top("ovix", "");
  // The parent must be named "ovix", because the lookup uses the joined path "ovix get".
  top.subcommand(std::move(cmd));
  annotate_command_tree(top);
  EXPECT_EQ(top.subcommands[0].after_help,
            "one\ntwo\nApplies to: ovix_glove, ovix_hand_2, simulated_hand\nDocs: https://x\nfour");
}

// With no line starting with "Docs:", the new line goes last and no newline follows it.
TEST(CommandSpec, AppliesLineIsAppendedToExistingAfterHelp) {
  const std::string& after = command_at({"viz"}).after_help;
  EXPECT_TRUE(after.starts_with("Examples:\n  ovix viz\n"));
  EXPECT_TRUE(after.ends_with("without a total time limit.\nApplies to: ovix_hand_2, ovix_glove"));
}

TEST(CommandSpec, RecordLookupAndSelectorsToHide) {
  EXPECT_EQ(command_spec_for("ovix"), nullptr);
  EXPECT_EQ(command_spec_for("ovix device"), nullptr);
  EXPECT_EQ(command_spec_for("ovix logs"), nullptr);
  // Stops the test here if the rule is missing, before the next line dereferences the pointer.
  ASSERT_NE(command_spec_for("ovix set"), nullptr);
  EXPECT_EQ(command_spec_for("ovix set")->selectors, 0x59);
  // No rule names this path; it is found through the prefix rule "ovix user ".
  EXPECT_EQ(command_spec_for("ovix user rename")->selectors, 0x00);
  EXPECT_EQ(command_spec_for("ovix record list")->target_policy.kind, TargetPolicy::Kind::NoDevice);
  EXPECT_EQ(command_spec_for("ovix sub")->default_timeout, std::chrono::seconds(5));
  EXPECT_EQ(command_spec_for("ovix viz")->default_timeout, std::chrono::seconds(10));
  EXPECT_FALSE(command_spec_for("ovix doctor")->default_timeout.has_value());
  EXPECT_EQ(selectors_to_hide(0),
            (std::vector<std::string>{"sn", "handedness", "device_type", "address", "timeout"}));
  // 0x09 is bit 0 (sn) plus bit 3 (address), so the other three ids come back in bit order.
  EXPECT_EQ(selectors_to_hide(0x09),
            (std::vector<std::string>{"handedness", "device_type", "timeout"}));
  EXPECT_TRUE(selectors_to_hide(0x1F).empty());
  // A kind outside the known ones still gets a printable name.
  EXPECT_EQ(device_kind_name({1, 9}), "unknown");
}

// Each record as the table gives it, the two byte fields as the numbers the table carries
// (prompt 0/1, access 0 none, 1 reads, 2 writes): a field set on the wrong record, or a
// selector bit lost in naming them, changes a command's checks.
TEST(CommandSpec, EveryRecordCarriesTheTablesValues) {
  struct Case {
    std::string_view path;
    AppliesTo::Kind applies;
    std::vector<DeviceKind> only;
    TargetPolicy::Kind policy;
    int default_timeout_s;  ///< -1: none
    int prompt;
    int access;
    int selectors;
  };
  using AK = AppliesTo::Kind;
  using TK = TargetPolicy::Kind;
  // The selector numbers are sums of bits: 0x0F is the first four selectors without timeout, 0x49
  // is sn 0x01 + address 0x08 + requires-sn-or-address 0x40, 0x31 is sn 0x01 + timeout 0x10 +
  // requires-sn 0x20, and 0x21 is sn with requires-sn. For `All` the `only` list is empty, since
  // its kinds are filled in by applies_to_kinds and not stored.
  const Case cases[] = {
      {"ovix device list", AK::All, {}, TK::Every, 10, 0, 1, 0x1F},
      {"ovix resources", AK::All, {}, TK::One, 5, 0, 1, 0x1F},
      {"ovix get", AK::All, {}, TK::One, 5, 0, 1, 0x1F},
      {"ovix set", AK::All, {}, TK::One, 5, 0, 2, 0x59},
      {"ovix sub", AK::All, {}, TK::One, 5, 0, 1, 0x1F},
      {"ovix upgrade", AK::Only, {kOvixHand, kOvixHand2, kOvixGlove}, TK::Every, -1, 0, 2, 0x0F},
      {"ovix upgrade rollback", AK::Only, {kOvixHand2}, TK::One, -1, 0, 2, 0x49},
      {"ovix viz", AK::Only, {kOvixHand2, kOvixGlove}, TK::One, 10, 1, 1, 0x1F},
      {"ovix doctor", AK::All, {}, TK::Every, -1, 0, 1, 0x0F},
      {"ovix logs dump", AK::All, {}, TK::Every, -1, 0, 1, 0x01},
      {"ovix logs export", AK::All, {}, TK::Every, -1, 0, 1, 0x0F},
      {"ovix calib hand-model", AK::Only, {kOvixGlove}, TK::One, -1, 1, 2, 0x0F},
      {"ovix calib tactile", AK::Only, {kOvixGlove}, TK::One, -1, 0, 2, 0x31},
      {"ovix device set-ip", AK::Only, {kOvixHand2, kOvixGlove}, TK::One, -1, 0, 2, 0x21},
      {"ovix device reboot", AK::Only, {kOvixHand2, kOvixGlove}, TK::One, -1, 0, 2, 0x21},
      {"ovix user", AK::NotApplicable, {}, TK::NoDevice, -1, 0, 0, 0x00},
      {"ovix user import", AK::NotApplicable, {}, TK::NoDevice, -1, 0, 0, 0x00},
      {"ovix record teleop", AK::NotApplicable, {}, TK::NoDevice, -1, 0, 0, 0x00},
      {"ovix logs path", AK::NotApplicable, {}, TK::NoDevice, -1, 0, 0, 0x00},
      {"ovix logs list", AK::NotApplicable, {}, TK::NoDevice, -1, 0, 0, 0x00},
      {"ovix update", AK::NotApplicable, {}, TK::NoDevice, -1, 0, 0, 0x00},
      {"ovix completions", AK::NotApplicable, {}, TK::NoDevice, -1, 0, 0, 0x00},
  };
  for (const Case& c : cases) {
    // Adds the path to each failure message of this round, since the checks below print only
    // values.
    SCOPED_TRACE(std::string(c.path));
    const CommandSpec* spec = command_spec_for(c.path);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->applies_to.kind, c.applies);
    EXPECT_EQ(spec->applies_to.only, c.only);
    EXPECT_EQ(spec->target_policy.kind, c.policy);
    // The count is a limit for `AtMost`, which none of these records uses, so it keeps its
    // default.
    EXPECT_EQ(spec->target_policy.count, 0u);
    if (c.default_timeout_s < 0) {
      EXPECT_FALSE(spec->default_timeout.has_value());
    } else {
      // The record stores nanoseconds and the comparison converts units, so 10 matches
      // 10,000,000,000 ns. An empty optional compares unequal and fails here.
      EXPECT_EQ(spec->default_timeout, std::chrono::seconds(c.default_timeout_s));
    }
    EXPECT_FALSE(spec->timeout_bounds.has_value());
    EXPECT_EQ(spec->allows_prompt ? 1 : 0, c.prompt);
    EXPECT_EQ(static_cast<int>(spec->access), c.access);
    EXPECT_EQ(spec->selectors, c.selectors);
  }
}

// Hiding must only drop the selector from the help: the argument has to remain in the command,
// still marked global.
TEST(CommandSpec, HiddenSelectorsStillParse) {
  const args::Command& list = command_at({"logs", "list"});
  const args::Arg* sn = list.find_arg("sn");
  ASSERT_NE(sn, nullptr);
  EXPECT_TRUE(sn->hidden);
  EXPECT_TRUE(sn->global);
}

}  // namespace
}  // namespace ovix::cli
