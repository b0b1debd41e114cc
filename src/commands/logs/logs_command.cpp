/*
 * Routes the parsed arguments to the handler of the alternative the variant holds and returns its
 * result unchanged.
 */
#include "commands/logs/logs_command.hpp"

#include "commands/logs/logs_dump.hpp"
#include "commands/logs/logs_export.hpp"
#include "commands/logs/logs_list.hpp"

namespace ovix::cli::logs {

CommandResult run_logs_command(RunContext& context, const LogsArgs& args) {
  if (std::holds_alternative<LogsPathArgs>(args.action)) return run_logs_path(context);
  if (const auto* list = std::get_if<LogsListArgs>(&args.action))
    return run_logs_list(context, *list);
  if (const auto* exp = std::get_if<ExportArgs>(&args.action))
    return run_logs_export(context, *exp);
  // Dump is what remains; std::get would throw std::bad_variant_access for any other alternative.
  return run_logs_dump(context, std::get<DumpArgs>(args.action));
}

}  // namespace ovix::cli::logs
