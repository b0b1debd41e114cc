/*
 * Runs a simulated hand off the clock's tick callback: a tick first advances the plant over the
 * time since the previous one, then queues a state and a diagnostics frame if a frame period has
 * passed. Commands come in through a stream that writes straight into the plant, so they take
 * effect from the next advance. Gains and effort limits live both in the plant and in the vectors
 * the read calls return, and the write methods update the two together.
 */
#include "support/hand_plant/plant_port.hpp"

#include <fmt/format.h>

#include "sdk/device/hand2/hand2_joints.hpp"

namespace ovix::test {

namespace op = doctor::opposition;

namespace {

constexpr auto kFramePeriod = std::chrono::milliseconds(5);

}  // namespace

// Refers to the port rather than owning it, so a stream must not outlive its port.
struct PlantPort::Stream final : op::CommandStream {
  explicit Stream(PlantPort& p) : port(p) {}
  Result<void, std::string> send(const op::JointCommands& joints) override {
    PlantCommandFrame c{};
    for (std::size_t j = 0; j < 20; ++j)
      c[j] = {joints[j].position, joints[j].velocity, joints[j].effort};
    port.plant_.command(c);
    ++port.commands_;
    // Runs once the command is in the plant and counted, so a callback that moves the clock on
    // advances the plant under this command.
    if (port.on_command) port.on_command(port.commands_);
    return {};
  }
  PlantPort& port;
};

PlantPort::PlantPort(op::testing::ManualClock& clock, bool right, HandPlantSettings settings)
    : clock_(clock), right_(right), plant_(right ? 1 : 0, settings) {
  // These match the initial `gains_` and `limits_`, so reads before any write agree with the
  // plant.
  plant_.set_gains(all_joints(2.5), all_joints(0.05));
  plant_.set_effort_limits(all_joints(1.5));
  clock_.on_tick = [this](op::RunClockPoint now) { tick(now); };
}

void PlantPort::tick(op::RunClockPoint now) {
  // The first tick has no interval to integrate and only sets the reference time; later a 1 ms
  // step advances by 0.001 s.
  if (last_tick_) plant_.advance(std::chrono::duration<double>(now - *last_tick_).count());
  last_tick_ = now;
  // Measured from the last frame, not a fixed grid: a first tick at 1 ms gives frames at 1, 6 and
  // 11 ms, and a single 12 ms jump gives one frame.
  if (!last_emit_ || now - *last_emit_ >= kFramePeriod) {
    last_emit_ = now;
    emit();
  }
}

void PlantPort::emit() {
  core::JointStateFrame s;
  core::JointDiagnosticsFrame d;
  s.header.seq = d.header.seq = seq_++;
  s.header.frame_id = d.header.frame_id = right_ ? "r_wrist" : "l_wrist";
  const PlantJoints currents = plant_.currents();
  for (std::size_t j = 0; j < 20; ++j) {
    const auto nid = sdk::nid_of_joint(j);
    s.joints.push_back({nid, static_cast<float>(plant_.positions()[j]),
                        static_cast<float>(plant_.velocities()[j]),
                        static_cast<float>(plant_.efforts()[j])});
    core::JointDiagnosticsEntry e;
    e.nid = nid;
    e.status_word = plant_.enabled() ? 0x0002u : 0x0001u;
    e.current = static_cast<float>(currents[j]);
    e.vbus_v_fb = 24.0f;
    e.mcu_temp_c_fb = 35.0f;
    d.joints.push_back(e);
  }
  s.num_joints = d.num_joints = 20;
  // A closed feed drops its frame, yet the sequence number is still used up.
  if (states_->open) states_->queue.push_back(std::optional<core::JointStateFrame>(std::move(s)));
  if (diagnostics_->open)
    diagnostics_->queue.push_back(std::optional<core::JointDiagnosticsFrame>(std::move(d)));
}

Result<std::unique_ptr<op::JointStatesSource>, std::string> PlantPort::subscribe_joint_states() {
  // A fresh feed discards frames queued before subscribing; a source from an earlier subscription
  // gets no more.
  states_ = std::make_shared<StatesFeed>();
  return std::unique_ptr<op::JointStatesSource>(
      std::make_unique<op::testing::FakeSource<core::JointStateFrame>>(states_));
}

Result<std::unique_ptr<op::JointDiagnosticsSource>, std::string>
PlantPort::subscribe_joint_diagnostics() {
  diagnostics_ = std::make_shared<DiagnosticsFeed>();
  return std::unique_ptr<op::JointDiagnosticsSource>(
      std::make_unique<op::testing::FakeSource<core::JointDiagnosticsFrame>>(diagnostics_));
}

Result<void, std::string> PlantPort::motor_enable() {
  plant_.set_enabled(true);
  return {};
}

Result<void, std::string> PlantPort::motor_disable() {
  plant_.set_enabled(false);
  return {};
}

Result<void, std::string> PlantPort::emergency_stop() {
  plant_.set_enabled(false);
  return {};
}

Result<void, std::string> PlantPort::clear_fault() { return {}; }

Result<void, std::string> PlantPort::write_control_modes(std::span<const std::uint8_t> modes) {
  modes_.assign(modes.begin(), modes.end());
  return {};
}

Result<void, std::string> PlantPort::write_effort_limits(std::span<const float> limits) {
  // Checked before anything changes, so a rejected write leaves the old limits in force.
  if (limits.size() != 20)
    return fail(fmt::format("effort_limit expects 20 joints (flat-20), got {}", limits.size()));
  limits_.assign(limits.begin(), limits.end());
  PlantJoints l{};
  for (std::size_t j = 0; j < 20; ++j) l[j] = limits[j];
  plant_.set_effort_limits(l);
  return {};
}

Result<void, std::string> PlantPort::write_mit_params(std::span<const op::MitPair> gains) {
  if (gains.size() != 20)
    return fail(fmt::format("mit_params expects 20 joints (flat-20), got {}", gains.size()));
  gains_.assign(gains.begin(), gains.end());
  PlantJoints kp{}, kd{};
  for (std::size_t j = 0; j < 20; ++j) {
    kp[j] = gains[j].kp;
    kd[j] = gains[j].kd;
  }
  plant_.set_gains(kp, kd);
  return {};
}

Result<std::unique_ptr<op::CommandStream>, std::string> PlantPort::open_joint_command() {
  return std::unique_ptr<op::CommandStream>(std::make_unique<Stream>(*this));
}

}  // namespace ovix::test
