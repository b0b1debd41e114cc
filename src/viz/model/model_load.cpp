/*
 * Builds the viewer's hand and glove models from assets embedded in the SDK. Both public loaders
 * hand a device type, a side and a build function to load_model, which picks a description, loads
 * its files under a byte budget and calls the build function on them. Failed attempts leave a line
 * of text each, and these are joined into one error when no model comes out.
 */
#include "viz/model/model_load.hpp"

#include <limits>
#include <vector>

#include <fmt/format.h>

#include "base/text/utf8.hpp"

namespace ovix::cli::viz {
namespace {

constexpr std::uint8_t kGloveType = 1;
constexpr std::uint8_t kHand2Type = 2;

// A total equal to the budget is refused too: with a budget of 100, 99 bytes pass and 100 fail. A
// budget of 0 refuses everything.
Result<void, std::string> check_budget(std::uint64_t total, std::uint64_t budget) {
  if (total >= budget) {
    return fail(fmt::format("model assets need {} bytes, exceeding the {}-byte visualization history budget", total,
                            budget));
  }
  return {};
}

// Compares with the maximum less b, so the test itself cannot overflow. A sum past the end stays
// at the maximum, which check_budget refuses under any budget; a wrapped sum would look small and
// pass.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string no_model(const std::string& attempts) {
  return "no model assets are available for this device: " + attempts;
}

}  // namespace

Result<ModelAssetMap, std::string> load_embedded_model_assets(const sdk::ValidatedModelAsset& description,
                                                             std::uint64_t budget) {
  const auto urdf = sdk::embedded_model_asset(description.urdf_path);
  if (!urdf) return fail(fmt::format("SDK fallback asset is missing {}", description.urdf_path));
  // The running total starts with the URDF, though the returned map holds only the meshes. With a
  // budget of 100, a 40-byte URDF leaves room for 59 bytes of meshes.
  std::uint64_t total = urdf->size();
  if (auto ok = check_budget(total, budget); !ok) return fail(std::move(ok.error()));
  if (!base::is_valid_utf8(*urdf)) return fail(std::string("resolved URDF is not UTF-8"));
  ModelAssetMap assets;
  for (const std::string& path : description.mesh_paths) {
    const auto bytes = sdk::embedded_model_asset(path);
    if (!bytes) return fail(fmt::format("SDK fallback asset is missing {}", path));
    // Counted and checked before the copy below, so a mesh that breaks the budget is never copied.
    // A path listed twice counts twice but keeps one entry in the map.
    total = saturating_add(total, bytes->size());
    if (auto ok = check_budget(total, budget); !ok) return fail(std::move(ok.error()));
    assets[path] = std::make_shared<const std::vector<std::uint8_t>>(bytes->begin(), bytes->end());
  }
  return assets;
}

namespace {

// The description of the `Selected` source. The description repository is not configured in
// this build (no request leaves the machine), so every candidate's fetch ends in the embedded
// fallback of the device kind and the side the rules give (or the device's own side).
Result<sdk::ValidatedModelAsset, std::string> selected_description(std::string_view serial_number,
                                                                   std::uint8_t device_type,
                                                                   std::string_view side) {
  std::string chosen(side);
  if (side == "unknown") {
    auto match = sdk::evaluate_sn_rules(serial_number, sdk::sn_urdf_rules(), sdk::default_side_letters());
    if (!match) return fail(match.error().message());
    chosen = match->side;
  } else {
    // With a known side the result serves only as a check: an error ends the attempt, while the
    // side passed to the fallback stays the device's own.
    auto resolved = sdk::resolve_model_for_device(serial_number, device_type, side, sdk::sn_urdf_rules(),
                                                  sdk::default_side_letters());
    if (!resolved) return fail(resolved.error().message());
  }
  auto description = sdk::embedded_fallback_model(device_type, chosen);
  if (!description) return fail(description.error().message());
  return std::move(*description);
}

// The sources in order: `Selected`, then `Default` and `Embedded`, which need a known side and
// lead to the same embedded description here, so that they are tried only when `Selected`
// failed before it had a description. `build` makes the device's model of a description.
template <class Model, class Build>
Result<Model, std::string> load_model(std::string_view serial_number, std::uint8_t device_type, std::string side,
                                      std::uint64_t history_budget, const Build& build) {
  const std::uint64_t budget = model_asset_budget(history_budget);
  std::vector<std::string> attempts;
  auto finish = [&]() -> Result<Model, std::string> {
    std::string joined;
    for (const auto& a : attempts) joined += (joined.empty() ? "" : "; ") + a;
    return fail(no_model(joined));
  };
  // Loads and builds from one description. An empty result means that the reason is already in
  // `attempts`, so the callers add nothing and go straight to `finish`.
  auto from = [&](const char* source, const sdk::ValidatedModelAsset& description) -> std::optional<Model> {
    auto assets = load_embedded_model_assets(description, budget);
    if (!assets) {
      attempts.push_back(fmt::format("{}: {}", source, assets.error()));
      return std::nullopt;
    }
    auto model = build(description, *assets, budget);
    if (!model) {
      attempts.push_back(fmt::format("{}: {}", source, model.error()));
      return std::nullopt;
    }
    return std::move(*model);
  };
  auto selected = selected_description(serial_number, device_type, side);
  if (selected) {
    if (side == "unknown") side = selected->side;
    if (auto model = from("Selected", *selected)) return std::move(*model);
    return finish();  // an embedded description failed: the other sources give the same one
  }
  attempts.push_back("Selected: " + selected.error());
  for (const char* source : {"Default", "Embedded"}) {
    // Holds for an unknown side when the serial number rules returned an error. Both sources then
    // add a line, and the final error lists three attempts, Selected, Default and Embedded, parted
    // by semicolons.
    if (side != "left" && side != "right") {
      attempts.push_back(fmt::format("{}: cannot select a {} model without known handedness", source, source));
      continue;
    }
    auto description = sdk::embedded_fallback_model(device_type, side);
    if (!description) {
      attempts.push_back(fmt::format("{}: {}", source, description.error().message()));
      continue;
    }
    if (auto model = from(source, *description)) return std::move(*model);
    return finish();
  }
  return finish();
}

}  // namespace

Result<LoadedHandModel, std::string> load_viewer_hand_model(std::string_view serial_number, int side,
                                                            std::uint64_t history_budget) {
  // Any side other than 0 is named "right". The name is never "unknown", so the side is not taken
  // from the serial number rules, and the build function gets the number unchanged.
  return load_model<LoadedHandModel>(
      serial_number, kHand2Type, side != 0 ? "right" : "left", history_budget,
      [side](const sdk::ValidatedModelAsset& d, const ModelAssetMap& assets,
             std::uint64_t budget) -> Result<LoadedHandModel, std::string> {
        auto model = build_hand_model(d, assets, side, budget);
        if (!model) return fail(std::move(model.error()));
        return LoadedHandModel{std::move(*model), side, true};
      });
}

Result<LoadedGloveModel, std::string> load_viewer_glove_model(std::string_view serial_number, std::string_view side,
                                                              std::uint64_t history_budget) {
  return load_model<LoadedGloveModel>(
      serial_number, kGloveType, std::string(side), history_budget,
      [](const sdk::ValidatedModelAsset& d, const ModelAssetMap& assets,
         std::uint64_t budget) -> Result<LoadedGloveModel, std::string> {
        // The parsed robot is not kept: parsing here makes a URDF that cannot be read fail the
        // load.
        auto robot = korvel::urdf::parse_urdf(d.urdf_text);
        if (!robot) return fail("failed to parse glove model URDF: " + robot.error());
        std::uint64_t total = 0;
        for (const auto& [path, bytes] : assets) total = saturating_add(total, bytes->size());
        if (total >= budget) {
          return fail(fmt::format("glove sensor assets need {} bytes, exceeding the visualization history budget",
                                  total));
        }
        LoadedGloveModel loaded{std::nullopt, d.side.empty() ? "unknown" : d.side, true};
        GloveEmfMeshes meshes;
        bool tx = false, rx = false;
        // Picks the files by the end of their path, with case respected. If several paths share an
        // ending, the last one visited wins.
        for (const auto& [path, bytes] : assets) {
          if (path.ends_with("_TX.STL")) {
            meshes.transmitter_stl = *bytes;
            tx = true;
          } else if (path.ends_with("_RX.STL")) {
            meshes.receiver_stl = *bytes;
            rx = true;
          }
        }
        // The meshes are set only as a pair. With just one of the two files the load still
        // succeeds and `meshes` stays empty.
        if (tx && rx) loaded.meshes = std::move(meshes);
        return loaded;
      });
}

}  // namespace ovix::cli::viz
