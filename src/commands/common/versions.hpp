#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ovix::cli {

/// "1.2.0 (abc)" with a non-empty detail, "1.2.0" without; none without a version.
std::optional<std::string> format_version_with_detail(const std::optional<std::string>& version,
                                                      const std::optional<std::string>& detail);

}  // namespace ovix::cli
