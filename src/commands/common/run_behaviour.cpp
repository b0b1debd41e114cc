#include "commands/common/run_behaviour.hpp"

#include <variant>

namespace ovix::cli {
namespace {

bool doctor_list(const RootCommand& command) {
  const auto* doctor = std::get_if<DoctorArgs>(&command);
  return doctor != nullptr && doctor->list;
}

struct Row {
  std::string_view path;
  RunBehaviour behaviour;
};

const Row kRows[] = {
    {"completions", {.human_parse_errors = true}},
    {"sub", {.skips_operation_log = true}},
    {"viz", {.errors_on_stderr = true}},
    {"doctor", {.connects_to_nothing = &doctor_list}},
};

}  // namespace

const RunBehaviour& run_behaviour_of(std::string_view path) {
  static const RunBehaviour kDefault{};
  for (const Row& row : kRows) {
    if (row.path == path) return row.behaviour;
  }
  return kDefault;
}

}  // namespace ovix::cli
