#pragma once

// The device side of a firmware upgrade: "upgrade_control" (prepare, cancel), "upgrade_data"
// (the image in chunks), "upgrade_status" (GET and a pushed stream), "firmware_version" and,
// when asked for, "upgrade_capability". The device has two firmware slots: a prepare erases
// the inactive one, the chunks fill it, and the slot is valid only once the whole image
// arrived in order; a reboot then starts the device from it with the new version. Every
// chunk is checked (offsets continue, `total_size` on the first chunk only, `is_last` on the
// last only); a bad one fails the upgrade with code 4. Faults come from `SimOptions`.

#include <array>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "device_admin.hpp"
#include "options.hpp"
#include "resources.hpp"

namespace ovix::sim {

/// Adds the upgrade resources at the device's root.
void add_upgrade_resources(ResourceTable& table, const SimOptions& options);

class UpgradeDevice {
 public:
  /// `options` is the engine's: its firmware version changes with a reboot into a new image,
  /// and the silent-after-transfer fault stops all answers.
  UpgradeDevice(asio::io_context& io, SimOptions& options, DeviceAdmin& admin);
  ~UpgradeDevice();

  /// The GET value of an upgrade resource (`res`), or none for any other resource.
  std::optional<std::vector<std::uint8_t>> get(const SimResource& res);

  /// What a SET of an upgrade resource gives: the reply payload, or none to send no reply.
  struct SetAnswer {
    std::optional<std::vector<std::uint8_t>> reply;
    /// How much later than any other reply it leaves.
    std::chrono::milliseconds late{0};
  };
  /// A SET of an upgrade resource, or none for any other resource.
  std::optional<SetAnswer> set(const SimResource& res, std::span<const std::uint8_t> body);

  /// The next `upgrade_status` push: the status now, or none while pushes are held back.
  std::optional<std::vector<std::uint8_t>> push();

  /// The work put off until the replies to a datagram are out: the held chunk's hash.
  void after_replies() { hash_held_chunk(); }

  /// Called as the hand takes a read of `path` that it answers: the first read of
  /// "node_online" after its modules rolled back freezes it (--rollback-freeze joints:MS).
  void on_read(std::string_view path);

 private:
  enum class State : std::uint8_t {
    Idle,
    Receiving,
    Upgrading,
    Rebooting,
    Failed,
    Erasing,
    Ready,
    Completed
  };
  struct Slot {
    bool valid = false;
    std::array<std::uint8_t, 3> version{};
    std::string sha256;
  };

  void to_state(State state, std::uint8_t progress = 0,
                std::optional<std::uint16_t> code = std::nullopt);
  std::vector<std::uint8_t> control(std::span<const std::uint8_t> body);
  std::optional<std::vector<std::uint8_t>> chunk(std::span<const std::uint8_t> body);
  void after(std::chrono::milliseconds delay, std::function<void()> step);
  void erase_tick(unsigned step);
  void process_tick(unsigned step);
  void booted();
  void trace(const std::string& line) const;
  /// Adds the held chunk to the digest (nothing when none is held).
  void hash_held_chunk();
  // The rollback of the second-generation hand.
  std::vector<std::uint8_t> module_status();
  std::vector<std::uint8_t> master_detail() const;
  std::vector<std::uint8_t> module_versions() const;
  std::vector<std::uint8_t> start_module_rollback(std::span<const std::uint8_t> body);
  std::vector<std::uint8_t> start_master_rollback(std::span<const std::uint8_t> body);
  void module_tick();
  /// Whether the modules switch without a word (modules-quiet, modules-part): their status
  /// stays idle with none done, and none reports a rolled-back slot.
  bool quiet_modules() const;
  /// Freezes the hand once at `step` ("master", "modules", "modules-command", "joints") when
  /// --rollback-freeze names it.
  void freeze_at(std::string_view step);
  std::uint8_t next_health();

  asio::io_context& io_;
  SimOptions& options_;
  DeviceAdmin& admin_;
  std::unique_ptr<asio::steady_timer> timer_;
  State state_ = State::Idle;
  std::uint8_t progress_ = 0;
  std::optional<std::uint16_t> error_code_;
  Slot slots_[2];
  unsigned active_ = 0;
  bool erased_ = false;  ///< the inactive slot is erased and takes an image
  bool reboot_into_new_ = false;
  std::uint32_t total_ = 0;  ///< the prepared image size
  std::uint32_t received_ = 0;
  std::uint8_t image_version_[3] = {0, 0, 0};  // bytes 4 to 6 of the image being received
  unsigned chunks_ = 0;                        ///< chunks taken
  unsigned requests_ = 0;                      ///< chunk requests seen
  bool dropped_once_ = false;
  bool bundle_refused_ = false;  ///< the last bundle target was not answered "ok"
  base::Sha256 digest_;
  /// The bytes of the last chunk taken, hashed after its reply (`after_replies`), or with the
  /// next chunk at the latest.
  std::vector<std::uint8_t> held_chunk_;
  bool chunk_held_ = false;

  /// A board's slot record: the active slot, eight bytes a rollback keeps, the slots' states.
  struct SlotRecord {
    std::uint8_t active = 0;
    std::array<std::uint8_t, 8> kept{};
    std::array<std::uint8_t, 2> state{3, 3};
  };
  SlotRecord master_;
  std::array<SlotRecord, 25> modules_{};  ///< by node bit; the joint bits only are listed
  std::uint32_t rolled_back_ = 0;         ///< the modules switched by a rollback
  bool module_rollback_ = false;          ///< slave_upgrade_status reports the module rollback
  std::uint8_t module_global_ = 0;
  std::uint8_t module_total_ = 0;
  std::uint8_t module_done_ = 0;
  std::uint32_t module_target_ = 0;
  bool short_status_sent_ = false;
  bool master_switch_pending_ = false;  ///< the next boot switches the master's slot
  bool switched_ = false;               ///< the master switched: health reads follow the script
  std::size_t health_at_ = 0;
  bool frozen_once_ = false;
};

}  // namespace ovix::sim
