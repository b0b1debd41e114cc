#pragma once

// The glove's shared finger filters: one `JointKf` per (device serial, finger), each behind its
// own mutex, kept in the process-wide `KfRegistry` until the device's entries are removed. The
// IMU handlers feed them and the hand joint angles handler anchors and reads them; nobody holds
// two filter locks at once. Log target `ovix_sdk::devices::ovix_glove::handlers::kf_shared`.

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "sdk/algorithms/joint_kf/joint_kf.hpp"
#include "sdk/storage/param_store.hpp"
#include "sdk/storage/paths.hpp"

namespace ovix::sdk::glove {

inline constexpr std::string_view kKfSharedTarget =
    "ovix_sdk::devices::ovix_glove::handlers::kf_shared";

/// A finger filter and its lock.
struct LockedKf {
  explicit LockedKf(bool is_thumb) : kf(0.002, is_thumb) {}
  std::mutex mutex;
  algorithms::JointKf kf;
};
using SharedKf = std::shared_ptr<LockedKf>;

/// Reads one IMU-mount rotation of the glove by its key suffix ("thumb.r_rx_imu",
/// "palm.b_palm_planted"): nine row-major values, or none.
using MountReader = std::function<std::optional<std::array<double, 9>>(std::string_view suffix)>;

class KfRegistry {
 public:
  /// The process-wide registry.
  static KfRegistry& global();

  /// The filter of (`serial`, `finger`); created and configured from `read` (with the mount
  /// warnings) when there is none yet. Never fails.
  SharedKf get_or_create(std::string_view serial, bool is_right, std::string_view finger,
                         const MountReader& read);
  /// Removes every filter of `serial`; handles already taken stay valid.
  void remove_device(std::string_view serial);
  /// Removes the filters of `serial` that no task holds any more (the registry's is the only
  /// handle): what a stopping task calls after letting go of its own handles, so that the last
  /// one to stop clears the glove and a task still running keeps the filters it feeds.
  void release_unheld(std::string_view serial);

 private:
  std::shared_mutex mutex_;
  std::map<std::string, SharedKf, std::less<>> filters_;
};

/// The mount reader of a glove's filters: `imu_mount_matrix` of the store for the side.
MountReader store_mount_reader(std::shared_ptr<SdkParamStore> store, HandSide side);

/// Gives the locked filter (`kf.mutex` held by the caller) the chain of `finger` from
/// `urdf_text`, logging the outcome; a chain error leaves the filter as it was.
void install_chain(algorithms::JointKf& kf, std::string_view finger, std::string_view urdf_text);

}  // namespace ovix::sdk::glove
