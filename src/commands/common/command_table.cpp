/*
 * Ties each top-level command to its definition, parser, device rules, retry rule and body in one
 * constant array, and finds rows in it. A row is reached by the first word of a path, or by the
 * index of the parsed variant, which is used directly as the array index. The row order is
 * therefore bound to the order of the alternatives in RootCommand, and compile-time checks hold
 * the two together. Most bodies take the whole parsed command and pull out their own alternative
 * with std::get, so a row's body may only be run with a command that belongs to that row.
 */
#include "commands/common/command_table.hpp"

#include <iterator>
#include <utility>
#include <variant>

#include "commands/calib/hand_model.hpp"
#include "commands/calib/tactile.hpp"
#include "commands/common/cli_definition.hpp"
#include "commands/device/device_command.hpp"
#include "commands/doctor/doctor_command.hpp"
#include "commands/logs/logs_command.hpp"
#include "commands/param/param_commands.hpp"
#include "commands/record/history.hpp"
#include "commands/record/teleop_run.hpp"
#include "commands/update/update_command.hpp"
#include "commands/upgrade/upgrade_command.hpp"
#include "commands/user/user_command.hpp"
#include "commands/viz/run/run_viz.hpp"

namespace ovix::cli {
namespace {

/// The index of `Args` among the alternatives of `RootCommand`.
template <class Args, std::size_t I = 0>
constexpr std::size_t alternative_of() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, RootCommand>, Args>) {
    return I;
  } else {
    // Moves on one alternative at a time and returns the first match, so a type at position 2 is
    // found after trying 0 and 1. A type that is not in the variant runs past the end and fails to
    // compile.
    return alternative_of<Args, I + 1>();
  }
}

/// `doctor --list` reads the item catalogue and connects to nothing.
bool doctor_list(const RootCommand& command) {
  // get_if gives null for any other command, so this can be asked of every parsed command without
  // checking its kind first.
  const auto* doctor = std::get_if<DoctorArgs>(&command);
  return doctor != nullptr && doctor->list;
}

// The bodies below return the command's own coroutine, which borrows `context` and the parsed
// command; both outlive the dispatch that awaits it.

asio::awaitable<CommandResult> run_calib(RunContext& context, const RootCommand& command) {
  // Throws std::bad_variant_access if the command is of another kind. This function is not a
  // coroutine itself, so that happens at the call and not when the result is awaited.
  const auto& calib = std::get<CalibArgs>(command);
  if (const auto* hand_model = std::get_if<IkArgs>(&calib.action)) {
    return run_hand_model_command(context, *hand_model);
  }
  // Whatever is not the hand model is taken to be the tactile action. A third action added to the
  // variant would still compile and throw here at run time, so it needs a branch of its own above.
  return run_tactile_command(context, std::get<CalibrateArgs>(calib.action));
}

// Wraps a synchronous listing in a coroutine so that both record actions fit the row's single
// `run` pointer. The arguments are taken by value because the body starts only when awaited: the
// copy lives in the coroutine frame. `context` is only borrowed and must last until then.
asio::awaitable<CommandResult> list_recordings(RunContext& context, RecordListArgs list) {
  CommandResult result = record::list_recording_history(context.mode, list.days);
  co_return result;
}

asio::awaitable<CommandResult> run_record(RunContext& context, const RootCommand& command) {
  const auto& record = std::get<RecordArgs>(command);
  if (const auto* list = std::get_if<RecordListArgs>(&record.action)) {
    return list_recordings(context, *list);
  }
  // As in run_calib, the remaining alternative is assumed, so a new record action needs its own
  // test before this line.
  const auto& teleop = std::get<TeleopArgs>(record.action);
  return record::dispatch_record_teleop(context, teleop.glove, teleop.hand);
}

// The device rules of each command: the record of each of its paths, first match first.
using Match = DeviceRule::Match;
// The rules store only addresses of the records, which lets them be compile-time constants
// although the records themselves hold vectors. The group "ovix device" is left out on purpose: it
// gets no "Applies to:" line and keeps its selectors in the help.
constexpr DeviceRule kDeviceRules[] = {
    {"ovix device list", Match::Exact, &records::kDeviceList},
    {"ovix device set-ip", Match::Exact, &records::kDeviceWrite},
    {"ovix device reboot", Match::Exact, &records::kDeviceWrite},
};
constexpr DeviceRule kResourcesRules[] = {{"ovix resources", Match::Exact, &records::kGet}};
constexpr DeviceRule kGetRules[] = {{"ovix get", Match::Exact, &records::kGet}};
constexpr DeviceRule kSetRules[] = {{"ovix set", Match::Exact, &records::kSet}};
constexpr DeviceRule kSubRules[] = {{"ovix sub", Match::Exact, &records::kGet}};
// Both must be exact. With a prefix match, "ovix upgrade" would also cover "ovix upgrade
// rollback", and being first it would give the rollback the record for every device and the wrong
// kinds.
constexpr DeviceRule kUpgradeRules[] = {
    {"ovix upgrade", Match::Exact, &records::kUpgrade},
    {"ovix upgrade rollback", Match::Exact, &records::kRollback},
};
constexpr DeviceRule kVizRules[] = {{"ovix viz", Match::Exact, &records::kViz}};
constexpr DeviceRule kDoctorRules[] = {{"ovix doctor", Match::Exact, &records::kDoctor}};
// Listed path by path because the subcommands differ: `dump` takes only --sn, `export` shares the
// doctor's record, and the other two need no device. A new subcommand has no record until it is
// added here.
constexpr DeviceRule kLogsRules[] = {
    {"ovix logs dump", Match::Exact, &records::kLogsDump},
    {"ovix logs path", Match::Exact, &records::kNoDevice},
    {"ovix logs list", Match::Exact, &records::kNoDevice},
    {"ovix logs export", Match::Exact, &records::kDoctor},
};
constexpr DeviceRule kCalibRules[] = {
    {"ovix calib hand-model", Match::Exact, &records::kCalibHandModel},
    {"ovix calib tactile", Match::Exact, &records::kCalibTactile},
};
// The space at the end of the prefix keeps it to subcommands: it covers "ovix user list" but not a
// word that merely starts with "user". It also misses "ovix user" itself, which is why the second
// rule exists.
constexpr DeviceRule kUserRules[] = {
    {"ovix user ", Match::Prefix, &records::kNoDevice},
    {"ovix user", Match::Exact, &records::kNoDevice},
};
constexpr DeviceRule kUpdateRules[] = {{"ovix update", Match::Exact, &records::kNoDevice}};
// Has no space at the end, so one rule covers the command alone and any longer path under it.
constexpr DeviceRule kCompletionsRules[] = {
    {"ovix completions", Match::Prefix, &records::kNoDevice}};
// With the space at the end, "ovix record list" is covered while the group "ovix record" stays
// without a record. Dropping the space would hide the selectors in the group's help.
constexpr DeviceRule kRecordRules[] = {{"ovix record ", Match::Prefix, &records::kNoDevice}};

// `calib hand-model` races Ctrl+C, its time limit and the action's feedback itself; `calib
// tactile` has its two-stage Ctrl+C; `upgrade` races Ctrl+C until its first flash and hears the
// stop at each flash itself, so that its report tells what each device got. `logs`, `user` and
// `update` are synchronous and remove what they began when stopped; `user` and `update` touch
// no device.
constexpr CommandRow kCommandRows[] = {
    {.name = "device",
     .alternative = alternative_of<DeviceArgs>(),
     .definition = &device_command,
     .parse = &parse_device,
     .device_rules = kDeviceRules,
     .retry = RetryRule::DeviceList,
     .runs = Runs::OwnStrand,
     .run = [](RunContext& c,
               const RootCommand& r) { return run_device_command(std::get<DeviceArgs>(r), c); }},
    {.name = "resources",
     .alternative = alternative_of<ResourcesArgs>(),
     .definition = &resources_command,
     .parse = &parse_resources,
     .device_rules = kResourcesRules,
     .retry = RetryRule::SameCommandWithSn,
     .runs = Runs::UntilCtrlC,
     .run = [](RunContext& c, const RootCommand&) { return run_resources_command(c); }},
    {.name = "get",
     .alternative = alternative_of<GetArgs>(),
     .definition = &get_command,
     .parse = &parse_get,
     .device_rules = kGetRules,
     .retry = RetryRule::SameCommandWithSn,
     .runs = Runs::UntilCtrlC,
     .run = [](RunContext& c,
               const RootCommand& r) { return run_get_command(c, std::get<GetArgs>(r)); }},
    {.name = "set",
     .alternative = alternative_of<SetArgs>(),
     .definition = &set_command,
     .parse = &parse_set,
     .device_rules = kSetRules,
     .retry = RetryRule::DeviceList,
     .runs = Runs::UntilCtrlC,
     .run = [](RunContext& c,
               const RootCommand& r) { return run_set_command(c, std::get<SetArgs>(r)); }},
    {.name = "sub",
     .alternative = alternative_of<SubArgs>(),
     .definition = &sub_command,
     .parse = &parse_sub,
     .device_rules = kSubRules,
     .retry = RetryRule::SameCommandWithSn,
     .runs = Runs::OnRuntime,
     .run = [](RunContext& c,
               const RootCommand& r) { return run_sub_command(c, std::get<SubArgs>(r)); },
     .behaviour = {.skips_operation_log = true}},
    {.name = "upgrade",
     .alternative = alternative_of<UpgradeArgs>(),
     .definition = &upgrade_command,
     .parse = &parse_upgrade,
     .device_rules = kUpgradeRules,
     .retry = RetryRule::DeviceList,
     .runs = Runs::OwnStrand,
     .run = [](RunContext& c,
               const RootCommand& r) { return run_upgrade_command(c, std::get<UpgradeArgs>(r)); }},
    {.name = "viz",
     .alternative = alternative_of<VizArgs>(),
     .definition = &viz_command,
     .parse = &parse_viz,
     .device_rules = kVizRules,
     .retry = RetryRule::DeviceList,
     .runs = Runs::OwnStrand,
     .run = [](RunContext& c,
               const RootCommand& r) { return viz::run_viz(c, std::get<VizArgs>(r)); },
     .behaviour = {.errors_on_stderr = true}},
    {.name = "doctor",
     .alternative = alternative_of<DoctorArgs>(),
     .definition = &doctor_command,
     .parse = &parse_doctor,
     .device_rules = kDoctorRules,
     .retry = RetryRule::DeviceList,
     .runs = Runs::OwnStrand,
     .run = [](RunContext& c,
               const RootCommand& r) { return doctor::run_doctor(c, std::get<DoctorArgs>(r)); },
     .behaviour = {.connects_to_nothing = &doctor_list}},
    {.name = "logs",
     .alternative = alternative_of<LogsArgs>(),
     .definition = &logs_command,
     .parse = &parse_logs,
     .device_rules = kLogsRules,
     .retry = RetryRule::DeviceList,
     .runs = Runs::Blocking,
     .run_blocking =
         [](RunContext& c, const RootCommand& r) {
           // The lambda captures nothing, so it converts to the plain function pointer of the row.
           // Its return type is deduced here and must be exactly CommandResult for that conversion
           // to work.
           return logs::run_logs_command(c, std::get<LogsArgs>(r));
         }},
    {.name = "calib",
     .alternative = alternative_of<CalibArgs>(),
     .definition = &calib_command,
     .parse = &parse_calib,
     .device_rules = kCalibRules,
     .retry = RetryRule::DeviceList,
     .runs = Runs::OwnStrand,
     .run = &run_calib},
    {.name = "user",
     .alternative = alternative_of<UserArgs>(),
     .definition = &user_command,
     .parse = &parse_user,
     .device_rules = kUserRules,
     .retry = RetryRule::DeviceList,
     .runs = Runs::Blocking,
     .run_blocking = [](RunContext& c, const RootCommand& r) -> CommandResult {
       // The return type is spelled out on this lambda, so the call may return anything that
       // converts to CommandResult.
       return user::run_user_command(c, std::get<UserArgs>(r));
     }},
    {.name = "update",
     .alternative = alternative_of<UpdateArgs>(),
     .definition = &update_command,
     .parse = &parse_update,
     .device_rules = kUpdateRules,
     .retry = RetryRule::DeviceList,
     .runs = Runs::Blocking,
     .run_blocking =
         [](RunContext& c, const RootCommand& r) {
           // A row that is `Blocking` fills `run_blocking` and leaves `run` null; changing the
           // policy means moving the body to the other pointer too.
           return update::run_update_command(c, std::get<UpdateArgs>(r));
         }},
    {.name = "completions",
     .alternative = alternative_of<CompletionsArgs>(),
     .definition = &completions_command,
     .parse = &parse_completions,
     .device_rules = kCompletionsRules,
     .retry = RetryRule::DeviceList,
     .runs = Runs::BeforeDispatch,
     .behaviour = {.human_parse_errors = true}},
    {.name = "record",
     .alternative = alternative_of<RecordArgs>(),
     .definition = &record_command,
     .parse = &parse_record,
     .device_rules = kRecordRules,
     .retry = RetryRule::DeviceList,
     .runs = Runs::OwnStrand,
     .run = &run_record},
};

// The parsed command finds its row by its alternative, so the rows keep the alternatives' order.
static_assert(std::size(kCommandRows) == std::variant_size_v<RootCommand>);
// Together with the size check this proves that each alternative has exactly one row, at its own
// index. Swapping two rows, or adding an alternative in the middle without its row, stops the
// build instead of running the wrong command.
static_assert([] {
  for (std::size_t i = 0; i < std::size(kCommandRows); ++i) {
    if (kCommandRows[i].alternative != i) return false;
  }
  return true;
}());

}  // namespace

// The span views a static array, so it and pointers to its rows stay valid for the whole run.
std::span<const CommandRow> command_table() { return kCommandRows; }

const CommandRow* command_row_of(std::string_view path) {
  // Without a space, find gives npos and substr takes the whole path. The path must start at the
  // command word: "device list" finds the row "device", while "ovix device list" yields "ovix" and
  // so null. command_spec_for, in contrast, expects the leading "ovix".
  const std::string_view word = path.substr(0, path.find(' '));
  for (const CommandRow& row : kCommandRows) {
    if (row.name == word) return &row;
  }
  return nullptr;
}

// There is no range check here; the static assertions above make every valid index fit. The
// command must hold a value, since a variant left valueless by an exception reports an index far
// outside the array.
const CommandRow& command_row_for(const RootCommand& command) {
  return kCommandRows[command.index()];
}

}  // namespace ovix::cli
