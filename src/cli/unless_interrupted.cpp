/*
 * Holds one process-wide hook, null until set, in an atomic so that threads can replace and read
 * it concurrently.
 */
#include "cli/unless_interrupted.hpp"

#include <atomic>

namespace ovix::cli {
namespace {

std::atomic<StepEndHook> g_step_end_hook{nullptr};

}  // namespace

void set_step_end_hook(StepEndHook hook) noexcept { g_step_end_hook.store(hook); }

namespace unless_interrupted_detail {

StepEndHook step_end_hook() noexcept { return g_step_end_hook.load(); }

}  // namespace unless_interrupted_detail
}  // namespace ovix::cli
