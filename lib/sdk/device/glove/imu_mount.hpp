#pragma once

// The glove's IMU mounting rotations: the `imu_mount.*` parameters that the IMU-mount
// calibration writes into the device's parameter store, and one built-in set per hand side
// (measured on a reference glove) that serves, key by key, while a glove is not calibrated.
//
// Every rotation is stored as nine numbers, row 0 first (element (r, c) at 3 r + c).

#include <Eigen/Core>
#include <optional>
#include <string_view>

#include "sdk/storage/param_store.hpp"
#include "sdk/storage/paths.hpp"

namespace ovix::sdk::glove {

inline constexpr std::string_view kImuMountTarget = "ovix_sdk::devices::ovix_glove::imu_mount";

/// The built-in TOML document of a side: a comment line, the `[imu_mount]` table with `meta`,
/// then `[imu_mount.<finger>]` with `r_dh_imu` and `r_rx_imu` for each finger and
/// `[imu_mount.palm]` with `b_palm_planted`. `b_palm` and `b_palm_emf` have no default.
std::string_view imu_mount_defaults(HandSide side) noexcept;

/// The rotation of `imu_mount.<suffix>` (suffix such as "thumb.r_rx_imu"): the stored value
/// when it is nine finite numbers (integers taken as floats), else the side's built-in value,
/// else none. Logs at info which of the two served, naming the glove's serial number.
std::optional<Eigen::Matrix3d> imu_mount_matrix(const SdkParamStore& store, HandSide side,
                                                std::string_view suffix);

}  // namespace ovix::sdk::glove
