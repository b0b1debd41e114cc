#include "commands/common/cli_model.hpp"

#include <cstdlib>

#include "args/parser.hpp"
#include "commands/common/cli_definition.hpp"
#include "commands/common/value_parsers.hpp"
#include "output/stream.hpp"

namespace ovix::cli {
namespace {

using args::ErrorKind;
using args::Matches;
using args::ParseError;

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

Result<std::string, ParseError> required(const Matches& m, const std::string& id) {
  std::optional<std::string> v = m.value(id);
  if (!v) return fail(missing_required(id));
  return std::move(*v);
}

template <class T>
std::optional<T> optional_int(const Matches& m, const std::string& id) {
  const std::optional<std::string> v = m.value(id);
  if (!v) return std::nullopt;
  const std::optional<std::int64_t> n = parse_i64(*v);
  if (!n) return std::nullopt;
  return static_cast<T>(*n);
}

Result<DeviceArgs, ParseError> device_args(const Matches& m) {
  const Matches* sub = m.subcommand();
  if (sub == nullptr) return fail(missing_subcommand());
  const std::string& name = m.subcommand_name();
  if (name == "list") return DeviceArgs{DeviceListArgs{sub->flag("no_probe")}};
  if (name == "set-ip") {
    auto target = required(*sub, "target");
    if (!target) return fail(target.error());
    return DeviceArgs{
        SetIpArgs{*target, sub->flag("no_reboot"), sub->flag("yes"), sub->flag("force")}};
  }
  if (name == "reboot") return DeviceArgs{RebootArgs{sub->flag("yes")}};
  return fail(unknown_subcommand(name));
}

Result<LogsArgs, ParseError> logs_args(const Matches& m) {
  const Matches* sub = m.subcommand();
  if (sub == nullptr) return fail(missing_subcommand());
  const std::string& name = m.subcommand_name();
  if (name == "path") return LogsArgs{LogsPathArgs{}};
  if (name == "list") {
    return LogsArgs{LogsListArgs{optional_int<std::uint32_t>(*sub, "days"), sub->values("source")}};
  }
  if (name == "export") {
    return LogsArgs{ExportArgs{optional_int<std::uint32_t>(*sub, "days"), sub->values("source"),
                               sub->flag("with_dump"), sub->value("output"),
                               sub->values("recordings")}};
  }
  if (name == "dump") return LogsArgs{DumpArgs{sub->value("output")}};
  return fail(unknown_subcommand(name));
}

Result<CalibArgs, ParseError> calib_args(const Matches& m) {
  const Matches* sub = m.subcommand();
  if (sub == nullptr) return fail(missing_subcommand());
  const std::string& name = m.subcommand_name();
  if (name == "hand-model") {
    auto t = required(*sub, "timeout_s");
    if (!t) return fail(t.error());
    return CalibArgs{IkArgs{parse_u64(*t).value_or(900)}};
  }
  if (name == "tactile") {
    auto seconds = required(*sub, "seconds");
    if (!seconds) return fail(seconds.error());
    CalibrateArgs a;
    a.seconds = std::strtof(seconds->c_str(), nullptr);
    a.epochs = optional_int<std::uint32_t>(*sub, "epochs").value_or(60);
    if (const auto s = sub->value("sensitivity")) a.sensitivity = std::strtod(s->c_str(), nullptr);
    a.non_interactive = sub->flag("non_interactive");
    return CalibArgs{a};
  }
  return fail(unknown_subcommand(name));
}

Result<UserArgs, ParseError> user_args(const Matches& m) {
  const Matches* sub = m.subcommand();
  if (sub == nullptr) return fail(missing_subcommand());
  const std::string& name = m.subcommand_name();
  if (name == "list") return UserArgs{UserListArgs{}};
  if (name == "create") {
    auto n = required(*sub, "name");
    if (!n) return fail(n.error());
    return UserArgs{UserCreateArgs{*n, sub->value("description"), sub->flag("switch")}};
  }
  if (name == "switch") return UserArgs{UserSwitchArgs{sub->value("name")}};
  if (name == "delete") return UserArgs{UserDeleteArgs{sub->value("name"), sub->flag("yes")}};
  if (name == "rename") {
    auto prev = required(*sub, "previous_name");
    if (!prev) return fail(prev.error());
    auto next = required(*sub, "new_name");
    if (!next) return fail(next.error());
    return UserArgs{UserRenameArgs{*prev, *next}};
  }
  if (name == "show") return UserArgs{UserShowArgs{sub->value("name")}};
  if (name == "export") {
    auto p = required(*sub, "path");
    if (!p) return fail(p.error());
    return UserArgs{UserExportArgs{*p, sub->flag("force")}};
  }
  if (name == "import") {
    auto p = required(*sub, "path");
    if (!p) return fail(p.error());
    return UserArgs{UserImportArgs{*p, sub->flag("preview"), sub->value("as_user")}};
  }
  return fail(unknown_subcommand(name));
}

Result<RecordArgs, ParseError> record_args(const Matches& m) {
  const Matches* sub = m.subcommand();
  if (sub == nullptr) return fail(missing_subcommand());
  const std::string& name = m.subcommand_name();
  if (name == "teleop") return RecordArgs{TeleopArgs{sub->value("glove"), sub->value("hand")}};
  if (name == "list") return RecordArgs{RecordListArgs{optional_int<std::uint32_t>(*sub, "days")}};
  return fail(unknown_subcommand(name));
}

Result<std::optional<RootCommand>, ParseError> root_command(const Matches& root) {
  const Matches* m = root.subcommand();
  if (m == nullptr) return std::optional<RootCommand>{};
  const std::string& name = root.subcommand_name();
  auto wrap = [](auto r) -> Result<std::optional<RootCommand>, ParseError> {
    if (!r) return fail(r.error());
    return std::optional<RootCommand>(RootCommand(std::move(*r)));
  };
  if (name == "device") return wrap(device_args(*m));
  if (name == "resources") return std::optional<RootCommand>(ResourcesArgs{});
  if (name == "get") {
    auto p = required(*m, "path");
    if (!p) return fail(p.error());
    return std::optional<RootCommand>(GetArgs{*p});
  }
  if (name == "set") {
    auto p = required(*m, "path");
    if (!p) return fail(p.error());
    auto v = required(*m, "value");
    if (!v) return fail(v.error());
    return std::optional<RootCommand>(SetArgs{*p, *v});
  }
  if (name == "sub") {
    auto t = required(*m, "topic");
    if (!t) return fail(t.error());
    SubArgs a{*t, std::nullopt};
    if (const auto c = m->value("count")) a.count = parse_u64(*c);
    return std::optional<RootCommand>(a);
  }
  if (name == "upgrade") {
    UpgradeArgs a;
    if (const Matches* sub = m->subcommand()) {
      if (m->subcommand_name() != "rollback") return fail(unknown_subcommand(m->subcommand_name()));
      (void)sub;
      a.action = RollbackArgs{};
    }
    a.all = m->flag("all");
    a.check = m->flag("check");
    a.list = m->flag("list");
    a.to = m->value("to");
    a.file = m->value("file");
    a.yes = m->flag("yes");
    a.force = m->flag("force");
    return std::optional<RootCommand>(a);
  }
  if (name == "viz") {
    return std::optional<RootCommand>(
        VizArgs{m->flag("lan"), m->value("bind"), m->flag("no_open"), m->flag("no_zero")});
  }
  if (name == "doctor") {
    return std::optional<RootCommand>(
        DoctorArgs{m->value("item"), m->flag("list"), m->flag("verbose"), m->flag("yes")});
  }
  if (name == "logs") return wrap(logs_args(*m));
  if (name == "calib") return wrap(calib_args(*m));
  if (name == "user") return wrap(user_args(*m));
  if (name == "update")
    return std::optional<RootCommand>(UpdateArgs{m->flag("check"), m->flag("skills")});
  if (name == "completions") {
    auto s = required(*m, "shell");
    if (!s) return fail(s.error());
    return std::optional<RootCommand>(CompletionsArgs{*s});
  }
  if (name == "record") return wrap(record_args(*m));
  return std::optional<RootCommand>{};
}

}  // namespace

Result<Cli, ParseError> cli_from_matches(const Matches& root) {
  Cli cli;
  auto command = root_command(root);
  if (!command) return fail(command.error());
  cli.command = std::move(*command);
  cli.version = root.flag("version");
  cli.long_version = root.flag("long");
  cli.json = root.flag("json");
  cli.jsonl = root.flag("jsonl");
  cli.global.sn = root.values("sn");
  cli.global.handedness = root.value("handedness");
  cli.global.device_type = root.value("device_type");
  cli.global.address = root.value("address");
  cli.global.timeout = root.value("timeout");
  return cli;
}

std::size_t help_columns() {
  const unsigned out = terminal_width(Stream::Stdout);
  return args::help_width(out != 0 ? out : terminal_width(Stream::Stderr));
}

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
  for (const Matches* m = &*matches; m->subcommand() != nullptr; m = m->subcommand()) {
    const args::Command* sub = cmd->find_subcommand(m->subcommand_name());
    if (sub == nullptr) break;
    if (!path.empty()) path += ' ';
    path += sub->name;
    cmd = sub;
  }
  auto cli = cli_from_matches(*matches);
  if (!cli) return fail(std::move(cli.error()));
  return ParsedCli{std::move(*cli), std::move(path)};
}

}  // namespace ovix::cli
