#pragma once

// The table of the robot descriptions and meshes compiled into the program; the build
// generates its definition from the files under lib/sdk/assets.

#include <cstddef>
#include <string_view>

namespace ovix::sdk::internal {

struct EmbeddedModelFile {
  std::string_view path;  ///< "assets/viz/..."
  const unsigned char* data;
  std::size_t size;
};

extern const EmbeddedModelFile kEmbeddedModelFiles[];
extern const std::size_t kEmbeddedModelFileCount;

}  // namespace ovix::sdk::internal
