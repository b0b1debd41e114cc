#pragma once

#include <string_view>

namespace ovix::cli::viz {

/// The page served at "/" and "/index.html": it records the viewer version in the browser's
/// local storage and frames "/viewer/index.html" with its own query string. Exactly
/// `kLandingPageSize` bytes.
std::string_view landing_page();
inline constexpr std::size_t kLandingPageSize = 1565;

/// The local-storage key the landing page writes the program version under.
inline constexpr std::string_view kViewerVersionKey = "ovix_viewer_version";

}  // namespace ovix::cli::viz
