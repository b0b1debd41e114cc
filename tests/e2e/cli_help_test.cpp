/*
 * Runs the built ovix program with help arguments and checks the text it prints, mostly byte for
 * byte. The golden texts are literals; the root one holds a placeholder that is filled with the
 * commit the program itself reports, so a run of `--version` has to come before the comparison.
 * Texts that wrap are checked in other ways: by their words with the line breaks folded away, or
 * by the width of each line on a narrow terminal. Each test makes its own temporary home, so no
 * state passes between them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/ovix_run.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal_run.hpp"
#include "support/terminal_text.hpp"

namespace ovix::test {
namespace {

// Takes the first line of the `--version` output and drops as many characters as "commit: " has,
// so "commit: abc1234" gives "abc1234". The prefix itself is not compared. A first line shorter
// than those 8 characters makes substr throw std::out_of_range, which fails the calling test.
std::string short_commit(const TempDir& home) {
  const RunResult v = ovix(home, {"--version"});
  const std::string first = v.out.substr(0, v.out.find('\n'));
  return first.substr(std::string("commit: ").size());
}

// The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: an empty string is found at every position and the loop would
// not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Compared whole, with the leading blank lines, the column padding and the colour sequences. Only
// @COMMIT@ is filled in at run time; the version line and all other words are literal and must
// change here together with the program.
const char* const kRootHelp =
    "\n"
    "\n"
    "Ovix CLI 2026.11.23 (@COMMIT@)\n"
    "\n"
    "Ovix device toolkit for terminals, scripts, and AI agents\n"
    "\n"
    "Usage: ovix [OPTIONS] [COMMAND]\n"
    "\n"
    "Commands:\n"
    "  device       Discover devices and link state\n"
    "  resources    List device parameters and subscribable topics\n"
    "  get          Read a parameter\n"
    "  set          Write a parameter\n"
    "  sub          Subscribe to real-time data\n"
    "  upgrade      Upgrade device firmware (--check first)\n"
    "  viz          Visualize live device data in a Web Viewer\n"
    "  doctor       Check device and environment health\n"
    "  logs         Manage device logs and diagnostics\n"
    "  calib        Calibrate device sensing models\n"
    "  user         Manage SDK users and calibration data bundles\n"
    "  update       Update ovix CLI to the latest release\n"
    "  completions  Generate shell completion scripts\n"
    "  record       Record and manage MCAP data captures\n"
    "\n"
    "Options:\n"
    "  -V, --version  Print version\n"
    "      --long     Print the full commit with --version\n"
    "  -h, --help     Print help\n"
    "\n"
    "Global Options:\n"
    "      --json               Output as pretty-printed JSON\n"
    "      --jsonl              Output as JSON Lines (one compact JSON object per frame/record)\n"
    "      --sn <SN>            Target a device by serial number\n"
    "      --handedness <SIDE>  Target a device by handedness (left or right)\n"
    "      --type <TYPE>        Target a device by type (e.g. ovix_glove, ovix_hand_2)\n"
    "      --address <ADDR>     Connect directly to an address (udp://IP:PORT or IP:PORT)\n"
    "      --timeout <SECS>     Command-specific timeout in seconds (see command help for scope)\n"
    "\n"
    "Are you an AI? Sync this CLI's skills before running its commands:\n"
    "  Learn this CLI from the ovix-cli-* skills, synced to this CLI's version:\n"
    "    \x1b[38;5;14m\x1b[1movix update --skills\x1b[0m\n"
    "  More documentation — Hand, Glove, SDK, Studio, simulation, MCP, and more:\n"
    "    \x1b[38;5;12mhttps://docs.ovix.dev/llms.txt\x1b[0m\n"
    "  The same documentation as a website:\n"
    "    \x1b[38;5;12mhttps://docs.ovix.dev\x1b[0m\n";

// Has no placeholder and is compared as it stands.
const char* const kGetHelp =
    "Read a parameter\n"
    "\n"
    "Usage: ovix get [OPTIONS] <PATH>\n"
    "\n"
    "Arguments:\n"
    "  <PATH>  Resource path\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n"
    "\n"
    "Global Options:\n"
    "      --json               Output as pretty-printed JSON\n"
    "      --jsonl              Output as JSON Lines (one compact JSON object per frame/record)\n"
    "      --sn <SN>            Target a device by serial number\n"
    "      --handedness <SIDE>  Target a device by handedness (left or right)\n"
    "      --type <TYPE>        Target a device by type (e.g. ovix_glove, ovix_hand_2)\n"
    "      --address <ADDR>     Connect directly to an address (udp://IP:PORT or IP:PORT)\n"
    "      --timeout <SECS>     Command-specific timeout in seconds (see command help for scope)\n"
    "\n"
    "Applies to: ovix_glove, ovix_hand_2, simulated_hand\n";

// The expected text is built once and serves both runs, so the help printed without a command
// cannot drift from that of `--help`; only the exit codes differ, 0 and 2.
TEST(CliHelp, RootHelpGolden) {
  TempDir home;
  const std::string expected = replace_all(kRootHelp, "@COMMIT@", short_commit(home));
  const RunResult help = ovix(home, {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out, expected);
  EXPECT_EQ(help.err, "");
  // Without a command: the same help, exit code 2.
  const RunResult bare = ovix(home, {});
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_EQ(bare.out, expected);
}

TEST(CliHelp, CommandHelpGolden) {
  TempDir home;
  const RunResult r = ovix(home, {"get", "--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, kGetHelp);
  // A global option with its value before the command, and the short `-h`, must lead to the same
  // text.
  const RunResult after_global = ovix(home, {"--sn", "X", "get", "-h"});
  EXPECT_EQ(after_global.out, kGetHelp);
}

// The doctor's help tells how its active item stops and leaves the hand, and still ends with
// the devices it applies to.
TEST(CliHelp, DoctorHelpTellsHowThumbOppositionStops) {
  TempDir home;
  const RunResult r = ovix(home, {"doctor", "--help"});
  EXPECT_EQ(r.exit_code, 0);
  // The note's words, whatever lines the help wraps them into.
  std::string words;
  // Folds each run of blanks and line breaks into one space and drops leading ones: "a\n    b"
  // becomes "a b". A phrase is then found wherever the help broke its line.
  for (const char c : r.out) {
    const bool blank = c == ' ' || c == '\n';
    if (!blank || (!words.empty() && words.back() != ' ')) words.push_back(blank ? ' ' : c);
  }
  // The phrases below are searched from this position on, so the same words earlier in the help do
  // not count. Their order within the note is free.
  const std::size_t note = words.find("Note: thumb_opposition disables the hand whenever it can");
  ASSERT_NE(note, std::string::npos) << r.out;
  for (const char* part :
       {"ends in the safe shutdown", "130, 143 or 129", "SIGKILL", "session time-out",
        "shutdown proved the hand Disabled", "nothing is changed on the hand then."}) {
    EXPECT_NE(words.find(part, note), std::string::npos) << part << "\n" << r.out;
  }
  const std::string applies = "Applies to: ovix_glove, ovix_hand_2, simulated_hand\n";
  // Guards the subtraction below: for a shorter output the unsigned difference would wrap around
  // and substr would throw.
  ASSERT_GE(r.out.size(), applies.size());
  EXPECT_EQ(r.out.substr(r.out.size() - applies.size()), applies) << r.out;
}

// Help on a terminal wraps its texts at the terminal's width: a help text's words go to the
// next line (under its column) rather than past the edge of a 40-column terminal.
TEST(CliHelp, HelpWrapsAtTheTerminalsWidth) {
  using namespace std::chrono_literals;
  TempDir home;
  TerminalRun t(bin_dir() / "ovix", {"viz", "--help"},
                ovix_env(home, {{"NO_COLOR", "1"}, {"TERM", "xterm-256color"}}), 40, 40);
  ASSERT_EQ(t.wait(10s), 0) << t.raw;
  const std::string screen = without_styles(t.raw);
  // The option's help of 84 columns, in lines of the column left beside its name.
  EXPECT_NE(screen.find("--no-zero"), std::string::npos) << screen;
  // This part of the sentence alone is 61 columns long, so finding it in one piece would mean that
  // the text was not wrapped at 40.
  EXPECT_EQ(screen.find("Skip runtime tactile zeroing for a fully equipped Ovix Zede 2"),
            std::string::npos)
      << screen;
  std::size_t wide = 0;
  for (std::size_t start = 0; start < screen.size();) {
    // A last line without a line break gives npos, which min cuts to the end of the text; `end +
    // 1` then ends the loop.
    const std::size_t end = std::min(screen.find('\n', start), screen.size());
    // Count columns: every byte that does not continue a UTF-8 sequence.
    std::size_t columns = 0;
    for (std::size_t i = start; i < end; ++i)
      columns += (static_cast<unsigned char>(screen[i]) & 0xC0) != 0x80;
    if (columns > 40) ++wide;
    start = end + 1;
  }
  EXPECT_EQ(wide, 0u) << screen;
}

}  // namespace
}  // namespace ovix::test
