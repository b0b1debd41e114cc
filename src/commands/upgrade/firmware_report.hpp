#pragma once

// What the two firmware commands (`upgrade` and `upgrade rollback`) share in their reports and
// around the SDK's firmware actions: members written only when present, the cells of the human
// tables, the one-byte values of the actions' progress events, the run of an action beside the
// process's stop, the end of a run that its stop cut short, and the release of a device after a
// procedure that restarted it.

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/interrupt.hpp"
#include "base/json/write.hpp"
#include "client/stop_deadline.hpp"
#include "commands/common/run_context.hpp"
#include "sdk/typed/action.hpp"

namespace ovix::cli {

struct DeviceSelection;
struct DeviceSession;

/// `key` and the text only when there is one (the member is left out otherwise).
void write_text_if_present(base::json::Writer& writer, std::string_view key,
                           const std::optional<std::string>& value);

/// A table cell: the text, or "-".
std::string text_or_dash(const std::optional<std::string>& value);
/// A duration cell: "{}s" with the whole seconds, or "-".
std::string seconds_or_dash(const std::optional<std::uint64_t>& seconds);
/// A version cell: "-" without a version; "{} ({})" with the version and the build commit when
/// the commit is there and not empty; the version alone otherwise.
std::string version_cell(const std::optional<std::string>& version,
                         const std::optional<std::string>& commit);

/// A one-byte value of a firmware action's progress event ("state", "percent"): a u8, or a u32
/// held at 255; none when the key is missing or its bytes decode as neither.
std::optional<std::uint8_t> progress_byte(const sdk::FeedbackEvent& event, std::string_view key);

/// Where a firmware action's change counts as taken by the device, so that a stop no longer
/// cuts the action short but lets it run on to its end.
enum class FirmwareChange {
  /// An upgrade: once the device has taken the whole new image (it installs it on its own from
  /// there).
  Image,
  /// A rollback: from the report that comes just before the hand's modules are told to switch
  /// to their backup firmware (state Writing at `sdk::rollback_stage::kModulesTold`). Once they
  /// are, only the master's switch
  /// makes the hand whole again. A process whose stop has begun by that report declines the
  /// hold, and the procedure then does not tell the modules (`client::stop_begun()`).
  Rollback,
};

/// The last state (`sdk::UpgradeState`) and percent a firmware action's progress reported; -1
/// before any. From the report that the device has taken the change (a change that cannot be
/// undone, `FirmwareChange`) until `let_go`, the action runs on to its end as a put-back: the
/// stop's bound does not end its requests (`client::PutBackScope`), and the process is not
/// ended under it (`StopWindDown`); its own time-outs bound it.
struct ActionState {
  explicit ActionState(FirmwareChange change = FirmwareChange::Image) : change(change) {}
  const FirmwareChange change;
  std::atomic<int> state{-1};
  std::atomic<int> percent{-1};
  /// The action reported itself done: the device has the change.
  bool done() const;
  /// The last report says the device has taken the change (`change`).
  bool change_taken() const;
  /// Opens the put-back once the change is taken, unless it was let go or declined already.
  void hold_once_taken();
  /// Whether the put-back was opened (it may have been let go since).
  bool held() const;
  /// Closes the put-back for good: the stop's bound counts again from now.
  void let_go();

 private:
  struct Hold {
    client::PutBackScope put_back;
    StopWindDown wind_down;
  };
  mutable std::mutex mutex_;
  std::optional<Hold> hold_;
  bool was_held_ = false;
  bool let_go_ = false;
};

/// Written once on standard error when the stop comes while a device installs what it took.
inline constexpr std::string_view kFinishingInstallation =
    "\nWaiting for the device to finish installing the firmware; press Ctrl+C again to stop "
    "waiting\n";
/// Written once on standard error when the stop comes while a hand rolls back, past its
/// modules' step (`finishing_rollback_notice`).
inline constexpr std::string_view kFinishingRollback =
    "\nWaiting for the hand to finish its rollback; press Ctrl+C again to stop waiting\n";

/// The notice of a stop that finds a rollback's change taken, by where it stands: in the
/// modules' step, what is finished (their last seconds, what they run read back, the master
/// told only if every one switched); else `kFinishingRollback`.
std::string finishing_rollback_notice(const ActionState& state);

/// `inner`, noting in `state` each state and percent the action's progress events report.
sdk::ProgressCallback noting_state(sdk::ProgressCallback inner, std::shared_ptr<ActionState> state);

using FirmwareActionResult = Result<sdk::ActionOutcome, sdk::SdkError>;

/// How a firmware action that ran beside the process's stop ended.
struct FirmwareActionEnd {
  /// The action's result; none when the deadline or the stop came first.
  std::optional<FirmwareActionResult> result;
  /// The stop came before the action's result was taken.
  bool stopped = false;
};

/// Awaits `action` until `deadline` or the process's stop. At the stop, an action whose
/// progress reported it done (`state` at Done: the device has the change) is given until the
/// stop's cleanup bound to hand over its result; one whose device has taken the change (`state`
/// held) runs on to its end or `deadline`, `notice` written, unless a further stop comes first
/// (a second Ctrl+C, or any stop signal once the notice is out); any other is cancelled there
/// (its waits end and its frame goes). An action that ran to its end under the hold is not
/// stopped: its result is its own. A stop listener that cannot register leaves the deadline
/// alone. `state`'s hold is let go at the end. Await it on a strand or on a runtime of one
/// thread, with `action` begun there (`sdk::ExecuteBuilder::run`): the action and the stop race
/// (`a || b`), and the branch that wins cancels the other from the thread it runs on.
asio::awaitable<FirmwareActionEnd> firmware_action_until_stopped(
    asio::awaitable<FirmwareActionResult> action, std::chrono::steady_clock::time_point deadline,
    std::shared_ptr<ActionState> state, std::string_view notice = kFinishingInstallation);

/// Closes the command's session of a device that a firmware procedure restarted, and releases
/// the connection the procedure made again after the restart under the session's name, so that
/// the device keeps no session of this process.
void release_restarted_device(const DeviceSelection& selection, DeviceSession& session);

}  // namespace ovix::cli
