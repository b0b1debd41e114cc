#include "sdk/upgrade/rollback_executor.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/log/log.hpp"
#include "client/manager/client_manager.hpp"
#include "client/stop_deadline.hpp"
#include "core/device_class.hpp"
#include "sdk/client_error.hpp"
#include "sdk/runtime/blocking_job.hpp"
#include "sdk/telemetry/usage_events.hpp"
#include "sdk/upgrade/upgrade_base.hpp"
#include "sdk/upgrade/upgrade_lock.hpp"
#include "sdk/upgrade/upgrade_params.hpp"
#include "sdk/upgrade/upgrade_reads.hpp"
#include "sdk/upgrade/upgrade_status.hpp"

namespace ovix::sdk {
namespace {

using Clock = std::chrono::steady_clock;
using namespace rollback_stage;
constexpr auto kTarget = kRollbackLogTarget;

std::chrono::milliseconds ms(std::uint64_t n) { return std::chrono::milliseconds(n); }

std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

void rollback_progress(const UpgradeContext& context, UpgradeState state, std::uint8_t percent,
                       std::string_view message) {
  report_progress(context, state, percent, message);
}

/// The failure of a step that would change the hand once the process has begun to stop: a
/// caller that lets the rollback run on past its stop holds that stop off (a put-back), so
/// that a switch is told only where the rollback is then finished.
SdkError stopped_before_change() {
  return SdkError::internal("Rollback stopped before the hand was told to switch.");
}

/// The failure of a step before the hand was told anything: `what` could not be done for `why`,
/// and the hand runs the firmware it ran.
SdkError unchanged(std::string_view what, const SdkError& why) {
  return SdkError::internal(fmt::format(
      "{} ({}); the rollback did not begin, the firmware is unchanged.", what, why.message()));
}

/// `why` (a failure after every targeted module switched to its backup, before the master was
/// told) saying so: the hand is half switched, and a rollback run again would switch the
/// modules back.
SdkError modules_on_backup(const SdkError& why) {
  std::string text = why.kind() == SdkError::Kind::Internal ? why.text() : why.message();
  if (text.ends_with('.')) text.pop_back();
  return SdkError::internal(
      text +
      ". The hand's modules run their backup firmware (read back after their step): a rollback "
      "run again would switch them back.");
}

/// A SET with the device's reply on a thread of its own.
asio::awaitable<Result<std::vector<std::uint8_t>, SdkError>> call_with_reply(
    const OvixDevice& device, std::string path, std::vector<std::uint8_t> value) {
  std::function<Result<std::vector<std::uint8_t>, SdkError>()> body =
      [device, path, value]() -> Result<std::vector<std::uint8_t>, SdkError> {
    auto reply = device.connection()->call_resource_raw(path, value);
    if (!reply) return fail(from_client_error(std::move(reply.error())));
    return std::move(*reply);
  };
  auto job = start_blocking_job<Result<std::vector<std::uint8_t>, SdkError>>(std::move(body));
  auto sent = co_await job.async_recv();
  if (!sent || !*sent) co_return fail(SdkError::internal(path + ": background task failed"));
  co_return std::move(**sent);
}

asio::awaitable<void> drop_device(UpgradeContext& context) {
  context.device.reset();
  auto removal = remove_stale_connection(context.device_name);
  co_await std::move(removal);
}

/// The health byte within `health_poll_timeout_ms`; none when the read failed, came late or
/// was empty.
asio::awaitable<std::optional<std::uint8_t>> poll_health(const UpgradeContext& context) {
  auto read = read_on_thread<std::vector<std::uint8_t>>(*context.device, "health_status",
                                                        ms(context.health_poll_timeout_ms));
  auto got = co_await std::move(read);
  if (!got.value || got.value->empty()) co_return std::nullopt;
  co_return got.value->front();
}

/// One step of a health wait that ends at `deadline`: without a device, a pause and then the
/// hand looked for (`find_device_again`, `health_poll_interval_ms` apart) until it is found or
/// the deadline has passed; a poll that failed, `failed_line` logged and the device dropped
/// (both give none); else the health byte.
asio::awaitable<std::optional<std::uint8_t>> health_step(RollbackContext& context,
                                                         std::string_view failed_line,
                                                         Clock::time_point deadline) {
  if (!context.device) {
    co_await pause_ms(context.health_poll_interval_ms);
    auto again = find_device_again(context, deadline, context.health_poll_interval_ms);
    (void)co_await std::move(again);
    co_return std::nullopt;
  }
  auto poll = poll_health(context);
  const auto health = co_await std::move(poll);
  if (!health) {
    OVIX_LOG_INFO(kTarget, "{}", failed_line);
    co_await drop_device(context);
  }
  co_return health;
}

/// Whether a read failed because the link to the hand is gone (the connection gave up on it:
/// no request of that connection gets through again).
template <class T>
bool link_lost(const ThreadRead<T>& read) {
  return read.failure == ReadFailure::ReadFailed && read.error &&
         read.error->kind() == SdkError::Kind::Disconnected;
}

/// After the link was lost: the handle dropped, then reconnect attempts every
/// `master_reconnect_interval_ms` until one finds the hand, for at most
/// `master_reconnect_timeout_ms` and not past `deadline` (the wait's own). Whether the hand was
/// found again.
asio::awaitable<bool> find_again(RollbackContext& context, std::string_view where,
                                 Clock::time_point deadline = Clock::time_point::max()) {
  OVIX_LOG_WARN(kTarget, "Lost the link to {} {}; reconnecting...", context.device_name, where);
  co_await drop_device(context);
  const auto started = Clock::now();
  const auto until = std::min(started + ms(context.master_reconnect_timeout_ms), deadline);
  co_await pause_ms(context.master_reconnect_interval_ms);
  auto search = find_device_again(context, until, context.master_reconnect_interval_ms);
  if (!co_await std::move(search)) co_return false;
  OVIX_LOG_INFO(kTarget, "Reconnected to {} {} ({:.1f}s)", context.device_name, where,
                static_cast<double>(ms_since(started)) / 1000.0);
  co_return true;
}

/// Whether a request's failure says only that its answer did not come back (the request may
/// have reached the device), not that the device refused it: the link lost, no answer in
/// time, or an answer that the device holds no session of ours (it restarted, or let the
/// session go, after the request may have reached it).
bool reply_lost(const SdkError& error) {
  using Kind = SdkError::Kind;
  return error.kind() == Kind::Disconnected || error.kind() == Kind::OperationTimeout ||
         error.kind() == Kind::ConnectionTimeout || says_session_gone(error);
}

/// Before a command that changes the hand: a link that the connection gave up on already is
/// found again first, so that the command goes out on a live link and its failure is not read
/// as a lost answer. Whether the hand is there to be told.
asio::awaitable<bool> live_link(RollbackContext& context, std::string_view where) {
  if (!context.device) co_return false;
  if (!context.device->connection()->backend_link_lost()) co_return true;
  auto again = find_again(context, where);
  co_return co_await std::move(again);
}

/// How the modules' command went: answered, or sent and its answer lost (`how` says which, for
/// a report that the modules did not take it).
struct ModulesCommand {
  bool answered = false;
  std::string how;
};

/// Tells the modules of `bitmap` to roll back, on a live link and unless a stop has begun. A
/// refusal fails; a lost answer does not (the modules may have taken the command).
asio::awaitable<Result<ModulesCommand, SdkError>> tell_modules(RollbackContext& context,
                                                               std::uint32_t bitmap) {
  auto link = live_link(context, "before its modules were told to roll back");
  if (!co_await std::move(link)) {
    co_return fail(SdkError::internal(
        "Lost the link to the hand before its modules were told to roll back, and it was not "
        "found again; the hand was not changed."));
  }
  rollback_progress(context, UpgradeState::Writing, kModulesTold, "Rolling back the hand...");
  if (!context.device) co_return fail(SdkError::disconnected());
  if (client::stop_begun()) co_return fail(stopped_before_change());
  std::vector<std::uint8_t> command = {
      0x01, static_cast<std::uint8_t>(bitmap & 0xFF), static_cast<std::uint8_t>(bitmap >> 8 & 0xFF),
      static_cast<std::uint8_t>(bitmap >> 16 & 0xFF), static_cast<std::uint8_t>(bitmap >> 24)};
  auto call = call_with_reply(*context.device, "slave_rollback_control", std::move(command));
  auto accepted = co_await std::move(call);
  if (accepted) {
    OVIX_LOG_INFO(kTarget, "Slave rollback command accepted");
    co_return ModulesCommand{true, "the hand acknowledged it"};
  }
  if (!reply_lost(accepted.error())) co_return fail(std::move(accepted.error()));
  // The command went out and its answer did not come back: the modules may have taken it.
  OVIX_LOG_WARN(kTarget,
                "Slave rollback command sent without an answer ({}); looking at the modules' "
                "status",
                accepted.error().message());
  co_return ModulesCommand{false, accepted.error().message()};
}

/// The head and bytes of one `slave_upgrade_status` reply.
struct ModuleStatus {
  ModuleRollbackHead head;
  std::vector<std::uint8_t> bytes;
};

/// One poll of the modules' status: none to poll again (a failed or short read, or a link that
/// was lost and found again, by `deadline` at the latest); an error once the link is lost and
/// the hand not found again.
asio::awaitable<Result<std::optional<ModuleStatus>, SdkError>> poll_modules(
    RollbackContext& context, const ModulesCommand& command, Clock::time_point deadline) {
  if (!context.device) co_return fail(SdkError::disconnected());
  auto read = read_on_thread<std::vector<std::uint8_t>>(*context.device, "slave_upgrade_status");
  auto got = co_await std::move(read);
  if (got.failure == ReadFailure::TaskFailed) {
    OVIX_LOG_WARN(kTarget, "slave_upgrade_status poll task failed: {}, retrying", got.why);
    co_return std::optional<ModuleStatus>{};
  }
  if (!got.value) {
    OVIX_LOG_WARN(kTarget, "slave_upgrade_status poll failed: {}, retrying", got.why);
    if (!link_lost(got)) co_return std::optional<ModuleStatus>{};
    auto again = find_again(context, "while its modules rolled back", deadline);
    if (co_await std::move(again)) co_return std::optional<ModuleStatus>{};
    if (!command.answered) {
      co_return fail(SdkError::internal(
          "Rollback outcome unconfirmed: the hand did not answer the command that told its "
          "modules to roll back, and it was not found again; the modules may have switched "
          "to their backup firmware, the master was not switched."));
    }
    co_return fail(SdkError::internal(
        "Rollback outcome unconfirmed: lost the link to the hand while its modules rolled back, "
        "and it was not found again; the modules may have switched to their backup firmware, "
        "the master was not switched."));
  }
  const auto head = parse_module_rollback_head(*got.value);
  if (!head) {
    OVIX_LOG_WARN(kTarget, "slave_upgrade_status response too short, retrying");
    co_return std::optional<ModuleStatus>{};
  }
  co_return std::optional<ModuleStatus>{ModuleStatus{*head, std::move(*got.value)}};
}

/// The modules' version table as the hand reports it now; none when the read failed.
asio::awaitable<ThreadRead<std::vector<std::uint8_t>>> read_module_table(
    const RollbackContext& context) {
  if (!context.device) {
    ThreadRead<std::vector<std::uint8_t>> none;
    none.why = "no device";
    co_return none;
  }
  auto read = read_on_thread<std::vector<std::uint8_t>>(*context.device, "slave_version");
  co_return co_await std::move(read);
}

/// Pauses for `pause` milliseconds, or until the process is told to stop (a put-back holding
/// its deadline off or not), checked every 50 ms; whether the stop came.
asio::awaitable<bool> pause_unless_stopped(std::uint64_t pause) {
  const auto until = Clock::now() + ms(pause);
  while (!client::stop_requested()) {
    const auto now = Clock::now();
    if (now >= until) co_return false;
    co_await pause_ms(static_cast<std::uint64_t>(std::min<std::int64_t>(
        50, std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1)));
  }
  co_return true;
}

/// How the modules' wait ended; what they run is read back after it in every case.
enum class ModulesEnd : std::uint8_t {
  Done,          ///< their status reported them done
  FailedStatus,  ///< their status reported their rollback failed
  /// Idle past the grace: quiet modules, or a command whose answer was lost, of which none
  /// had switched by then (that one is not waited for: its modules may never have heard it)
  IdlePastGrace,
  StillIdle,  ///< acknowledged, idle to the end of the budget, none switched
  Stopped,    ///< the process was told to stop before their status said they were done
};

struct ModulesWait {
  ModulesEnd end = ModulesEnd::Done;
  std::string failed;  ///< FailedStatus: the failed modules as their status lists them
};

/// Polls the modules' status until their step is over, within `slave_rollback_timeout_ms`:
/// done, failed, or idle past `slave_idle_grace_ms`. Modules idle past the grace that
/// acknowledged the command and of which none switched yet may still begin: they are waited
/// for while the budget lasts, until one switched or their status leaves idle, and the wait is
/// reported ("Waiting for the hand's modules to begin..."). A stop ends the pauses at once:
/// idle modules are not waited for any more, and modules in progress at most
/// `kModulesAfterStopMs` more. What they run then decides (`confirm_modules`).
asio::awaitable<Result<ModulesWait, SdkError>> wait_for_modules(
    RollbackContext& context, std::uint32_t bitmap, const ModulesCommand& command,
    std::span<const std::uint8_t> before) {
  const auto started = Clock::now();
  auto deadline = started + ms(context.slave_rollback_timeout_ms);
  bool waiting_for_idle = false;  // acknowledged, idle past the grace, none switched
  bool stopped = false;
  while (true) {
    if (Clock::now() >= deadline) {
      if (stopped) co_return ModulesWait{ModulesEnd::Stopped};
      if (waiting_for_idle) co_return ModulesWait{ModulesEnd::StillIdle};
      co_return fail(SdkError::internal("Rollback timed out while rolling back modules."));
    }
    if (!stopped) {
      auto pause = pause_unless_stopped(context.slave_poll_interval_ms);
      if (co_await std::move(pause)) {
        OVIX_LOG_WARN(kTarget,
                      "Stop requested while the modules rolled back; reading back what "
                      "they run");
        stopped = true;
        // Modules that have not begun are not waited for; those in progress, briefly.
        if (waiting_for_idle) co_return ModulesWait{ModulesEnd::Stopped};
        deadline = std::min(deadline, Clock::now() + ms(kModulesAfterStopMs));
      }
    } else {
      co_await pause_ms(std::min<std::uint64_t>(context.slave_poll_interval_ms, 500));
    }
    auto poll = poll_modules(context, command, deadline);
    auto status = co_await std::move(poll);
    if (!status) co_return fail(std::move(status.error()));
    if (!*status) continue;
    const ModuleRollbackHead& head = (*status)->head;
    const std::uint64_t clock = ms_since(started);
    OVIX_LOG_INFO(kTarget, "Slave rollback: global={} {}/{} done, {} failed ({}s)", head.global,
                  head.done, head.total, head.failed, clock / 1000);
    if (head.total != 0) {
      rollback_progress(context, UpgradeState::Writing, module_rollback_percent(head),
                        fmt::format("Rolling back: {} of {}", head.done, head.total));
    }
    if (head.global == 3) co_return ModulesWait{ModulesEnd::Done};
    if (head.global == 4) {
      const auto records = parse_slave_status((*status)->bytes);
      const auto failed = records ? failed_modules_text(*records) : std::nullopt;
      co_return ModulesWait{ModulesEnd::FailedStatus, failed.value_or("unknown nodes")};
    }
    waiting_for_idle = false;
    if (head.global != 0 || clock <= context.slave_idle_grace_ms) continue;
    if (stopped) co_return ModulesWait{ModulesEnd::Stopped};
    if (!command.answered) co_return ModulesWait{ModulesEnd::IdlePastGrace};
    auto read = read_module_table(context);
    const auto table = co_await std::move(read);
    if (!table.value ||
        read_modules_run(before, *table.value, bitmap).run != ModulesRun::Unchanged) {
      co_return ModulesWait{ModulesEnd::IdlePastGrace};
    }
    OVIX_LOG_INFO(kTarget, "Slave rollback: modules idle and none switched yet; waiting for them");
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now());
    rollback_progress(context, UpgradeState::Writing, kModulesTold,
                      fmt::format("{} (up to {}s more)...", kWaitingForModulesToBegin,
                                  std::max<std::int64_t>(left.count(), 0)));
    waiting_for_idle = true;
  }
}

/// The modules that report a rolled-back slot: logged when they do not cover the target (a bit
/// may be left from an earlier rollback, so it proves nothing either way).
asio::awaitable<void> note_rollback_status(const RollbackContext& context, std::uint32_t bitmap) {
  if (!context.device) co_return;
  auto read_status = read_on_thread<std::uint32_t>(*context.device, "slave_rollback_status");
  auto status = co_await std::move(read_status);
  if (status.failure == ReadFailure::TaskFailed) {
    OVIX_LOG_WARN(kTarget, "slave_rollback_status read task failed: {}", status.why);
  } else if (!status.value) {
    OVIX_LOG_WARN(kTarget, "Failed to read slave_rollback_status: {}", status.why);
  } else if (const std::uint32_t missing = bitmap & ~*status.value; missing != 0) {
    OVIX_LOG_WARN(kTarget,
                  "slave_rollback_status bitmap 0x{:08X} does not cover target 0x{:08X} (missing "
                  "0x{:08X}; sticky-bit evidence only)",
                  *status.value, bitmap, missing);
  }
}

/// The failure of a modules' step whose modules, read back, run only in part or not at all on
/// their backup, by how their wait ended. Modules that may still switch (a stop cut their wait
/// short, or the command's answer was lost and none had begun by the grace) leave the outcome
/// unconfirmed; otherwise none switched is "not changed" and some is the partial text.
SdkError modules_not_switched(const ModulesReading& reading, const ModulesWait& wait,
                              const ModulesCommand& command) {
  if (wait.end == ModulesEnd::Stopped) {
    const std::string switched =
        reading.switched == 0
            ? std::string("none of them had switched")
            : fmt::format("{} had switched, not {}", module_list(reading.switched),
                          module_list(reading.unchanged));
    return SdkError::internal(fmt::format(
        "Rollback outcome unconfirmed: stopped while the hand's modules rolled back; read back, "
        "{} to their backup firmware, and having taken the command they may still switch; the "
        "master was not switched.",
        switched));
  }
  if (reading.run == ModulesRun::Partial) {
    return SdkError::internal(
        "Rollback failed; the hand is only partially rolled back. Failed modules: " +
        module_list(reading.unchanged) + " (not switched); the master was not told.");
  }
  if (wait.end == ModulesEnd::IdlePastGrace && !command.answered) {
    return SdkError::internal(fmt::format(
        "Rollback outcome unconfirmed: the answer to the command that told the hand's modules to "
        "roll back was lost ({}), and none of them had switched to its backup firmware by the "
        "grace; they may still switch, the master was not switched.",
        command.how));
  }
  if (wait.end == ModulesEnd::FailedStatus) {
    return SdkError::internal(fmt::format(
        "Rollback failed: the hand's modules reported their rollback failed (Failed modules: {}), "
        "and none of them switched to its backup firmware, read back, so the master was not "
        "told; the hand was not changed.",
        wait.failed));
  }
  return SdkError::internal(fmt::format(
      "The hand's modules run the firmware they ran: read back after the command to roll back "
      "({}{}), none of them is on its backup firmware, so the master was not told; the hand was "
      "not changed.",
      command.answered ? "" : "its answer was lost: ", command.how));
}

/// After the modules' step, what they run decides whether the master is told: their version
/// table, read up to `snapshot_attempts` times (a link given up on found again first), against
/// the one read before. Every target on its backup: on to the master. Otherwise the rollback
/// fails before the master is told (`modules_not_switched`), or says that it could not be read
/// which switched.
asio::awaitable<Result<void, SdkError>> confirm_modules(RollbackContext& context,
                                                        std::uint32_t bitmap,
                                                        const ModulesCommand& command,
                                                        const ModulesWait& wait,
                                                        std::span<const std::uint8_t> before) {
  auto first = read_module_table(context);
  auto table = co_await std::move(first);
  for (std::uint32_t attempt = 1; !table.value && attempt < context.snapshot_attempts; ++attempt) {
    OVIX_LOG_WARN(kTarget, "Failed to read slave_version: {}; retry {}/{} in {}ms", table.why,
                  attempt, context.snapshot_attempts - 1, context.snapshot_retry_delay_ms);
    co_await pause_ms(context.snapshot_retry_delay_ms);
    auto link = live_link(context, "while its modules' versions were read");
    if (!co_await std::move(link)) break;
    auto again = read_module_table(context);
    table = co_await std::move(again);
  }
  if (!table.value) {
    co_return fail(SdkError::internal(fmt::format(
        "Rollback outcome unconfirmed: which of the hand's modules switched to their backup "
        "firmware could not be read ({}); the master was not switched.",
        table.why)));
  }
  const ModulesReading reading = read_modules_run(before, *table.value, bitmap);
  if (reading.run == ModulesRun::Switched) {
    OVIX_LOG_INFO(kTarget, "Slave rollback complete");
    co_return Result<void, SdkError>{};
  }
  if (reading.run == ModulesRun::Unknown) {
    co_return fail(SdkError::internal(
        "Rollback outcome unconfirmed: the hand's module versions do not show which modules "
        "switched to their backup firmware; the master was not switched."));
  }
  if (reading.run == ModulesRun::Unchanged) {
    OVIX_LOG_WARN(kTarget, "None of the modules switched to their backup firmware");
  }
  co_return fail(modules_not_switched(reading, wait, command));
}

/// The modules' step: told, waited for, and what they run then read, whatever their status said.
asio::awaitable<Result<void, SdkError>> module_rollback(RollbackContext& context,
                                                        std::uint32_t bitmap,
                                                        std::span<const std::uint8_t> before) {
  OVIX_LOG_INFO(kTarget, "=== Slave rollback: bitmap=0x{:08X} ===", bitmap);
  auto tell = tell_modules(context, bitmap);
  auto command = co_await std::move(tell);
  if (!command) co_return fail(std::move(command.error()));
  auto wait = wait_for_modules(context, bitmap, *command, before);
  auto over = co_await std::move(wait);
  if (!over) co_return fail(std::move(over.error()));
  auto note = note_rollback_status(context, bitmap);
  co_await std::move(note);
  auto confirm = confirm_modules(context, bitmap, *command, *over, before);
  co_return co_await std::move(confirm);
}

asio::awaitable<Result<void, SdkError>> settle_before_master(RollbackContext& context) {
  OVIX_LOG_INFO(kTarget, "Waiting for startup health-check to settle before master rollback");
  const auto deadline = Clock::now() + ms(context.health_settle_timeout_ms);
  while (true) {
    if (Clock::now() >= deadline)
      co_return fail(SdkError::internal("Rollback timed out before the restart step."));
    auto step = health_step(context, "health poll failed, reconnecting...", deadline);
    const auto health = co_await std::move(step);
    if (!health) continue;
    if (*health >= 1 && *health <= 5) {
      OVIX_LOG_INFO(kTarget, "health_status settled ({}), proceeding to master SET", *health);
      co_return Result<void, SdkError>{};
    }
    OVIX_LOG_INFO(kTarget, "health_status = {} (pending), waiting...", *health);
    co_await pause_ms(context.health_poll_interval_ms);
  }
}

asio::awaitable<Result<void, SdkError>> joints_online(RollbackContext& context,
                                                      std::uint32_t bitmap) {
  OVIX_LOG_INFO(kTarget, "Waiting for rolled-back joints to come back online (bitmap=0x{:08X})",
                bitmap);
  const auto deadline = Clock::now() + ms(context.joints_online_timeout_ms);
  while (true) {
    if (Clock::now() >= deadline) {
      co_return fail(SdkError::internal(
          "Rollback stopped: modules did not come back online; the hand was not restarted."));
    }
    if (context.device) {
      auto read = read_on_thread<std::uint32_t>(*context.device, "node_online");
      auto online = co_await std::move(read);
      if (online.value) {
        const std::uint32_t missing = bitmap & ~*online.value;
        if (missing == 0) {
          OVIX_LOG_INFO(kTarget, "All rollback-target joints online; {}ms settle grace",
                        context.joints_settle_grace_ms);
          co_await pause_ms(context.joints_settle_grace_ms);
          co_return Result<void, SdkError>{};
        }
        OVIX_LOG_INFO(kTarget, "node_online missing bits 0x{:08X}, waiting...", missing);
      } else {
        OVIX_LOG_INFO(kTarget, "node_online poll failed, retrying...");
        if (link_lost(online)) {
          auto again = find_again(context, "while its joints came back online", deadline);
          if (co_await std::move(again)) continue;
          co_return fail(SdkError::internal(
              "Lost the link to the hand while its modules came back online, and it was not "
              "found again; the master was not switched."));
        }
      }
    }
    co_await pause_ms(context.joints_online_poll_ms);
  }
}

/// Tells the master to switch and finds the hand again after its restart. `untold` words a
/// failure before the master's command went out (or that the hand refused). It is taken by
/// value: the coroutine starts only when awaited, after a temporary made for a reference
/// would have gone.
asio::awaitable<Result<void, SdkError>> master_switch(RollbackContext& context,
                                                      std::function<SdkError(SdkError)> untold) {
  auto link = live_link(context, "before its master was told to switch");
  if (!co_await std::move(link)) {
    co_return fail(untold(SdkError::internal(
        "Lost the link to the hand before its master was told to switch, and it was not found "
        "again; the master was not switched.")));
  }
  if (client::stop_begun()) co_return fail(untold(stopped_before_change()));
  rollback_progress(context, UpgradeState::Writing, kMasterTold, "Telling the master to switch...");
  auto call =
      call_with_reply(*context.device, "master_rollback_control", std::vector<std::uint8_t>{1});
  auto accepted = co_await std::move(call);
  if (!accepted && !reply_lost(accepted.error()))
    co_return fail(untold(std::move(accepted.error())));
  set_upgrade_phase(context, UpgradePhase::WaitingReboot);
  if (accepted) {
    OVIX_LOG_INFO(kTarget, "Master rollback command accepted; device will reboot");
    rollback_progress(context, UpgradeState::WaitingForReboot, kMasterSent,
                      "Restarting the hand...");
  } else {
    // The command went out and its answer did not come back: the master may have taken it and
    // restarted. What it runs is found out as after an accepted command, and the report says
    // that the answer was lost.
    OVIX_LOG_WARN(kTarget,
                  "Master rollback command sent without an answer ({}); the switch is "
                  "unconfirmed, looking for the device",
                  accepted.error().message());
    rollback_progress(context, UpgradeState::Writing, kMasterSent,
                      "No answer from the master; looking for the hand...");
  }
  co_await drop_device(context);
  co_await pause_ms(context.master_reboot_delay_ms);

  rollback_progress(context, UpgradeState::WaitingForReboot, 85, "Scanning devices...");
  const auto started = Clock::now();
  auto search = find_device_again(context, started + ms(context.master_reconnect_timeout_ms),
                                  context.master_reconnect_interval_ms);
  if (!co_await std::move(search)) {
    co_return fail(
        SdkError::internal("MasterStateUnknown: rollback state is unconfirmed; the hand may be "
                           "partially rolled back. Check the "
                           "firmware versions before retrying."));
  }
  OVIX_LOG_INFO(kTarget, "Reconnected to {} after master rollback ({:.1f}s)", context.device_name,
                static_cast<double>(ms_since(started)) / 1000.0);
  set_upgrade_phase(context, UpgradePhase::WaitingStable);
  rollback_progress(context, UpgradeState::Stabilising, 90, "Waiting for health check...");
  co_return Result<void, SdkError>{};
}

asio::awaitable<Result<void, SdkError>> health_after_switch(RollbackContext& context) {
  OVIX_LOG_INFO(kTarget, "Waiting for sboard to stabilise (health-check, rollback semantics)");
  const auto deadline = Clock::now() + ms(context.health_settle_timeout_ms);
  bool complete = false;
  while (Clock::now() < deadline) {
    auto step = health_step(context, "Health poll failed, reconnecting...", deadline);
    const auto health = co_await std::move(step);
    if (!health) continue;
    OVIX_LOG_INFO(kTarget, "health_status = {}", *health);
    if (*health == 0) {
      co_await pause_ms(context.health_poll_interval_ms);
      continue;
    }
    if (*health == 1 || *health == 4) {
      OVIX_LOG_INFO(kTarget, "Sboard stable (health={})", health_label(*health));
      rollback_progress(context, UpgradeState::Stabilising, 98, "Health check passed");
      complete = true;
      break;
    }
    if (*health == 5) {
      OVIX_LOG_WARN(kTarget, "health_status = RollbackFailed; deferring to readback verification");
      rollback_progress(context, UpgradeState::Stabilising, 96,
                        "Rollback complete; verifying the result...");
      break;
    }
    if (*health == 6 || *health == 7) {
      OVIX_LOG_INFO(kTarget, "Device will reboot again, waiting...");
      rollback_progress(context, UpgradeState::Stabilising, 94,
                        "Device rebooting for health-check...");
      co_await drop_device(context);
      continue;
    }
    OVIX_LOG_ERROR(kTarget, "Health check failed (status={}, label={})", *health,
                   health_label(*health));
    co_return fail(SdkError::internal(
        fmt::format("Health check failed: {} (status={})", health_label(*health), *health)));
  }
  if (!complete)
    OVIX_LOG_WARN(kTarget, "Health check did not complete; requiring complete slot verification");
  co_return Result<void, SdkError>{};
}

bool snapshot_complete(const VersionSnapshot& s) {
  return s.firmware_version && s.master_version_detail && s.slave_version;
}

/// Whether the readings before the rollback hold what the read-back after it compares: the
/// master's slot record, and the modules' table when modules roll back.
bool snapshot_comparable(const VersionSnapshot& s, std::uint32_t bitmap) {
  return s.master_version_detail && (bitmap == 0 || s.slave_version);
}

/// The readings before the rollback, read again (a link given up on found again first) while
/// they lack what the read-back compares, up to `snapshot_attempts` reads in all; none when
/// they still lack it, or the hand was not found again.
asio::awaitable<std::optional<VersionSnapshot>> read_snapshot_before(RollbackContext& context,
                                                                     std::uint32_t bitmap) {
  auto first = read_version_snapshot(context);
  VersionSnapshot before = co_await std::move(first);
  for (std::uint32_t attempt = 1;
       !snapshot_comparable(before, bitmap) && attempt < context.snapshot_attempts; ++attempt) {
    OVIX_LOG_WARN(kTarget, "Pre-rollback version snapshot incomplete; retry {}/{} in {}ms", attempt,
                  context.snapshot_attempts - 1, context.snapshot_retry_delay_ms);
    co_await pause_ms(context.snapshot_retry_delay_ms);
    auto link = live_link(context, "while its versions were read");
    if (!co_await std::move(link)) co_return std::nullopt;
    auto again = read_version_snapshot(context);
    before = co_await std::move(again);
  }
  if (!snapshot_comparable(before, bitmap)) co_return std::nullopt;
  co_return before;
}

}  // namespace

RollbackContext RollbackContext::create(const OvixDevice& device,
                                        std::optional<std::uint32_t> slave_bitmap) {
  RollbackContext context;
  static_cast<UpgradeContext&>(context) = UpgradeContext::create(device);
  if (device.connection()->device_type_code() == core::kDeviceClassHand2) {
    context.master_reconnect_timeout_ms = 30000;
    context.erase_reconnect_timeout_ms = 65000;
    context.max_poll_failures = 5;
  }
  context.slave_bitmap = slave_bitmap;
  return context;
}

RollbackOutcome rollback_outcome(const RollbackResult& result) {
  return RollbackOutcome{result.slave_bitmap, result.duration_ms, snapshot_toml(result.before),
                         snapshot_toml(result.after)};
}

asio::awaitable<Result<bool, SdkError>> hand_has_tactile_modules(const OvixDevice& device) {
  if (device.find_resource("tactile_online")) {
    auto read = read_on_thread<std::uint16_t>(device, "tactile_online");
    auto got = co_await std::move(read);
    if (!got.value) co_return fail(got.error ? std::move(*got.error) : SdkError::internal(got.why));
    co_return tactile_modules_in(*got.value, 0);
  }
  auto read = read_on_thread<std::uint32_t>(device, "node_online");
  auto got = co_await std::move(read);
  if (!got.value) co_return fail(got.error ? std::move(*got.error) : SdkError::internal(got.why));
  co_return tactile_modules_in(std::nullopt, *got.value);
}

asio::awaitable<VersionSnapshot> read_version_snapshot(UpgradeContext& context) {
  if (!context.device) co_return VersionSnapshot{};
  std::function<VersionSnapshot()> body = [device = *context.device]() {
    VersionSnapshot s;
    if (auto v = device.get<std::string>("firmware_version")) {
      s.firmware_version = std::move(*v);
    } else {
      OVIX_LOG_WARN(kTarget, "Failed to read firmware_version: {}", v.error().message());
    }
    if (auto v = device.get<std::vector<std::uint8_t>>("master_version_detail")) {
      s.master_version_detail = std::move(*v);
    } else {
      OVIX_LOG_WARN(kTarget, "Failed to read master_version_detail: {}", v.error().message());
    }
    if (auto v = device.get<std::vector<std::uint8_t>>("slave_version")) {
      s.slave_version = std::move(*v);
    } else {
      OVIX_LOG_WARN(kTarget, "Failed to read slave_version: {}", v.error().message());
    }
    return s;
  };
  auto job = start_blocking_job<VersionSnapshot>(std::move(body));
  auto read = co_await job.async_recv();
  if (!read || !*read) {
    OVIX_LOG_WARN(kTarget, "Version snapshot task failed: {}",
                  read ? read->error() : std::string("no result"));
    co_return VersionSnapshot{};
  }
  co_return std::move(**read);
}

asio::awaitable<Result<RollbackResult, SdkError>> rollback_firmware(RollbackContext& context) {
  start_clock(context);
  set_upgrade_phase(context, UpgradePhase::Preparing);
  rollback_progress(context, UpgradeState::Preparing, 0, "Preparing rollback...");
  OVIX_LOG_INFO(kTarget, "Starting rollback for {} ({})", context.device_name,
                context.serial_number);

  std::uint32_t online = 0;
  if (!context.slave_bitmap) {
    if (!context.device) co_return fail(SdkError::disconnected());
    rollback_progress(context, UpgradeState::Preparing, 1, "Checking the hand...");
    auto read = read_on_thread<std::uint32_t>(*context.device, "node_online");
    auto got = co_await std::move(read);
    if (got.failure == ReadFailure::TaskFailed) {
      co_return fail(unchanged("The hand's online modules could not be read",
                               SdkError::internal("node_online read task failed: " + got.why)));
    }
    if (!got.value) {
      co_return fail(unchanged("The hand's online modules could not be read",
                               got.error ? *got.error : SdkError::internal(got.why)));
    }
    online = *got.value;
  }
  auto chosen = select_rollback_bitmap(context.slave_bitmap, online);
  if (!chosen) co_return fail(std::move(chosen.error()));
  const std::uint32_t bitmap = chosen->bitmap;
  OVIX_LOG_INFO(kTarget, "Rollback slave bitmap: 0x{:08X} ({})", bitmap, chosen->source);

  auto read_before = read_snapshot_before(context, bitmap);
  auto readings = co_await std::move(read_before);
  if (!readings) {
    // Without them the read-back could never confirm a switch: the hand is not told one.
    co_return fail(SdkError::internal(
        "The hand's firmware versions could not be read before the rollback; the rollback did "
        "not begin, the firmware is unchanged."));
  }
  VersionSnapshot before = std::move(*readings);
  OVIX_LOG_INFO(kTarget, "Pre-rollback versions: firmware={}, master_detail={}B, slave_version={}B",
                before.firmware_version ? fmt::format("Some(\"{}\")", *before.firmware_version)
                                        : std::string("None"),
                before.master_version_detail ? before.master_version_detail->size() : 0,
                before.slave_version ? before.slave_version->size() : 0);

  if (bitmap != 0) {
    auto modules = module_rollback(context, bitmap, *before.slave_version);
    if (auto done = co_await std::move(modules); !done) co_return fail(std::move(done.error()));
  } else {
    OVIX_LOG_INFO(kTarget, "slave_bitmap = 0 (master only, D3): skipping the slave rollback phase");
  }

  OVIX_LOG_INFO(kTarget, "=== Master rollback ===");
  rollback_progress(context, UpgradeState::Writing, kMasterNext,
                    "Switching to the backup version...");
  // From here until the master is told, a failure leaves the modules on their backup.
  const auto said = [bitmap](SdkError why) {
    return bitmap != 0 ? modules_on_backup(why) : std::move(why);
  };
  auto settle = settle_before_master(context);
  if (auto settled = co_await std::move(settle); !settled)
    co_return fail(said(std::move(settled.error())));
  auto joints = joints_online(context, bitmap);
  if (auto back = co_await std::move(joints); !back) co_return fail(said(std::move(back.error())));
  auto master = master_switch(context, said);
  if (auto switched = co_await std::move(master); !switched)
    co_return fail(std::move(switched.error()));
  auto health = health_after_switch(context);
  if (auto healthy = co_await std::move(health); !healthy)
    co_return fail(std::move(healthy.error()));

  auto read_after = read_version_snapshot(context);
  VersionSnapshot after = co_await std::move(read_after);
  for (std::uint32_t attempt = 1; !snapshot_complete(after) && attempt < context.snapshot_attempts;
       ++attempt) {
    OVIX_LOG_WARN(kTarget, "Post-rollback version snapshot incomplete; retry {}/{} in {}ms",
                  attempt, context.snapshot_attempts - 1, context.snapshot_retry_delay_ms);
    co_await pause_ms(context.snapshot_retry_delay_ms);
    auto again = read_version_snapshot(context);
    after = co_await std::move(again);
  }
  compare_version_snapshots(before, after);
  if (auto confirmed = verify_rollback_readback(before, after, bitmap); !confirmed) {
    co_return fail(std::move(confirmed.error()));
  }
  set_upgrade_phase(context, UpgradePhase::Done);
  const std::uint64_t duration = elapsed_ms(context);
  rollback_progress(
      context, UpgradeState::Done, 100,
      fmt::format("Rollback completed in {:.1f}s", static_cast<double>(duration) / 1000.0));
  OVIX_LOG_INFO(kTarget, "Rollback completed for {} in {}ms", context.device_name, duration);
  co_return RollbackResult{bitmap, duration, std::move(before), std::move(after)};
}

asio::awaitable<Result<ActionOutcome, SdkError>> execute_rollback(ExecutorRun run) {
  const OvixDevice& device = run.device;
  for (const char* name : {"slave_rollback_control", "master_rollback_control"}) {
    if (!device.find_resource(name)) co_return fail(SdkError::path_not_found(name));
  }
  auto tactile_check = hand_has_tactile_modules(device);
  auto tactile = co_await std::move(tactile_check);
  if (!tactile)
    co_return fail(unchanged("The hand's fingertip modules could not be checked", tactile.error()));
  if (auto refused = refuse_tactile_rollback(*tactile); !refused)
    co_return fail(std::move(refused.error()));
  auto lock = acquire_upgrade_lock(device.device_name(), device.serial_number());
  if (!lock) co_return fail(std::move(lock.error()));

  const auto bitmap = optional_action_param<std::uint32_t>(run.parameters, "slave_bitmap", "u32");
  RollbackContext context = RollbackContext::create(device, bitmap);
  if (const auto* where = std::any_cast<client::DiscoveryOptions>(&run.extra))
    context.discovery = *where;
  context.progress = upgrade_feedback_sink(run.progress, "rollback");
  auto procedure = rollback_firmware(context);
  auto result = co_await std::move(procedure);
  if (!result) co_return fail(std::move(result.error()));
  record_ota_result(OtaResult{"rollback"}, device.serial_number());  // one small queue file
  co_return ActionOutcome(
      TextActionOutcome{"rollback", rollback_outcome_text(rollback_outcome(*result))});
}

}  // namespace ovix::sdk
