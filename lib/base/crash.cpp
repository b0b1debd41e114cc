/*
 * Ends the process with a message through a replaceable handler, kept in one atomic pointer so
 * that threads can swap and call it without a lock.
 */
#include "base/crash.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "base/write_all.hpp"

namespace ovix::base {
namespace {

void default_handler(std::string_view text) {
  (void)write_all(STDERR_FILENO, "ovix: internal error: ");
  (void)write_all(STDERR_FILENO, text);
  (void)write_all(STDERR_FILENO, "\n");
  std::_Exit(kCrashExitCode);
}

std::atomic<CrashHandler> g_handler{&default_handler};

}  // namespace

CrashHandler set_crash_handler(CrashHandler handler) noexcept {
  // Null puts the default back, so the stored pointer is never null and crash() calls it
  // unchecked.
  return g_handler.exchange(handler ? handler : &default_handler);
}

void crash(std::string_view text) noexcept {
  g_handler.load()(text);
  // A handler that returns would let a broken invariant continue.
  default_handler(text);
  std::_Exit(kCrashExitCode);
}

}  // namespace ovix::base
