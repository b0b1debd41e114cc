/*
 * Holds the default values for one viz run as plain data, with a helper that turns its split
 * durations into chrono time. The defaults sit in the member initialisers, so a caller starts from
 * a full set and overrides single fields. The finger name tables are separate constants, matched
 * to each other by index.
 */
#pragma once

// The settings of one viz run: times, the history budget, the update rate and the scene's
// style values.

#include <array>
#include <chrono>
#include <cstdint>

#include "viz/types.hpp"

namespace ovix::cli::viz {

using ovix::viz::Rgba;
using ovix::viz::Vec3;

/// A duration as whole seconds and a nanosecond part.
struct VizDuration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
};

// The sum is counted in nanoseconds, so {0, 16'000'000} gives 16 ms, and a nanosecond part of a
// full second or more simply carries over. Seconds must stay below about 9.2 billion to fit a
// signed 64-bit nanosecond count.
inline std::chrono::nanoseconds to_duration(const VizDuration& d) {
  return std::chrono::seconds(d.seconds) + std::chrono::nanoseconds(d.nanos);
}

struct VizSettings {
  VizDuration chart_window{60, 0};
  VizDuration stale_after{1, 0};
  VizDuration flush_interval{0, 16'000'000};
  VizDuration shutdown_flush_timeout{0, 250'000'000};
  VizDuration zero_poll_interval{0, 100'000'000};
  VizDuration zero_timeout{10, 0};
  std::uint64_t history_budget = 8 * 1024 * 1024;
  std::uint16_t update_rate_hz = 60;

  std::array<float, 2> history_column_shares{1.55f, 1.0f};
  std::array<float, 2> live_row_shares{1.75f, 1.0f};
  // The eye and its target differ only in y, from -0.27 to -0.03, so this view looks level along
  // +y. The up vector must not be parallel to that direction.
  Vec3 pose_eye_position{0.02f, -0.27f, 0.085f};
  Vec3 pose_eye_target{0.02f, -0.03f, 0.085f};
  Vec3 pose_eye_up{0, 0, 1};
  float pose_eye_speed = 0.24f;
  Vec3 pad_eye_position{0.00155f, 0.02068f, -0.04947f};
  Vec3 pad_eye_target{0.00055f, 0.01166f, -0.01417f};
  Vec3 pad_eye_up{0, 1, 0};
  float pad_eye_speed = 0.0664f;
  std::array<float, 3> arrow_scale{0.1f, 0.02f, 0.003f};
  float panel_resultant_scale = 0.002f;
  std::array<float, 3> force_full_scale{0.2f, 1.0f, 10.0f};
  float taxel_point_radius = 0.0005f;
  float taxel_arrow_shaft_radius = 0.00008f;
  float taxel_arrow_cone_radius = 0.0003f;
  float taxel_arrow_cone_length = 0.0006f;
  float resultant_shaft_radius = 0.001f;
  float resultant_cone_radius = 0.002f;
  float resultant_cone_length = 0.004f;
  float panel_resultant_shaft_radius = 0.0003f;
  float panel_resultant_cone_radius = 0.0006f;
  float panel_resultant_cone_length = 0.0012f;
  float series_width = 2.5f;
  Rgba mesh_albedo{144, 144, 144, 255};
  Rgba taxel_point_colour{255, 255, 255, 255};
  Rgba background_colour{0, 0, 0, 255};
  // The three force colours run from green through amber to red.
  Rgba force_colour_low{34, 197, 94, 255};
  Rgba force_colour_mid{250, 204, 21, 255};
  Rgba force_colour_high{239, 68, 68, 255};
  std::array<Rgba, 5> finger_colours{Rgba{230, 126, 34, 255}, Rgba{52, 152, 219, 255},
                                     Rgba{46, 204, 113, 255}, Rgba{155, 89, 182, 255},
                                     Rgba{231, 76, 60, 255}};
  Vec3 pad_view_axes{1, 1, -1};
  float bounds_depth = 0.21f;
  float eye_spin_speed = 0;
  bool grid_visible = false;
};

/// The defaults above.
VizSettings viz_default_settings();

/// Finger names in entity paths ("thumb" ... "pinky") and in view and series names
/// ("Thumb" ... "Pinky"), thumb to pinky.
inline constexpr const char* kFingerNames[5] = {"thumb", "index", "middle", "ring", "pinky"};
// The same index must mean the same finger in both arrays, so a change of order has to be made in
// both.
inline constexpr const char* kFingerTitles[5] = {"Thumb", "Index", "Middle", "Ring", "Pinky"};

}  // namespace ovix::cli::viz
