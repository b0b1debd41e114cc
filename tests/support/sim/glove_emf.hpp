#pragma once

// The simulated glove's EMF measurements: a relaxed hand waving slowly, its receiver coils posed
// by the built-in hand model of the glove's side and measured through the calibration the glove
// serves as `emf_calib_data` (test support: glove_synth).

#include <cstdint>
#include <memory>
#include <vector>

namespace ovix::sim {

class GloveEmf {
 public:
  explicit GloveEmf(bool right);
  ~GloveEmf();
  /// The compact `EmfRawData` of frame `seq`.
  std::vector<std::uint8_t> message(std::uint32_t seq, std::uint64_t timestamp_us);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovix::sim
