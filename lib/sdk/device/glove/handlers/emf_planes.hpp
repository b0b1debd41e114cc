#pragma once

// The hemisphere planes of the EMF poses handler: per finger, a half-space of the transmitter
// frame holding every position the finger's receiver coil can reach, found by forward
// kinematics over a grid of joint angles of the hand model.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sdk/storage/param_store.hpp"
#include "sdk/storage/paths.hpp"

namespace ovix::sdk::glove {

inline constexpr std::string_view kEmfPosesTarget =
    "ovix_sdk::devices::ovix_glove::handlers::emf_poses";

/// n·p + d ≥ −0.01 (metres) holds for the reachable positions p.
struct EmfPlane {
  std::array<float, 3> normal{};
  float offset = 0;

  /// Whether `p` lies in the reachable half-space (all components finite).
  bool contains(const std::array<float, 3>& p) const noexcept;
};

using EmfPlanes = std::array<EmfPlane, 5>;

/// The sampled angles (radians) of movable joint `joint` of finger `finger` for `side`.
std::vector<double> emf_plane_samples(std::size_t finger, std::size_t joint, HandSide side);

/// The planes of a URDF text for a side, or the reason it cannot be used.
Result<EmfPlanes, std::string> compute_emf_planes(std::string_view urdf, HandSide side);

/// The planes of the side's offline hand model of the store's device; none, with the warning,
/// when the model cannot be used.
std::optional<EmfPlanes> emf_planes_for(SdkParamStore& store, HandSide side);

}  // namespace ovix::sdk::glove
