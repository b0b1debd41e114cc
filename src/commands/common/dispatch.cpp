#include "commands/common/dispatch.hpp"

#include <type_traits>

#include "base/crash.hpp"
#include "base/strand.hpp"
#include "commands/calib/hand_model.hpp"
#include "commands/calib/tactile.hpp"
#include "commands/common/ctrl_c_race.hpp"
#include "commands/doctor/doctor_command.hpp"
#include "commands/logs/logs_command.hpp"
#include "commands/device/device_command.hpp"
#include "commands/param/param_commands.hpp"
#include "commands/record/history.hpp"
#include "commands/record/teleop_run.hpp"
#include "commands/upgrade/upgrade_command.hpp"
#include "commands/update/update_command.hpp"
#include "commands/user/user_command.hpp"
#include "viz/run/run_viz.hpp"

namespace ovix::cli {

CliError not_built_error(const std::string& path) {
  return CliError::make(CliErrorCode::SdkError, "'ovix " + path + "' is not built in this version");
}

asio::awaitable<CommandResult> dispatch(const RootCommand& command, const std::string& path,
                                        RunContext& context) {
  (void)context;
  // Every branch of the command table; the bodies come with their own commands. A command that
  // races its waits runs on a strand of its own (`base::run_on_own_strand`; `run_until_ctrl_c`
  // holds one). `sub` stays on the runtime's executor: its printing may block a worker on a stalled
  // reader, and its Ctrl+C wait must still end the run from the other worker.
  if (std::holds_alternative<CompletionsArgs>(command)) {
    base::crash("internal error: entered unreachable code: already handled earlier");
  }
  if (const auto* device = std::get_if<DeviceArgs>(&command)) {
    CommandResult result =
        co_await base::run_on_own_strand(run_device_command(*device, context));
    co_return result;
  }
  // The parameter commands: Ctrl+C ends a read or write as interrupted once its session is
  // released; `sub` watches for Ctrl+C itself.
  if (const auto* get = std::get_if<GetArgs>(&command)) {
    CommandResult result = co_await run_until_ctrl_c(run_get_command(context, *get), context);
    co_return result;
  }
  if (const auto* set = std::get_if<SetArgs>(&command)) {
    CommandResult result = co_await run_until_ctrl_c(run_set_command(context, *set), context);
    co_return result;
  }
  if (const auto* sub = std::get_if<SubArgs>(&command)) {
    CommandResult result = co_await run_sub_command(context, *sub);
    co_return result;
  }
  // `viz` answers Ctrl+C at its own waits (model loading, zeroing, streaming).
  if (const auto* viz = std::get_if<VizArgs>(&command)) {
    CommandResult result = co_await base::run_on_own_strand(viz::run_viz(context, *viz));
    co_return result;
  }
  if (const auto* upgrade = std::get_if<UpgradeArgs>(&command)) {
    CommandResult result = co_await run_until_ctrl_c(run_upgrade_command(context, *upgrade), context);
    co_return result;
  }
  if (std::holds_alternative<ResourcesArgs>(command)) {
    CommandResult result = co_await run_until_ctrl_c(run_resources_command(context), context);
    co_return result;
  }
  // `doctor` listens for Ctrl+C itself (the checkup ends at once, an item's recipe stops).
  if (const auto* doctor = std::get_if<DoctorArgs>(&command)) {
    CommandResult result = co_await base::run_on_own_strand(doctor::run_doctor(context, *doctor));
    co_return result;
  }
  // `calib hand-model` races Ctrl+C, its time limit and the action's feedback itself;
  // `calib tactile` has its two-stage Ctrl+C.
  if (const auto* calib = std::get_if<CalibArgs>(&command)) {
    if (const auto* hand_model = std::get_if<IkArgs>(&calib->action)) {
      CommandResult result =
          co_await base::run_on_own_strand(run_hand_model_command(context, *hand_model));
      co_return result;
    }
    const auto& tactile = std::get<CalibrateArgs>(calib->action);
    CommandResult result =
        co_await base::run_on_own_strand(run_tactile_command(context, tactile));
    co_return result;
  }
  // `logs`, `user` and `update` are synchronous: each runs on a thread of its own while a stop
  // signal is listened for, and stops at its next step once one came, removing what it began.
  if (const auto* logs = std::get_if<LogsArgs>(&command)) {
    std::function<CommandResult()> work = [&context, logs] { return logs::run_logs_command(context, *logs); };
    CommandResult result = co_await run_blocking_until_stopped(std::move(work), context);
    co_return result;
  }
  // `user` reads and changes the user registry and touches no device.
  if (const auto* user = std::get_if<UserArgs>(&command)) {
    std::function<CommandResult()> work = [&context, user]() -> CommandResult {
      return user::run_user_command(context, *user);
    };
    CommandResult result = co_await run_blocking_until_stopped(std::move(work), context);
    co_return result;
  }
  // `update` asks the release service and touches no device.
  if (const auto* update = std::get_if<UpdateArgs>(&command)) {
    std::function<CommandResult()> work = [&context, update] {
      return update::run_update_command(context, *update);
    };
    CommandResult result = co_await run_blocking_until_stopped(std::move(work), context);
    co_return result;
  }
  if (const auto* record = std::get_if<RecordArgs>(&command)) {
    if (const auto* list = std::get_if<RecordListArgs>(&record->action)) {
      CommandResult result = record::list_recording_history(context.mode, list->days);
      co_return result;
    }
    const auto& teleop = std::get<TeleopArgs>(record->action);
    CommandResult result =
        co_await base::run_on_own_strand(
            record::dispatch_record_teleop(context, teleop.glove, teleop.hand));
    co_return result;
  }
  // Named, not a temporary in the co_return: GCC 12 destroys such a converted temporary twice.
  CommandResult result = fail(not_built_error(path));
  co_return result;
}

}  // namespace ovix::cli
