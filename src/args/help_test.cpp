#include "args/help.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace ovix::cli::args {
namespace {

Command tree() {
  Command root("tool", "A test tool");
  root.arg(Arg::flag("json", "json", "JSON output").make_global().under("Global Options"));
  root.arg(Arg::option("sn", "sn", "SN", "Serial number").make_global().under("Global Options"));
  Command ip("set-ip", "Change the address");
  ip.arg(Arg::positional("target", "IP", "New address")
             .make_required()
             .with_long_help("New address\n\nPort must be 7400-65535."));
  ip.arg(Arg::flag("yes", "yes", "Skip the prompt").short_flag('y'));
  ip.arg(Arg::option("days", "days", "DAYS", "Days to keep").defaults_to("7"));
  ip.after_help = "Applies to: glove";
  root.subcommand(std::move(ip));
  root.subcommand(Command("hidden", "Not listed"));
  root.subcommands.back().hidden = true;
  finalize_tree(root);
  return root;
}

TEST(Help, ShortHelpAlignsEachSectionAndEndsWithTheAfterHelp) {
  const Command root = tree();
  const CommandChain chain{&root, root.find_subcommand("set-ip")};
  EXPECT_EQ(render_help(chain, false, kHelpWidth).str(),
            "Change the address\n"
            "\n"
            "Usage: tool set-ip [OPTIONS] <IP>\n"
            "\n"
            "Arguments:\n"
            "  <IP>  New address\n"
            "\n"
            "Options:\n"
            "  -y, --yes          Skip the prompt\n"
            "      --days <DAYS>  Days to keep [default: 7]\n"
            "  -h, --help         Print help (see more with '--help')\n"
            "\n"
            "Global Options:\n"
            "      --json     JSON output\n"
            "      --sn <SN>  Serial number\n"
            "\n"
            "Applies to: glove\n");
}

TEST(Help, LongHelpPutsEachArgumentOnItsOwnParagraph) {
  const Command root = tree();
  const CommandChain chain{&root, root.find_subcommand("set-ip")};
  const std::string text = render_help(chain, true, kHelpWidth).str();
  EXPECT_NE(text.find("Arguments:\n  <IP>\n          New address\n\n          Port must be "
                      "7400-65535.\n\nOptions:\n  -y, --yes\n          Skip the prompt\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  -h, --help\n          Print help (see a summary with '-h')\n"),
            std::string::npos);
}

TEST(Help, RootListsVisibleCommandsOnly) {
  const Command root = tree();
  const std::string text = render_help({&root}, false, kHelpWidth).str();
  EXPECT_NE(
      text.find("Usage: tool [OPTIONS] [COMMAND]\n\nCommands:\n  set-ip  Change the address\n\n"),
      std::string::npos)
      << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos);
}

TEST(Help, LongHelpTextsWrapAtTheHelpWidth) {
  Command root("tool", "");
  root.arg(Arg::flag("x", "x", std::string(60, 'a') + " " + std::string(60, 'b')));
  finalize_tree(root);
  const std::string text = render_help({&root}, false, kHelpWidth).str();
  EXPECT_NE(text.find("  --x"), std::string::npos);
  EXPECT_NE(text.find("\n              " + std::string(60, 'b') + "\n"), std::string::npos) << text;
}

TEST(Help, TextsWrapAtTheTerminalsWidthUpToTheHelpWidth) {
  EXPECT_EQ(help_width(0), kHelpWidth) << "no terminal";
  EXPECT_EQ(help_width(40), 40u);
  EXPECT_EQ(help_width(100), 100u);
  EXPECT_EQ(help_width(200), kHelpWidth);
  Command root("tool", "");
  root.arg(Arg::flag("x", "x", "one two three four five six seven eight nine ten eleven twelve"));
  finalize_tree(root);
  const std::string help = "one two three four five six seven eight nine ten eleven twelve";
  EXPECT_NE(render_help({&root}, false, kHelpWidth).str().find(help), std::string::npos)
      << "one line at 100";
  for (const bool long_form : {false, true}) {
    const std::string text = render_help({&root}, long_form, 40).str();
    EXPECT_EQ(text.find(help), std::string::npos) << text;
    EXPECT_NE(text.find("twelve"), std::string::npos) << text;
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = std::min(text.find('\n', start), text.size());
      EXPECT_LE(end - start, 40u) << text.substr(start, end - start);
      start = end + 1;
    }
  }
}

TEST(StyledText, RendersPlainOrWithEscapes) {
  StyledText t;
  t.push(Style::Error, "error:").plain(" x");
  EXPECT_EQ(t.str(), "error: x");
  EXPECT_EQ(t.ansi(), "\x1b[1;31merror:\x1b[0m x");
  EXPECT_EQ(strip_ansi(t.ansi()), "error: x");
  EXPECT_EQ(display_width("a—b"), 3u);
}

}  // namespace
}  // namespace ovix::cli::args
