#include "commands/common/command_spec.hpp"

#include <gtest/gtest.h>

#include "args/help.hpp"
#include "commands/common/cli_definition.hpp"

namespace ovix::cli {
namespace {

const args::Command& root() {
  static const args::Command tree = cli_command();
  return tree;
}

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
  for (const char* id : {"sn", "handedness", "device_type", "address", "timeout"}) {
    const args::Arg* a = cmd.find_arg(id);
    if (a != nullptr && !a->hidden) out.push_back(a->long_name);
  }
  return out;
}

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

TEST(CommandSpec, SubIsAnnotatedLikeGet) {
  EXPECT_EQ(command_at({"sub"}).after_help, command_at({"get"}).after_help);
  EXPECT_EQ(visible_selectors(command_at({"sub"})), visible_selectors(command_at({"get"})));
}

TEST(CommandSpec, AppliesLineGoesBeforeTheFirstDocsLine) {
  args::Command cmd("get", "Read");
  cmd.after_help = "one\ntwo\nDocs: https://x\nfour\n";
  args::Command top("ovix", "");
  top.subcommand(std::move(cmd));
  annotate_command_tree(top);
  EXPECT_EQ(top.subcommands[0].after_help,
            "one\ntwo\nApplies to: ovix_glove, ovix_hand_2, simulated_hand\nDocs: https://x\nfour");
}

TEST(CommandSpec, AppliesLineIsAppendedToExistingAfterHelp) {
  const std::string& after = command_at({"viz"}).after_help;
  EXPECT_TRUE(after.starts_with("Examples:\n  ovix viz\n"));
  EXPECT_TRUE(after.ends_with("without a total time limit.\nApplies to: ovix_hand_2, ovix_glove"));
}

TEST(CommandSpec, RecordLookupAndSelectorsToHide) {
  EXPECT_EQ(command_spec_for("ovix"), nullptr);
  EXPECT_EQ(command_spec_for("ovix device"), nullptr);
  EXPECT_EQ(command_spec_for("ovix logs"), nullptr);
  ASSERT_NE(command_spec_for("ovix set"), nullptr);
  EXPECT_EQ(command_spec_for("ovix set")->selectors, 0x59);
  EXPECT_EQ(command_spec_for("ovix user rename")->selectors, 0x00);
  EXPECT_EQ(command_spec_for("ovix record list")->target_policy.kind, TargetPolicy::Kind::NoDevice);
  EXPECT_EQ(command_spec_for("ovix sub")->default_timeout, std::chrono::seconds(5));
  EXPECT_EQ(command_spec_for("ovix viz")->default_timeout, std::chrono::seconds(10));
  EXPECT_FALSE(command_spec_for("ovix doctor")->default_timeout.has_value());
  EXPECT_EQ(selectors_to_hide(0),
            (std::vector<std::string>{"sn", "handedness", "device_type", "address", "timeout"}));
  EXPECT_EQ(selectors_to_hide(0x09),
            (std::vector<std::string>{"handedness", "device_type", "timeout"}));
  EXPECT_TRUE(selectors_to_hide(0x1F).empty());
  EXPECT_EQ(device_kind_name({1, 9}), "unknown");
}

TEST(CommandSpec, HiddenSelectorsStillParse) {
  const args::Command& list = command_at({"logs", "list"});
  const args::Arg* sn = list.find_arg("sn");
  ASSERT_NE(sn, nullptr);
  EXPECT_TRUE(sn->hidden);
  EXPECT_TRUE(sn->global);
}

}  // namespace
}  // namespace ovix::cli
