#pragma once

// The web viewer's files compiled into the program, with their routes and content types.

#include <span>
#include <string_view>

namespace ovix::cli::viz {

struct ViewerAsset {
  std::string_view route;
  std::string_view content_type;
  std::span<const unsigned char> bytes;
};

/// Every embedded file (the route table is generated at build time).
std::span<const ViewerAsset> embedded_viewer_assets();

}  // namespace ovix::cli::viz
