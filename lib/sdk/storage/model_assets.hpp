#pragma once

// Which robot description (URDF) belongs to a device: serial-number rules with a cross-check
// against the connected device's identity and a per-product default, the descriptions
// compiled into the program as a fallback, and the check of a description before use (it
// parses, and every mesh it names is a safe relative path inside the asset tree).

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace ovix::sdk {

/// Why a device's description could not be resolved or used.
class ModelAssetError {
 public:
  enum class Kind : std::uint8_t {
    NoMatchingRule,
    AmbiguousRule,
    NoAvailableModel,
    InvalidPublicUrdf,
    InvalidUrdf,
    InvalidMeshPath,
    MissingFallback,
  };

  static ModelAssetError no_matching_rule(std::string serial_number);
  static ModelAssetError ambiguous_rule(std::string serial_number);
  static ModelAssetError no_available_model(std::string rule_id, std::string serial_number);
  static ModelAssetError invalid_public_urdf(std::string reason);
  static ModelAssetError invalid_urdf(std::string path, std::string error);
  static ModelAssetError invalid_mesh_path(std::string urdf, std::string mesh);
  static ModelAssetError missing_fallback(std::string product, std::string side);

  Kind kind() const { return kind_; }
  /// The first field (the only one of the one-field variants): serial number, `rule_id`,
  /// reason, `path`, `urdf` or `product`.
  const std::string& first() const { return first_; }
  /// The second field: `serial_number`, `error`, `mesh` or `side`; empty otherwise.
  const std::string& second() const { return second_; }

  /// "no SN URDF rule matched serial number ...", ... (the mesh before the URDF for
  /// `InvalidMeshPath`).
  std::string message() const;
  /// `NoMatchingRule("ZH1")`, `InvalidUrdf { path: "p", error: "e" }`, ...
  std::string debug() const;

  friend bool operator==(const ModelAssetError&, const ModelAssetError&) = default;

 private:
  ModelAssetError(Kind kind, std::string first, std::string second = {})
      : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}
  Kind kind_;
  std::string first_;
  std::string second_;
};

/// One serial-number rule; `pattern` is matched against the whole normalised serial number.
struct SnModelRule {
  std::optional<std::string> default_address;
  std::string rule_id;
  std::string product;
  std::string pattern;
  std::vector<std::string> captures;
  /// Model code to address template (none: the code is known but has no model).
  std::vector<std::pair<std::string, std::optional<std::string>>> side_codes;
  std::optional<std::string> address;
  std::optional<std::string> code_group;
};

/// The three built-in rules ("hand1", "hand2", "glove"), built and compiled once.
std::span<const SnModelRule> sn_urdf_rules();

/// Side letter to side name: "J" left, "K" right.
using SideLetterTable = std::vector<std::pair<std::string, std::string>>;
const SideLetterTable& default_side_letters();

/// `template_text` with every "{side}" replaced by `side`, then every "{side_code}" by the
/// code of the first pair (code, side) whose side is `side`; none when a brace remains.
std::optional<std::string> render_path_template(
    std::string_view side, std::span<const std::pair<std::string, std::string>> side_codes,
    std::string_view template_text);

struct SnRuleMatch {
  std::string rule_id;
  std::string product;
  std::string serial_number;  ///< trimmed, ASCII upper case
  std::string side;           ///< "left", "right", an unknown letter as is, or "unknown"
  std::string side_letter;
  std::optional<std::string> address;
  std::optional<std::string> default_address;
  /// The model code was not in the rule's codes or named no model.
  bool unmapped_code = false;
  friend bool operator==(const SnRuleMatch&, const SnRuleMatch&) = default;
};

/// The one rule matching the normalised serial number; `NoMatchingRule` or `AmbiguousRule`.
/// The rules must come from `sn_urdf_rules` or have patterns that compile (a pattern that
/// does not is a broken invariant).
Result<SnRuleMatch, ModelAssetError> evaluate_sn_rules(std::string_view serial_number,
                                                       std::span<const SnModelRule> rules,
                                                       const SideLetterTable& side_letters);

/// The resolution used when the rules do not give the device's own model.
struct DefaultModelResolution {
  std::string rule_id;  ///< "<product>-default"
  std::string product;
  std::string serial_number;
  std::string side;
  std::string reason;
  /// The one `default_address` of the product's rules, for the device's side; none when
  /// there are none or several (the caller reports `NoAvailableModel`).
  std::optional<std::string> address;
  friend bool operator==(const DefaultModelResolution&, const DefaultModelResolution&) = default;
};

using ModelResolution = std::variant<SnRuleMatch, DefaultModelResolution>;

/// Device type codes: 1 "glove", 2 "hand2", 3 "hand1"; none for any other.
std::optional<std::string_view> product_for_device_type(std::uint8_t device_type);

/// The rule match when it agrees with the device's product and side, else the default
/// resolution with the reason. An unknown type is `MissingFallback` ("device type <code>").
Result<ModelResolution, ModelAssetError> resolve_model_for_device(
    std::string_view serial_number, std::uint8_t device_type, std::string_view device_side,
    std::span<const SnModelRule> rules, const SideLetterTable& side_letters);

/// Where a validated description came from.
enum class ModelAssetSource : std::uint8_t { Embedded, Public, File };

struct ValidatedModelAsset {
  std::string urdf_path;
  std::string urdf_text;
  std::set<std::string> mesh_paths;  ///< normalised, below the description's folder's tree
  /// Each mesh file name as the URDF writes it -> its normalised path.
  std::map<std::string, std::string> mesh_references;
  std::string side;
  ModelAssetSource source = ModelAssetSource::File;
};

/// Parses the description and resolves every mesh of every link's visuals and collisions
/// against the folder of `urdf_path`. `InvalidUrdf` with the reader's text, `InvalidMeshPath`
/// for an empty name, an absolute one, "package://" or "file://", a "\" or ":", or a ".."
/// that climbs above the asset tree. The side is left empty and the source `File`.
Result<ValidatedModelAsset, ModelAssetError> validate_urdf(std::string_view urdf_path,
                                                           std::string_view urdf_text);

/// The compiled-in bytes of `path` ("assets/viz/...").
std::optional<std::span<const std::uint8_t>> embedded_model_asset(std::string_view path);

/// Every compiled-in path, in table order.
std::vector<std::string_view> embedded_model_asset_paths();

/// The compiled-in description of a "hand2" or "glove" device ("assets/viz/<product>/urdf/
/// <side>.urdf"), validated; `MissingFallback` for other products and sides.
Result<ValidatedModelAsset, ModelAssetError> embedded_fallback_model(std::uint8_t device_type,
                                                                     std::string_view side);

/// The commit id of the code-hosting service's reference reply, or the JSON reader's text.
Result<std::string, std::string> commit_from_ref_reply(std::string_view reply);

/// The 40 hexadecimal digits after the first "Grit::Commit/" of a commit feed, or none.
std::optional<std::string> commit_from_atom_feed(std::string_view feed);

}  // namespace ovix::sdk
