/*
 * Turns a scalar reading into an 8-bit RGBA colour, either by a table row or by blending between
 * fixed stops. Inputs are limited to their range before an index is computed, and NaN is caught
 * before it can be cast to an integer. The blends all go through channel_lerp, which also builds
 * the confidence table.
 */
#include "commands/viz/scene/colours.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace ovix::cli::viz {
namespace {

using Rgb = std::array<std::uint8_t, 3>;

// The confidence map's given rows; the entries between them are blended linearly.
struct Stop {
  int index;
  Rgb rgb;
};
constexpr Stop kConfidenceStops[] = {
    {0, {48, 18, 59}},     {32, {27, 152, 255}},  {64, {211, 245, 166}},
    {74, {253, 251, 135}}, {100, {212, 193, 27}}, {135, {31, 32, 5}},
};

std::array<Rgb, 136> build_confidence_table() {
  std::array<Rgb, 136> table{};
  for (std::size_t s = 0; s + 1 < std::size(kConfidenceStops); ++s) {
    const Stop& a = kConfidenceStops[s];
    const Stop& b = kConfidenceStops[s + 1];
    // Both ends are included, so an inner stop's row is written twice, with t = 1 and then t = 0,
    // and gets the same colour. The last pass needs the end to fill row 135.
    for (int i = a.index; i <= b.index; ++i) {
      const double t = double(i - a.index) / double(b.index - a.index);
      for (int c = 0; c < 3; ++c) table[i][c] = channel_lerp(a.rgb[c], b.rgb[c], t);
    }
  }
  return table;
}

constexpr std::uint32_t kTactileTable[51] = {
    0x0D0887, 0x1B078C, 0x260791, 0x310696, 0x3B059A, 0x44059E, 0x4D04A2, 0x5504A5, 0x5D04A8,
    0x6504AB, 0x6D03AD, 0x7403AF, 0x7B03B1, 0x8203B3, 0x8903B5, 0x9004B6, 0x9706B7, 0x9D0AB7,
    0xA40EB7, 0xAA14B6, 0xB019B5, 0xB61FB4, 0xBC26B2, 0xC12CB0, 0xC733AE, 0xCC39AB, 0xD140A8,
    0xD647A5, 0xDB4EA1, 0xDF559D, 0xE45C99, 0xE86394, 0xEC6A90, 0xEF728B, 0xF37985, 0xF68180,
    0xF8897B, 0xFB9175, 0xFC9970, 0xFEA16A, 0xFFAA65, 0xFFB35F, 0xFEBB59, 0xFDC454, 0xFCCD4F,
    0xFAD64C, 0xF7DE4B, 0xF5E64D, 0xF1EF52, 0xEDF85B, 0xE8FF66,
};

}  // namespace

std::uint8_t channel_lerp(std::uint8_t start, std::uint8_t end, double t) {
  const double v = std::round(double(start) + (double(end) - double(start)) * t);
  // The negated test is true for NaN, whose comparisons are false; casting NaN or a value out of
  // range to an integer is undefined.
  if (!(v >= 0)) return 0;  // NaN too
  return static_cast<std::uint8_t>(std::min(v, 255.0));
}

Rgba confidence_colour(float value, std::uint8_t alpha) {
  // Built once, on the first call, and only read afterwards.
  static const auto table = build_confidence_table();
  if (!std::isfinite(value)) return {0, 0, 0, alpha};
  const float v = std::clamp(value, 0.0f, 1.0f);
  // Value 0.5 gives row 68, four tenths of the way from stop 64 to stop 74: (228, 247, 154). Value
  // 0 gives 136, hence the cap.
  const int index = std::min(135, static_cast<int>(std::floor((1.0f - v) * 136.0f)));
  const Rgb& c = table[index];
  return {c[0], c[1], c[2], alpha};
}

Rgba receiver_confidence_colour(float confidence) {
  if (std::isnan(confidence)) return {0, 0, 0, 179};
  const double a = std::clamp((double(confidence) - 0.8) / 0.12, 0.0, 1.0);
  const int k = std::min(255, static_cast<int>(std::floor((1.0 - a) * 256.0)));
  const double t = k / 255.0;
  static constexpr Rgb kStops[5] = {
      {0, 114, 178}, {86, 180, 233}, {240, 228, 66}, {230, 159, 0}, {213, 94, 0}};
  // At t = 1 the quotient is 4, which has no stop after it; the cap keeps segment 3 with w = 1.
  // Confidence 0.85 gives k = 149, t = 0.584, segment 2 and w = 0.337: (237, 205, 44).
  const int seg = std::min(3, static_cast<int>(std::floor(t / 0.25)));
  const double w = (t - seg * 0.25) / 0.25;
  Rgba out{0, 0, 0, 179};
  for (int c = 0; c < 3; ++c) out[c] = channel_lerp(kStops[seg][c], kStops[seg + 1][c], w);
  return out;
}

Rgba tactile_colour(float pressure) {
  const double p = std::clamp(double(pressure), 0.0, 1.0);  // a NaN stays NaN
  // The divisor is 1 - e^-8, so p = 1 reaches about 51, one past the last row, and is capped to
  // 50.
  const double raw = std::floor((1.0 - std::exp(-8.0 * p)) / 0.9996645373720975 * 51.0);
  const int index = (std::isnan(raw) || raw < 0) ? 0 : std::min(50, static_cast<int>(raw));
  const std::uint32_t rgb = kTactileTable[index];
  return {static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
          static_cast<std::uint8_t>(rgb), 255};
}

Rgba tactile_matrix_pixel(float value) {
  // Must come before the clamp, which would turn -1 into 0 and paint it dark grey.
  if (value == -1.0f) return {0, 0, 0, 0};
  if (std::clamp(value, 0.0f, 1.0f) <= 0.0f) return {42, 42, 42, 255};
  return tactile_colour(value);
}

Rgba force_colour(float magnitude, float full_scale, const Rgba& low, const Rgba& mid,
                  const Rgba& high) {
  double t = double(magnitude) / double(full_scale);
  if (t < 0) t = 0;
  if (t > 1) t = 1;
  const bool lower = t < 0.5;
  const Rgba& a = lower ? low : mid;
  const Rgba& b = lower ? mid : high;
  // Stretches the chosen half to 0..1: t = 0.75 blends mid and high equally. Alpha is blended like
  // the other channels.
  const double w = lower ? 2 * t : 2 * (t - 0.5);
  Rgba out{};
  for (int c = 0; c < 4; ++c) out[c] = channel_lerp(a[c], b[c], w);
  return out;
}

}  // namespace ovix::cli::viz
