/*
 * Maps the text log sources to their names and back; parsing lowers case first, and the set drops
 * repeats and orders the result.
 */
#include "commands/logs/log_sources.hpp"

#include <fmt/format.h>

#include "base/text/ascii.hpp"

namespace ovix::cli {

std::string_view to_string(LogSource source) noexcept {
  switch (source) {
    case LogSource::Sdk:
      return "sdk";
    case LogSource::Stderr:
      return "stderr";
    case LogSource::Studio:
      return "studio";
    case LogSource::Cli:
      return "cli";
  }
  // Reached only by a value outside the enumeration, since each enumerator returns above.
  return "sdk";
}

Result<LogSourceSet, std::string> parse_log_sources(const std::vector<std::string>& values,
                                                    std::string_view action) {
  LogSourceSet sources;
  for (const std::string& value : values) {
    const std::string lowered = base::ascii_lower(value);
    if (lowered == "sdk") {
      sources.insert(LogSource::Sdk);
    } else if (lowered == "studio") {
      sources.insert(LogSource::Studio);
    } else if (lowered == "stderr") {
      sources.insert(LogSource::Stderr);
    } else if (lowered == "cli") {
      sources.insert(LogSource::Cli);
    } else if (lowered == "device") {
      // Any action other than "export", not just "list", gets the listing hint.
      return fail(std::string("`--source device` is not supported") +
                  (action == "export" ? "; use `--with-dump` for device dump files"
                                      : "; dumps are excluded from listing by default"));
    } else {
      // Quotes the value as typed, not the lowered copy, so `Foo` stays `Foo`.
      return fail(fmt::format("unknown log source: `{}` (valid: sdk, studio, stderr, cli)", value));
    }
  }
  // No values give an empty set, which counts as success.
  return sources;
}

}  // namespace ovix::cli
