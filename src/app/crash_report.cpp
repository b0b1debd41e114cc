#include "app/crash_report.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "app/shutdown_hooks.hpp"
#include "base/crash.hpp"
#include "base/write_all.hpp"
#include "output/cli_error.hpp"
#include "output/output_mode.hpp"
#include "output/render_error.hpp"
#include "platform/console.hpp"

namespace ovix::cli {
namespace {

std::vector<std::string>* g_raw_args = nullptr;
std::atomic<bool> g_crashing{false};

void write_stderr(std::string_view text) noexcept { (void)base::write_all(STDERR_FILENO, text); }

void report_crash(std::string_view text) {
  if (g_crashing.exchange(true)) {
    // A crash while reporting a crash: the report cannot be trusted any more.
    std::_Exit(base::kCrashExitCode);
  }
  // Standard error back from a capture (the hand-model solve's), so that the report is seen.
  platform::restore_captured_stderr();
  // The crash line first, as the platform's own handler prints it.
  write_stderr("ovix: internal error: ");
  write_stderr(text);
  write_stderr("\n");

  const OutputMode mode =
      g_raw_args != nullptr ? output_mode_from_raw_args(*g_raw_args) : OutputMode::Human;
  const CliError error =
      CliError::make(CliErrorCode::InternalError, "the CLI crashed; this is a bug")
          .with_hint("ovix logs export");
  render_error(mode, error);
  flush_sdk_log_at_exit();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(base::kCrashExitCode);
}

[[noreturn]] void on_terminate() {
  std::string text = "terminate called without an active exception";
  if (const std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      text = std::string("uncaught exception: ") + ex.what();
    } catch (...) {
      text = "uncaught exception of an unknown type";
    }
  }
  base::crash(text);
}

}  // namespace

void install_crash_report(std::vector<std::string> raw_args) {
  static std::vector<std::string> kept;
  kept = std::move(raw_args);
  g_raw_args = &kept;
  base::set_crash_handler(&report_crash);
  std::set_terminate(&on_terminate);
}

}  // namespace ovix::cli
