#pragma once

// The wearer's hand model (a URDF text, from the wrist outwards) for one hand side: the SDK
// user's calibrated model when one is usable, else the built-in model of the side. The online
// path caches the text per side in the device's parameter store and records it as
// `hand_model_content`; the offline path may be given an explicit file and caches nothing.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "sdk/device/hand_ik.hpp"
#include "sdk/error.hpp"
#include "sdk/storage/param_store.hpp"
#include "sdk/storage/paths.hpp"

namespace ovix::sdk::glove {

inline constexpr std::string_view kHandModelTarget =
    "ovix_sdk::devices::ovix_glove::handlers::hand_model";

/// Largest hand-model file read.
inline constexpr std::uintmax_t kMaxHandModelFileBytes = 4u << 20;

/// The built-in model of a side, generated once per process from the calibration library's
/// template and default skeleton, re-rooted to the wrist (right) or its Y mirror (left).
const std::string& builtin_hand_urdf(HandSide side);

struct ResolvedHandModel {
  std::string urdf;
  std::string_view label;  ///< "custom hand_model_path" or "user hand model"
  std::filesystem::path path;
};

/// The user's model of `side`, or none (then the built-in one is used). Every log line starts
/// with `tag` ("online", "offline"); `record_content` writes the text into `hand_model_content`.
std::optional<ResolvedHandModel> resolve_user_hand_model(SdkParamStore& store, HandSide side,
                                                         std::string_view tag, bool record_content);

/// The model of `side` for the online handlers, from the store's cache; never fails.
std::shared_ptr<const std::string> hand_model_for_side(SdkParamStore& store, HandSide side);

enum class HandModelSource : std::uint8_t { Explicit = 0, User = 1, BuiltIn = 2 };

struct OfflineHandModel {
  std::string urdf;
  HandModelSource source = HandModelSource::BuiltIn;
};

/// The model of the offline path: the explicit file (failing with `Internal` "failed to read
/// explicit urdf_path ({}): {}"), else the user's, else the built-in one.
Result<OfflineHandModel, SdkError> select_offline_hand_model(
    SdkParamStore& store, HandSide side, const std::optional<std::filesystem::path>& explicit_path);

/// The wrist-to-transmitter transform of the side's online model.
Result<RigidTransformF, SdkError> wrist_to_emf_tx(SdkParamStore& store, HandSide side);

/// Reads a hand-model file: a regular file of at most 4 MiB that parses as a URDF `<robot>`;
/// the error is the reason shown in the read-failure lines.
Result<std::string, std::string> read_hand_model_file(const std::filesystem::path& path);

}  // namespace ovix::sdk::glove
