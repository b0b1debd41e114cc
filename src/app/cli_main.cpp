#include "app/cli_main.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "app/crash_report.hpp"
#include "app/interrupt.hpp"
#include "app/main_task.hpp"
#include "app/reinstall_footer.hpp"
#include "app/runtime.hpp"
#include "app/shutdown_hooks.hpp"
#include "base/allocator.hpp"
#include "client/device/connection.hpp"
#include "client/stop_deadline.hpp"
#include "output/diagnostics.hpp"
#include "output/stream.hpp"
#include "output/style.hpp"
#include "platform/console.hpp"
#include "sdk/action_executors.hpp"
#include "zenoh/session.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace ovix::cli {
namespace {

/// The allocator's arenas: the link threads that a takeover or a re-attach replaces would
/// otherwise take a new arena each time, and the process's live blocks spread over them.
constexpr int kAllocatorArenas = 2;

/// Past the stop deadline, for a connect whose wait the deadline itself ended to send the
/// DISCONNECT copies of the session it was granted.
constexpr std::chrono::milliseconds kHandshakeCloseMargin =
    std::chrono::milliseconds(50) + client::kDisconnectCopiesSpan;

// Ends the process once its output is out. The SDK's runtimes are never destroyed, and their
// threads may still be finishing a task: the static destructors that a return from main runs
// would take objects from under them (asio's error categories among them, which a completion
// then compares against). So the process ends without those destructors; the terminal's mode
// comes back as at exit, and under the address sanitizer its leak check runs first.
[[noreturn]] void end_process(int code) noexcept {
  std::fflush(stdout);
  std::fflush(stderr);
  platform::restore_terminal_modes();
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  std::_Exit(code);
}

}  // namespace

int cli_main(int argc, char** argv) {
  // Before any thread starts: a closed pipe makes writes fail instead of killing the process,
  // so a failed run still reports its own exit code and closes its operation log.
  platform::ignore_sigpipe();
  base::limit_allocator_arenas(kAllocatorArenas);
  reserve_closed_standard_streams();
  std::vector<std::string> raw_args(argv, argv + argc);
  apply_no_color();
  install_crash_report(raw_args);
  // The actions the SDK runs itself rather than on the device.
  sdk::install_action_executors();

  std::optional<Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    print_fatal_error(e.what());
    print_reinstall_footer();
    return 1;
  }

  // A command's work is over once this returns (its `StopGuard` has ended): no stop from here
  // on ends the process early; the stop signals stay caught to the exit.
  Result<unsigned, TaskFailure> result = runtime->block_on(run_cli(std::move(raw_args)));
  if (interrupted()) {
    // A connect that the stop caught after its HELLO closes the session the device granted
    // it, within the stop's bound: the next program finds the device free.
    // (A put-back still open holds the deadline off: the wait then takes the stop's limit.)
    const auto until =
        client::bounded_by_stop(std::chrono::steady_clock::now() + client::kStopCleanupLimit);
    (void)client::ProtocolConnection::wait_for_handshakes(until + kHandshakeCloseMargin);
  }
  // A session still open here was given up (a close that waits for a late device, a connect
  // the command stopped waiting for): the device is told now, before the process ends.
  client::ProtocolConnection::let_go_of_every_session();

  flush_sdk_log_at_exit();
  // The process ends without closing its sessions: their sockets go now, whatever way it ends
  // from here (a stop signal's own exit included).
  zenoh::remove_socket_files_at_exit();
  if (!runtime->shutdown(leave_quickly())) {
    // Blocking work is still running a second later: end without waiting for it.
    end_process(exit_with_code(result ? exit_code_after_output(*result) : 1));
  }

  unsigned code = 0;
  if (result) {
    code = exit_code_after_output(*result);
  } else {
    print_fatal_error(result.error().message);
    print_reinstall_footer();
    code = 1;
  }
  end_process(exit_with_code(code));
}

}  // namespace ovix::cli
