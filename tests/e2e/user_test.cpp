// `ovix user` run as a user runs it, each test in a HOME of its own: from a script (no
// terminal, human and JSON output) and on a terminal of its own, where the pickers and the
// delete confirmation are answered with keys.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/ovix_run.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal_run.hpp"
#include "support/terminal_text.hpp"

namespace ovix::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Drives the ovix program as a separate process and judges it by exit code, printed text and, in
// places, the registry file it leaves. Commands go through two routes: run() captures stdout and
// stderr of a scripted call, while on_terminal() starts a process that tests wait on, type keys to
// and read back. Both routes use the fixture's one HOME, so within a test each command sees what
// the earlier ones stored, and the order of steps matters. UserScreens adds a colour parameter to
// the terminal route, and its tests run once per value.
class UserCommand : public ::testing::Test {
 protected:
  RunResult run(std::vector<std::string> args) { return ovix(home_, args, {{"NO_COLOR", "1"}}); }
  // Gives an empty string when the registry does not exist yet, because reading from a stream that
  // failed to open ends at once.
  std::string registry() const {
    std::ifstream in(home_ / ".ovix/sdk/users/registry.toml");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::unique_ptr<TerminalRun> on_terminal(std::vector<std::string> args, bool colour = false) {
    auto env = ovix_env(home_);
    // Set only for colour off; TERM names a 256-colour terminal in both cases, so NO_COLOR is what
    // this helper varies between them.
    if (!colour) env["NO_COLOR"] = "1";
    env["TERM"] = "xterm-256color";
    return std::make_unique<TerminalRun>(bin_dir() / "ovix", args, env);
  }

  // googletest builds a new fixture for each test, so no user or current-user choice carries over
  // from one test to the next.
  TempDir home_;
};

// The screens on a terminal, with colour off (NO_COLOR) and on (a colour terminal as it
// comes): the same texts, styled text never shown as escapes, outside text never raw.
class UserScreens : public UserCommand, public ::testing::WithParamInterface<bool> {
 protected:
  std::unique_ptr<TerminalRun> on_terminal(std::vector<std::string> args) {
    // The base class has to be named: this one-argument version hides the inherited one, and an
    // unqualified call would find only itself.
    return UserCommand::on_terminal(std::move(args), GetParam());
  }
  // What the terminal shows, its styles taken out; and the raw bytes checked first.
  static std::string shown(const TerminalRun& t) {
    // An EXPECT, since ASSERT macros cannot be used in a function that returns a value; the text
    // is still returned after a failure, for the caller's own checks.
    EXPECT_EQ(screen_fault(t.raw), "");
    return without_styles(t.raw);
  }

 public:
  // Supplies the suffix of each test's name, which googletest requires to be unique and free of
  // spaces and punctuation.
  static std::string colour_name(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "ColourOn" : "ColourOff";
  }
};

// One chain of dependent steps: alice and bob are created, bob becomes current, alice becomes
// Alice, and bob is deleted while current. Moving a step changes what later ones should print.
TEST_F(UserCommand, ScriptedLifecycle) {
  RunResult list = run({"user", "list"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out, "Local users (1):\n  * Default          (hand model not calibratable)\n");

  RunResult created = run({"user", "create", "alice", "-d", "left-handed"});
  EXPECT_EQ(created.exit_code, 0) << created.err;
  EXPECT_EQ(created.out,
            "\u2714 Created user 'alice'.\nSwitch to it with: ovix user switch alice\n");

  RunResult again = run({"user", "create", "alice"});
  EXPECT_EQ(again.exit_code, 2);
  EXPECT_EQ(again.err, "error: user 'alice' already exists, not overwriting\n");

  // With --switch the new user becomes current at once, which the later list, show, switch and
  // delete steps rely on.
  RunResult bob = run({"--json", "user", "create", "bob", "--switch"});
  EXPECT_EQ(bob.exit_code, 0) << bob.err;
  EXPECT_EQ(
      bob.out,
      "{\n  \"action\": \"created\",\n  \"name\": \"bob\",\n  \"current_user\": \"bob\"\n}\n");

  RunResult rows = run({"--jsonl", "user", "list"});
  EXPECT_EQ(rows.exit_code, 0);
  // Timestamps differ per run, so the text is cut before the first "created_at". Default's row
  // carries none, so the cut falls inside alice's row and both Default's whole row and the start
  // of alice's are compared.
  EXPECT_EQ(
      rows.out.substr(0, rows.out.find("\"created_at\"")),
      R"({"users":[{"name":"Default","is_current":false,"is_default":true,"calibratable":false},)"
      R"({"name":"alice","is_current":false,"calibrated":{"left":false,"right":false},)");

  RunResult human = run({"user", "list"});
  // The match stops after "20", the first digits of the year, to stay independent of the date; the
  // leading newline ties the current-user star to bob's own line.
  EXPECT_NE(human.out.find("\n  * bob              not calibrated            created 20"),
            std::string::npos)
      << human.out;

  // Show: the current user by default; lookups are case-sensitive.
  RunResult shown = run({"user", "show", "alice"});
  EXPECT_EQ(shown.exit_code, 0);
  EXPECT_EQ(
      shown.out,
      "User: alice\nDescription: left-handed\nHand model calibration (per user + hand side):\n"
      "  Left : not calibrated  \u2013\n  Right: not calibrated  \u2013\n"
      "Tactile calibration (per device SN):\n  none\n");
  // Has to come before the rename below, after which a user named "Alice" does exist.
  RunResult other_case = run({"--json", "user", "show", "Alice"});
  EXPECT_EQ(other_case.exit_code, 2);
  EXPECT_NE(other_case.out.find("\"reason\": \"object_not_found\""), std::string::npos)
      << other_case.out;
  EXPECT_NE(run({"user", "show"}).out.find("User: bob (current)\n"), std::string::npos);

  // Switching to the current user changes nothing.
  const std::string before = registry();
  RunResult same = run({"user", "switch", "bob"});
  EXPECT_EQ(same.exit_code, 0);
  EXPECT_EQ(same.out, "\u2714 'bob' is already the current user.\n");
  // Compares the whole file, so even a refreshed timestamp would fail here.
  EXPECT_EQ(registry(), before);

  // A new name differing only in case is accepted, in keeping with the case-sensitive lookup; from
  // here on the user answers to "Alice".
  RunResult renamed = run({"--json", "user", "rename", "alice", "Alice"});
  EXPECT_EQ(renamed.exit_code, 0) << renamed.out;
  EXPECT_EQ(
      renamed.out,
      "{\n  \"action\": \"renamed\",\n  \"name\": \"Alice\",\n  \"previous_name\": \"alice\",\n"
      "  \"current_user\": \"bob\"\n}\n");
  RunResult taken = run({"user", "rename", "Alice", "bob"});
  EXPECT_EQ(taken.exit_code, 2);
  EXPECT_EQ(taken.err, "error: user 'bob' already exists\n");
  RunResult protect = run({"--json", "user", "rename", "Default", "x"});
  EXPECT_EQ(protect.exit_code, 2);
  EXPECT_NE(protect.out.find("\"reason\": \"protected_object\""), std::string::npos);
  EXPECT_NE(protect.out.find("Default user cannot be renamed"), std::string::npos);
  RunResult bad = run({"user", "create", "-- x"});
  EXPECT_EQ(bad.exit_code, 2);

  // Delete: refused without --yes from a script, done with it.
  RunResult unconfirmed = run({"--json", "user", "delete", "bob"});
  EXPECT_EQ(unconfirmed.exit_code, 2);
  EXPECT_NE(unconfirmed.out.find("\"reason\": \"missing_yes\""), std::string::npos);
  EXPECT_NE(unconfirmed.out.find(
                "refusing to delete 'bob' without confirmation: this permanently erases all of its "
                "calibration data. re-run with --yes only if you intend to delete it."),
            std::string::npos)
      << unconfirmed.out;
  // The confirmation flag does not lift the protection of the default user.
  RunResult no_default = run({"user", "delete", "Default", "--yes"});
  EXPECT_EQ(no_default.exit_code, 2);
  EXPECT_EQ(no_default.err, "error: Default user cannot be deleted\n");
  RunResult deleted = run({"user", "delete", "bob", "--yes"});
  EXPECT_EQ(deleted.exit_code, 0) << deleted.err;
  // Bob was current, so deleting him has to hand that role to Default; the list below confirms it
  // with the star.
  EXPECT_EQ(deleted.out, "\u2714 Deleted user 'bob'. Current user is now 'Default'.\n");
  EXPECT_FALSE(fs::exists(home_ / ".ovix/sdk/users" / "bob"));
  EXPECT_NE(run({"user", "list"}).out.find("  * Default"), std::string::npos);
}

TEST_F(UserCommand, ANameIsRequiredWhereNoPromptCanAsk) {
  for (const std::string action : {"switch", "delete"}) {
    RunResult r = run({"--json", "user", action});
    EXPECT_EQ(r.exit_code, 2) << action;
    EXPECT_NE(r.out.find("the following required arguments were not provided: <NAME>"),
              std::string::npos)
        << r.out;
    // The refusal must come before any registry access. This can be checked because no earlier
    // command in this test creates a user.
    EXPECT_FALSE(fs::exists(home_ / ".ovix/sdk/users")) << "the registry was touched";
  }
  RunResult human = run({"user", "switch"});
  EXPECT_EQ(human.exit_code, 2);
  EXPECT_NE(human.err.find("<NAME>"), std::string::npos) << human.err;
  RunResult yes = run({"user", "delete", "--yes"});
  EXPECT_EQ(yes.exit_code, 2);
  EXPECT_NE(yes.err.find("the following required arguments were not provided:\n  <NAME>"),
            std::string::npos)
      << yes.err;
}

TEST_P(UserScreens, ListAndCreateOnATerminal) {
  {
    auto t = on_terminal({"user", "create", "alice"});
    EXPECT_EQ(t->wait(10s), 0) << t->raw;
    const std::string screen = shown(*t);
    EXPECT_NE(screen.find("Create Result"), std::string::npos) << screen;
    EXPECT_NE(screen.find("\u2714 Created user 'alice'."), std::string::npos) << screen;
    EXPECT_NE(screen.find("\u2714 Create completed"), std::string::npos) << screen;
    // Compares two booleans, so it fails both when colour is missing with colour on and when a
    // 256-colour sequence appears with colour off.
    EXPECT_EQ(t->raw.find("\x1b[38;5;") != std::string::npos, GetParam())
        << "styled exactly when colour is on";
  }
  // A registry edited by hand: a name that carries a screen-clearing sequence and a bell.
  std::string text = registry();
  const std::string alice = "display_name = \"alice\"";
  ASSERT_NE(text.find(alice), std::string::npos) << text;
  text.replace(text.find(alice), alice.size(), "display_name = \"al\\u001b[2Jice\\u0007\"");
  // The temporary stream closes at the end of this statement, so the edit is on disk before the
  // next command starts.
  std::ofstream(home_ / ".ovix/sdk/users/registry.toml") << text;
  auto t = on_terminal({"user", "list"});
  EXPECT_EQ(t->wait(10s), 0) << t->raw;
  const std::string screen = shown(*t);
  EXPECT_NE(screen.find("User List"), std::string::npos) << screen;
  EXPECT_NE(screen.find("  * Default          (hand model not calibratable)"), std::string::npos)
      << screen;
  EXPECT_NE(screen.find("al\\x1b[2Jice\\x07"), std::string::npos) << screen;
  // Looks at the raw bytes, since shown() returns text that has already been altered.
  EXPECT_EQ(t->raw.find("\x1b[2J"), std::string::npos)
      << "the name's sequence reached the terminal";
}

TEST_P(UserScreens, PickersOnATerminal) {
  ASSERT_EQ(run({"user", "create", "alice"}).exit_code, 0);
  ASSERT_EQ(run({"user", "create", "bob"}).exit_code, 0);

  {  // Esc leaves the picker: ended as interrupted (by SIGINT, the shell's 130), no error.
    auto t = on_terminal({"user", "switch"});
    // Waits for the last entry, so that the whole list is drawn before a key is sent.
    ASSERT_TRUE(t->read_until("Cancel operation", 10s)) << t->raw;
    // A lone escape byte also begins the arrow-key sequences used below, so the program has to
    // tell the two apart.
    t->type("\x1b");
    EXPECT_EQ(t->wait(10s), 130);
    const std::string screen = shown(*t);
    EXPECT_NE(screen.find("Select a user"), std::string::npos);
    EXPECT_NE(screen.find("Default (current)"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("error"), std::string::npos) << screen;
  }
  {  // "Cancel operation" (the last entry): "Cancelled.", exit 0.
    auto t = on_terminal({"user", "switch"});
    ASSERT_TRUE(t->read_until("Cancel operation", 10s)) << t->raw;
    t->type("\x1b[A");  // up from the first entry wraps to the last
    t->type("\r");
    EXPECT_EQ(t->wait(10s), 0);
    EXPECT_NE(shown(*t).find("Cancelled."), std::string::npos) << t->raw;
  }
  {  // Down to alice, Enter: switched, shown in the result note.
    auto t = on_terminal({"user", "switch"});
    ASSERT_TRUE(t->read_until("Cancel operation", 10s)) << t->raw;
    // One step down from Default reaches alice, because the two cancelled pickers above left
    // Default current.
    t->type("\x1b[B");
    t->type("\r");
    EXPECT_EQ(t->wait(10s), 0);
    const std::string screen = shown(*t);
    EXPECT_NE(screen.find("Switch Result"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Switched to user 'alice'."), std::string::npos) << screen;
    EXPECT_NE(screen.find("\u2714 Switch completed"), std::string::npos) << screen;
  }
  // Asked of a new process, which shows that the switch was stored and not merely announced.
  EXPECT_NE(run({"user", "show"}).out.find("User: alice (current)"), std::string::npos);
}

TEST_P(UserScreens, DeleteOnATerminalWarnsAndAsks) {
  ASSERT_EQ(run({"user", "create", "alice"}).exit_code, 0);
  {  // The picker leaves out the default user; Enter on the question answers No.
    auto t = on_terminal({"user", "delete"});
    ASSERT_TRUE(t->read_until("Cancel operation", 10s)) << t->raw;
    EXPECT_NE(t->raw.find("Select a user to delete"), std::string::npos);
    // The last entry has already arrived, so the list is complete and Default's absence from it
    // means something.
    EXPECT_EQ(t->raw.find("Default"), std::string::npos) << t->raw;
    // Alice is the only user that can be deleted, hence the first entry, and Enter alone picks
    // her.
    t->type("\r");
    ASSERT_TRUE(t->read_until("and all its calibration data?", 10s)) << t->raw;
    t->type("\r");
    EXPECT_EQ(t->wait(10s), 0);
    const std::string screen = shown(*t);
    EXPECT_NE(screen.find("Delete User"), std::string::npos) << screen;
    EXPECT_NE(screen.find("\u26a0 Deletion is irreversible."), std::string::npos) << screen;
    EXPECT_NE(screen.find("Back up first with: ovix user export"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Cancelled."), std::string::npos) << screen;
  }
  EXPECT_NE(run({"user", "list"}).out.find("alice"), std::string::npos);
  {  // Yes deletes.
    // A name on the command line skips the picker, but the question is still asked without --yes.
    auto t = on_terminal({"user", "delete", "alice"});
    ASSERT_TRUE(t->read_until("and all its calibration data?", 10s)) << t->raw;
    t->type("\x1b[A");  // up to "Yes"
    t->type("\r");
    EXPECT_EQ(t->wait(10s), 0) << t->raw;
    EXPECT_NE(shown(*t).find("Deleted user 'alice'."), std::string::npos) << t->raw;
  }
  EXPECT_EQ(run({"user", "list"}).out.find("alice"), std::string::npos);
  {  // Only the default user left: nothing to pick.
    // No key is typed: with nothing to offer, the command has to end by itself, with exit code 2.
    auto t = on_terminal({"user", "delete"});
    EXPECT_EQ(t->wait(10s), 2);
    EXPECT_NE(shown(*t).find("no deletable users found; Default cannot be deleted"),
              std::string::npos)
        << t->raw;
  }
}

INSTANTIATE_TEST_SUITE_P(Colour, UserScreens, ::testing::Bool(), UserScreens::colour_name);

}  // namespace
}  // namespace ovix::test
