#pragma once
// The glove model's EMF coil meshes, as its URDF names them: the transmitter is the mesh of
// the link "emf_tx_base", the receivers share the mesh of every link ending in "_rx_coil".
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "commands/viz/model/hand_model.hpp"
#include "commands/viz/model/stl.hpp"
#include "commands/viz/scene/glove_scene.hpp"
#include "korvel/urdf/reader.hpp"

namespace ovix::cli::viz {

struct SelectedEmfMesh {
  std::shared_ptr<const std::vector<std::uint8_t>> stl;
  MeshBounds bounds;
};

/// The transmitter's (`transmitter`) or the receivers' mesh of `robot`, its file names resolved
/// through `mesh_references` (the URDF named `urdf_name`), its bytes from `assets`: "glove URDF
/// must reference one shared {TX|RX} mesh", "unsupported glove {} mesh format", "glove URDF
/// references missing {} mesh {}", "glove {} mesh is empty", the STL reader's texts.
Result<SelectedEmfMesh, std::string> select_glove_emf_mesh(
    const korvel::urdf::Robot& robot, const std::string& urdf_name,
    const std::map<std::string, std::string>& mesh_references, const ModelAssetMap& assets,
    bool transmitter);

/// Both meshes with the receiver's box, or the first failure.
Result<GloveEmfMeshes, std::string> glove_emf_meshes(
    const korvel::urdf::Robot& robot, const std::string& urdf_name,
    const std::map<std::string, std::string>& mesh_references, const ModelAssetMap& assets);

}  // namespace ovix::cli::viz
