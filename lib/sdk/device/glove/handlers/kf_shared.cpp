/*
 * Keeps the finger filters in a sorted map under "serial|finger" and hands out shared handles to
 * them. A filter is configured from the stored mounts when it is first asked for; its chain comes
 * later through `install_chain`. The registry lock guards the map, while a filter's own mutex
 * guards its state. Erasing an entry drops one handle, so a task that still holds another can go
 * on using the filter.
 */
#include "sdk/device/glove/handlers/kf_shared.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "sdk/device/glove/imu_mount.hpp"

namespace ovix::sdk::glove {

using algorithms::Mat3;

KfRegistry& KfRegistry::global() {
  static auto* registry = new KfRegistry();  // never destroyed: tasks may outlive main
  return *registry;
}

MountReader store_mount_reader(std::shared_ptr<SdkParamStore> store, HandSide side) {
  // The lambda owns a share of the store, so the reader stays usable after the caller lets go of
  // its own.
  return [store = std::move(store),
          side](std::string_view suffix) -> std::optional<std::array<double, 9>> {
    auto m = imu_mount_matrix(*store, side, suffix);
    if (!m) return std::nullopt;
    return algorithms::row_major_values(*m);
  };
}

SharedKf KfRegistry::get_or_create(std::string_view serial, bool is_right, std::string_view finger,
                                   const MountReader& read) {
  const std::string key = fmt::format("{}|{}", serial, finger);
  {
    // An existing filter is found under the read lock, so tasks looking up filters do not block
    // each other.
    std::shared_lock lock(mutex_);
    if (auto it = filters_.find(key); it != filters_.end()) return it->second;
  }
  std::unique_lock lock(mutex_);
  // Looked up again because another task may have added the key between the two locks; without
  // this, two tasks could feed different filters for one finger.
  if (auto it = filters_.find(key); it != filters_.end()) return it->second;
  auto shared = std::make_shared<LockedKf>(finger == "thumb");
  algorithms::JointKf& kf = shared->kf;
  // A missing mount is a warning and not an error: the filter is still registered, without that
  // rotation.
  if (auto rx = read(fmt::format("{}.r_rx_imu", finger))) {
    kf.set_r_rx_imu(*rx);
  } else {
    OVIX_LOG_WARN(kKfSharedTarget,
                  "imu_mount: no imu_mount.{}.r_rx_imu — {} fusion disabled (QP only); run "
                  "calibrate_imu_mount",
                  finger, finger);
  }
  if (auto dh = read(fmt::format("{}.r_dh_imu", finger))) {
    // The stored rotation is converted for the hand's side before it is set, so `is_right` matters
    // only at creation.
    kf.set_r_dh_imu(algorithms::row_major_values(
        algorithms::dh_mount_of(algorithms::row_major_matrix(*dh), is_right)));
  } else {
    OVIX_LOG_WARN(kKfSharedTarget,
                  "imu_mount: no imu_mount.{}.r_dh_imu — {} mount uses hand-model tip×rx_coil × "
                  "r_rx_imu; run "
                  "calibrate_imu_mount",
                  finger, finger);
  }
  if (auto planted = read("palm.b_palm_planted")) {
    kf.set_b_palm_planted(*planted);
  } else {
    OVIX_LOG_WARN(kKfSharedTarget,
                  "imu_mount: no imu_mount.palm.b_palm_planted — no palm compensation ({})",
                  finger);
  }
  // Inserted after configuration and still under the write lock, so no other task sees a
  // half-configured filter.
  filters_.emplace(key, shared);
  return shared;
}

void KfRegistry::remove_device(std::string_view serial) {
  const std::string prefix = fmt::format("{}|", serial);
  std::unique_lock lock(mutex_);
  // Keys sharing a prefix are neighbours in the sorted map, so the walk starts at the first and
  // stops at the first that differs. The "|" in the prefix keeps serial "A1" from matching
  // "A10|index".
  for (auto it = filters_.lower_bound(prefix);
       it != filters_.end() && it->first.starts_with(prefix);) {
    it = filters_.erase(it);
  }
}

void KfRegistry::release_unheld(std::string_view serial) {
  const std::string prefix = fmt::format("{}|", serial);
  // Under the write lock no new handle is handed out, so a count of one cannot grow meanwhile.
  std::unique_lock lock(mutex_);
  for (auto it = filters_.lower_bound(prefix);
       it != filters_.end() && it->first.starts_with(prefix);) {
    // A count of one is the map's own handle. `erase` returns the next position, so both branches
    // move the walk forward.
    it = it->second.use_count() == 1 ? filters_.erase(it) : std::next(it);
  }
}

void install_chain(algorithms::JointKf& kf, std::string_view finger, std::string_view urdf_text) {
  auto chain = algorithms::FingerChain::from_urdf(urdf_text, finger);
  if (!chain) {
    OVIX_LOG_WARN(kKfSharedTarget, "joint_kf: {} chain unavailable ({}) — fusion disabled", finger,
                  chain.error());
    return;
  }
  kf.set_chain(std::move(*chain));
  // Logged after the chain is set, so `usable` tells whether the filter has a mount with this
  // chain in place.
  OVIX_LOG_INFO(kKfSharedTarget,
                "joint_kf: {} chain from hand model URDF (mount = r_dh_imu | tip×rx_coil × "
                "r_rx_imu, usable={})",
                finger, kf.has_mount());
}

}  // namespace ovix::sdk::glove
