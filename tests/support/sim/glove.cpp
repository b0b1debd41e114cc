/*
 * Plays a scripted hand as the glove's raw messages. `create` settles the script and opens the
 * truth file; after that the EMF, IMU and tactile calls turn the caller's Unix time in
 * microseconds into seconds since construction, sample the hand there, stamp the frame and return
 * compact bytes. EMF and IMU frames also leave a truth line, written before any fault touches the
 * data. `Impl` holds the frame counters and frozen rows, so a broken frame depends on the frames
 * made before it and not on `seq`.
 */
#include "glove.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "core/compact/compact.hpp"
#include "support/glove_synth/session.hpp"
#include "support/sim/scenarios/calibration_session.hpp"
#include "values.hpp"

namespace ovix::sim {

namespace gs = test::glove_synth;

struct GloveSim::Impl {
  // The delay is widened to 64 bits before the multiplication: 5,000,000 ms is 5,000,000,000 us,
  // which a 32-bit product could not hold.
  Impl(gs::GloveScript script, bool right, bool spatial, GloveFaults faults,
       std::optional<std::pair<double, double>> clock_jump, unsigned emf_delay_ms)
      : session(std::move(script), right, gs::sim_calibration(),
                spatial ? std::optional(gs::sim_spatial_calibration()) : std::nullopt),
        faults(std::move(faults)),
        clock_jump(clock_jump),
        emf_delay_us(std::uint64_t{emf_delay_ms} * 1000) {}
  ~Impl() {
    if (truth != nullptr) std::fclose(truth);
  }
  /// Seconds of the session at `timestamp_us`.
  double t(std::uint64_t timestamp_us) const {
    // An instant before the start counts as 0 s, because the unsigned difference would wrap to a
    // huge number.
    return timestamp_us < start_us ? 0.0 : double(timestamp_us - start_us) / 1e6;
  }
  void write_truth(const std::string& line) {
    if (truth == nullptr) return;
    std::fputs(line.c_str(), truth);
    std::fputc('\n', truth);
    std::fflush(truth);  // tests read the file while the session runs
  }

  /// The stamp of a frame that measures the instant `timestamp_us` (the glove's clock, jumped
  /// ahead once the session passes the jump's time).
  std::uint64_t stamp(std::uint64_t timestamp_us) const {
    // The jump's time is compared with the unjumped session time, so the offset is constant once
    // reached. With a jump of {2, 0.5}, a frame at 1.9 s keeps its stamp and one at 2.0 s gets
    // 500,000 us more.
    if (!clock_jump || t(timestamp_us) < clock_jump->first) return timestamp_us;
    return timestamp_us + static_cast<std::uint64_t>(std::llround(clock_jump->second * 1e6));
  }

  /// Every Nth frame (counted from 1) is the one `every` names; 0: none.
  static bool nth(std::uint64_t count, unsigned every) { return every != 0 && count % every == 0; }

  // Each finger owns 18 values, and the faults clear only within the first nine, a 3 x 3 matrix
  // stored by rows. Finger 2, row 1, column 2 is value 36 + 3 + 2 = 41.
  void break_emf(std::vector<float>& data) {
    ++emf_frames;
    const auto zero = [&data](std::size_t finger, std::size_t row, std::size_t col) {
      const std::size_t at = 18 * finger + 3 * row + col;
      if (at < data.size()) data[at] = 0.0f;
    };
    // A dead receiver silences one row of the finger's matrix, a dead transmitter one column.
    for (const auto& [finger, row] : faults.dead_rx) {
      for (std::size_t col = 0; col < 3; ++col) zero(finger, row, col);
    }
    for (const auto& [finger, col] : faults.dead_tx) {
      for (std::size_t row = 0; row < 3; ++row) zero(finger, row, col);
    }
    for (const unsigned finger : faults.dead_fingers) {
      for (std::size_t i = 0; i < 9; ++i) zero(finger, i / 3, i % 3);
    }
    // The counter was raised on entry, so a setting of 3 shortens frames 3, 6, 9 and so on by one
    // value.
    if (nth(emf_frames, faults.short_emf_every) && !data.empty()) data.pop_back();
  }

  // The order decides which fault wins where they overlap: a frozen row keeps the hand's own
  // values, a dead row overrides a frozen one, and a high taxel still reads 1 inside a dead row.
  void break_tactile(std::vector<float>& data) {
    ++tactile_frames;
    constexpr std::size_t kColumns = 31;
    const auto row_of = [&data](unsigned row) {
      // Both ends are clamped to the data, so a row beyond a short frame becomes an empty range.
      // With 720 values, row 23 covers 713 to 720 instead of 713 to 744.
      const std::size_t begin = std::min(data.size(), std::size_t{row} * kColumns);
      return std::pair{begin, std::min(data.size(), begin + kColumns)};
    };
    for (const unsigned row : faults.frozen_rows) {
      const auto [begin, end] = row_of(row);
      // `try_emplace` stores the row only on the first frame; on later frames it leaves the stored
      // values alone and they replace the new ones.
      auto [kept, fresh] = frozen.try_emplace(row, data.begin() + begin, data.begin() + end);
      if (!fresh) std::copy(kept->second.begin(), kept->second.end(), data.begin() + begin);
    }
    for (const unsigned row : faults.dead_rows) {
      const auto [begin, end] = row_of(row);
      std::fill(data.begin() + begin, data.begin() + end, 0.0f);
    }
    for (const auto& [row, col] : faults.taxels_high) {
      const std::size_t at = row * kColumns + col;
      if (at < data.size()) data[at] = 1.0f;
    }
    if (nth(tactile_frames, faults.short_tactile_every) && !data.empty()) data.pop_back();
  }

  gs::GloveSession session;
  GloveFaults faults;
  std::optional<std::pair<double, double>> clock_jump;
  std::uint64_t emf_delay_us = 0;
  std::uint64_t emf_frames = 0;
  std::uint64_t tactile_frames = 0;
  std::map<unsigned, std::vector<float>> frozen;  ///< a frozen row's first values
  // Zero of the session's time, taken when the object is built.
  std::uint64_t start_us = unix_time_us();
  // Owned and closed by the destructor; null when no truth file was asked for, which turns
  // `write_truth` into a no-op.
  std::FILE* truth = nullptr;
};

Result<std::unique_ptr<GloveSim>, std::string> GloveSim::create(const SimOptions& o) {
  const bool device_right = side_code(o) == 2;
  gs::GloveScript script = gs::relaxed_wave_script(device_right);
  // The built-in calibration session takes precedence over a script file; with neither, the
  // relaxed wave stays.
  if (o.glove_session == "calibration") {
    auto session = test::sim_scenarios::calibration_session_script({.right = device_right});
    if (!session)
      return fail(std::string("--glove-session calibration: the session could not be built"));
    script = std::move(*session);
  } else if (!o.glove_script.empty()) {
    std::ifstream in(o.glove_script);
    if (!in) return fail("--glove-script: cannot read " + o.glove_script);
    std::stringstream text;
    text << in.rdbuf();
    // The joint counts are the built-in models'; both sides have the same.
    gs::SynthHand model(true, gs::builtin_tx_base_urdf(true));
    std::array<std::size_t, 5> dof{};
    for (std::size_t f = 0; f < 5; ++f) dof[f] = model.finger_dof(f);
    auto parsed = gs::parse_glove_script(text.str(), dof);
    if (!parsed) return fail("--glove-script " + o.glove_script + ": " + parsed.error());
    script = std::move(*parsed);
  }
  auto impl = std::make_unique<Impl>(std::move(script), device_right, o.emf_spatial_calib,
                                     o.glove_faults, o.glove_clock_jump, o.glove_emf_delay_ms);
  if (!o.glove_truth.empty()) {
    // Opened only after the script was accepted, so a faulty script leaves an earlier truth file
    // intact. Mode "w" starts the file over at each creation.
    impl->truth = std::fopen(o.glove_truth.c_str(), "w");
    if (impl->truth == nullptr) return fail("--glove-truth: cannot write " + o.glove_truth);
  }
  // The constructor is private, so `make_unique` cannot reach it.
  return std::unique_ptr<GloveSim>(new GloveSim(std::move(impl)));
}

GloveSim::GloveSim(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because `unique_ptr` needs the complete `Impl` to delete it.
GloveSim::~GloveSim() = default;

std::optional<bool> GloveSim::script_right() const { return impl_->session.script().right; }

std::vector<std::uint8_t> GloveSim::emf_message(std::uint32_t seq, std::uint64_t timestamp_us) {
  // A delayed frame measured the hand the delay before it leaves.
  const std::uint64_t measured = timestamp_us - std::min(timestamp_us, impl_->emf_delay_us);
  // The stamp carries the instant measured, not the one of sending: with a 20 ms delay, a call at
  // 5,000,000 us gives the pose and stamp of 4,980,000 us.
  const std::uint64_t stamp = impl_->stamp(measured);
  auto sample = impl_->session.emf(impl_->t(measured), seq, stamp);
  impl_->write_truth(gs::truth_line(sample.truth, seq, stamp));
  impl_->break_emf(sample.raw.data);
  return core::compact_to_bytes(sample.raw);
}

std::vector<std::uint8_t> GloveSim::imu_message(const std::string& path, std::uint32_t seq,
                                                std::uint64_t timestamp_us) {
  for (std::size_t part = 0; part < gs::kImuParts.size(); ++part) {
    // The position of the matching name is the IMU's index in the session; a path that matches
    // none writes no truth line.
    if (path != std::string("imu_raw/") + gs::kImuParts[part]) continue;
    const std::uint64_t stamp = impl_->stamp(timestamp_us);
    auto sample = impl_->session.imu(part, impl_->t(timestamp_us), seq, stamp);
    impl_->write_truth(gs::truth_line(part, sample.truth, seq, stamp));
    return core::compact_to_bytes(sample.data);
  }
  return {};
}

std::vector<std::uint8_t> GloveSim::tactile_message(std::uint32_t seq, std::uint64_t timestamp_us,
                                                    std::size_t values) {
  const gs::Keyframe k = gs::pose_at(impl_->session.script(), impl_->t(timestamp_us));
  // A resting load of 0.02 everywhere but two patches of six rows: the top one loaded by the
  // index finger's first flexion joint, the bottom one by the middle finger's second, each a
  // smooth function of its joint about the relaxed middle, shaded across the columns.
  const auto load = [](double angle, double middle) {
    // Stays within 0 to 1 and gives 0.5 at the middle; an angle of 0.4 about 0.3 gives about 0.86.
    // The absolute value makes flexion of either sign load alike.
    return 0.5 + 0.5 * std::sin(8.0 * (std::abs(angle) - middle));
  };
  // A finger without the joint gives 0, which still leaves its patch the fixed 0.3 share below.
  const double upper = k.fingers[1].empty() ? 0.0 : load(k.fingers[1][0], 0.3);
  const double lower = k.fingers[2].size() < 3 ? 0.0 : load(k.fingers[2][2], 0.4);
  core::TactileFrame f;
  f.header.seq = seq;
  f.header.timestamp_us = impl_->stamp(timestamp_us);
  f.header.frame_id = "tactile";
  f.data.reserve(values);
  constexpr std::size_t kColumns = 31;
  for (std::size_t i = 0; i < values; ++i) {
    const std::size_t row = i / kColumns;
    // Falls from 1.0 at column 0 to about 0.2 near column 16 and rises again. The highest value a
    // patch can reach is 0.02 + 0.9 = 0.92, below the 1 of a high taxel.
    const double shade = 0.6 + 0.4 * std::cos(0.2 * static_cast<double>(i % kColumns));
    double v = 0.02;
    if (row < 6) v += shade * (0.3 + 0.6 * upper);
    if (row >= 18) v += shade * (0.3 + 0.6 * lower);
    f.data.push_back(static_cast<float>(v));
  }
  impl_->break_tactile(f.data);
  return core::compact_to_bytes(f);
}

std::vector<std::uint8_t> GloveSim::zones_message(std::uint32_t seq, std::uint64_t timestamp_us) {
  // Zones take the caller's time as it is: neither the clock jump nor the fault knobs apply to
  // them.
  return core::compact_to_bytes(gs::zones_frame(seq, timestamp_us));
}

}  // namespace ovix::sim
