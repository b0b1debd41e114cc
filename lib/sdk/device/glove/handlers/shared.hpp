#pragma once

// Routines every glove handler uses: reading the hand side from the spawn's parameter inputs,
// the frame names per side, and the shape checks of tactile frames.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/schema/types/tactile.hpp"
#include "sdk/storage/paths.hpp"
#include "sdk/subscription_hub/virtual_resources.hpp"

namespace ovix::sdk::glove {

inline constexpr std::string_view kSharedTarget = "ovix_sdk::devices::ovix_glove::handlers::shared";

/// Taxels of the current tactile matrix (24 x 31) and of the refused legacy layout.
inline constexpr std::size_t kTactileTaxels = 744;
inline constexpr std::size_t kLegacyTactileTaxels = 768;

/// "Left" or "Right".
std::string_view to_string(HandSide side) noexcept;

/// The text value of a parameter input: a device resource's raw GET reply (the compact form of
/// a text) or an SDK parameter's TOML value text (a quoted string). The error names why
/// neither reading gives a text.
Result<std::string, std::string> decode_text_param(std::span<const std::uint8_t> bytes);

/// What `hand_side` in the parameter inputs says: missing (absent or empty), undecodable (with
/// the decoder's error) or a text.
struct HandSideInput {
  enum class Kind { Missing, Undecodable, Text } kind = Kind::Missing;
  std::string text;  ///< the error for Undecodable, the value for Text
};
HandSideInput read_hand_side(const VirtualHandlerParams& params);

/// The hand side and its EMF transmitter frame.
struct HandSideFrames {
  HandSide side = HandSide::Left;
  std::string_view emf_tx_frame = "hand_emf_tx";
};

/// "left" or "right" exactly; anything else falls back to `Left` / "hand_emf_tx" with a warning.
HandSideFrames hand_side_from_dep_params(const VirtualHandlerParams& params);
/// "l_wrist" / "r_wrist"; fallback "l_wrist" with the tf handler's warnings.
std::string_view tf_wrist_frame(const VirtualHandlerParams& params);
/// "l_hand_emf_tx" / "r_hand_emf_tx"; fallback "hand_emf_tx".
std::string_view emf_tx_frame(const VirtualHandlerParams& params);
/// "l_palm_imu_link" / "r_palm_imu_link"; fallback "palm_imu_link".
std::string_view palm_imu_frame(const VirtualHandlerParams& params);

/// The frame names of one known side.
std::string_view wrist_frame_of(HandSide side) noexcept;
std::string_view emf_tx_frame_of(HandSide side) noexcept;
std::string_view palm_imu_frame_of(HandSide side) noexcept;

/// Whether a flat tactile frame of `length` values has the current layout; otherwise the frame
/// is to be dropped, and the error is logged when the verdict changed for `serial`.
bool check_tactile_len(std::string_view topic, std::uint16_t schema_id, std::size_t length,
                       std::string_view serial);
/// The error `check_tactile_len` logs for a refused length (the legacy layout or another).
std::string tactile_len_refusal(std::string_view topic, std::uint16_t schema_id, std::size_t length,
                                std::string_view serial);

/// The same for the six lists of a zones frame.
bool check_tactile_zones_shape(const core::TactileZones& zones, std::string_view serial);

}  // namespace ovix::sdk::glove
