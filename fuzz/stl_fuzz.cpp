// Feeds arbitrary bytes to the STL reader and the mesh bounds: no crash, no read past the
// input, and a binary file's triangles are exactly the ones its size vouches for.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "commands/viz/model/stl.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ovix::cli::viz;
  const std::span<const std::uint8_t> bytes(data, size);
  auto triangles = read_stl(bytes);
  if (triangles && size >= 84) {
    const std::uint64_t count =
        static_cast<std::uint64_t>(data[80]) | (static_cast<std::uint64_t>(data[81]) << 8) |
        (static_cast<std::uint64_t>(data[82]) << 16) | (static_cast<std::uint64_t>(data[83]) << 24);
    if (84 + 50 * count == size && triangles->size() != count) std::abort();
  }
  (void)stl_mesh_bounds(bytes, "fuzz.stl");
  return 0;
}
