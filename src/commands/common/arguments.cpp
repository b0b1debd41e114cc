/*
 * Converts raw process arguments to valid UTF-8 text and words the notice for outdated argument
 * forms.
 */
#include "commands/common/arguments.hpp"

#include <fmt/format.h>

#include "base/text/utf8.hpp"
#include "output/diagnostics.hpp"

namespace ovix::cli {

std::vector<std::string> raw_argument_texts(const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  out.reserve(argv.size());
  // Gives one text per argument in the same order, so positions still match `argv`.
  for (const std::string& a : argv) out.push_back(base::decode_utf8_lossy(a));
  return out;
}

void warn_deprecated_argument(std::string_view old_form, std::string_view new_form) {
  print_warning(
      fmt::format("'{}' will be removed in a future release; use '{}'", old_form, new_form));
}

}  // namespace ovix::cli
