/*
 * Finds a description for the connected device, gathers its mesh bytes within a budget and hands
 * both to a callback that builds the hand or glove model. The two public loaders supply the device
 * type and the callback, while load_model runs the path they share. Meshes come from the same
 * place as their description, and an empty commit marks the embedded one. A source that fails adds
 * its reason to a list, which becomes the error text when no source works.
 */
#include "commands/viz/model/model_load.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <variant>
#include <vector>

#include "base/text/utf8.hpp"
#include "cli/download/download.hpp"
#include "commands/viz/model/asset_cache.hpp"
#include "commands/viz/model/glove_emf.hpp"
#include "sdk/storage/home_dir.hpp"

namespace ovix::cli::viz {
namespace {

constexpr std::uint8_t kGloveType = 1;
constexpr std::uint8_t kHand2Type = 2;

// The bound is strict: with a budget of 100, a total of 99 passes and 100 fails. A budget of 0
// therefore refuses even an empty total.
Result<void, std::string> check_budget(std::uint64_t total, std::uint64_t budget) {
  if (total >= budget) {
    return fail(fmt::format(
        "model assets need {} bytes, exceeding the {}-byte visualization history budget", total,
        budget));
  }
  return {};
}

// Tests against the maximum less b, which cannot wrap, before adding. A sum that sticks at the
// maximum fails check_budget for every budget, whereas a wrapped sum could look small and pass.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::string no_model(const std::string& attempts) {
  return "no model assets are available for this device: " + attempts;
}

}  // namespace

Result<ModelAssetMap, std::string> load_embedded_model_assets(
    const sdk::ValidatedModelAsset& description, std::uint64_t budget) {
  const auto urdf = sdk::embedded_model_asset(description.urdf_path);
  if (!urdf) return fail(fmt::format("SDK fallback asset is missing {}", description.urdf_path));
  // The URDF counts towards the budget too, so the meshes share what it leaves.
  std::uint64_t total = urdf->size();
  if (auto ok = check_budget(total, budget); !ok) return fail(std::move(ok.error()));
  if (!base::is_valid_utf8(*urdf)) return fail(std::string("resolved URDF is not UTF-8"));
  ModelAssetMap assets;
  for (const std::string& path : description.mesh_paths) {
    const auto bytes = sdk::embedded_model_asset(path);
    if (!bytes) return fail(fmt::format("SDK fallback asset is missing {}", path));
    total = saturating_add(total, bytes->size());
    if (auto ok = check_budget(total, budget); !ok) return fail(std::move(ok.error()));
    // The bytes are copied into a shared, read-only buffer under the path the description uses. A
    // path listed twice keeps one entry but adds to the total twice.
    assets[path] = std::make_shared<const std::vector<std::uint8_t>>(bytes->begin(), bytes->end());
  }
  return assets;
}

namespace {

// The asset loading step for a fetched description: every mesh fetched at the description's
// commit from the raw host, the running total (the URDF's size first) kept below `budget`.
Result<ModelAssetMap, std::string> load_online_model_assets(
    const sdk::ValidatedModelAsset& description, const std::string& commit,
    const DescriptionHosts& hosts, std::uint64_t budget) {
  std::uint64_t total = description.urdf_text.size();
  if (auto ok = check_budget(total, budget); !ok) return fail(std::move(ok.error()));
  AssetFetch fetch;
  fetch.cache_root = hosts.asset_cache;
  // A cache directory set in `hosts` wins. Otherwise the data root's "assets" is used, and the
  // path stays empty when there is no data root.
  if (fetch.cache_root.empty()) {
    if (auto root = sdk::ovix_data_root()) fetch.cache_root = *root / "assets";
  }
  fetch.raw_address = hosts.raw_base + "/" + hosts.repo;
  // This is the whole budget, not what earlier meshes have left of it; the running total below
  // covers the sum.
  fetch.limit = budget;
  // The download agent's rules with the run's Ctrl+C.
  sdk::net::HttpSettings settings = shared_http_settings();
  // Must be set before the settings are moved into the agent.
  settings.cancelled = hosts.cancelled;
  auto agent = std::make_shared<sdk::net::HttpAgent>(std::move(settings));
  // The lambda holds the agent by shared pointer, so one agent serves all meshes and lives as long
  // as the callback or any copy of it.
  fetch.get = [agent](const std::string& url) { return http_get(*agent, url); };
  ModelAssetMap assets;
  for (const std::string& path : description.mesh_paths) {
    auto bytes = fetch_model_asset(fetch, commit, path, true);
    if (!bytes) return fail(fmt::format("failed to load model mesh {}: {}", path, bytes.error()));
    total = saturating_add(total, bytes->size());
    if (auto ok = check_budget(total, budget); !ok) return fail(std::move(ok.error()));
    assets[path] = std::make_shared<const std::vector<std::uint8_t>>(bytes->begin(), bytes->end());
  }
  return assets;
}

// The commit travels with the description because load_model reads it twice: to choose the mesh
// loader, and to decide whether a failure leaves other sources worth trying.
struct Described {
  sdk::ValidatedModelAsset description;
  std::string commit;  ///< empty for the program's own description
};

// The candidate URDF paths of the rules for the device, in order (the rule's own model, then
// the kind's default entry), and the side they give.
struct Candidates {
  // Holds no duplicates, and may be empty when the rules give no path.
  std::vector<std::string> paths;
  std::string side;
};

// With an unknown side the serial number rules alone decide, and they supply the side as well.
// With a known side the device type takes part and the caller's side is kept.
Result<Candidates, std::string> candidates_for(std::string_view serial_number,
                                               std::uint8_t device_type, std::string_view side) {
  Candidates c{{}, std::string(side)};
  auto add = [&](const std::optional<std::string>& path) {
    // Absent paths are dropped, and so are repeats: when the rule's model is also the default
    // entry, the file is requested once, not twice.
    if (path && std::find(c.paths.begin(), c.paths.end(), *path) == c.paths.end())
      c.paths.push_back(*path);
  };
  if (side == "unknown") {
    auto match =
        sdk::evaluate_sn_rules(serial_number, sdk::sn_urdf_rules(), sdk::default_side_letters());
    if (!match) return fail(match.error().message());
    c.side = match->side;
    add(match->address);
    add(match->default_address);
    return c;
  }
  auto resolved = sdk::resolve_model_for_device(serial_number, device_type, side,
                                                sdk::sn_urdf_rules(), sdk::default_side_letters());
  if (!resolved) return fail(resolved.error().message());
  // Resolution yields either a rule match, with up to two paths, or a plain default with one
  // address.
  if (const auto* m = std::get_if<sdk::SnRuleMatch>(&*resolved)) {
    add(m->address);
    add(m->default_address);
  } else {
    add(std::get<sdk::DefaultModelResolution>(*resolved).address);
  }
  return c;
}

// The description of the `Selected` source: each candidate path fetched once from the
// description repository (when one is configured; none is by default, and then no request
// leaves the machine); the first that resolves wins; else the embedded fallback of the device
// kind and the side.
Result<Described, std::string> selected_description(std::string_view serial_number,
                                                    std::uint8_t device_type, std::string_view side,
                                                    const DescriptionHosts& hosts) {
  auto candidates = candidates_for(serial_number, device_type, side);
  if (!candidates) return fail(std::move(candidates.error()));
  if (hosts.configured()) {
    for (const std::string& path : candidates->paths) {
      auto fetched = fetch_description_file(hosts, path);
      // Fetch and validation errors are dropped here, so they do not appear in the final message;
      // only the fallback's own error can.
      if (!fetched) continue;  // the next candidate
      auto described = sdk::validate_urdf(path, fetched->text);
      if (!described) continue;
      // Both fields are overwritten after validation: the side comes from the rules, and the
      // Public source is what later makes `standard` false.
      described->side = candidates->side;
      described->source = sdk::ModelAssetSource::Public;
      // Keeping the commit ties the meshes to the same revision as the URDF that names them.
      return Described{std::move(*described), std::move(fetched->commit)};
    }
  }
  // Reached when no repository is configured and also when every candidate failed. The empty
  // commit sends the mesh loading to the embedded table.
  auto description = sdk::embedded_fallback_model(device_type, candidates->side);
  if (!description) return fail(description.error().message());
  return Described{std::move(*description), {}};
}

// The sources in order: `Selected`, then `Default` and `Embedded`, which need a known side and
// lead to the same embedded description here, so that they are tried only when `Selected`
// failed before it had a description. `build` makes the device's model of a description.
template <class Model, class Build>
Result<Model, std::string> load_model(std::string_view serial_number, std::uint8_t device_type,
                                      std::string side, std::uint64_t history_budget,
                                      const DescriptionHosts& hosts, const Build& build) {
  const std::uint64_t budget = model_asset_budget(history_budget);
  std::vector<std::string> attempts;
  // Joins the reasons in the order they were tried, for example "Selected: a; Default: b".
  auto finish = [&]() -> Result<Model, std::string> {
    std::string joined;
    for (const auto& a : attempts) joined += (joined.empty() ? "" : "; ") + a;
    return fail(no_model(joined));
  };
  // Loads the assets and builds the model for one source. A failure in either step is recorded in
  // `attempts` and gives nullopt, so the caller only decides whether to go on.
  auto from = [&](const char* source, const sdk::ValidatedModelAsset& description,
                  const std::string& commit) -> std::optional<Model> {
    auto assets = commit.empty() ? load_embedded_model_assets(description, budget)
                                 : load_online_model_assets(description, commit, hosts, budget);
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
  auto selected = selected_description(serial_number, device_type, side, hosts);
  if (selected) {
    // An unknown side is replaced by the one the description settled on. Without this, a fetched
    // description whose meshes fail could not fall through to the embedded models below, which
    // need left or right.
    if (side == "unknown") side = selected->description.side;
    if (auto model = from("Selected", selected->description, selected->commit))
      return std::move(*model);
    // An embedded description failed: the other sources give the same one.
    if (selected->commit.empty()) return finish();
  } else {
    attempts.push_back("Selected: " + selected.error());
  }
  // Also reached when a fetched description failed while its meshes were loaded or its model was
  // built. The second name gets its turn only if the first had no usable side or no description.
  for (const char* source : {"Default", "Embedded"}) {
    // If the side is still unknown, both names are skipped and each leaves its own reason in the
    // message.
    if (side != "left" && side != "right") {
      attempts.push_back(
          fmt::format("{}: cannot select a {} model without known handedness", source, source));
      continue;
    }
    auto description = sdk::embedded_fallback_model(device_type, side);
    if (!description) {
      attempts.push_back(fmt::format("{}: {}", source, description.error().message()));
      continue;
    }
    // The empty commit selects the embedded loader. If that fails the search ends, because the
    // next name would load the same assets again.
    if (auto model = from(source, *description, std::string())) return std::move(*model);
    return finish();
  }
  return finish();
}

}  // namespace

// Zero asks for the left model and any other value for the right, so the search never starts from
// "unknown". The integer itself goes on unchanged to build_hand_model and into the result.
Result<LoadedHandModel, std::string> load_viewer_hand_model(std::string_view serial_number,
                                                            int side, std::uint64_t history_budget,
                                                            const DescriptionHosts& hosts) {
  return load_model<LoadedHandModel>(
      serial_number, kHand2Type, side != 0 ? "right" : "left", history_budget, hosts,
      [side](const sdk::ValidatedModelAsset& d, const ModelAssetMap& assets,
             std::uint64_t budget) -> Result<LoadedHandModel, std::string> {
        auto model = build_hand_model(d, assets, side, budget);
        if (!model) return fail(std::move(model.error()));
        return LoadedHandModel{std::move(*model), side,
                               d.source == sdk::ModelAssetSource::Embedded};
      });
}

// Unlike the hand, the glove may start with side "unknown", which leaves the choice to the serial
// number rules.
Result<LoadedGloveModel, std::string> load_viewer_glove_model(std::string_view serial_number,
                                                              std::string_view side,
                                                              std::uint64_t history_budget,
                                                              const DescriptionHosts& hosts) {
  return load_model<LoadedGloveModel>(
      serial_number, kGloveType, std::string(side), history_budget, hosts,
      [](const sdk::ValidatedModelAsset& d, const ModelAssetMap& assets,
         std::uint64_t budget) -> Result<LoadedGloveModel, std::string> {
        // The parsed robot is needed only to pick the sensor meshes; a parse error fails this
        // source, so load_model can move on if another remains.
        auto robot = korvel::urdf::parse_urdf(d.urdf_text);
        if (!robot) return fail("failed to parse glove model URDF: " + robot.error());
        std::uint64_t total = 0;
        for (const auto& [path, bytes] : assets) total = saturating_add(total, bytes->size());
        if (total >= budget) {
          return fail(fmt::format(
              "glove sensor assets need {} bytes, exceeding the visualization history budget",
              total));
        }
        // The side is taken from the description rather than from the argument, since the rules
        // may have settled an unknown one. An empty side is reported as "unknown".
        LoadedGloveModel loaded{std::nullopt, d.side.empty() ? "unknown" : d.side,
                                d.source == sdk::ModelAssetSource::Embedded};
        // A failed selection leaves the model without meshes: the scene draws the embedded ones.
        if (auto meshes = glove_emf_meshes(*robot, d.urdf_path, d.mesh_references, assets)) {
          loaded.meshes = std::move(*meshes);
        }
        return loaded;
      });
}

}  // namespace ovix::cli::viz
