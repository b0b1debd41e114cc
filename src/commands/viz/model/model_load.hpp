#pragma once
// Loading the viewer's model of the connected device: the model sources in order, the asset
// loading step with its budget, and the device's model built from the first source that works.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "commands/viz/model/description_fetch.hpp"
#include "commands/viz/model/hand_model.hpp"
#include "commands/viz/scene/glove_scene.hpp"
#include "sdk/storage/model_assets.hpp"

namespace ovix::cli::viz {

/// The asset loading step for a description built from the program's own assets: the URDF and
/// every mesh looked up in the embedded table ("SDK fallback asset is missing {}"), the running
/// total kept strictly below `budget` ("model assets need {} bytes, exceeding the {}-byte
/// visualization history budget").
Result<ModelAssetMap, std::string> load_embedded_model_assets(
    const sdk::ValidatedModelAsset& description, std::uint64_t budget);

struct LoadedHandModel {
  HandModel model;
  int side = 1;           ///< 0 left, 1 right
  bool standard = false;  ///< built from the program's own description
};

/// The hand's model for `side` (0 left, 1 right); the failure names every source tried.
Result<LoadedHandModel, std::string> load_viewer_hand_model(
    std::string_view serial_number, int side, std::uint64_t history_budget,
    const DescriptionHosts& hosts = description_hosts_from_environment());

struct LoadedGloveModel {
  std::optional<GloveEmfMeshes> meshes;
  std::string side;  ///< "left", "right" or "unknown"
  bool standard = false;
};

/// The glove's model for `side` ("left", "right" or "unknown").
Result<LoadedGloveModel, std::string> load_viewer_glove_model(
    std::string_view serial_number, std::string_view side, std::uint64_t history_budget,
    const DescriptionHosts& hosts = description_hosts_from_environment());

}  // namespace ovix::cli::viz
