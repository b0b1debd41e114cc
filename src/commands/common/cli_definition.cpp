/*
 * Declares the whole `ovix` command line as a tree of Command values: names, help texts, defaults
 * and the rules between arguments. A function per top-level command fills in a Command and returns
 * it by value; nothing is run here. cli_command() makes the root, gives it the global options,
 * attaches the definition of each row in the command table, and then finalizes and annotates the
 * finished tree. Arguments carry an id besides their visible name, and rules such as conflicts()
 * and requires_arg() refer to ids.
 */
#include "commands/common/cli_definition.hpp"

#include <chrono>

#include "app/build_info.hpp"
#include "base/version.hpp"
#include "commands/common/command_spec.hpp"
#include "commands/common/command_table.hpp"
#include "commands/common/value_parsers.hpp"
#include "output/style.hpp"

namespace ovix::cli {
namespace {

using args::Arg;
using args::Command;

// Shared by the device selectors and by --json and --jsonl, so that they appear under one help
// heading although they are added in different places.
constexpr const char* kGlobalHeading = "Global Options";
// Where the Ovix documentation lives; the index for language models is its "/llms.txt".
constexpr const char* kDocsSite = "https://docs.ovix.dev";

// Ties -y to --yes for the commands that use it, so only the help differs between them. `user
// delete` does not use it and has no -y.
Arg yes_flag(std::string help) { return Arg::flag("yes", "yes", std::move(help)).short_flag('y'); }

/// The five root device selectors, global at every depth.
void add_global_args(Command& root) {
  // The only selector that appends: `--sn A --sn B` is meant to gather both serial numbers, while
  // the other four are set to Override and keep a single value.
  root.arg(Arg::option("sn", "sn", "SN", "Target a device by serial number")
               .make_global()
               .under(kGlobalHeading)
               .repeats(Arg::Repeat::Append));
  root.arg(Arg::option("handedness", "handedness", "SIDE",
                       "Target a device by handedness (left or right)")
               .make_global()
               .under(kGlobalHeading)
               .repeats(Arg::Repeat::Override));
  // The id is "device_type" but the user types --type. Code that reads the parsed value needs the
  // id, so renaming one does not rename the other.
  root.arg(Arg::option("device_type", "type", "TYPE",
                       "Target a device by type (e.g. ovix_glove, ovix_hand_2)")
               .make_global()
               .under(kGlobalHeading)
               .repeats(Arg::Repeat::Override));
  // Like the other selectors it has no validate() call, so the two address forms are only
  // described here; telling them apart is left to the code that reads the value.
  root.arg(Arg::option("address", "address", "ADDR",
                       "Connect directly to an address (udp://IP:PORT or IP:PORT)")
               .make_global()
               .under(kGlobalHeading)
               .repeats(Arg::Repeat::Override));
  root.arg(Arg::option("timeout", "timeout", "SECS",
                       "Command-specific timeout in seconds (see command help for scope)")
               .make_global()
               .under(kGlobalHeading)
               .repeats(Arg::Repeat::Override)
               .negative_numbers());
}

}  // namespace

Command device_command() {
  Command device("device", "Discover devices and link state");
  device.subcommand_required = true;
  device.arg_required_else_help = true;

  Command list("list", "List devices with link state and firmware");
  list.arg(Arg::flag("no_probe", "no-probe", "Scan only: never open a session with any device")
               .repeats(Arg::Repeat::Override));

  Command set_ip("set-ip", "Set a device's IP and data port, then reboot it to apply");
  set_ip.arg_required_else_help = true;
  // This declaration asks only that a target is present. The port rule (7400-65535 without 50000)
  // and the keeping of the current port are help text, so a change to either has to be made here
  // and in the code that interprets the target.
  set_ip.arg(
      Arg::positional(
          "target", "IP[:PORT]",
          "New IPv4 address, optionally with port (e.g. 192.168.1.120 or 192.168.1.120:7440)")
          .make_required()
          .with_long_help("New IPv4 address, optionally with port (e.g. 192.168.1.120 or "
                          "192.168.1.120:7440)\n\nPort must be 7400-65535 (not 50000). The "
                          "current port is kept when omitted."));
  set_ip.arg(Arg::flag("no_reboot", "no-reboot",
                       "Save the new address without rebooting; it takes effect after the next "
                       "reboot"));
  set_ip.arg(yes_flag("Reboot without asking for confirmation"));
  set_ip.arg(Arg::flag("force", "force",
                       "Force operation even if the target IP is outside host local subnets")
                 .short_flag('f'));

  Command reboot("reboot", "Reboot a device and wait until it is back");
  reboot.arg_required_else_help = true;
  reboot.arg(yes_flag("Reboot without asking for confirmation"));

  // The children are moved in once they are complete. An argument added to `list`, `set_ip` or
  // `reboot` below this point would not reach the tree.
  device.subcommand(std::move(list)).subcommand(std::move(set_ip)).subcommand(std::move(reboot));
  return device;
}

// Declares nothing of its own; the device is picked with the root's global selectors, as for
// `get`, `set` and `sub`.
Command resources_command() {
  return Command("resources", "List device parameters and subscribable topics");
}

Command get_command() {
  Command get("get", "Read a parameter");
  get.arg_required_else_help = true;
  get.arg(Arg::positional("path", "PATH", "Resource path").make_required());
  return get;
}

Command set_command() {
  Command set("set", "Write a parameter");
  set.arg_required_else_help = true;
  set.arg(Arg::positional("path", "PATH", "Resource path").make_required());
  set.arg(Arg::positional("value", "VALUE",
                          "Value to write as JSON (e.g. `50002`, `[1,2]`, `\"192.168.1.108\"`)")
              .make_required());
  return set;
}

Command sub_command() {
  Command sub("sub", "Subscribe to real-time data");
  sub.arg_required_else_help = true;
  sub.arg(Arg::positional("topic", "TOPIC", "Topic path to subscribe to").make_required());
  // Has no default, so a missing count can be told from a given one; absence means the
  // subscription goes on until Ctrl+C.
  sub.arg(Arg::option("count", "count", "COUNT",
                      "Exit automatically after receiving this many frames (default: keep "
                      "subscribing until Ctrl+C)")
              .validate(check_u64)
              .negative_numbers());
  return sub;
}

// Each clashing pair is written once, on the flag declared first. --file therefore lists no
// conflicts: --all, --check, --list and --to already name it. --force clashes only with --check,
// so `--all --force` and `--to 0.11.0 --force` are allowed while `--check --force` is not. A new
// action needs an entry for each existing action it cannot be combined with.
Command upgrade_command() {
  constexpr const char* kScope = "Scope (defaults to the only connected device)";
  constexpr const char* kAnyScope = "Actions (any scope)";
  constexpr const char* kCatalog = "Actions (read-only catalog query)";
  constexpr const char* kSingleType = "Actions (require a single-type scope: --type or one device)";
  constexpr const char* kSafety = "Safety";

  Command upgrade("upgrade", "Upgrade device firmware (--check first)");
  // Clashes with --to and --file because it covers every discovered device, possibly of several
  // types, while those two need a scope of a single type.
  upgrade.arg(Arg::flag("all", "all", "Every discovered device (latest firmware only)")
                  .under(kScope)
                  .conflicts({"check", "to", "file", "list"}));
  upgrade.arg(
      Arg::flag("check", "check", "Check for firmware updates (read-only; works with any scope)")
          .under(kAnyScope)
          .conflicts({"to", "file", "list", "force"}));
  upgrade.arg(Arg::flag("list", "list",
                        "List firmware versions for matching devices (read-only, requires one "
                        "device without selectors)")
                  .under(kCatalog)
                  .conflicts({"to", "file"}));
  upgrade.arg(Arg::option("to", "to", "VERSION",
                          "Install a specific catalog version (e.g. `--to 0.11.0`); omit for the "
                          "latest")
                  .under(kSingleType)
                  .conflicts({"file"}));
  upgrade.arg(Arg::option("file", "file", "PATH",
                          "Local firmware file: official .zip package (verified) or a binary .bin "
                          "(unverified — no manifest/digest/type/version check)")
                  .under(kSingleType));
  // make_global() is what lets `rollback` accept the flag. It changes the meaning of no other
  // command, as it is global only below `upgrade`.
  upgrade.arg(yes_flag("Skip the confirmation prompt (required with --json / --jsonl)")
                  .with_long_help("Skip the confirmation prompt (required with --json / "
                                  "--jsonl)\n\nGlobal: also takes effect after a subcommand token "
                                  "(`ovix upgrade rollback --sn X -y`), which is the only way to "
                                  "skip the rollback confirmation.")
                  .under(kSafety)
                  .make_global());
  upgrade.arg(Arg::flag("force", "force",
                        "Allow downgrading a device that is ahead of the latest catalog version, "
                        "and re-flashing a device that is already on the target version")
                  .under(kSafety));
  upgrade.after_help =
      "Examples:\n"
      "  ovix upgrade --check                        # see which devices have updates\n"
      "  ovix upgrade --all                          # upgrade every device to latest\n"
      "  ovix upgrade --sn <SN>                      # upgrade one device to latest\n"
      "  ovix upgrade --sn <SN> --to 0.11.0          # install a specific version\n"
      "  ovix upgrade --type ovix_glove --to 0.11.0   # install on every glove\n"
      "  ovix upgrade --sn <SN> --list               # list versions for one device\n"
      "  ovix upgrade --file fw.zip                  # flash a local package";
  // Declares no arguments itself: -y comes from the global flag above and the device from the root
  // selectors. Without make_global() on that flag, `ovix upgrade rollback -y` would stop working.
  upgrade.subcommand(Command("rollback", "Roll back the device to its backup firmware"));
  return upgrade;
}

Command viz_command() {
  Command viz("viz", "Visualize live device data in a Web Viewer");
  // Both --lan and --bind decide which address the viewer listens on, so only one may be given.
  // The conflict is declared on this side alone.
  viz.arg(
      Arg::flag("lan", "lan", "Expose the viewer on the local network (no authentication or TLS)")
          .conflicts({"bind"}));
  viz.arg(Arg::option("bind", "bind", "IP", "Bind the viewer to a specific local IP address")
              .validate(check_ip_address));
  viz.arg(Arg::flag("no_open", "no-open", "Print the viewer URL without opening a browser"));
  viz.arg(Arg::flag("no_zero", "no-zero",
                    "Skip runtime tactile zeroing for a fully equipped Ovix Zede 2 (no-tactile "
                    "Zede 2 and Glove skip it)"));
  // The rules told here, such as exit code 4 when --timeout expires and which frames count as the
  // first valid one, are plain text that nothing in this function enforces. Keep them in step with
  // the code that runs the viewer.
  viz.after_help =
      "Examples:\n"
      "  ovix viz\n"
      "  ovix viz --sn <SN>\n"
      "  ovix viz --no-zero\n"
      "  ovix viz --no-open\n"
      "  ovix viz --lan\n"
      "  ovix viz --bind 192.168.1.10\n"
      "  ovix viz --no-open --json\n"
      "\n"
      "Note: ovix viz supports Ovix Zede 2 and Ovix Glove. When --sn is omitted, an interactive "
      "terminal prompts if multiple supported devices are found; structured or unattended "
      "invocations must then select the device with --sn, --address, or filters that narrow the "
      "match to a single device (--handedness / --type). Tactile zeroing applies to Ovix Zede 2 "
      "only when all five tactile resources are available, runs by default, and requires all "
      "five fingertip surfaces to be unloaded. A no-tactile Ovix Zede 2 and Ovix Glove skip this "
      "step. Use --no-zero to skip Zede 2 zeroing. With --json or --jsonl, stdout receives one "
      "startup report after the Viewer is ready; runtime errors are written to stderr. After "
      "subscription setup, --timeout limits the wait for the first valid frame: joint or tactile "
      "data for Zede 2, hand skeleton or EMF pose for Glove (tactile data alone does not "
      "qualify). Expiry exits 4 no_data. After the first valid frame, viewing continues until "
      "Ctrl+C or a runtime failure, without a total time limit.";
  return viz;
}

Command doctor_command() {
  Command doctor("doctor", "Check device and environment health");
  // Optional on purpose of the bare command: `ovix doctor` has to run `default`, so neither
  // make_required() nor arg_required_else_help is set. The name is not checked here, and the
  // available names come from `ovix doctor --list`.
  doctor.arg(Arg::positional("item", "ITEM",
                             "Diagnostic item to run (see `ovix doctor --list`); omit to run "
                             "`default`"));
  // Listing runs nothing, so naming an item along with it is refused instead of one of the two
  // being ignored.
  doctor.arg(Arg::flag("list", "list", "List all diagnostic items without connecting to a device")
                 .short_flag('l')
                 .conflicts({"item"}));
  doctor.arg(Arg::flag("verbose", "verbose",
                       "Expand all checks (including passing ones) to show exactly what was "
                       "checked")
                 .short_flag('v'));
  doctor.arg(
      yes_flag("Skip the confirmation prompt for active items (required in --json/--jsonl "
               "mode)"));
  // The three exit codes follow the shell's rule of 128 plus the signal number: SIGINT is 2 and
  // gives 130, SIGTERM is 15 and gives 143, SIGHUP is 1 and gives 129.
  doctor.after_help =
      "Note: thumb_opposition disables the hand whenever it can: every way out of the run, also "
      "an error or Ctrl+C, ends in the safe shutdown, and while the item runs SIGINT, SIGTERM and "
      "SIGHUP only ask it to stop (it leaves after the shutdown, ending by that signal: 130, 143 "
      "or 129 in a shell). A process killed outright (SIGKILL, a crash of the machine) leaves the "
      "hand to the firmware's own session time-out. Parameters are written back only when the "
      "shutdown proved the hand Disabled; what was not put back is listed in the report and a "
      "warning. Ctrl+C while the fingertip sensors are being zeroed, before anything is enabled, "
      "ends the item before its next request to the sensors, also while a status query waits on "
      "a sensor that answers late (a request already sent still waits for its answer); nothing "
      "is changed on the hand then.";
  return doctor;
}

Command logs_command() {
  Command logs("logs", "Manage device logs and diagnostics");
  logs.subcommand_required = true;
  logs.arg_required_else_help = true;

  Command list("list", "List available log files in the log directory");
  // The upper bound is 2^32 - 1, so an accepted count fits an unsigned 32-bit integer, and 0 is
  // refused. No default is declared: absence stands for no limit on age.
  list.arg(
      Arg::option("days", "days", "DAYS", "Display log files from the recent N days (default: all)")
          .validate(ranged_integer(1, 4294967295LL))
          .negative_numbers());
  // Appending and comma splitting work together: `--source sdk,cli --source stderr` yields three
  // entries. The four names appear only in the help, as no values() list restricts them here.
  list.arg(Arg::option("source", "source", "SOURCE",
                       "Filter by source: sdk, studio, stderr, cli (default: all text sources)")
               .repeats(Arg::Repeat::Append)
               .comma_values());

  // The variable cannot be called `export`, which is a C++ keyword; the command's visible name is
  // the string.
  Command export_cmd("export", "Export logs and diagnostics into a support bundle");
  // Unlike the same option of `list`, absence here means 1 day. That default is only told in the
  // help and not set with defaults_to(), so the code that exports has to supply it.
  export_cmd.arg(
      Arg::option("days", "days", "DAYS", "Export log files from the recent N days (default: 1)")
          .validate(ranged_integer(1, 4294967295LL))
          .negative_numbers());
  export_cmd.arg(Arg::option("source", "source", "SOURCE",
                             "Filter by text log source: sdk, studio, stderr, cli (default: sdk, "
                             "studio, stderr, cli)")
                     .repeats(Arg::Repeat::Append)
                     .comma_values());
  export_cmd.arg(Arg::flag("with_dump", "with-dump", "Include device_*.bin communication dumps"));
  export_cmd.arg(
      Arg::option("output", "output", "OUTPUT", "Output path for the zip bundle").short_flag('o'));
  // The id is the plural "recordings" because the option gathers several run IDs, while the user
  // types --recording once for each.
  export_cmd.arg(Arg::option("recordings", "recording", "RUN_ID",
                             "Include a managed recording by run ID (repeatable)")
                     .repeats(Arg::Repeat::Append));

  Command dump("dump", "Collect device flash history and available diagnostic snapshots");
  // Shares the id and the short flag of `export`, but names a directory here and a zip file there.
  dump.arg(Arg::option("output", "output", "OUTPUT",
                       "Output directory for the artifacts (default: current directory)")
               .short_flag('o'));

  logs.subcommand(Command("path", "Display the default log directory path"))
      .subcommand(std::move(list))
      .subcommand(std::move(export_cmd))
      .subcommand(std::move(dump));
  return logs;
}

namespace {

/// The longest calibration time limit the command's clock holds: its time points count
/// nanoseconds in 64 bits, so more seconds than this would wrap round to a limit in the past.
constexpr std::uint64_t kLongestTimeoutS = static_cast<std::uint64_t>(
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::duration::max())
        .count());

}  // namespace

Command calib_command() {
  Command calib("calib", "Calibrate device sensing models");
  calib.subcommand_required = true;
  calib.arg_required_else_help = true;

  Command hand_model("hand-model", "Calibrate a Ovix Glove hand model");
  // Separate from the global --timeout, with its own id, so both can appear in one call without
  // replacing each other. The default is given as text, just as a user would type it. On a clock
  // that counts 64-bit nanoseconds the largest accepted value is 9223372036 seconds, since
  // 9223372036854775807 ns is cut down to whole seconds; 0 is refused.
  hand_model.arg(
      Arg::option("timeout_s", "timeout-s", "TIMEOUT_S", "Overall calibration timeout in seconds")
          .defaults_to("900")
          .validate(unsigned_in(1, kLongestTimeoutS))
          .negative_numbers());

  Command tactile("tactile", "Guided tactile collection, training, validation, and installation");
  tactile.arg(Arg::option("seconds", "seconds", "SECONDS", "Seconds to record each guided motion")
                  .defaults_to("10")
                  .validate(check_motion_seconds)
                  .negative_numbers());
  tactile.arg(Arg::option("epochs", "epochs", "EPOCHS", "Maximum training epochs")
                  .defaults_to("60")
                  .validate(ranged_integer(1, 10000))
                  .negative_numbers());
  // Has no default, unlike --seconds and --epochs, so the command can tell an unset sensitivity
  // from a chosen one. The range in the help repeats what check_sensitivity is there to test, so
  // change the two together.
  tactile.arg(Arg::option("sensitivity", "sensitivity", "SENSITIVITY",
                          "Contact sensitivity to persist after installing the model; must be in "
                          "0.5..=3.0")
                  .validate(check_sensitivity));
  tactile.arg(Arg::flag("non_interactive", "non-interactive",
                        "Run hands-off and automatically accept every calibration prompt"));

  calib.subcommand(std::move(hand_model)).subcommand(std::move(tactile));
  return calib;
}

Command user_command() {
  Command user("user", "Manage SDK users and calibration data bundles");
  user.subcommand_required = true;
  user.arg_required_else_help = true;

  user.subcommand(Command("list", "List local users and their calibration state"));

  Command create("create", "Create a named user (optionally switch to it)");
  // The name rule is only described here; the declaration requires a name but does not test its
  // form.
  create.arg(
      Arg::positional("name", "NAME", "User name (letters/digits/_/-, 1–32, not starting with '-')")
          .make_required());
  create.arg(Arg::option("description", "description", "DESCRIPTION", "Optional user description")
                 .short_flag('d'));
  create.arg(Arg::flag("switch", "switch", "Switch to the new user immediately"));
  user.subcommand(std::move(create));

  // The name is optional and the command does not ask for help when it is missing, because without
  // a name it offers a choice in a terminal.
  Command sw("switch", "Switch the current user by name");
  sw.arg(Arg::positional("name", "NAME",
                         "User name to activate; omit in a terminal to choose interactively"));
  user.subcommand(std::move(sw));

  Command del("delete", "Delete a user and all its calibration data (dangerous)");
  del.arg(Arg::positional("name", "NAME",
                          "User name to delete; omit in a terminal to choose interactively"));
  // Built by hand instead of with yes_flag: there is no -y, and the flag is valid only together
  // with a name. `ovix user delete --yes` is therefore refused, and a deletion without a prompt
  // has to say whom it deletes.
  del.arg(Arg::flag("yes", "yes", "Skip the confirmation prompt").requires_arg("name"));
  user.subcommand(std::move(del));

  Command rename("rename", "Rename a user; calibration data follows");
  // The two names differ only by position, so the order of these declarations carries the meaning:
  // in `rename alice bob`, alice is the existing user. Swapping them would reverse the command.
  rename.arg(Arg::positional("previous_name", "PREVIOUS_NAME",
                             "Existing user name to rename (need not be the current user)")
                 .make_required());
  rename.arg(Arg::positional("new_name", "NEW_NAME", "New user name").make_required());
  user.subcommand(std::move(rename));

  Command show("show", "Show a user's calibration artifacts (defaults to current user)");
  show.arg(Arg::positional("name", "NAME", "User name (defaults to the current user)"));
  user.subcommand(std::move(show));

  Command exp("export", "Export the current user's calibration bundle to a zip");
  // Takes no user name, since it is the current user's data that is exported; for another user,
  // `user switch` comes first.
  exp.arg(Arg::positional("path", "PATH", "Output zip path, or a directory to auto-name into")
              .make_required());
  exp.arg(Arg::flag("force", "force", "Overwrite an existing output file"));
  user.subcommand(std::move(exp));

  Command imp("import",
              "Import a calibration bundle into a new user without switching the current user");
  imp.arg(Arg::positional("path", "PATH", "Input bundle zip path").make_required());
  imp.arg(Arg::flag("preview", "preview", "Show the bundle preview only; do not import"));
  // The id is "as_user" while the option is --as. Absence is meaningful: the name stored in the
  // bundle is then used, so no default is declared.
  imp.arg(Arg::option("as_user", "as", "AS_USER",
                      "Name for the new user (defaults to the name in the bundle)"));
  user.subcommand(std::move(imp));
  return user;
}

Command update_command() {
  Command update("update", "Update ovix CLI to the latest release");
  update.arg(Arg::flag("check", "check", "Only check for updates, do not download or install"));
  // With neither flag the command updates the CLI. The two flags exclude each other because
  // --check promises to install nothing, while this one writes skills.
  update.arg(Arg::flag("skills", "skills",
                       "Sync Ovix CLI Skills to the current CLI's companion version only")
                 .conflicts({"check"}));
  return update;
}

Command completions_command() {
  Command completions("completions", "Generate shell completion scripts");
  // The accepted shells are a closed list, so another name is refused during parsing. Supporting a
  // further shell means adding it here and also to the code that generates the scripts.
  completions.arg(Arg::positional("shell", "SHELL", "The shell to generate the script for")
                      .make_required()
                      .values({"bash", "elvish", "fish", "powershell", "zsh"}));
  // The order of the zsh steps matters: compinit looks through fpath when it runs, so the folder
  // has to be added before it, and the leading underscore of `_ovix` is what makes it pick the
  // file up. In the PowerShell part the Select-String test keeps a second run from adding the line
  // to the profile again, and the backticks escape the inner quotes while $compFile is still
  // expanded to its full path.
  completions.after_help =
      "Shell setup, run once per shell (restart the shell afterwards):\n"
      "\n"
      "bash (Linux, or macOS with bash-completion@2 from Homebrew):\n"
      "  mkdir -p ~/.local/share/bash-completion/completions\n"
      "  ovix completions bash > ~/.local/share/bash-completion/completions/ovix\n"
      "\n"
      "zsh (macOS default):\n"
      "  mkdir -p ~/.zfunc\n"
      "  ovix completions zsh > ~/.zfunc/_ovix\n"
      "  # then add these two lines to ~/.zshrc, before the first compinit call:\n"
      "  #   fpath=(~/.zfunc $fpath)\n"
      "  #   autoload -U compinit && compinit\n"
      "\n"
      "PowerShell (Windows PowerShell 5.1 or PowerShell 7):\n"
      "  $compFile = \"$HOME\\.ovix\\completions.ps1\"\n"
      "  ovix completions powershell | Out-File -Encoding utf8 $compFile -Force\n"
      "  if (-not (Test-Path $PROFILE)) {\n"
      "    New-Item -ItemType File -Path $PROFILE -Force | Out-Null\n"
      "  }\n"
      "  if (-not (Select-String -Path $PROFILE -SimpleMatch -Quiet \". `\"$compFile`\"\")) {\n"
      "    Add-Content -Path $PROFILE -Value \"`n. `\"$compFile`\"\"\n"
      "  }\n"
      "  . $compFile";
  return completions;
}

Command record_command() {
  Command record("record", "Record and manage MCAP data captures");
  record.subcommand_required = true;
  record.arg_required_else_help = true;

  Command teleop("teleop", "Record an already running Glove to Zede 2 teleoperation session");
  // Two options of their own instead of --sn, because a session joins two devices with different
  // roles and a plain list of serial numbers would not say which is which. Both may be left out
  // when each device is unique.
  teleop.arg(
      Arg::option("glove", "glove", "GLOVE", "Glove serial number (auto-selected when unique)"));
  teleop.arg(
      Arg::option("hand", "hand", "HAND", "Zede 2 serial number (auto-selected when unique)"));

  Command list("list", "List managed recordings");
  list.arg(Arg::option("days", "days", "DAYS", "Show recordings started within the recent N days")
               .validate(ranged_integer(1, 36500))
               .negative_numbers());

  record.subcommand(std::move(teleop)).subcommand(std::move(list));
  return record;
}

// The first piece is made a std::string because two string literals or char pointers cannot be
// joined with +.
std::string root_description() {
  return std::string("\n\nOvix CLI ") + kCliVersion + " (" + short_commit() +
         ")\n\nOvix device toolkit for terminals, scripts, and AI agents";
}

// Both links start from kDocsSite, so moving the documentation means changing one constant.
std::string agents_after_help() {
  // Both pieces are always styled, whatever the stream's colour setting.
  return "Are you an AI? Sync this CLI's skills before running its commands:\n"
         "  Learn this CLI from the ovix-cli-* skills, synced to this CLI's version:\n"
         "    " +
         help_command("ovix update --skills").render(false) +
         "\n"
         "  More documentation — Hand, Glove, SDK, Studio, simulation, MCP, and more:\n"
         "    " +
         help_link(std::string(kDocsSite) + "/llms.txt").render(false) +
         "\n"
         "  The same documentation as a website:\n"
         "    " +
         help_link(kDocsSite).render(false);
}

args::Command cli_command() {
  Command root("ovix", root_description());
  // Neither --version nor --long is global, so they belong to the bare `ovix`. The root also sets
  // no subcommand_required, as `ovix --version` has to work without a subcommand. Capital -V keeps
  // it apart from the -v of `doctor`.
  root.arg(Arg::flag("version", "version", "Print version").short_flag('V'));
  root.arg(Arg::flag("long", "long", "Print the full commit with --version"));
  root.arg(Arg::flag("json", "json", "Output as pretty-printed JSON")
               .make_global()
               .under(kGlobalHeading));
  root.arg(
      Arg::flag("jsonl", "jsonl", "Output as JSON Lines (one compact JSON object per frame/record)")
          .make_global()
          .under(kGlobalHeading));
  add_global_args(root);
  root.after_help = agents_after_help();

  // Takes the commands from the table in its order, calling definition() anew for each row, so
  // every call of cli_command() builds a fresh tree. A command function with no row in the table
  // is not reachable from the command line.
  for (const CommandRow& row : command_table()) root.subcommand(row.definition());

  // Must follow the last argument and subcommand: this step and the annotation after it work on
  // the tree as it stands, and anything added later would miss them.
  args::finalize_tree(root);
  annotate_command_tree(root);
  return root;
}

}  // namespace ovix::cli
