#pragma once

// Training bags: validation of the training contract, bounded reading, atomic writing and
// listing of the ".bag" files of a directory.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "core/records/tactile_bag.hpp"
#include "tactile_calibrator/error.hpp"

namespace ovix::tactile {

/// One recorded pose: schema, label (the pose name), hand side, creation time, frame count,
/// tactile rows and columns, and per frame a time, 20 joint positions and 744 pressures.
using TrainingBag = core::TactileBag;

/// Largest bag file that is read.
inline constexpr std::uint64_t kBagFileLimit = 268'435'456;

/// The training contract, first failure wins: schema, 24 × 31, list lengths against the frame
/// count, finite and strictly increasing times, finite positions, no infinite pressure (NaN
/// pressure is allowed).
Result<void, CalibratorError> validate_bag(const TrainingBag& bag);

std::vector<std::uint8_t> encode_bag(const TrainingBag& bag);
/// Decodes (`InvalidBag` "bag postcard decode: {}") and validates.
Result<TrainingBag, CalibratorError> decode_bag(std::span<const std::uint8_t> bytes);

/// Writes the encoded bag to the target with ".tmp" after its extension (x.bag → x.bag.tmp,
/// x → x.bag.tmp), created without following a link and flushed to disk, then renamed over
/// the target. The parent directory is created first.
Result<void, CalibratorError> write_bag(const TrainingBag& bag, const std::filesystem::path& path);

/// Reads a regular file of at most 256 MiB (links and directories refused; the opened file is
/// checked again), decodes and validates it.
Result<TrainingBag, CalibratorError> read_bag(const std::filesystem::path& path);

/// The entries of `directory` whose extension is exactly "bag", oldest last-write time first
/// (times of the entries themselves, links not followed; equal times keep the listing order).
Result<std::vector<std::filesystem::path>, CalibratorError> list_bags(
    const std::filesystem::path& directory);

}  // namespace ovix::tactile
