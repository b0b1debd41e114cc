/*
 * Finds a command path's behaviour through the command table, or shared defaults.
 */
#include "commands/common/run_behaviour.hpp"

#include "commands/common/command_table.hpp"

namespace ovix::cli {

const RunBehaviour& run_behaviour_of(std::string_view path) {
  // Static because a reference to it is returned.
  static const RunBehaviour kDefault{};
  const CommandRow* row = command_row_of(path);
  return row != nullptr ? row->behaviour : kDefault;
}

}  // namespace ovix::cli
