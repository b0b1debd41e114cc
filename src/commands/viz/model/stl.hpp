#pragma once
// The program's STL reader: binary when the file is exactly 84 + 50 x (its announced triangle
// count) bytes long, else ASCII ("facet ... vertex x y z ..."). Nothing is reserved from a
// count the file announces before the size agrees with it.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace ovix::cli::viz {

using StlTriangle = std::array<std::array<float, 3>, 3>;

/// The triangles of an STL file, or the reader's error.
Result<std::vector<StlTriangle>, std::string> read_stl(std::span<const std::uint8_t> bytes);

struct MeshBounds {
  std::array<float, 3> centre{};
  std::array<float, 3> half_extent{};
};
/// The bounding box of an STL mesh: "invalid STL mesh {name}: ..." for a reader error, "STL mesh
/// {name} contains non-finite vertices", "STL mesh {name} contains no triangles".
Result<MeshBounds, std::string> stl_mesh_bounds(std::span<const std::uint8_t> bytes,
                                                std::string_view name);

}  // namespace ovix::cli::viz
