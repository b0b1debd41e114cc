/*
 * Finds the transmitter and receiver coil meshes a glove's robot description refers to and
 * measures them. Link names choose the visuals, the reference map turns their file names into
 * asset paths, and the asset map supplies the bytes. The first failure ends the work and is
 * returned as text.
 */
#include "commands/viz/model/glove_emf.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

namespace ovix::cli::viz {

Result<SelectedEmfMesh, std::string> select_glove_emf_mesh(
    const korvel::urdf::Robot& robot, const std::string& urdf_name,
    const std::map<std::string, std::string>& mesh_references, const ModelAssetMap& assets,
    bool transmitter) {
  const std::string label = transmitter ? "TX" : "RX";
  // A set, so several links sharing a mesh count once: five "_rx_coil" links that all point to
  // rx.STL leave one path.
  std::set<std::string> paths;
  for (const auto& link : robot.links) {
    const bool used = transmitter ? link.name == "emf_tx_base" : link.name.ends_with("_rx_coil");
    if (!used) continue;
    for (const auto& visual : link.visuals) {
      // Visuals of other geometry kinds have no file to look up.
      if (visual.geometry.kind != korvel::urdf::GeometryKind::Mesh) continue;
      const auto it = mesh_references.find(visual.geometry.filename);
      if (it == mesh_references.end()) {
        return fail(fmt::format("resolved URDF {} has no mesh reference {}", urdf_name,
                                visual.geometry.filename));
      }
      paths.insert(it->second);
    }
  }
  // Fails both when no link matched and when the matching links use different meshes.
  if (paths.size() != 1)
    return fail(fmt::format("glove URDF must reference one shared {} mesh", label));
  const std::string& path = *paths.begin();
  // Only this copy is lowered, so "rx.STL" passes the suffix test while the lookup below keeps the
  // path's own spelling.
  std::string lower = path;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (!lower.ends_with(".stl")) return fail(fmt::format("unsupported glove {} mesh format", label));
  const auto found = assets.find(path);
  if (found == assets.end())
    return fail(fmt::format("glove URDF references missing {} mesh {}", label, path));
  // Rules out a null entry before it is dereferenced, here and by the callers.
  if (!found->second || found->second->empty())
    return fail(fmt::format("glove {} mesh is empty", label));
  auto bounds = stl_mesh_bounds(*found->second, path);
  if (!bounds) return fail(std::move(bounds.error()));
  return SelectedEmfMesh{found->second, *bounds};
}

Result<GloveEmfMeshes, std::string> glove_emf_meshes(
    const korvel::urdf::Robot& robot, const std::string& urdf_name,
    const std::map<std::string, std::string>& mesh_references, const ModelAssetMap& assets) {
  // The transmitter goes first, so its error is the one reported when both are bad.
  auto tx = select_glove_emf_mesh(robot, urdf_name, mesh_references, assets, true);
  if (!tx) return fail(std::move(tx.error()));
  auto rx = select_glove_emf_mesh(robot, urdf_name, mesh_references, assets, false);
  if (!rx) return fail(std::move(rx.error()));
  GloveEmfMeshes meshes;
  meshes.transmitter_stl = *tx->stl;
  meshes.receiver_stl = *rx->stl;
  // The box is taken from the receiver mesh alone.
  meshes.box_centre_offset = {rx->bounds.centre[0], rx->bounds.centre[1], rx->bounds.centre[2]};
  meshes.box_half_size = {rx->bounds.half_extent[0], rx->bounds.half_extent[1],
                          rx->bounds.half_extent[2]};
  return meshes;
}

}  // namespace ovix::cli::viz
