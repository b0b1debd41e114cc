#pragma once

// The viewer's colour maps: joint confidence, EMF receiver confidence, tactile pressure (and the
// tactile matrix pixel), force magnitude; and the channel blend they share.

#include <cstdint>

#include "viz/types.hpp"

namespace ovix::cli::viz {

using ovix::viz::Rgba;

/// One 8-bit channel: round(start + (end - start) t), halves away from zero, clamped to 0..255.
std::uint8_t channel_lerp(std::uint8_t start, std::uint8_t end, double t);

/// 136 entries from high to low confidence; NaN or infinite gives black. Index
/// floor((1 - clamp(value)) * 136), at most 135.
Rgba confidence_colour(float value, std::uint8_t alpha);

/// Five-stop gradient of an EMF receiver's confidence (0.8 to 0.92 spans it); alpha 179.
Rgba receiver_confidence_colour(float confidence);

/// 51 entries over 1 - e^(-8 p), p = pressure clamped to [0, 1]; alpha 255. A NaN gives entry 0.
Rgba tactile_colour(float pressure);

/// A tactile matrix value as a pixel: exactly -1 is transparent, a value whose clamp to [0, 1]
/// is 0 or less is (42, 42, 42, 255), any other `tactile_colour`.
Rgba tactile_matrix_pixel(float value);

/// Green to yellow to red over magnitude / full scale in [0, 1].
Rgba force_colour(float magnitude, float full_scale, const Rgba& low, const Rgba& mid,
                  const Rgba& high);

}  // namespace ovix::cli::viz
