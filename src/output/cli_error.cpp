/*
 * Takes the exit code from the reason's table row, unless a stop was really recorded.
 */
#include "output/cli_error.hpp"

#include "app/interrupt.hpp"

namespace ovix::cli {

std::uint8_t exit_code_of_error(const CliError& error) noexcept {
  // Without a recorded stop, `Interrupted` falls through to its table code, 130.
  if (error.reason == CliErrorCode::Interrupted && interrupted())
    return static_cast<std::uint8_t>(interrupted_exit_code());
  return error_code_exit_code(error.reason);
}

}  // namespace ovix::cli
