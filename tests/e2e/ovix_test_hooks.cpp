// The test build of the ovix program: the program itself, plus the hooks that end-to-end tests
// use to reach the crash handler and the Ctrl+C path, and the device-I/O switch
// (OVIX_CLI_TEST_DISABLE_DEVICE_IO) honoured. OVIX_TEST_HOOK=crash breaks an invariant
// on a runtime worker, =throw lets an exception escape the task, =hang replaces the command body
// by one that runs until Ctrl+C (=hang-blocking: and blocks a runtime worker meanwhile), and
// =busy-at-exit replaces it by one that ends at once, leaving a thread that keeps comparing an
// asio error code as the process ends (as the SDK's runtime threads may), and =print-then-fail
// by one that prints a line on standard output, then fails with a failure of no known kind, and
// =hold-device by one that opens a session on the device at OVIX_TEST_HOLD_ADDRESS, leaves a line
// in standard output's stdio buffer, and neither listens for a stop nor ends
// (=hold-device-until-the-net: until the safety net has decided to end the run, when it gives up
// the session and ends its work reporting success).
// OVIX_TEST_HAND_MODEL_DRAW_FAILS makes the live guide of `calib hand-model` fail to draw after
// its first block. OVIX_TEST_REBOOT_WAIT_MS sets how long `device reboot` and `device set-ip` wait
// for the device to come back (the program's 60 s otherwise). OVIX_TEST_VERSION_CHECK_LIMIT_MS sets
// how long `update` waits for the downloaded program's answer to --version (30 s otherwise), and
// OVIX_TEST_GLOVE_COLLECTION_MS each collection of the doctor's glove recipe (30 s otherwise).
// OVIX_TEST_STOP_AT_BROWSER=SIGNAL makes `viz`, where its viewer would open the browser, send
// itself that signal (a number) and go on once its stop is recorded: a stop that lands as the
// viewer starts. OVIX_TEST_STOP_AT_BUNDLE=MOMENT:SIGNAL does the same in `logs export` at one
// of its bundle's moments: "packed" (packed whole, its change not begun) or "placing" (begun,
// the bundle not yet at its path). OVIX_TEST_STOP_AT_CHANGE=before:SIGNAL (or after:SIGNAL)
// makes the command's first `begin_change`, right before it looks for the stop (or right after
// it let the change begin), send the process that signal and go on once its stop is recorded: a
// stop that lands at the change gate, or just after it. OVIX_TEST_STOP_AS_WORK_ENDS=SIGNAL makes
// a blocking command (`user`, `logs`, `update`) send itself that signal as its work returns, and
// hand its end back at once: the stop and the work's end then reach the run together.
// OVIX_TEST_STOP_AS_STEP_ENDS=SIGNAL makes the first step that a command waits for on a thread of
// its own (a connect, a probe, a device search) send the process that signal once its end has
// reached the wait, before the wait heard any stop, and go on once the stop is recorded: a stop
// that cut the step's wait short, so that the step ended first. OVIX_TEST_STOP_LISTENER_DELAY_MS
// makes the stop listener beside a command's body (`run_until_ctrl_c`) end the body that many
// milliseconds after it heard the stop: a loaded machine, where the body takes the end of such
// a step before its listener acts.
// OVIX_TEST_STOP_AT_ROLLBACK_REPORT=PERCENT:SIGNAL makes `upgrade rollback` send itself that
// signal as its first progress report of that percent comes, and take the report once the stop
// is recorded: a stop that lands with the report. OVIX_TEST_PARK_DUMP=MOMENT parks `logs dump`
// for good at one of a device's last moments, saying "test hook: parked at MOMENT" on standard
// error, for a test to kill it there: "staged" (the device's files whole in its staging folder)
// or "between-files" (the first of them landed, not the next).

#include <unistd.h>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "app/change_gate.hpp"
#include "app/cli_main.hpp"
#include "app/command_hook.hpp"
#include "app/interrupt.hpp"
#include "base/crash.hpp"
#include "cli/target.hpp"
#include "cli/unless_interrupted.hpp"
#include "client/device/connection.hpp"
#include "client/stop_deadline.hpp"
#include "commands/calib/hand_model.hpp"
#include "commands/common/ctrl_c_race.hpp"
#include "commands/device/device_op.hpp"
#include "commands/doctor/checkup.hpp"
#include "commands/logs/logs_dump.hpp"
#include "commands/logs/logs_export.hpp"
#include "commands/update/update_command.hpp"
#include "commands/upgrade/rollback_command.hpp"
#include "commands/viz/run/run_viz.hpp"
#include "commands/viz/server/start_viewer.hpp"
#include "output/stream.hpp"

namespace ovix::cli {
namespace {

asio::awaitable<std::optional<CommandResult>> run_test_hook(RunContext& context) {
  const char* hook = std::getenv("OVIX_TEST_HOOK");
  if (hook == nullptr) co_return std::nullopt;
  const std::string name(hook);
  if (name == "crash") base::crash("crash requested by the test hook");
  if (name == "throw") throw std::runtime_error("exception thrown by the test hook");
  if (name == "busy-at-exit") {
    std::thread([] {
      for (;;) {
        const std::error_code aborted = asio::error::operation_aborted;
        volatile bool same = aborted == asio::error::operation_aborted;
        (void)same;
      }
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    co_return CommandResult(0u);
  }
  if (name == "print-then-fail") {
    write_to(Stream::Stdout, "a line of output\n");
    co_return CommandResult(fail(CommandFailure(std::string("a failure of no known kind"))));
  }
  if (name == "hold-device" || name == "hold-device-until-the-net") {
    // A real session on the device at OVIX_TEST_HOLD_ADDRESS, which the stop must let go.
    const char* address = std::getenv("OVIX_TEST_HOLD_ADDRESS");
    if (address == nullptr)
      co_return CommandResult(fail(CommandFailure(std::string("no address"))));
    auto connection = client::ProtocolConnection::connect_address(address);
    if (!connection) co_return CommandResult(fail(CommandFailure(connection.error().message())));
    write_to(Stream::Stdout, "holding a device\n");
    // Output a library left in standard output's buffer, which the end must still write out.
    std::fputs("left in the output buffer\n", stdout);
    if (name == "hold-device-until-the-net") {
      // Once stopped, the net's decision is looked for by taking it (and taking it back at
      // once): with the work running and nothing holding the net off, it fails only when the
      // net has taken it.
      asio::steady_timer look(co_await asio::this_coro::executor);
      for (;;) {
        look.expires_after(std::chrono::milliseconds(2));
        std::error_code ec;
        co_await look.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!interrupted()) continue;
        if (!client::decide_forced_end()) break;
        client::stand_down_forced_end();
      }
      (void)connection->release();  // given up, as a close no longer waited for is
      co_return CommandResult(0u);
    }
    asio::steady_timer never(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    std::error_code ec;
    co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return CommandResult(0u);
  }
  if (name == "hang" || name == "hang-blocking") {
    // A device command that runs until Ctrl+C; with "hang-blocking" it also leaves a runtime
    // worker blocked for 30 s, which only the quick shut-down after an interruption abandons.
    if (name == "hang-blocking") {
      asio::post(co_await asio::this_coro::executor,
                 [] { std::this_thread::sleep_for(std::chrono::seconds(30)); });
    }
    auto forever = []() -> asio::awaitable<CommandResult> {
      asio::steady_timer timer(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());
      co_await timer.async_wait(asio::use_awaitable);
      co_return CommandResult(0u);
    };
    auto announce = [] { write_to(Stream::Stdout, "waiting for Ctrl+C\n"); };
    CommandResult result = co_await run_until_ctrl_c(forever(), context, announce);
    co_return result;
  }
  co_return std::nullopt;
}

/// Sends the process `signal` and returns once its handler recorded the stop (on whichever
/// thread took it), or after ten seconds should the signal be ignored. `where`, when given, is
/// said on standard error first ("test hook: stopping " + where), so that a test sees the
/// hook stopped the run. Without `until_recorded` it returns at once.
void stop_self(int signal, const char* where = nullptr, bool until_recorded = true) noexcept {
  if (where != nullptr)
    write_to(Stream::Stderr, std::string("test hook: stopping ") + where + "\n");
  ::kill(::getpid(), signal);
  if (!until_recorded) return;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!interrupted() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The stop at the change gate: its moment, and its signal until it was sent (0 after).
GateMoment g_gate_stop_moment = GateMoment::BeforeGate;
std::atomic<int> g_gate_stop_signal{0};

void stop_at_change_gate(GateMoment moment) noexcept {
  if (moment != g_gate_stop_moment) return;
  if (const int signal = g_gate_stop_signal.exchange(0); signal != 0) stop_self(signal);
}

/// Arms the stop of OVIX_TEST_STOP_AT_CHANGE ("before:SIGNAL" or "after:SIGNAL").
void arm_stop_at_change(std::string_view setting) {
  const std::size_t colon = setting.find(':');
  const std::string_view moment = setting.substr(0, colon);
  if (colon == std::string_view::npos || (moment != "before" && moment != "after")) {
    write_to(Stream::Stderr,
             "test hook: OVIX_TEST_STOP_AT_CHANGE wants before:SIGNAL or after:SIGNAL\n");
    std::_Exit(2);
  }
  g_gate_stop_moment = moment == "before" ? GateMoment::BeforeGate : GateMoment::AfterGate;
  g_gate_stop_signal.store(std::atoi(std::string(setting.substr(colon + 1)).c_str()));
  set_change_gate_hook(&stop_at_change_gate);
}

// The stop as the first waited step ends: its signal until it was sent (0 after).
std::atomic<int> g_step_stop_signal{0};

void stop_as_step_ends() noexcept {
  if (const int signal = g_step_stop_signal.exchange(0); signal != 0) {
    stop_self(signal, "as the step ends");
  }
}

}  // namespace
}  // namespace ovix::cli

int main(int argc, char** argv) {
  ovix::cli::set_command_hook(&ovix::cli::run_test_hook);
  if (const char* wait = std::getenv("OVIX_TEST_REBOOT_WAIT_MS")) {
    ovix::cli::DeviceOpEnvironment environment;
    environment.wait_limit = std::chrono::milliseconds(std::strtoll(wait, nullptr, 10));
    ovix::cli::set_device_op_environment(std::move(environment));
  }
  if (const char* limit = std::getenv("OVIX_TEST_VERSION_CHECK_LIMIT_MS")) {
    ovix::cli::update::UpdateLimits limits;
    limits.version_check = std::chrono::milliseconds(std::strtoll(limit, nullptr, 10));
    ovix::cli::update::set_update_limits(limits);
  }
  if (const char* limit = std::getenv("OVIX_TEST_GLOVE_COLLECTION_MS")) {
    ovix::cli::doctor::CheckupLimits limits;
    limits.glove_collection_ms = std::strtoull(limit, nullptr, 10);
    ovix::cli::doctor::set_checkup_limits(limits);
  }
  if (std::getenv("OVIX_TEST_HAND_MODEL_DRAW_FAILS") != nullptr) {
    ovix::cli::set_hand_model_renderer_hook(
        [](ovix::cli::calib::HandModelProgressRenderer::Options& options) {
          auto writes = std::make_shared<int>(0);
          options.terminal_write = [writes](std::string_view text) {
            if ((*writes)++ > 0) return false;
            return ovix::cli::write_to(ovix::cli::Stream::Stderr, text);
          };
        });
  }
  if (const char* stop = std::getenv("OVIX_TEST_STOP_AT_BROWSER")) {
    const int signal = std::atoi(stop);
    ovix::cli::viz::set_viewer_options_hook([signal](ovix::cli::viz::ViewerOptions& options) {
      options.web.open_url = [signal](const std::string&) {
        ovix::cli::stop_self(signal, "as the browser opens");
      };
    });
  }
  if (const char* stop = std::getenv("OVIX_TEST_STOP_AS_WORK_ENDS")) {
    const int signal = std::atoi(stop);
    // Not waiting for the stop to be recorded: the work's end then reaches the run as the
    // listener wakes, not after.
    ovix::cli::set_blocking_work_end_hook(
        [signal] { ovix::cli::stop_self(signal, "as the work returns", false); });
  }
  if (const char* stop = std::getenv("OVIX_TEST_STOP_AS_STEP_ENDS")) {
    ovix::cli::g_step_stop_signal.store(std::atoi(stop));
    ovix::cli::set_step_end_hook(&ovix::cli::stop_as_step_ends);
  }
  if (const char* late = std::getenv("OVIX_TEST_STOP_LISTENER_DELAY_MS")) {
    ovix::cli::set_stop_listener_delay(std::chrono::milliseconds(std::strtoll(late, nullptr, 10)));
  }
  if (const char* stop = std::getenv("OVIX_TEST_STOP_AT_BUNDLE")) {
    const std::string spec(stop);
    const std::size_t colon = spec.find(':');
    const std::string moment = spec.substr(0, colon);
    const int signal = colon == std::string::npos ? SIGINT : std::atoi(spec.c_str() + colon + 1);
    const auto at = [signal] { ovix::cli::stop_self(signal, "at the bundle"); };
    ovix::cli::logs::BundleMoments moments;
    if (moment == "packed") moments.packed = at;
    if (moment == "placing") moments.placing = at;
    ovix::cli::logs::set_bundle_moments(std::move(moments));
  }
  if (const char* stop = std::getenv("OVIX_TEST_STOP_AT_ROLLBACK_REPORT")) {
    const std::string spec(stop);
    const int percent = std::atoi(spec.c_str());
    const std::size_t colon = spec.find(':');
    const int signal = colon == std::string::npos ? SIGINT : std::atoi(spec.c_str() + colon + 1);
    auto sent = std::make_shared<std::atomic<bool>>(false);
    ovix::cli::set_rollback_report_hook([percent, signal, sent](int, int reported) {
      if (reported == percent && !sent->exchange(true))
        ovix::cli::stop_self(signal, "at the rollback's report");
    });
  }
  if (const char* park = std::getenv("OVIX_TEST_PARK_DUMP")) {
    const std::string moment(park);
    const auto parked = [moment] {
      ovix::cli::write_to(ovix::cli::Stream::Stderr, "test hook: parked at " + moment + "\n");
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    };
    ovix::cli::logs::DumpMoments moments;
    if (moment == "staged") moments.staged = parked;
    if (moment == "between-files") moments.between_files = parked;
    ovix::cli::logs::set_dump_moments(std::move(moments));
  }
  if (const char* stop = std::getenv("OVIX_TEST_STOP_AT_CHANGE")) {
    ovix::cli::arm_stop_at_change(stop);
  }
  ovix::cli::honour_device_io_switch();
  return ovix::cli::cli_main(argc, argv);
}
