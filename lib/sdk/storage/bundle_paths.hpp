#pragma once

// Names inside a user-data bundle and the checks that keep archive and manifest paths inside
// the folder they are extracted or installed to; the report line of export and import.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/documents/bundle_manifest.hpp"
#include "sdk/error.hpp"
#include "sdk/storage/paths.hpp"

namespace ovix::sdk {

using core::documents::ArtifactReason;
using core::documents::ArtifactState;

/// One line of the report of a bundle export or import.
struct BundleArtifact {
  std::optional<std::string> device_sn;  ///< absent for user-level items (hand models)
  std::string name;  ///< "hand_model.left", "tactile.model", "tactile.params", "tactile.run", ...
  ArtifactState state = ArtifactState::Present;
  std::optional<ArtifactReason> reason;
  std::optional<std::string> path;  ///< the file or folder concerned, as displayed

  static BundleArtifact make(std::optional<std::string> device_sn, std::string name,
                             ArtifactState state, std::optional<ArtifactReason> reason,
                             const std::optional<std::filesystem::path>& path);

  friend bool operator==(const BundleArtifact&, const BundleArtifact&) = default;
};

/// "devices/<sn>/<relative>".
std::string bundle_device_entry_path(std::string_view sn, std::string_view relative);
/// "user/hand-models/left_hand.urdf" or "user/hand-models/right_hand.urdf".
std::string bundle_hand_model_entry_path(HandSide side);
/// "hand_model.left" or "hand_model.right".
std::string_view bundle_hand_model_label(HandSide side) noexcept;

/// A run named "run_..." (not "....partial") with one bag "step<k>_....bag" for each of the
/// four motion steps.
bool is_complete_tactile_run(std::string_view run_name, std::span<const std::string> bag_names);

/// The relative path an archive or manifest name stands for: "/"-separated components, "."
/// and empty components dropped. A leading "/", a ".." component, a drive prefix ("C:"), a
/// backslash or a NUL byte is `InvalidData` "unsafe zip entry: <text>". May be empty.
Result<std::filesystem::path, SdkError> normalize_bundle_path(std::string_view text);

/// `text` must be one plain path component: not empty, not "." or "..", no control character
/// (U+0000-U+001F, U+007F-U+009F), "/" or "\"; else `InvalidData` "unsafe path segment: <text>".
Result<void, SdkError> validate_path_segment(std::string_view text);

/// The normalised `text`, which must equal the side's archive path; else `InvalidData` "hand
/// model path <text> does not match expected <expected>".
Result<std::filesystem::path, SdkError> check_bundle_hand_model_path(HandSide side,
                                                                     std::string_view text);

/// Asked between the pieces of a bundle's long work (each piece of an entry read or written,
/// each file checked or copied): true ends the work with `bundle_stopped_error()`. Empty: never.
using BundleStopped = std::function<bool()>;
/// `Internal` "interrupted".
SdkError bundle_stopped_error();

/// A sibling of `path` for a folder being replaced: ".<name>.<tag>.<32 hex digits>" ("dir"
/// when the path has no file name).
std::filesystem::path sibling_temp_dir(const std::filesystem::path& path, std::string_view tag);

}  // namespace ovix::sdk
