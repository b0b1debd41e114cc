/*
 * Turns the generic matches of the argument parser into the typed `Cli` value. `parse_cli` runs
 * the parser, records the path of chosen subcommands, then hands the matches to
 * `cli_from_matches`, which reads the root options and lets `root_command` pick the parse function
 * from the command table. Such a function reads its level of the matches and returns one
 * alternative of `RootCommand` or a `ParseError`, which travels up to the caller unchanged. No
 * state is kept between calls. Matches are read by string id, so an id used here has to agree with
 * the command definition.
 */
#include "commands/common/cli_model.hpp"

#include <cstdlib>

#include "args/parser.hpp"
#include "commands/common/cli_definition.hpp"
#include "commands/common/command_table.hpp"
#include "commands/common/value_parsers.hpp"
#include "output/stream.hpp"

namespace ovix::cli {
namespace {

using args::ErrorKind;
using args::Matches;
using args::ParseError;

// The styled text is passed empty, so these errors bring only a kind and a plain message.
ParseError guard_error(ErrorKind kind, const std::string& message) {
  return args::make_error(kind, message, args::StyledText{});
}

ParseError missing_required(const std::string& id) {
  return guard_error(ErrorKind::MissingRequiredArgument,
                     "the following required argument was not provided: " + id);
}

ParseError unknown_subcommand(const std::string& name) {
  return guard_error(ErrorKind::InvalidSubcommand,
                     "the subcommand '" + name + "' wasn't recognized");
}

ParseError missing_subcommand() {
  return guard_error(ErrorKind::MissingSubcommand,
                     "a subcommand is required but one was not provided");
}

// Tests presence, not content: an empty string that was matched is returned as a valid value.
Result<std::string, ParseError> required(const Matches& m, const std::string& id) {
  std::optional<std::string> v = m.value(id);
  if (!v) return fail(missing_required(id));
  return std::move(*v);
}

// An absent value and one that `parse_i64` rejects both give an empty optional, so a caller cannot
// tell them apart and no parse error arises here.
template <class T>
std::optional<T> optional_int(const Matches& m, const std::string& id) {
  const std::optional<std::string> v = m.value(id);
  if (!v) return std::nullopt;
  const std::optional<std::int64_t> n = parse_i64(*v);
  if (!n) return std::nullopt;
  return static_cast<T>(*n);
}

/// The matches of the chosen subcommand of a command that requires one.
Result<const Matches*, ParseError> chosen_subcommand(const Matches& m) {
  const Matches* sub = m.subcommand();
  if (sub == nullptr) return fail(missing_subcommand());
  return sub;
}

// Success with an empty optional covers two cases: no subcommand was chosen, or its name has no
// row in the command table. An error comes only from the row's own parse function.
Result<std::optional<RootCommand>, ParseError> root_command(const Matches& root) {
  const Matches* m = root.subcommand();
  if (m == nullptr) return std::optional<RootCommand>{};
  const CommandRow* row = command_row_of(root.subcommand_name());
  if (row == nullptr) return std::optional<RootCommand>{};
  auto command = row->parse(*m);
  if (!command) return fail(std::move(command.error()));
  return std::optional<RootCommand>(std::move(*command));
}

}  // namespace

// The chosen name is read from `m`, but the arguments come from the subcommand's own matches. The
// braces fill fields by position, so they must follow the struct's order: target T with only `yes`
// set gives `SetIpArgs{T, false, true, false}`.
Result<RootCommand, ParseError> parse_device(const Matches& m) {
  auto chosen = chosen_subcommand(m);
  if (!chosen) return fail(chosen.error());
  // The first star unwraps the result, the second follows the pointer to the matches.
  const Matches& sub = **chosen;
  const std::string& name = m.subcommand_name();
  if (name == "list") return DeviceArgs{DeviceListArgs{sub.flag("no_probe")}};
  if (name == "set-ip") {
    auto target = required(sub, "target");
    if (!target) return fail(target.error());
    return DeviceArgs{
        SetIpArgs{*target, sub.flag("no_reboot"), sub.flag("yes"), sub.flag("force")}};
  }
  if (name == "reboot") return DeviceArgs{RebootArgs{sub.flag("yes")}};
  return fail(unknown_subcommand(name));
}

Result<RootCommand, ParseError> parse_resources(const Matches&) { return ResourcesArgs{}; }

Result<RootCommand, ParseError> parse_get(const Matches& m) {
  auto p = required(m, "path");
  if (!p) return fail(p.error());
  return GetArgs{*p};
}

// The path is checked first, so when both arguments are absent the error names `path`.
Result<RootCommand, ParseError> parse_set(const Matches& m) {
  auto p = required(m, "path");
  if (!p) return fail(p.error());
  auto v = required(m, "value");
  if (!v) return fail(v.error());
  return SetArgs{*p, *v};
}

Result<RootCommand, ParseError> parse_sub(const Matches& m) {
  auto t = required(m, "topic");
  if (!t) return fail(t.error());
  SubArgs a{*t, std::nullopt};
  // Text that `parse_u64` rejects leaves the count empty, the same as no count at all.
  if (const auto c = m.value("count")) a.count = parse_u64(*c);
  return a;
}

// The subcommand is optional here, so `chosen_subcommand` is not used: without one, `action` stays
// empty. The options are read from the command's own level in both cases, also when `rollback` was
// chosen.
Result<RootCommand, ParseError> parse_upgrade(const Matches& m) {
  UpgradeArgs a;
  if (m.subcommand() != nullptr) {
    if (m.subcommand_name() != "rollback") return fail(unknown_subcommand(m.subcommand_name()));
    a.action = RollbackArgs{};
  }
  a.all = m.flag("all");
  a.check = m.flag("check");
  a.list = m.flag("list");
  a.to = m.value("to");
  a.file = m.value("file");
  a.yes = m.flag("yes");
  a.force = m.flag("force");
  return a;
}

Result<RootCommand, ParseError> parse_viz(const Matches& m) {
  return VizArgs{m.flag("lan"), m.value("bind"), m.flag("no_open"), m.flag("no_zero")};
}

Result<RootCommand, ParseError> parse_doctor(const Matches& m) {
  return DoctorArgs{m.value("item"), m.flag("list"), m.flag("verbose"), m.flag("yes")};
}

Result<RootCommand, ParseError> parse_logs(const Matches& m) {
  auto chosen = chosen_subcommand(m);
  if (!chosen) return fail(chosen.error());
  const Matches& sub = **chosen;
  const std::string& name = m.subcommand_name();
  if (name == "path") return LogsArgs{LogsPathArgs{}};
  if (name == "list") {
    // `days` stays empty when absent, which keeps "not given" distinct from 0.
    return LogsArgs{LogsListArgs{optional_int<std::uint32_t>(sub, "days"), sub.values("source")}};
  }
  if (name == "export") {
    return LogsArgs{ExportArgs{optional_int<std::uint32_t>(sub, "days"), sub.values("source"),
                               sub.flag("with_dump"), sub.value("output"),
                               sub.values("recordings")}};
  }
  if (name == "dump") return LogsArgs{DumpArgs{sub.value("output")}};
  return fail(unknown_subcommand(name));
}

Result<RootCommand, ParseError> parse_calib(const Matches& m) {
  auto chosen = chosen_subcommand(m);
  if (!chosen) return fail(chosen.error());
  const Matches& sub = **chosen;
  const std::string& name = m.subcommand_name();
  if (name == "hand-model") {
    auto t = required(sub, "timeout_s");
    if (!t) return fail(t.error());
    // The argument must be present in the matches; 900 steps in only when its text does not parse.
    return CalibArgs{IkArgs{parse_u64(*t).value_or(900)}};
  }
  if (name == "tactile") {
    auto seconds = required(sub, "seconds");
    if (!seconds) return fail(seconds.error());
    // `seconds` must be present, `epochs` becomes 60 when absent or unparsable, and `sensitivity`
    // stays empty when absent so the command can see that none was given.
    CalibrateArgs a;
    a.seconds = std::strtof(seconds->c_str(), nullptr);
    a.epochs = optional_int<std::uint32_t>(sub, "epochs").value_or(60);
    if (const auto s = sub.value("sensitivity")) a.sensitivity = std::strtod(s->c_str(), nullptr);
    a.non_interactive = sub.flag("non_interactive");
    return CalibArgs{a};
  }
  return fail(unknown_subcommand(name));
}

// `create` insists on a name, while `switch`, `delete` and `show` pass an absent one on as an
// empty optional for the command to handle.
Result<RootCommand, ParseError> parse_user(const Matches& m) {
  auto chosen = chosen_subcommand(m);
  if (!chosen) return fail(chosen.error());
  const Matches& sub = **chosen;
  const std::string& name = m.subcommand_name();
  if (name == "list") return UserArgs{UserListArgs{}};
  if (name == "create") {
    auto n = required(sub, "name");
    if (!n) return fail(n.error());
    return UserArgs{UserCreateArgs{*n, sub.value("description"), sub.flag("switch")}};
  }
  if (name == "switch") return UserArgs{UserSwitchArgs{sub.value("name")}};
  if (name == "delete") return UserArgs{UserDeleteArgs{sub.value("name"), sub.flag("yes")}};
  if (name == "rename") {
    // The two names are checked in this order, so with both absent the error reports
    // `previous_name`.
    auto prev = required(sub, "previous_name");
    if (!prev) return fail(prev.error());
    auto next = required(sub, "new_name");
    if (!next) return fail(next.error());
    return UserArgs{UserRenameArgs{*prev, *next}};
  }
  if (name == "show") return UserArgs{UserShowArgs{sub.value("name")}};
  if (name == "export") {
    auto p = required(sub, "path");
    if (!p) return fail(p.error());
    return UserArgs{UserExportArgs{*p, sub.flag("force")}};
  }
  if (name == "import") {
    auto p = required(sub, "path");
    if (!p) return fail(p.error());
    return UserArgs{UserImportArgs{*p, sub.flag("preview"), sub.value("as_user")}};
  }
  return fail(unknown_subcommand(name));
}

Result<RootCommand, ParseError> parse_update(const Matches& m) {
  return UpdateArgs{m.flag("check"), m.flag("skills")};
}

Result<RootCommand, ParseError> parse_completions(const Matches& m) {
  // The shell is passed on as text; its value is not checked here.
  auto s = required(m, "shell");
  if (!s) return fail(s.error());
  return CompletionsArgs{*s};
}

Result<RootCommand, ParseError> parse_record(const Matches& m) {
  auto chosen = chosen_subcommand(m);
  if (!chosen) return fail(chosen.error());
  const Matches& sub = **chosen;
  const std::string& name = m.subcommand_name();
  if (name == "teleop") return RecordArgs{TeleopArgs{sub.value("glove"), sub.value("hand")}};
  if (name == "list") return RecordArgs{RecordListArgs{optional_int<std::uint32_t>(sub, "days")}};
  return fail(unknown_subcommand(name));
}

// A failing subcommand ends the conversion before any root option is read. A missing subcommand
// does not: with only the version flag matched, `command` is empty and `version` is true.
Result<Cli, ParseError> cli_from_matches(const Matches& root) {
  Cli cli;
  auto command = root_command(root);
  if (!command) return fail(command.error());
  cli.command = std::move(*command);
  cli.version = root.flag("version");
  cli.long_version = root.flag("long");
  cli.json = root.flag("json");
  cli.jsonl = root.flag("jsonl");
  // The selectors are taken from the root level of the matches, not from the subcommand's.
  cli.global.sn = root.values("sn");
  cli.global.handedness = root.value("handedness");
  cli.global.device_type = root.value("device_type");
  cli.global.address = root.value("address");
  cli.global.timeout = root.value("timeout");
  return cli;
}

std::size_t help_columns() {
  const unsigned out = terminal_width(Stream::Stdout);
  // A width of 0 counts as unknown. With standard output piped and standard error on an 80-column
  // terminal, 80 is used.
  return args::help_width(out != 0 ? out : terminal_width(Stream::Stderr));
}

// Builds the whole definition for this call; a caller that already holds one can use the other
// overload.
Result<ParsedCli, ParseError> parse_cli(const std::vector<std::string>& argv) {
  return parse_cli(cli_command(), argv);
}

Result<ParsedCli, ParseError> parse_cli(const args::Command& root,
                                        const std::vector<std::string>& argv) {
  auto matches = args::parse(root, argv, help_columns());
  if (!matches) return fail(std::move(matches.error()));
  // The matched path: follow the chosen subcommands while the definition has them.
  std::string path;
  const args::Command* cmd = &root;
  // Matches and definition descend in step, one level per turn. For `device list` the path grows
  // from "device" to "device list"; without a subcommand the loop never runs and it stays empty.
  for (const Matches* m = &*matches; m->subcommand() != nullptr; m = m->subcommand()) {
    const args::Command* sub = cmd->find_subcommand(m->subcommand_name());
    // A name the definition lacks ends the walk and keeps the path gathered so far.
    if (sub == nullptr) break;
    if (!path.empty()) path += ' ';
    // The word comes from the definition rather than from the matches.
    path += sub->name;
    cmd = sub;
  }
  auto cli = cli_from_matches(*matches);
  if (!cli) return fail(std::move(cli.error()));
  return ParsedCli{std::move(*cli), std::move(path)};
}

}  // namespace ovix::cli
