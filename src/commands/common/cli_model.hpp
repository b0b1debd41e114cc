#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "args/command.hpp"
#include "args/error.hpp"
#include "args/matches.hpp"
#include "base/result.hpp"

namespace ovix::cli {

/// The parsed root device selectors; values are kept as typed.
struct GlobalArgs {
  std::vector<std::string> sn;  ///< every --sn, in order
  std::optional<std::string> handedness;
  std::optional<std::string> device_type;  ///< --type
  std::optional<std::string> address;
  std::optional<std::string> timeout;
};

struct DeviceListArgs {
  bool no_probe = false;
};
struct SetIpArgs {
  std::string target;
  bool no_reboot = false;
  bool yes = false;
  bool force = false;
};
struct RebootArgs {
  bool yes = false;
};
struct DeviceArgs {
  std::variant<DeviceListArgs, SetIpArgs, RebootArgs> action;
};

struct ResourcesArgs {};
struct GetArgs {
  std::string path;
};
struct SetArgs {
  std::string path;
  std::string value;  ///< JSON text, parsed by the command
};
struct SubArgs {
  std::string topic;
  std::optional<std::uint64_t> count;
};

struct RollbackArgs {};
struct UpgradeArgs {
  std::optional<RollbackArgs> action;
  bool all = false;
  bool check = false;
  bool list = false;
  std::optional<std::string> to;
  std::optional<std::string> file;
  bool yes = false;
  bool force = false;
};

struct VizArgs {
  bool lan = false;
  std::optional<std::string> bind;
  bool no_open = false;
  bool no_zero = false;
};

struct DoctorArgs {
  std::optional<std::string> item;
  bool list = false;
  bool verbose = false;
  bool yes = false;
};

struct LogsPathArgs {};
struct LogsListArgs {
  std::optional<std::uint32_t> days;
  std::vector<std::string> source;
};
struct ExportArgs {
  std::optional<std::uint32_t> days;
  std::vector<std::string> source;
  bool with_dump = false;
  std::optional<std::string> output;
  std::vector<std::string> recordings;
};
struct DumpArgs {
  std::optional<std::string> output;
};
struct LogsArgs {
  std::variant<LogsPathArgs, LogsListArgs, ExportArgs, DumpArgs> action;
};

struct IkArgs {
  std::uint64_t timeout_s = 900;
};
struct CalibrateArgs {
  float seconds = 10.0f;
  std::uint32_t epochs = 60;
  std::optional<double> sensitivity;
  bool non_interactive = false;
};
struct CalibArgs {
  std::variant<IkArgs, CalibrateArgs> action;
};

struct UserListArgs {};
struct UserCreateArgs {
  std::string name;
  std::optional<std::string> description;
  bool switch_to = false;  ///< --switch
};
struct UserSwitchArgs {
  std::optional<std::string> name;
};
struct UserDeleteArgs {
  std::optional<std::string> name;
  bool yes = false;
};
struct UserRenameArgs {
  std::string previous_name;
  std::string new_name;
};
struct UserShowArgs {
  std::optional<std::string> name;
};
struct UserExportArgs {
  std::string path;
  bool force = false;
};
struct UserImportArgs {
  std::string path;
  bool preview = false;
  std::optional<std::string> as_user;
};
struct UserArgs {
  std::variant<UserListArgs, UserCreateArgs, UserSwitchArgs, UserDeleteArgs, UserRenameArgs,
               UserShowArgs, UserExportArgs, UserImportArgs>
      action;
};

struct UpdateArgs {
  bool check = false;
  bool skills = false;
};
struct CompletionsArgs {
  std::string shell;
};

struct TeleopArgs {
  std::optional<std::string> glove;
  std::optional<std::string> hand;
};
struct RecordListArgs {
  std::optional<std::uint32_t> days;
};
struct RecordArgs {
  std::variant<TeleopArgs, RecordListArgs> action;
};

/// One alternative per top-level command word, in the order of the command table.
using RootCommand = std::variant<DeviceArgs, ResourcesArgs, GetArgs, SetArgs, SubArgs, UpgradeArgs,
                                 VizArgs, DoctorArgs, LogsArgs, CalibArgs, UserArgs, UpdateArgs,
                                 CompletionsArgs, RecordArgs>;

/// The parse of each top-level command: its level of the matches (the command's own arguments
/// and its chosen subcommand) into its alternative of `RootCommand`. The command table's rows
/// name them; a required argument the matches lack, or a subcommand the command does not
/// have, is a parse error.
Result<RootCommand, args::ParseError> parse_device(const args::Matches& m);
Result<RootCommand, args::ParseError> parse_resources(const args::Matches& m);
Result<RootCommand, args::ParseError> parse_get(const args::Matches& m);
Result<RootCommand, args::ParseError> parse_set(const args::Matches& m);
Result<RootCommand, args::ParseError> parse_sub(const args::Matches& m);
Result<RootCommand, args::ParseError> parse_upgrade(const args::Matches& m);
Result<RootCommand, args::ParseError> parse_viz(const args::Matches& m);
Result<RootCommand, args::ParseError> parse_doctor(const args::Matches& m);
Result<RootCommand, args::ParseError> parse_logs(const args::Matches& m);
Result<RootCommand, args::ParseError> parse_calib(const args::Matches& m);
Result<RootCommand, args::ParseError> parse_user(const args::Matches& m);
Result<RootCommand, args::ParseError> parse_update(const args::Matches& m);
Result<RootCommand, args::ParseError> parse_completions(const args::Matches& m);
Result<RootCommand, args::ParseError> parse_record(const args::Matches& m);

/// The parsed command line.
struct Cli {
  std::optional<RootCommand> command;  ///< absent when no subcommand was given
  bool version = false;
  bool long_version = false;  ///< --long
  bool json = false;
  bool jsonl = false;
  GlobalArgs global;
};

/// A parsed command line with the matched command path ("device list", empty for none).
struct ParsedCli {
  Cli cli;
  std::string path;
};

/// The columns help texts are laid out for: the terminal's width (standard output's, else
/// standard error's), at most 100; 100 without a terminal.
std::size_t help_columns();

/// Parses the (already rewritten) arguments, program name first, against `cli_command()`; its
/// help is laid out for `help_columns()`.
Result<ParsedCli, args::ParseError> parse_cli(const std::vector<std::string>& argv);
/// The same against an already built `cli_command()`.
Result<ParsedCli, args::ParseError> parse_cli(const args::Command& root,
                                              const std::vector<std::string>& argv);

/// Builds the `Cli` from the root matches (exposed for tests).
Result<Cli, args::ParseError> cli_from_matches(const args::Matches& root);

}  // namespace ovix::cli
