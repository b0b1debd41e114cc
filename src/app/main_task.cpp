#include "app/main_task.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "app/cli_telemetry.hpp"
#include "app/compat.hpp"
#include "app/interrupt.hpp"
#include "app/reinstall_footer.hpp"
#include "app/runtime.hpp"
#include "app/selectors.hpp"
#include "app/startup_notice.hpp"
#include "app/test_seams.hpp"
#include "app/usage_error.hpp"
#include "app/version_report.hpp"
#include "args/completions.hpp"
#include "args/help.hpp"
#include "commands/common/cli_definition.hpp"
#include "commands/common/cli_model.hpp"
#include "commands/common/dispatch.hpp"
#include "commands/common/run_behaviour.hpp"
#include "logging/cli_logging.hpp"
#include "output/operation_log.hpp"
#include "output/render_error.hpp"
#include "output/report.hpp"
#include "output/stream.hpp"

namespace ovix::cli {
namespace {

using Steady = std::chrono::steady_clock;

struct ReportedError {
  unsigned exit_code = 1;
  CliErrorCode reason = CliErrorCode::SdkError;
};

/// Whether a write of the run found its reader gone (a pipe into `head`, `true`, a closed
/// viewer): a failure after it is explained by the reader that left.
bool wrote_to_gone_reader() {
  return write_failure(Stream::Stdout) == EPIPE || write_failure(Stream::Stderr) == EPIPE;
}

/// The command-line error of a command's failure, rendered once, with its exit code. In human
/// mode an internal or unclassified failure is followed by the reinstall footer, unless a write
/// of the run found its reader gone: a closed pipe is no sign of a broken installation.
ReportedError report_command_error(OutputMode mode, const CommandFailure& failure,
                                   bool structured_to_stderr) {
  auto [error, unclassified] = classify_command_failure(failure);
  if (!error.hint &&
      (error.reason == CliErrorCode::DeviceNotFound || error.reason == CliErrorCode::NoResponse ||
       error.reason == CliErrorCode::RequestTimeout)) {
    error.hint = "ovix device list";
  }
  if (structured_to_stderr) {
    render_error_to_stderr(mode, error);
  } else {
    render_error(mode, error);
  }
  if (mode == OutputMode::Human && (error.reason == CliErrorCode::InternalError || unclassified) &&
      !wrote_to_gone_reader()) {
    print_reinstall_footer();
  }
  return {exit_code_of_error(error), error.reason};
}

bool can_prompt(OutputMode mode) {
  return mode == OutputMode::Human && stdin_is_terminal() && is_terminal(Stream::Stderr);
}

/// The selector rules of a command path: the command table's record, except for a run that
/// connects to nothing (`doctor --list`), which takes no selector.
const CommandSpec* selector_spec_of(const std::string& path, const RootCommand& command) {
  const auto connects_to_nothing = run_behaviour_of(path).connects_to_nothing;
  if (connects_to_nothing != nullptr && connects_to_nothing(command)) return &records::kNoDevice;
  return command_spec_for("ovix " + path);
}

/// The top-level command word of a command path ("device" of "device list").
std::string_view top_command_of(std::string_view path) { return path.substr(0, path.find(' ')); }

/// The command line parsed, then the global option rules (--long first).
Result<ParsedCli, args::ParseError> parse_with_global_rules(const args::Command& root,
                                                            const std::vector<std::string>& argv) {
  const args::CommandChain root_chain{&root};
  auto parsed = parse_cli(root, argv);
  if (!parsed) return parsed;
  if (parsed->cli.long_version && !parsed->cli.version) {
    return fail(args::make_error(args::ErrorKind::MissingRequiredArgument,
                                 "--long requires --version", args::usage_line(root_chain)));
  }
  if (parsed->cli.json && parsed->cli.jsonl) {
    return fail(args::make_error(args::ErrorKind::ArgumentConflict,
                                 "the argument '--json' cannot be used with '--jsonl'",
                                 args::usage_line(root_chain)));
  }
  return parsed;
}

/// A `user switch` or `user delete` without a name where no prompt can ask for one.
std::optional<args::ParseError> missing_user_name(const args::Command& root,
                                                  const RootCommand& command, OutputMode mode) {
  const auto* user = std::get_if<UserArgs>(&command);
  if (user == nullptr || can_prompt(mode)) return std::nullopt;
  if (const auto* s = std::get_if<UserSwitchArgs>(&user->action); s != nullptr && !s->name) {
    return missing_user_name_error(root, "switch");
  }
  if (const auto* d = std::get_if<UserDeleteArgs>(&user->action); d != nullptr && !d->name) {
    return missing_user_name_error(root, "delete");
  }
  return std::nullopt;
}

/// Root selectors: accepted, not repeated, then the target selection.
Result<RunTarget, CliError> select_run_target(const std::vector<std::string>& raw_args,
                                              const GlobalArgs& global, const CommandSpec& rules) {
  if (auto refused = check_accepted_root_options(rules.selectors, given_selectors(global))) {
    return fail(std::move(*refused));
  }
  if (auto repeated = check_selector_repeats(raw_args, rules.target_policy)) {
    return fail(std::move(*repeated));
  }
  auto selection = resolve_root_selection(global, rules);
  if (!selection) return fail(std::move(selection.error()));
  RunTarget target;
  target = std::move(*selection);
  return target;
}

/// The operation log file of a run that writes one.
std::optional<std::filesystem::path> operation_log_of_run() {
  std::optional<std::filesystem::path> dir;
  if (auto d = cli_log_dir()) dir = *d;
  return operation_log_path(dir);
}

/// The failure text of a run that its stop ended while it connected, or that the safety net
/// ended: the error the command recorded, else the stop's own name (as a command that reports
/// its stop by its code gets).
std::optional<std::string> stopped_failure_text(const OperationContext& outcome) {
  std::optional<std::string> text = outcome.recorded_error_text();
  if (!text) text = std::string(error_code_name(CliErrorCode::Interrupted));
  return text;
}

/// The operation log of a command's run, for its closing record: written by the command's end,
/// or by the safety net when the command does not heed its stop (never both: see `StopGuard`).
struct RunLog {
  bool writes = false;  ///< whether the run writes an operation log
  std::optional<std::filesystem::path> path;
  std::shared_ptr<OperationContext> outcome;
  std::vector<std::string> argv;
  Steady::time_point dispatched;

  void close(unsigned exit_code, const std::optional<std::string>& failure_text) const {
    if (!writes) return;
    const int logged = exit_code > 255 ? 1 : static_cast<int>(exit_code);
    append_operation_log_event(
        path, outcome->finished_event(argv, logged, Steady::now() - dispatched, failure_text),
        keep_recent_operation_logs);
  }
  /// The record of a run that the net ends by its stop: as a stopped command's own.
  void close_as_stopped() const { close(interrupted_exit_code(), stopped_failure_text(*outcome)); }
};

/// How a command's run ended: the exit code, the text the operation log records for a failure
/// and the reason the command event records.
struct RunEnd {
  unsigned exit_code = 0;
  std::optional<std::string> failure_text;
  std::optional<CliErrorCode> reason;
};

RunEnd end_of_run(const CommandResult& result, const OperationContext& outcome, OutputMode mode,
                  const RunBehaviour& behaviour) {
  RunEnd end;
  if (result) {
    end.exit_code = *result;
    end.reason = outcome.recorded_error_code();  // reported in the command's own output
    const bool stop_code =
        end.exit_code == 130 || (interrupted() && end.exit_code == interrupted_exit_code());
    if (!end.reason && stop_code) end.reason = CliErrorCode::Interrupted;
    // A command reports its stop as 130; SIGTERM and SIGHUP give the status of a terminated
    // program instead.
    if (end.exit_code == 130 && interrupted()) end.exit_code = interrupted_exit_code();
    // A failure the command reported itself still leaves its text in the operation log; one
    // that recorded no text is named by its code, else by its exit code.
    if (end.exit_code != 0) {
      end.failure_text = outcome.recorded_error_text();
      if (!end.failure_text && end.reason) {
        end.failure_text = std::string(error_code_name(*end.reason));
      }
      if (!end.failure_text) end.failure_text = fmt::format("exited with code {}", end.exit_code);
    }
  } else if (interrupted() &&
             classify_command_failure(result.error()).first.reason == CliErrorCode::Interrupted) {
    // A stop signal ended the command while it connected: the run ends as interrupted, with
    // nothing more printed, as a command that stops on its own listener ends.
    end.exit_code = interrupted_exit_code();
    end.reason = CliErrorCode::Interrupted;
    end.failure_text = stopped_failure_text(outcome);
  } else {
    end.failure_text = result.error().text();
    const ReportedError reported =
        report_command_error(mode, result.error(), behaviour.errors_on_stderr);
    end.exit_code = reported.exit_code;
    end.reason = reported.reason;
  }
  if (const unsigned after = exit_code_after_output(end.exit_code); after != end.exit_code) {
    end.exit_code = after;
    end.failure_text = std::string("failed to write to standard output: ") +
                       std::strerror(write_failure(Stream::Stdout).value_or(EIO));
  }
  return end;
}

/// The command run with its logging, telemetry, operation log and startup notice around it.
asio::awaitable<unsigned> run_command(const RootCommand& command, const ParsedCli& parsed,
                                      OutputMode mode, const Rewritten& rewritten,
                                      const std::vector<std::string>& raw_args, RunTarget target,
                                      const CommandSpec* spec, Steady::time_point start) {
  const std::string& path = parsed.path;
  // File logging; from here on the run is logged.
  if (auto logging = init_cli_logging(); !logging) {
    const CommandFailure failure = CliError::make(CliErrorCode::SdkError, logging.error().message);
    co_return report_command_error(mode, failure, false).exit_code;
  }

  // Usage telemetry starts once the run is logged; the command event is recorded at its end.
  cli_telemetry_init();
  sdk::CliCommand usage = cli_command_started(
      path, mode, rewritten.alias, target_kind_of_run(target, spec, top_command_of(path)));

  const RunBehaviour& behaviour = run_behaviour_of(path);
  RunLog log;
  log.writes = !behaviour.skips_operation_log;
  if (log.writes) log.path = operation_log_of_run();
  log.outcome = std::make_shared<OperationContext>();
  log.argv = raw_args;
  log.dispatched = Steady::now();
  const std::shared_ptr<OperationContext> outcome = log.outcome;
  // From here to the exit, a stop signal is the command's stop: a run whose start is logged
  // always logs its end.
  std::optional<StopGuard> stopping;
  stopping.emplace(co_await asio::this_coro::executor, [&log] { log.close_as_stopped(); });
  if (log.writes) {
    append_operation_log_event(log.path, outcome->started_event(raw_args),
                               keep_recent_operation_logs);
  }

  // Commands are the first to need the runtime's workers (a synchronous SDK call blocks the
  // thread it runs on); everything before ran on the calling thread alone.
  start_runtime_workers();
  RunContext context{std::move(target), outcome, spec, mode, raw_args};
  // The release and skills notices, for every command but `update` itself.
  std::optional<StartupCheck> startup_check = std::holds_alternative<UpdateArgs>(command)
                                                  ? std::optional<StartupCheck>()
                                                  : print_startup_notice(mode);
  std::optional<CommandResult> result;
  if (const auto& command_seam = test_seams().command) result = co_await command_seam(context);
  if (!result) result = co_await dispatch(command, path, context);
  stopping.reset();  // the command's work is over
  wait_startup_check(std::move(startup_check));

  RunEnd end = end_of_run(*result, *outcome, mode, behaviour);
  log.close(end.exit_code, end.failure_text);
  cli_command_finished(std::move(usage), end.exit_code, Steady::now() - start, end.reason);
  flush_cli_telemetry();
  co_return end.exit_code;
}

}  // namespace

asio::awaitable<Result<unsigned, TaskFailure>> run_cli(std::vector<std::string> raw_args) {
  const auto start = Steady::now();
  Rewritten rewritten = apply_command_aliases(raw_args);
  const args::Command root = cli_command();
  const args::CommandChain root_chain{&root};
  // A run that ends before its command runs records its command event at once.
  auto early_outcome = [&](std::string_view words, OutputMode mode, unsigned exit_code,
                           CliErrorCode reason) {
    record_early_command_outcome(words, mode, rewritten.alias, exit_code, Steady::now() - start,
                                 reason);
    return exit_code;
  };
  auto usage_error = [&](const args::ParseError& e) {
    const unsigned code = report_usage_error(e, root, raw_args);
    if (e.is_display()) return code;
    return early_outcome(command_path_of_args(root, rewritten.argv),
                         output_mode_from_raw_args(raw_args), code,
                         usage_error_of(e, root, raw_args).reason);
  };

  auto parsed = parse_with_global_rules(root, rewritten.argv);
  if (!parsed) {
    const args::ParseError& error = parsed.error();
    if (run_behaviour_of(command_path_of_args(root, raw_args)).human_parse_errors &&
        !error.is_display()) {
      const CliError e = cli_error_from_parse_error(error, std::nullopt);
      render_error(OutputMode::Human, e);
      co_return early_outcome(command_path_of_args(root, rewritten.argv), OutputMode::Human,
                              exit_code_of_error(e), e.reason);
    }
    co_return usage_error(error);
  }

  const Cli& cli = parsed->cli;
  const std::string& path = parsed->path;
  const OutputMode mode =
      cli.jsonl ? OutputMode::Jsonl : (cli.json ? OutputMode::Json : OutputMode::Human);

  if (cli.version) {
    if (auto r = render_report(mode, this_build_version(cli.long_version)); !r) {
      co_return fail(TaskFailure{r.error().message});
    }
    co_return 0u;
  }

  if (!cli.command) {
    if (mode == OutputMode::Human) {
      print_parser_text(args::render_help(root_chain, false, help_columns()), true);
      co_return 2u;
    }
    co_return usage_error(args::make_error(args::ErrorKind::MissingSubcommand,
                                           "a subcommand is required",
                                           args::usage_line(root_chain)));
  }
  const RootCommand& command = *cli.command;
  if (auto missing = missing_user_name(root, command, mode)) co_return usage_error(*missing);

  if (const auto* completions = std::get_if<CompletionsArgs>(&command)) {
    if (auto refused = check_accepted_root_options(0x00, given_selectors(cli.global))) {
      render_error(OutputMode::Human, *refused);
      co_return early_outcome(path, OutputMode::Human, exit_code_of_error(*refused),
                              refused->reason);
    }
    const std::optional<std::string> script = args::completion_script(completions->shell, root);
    if (!script) co_return fail(TaskFailure{"no completion script for " + completions->shell});
    write_to(Stream::Stdout, *script);
    co_return 0u;
  }

  const CommandSpec* spec = selector_spec_of(path, command);
  static const CommandSpec kNoRecord{};
  auto target = select_run_target(raw_args, cli.global, spec != nullptr ? *spec : kNoRecord);
  if (!target) {
    render_error(mode, target.error());
    co_return early_outcome(path, mode, exit_code_of_error(target.error()), target.error().reason);
  }
  co_return co_await run_command(command, *parsed, mode, rewritten, raw_args, std::move(*target),
                                 spec, start);
}

}  // namespace ovix::cli
