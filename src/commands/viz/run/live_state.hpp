#pragma once
// The live view's per-stream state and the routines that tell the user about each new problem
// once: waiting, live (with the instant of its last frame), stale or unavailable (with a
// problem text), and the staleness test.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovix::cli::viz {

using LiveClock = std::chrono::steady_clock;

struct LiveState {
  enum class Kind : std::uint8_t { None, Waiting, Live, Stale, Unavailable };
  Kind kind = Kind::None;
  std::string problem;  ///< for Stale and Unavailable
  bool ever_frame = false;
  LiveClock::time_point last_frame{};

  void set_waiting() {
    kind = Kind::Waiting;
    problem.clear();
  }
  void set_live(LiveClock::time_point now) {
    kind = Kind::Live;
    problem.clear();
    ever_frame = true;
    last_frame = now;
  }
  /// Stale when a frame was ever received, else unavailable.
  void set_problem(std::string text) {
    kind = ever_frame ? Kind::Stale : Kind::Unavailable;
    problem = std::move(text);
  }
  void set_unavailable(std::string text) {
    kind = Kind::Unavailable;
    problem = std::move(text);
  }
  std::optional<std::string> problem_text() const {
    if (kind == Kind::Stale || kind == Kind::Unavailable) return problem;
    return std::nullopt;
  }
};

/// "no frame received for {threshold:.1} s".
std::string staleness_text(std::chrono::nanoseconds threshold);

/// A live state whose last frame is more than `threshold` old becomes stale; its text is
/// returned for the warning. Otherwise nothing changes.
std::optional<std::string> check_staleness(LiveState& state, LiveClock::time_point now,
                                           std::chrono::nanoseconds threshold);

/// Warns "{stream}: {text}" unless `state` already holds exactly this problem; then stores it
/// (`set_problem`).
void warn_once(std::string_view stream, LiveState& state, const std::string& text);

}  // namespace ovix::cli::viz
