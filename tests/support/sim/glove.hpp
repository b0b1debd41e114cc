#pragma once

// The simulated glove's hand: a glove session (test support: glove_synth) played from
// --glove-script, or the relaxed hand waving slowly, on the built-in hand model of the side.
// It makes the raw EMF frames (measured through the calibration the glove serves as
// `emf_calib_data`), the raw readings of the six IMUs and the tactile zones, and writes the
// truth of each to --glove-truth as JSON lines. The --glove-fault knobs break the raw EMF and
// tactile frames after they are made (the truth stays the hand's).

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "options.hpp"

namespace ovix::sim {

class GloveSim {
 public:
  /// Reads the script of `options` (none: the relaxed wave) and opens the truth file; the
  /// error names the file and the fault.
  static Result<std::unique_ptr<GloveSim>, std::string> create(const SimOptions& options);
  ~GloveSim();

  /// The side the script names, if it names one.
  std::optional<bool> script_right() const;
  /// The compact `EmfRawData` of frame `seq`, stamped `timestamp_us`.
  std::vector<std::uint8_t> emf_message(std::uint32_t seq, std::uint64_t timestamp_us);
  /// The compact `ImuData` of the IMU at `path` ("imu_raw/palm" ...); empty for another path.
  std::vector<std::uint8_t> imu_message(const std::string& path, std::uint32_t seq,
                                        std::uint64_t timestamp_us);
  /// The compact `TactileFrame` of frame `seq`: `values` pressures (24 x 31 = 744 on a real
  /// glove, row by row, 0 to 1): a resting load, and two patches whose loads follow the index
  /// finger's first flexion joint (top rows) and the middle finger's second (bottom rows) at
  /// the hand's pose at `timestamp_us`.
  std::vector<std::uint8_t> tactile_message(std::uint32_t seq, std::uint64_t timestamp_us,
                                            std::size_t values);
  /// The compact `TactileZones` of frame `seq`.
  std::vector<std::uint8_t> zones_message(std::uint32_t seq, std::uint64_t timestamp_us);

 private:
  struct Impl;
  explicit GloveSim(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovix::sim
