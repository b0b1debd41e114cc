#pragma once

// Scripted scenes for viz-demo and the benches: a glove and a second-generation hand whose data
// move over time, built from fixed formulas (no device).

#include <cstdint>
#include <vector>

#include "commands/viz/scene/glove_scene.hpp"
#include "commands/viz/scene/hand_scene.hpp"

namespace ovix::test::viz {

/// A closed box as binary STL.
std::vector<std::uint8_t> box_stl(float sx, float sy, float sz);

/// The glove model's EMF meshes (small boxes).
ovix::cli::viz::GloveEmfMeshes demo_glove_meshes();
/// The six slots of one glove tick, in slot order, at tick `n` (60 Hz).
std::vector<ovix::cli::viz::GloveSceneUpdate> demo_glove_tick(std::uint64_t n);

/// A right hand: 20 revolute joints F0S1..F4S4 in a chain per finger, one box visual per link,
/// tip sensors at each finger's last link.
ovix::cli::viz::HandSceneModel demo_hand_model();
/// Five pads of `taxels` taxels (a square grid).
ovix::cli::viz::FingerGeometry demo_hand_geometry(std::size_t taxels = 64);
/// One tick of the hand at tick `n`: joint positions move, every pad gets a new frame.
ovix::cli::viz::HandFrameState demo_hand_tick(ovix::cli::viz::HandSceneModel& model,
                                              const ovix::cli::viz::FingerGeometry& geometry,
                                              std::uint64_t n);

}  // namespace ovix::test::viz
