/*
 * Ties each action that runs in the SDK to the coroutine that performs it, through one constant
 * table whose rows are handed to register_action_executor on the first call.
 */
#include "sdk/action_executors.hpp"

#include <array>
#include <mutex>
#include <string_view>

#include "sdk/calibration/hand_model/calibrate_executor.hpp"
#include "sdk/calibration/imu_mount/calibrate_imu_mount.hpp"
#include "sdk/calibration/tactile/calibrate_tactile.hpp"
#include "sdk/upgrade/rollback_executor.hpp"
#include "sdk/upgrade/upgrade_executor.hpp"

namespace ovix::sdk {
namespace {

// The action's name and its executor's body; the names and order of `executor_spec_for_action`.
struct LocalExecutor {
  std::string_view action;
  asio::awaitable<Result<ActionOutcome, SdkError>> (*run)(ExecutorRun run);
};

// The size is written out: a new row needs it raised, and a size above the number of rows would
// register a null function.
constexpr std::array<LocalExecutor, 5> kLocalExecutors{{
    {"upgrade", &execute_upgrade},
    {"rollback", &execute_rollback},
    {"calibrate", &run_calibrate},
    {"calibrate_tactile", &calibrate_tactile_run},
    {"calibrate_imu_mount", &calibrate_imu_mount_run},
}};

}  // namespace

void install_action_executors() {
  static std::once_flag once;
  // Concurrent callers wait here until the first has registered every row.
  std::call_once(once, [] {
    for (const LocalExecutor& row : kLocalExecutors) register_action_executor(row.action, row.run);
  });
}

}  // namespace ovix::sdk
