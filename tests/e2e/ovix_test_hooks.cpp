// The test build of the ovix program: the program itself, with the test seams
// (app/test_seams.hpp) that the OVIX_TEST_* variables below ask for set before it runs, and the
// device-I/O switch (OVIX_CLI_TEST_DISABLE_DEVICE_IO) honoured. OVIX_TEST_HOOK=crash breaks an
// invariant on a runtime worker, =throw lets an exception escape the task, =hang replaces the
// command body by one that runs until Ctrl+C (=hang-blocking: and blocks a runtime worker
// meanwhile), and =busy-at-exit replaces it by one that ends at once, leaving a thread that keeps
// comparing an asio error code as the process ends (as the SDK's runtime threads may), and
// =print-then-fail by one that prints a line on standard output, then fails with a failure of no
// known kind, and =hold-device by one that opens a session on the device at OVIX_TEST_HOLD_ADDRESS,
// leaves a line in standard output's stdio buffer, and neither listens for a stop nor ends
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
// makes the stop listener beside a command's body (`run_until_ctrl_c`) wait that many
// milliseconds once it heard the stop, before it acts on it: a loaded machine, where the body
// takes the end of such a step before its listener acts.
// OVIX_TEST_STOP_AT_ROLLBACK_REPORT=PERCENT:SIGNAL makes `upgrade rollback` send itself that
// signal as its first progress report of that percent comes, and take the report once the stop
// is recorded: a stop that lands with the report. OVIX_TEST_PARK_DUMP=MOMENT parks `logs dump`
// for good at one of a device's last moments, saying "test hook: parked at MOMENT" on standard
// error, for a test to kill it there: "staged" (the device's files whole in its staging folder)
// or "between-files" (the first of them landed, not the next). OVIX_TEST_NOW=SECONDS makes `logs
// list` and `logs export` take that moment (seconds since 1970-01-01 UTC) as now, which decides
// the days they cover.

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
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "app/change_gate.hpp"
#include "app/cli_main.hpp"
#include "app/interrupt.hpp"
#include "app/test_seams.hpp"
#include "base/crash.hpp"
#include "client/device/connection.hpp"
#include "client/stop_deadline.hpp"
#include "commands/common/ctrl_c_race.hpp"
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

/// The stop of OVIX_TEST_STOP_AT_CHANGE ("before:SIGNAL" or "after:SIGNAL"), sent at the first
/// `begin_change` that reaches its moment.
std::function<void(GateMoment)> stop_at_change(std::string_view setting) {
  const std::size_t colon = setting.find(':');
  const std::string_view moment = setting.substr(0, colon);
  if (colon == std::string_view::npos || (moment != "before" && moment != "after")) {
    write_to(Stream::Stderr,
             "test hook: OVIX_TEST_STOP_AT_CHANGE wants before:SIGNAL or after:SIGNAL\n");
    std::_Exit(2);
  }
  const GateMoment at = moment == "before" ? GateMoment::BeforeGate : GateMoment::AfterGate;
  // The signal until it was sent (0 after).
  auto signal =
      std::make_shared<std::atomic<int>>(std::atoi(std::string(setting.substr(colon + 1)).c_str()));
  return [at, signal](GateMoment reached) {
    if (reached != at) return;
    if (const int sent = signal->exchange(0); sent != 0) stop_self(sent);
  };
}

std::chrono::milliseconds milliseconds_of(const char* value) {
  return std::chrono::milliseconds(std::strtoll(value, nullptr, 10));
}

/// Waits `delay`, or less when the wait is cancelled.
asio::awaitable<void> pause_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

/// The seams that the OVIX_TEST_* variables ask for (see above).
TestSeams seams_from_environment() {
  TestSeams seams;
  seams.command = &run_test_hook;
  seams.device_io_switch = true;
  if (const char* wait = std::getenv("OVIX_TEST_REBOOT_WAIT_MS")) {
    seams.reboot_wait = milliseconds_of(wait);
  }
  if (const char* limit = std::getenv("OVIX_TEST_VERSION_CHECK_LIMIT_MS")) {
    seams.version_check = milliseconds_of(limit);
  }
  if (const char* limit = std::getenv("OVIX_TEST_GLOVE_COLLECTION_MS")) {
    seams.glove_collection = milliseconds_of(limit);
  }
  if (std::getenv("OVIX_TEST_HAND_MODEL_DRAW_FAILS") != nullptr) {
    // Each attempt's guide draws its first block, then fails to draw.
    seams.hand_model_guide_write = [] {
      auto writes = std::make_shared<int>(0);
      return [writes](std::string_view text) {
        if ((*writes)++ > 0) return false;
        return write_to(Stream::Stderr, text);
      };
    };
  }
  if (const char* stop = std::getenv("OVIX_TEST_STOP_AT_BROWSER")) {
    const int signal = std::atoi(stop);
    seams.viz_open_url = [signal](const std::string&) {
      stop_self(signal, "as the browser opens");
    };
  }
  if (const char* stop = std::getenv("OVIX_TEST_STOP_AS_WORK_ENDS")) {
    const int signal = std::atoi(stop);
    // Not waiting for the stop to be recorded: the work's end then reaches the run as the
    // listener wakes, not after.
    seams.blocking_work_end = [signal] { stop_self(signal, "as the work returns", false); };
  }
  if (const char* stop = std::getenv("OVIX_TEST_STOP_AS_STEP_ENDS")) {
    // The signal until it was sent (0 after).
    auto signal = std::make_shared<std::atomic<int>>(std::atoi(stop));
    seams.step_end = [signal] {
      if (const int sent = signal->exchange(0); sent != 0) stop_self(sent, "as the step ends");
    };
  }
  if (const char* late = std::getenv("OVIX_TEST_STOP_LISTENER_DELAY_MS")) {
    seams.stop_heard = [delay = milliseconds_of(late)] { return pause_for(delay); };
  }
  if (const char* stop = std::getenv("OVIX_TEST_STOP_AT_BUNDLE")) {
    const std::string spec(stop);
    const std::size_t colon = spec.find(':');
    const std::string moment = spec.substr(0, colon);
    const int signal = colon == std::string::npos ? SIGINT : std::atoi(spec.c_str() + colon + 1);
    const auto at = [signal] { stop_self(signal, "at the bundle"); };
    if (moment == "packed") seams.bundle_packed = at;
    if (moment == "placing") seams.bundle_placing = at;
  }
  if (const char* stop = std::getenv("OVIX_TEST_STOP_AT_ROLLBACK_REPORT")) {
    const std::string spec(stop);
    const int percent = std::atoi(spec.c_str());
    const std::size_t colon = spec.find(':');
    const int signal = colon == std::string::npos ? SIGINT : std::atoi(spec.c_str() + colon + 1);
    auto sent = std::make_shared<std::atomic<bool>>(false);
    seams.rollback_report = [percent, signal, sent](int, int reported) {
      if (reported == percent && !sent->exchange(true))
        stop_self(signal, "at the rollback's report");
    };
  }
  if (const char* park = std::getenv("OVIX_TEST_PARK_DUMP")) {
    const std::string moment(park);
    const auto parked = [moment] {
      write_to(Stream::Stderr, "test hook: parked at " + moment + "\n");
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    };
    if (moment == "staged") seams.dump_staged = parked;
    if (moment == "between-files") seams.dump_between_files = parked;
  }
  if (const char* now = std::getenv("OVIX_TEST_NOW")) {
    seams.now =
        std::chrono::system_clock::time_point{std::chrono::seconds{std::strtoll(now, nullptr, 10)}};
  }
  if (const char* stop = std::getenv("OVIX_TEST_STOP_AT_CHANGE")) {
    seams.change_gate = stop_at_change(stop);
  }
  return seams;
}

}  // namespace
}  // namespace ovix::cli

int main(int argc, char** argv) {
  // Set once, before `cli_main` starts the interrupt handler, the runtime and every other
  // thread that reads them.
  ovix::cli::set_test_seams(ovix::cli::seams_from_environment());
  return ovix::cli::cli_main(argc, argv);
}
