#pragma once

// The stand-in hand mesh and taxel layout compiled into the program (hand_mesh_arrays.cpp, made by
// hand_mesh_gen.py): a procedural hand of tubes along the finger bones and two palm sheets, its
// right set the x-mirror of its left one. Counts are those of the glove's mesh and tactile
// matrix; the arrays are typed, so their counts are checked where they are declared.

#include <cstddef>
#include <cstdint>

namespace ovix::sdk::algorithms::mesh_arrays {

inline constexpr std::size_t kVertices = 2187;
inline constexpr std::size_t kBones = 25;
inline constexpr std::size_t kIndices = 12954;
inline constexpr std::size_t kTaxels = 526;

extern const float kLeftPositions[kVertices * 3];
extern const float kLeftInverseBind[kBones * 16];
extern const std::uint16_t kLeftIndices[kIndices];
extern const float kLeftBindTranslations[kBones * 3];
extern const float kLeftBindRotations[kBones * 4];
extern const float kRightPositions[kVertices * 3];
extern const float kRightInverseBind[kBones * 16];
extern const std::uint16_t kRightIndices[kIndices];
extern const float kRightBindTranslations[kBones * 3];
extern const float kRightBindRotations[kBones * 4];
extern const std::uint16_t kJoints[kVertices * 4];
extern const float kWeights[kVertices * 4];
extern const std::int16_t kParents[kBones];
/// The bone names, one per line.
extern const char kBoneNames[];
/// Column-major.
extern const float kMeshBindMatrix[16];
extern const std::uint16_t kTaxelVertices[kTaxels];
extern const std::uint8_t kTaxelZones[kTaxels];
extern const std::uint16_t kTaxelIndices[kTaxels];

}  // namespace ovix::sdk::algorithms::mesh_arrays
