// Which mesh the glove's URDF gives its EMF transmitter and receivers, and every way the
// selection fails.
#include "commands/viz/model/glove_emf.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>

namespace ovix::cli::viz {
namespace {

// A binary STL of one triangle spanning (0, 0, 0) to (x, 2x, 0).
std::shared_ptr<const std::vector<std::uint8_t>> emf_stl_of(float x) {
  // A binary STL opens with an 80-byte header and a 4-byte triangle count, which makes 84 bytes.
  std::vector<std::uint8_t> b(84, 0);
  // The low byte of the little-endian count, so the file announces one triangle.
  b[80] = 1;
  // The normal comes first, then the corners (0, 0, 0), (x, 0, 0) and (0, 2x, 0).
  const float v[12] = {0, 0, 1, 0, 0, 0, x, 0, 0, 0, 2 * x, 0};
  const auto* p = reinterpret_cast<const std::uint8_t*>(v);
  b.insert(b.end(), p, p + sizeof v);
  // Two attribute bytes complete the 50-byte triangle record. Without them the file would be
  // shorter than its count implies: 84 + 50 = 134 bytes.
  b.insert(b.end(), 2, 0);
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(b));
}

std::string emf_link_of(const std::string& name, const std::string& mesh) {
  return fmt::format(
      R"(<link name="{}"><visual><geometry><mesh filename="{}"/></geometry></visual></link>)", name,
      mesh);
}

// A parse failure is recorded with EXPECT because ASSERT cannot be used in a function that returns
// a value. The caller then goes on with an empty robot.
korvel::urdf::Robot emf_robot_of(const std::string& links) {
  auto robot = korvel::urdf::parse_urdf("<robot name=\"glove\">" + links + "</robot>");
  EXPECT_TRUE(robot) << (robot ? "" : robot.error());
  return robot ? *robot : korvel::urdf::Robot{};
}

TEST(GloveEmfMesh, OneSharedStlPerPartElseTheFirstFailure) {
  const std::map<std::string, std::string> refs = {
      {"../mesh/tx.STL", "glove/mesh/tx.STL"},     {"../mesh/rx.STL", "glove/mesh/rx.STL"},
      {"../mesh/rx2.STL", "glove/mesh/rx2.STL"},   {"../mesh/tx.obj", "glove/mesh/tx.obj"},
      {"../mesh/gone.STL", "glove/mesh/gone.STL"}, {"../mesh/empty.STL", "glove/mesh/empty.STL"}};
  // "gone.STL" has a reference above but no entry here, while "empty.STL" has an entry with zero
  // bytes. The two must end in different errors.
  const ModelAssetMap assets = {
      {"glove/mesh/tx.STL", emf_stl_of(0.01f)},
      {"glove/mesh/rx.STL", emf_stl_of(0.004f)},
      {"glove/mesh/rx2.STL", emf_stl_of(0.004f)},
      {"glove/mesh/tx.obj", emf_stl_of(0.01f)},
      {"glove/mesh/empty.STL", std::make_shared<const std::vector<std::uint8_t>>()}};
  // Two links naming the same file count as one shared receiver mesh.
  const std::string rx = emf_link_of("index_rx_coil", "../mesh/rx.STL") +
                         emf_link_of("thumb_rx_coil", "../mesh/rx.STL");
  struct Row {
    const char* name;
    std::string links;
    std::string error;  // empty: both found
  };
  // In the first row "palm" uses another mesh, which must not count as a second receiver mesh
  // because the link's name lacks the "_rx_coil" ending.
  const Row rows[] = {
      {"shared meshes",
       emf_link_of("emf_tx_base", "../mesh/tx.STL") + rx + emf_link_of("palm", "../mesh/rx2.STL"),
       ""},
      {"no transmitter link", rx, "glove URDF must reference one shared TX mesh"},
      {"two receiver meshes",
       emf_link_of("emf_tx_base", "../mesh/tx.STL") + rx +
           emf_link_of("ring_rx_coil", "../mesh/rx2.STL"),
       "glove URDF must reference one shared RX mesh"},
      {"no receiver link", emf_link_of("emf_tx_base", "../mesh/tx.STL"),
       "glove URDF must reference one shared RX mesh"},
      {"not an STL", emf_link_of("emf_tx_base", "../mesh/tx.obj") + rx,
       "unsupported glove TX mesh format"},
      {"not loaded", emf_link_of("emf_tx_base", "../mesh/gone.STL") + rx,
       "glove URDF references missing TX mesh glove/mesh/gone.STL"},
      {"empty", emf_link_of("emf_tx_base", "../mesh/empty.STL") + rx, "glove TX mesh is empty"},
      {"no reference", emf_link_of("emf_tx_base", "../mesh/other.STL") + rx,
       "resolved URDF glove.urdf has no mesh reference ../mesh/other.STL"},
  };
  for (const Row& row : rows) {
    const auto robot = emf_robot_of(row.links);
    auto meshes = glove_emf_meshes(robot, "glove.urdf", refs, assets);
    if (!row.error.empty()) {
      ASSERT_FALSE(meshes) << row.name;
      EXPECT_EQ(meshes.error(), row.error) << row.name;
      continue;
    }
    ASSERT_TRUE(meshes) << row.name << ": " << meshes.error();
    EXPECT_EQ(meshes->transmitter_stl, *emf_stl_of(0.01f));
    EXPECT_EQ(meshes->receiver_stl, *emf_stl_of(0.004f));
    // The receivers' box is their mesh's bounds.
    EXPECT_FLOAT_EQ(meshes->box_centre_offset[0], 0.002f);
    // With x = 0.004 the mesh spans 0 to 0.008 in y, so both the centre and the half size are
    // 0.004.
    EXPECT_FLOAT_EQ(meshes->box_centre_offset[1], 0.004f);
    EXPECT_FLOAT_EQ(meshes->box_half_size[0], 0.002f);
    EXPECT_FLOAT_EQ(meshes->box_half_size[1], 0.004f);
    // The triangle lies in the plane z = 0, so a box with no thickness is accepted.
    EXPECT_FLOAT_EQ(meshes->box_half_size[2], 0.0f);
  }
}

}  // namespace
}  // namespace ovix::cli::viz
