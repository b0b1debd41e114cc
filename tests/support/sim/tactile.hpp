#pragma once

// The fingertip tactile modules of the simulated second-generation hand: a node per finger
// ("thumb/tactile" ... "pinky/tactile") with the zero calibration and status query actions and
// the module's state and sensor type, and the online masks ("tactile_online", "node_online")
// on the system node. Modules named by --tactile-offline are off the bus: their requests are
// answered with the device's node-offline status and the masks leave their bits clear.
// The glove's tactile matrix as the top-level stream its pipelines read.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "options.hpp"
#include "resources.hpp"

namespace ovix::sim {

/// Adds the tactile resources and nodes to the hand's `table`.
void add_tactile_resources(ResourceTable& table, const SimOptions& options);

/// Adds the glove's top-level "tactile" stream (`TactileFrame`, 24 x 31 taxels) to `table`.
void add_glove_tactile_resources(ResourceTable& table);

/// Taxel rows and columns of the glove's tactile matrix.
inline constexpr std::size_t kGloveTactileRows = 24;
inline constexpr std::size_t kGloveTactileColumns = 31;

/// The info record of finger `finger`'s (0-4) sensor, compact-encoded: frame
/// "{finger}_tip_sensor_frame", a digest of its own, and a layout of 16 points (a 4 x 4 grid,
/// 2 mm apart) of three i16 forces, an aggregate of three f32 forces in N and a u8 temperature.
std::vector<std::uint8_t> fingertip_info_record(std::size_t finger, bool changed = false);

/// The digest finger `finger`'s info record announces and its data frames repeat.
/// Another digest once `changed`.
std::uint32_t fingertip_info_digest(std::size_t finger, bool changed = false);

/// Message `seq` of finger `finger`'s "fingertip/{finger}/data" stream, compact-encoded: the
/// payload its info record lays out (16 points of normalized i16 forces at 0.001, then the
/// aggregate in N and a u8 temperature), one press that circles over the pad and swells and
/// fades, each finger a phase after the one before. `changed`: the other digest; `short_payload`:
/// the last byte left out.
std::vector<std::uint8_t> fingertip_force_message(std::size_t finger, std::uint32_t seq,
                                                  std::uint64_t timestamp_us, bool changed = false,
                                                  bool short_payload = false);

/// The answers to fingertip info requests, in order: each request's chunk (at most 200 bytes
/// of the finger's record from its offset; empty at the end) waits for the chunk stream.
class FingertipInfoRecords {
 public:
  /// `changed` tells whether the records carry their other digests by now.
  explicit FingertipInfoRecords(std::function<bool()> changed) : changed_(std::move(changed)) {}
  /// A SET of "fingertip_info_req" (`body`, a compact `FingertipInfoReq`): the reply status.
  std::uint16_t ask(std::span<const std::uint8_t> body);
  /// The next answer for the "fingertip_info_chunk" stream, compact-encoded; none while there is
  /// none.
  std::optional<std::vector<std::uint8_t>> push();

 private:
  std::function<bool()> changed_;
  std::deque<std::vector<std::uint8_t>> answers_;
};

/// The modules' state while the simulator runs.
class TactileModules {
 public:
  /// How long a zero calibration keeps a module calibrating.
  static constexpr std::chrono::milliseconds kCalibration{1000};

  explicit TactileModules(const SimOptions& options);

  /// A GET of a tactile resource of node `node`: the reply status and, with status 0, the value.
  struct Answer {
    std::uint16_t status = 0;
    std::vector<std::uint8_t> value;
  };
  Answer get(std::uint16_t node, const SimResource& resource);
  /// An ACTION (SET) of a tactile resource of node `node`: the reply status.
  std::uint16_t set(std::uint16_t node, const SimResource& resource,
                    const std::function<void(const std::string&)>& trace);

 private:
  struct Module {
    bool offline = false;
    bool wrong_model = false;
    bool never_settles = false;
    std::optional<std::chrono::steady_clock::time_point> pending_until;
    std::chrono::steady_clock::time_point calibrating_until{};
  };
  Module* module_of(std::uint16_t node);

  std::chrono::milliseconds pending_;
  std::array<Module, 5> modules_{};
};

}  // namespace ovix::sim
