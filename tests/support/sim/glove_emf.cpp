/*
 * Makes raw EMF frames of a waving hand with no script, faults or session clock: the pose follows
 * from `seq`, while the timestamp only goes along to the frame.
 */
#include "glove_emf.hpp"

#include "core/compact/compact.hpp"
#include "support/glove_synth/hand_synth.hpp"

namespace ovix::sim {

struct GloveEmf::Impl {
  explicit Impl(bool right) : hand(right, test::glove_synth::builtin_tx_base_urdf(right)) {}
  test::glove_synth::SynthHand hand;
  core::EmfCalibrationData calibration = test::glove_synth::sim_calibration();
};

GloveEmf::GloveEmf(bool right) : impl_(std::make_unique<Impl>(right)) {}
// Kept in this file because deleting `Impl` needs its complete type.
GloveEmf::~GloveEmf() = default;

std::vector<std::uint8_t> GloveEmf::message(std::uint32_t seq, std::uint64_t timestamp_us) {
  auto coils = impl_->hand.coil_poses(test::glove_synth::relaxed_angles(seq, impl_->hand.right()));
  core::EmfRawData raw = test::glove_synth::raw_frame(impl_->hand.solver_poses(coils), impl_->calibration,
                                                      nullptr, {0.25f, -0.5f, 0.75f}, seq, timestamp_us);
  raw.header.frame_id = "emf";
  return core::compact_to_bytes(raw);
}

}  // namespace ovix::sim
